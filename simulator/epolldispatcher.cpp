#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace karvex::sim {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

std::int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

std::uint32_t EpollDispatcher::Watch::events() const
{
    return (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u) | (exception ? EPOLLPRI : 0u);
}

EpollDispatcher::EpollDispatcher(QObject *parent) : QAbstractEventDispatcher(parent)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wakeFd < 0)
        return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wakeFd;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &event) != 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
}

EpollDispatcher::~EpollDispatcher()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false);
    if (m_announce)
        emit awake();
    // Every posted event comes with a wake-up, so with none since the last pass there is
    // nothing to send. Cleared before the sending: a post from now on wakes the next pass.
    if (m_woken.exchange(false))
        QCoreApplication::sendPostedEvents();
    if (m_interrupted.load())
        return false;

    const bool timers = !(flags & QEventLoop::X11ExcludeTimers);
    int timeout = 0;
    if (flags & QEventLoop::WaitForMoreEvents) {
        // Whatever is posted from now on writes the wake-up descriptor, so the wait ends at once.
        timeout = timers ? waitMs() : -1;
        if (m_announce)
            emit aboutToBlock();
    }

    int handled = 0;
    if (flags & QEventLoop::ExcludeSocketNotifiers) {
        pollfd wake{m_wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0) {
            drainWakeUps();
            ++handled;
        }
    } else {
        // Kept on the stack: a handler may run an event loop of its own.
        epoll_event ready[kMaxEvents];
        const int n = epoll_wait(m_epoll, ready, kMaxEvents, timeout);
        if (n < 0 && errno != EINTR)
            qWarning("karvex-sim: epoll_wait: %s", std::strerror(errno));
        if (n > 0)
            handled += activateNotifiers(ready, n);
    }
    if (timers)
        handled += activateTimers();
    return handled > 0;
}

void EpollDispatcher::connectNotify(const QMetaMethod &signal)
{
    // Emitting a signal nobody listens to still costs a lookup in every pass.
    if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake) ||
        signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock))
        m_announce = true;
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    const auto [at, added] = m_watches.try_emplace(fd);
    Watch &watch = at->second;
    slot(watch, notifier->type()) = notifier;
    update(fd, watch, !added);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    const auto at = m_watches.find(fd);
    if (at == m_watches.end())
        return;
    QSocketNotifier *&held = slot(at->second, notifier->type());
    if (held != notifier)
        return;
    held = nullptr;
    if (at->second.events() != 0) {
        update(fd, at->second, true);
        return;
    }
    // The descriptor may be closed already, which took it out of the set.
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_watches.erase(at);
}

QSocketNotifier *&EpollDispatcher::slot(Watch &watch, QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return watch.read;
    case QSocketNotifier::Write:
        return watch.write;
    case QSocketNotifier::Exception:
        break;
    }
    return watch.exception;
}

void EpollDispatcher::update(int fd, const Watch &watch, bool known)
{
    epoll_event event{};
    event.events = watch.events();
    event.data.fd = fd;
    // A descriptor closed while watched left the set by itself, and its number may be back.
    if (epoll_ctl(m_epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0)
        return;
    if ((known && errno == ENOENT) || (!known && errno == EEXIST)) {
        if (epoll_ctl(m_epoll, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0)
            return;
    }
    qWarning("karvex-sim: cannot watch descriptor %d: %s", fd, std::strerror(errno));
}

int EpollDispatcher::activateNotifiers(const epoll_event *ready, int count)
{
    int handled = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        const std::uint32_t events = ready[i].events;
        if (fd == m_wakeFd) {
            drainWakeUps(); // what was posted goes out at the start of the next pass
            ++handled;
            continue;
        }
        // Looked up afresh for each type: a handler may disable, delete or add notifiers.
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            handled += activate(fd, QSocketNotifier::Read);
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            handled += activate(fd, QSocketNotifier::Write);
        if (events & EPOLLPRI)
            handled += activate(fd, QSocketNotifier::Exception);
    }
    return handled;
}

int EpollDispatcher::activate(int fd, QSocketNotifier::Type type)
{
    const auto at = m_watches.find(fd);
    if (at == m_watches.end())
        return 0;
    QObject *notifier = slot(at->second, type);
    if (!notifier)
        return 0;
    // Straight to the notifier: the program installs no event filters, so the application's
    // notify() would only pass the event on, through several lookups, on every request.
    QEvent event(QEvent::SockAct);
    notifier->event(&event);
    return 1;
}

void EpollDispatcher::drainWakeUps()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
}

void EpollDispatcher::wakeUp()
{
    if (m_woken.exchange(true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void EpollDispatcher::interrupt()
{
    m_interrupted.store(true);
    wakeUp();
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                    QObject *object)
{
    const qint64 ms = std::max<qint64>(0, interval);
    m_timers.push_back({timerId, ms, timerType, object, nowNs() + ms * kNsPerMs, false});
}

EpollDispatcher::Timer *EpollDispatcher::findTimer(int timerId)
{
    const auto at = std::find_if(m_timers.begin(), m_timers.end(),
                                 [timerId](const Timer &timer) { return timer.id == timerId; });
    return at == m_timers.end() ? nullptr : &*at;
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    return std::erase_if(m_timers, [timerId](const Timer &timer) { return timer.id == timerId; }) >
           0;
}

bool EpollDispatcher::unregisterTimers(QObject *object)
{
    return std::erase_if(m_timers,
                         [object](const Timer &timer) { return timer.object == object; }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    for (const Timer &timer : m_timers) {
        if (timer.object == object)
            timers.push_back(TimerInfo(timer.id, static_cast<int>(timer.intervalMs), timer.type));
    }
    return timers;
}

int EpollDispatcher::remainingTime(int timerId)
{
    const Timer *timer = findTimer(timerId);
    if (!timer)
        return -1;
    const std::int64_t left = timer->dueNs - nowNs();
    return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(INT_MAX, left / kNsPerMs));
}

int EpollDispatcher::waitMs() const
{
    if (m_timers.empty())
        return -1;
    std::int64_t due = m_timers.front().dueNs;
    for (const Timer &timer : m_timers)
        due = std::min(due, timer.dueNs);
    const std::int64_t left = due - nowNs();
    if (left <= 0)
        return 0;
    // Rounded up: a timer never fires early.
    return static_cast<int>(std::min<std::int64_t>(INT_MAX, (left + kNsPerMs - 1) / kNsPerMs));
}

int EpollDispatcher::activateTimers()
{
    if (m_timers.empty())
        return 0;
    const std::int64_t now = nowNs();
    QVarLengthArray<int, 16> due;
    for (const Timer &timer : m_timers) {
        if (timer.dueNs <= now && !timer.firing)
            due.push_back(timer.id);
    }
    int fired = 0;
    for (const int id : due) {
        // Looked up afresh: an earlier handler may have stopped or restarted it.
        Timer *timer = findTimer(id);
        if (!timer || timer->firing || timer->dueNs > now)
            continue;
        // The next time counts from when it was due; a late timer does not catch up.
        const std::int64_t interval = timer->intervalMs * kNsPerMs;
        timer->dueNs += interval;
        if (timer->dueNs <= now)
            timer->dueNs = now + interval;
        timer->firing = true;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer->object, &event);
        if (Timer *after = findTimer(id))
            after->firing = false;
        ++fired;
    }
    return fired;
}

} // namespace karvex::sim
