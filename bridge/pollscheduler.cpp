// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "pollscheduler.h"

#include <ctime>
#include <vector>

namespace karvex::bridge {

namespace {

constexpr std::int64_t kSlotNs = std::chrono::nanoseconds(PollScheduler::kSlot).count();

} // namespace

std::int64_t PollScheduler::steadyNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

PollScheduler::PollScheduler(QObject *parent, Clock clock)
    : QObject(parent), m_clock(std::move(clock)), m_originNs(m_clock())
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PollScheduler::runDue);
}

void PollScheduler::add(Key key, int intervalMs, std::int64_t slot, Poll poll)
{
    // Slots count from the scheduler's start, so that the devices of one slot share it exactly.
    const std::int64_t now = m_clock();
    const std::int64_t current = (now - m_originNs + kSlotNs - 1) / kSlotNs;
    const std::int64_t due = m_originNs + (current + slot) * kSlotNs;
    // Under a millisecond, a poll's next time could be the slot it runs on, and that slot would
    // never end; one slot apart is as often as any poll runs anyway.
    const std::int64_t intervalNs = std::int64_t(std::max(intervalMs, 1)) * 1000000;
    remove(key);
    m_where[key] = m_due.emplace(due, Entry{key, intervalNs, due, ++m_adds, std::move(poll)});
    arm();
}

void PollScheduler::remove(Key key)
{
    const auto found = m_where.find(key);
    if (found == m_where.end())
        return;
    m_due.erase(found->second);
    m_where.erase(found);
    arm();
}

void PollScheduler::arm()
{
    if (m_due.empty()) {
        m_timer.stop();
        return;
    }
    const std::int64_t wait = m_due.begin()->first - m_clock();
    m_timer.start(int(std::max<std::int64_t>(0, (wait + 999999) / 1000000)));
}

void PollScheduler::runDue()
{
    const std::int64_t now = m_clock();
    // The due ones are put on their next slot first, their nodes moved rather than made anew;
    // then polled, each looked up again by its key, since a poll may add or remove devices (a
    // device's own handlers never do, but nothing here counts on it).
    m_ready.clear();
    while (!m_due.empty() && m_due.begin()->first <= now) {
        auto node = m_due.extract(m_due.begin());
        Entry &entry = node.mapped();
        // The next poll an interval after this one's own time, on the slot at or after it; one
        // that fell behind by more skips what it missed but keeps its times, so that a stall
        // does not gather the devices it delayed into one slot.
        entry.dueNs += entry.intervalNs;
        if (entry.dueNs <= now)
            entry.dueNs += ((now - entry.dueNs) / entry.intervalNs + 1) * entry.intervalNs;
        const std::int64_t slot = (entry.dueNs - m_originNs + kSlotNs - 1) / kSlotNs;
        node.key() = m_originNs + slot * kSlotNs;
        const Ready ready{entry.key, entry.added};
        m_where[ready.key] = m_due.insert(std::move(node));
        m_ready.push_back(ready);
    }
    for (const Ready &ready : m_ready) {
        // Gone, or added again by an earlier poll: then its first slot is the one that add says.
        const auto found = m_where.find(ready.key);
        if (found == m_where.end() || found->second->second.added != ready.added)
            continue;
        // A copy: the poll may remove its own entry.
        const Poll poll = found->second->second.poll;
        poll();
    }
    arm();
}

} // namespace karvex::bridge
