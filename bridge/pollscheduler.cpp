// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "pollscheduler.h"

#include <ctime>
#include <vector>

namespace karvex::bridge {

namespace {

constexpr std::int64_t kSlotNs = std::chrono::nanoseconds(PollScheduler::kSlot).count();

std::int64_t nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

PollScheduler::PollScheduler(QObject *parent) : QObject(parent), m_originNs(nowNs())
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PollScheduler::run);
}

void PollScheduler::add(Key key, int intervalMs, std::int64_t slot, Poll poll)
{
    // Slots count from the scheduler's start, so that the devices of one slot share it exactly.
    const std::int64_t now = nowNs();
    const std::int64_t current = (now - m_originNs + kSlotNs - 1) / kSlotNs;
    const std::int64_t due = m_originNs + (current + slot) * kSlotNs;
    remove(key);
    m_where[key] =
        m_due.emplace(due, Entry{key, std::int64_t(intervalMs) * 1000000, due, std::move(poll)});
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
    const std::int64_t wait = m_due.begin()->first - nowNs();
    m_timer.start(int(std::max<std::int64_t>(0, (wait + 999999) / 1000000)));
}

void PollScheduler::run()
{
    const std::int64_t now = nowNs();
    // The due ones are put on their next slot first, their nodes moved rather than made anew;
    // then polled, each looked up again by its key, since a poll may add or remove devices (a
    // device's own handlers never do, but nothing here counts on it).
    m_ready.clear();
    while (!m_due.empty() && m_due.begin()->first <= now) {
        auto node = m_due.extract(m_due.begin());
        Entry &entry = node.mapped();
        // The next poll an interval after this one's own time, on the slot at or after it; one
        // that fell behind by more skips what it missed.
        entry.dueNs += entry.intervalNs;
        if (entry.dueNs <= now)
            entry.dueNs = now + entry.intervalNs;
        const std::int64_t slot = (entry.dueNs - m_originNs + kSlotNs - 1) / kSlotNs;
        node.key() = m_originNs + slot * kSlotNs;
        const Key key = entry.key;
        m_where[key] = m_due.insert(std::move(node));
        m_ready.push_back(key);
    }
    for (const Key key : m_ready) {
        const auto found = m_where.find(key);
        if (found == m_where.end())
            continue;
        // A copy: the poll may remove its own entry.
        const Poll poll = found->second->second.poll;
        poll();
    }
    arm();
}

} // namespace karvex::bridge
