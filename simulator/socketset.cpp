// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "socketset.h"

#include <QSocketNotifier>

#include <sys/epoll.h>
#include <unistd.h>

namespace karvex::sim {

namespace {

constexpr int kReadyAtOnce = 64;

} // namespace

std::shared_ptr<SocketSet> SocketSet::forThread()
{
    thread_local std::weak_ptr<SocketSet> current;
    std::shared_ptr<SocketSet> set = current.lock();
    if (!set) {
        set = std::make_shared<SocketSet>();
        current = set;
    }
    return set;
}

SocketSet::SocketSet() : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (m_epoll < 0) {
        qWarning("karvex-sim: no epoll set: its sockets go unserved");
        return;
    }
    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SocketSet::dispatch);
}

SocketSet::~SocketSet()
{
    delete m_notifier;
    if (m_epoll >= 0)
        ::close(m_epoll);
}

std::uint64_t SocketSet::add(int fd, Handler readable, Handler writable)
{
    const std::uint64_t id = m_nextId++;
    epoll_event event{};
    event.data.u64 = id;
    if (valid())
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    m_entries.emplace(id, Entry{fd, std::move(readable), std::move(writable)});
    return id;
}

void SocketSet::set(std::uint64_t id, bool reading, bool writing)
{
    const auto found = m_entries.find(id);
    if (found == m_entries.end() || found->second.fd < 0)
        return;
    Entry &entry = found->second;
    if (entry.reading == reading && entry.writing == writing)
        return;
    entry.reading = reading;
    entry.writing = writing;
    epoll_event event{};
    event.data.u64 = id;
    event.events = (reading ? EPOLLIN : 0u) | (writing ? EPOLLOUT : 0u);
    if (valid())
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, entry.fd, &event);
}

void SocketSet::remove(std::uint64_t id)
{
    const auto found = m_entries.find(id);
    if (found == m_entries.end() || found->second.fd < 0)
        return;
    if (valid())
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, found->second.fd, nullptr);
    if (m_dispatching) {
        found->second.fd = -1; // its handler may be running: it goes once the pass is over
        m_removed.push_back(id);
    } else {
        m_entries.erase(found);
    }
}

void SocketSet::dispatch()
{
    // Level-triggered: what a handler leaves unread is ready again on the loop's next pass, after
    // Qt's timers and events have had their turn.
    epoll_event ready[kReadyAtOnce];
    const int count = ::epoll_wait(m_epoll, ready, kReadyAtOnce, 0);
    const std::shared_ptr<SocketSet> keep = shared_from_this(); // a handler may end the last watch
    m_dispatching = true;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t events = ready[i].events;
        const std::uint64_t id = ready[i].data.u64;
        // Looked up again before each call: the first may have ended the entry.
        const auto live = [&]() -> Entry * {
            const auto found = m_entries.find(id);
            return found == m_entries.end() || found->second.fd < 0 ? nullptr : &found->second;
        };
        Entry *entry = live();
        if (entry && entry->reading && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
            entry->readable();
        entry = live();
        if (entry && entry->writing && entry->writable &&
            (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            entry->writable();
    }
    m_dispatching = false;
    for (const std::uint64_t id : m_removed)
        m_entries.erase(id);
    m_removed.clear();
}

Watch::Watch(int fd, SocketSet::Handler readable, SocketSet::Handler writable)
    : m_set(SocketSet::forThread()), m_id(m_set->add(fd, std::move(readable), std::move(writable)))
{}

void Watch::setReading(bool on)
{
    m_reading = on;
    if (m_id)
        m_set->set(m_id, m_reading, m_writing);
}

void Watch::setWriting(bool on)
{
    m_writing = on;
    if (m_id)
        m_set->set(m_id, m_reading, m_writing);
}

void Watch::stop()
{
    if (m_id)
        m_set->remove(m_id);
    m_id = 0;
    m_reading = m_writing = false;
}

} // namespace karvex::sim
