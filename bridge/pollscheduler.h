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
        std::int64_t intervalNs;
        std::int64_t dueNs;  // the poll's own time; it runs on the first slot at or after it
        std::uint64_t added; // which add made it, so that a poll that adds a key again is seen
        Poll poll;
    };
    // A poll put on a slot by one add of its key: no longer its own once the key is removed or
    // added again, and then passed over.
    struct Ready
    {
        Key key;
        std::uint64_t added;
    };

    void arm();
    // The polls of the slot at `slotNs`, made when it has none yet.
    std::vector<Ready> &slotAt(std::int64_t slotNs);

    std::unordered_map<Key, Entry> m_entries;
    // Slot start to the polls on it, in the order they were put there: a thousand devices a
    // second move from one slot to a later one, each a push onto a list kept from slot to slot.
    std::map<std::int64_t, std::vector<Ready>> m_slots;
    std::vector<std::vector<Ready>> m_spare; // lists of slots gone, for their capacity
    std::vector<Ready> m_ready;
    std::uint64_t m_adds = 0;

    Clock m_clock;
    std::int64_t m_originNs;
    QTimer m_timer;
};

} // namespace karvex::bridge
