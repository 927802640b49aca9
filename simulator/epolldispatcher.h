#pragma once

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

namespace karvex::sim {

// The program's event loop: one epoll set for the socket notifiers, a list of timers, an eventfd
// for wake-ups. Qt's own loop spends thousands of instructions on every wake-up (its
// sources' prepare, check and dispatch), several times what the simulator spends on an answer;
// this one walks only the descriptors that are ready and the timers that are due. Linux only, as
// the simulator is.
class EpollDispatcher : public QAbstractEventDispatcher
{
public:
    explicit EpollDispatcher(QObject *parent = nullptr);
    ~EpollDispatcher() override;

    // False when the system gave no epoll set or eventfd: use Qt's own loop then.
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

protected:
    void connectNotify(const QMetaMethod &signal) override;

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
        bool firing = false; // its event is being delivered: not again until that returns
    };

    static QSocketNotifier *&slot(Watch &watch, QSocketNotifier::Type type);
    void update(int fd, const Watch &watch, bool known);
    int activateNotifiers(const epoll_event *ready, int count);
    int activate(int fd, QSocketNotifier::Type type);
    void drainWakeUps();
    Timer *findTimer(int timerId);
    int waitMs() const;
    int activateTimers();

    int m_epoll = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_woken{false};
    std::atomic<bool> m_interrupted{false};
    bool m_announce = false; // awake() and aboutToBlock() once anything listens to them
    std::unordered_map<int, Watch> m_watches;
    std::vector<Timer> m_timers;
    static constexpr int kMaxEvents = 64;
};

} // namespace karvex::sim
