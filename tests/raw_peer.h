// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// Peers on plain POSIX sockets, each on a thread of its own, for the cases the test's event loop
// must not pace: a device that resets at once, stops reading, streams or floods.

#include <QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace rawpeer {

inline sockaddr_in ipv4(const char *address, quint16 port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &result.sin_addr);
    result.sin_port = htons(port);
    return result;
}

// A socket of the type bound to address:port (0: a free port); -1 when it cannot be had. A
// receive buffer size other than 0 is set before the bind, so a listener's sessions inherit it.
inline int boundSocket(int type, const char *address, quint16 port = 0, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in local = ipv4(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline quint16 portOf(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

// A TCP port of 127.0.0.1 that refuses every connect for as long as this lives: bound, never
// listening. Held, not only found free, so that no other socket takes it meanwhile and no connect
// to it gets it as its own source port (and so connects to itself).
class RefusedPort
{
public:
    RefusedPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_in local = ipv4("127.0.0.1", 0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            qFatal("cannot hold a port: %s", std::strerror(errno));
        m_port = portOf(m_fd);
    }
    ~RefusedPort() { ::close(m_fd); }
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;

    quint16 port() const { return m_port; }

private:
    const int m_fd;
    quint16 m_port = 0;
};

inline bool readable(int fd, int ms)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, ms) == 1;
}

// The next session on a listener, or -1 once stop is set.
inline int acceptUnless(int listener, const std::atomic<bool> &stop)
{
    while (!stop) {
        if (readable(listener, 20)) {
            const int session = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (session >= 0)
                return session;
        }
    }
    return -1;
}

inline void resetAndClose(int fd)
{
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// Runs body(stop) on its own thread; destroying the peer sets stop and waits for the body.
class PeerThread
{
public:
    using Body = std::function<void(const std::atomic<bool> &stop)>;

    explicit PeerThread(Body body) : m_thread([this, body] { body(m_stop); }) {}
    ~PeerThread() { stop(); }
    PeerThread(const PeerThread &) = delete;
    PeerThread &operator=(const PeerThread &) = delete;

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace rawpeer
