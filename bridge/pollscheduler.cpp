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
    m_due.emplace(due, Entry{key, std::int64_t(intervalMs) * 1000000, due, std::move(poll)});
    arm();
}

void PollScheduler::remove(Key key)
{
    std::erase_if(m_due, [key](const auto &entry) { return entry.second.key == key; });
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
    // Taken out first: a poll may add or remove devices (a device's own handlers never do, but
    // nothing here counts on it).
    std::vector<Entry> ready;
    while (!m_due.empty() && m_due.begin()->first <= now) {
        ready.push_back(std::move(m_due.begin()->second));
        m_due.erase(m_due.begin());
    }
    for (Entry &entry : ready) {
        // The next poll an interval after this one's own time, on the slot at or after it; one
        // that fell behind by more skips what it missed.
        entry.dueNs += entry.intervalNs;
        if (entry.dueNs <= now)
            entry.dueNs = now + entry.intervalNs;
        const std::int64_t slot = (entry.dueNs - m_originNs + kSlotNs - 1) / kSlotNs;
        const Poll poll = entry.poll;
        m_due.emplace(m_originNs + slot * kSlotNs, std::move(entry));
        poll();
    }
    arm();
}

} // namespace karvex::bridge
