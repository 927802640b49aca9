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
    const std::uint64_t added = ++m_adds;
    m_entries.insert_or_assign(key, Entry{intervalNs, due, added, std::move(poll)});
    slotAt(due).push_back(Ready{key, added});
    arm();
}

void PollScheduler::remove(Key key)
{
    // What it left on a slot is passed over when that slot comes.
    if (m_entries.erase(key) != 0)
        arm();
}

std::vector<PollScheduler::Ready> &PollScheduler::slotAt(std::int64_t slotNs)
{
    const auto [slot, made] = m_slots.try_emplace(slotNs);
    if (made && !m_spare.empty()) {
        slot->second = std::move(m_spare.back());
        m_spare.pop_back();
    }
    return slot->second;
}

void PollScheduler::arm()
{
    if (m_entries.empty()) {
        m_timer.stop();
        return;
    }
    // A slot left with nothing of its own ends at its time all the same: one wake-up for nothing.
    const std::int64_t wait = m_slots.begin()->first - m_clock();
    m_timer.start(int(std::max<std::int64_t>(0, (wait + 999999) / 1000000)));
}

void PollScheduler::runDue()
{
    const std::int64_t now = m_clock();
    // The due ones are put on their next slot first, then polled, each looked up again by its
    // key, since a poll may add or remove devices (a device's own handlers never do, but nothing
    // here counts on it).
    m_ready.clear();
    while (!m_slots.empty() && m_slots.begin()->first <= now) {
        auto node = m_slots.extract(m_slots.begin());
        // Most of a slot's polls move on to the same later slot.
        std::int64_t lastSlotNs = -1;
        std::vector<Ready> *last = nullptr;
        for (const Ready &ready : node.mapped()) {
            const auto found = m_entries.find(ready.key);
            if (found == m_entries.end() || found->second.added != ready.added)
                continue;
            Entry &entry = found->second;
            // The next poll an interval after this one's own time, on the slot at or after it;
            // one that fell behind by more skips what it missed but keeps its times, so that a
            // stall does not gather the devices it delayed into one slot.
            entry.dueNs += entry.intervalNs;
            if (entry.dueNs <= now)
                entry.dueNs += ((now - entry.dueNs) / entry.intervalNs + 1) * entry.intervalNs;
            const std::int64_t slotNs =
                m_originNs + (entry.dueNs - m_originNs + kSlotNs - 1) / kSlotNs * kSlotNs;
            if (slotNs != lastSlotNs) {
                last = &slotAt(slotNs);
                lastSlotNs = slotNs;
            }
            last->push_back(ready);
            m_ready.push_back(ready);
        }
        node.mapped().clear();
        m_spare.push_back(std::move(node.mapped()));
    }
    for (const Ready &ready : m_ready) {
        // Gone, or added again by an earlier poll: then its first slot is the one that add says.
        const auto found = m_entries.find(ready.key);
        if (found == m_entries.end() || found->second.added != ready.added)
            continue;
        // A copy: the poll may remove its own entry.
        const Poll poll = found->second.poll;
        poll();
    }
    arm();
}

} // namespace karvex::bridge
