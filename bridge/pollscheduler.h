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
    static constexpr std::chrono::milliseconds kSlot{25};

    explicit PollScheduler(QObject *parent = nullptr);

    // Polls `poll` every `intervalMs`, the first time on slot `slot` from now; `key` names it (a
    // key added again is polled as the latest add says).
    void add(Key key, int intervalMs, std::int64_t slot, Poll poll);
    void remove(Key key);

private:
    struct Entry
    {
        Key key;
        std::int64_t intervalNs;
        std::int64_t dueNs; // the poll's own time; it runs on the first slot at or after it
        Poll poll;
    };

    void run();
    void arm();

    // By the slot they poll on next; each found by its key.
    std::multimap<std::int64_t, Entry> m_due;
    std::unordered_map<Key, std::multimap<std::int64_t, Entry>::iterator> m_where;
    std::vector<Key> m_ready; // kept from slot to slot: no allocation a slot

    std::int64_t m_originNs;
    QTimer m_timer;
};

} // namespace karvex::bridge
