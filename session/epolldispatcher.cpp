// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace karvex {

namespace {

constexpr int kReadyAtOnce = 256;

std::int64_t nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

EpollDispatcher::EpollDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent), m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (!valid())
        return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wakeFd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &event);
}

bool EpollDispatcher::install()
{
    if (qEnvironmentVariableIntValue("KARVEX_QT_LOOP") != 0)
        return false;
    auto dispatcher = std::make_unique<EpollDispatcher>();
    if (!dispatcher->valid())
        return false;
    QCoreApplication::setEventDispatcher(dispatcher.release());
    return true;
}

EpollDispatcher::~EpollDispatcher()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

std::uint32_t EpollDispatcher::Watch::events() const
{
    return (read ? std::uint32_t(EPOLLIN) : 0) | (write ? std::uint32_t(EPOLLOUT) : 0) |
           (exception ? std::uint32_t(EPOLLPRI) : 0);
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

void EpollDispatcher::update(int fd, const Watch &watch)
{
    epoll_event event{};
    event.events = watch.events();
    event.data.fd = fd;
    if (event.events == 0) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_watches.erase(fd);
        return;
    }
    // A descriptor closed while watched has left the set by itself, and its number may be back.
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto [it, added] = m_watches.try_emplace(fd);
    slot(it->second, notifier->type()) = notifier;
    if (added) {
        epoll_event event{};
        event.events = it->second.events();
        event.data.fd = fd;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST)
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
        return;
    }
    update(fd, it->second);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto it = m_watches.find(fd);
    if (it == m_watches.end())
        return;
    QSocketNotifier *&registered = slot(it->second, notifier->type());
    if (registered != notifier)
        return;
    registered = nullptr;
    update(fd, it->second);
}

bool EpollDispatcher::activate(int fd, QSocketNotifier::Type type)
{
    // Looked up afresh: a handler called before may have let go of this one.
    const auto it = m_watches.find(fd);
    if (it == m_watches.end())
        return false;
    QSocketNotifier *notifier = slot(it->second, type);
    if (!notifier)
        return false;
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(notifier, &event);
    return true;
}

int EpollDispatcher::activateNotifiers(const epoll_event *ready, int count, bool notifiers)
{
    int activated = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        const std::uint32_t events = ready[i].events;
        if (fd == m_wakeFd) {
            eventfd_t value = 0;
            ::eventfd_read(m_wakeFd, &value);
            m_woken.store(false);
            continue;
        }
        if (!notifiers)
            continue;
        // An error or a hang-up is for whoever reads or writes, as poll() tells it.
        const bool broken = (events & (EPOLLERR | EPOLLHUP)) != 0;
        if (events & EPOLLPRI)
            activated += activate(fd, QSocketNotifier::Exception);
        if ((events & EPOLLIN) || broken)
            activated += activate(fd, QSocketNotifier::Read);
        if ((events & EPOLLOUT) || broken)
            activated += activate(fd, QSocketNotifier::Write);
    }
    return activated;
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                    QObject *object)
{
    const std::int64_t now = nowNs();
    if (const Timer *old = findTimer(timerId))
        unqueue(*old);
    // Every timer is kept to the millisecond: a wake-up here costs a few microseconds, so
    // there is nothing to win by moving a coarse timer.
    const auto [it, added] = m_timers.insert_or_assign(
        timerId, Timer{timerId, interval, timerType, object, now + interval * 1000000, false});
    queue(it->second);
}

EpollDispatcher::Timer *EpollDispatcher::findTimer(int timerId)
{
    const auto it = m_timers.find(timerId);
    return it == m_timers.end() ? nullptr : &it->second;
}

void EpollDispatcher::queue(const Timer &timer)
{
    m_queue.emplace(timer.dueNs, timer.id);
}

void EpollDispatcher::unqueue(const Timer &timer)
{
    if (!timer.firing)
        m_queue.erase({timer.dueNs, timer.id});
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    unqueue(it->second);
    m_timers.erase(it);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject *object)
{
    return std::erase_if(m_timers, [this, object](const auto &entry) {
               if (entry.second.object != object)
                   return false;
               unqueue(entry.second);
               return true;
           }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    for (const auto &[id, timer] : m_timers) {
        if (timer.object == object)
            timers.push_back(TimerInfo(timer.id, int(timer.intervalMs), timer.type));
    }
    return timers;
}

int EpollDispatcher::remainingTime(int timerId)
{
    const Timer *timer = findTimer(timerId);
    if (!timer)
        return -1;
    return int(std::max<std::int64_t>(0, (timer->dueNs - nowNs() + 999999) / 1000000));
}

int EpollDispatcher::waitMs(std::int64_t now) const
{
    if (m_queue.empty())
        return -1;
    const std::int64_t soonest = std::max<std::int64_t>(0, m_queue.begin()->first - now);
    // Rounded up, so that the timer is due once the wait is over.
    return int(std::min<std::int64_t>((soonest + 999999) / 1000000, 1 << 30));
}

int EpollDispatcher::activateTimers()
{
    const std::int64_t now = nowNs();
    m_due.clear();
    // In the order they fell due, as Qt's own loop fires them.
    for (auto it = m_queue.begin(); it != m_queue.end() && it->first <= now; ++it)
        m_due.push_back(it->second);
    int fired = 0;
    for (const int id : m_due) {
        // Each looked up afresh: a handler may have stopped, started or deleted others.
        Timer *timer = findTimer(id);
        if (!timer || timer->firing || timer->dueNs > now)
            continue;
        m_queue.erase({timer->dueNs, id});
        // The next one is due an interval after this one was, so that timers started in step
        // stay in step; one that fell behind by more skips what it missed.
        const std::int64_t interval = timer->intervalMs * 1000000;
        timer->dueNs = interval > 0 ? timer->dueNs + interval : now;
        if (timer->dueNs <= now)
            timer->dueNs = now + interval;
        timer->firing = true;
        QObject *object = timer->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        // Not when a handler stopped it, or started a timer of the same number.
        if (Timer *still = findTimer(id); still && still->firing) {
            still->firing = false;
            queue(*still);
        }
    }
    return fired;
}

void EpollDispatcher::wakeUp()
{
    if (!m_woken.exchange(true))
        ::eventfd_write(m_wakeFd, 1);
}

void EpollDispatcher::interrupt()
{
    m_interrupted.store(true);
    wakeUp();
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();
    if (m_interrupted.load())
        return false;

    // Something posted from now on writes to the eventfd: the wait ends at once then.
    const bool mayWait = (flags & QEventLoop::WaitForMoreEvents) != 0;
    const int timeout = mayWait ? waitMs(nowNs()) : 0;
    if (timeout != 0)
        emit aboutToBlock();
    epoll_event ready[kReadyAtOnce];
    int count = ::epoll_wait(m_epoll, ready, kReadyAtOnce, timeout);
    if (count < 0)
        count =
            0; // EINTR: a signal is read from a descriptor too (signalfd, a pipe), nothing is lost
    int handled =
        activateNotifiers(ready, count, (flags & QEventLoop::ExcludeSocketNotifiers) == 0);
    if (!m_interrupted.load())
        handled += activateTimers();
    return handled > 0;
}

} // namespace karvex
