// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "socketset.h"

#include <QEvent>
#include <QSocketNotifier>

#include <sys/epoll.h>
#include <unistd.h>

namespace karvex::sim {

namespace {

constexpr int kReadyAtOnce = 64;

} // namespace

struct SocketSet::Entry
{
    int fd = -1; // -1 once removed
    Handler readable;
    Handler writable;
    bool reading = false;
    bool writing = false;
};

// Calls the set straight from the readiness event: no signal to emit for each request.
class SocketSet::Notifier : public QSocketNotifier
{
public:
    Notifier(int fd, SocketSet &set) : QSocketNotifier(fd, Read, &set), m_set(set) {}

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != QEvent::SockAct)
            return QSocketNotifier::event(event);
        m_set.dispatch();
        return true;
    }

private:
    SocketSet &m_set;
};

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
    if (m_epoll < 0)
        qWarning("karvex-sim: no epoll set: its sockets go unserved");
    else
        m_notifier = new Notifier(m_epoll, *this);
}

SocketSet::~SocketSet()
{
    delete m_notifier;
    if (m_epoll >= 0)
        ::close(m_epoll);
}

SocketSet::Entry *SocketSet::add(int fd, Handler readable, Handler writable)
{
    auto owned = std::make_unique<Entry>(Entry{fd, std::move(readable), std::move(writable)});
    Entry *entry = owned.get();
    m_entries.emplace(entry, std::move(owned));
    epoll_event event{};
    event.data.ptr = entry;
    if (m_epoll >= 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    return entry;
}

void SocketSet::set(Entry *entry, bool reading, bool writing)
{
    if (entry->fd < 0 || (entry->reading == reading && entry->writing == writing))
        return;
    entry->reading = reading;
    entry->writing = writing;
    epoll_event event{};
    event.data.ptr = entry;
    event.events = (reading ? EPOLLIN : 0u) | (writing ? EPOLLOUT : 0u);
    if (m_epoll >= 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, entry->fd, &event);
}

void SocketSet::remove(Entry *entry)
{
    if (entry->fd < 0)
        return;
    if (m_epoll >= 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, entry->fd, nullptr);
    entry->fd = -1;
    // An event of this pass may still name it: it goes once the pass is over.
    if (m_dispatching)
        m_removed.push_back(entry);
    else
        m_entries.erase(entry);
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
        Entry *entry = static_cast<Entry *>(ready[i].data.ptr);
        // Checked before each call: the first may have ended the entry.
        if (entry->fd >= 0 && entry->reading && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
            entry->readable();
        if (entry->fd >= 0 && entry->writing && entry->writable &&
            (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            entry->writable();
    }
    m_dispatching = false;
    for (Entry *entry : m_removed)
        m_entries.erase(entry);
    m_removed.clear();
}

Watch::Watch(int fd, SocketSet::Handler readable, SocketSet::Handler writable)
    : m_set(SocketSet::forThread()),
      m_entry(m_set->add(fd, std::move(readable), std::move(writable)))
{}

void Watch::setReading(bool on)
{
    m_reading = on;
    if (m_entry)
        m_set->set(m_entry, m_reading, m_writing);
}

void Watch::setWriting(bool on)
{
    m_writing = on;
    if (m_entry)
        m_set->set(m_entry, m_reading, m_writing);
}

void Watch::stop()
{
    if (m_entry)
        m_set->remove(m_entry);
    m_entry = nullptr;
    m_reading = m_writing = false;
}

} // namespace karvex::sim
