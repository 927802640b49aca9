// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

namespace karvex::bridge {

// When each device polls: one timer for all of them, each poll on a slot of kSlot, the devices of
// a slot polled in one go. A thousand devices then make forty wake-ups a second in place of two
// thousand timer events, and their publishes reach the broker in small batches all the time
// rather than in bursts (bench/README.md).
class PollScheduler : public QObject
{
    Q_OBJECT

public:
    using Poll = std::function<void()>;
    using Key = const void *;
    using Clock = std::function<std::int64_t()>; // nanoseconds, never going back
    static constexpr std::chrono::milliseconds kSlot{25};

    // The clock is CLOCK_MONOTONIC unless a test gives its own.
    explicit PollScheduler(QObject *parent = nullptr, Clock clock = steadyNs);

    // Polls `poll` every `intervalMs`, the first time on slot `slot` from now; `key` names it (a
    // key added again is polled as the latest add says).
    void add(Key key, int intervalMs, std::int64_t slot, Poll poll);
    void remove(Key key);

    // Polls what is due by the clock; the timer calls it, a test on its own clock may too.
    void runDue();

    static std::int64_t steadyNs();

private:
    struct Entry
    {
        Key key;
        std::int64_t intervalNs;
        std::int64_t dueNs;  // the poll's own time; it runs on the first slot at or after it
        std::uint64_t added; // which add made it, so that a poll that adds a key again is seen
        Poll poll;
    };
    struct Ready
    {
        Key key;
        std::uint64_t added;
    };

    void arm();

    // By the slot they poll on next; each found by its key.
    std::multimap<std::int64_t, Entry> m_due;
    std::unordered_map<Key, std::multimap<std::int64_t, Entry>::iterator> m_where;
    std::vector<Ready> m_ready; // kept from slot to slot: no allocation a slot
    std::uint64_t m_adds = 0;

    Clock m_clock;
    std::int64_t m_originNs;
    QTimer m_timer;
};

} // namespace karvex::bridge
