// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace karvex::sim {

// The sockets of every simulated device of a thread in one epoll set, which Qt's event loop
// watches through a single notifier. Qt's loop polls each descriptor it watches on every pass: a
// thousand devices have three thousand, and that took most of a core (bench/README.md).
class SocketSet : public QObject, public std::enable_shared_from_this<SocketSet>
{
public:
    using Handler = std::function<void()>;

    // The set of this thread: made for its first user, gone with its last.
    static std::shared_ptr<SocketSet> forThread();

    SocketSet();
    ~SocketSet() override;

    bool valid() const { return m_epoll >= 0; }
    // Watches fd, for nothing yet; an id is never given twice.
    std::uint64_t add(int fd, Handler readable, Handler writable);
    void set(std::uint64_t id, bool reading, bool writing);
    // Before the descriptor is closed; its handlers are not called again.
    void remove(std::uint64_t id);

private:
    struct Entry
    {
        int fd = -1;
        Handler readable;
        Handler writable;
        bool reading = false;
        bool writing = false;
    };

    void dispatch();

    int m_epoll = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::unordered_map<std::uint64_t, Entry> m_entries;
    std::vector<std::uint64_t> m_removed; // while dispatching: a handler may end its own entry
    std::uint64_t m_nextId = 1;
    bool m_dispatching = false;
};

// One descriptor in its thread's set, watched for reading and writing while each is on.
class Watch
{
public:
    explicit Watch(int fd, SocketSet::Handler readable, SocketSet::Handler writable = {});
    ~Watch() { stop(); }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    void setReading(bool on);
    void setWriting(bool on);
    bool reading() const { return m_reading; }
    bool writing() const { return m_writing; }
    // For good, before the descriptor is closed.
    void stop();

private:
    std::shared_ptr<SocketSet> m_set;
    std::uint64_t m_id = 0;
    bool m_reading = false;
    bool m_writing = false;
};

} // namespace karvex::sim
