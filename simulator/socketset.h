// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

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
    struct Entry;

    // The set of this thread: made for its first user, gone with its last.
    static std::shared_ptr<SocketSet> forThread();

    SocketSet();
    ~SocketSet() override;

    // Watches fd, for nothing yet.
    Entry *add(int fd, Handler readable, Handler writable);
    void set(Entry *entry, bool reading, bool writing);
    // Before the descriptor is closed; its handlers are not called again.
    void remove(Entry *entry);

private:
    class Notifier;

    void dispatch();

    int m_epoll = -1;
    Notifier *m_notifier = nullptr;
    std::unordered_map<Entry *, std::unique_ptr<Entry>> m_entries;
    std::vector<Entry *> m_removed; // while dispatching: a handler may end its own entry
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
    SocketSet::Entry *m_entry = nullptr;
    bool m_reading = false;
    bool m_writing = false;
};

} // namespace karvex::sim
