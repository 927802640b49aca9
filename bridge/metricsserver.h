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

struct MHD_Daemon;
struct MHD_Connection;

namespace karvex::bridge {

// GET /metrics over HTTP, served by libmicrohttpd on this thread's event loop: its epoll
// descriptor under one notifier and a timer for its own timeouts; no thread of its own. The text
// is made on request, on this thread, from what the loop keeps.
class MetricsServer : public QObject
{
    Q_OBJECT

public:
    using Text = std::function<std::string()>;

    // What a client may hold: a connection's whole request (its headers read, its reply sent) is
    // done within `request` of its opening or of the request before, or the connection is shut;
    // `connections` at once, enough that a few hostile clients cannot take them all.
    struct Limits
    {
        std::chrono::milliseconds request{10000};
        unsigned connections = 256;
    };

    explicit MetricsServer(Text text, QObject *parent = nullptr);
    MetricsServer(Text text, Limits limits, QObject *parent = nullptr);
    ~MetricsServer() override;

    // Serves on "ADDRESS:PORT" in place of any address before; "" serves nothing. Throws
    // std::runtime_error when the address cannot be had, and then serves as before.
    void listen(const QString &address);
    const QString &address() const { return m_address; }

private:
    struct Daemon;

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

    Text m_text;
    Limits m_limits;
    std::unique_ptr<Daemon> m_daemon;
    QString m_address;
};

} // namespace karvex::bridge
