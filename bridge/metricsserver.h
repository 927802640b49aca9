// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace karvex::bridge {

class GzipJob;

// GET /metrics over HTTP, served by libmicrohttpd on this thread's event loop: its epoll
// descriptor under one notifier and a timer for its own timeouts; no thread of its own. The body
// is made on request, on this thread, in slices between the loop's other work: the connections
// that asked wait suspended meanwhile and all get the one body, compressed with gzip for those
// that accept it.
class MetricsServer : public QObject
{
    Q_OBJECT

public:
    // A body in pieces, shared by every client that gets it.
    using Body = std::shared_ptr<const std::vector<std::string>>;
    using Done = std::function<void(Body)>;
    // Makes a body and hands it to `done` on this thread, at once or from a later pass of the loop.
    using Build = std::function<void(Done)>;

    // What a client may hold: a connection's whole request (its headers read, its reply sent) is
    // done within `request` of its opening or of the request before, or the connection is shut;
    // `connections` at once, enough that a few hostile clients cannot take them all.
    struct Limits
    {
        std::chrono::milliseconds request{10000};
        unsigned connections = 256;
    };

    explicit MetricsServer(Build build, QObject *parent = nullptr);
    MetricsServer(Build build, Limits limits, QObject *parent = nullptr);
    ~MetricsServer() override;

    // Serves on "ADDRESS:PORT" in place of any address before; "" serves nothing. Throws
    // std::runtime_error when the address cannot be had, and then serves as before.
    void listen(const QString &address);
    const QString &address() const { return m_address; }

    // The body compressed with gzip, in slices on this thread's loop; `done` gets it.
    void gzip(Body plain, Done done);

private:
    struct Daemon;
    struct Waiting;

    void run();
    enum class Track
    {
        Opened,
        Answered,
        Closed
    };
    void track(MHD_Connection *connection, Track what);
    void endLate();
    unsigned connectionCount() const;
    void wait(Waiting *waiting);
    void built(const Daemon *daemon, Body plain);
    void answer(const Daemon *daemon, const Body &plain, const Body &gzipped);
    void gzipSlice(const std::shared_ptr<GzipJob> &job, Done done);

    Build m_build;
    Limits m_limits;
    std::unique_ptr<Daemon> m_daemon;
    QString m_address;
};

} // namespace karvex::bridge
