// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

struct epoll_event;

namespace karvex {

// The event loop of karvexd and karvex-sim: the socket notifiers in one epoll set, the timers in
// a queue by when they are due, an eventfd for wake-ups. Qt's own loop hands every descriptor it
// watches to poll() on every pass and walks them all after it: with a thousand device sessions, or
// a thousand simulated devices, that was most of a core (bench/README.md); this one looks at the
// ready descriptors and the due timers only. The main thread's only; Linux only.
class EpollDispatcher : public QAbstractEventDispatcher
{
public:
    explicit EpollDispatcher(QObject *parent = nullptr);
    ~EpollDispatcher() override;

    // Made the main thread's dispatcher, before the QCoreApplication is: not when KARVEX_QT_LOOP
    // is set to a number other than 0 (to compare with Qt's own loop), nor when the system gives
    // no epoll set or eventfd. False when Qt's own loop runs.
    static bool install();

    // False when the system gave no epoll set or eventfd.
    bool valid() const { return m_epoll >= 0 && m_wakeFd >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    // Both may come from any thread.
    void wakeUp() override;
    void interrupt() override;

private:
    // The notifiers of one descriptor, at most one of each type.
    struct Watch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        QSocketNotifier *exception = nullptr;
        std::uint32_t events() const;
    };

    struct Timer
    {
        int id = 0;
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject *object = nullptr;
        std::int64_t dueNs = 0;
        // Its event is being delivered (a handler may run a loop of its own): not again till then.
        bool firing = false;
    };

    static QSocketNotifier *&slot(Watch &watch, QSocketNotifier::Type type);
    void update(int fd, const Watch &watch);
    // The wake-up is read whatever `notifiers` says; the notifiers are called only when it is true.
    int activateNotifiers(const epoll_event *ready, int count, bool notifiers);
    bool activate(int fd, QSocketNotifier::Type type);
    Timer *findTimer(int timerId);
    void queue(const Timer &timer);
    void unqueue(const Timer &timer);
    int waitMs(std::int64_t now) const;
    int activateTimers();

    int m_epoll = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_woken{false};
    std::atomic<bool> m_interrupted{false};
    std::unordered_map<int, Watch> m_watches;
    std::unordered_map<int, Timer> m_timers;
    // Every timer but those being delivered, by when it is due: a pass looks at the first ones
    // only. A simulator of a thousand devices has a thousand timers walking their inputs.
    std::set<std::pair<std::int64_t, int>> m_queue;
    std::vector<int> m_due;
};

} // namespace karvex
