// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

struct MHD_Daemon;

namespace karvex::bridge {

// GET /metrics over HTTP, served by libmicrohttpd on this thread's event loop: its epoll
// descriptor under one notifier and a timer for its own timeouts; no thread of its own. The text
// is made on request, on this thread, from what the loop keeps.
class MetricsServer : public QObject
{
    Q_OBJECT

public:
    using Text = std::function<std::string()>;

    explicit MetricsServer(Text text, QObject *parent = nullptr);
    ~MetricsServer() override;

    // Serves on "ADDRESS:PORT" in place of any address before; "" serves nothing. Throws
    // std::runtime_error when the address cannot be had, and then serves as before.
    void listen(const QString &address);
    const QString &address() const { return m_address; }

private:
    struct Daemon;

    void run();

    Text m_text;
    std::unique_ptr<Daemon> m_daemon;
    QString m_address;
};

} // namespace karvex::bridge
