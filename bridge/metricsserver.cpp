// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "metricsserver.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace karvex::bridge {

namespace {

// How long a client may keep a connection without a request, and how many it may hold at once.
constexpr unsigned kIdleSeconds = 10;
constexpr unsigned kConnections = 16;

// libmicrohttpd's own words on what failed, kept for the message of a start that fails.
void keepMessage(void *cls, const char *format, va_list arguments)
{
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    *static_cast<QString *>(cls) = QString::fromLocal8Bit(text).trimmed();
}

MHD_Result reply(MHD_Connection *connection, unsigned status, const std::string &body,
                 const char *type)
{
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, MHD_HTTP_METHOD_GET);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

} // namespace

struct MetricsServer::Daemon
{
    MHD_Daemon *daemon = nullptr;
    QSocketNotifier *notifier = nullptr;
    QTimer timer;
    QString lastMessage;

    ~Daemon()
    {
        delete notifier;
        if (daemon)
            MHD_stop_daemon(daemon);
    }
};

MetricsServer::MetricsServer(Text text, QObject *parent) : QObject(parent), m_text(std::move(text))
{}

MetricsServer::~MetricsServer() = default;

void MetricsServer::listen(const QString &address)
{
    if (address == m_address && (m_daemon || address.isEmpty()))
        return;
    std::unique_ptr<Daemon> next;
    if (!address.isEmpty()) {
        const qsizetype colon = address.lastIndexOf(u':');
        QString host = address.left(colon);
        const bool ipv6 = host.startsWith(u'[');
        if (ipv6)
            host = host.mid(1, host.size() - 2);
        const auto port = htons(quint16(address.mid(colon + 1).toUInt()));
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port;
        const QByteArray text = host.toLatin1();
        const bool parsed = ipv6 ? ::inet_pton(AF_INET6, text.constData(), &v6.sin6_addr) == 1
                                 : ::inet_pton(AF_INET, text.constData(), &v4.sin_addr) == 1;
        if (!parsed)
            throw std::runtime_error(
                QStringLiteral("cannot serve metrics on %1: not a numeric address")
                    .arg(address)
                    .toStdString());

        next = std::make_unique<Daemon>();
        const sockaddr *where = ipv6 ? reinterpret_cast<const sockaddr *>(&v6)
                                     : reinterpret_cast<const sockaddr *>(&v4);
        const MHD_AccessHandlerCallback handler =
            [](void *cls, MHD_Connection *connection, const char *url, const char *method,
               const char *, const char *, size_t *, void **) -> MHD_Result {
            auto *server = static_cast<MetricsServer *>(cls);
            if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
                std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
                return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET only\n", "text/plain");
            if (std::strcmp(url, "/metrics") != 0)
                return reply(connection, MHD_HTTP_NOT_FOUND, "GET /metrics\n", "text/plain");
            return reply(connection, MHD_HTTP_OK, server->m_text(),
                         "text/plain; version=0.0.4; charset=utf-8");
        };
        errno = 0;
        next->daemon = MHD_start_daemon(
            MHD_USE_EPOLL | MHD_USE_ERROR_LOG | (ipv6 ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr,
            handler, this, MHD_OPTION_SOCK_ADDR, where, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
            MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_EXTERNAL_LOGGER, &keepMessage,
            &next->lastMessage, MHD_OPTION_END);
        if (!next->daemon) {
            const QString why = !next->lastMessage.isEmpty() ? next->lastMessage
                                : errno != 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                             : QStringLiteral("the HTTP server did not start");
            throw std::runtime_error(
                QStringLiteral("cannot serve metrics on %1: %2").arg(address, why).toStdString());
        }
        const MHD_DaemonInfo *info = MHD_get_daemon_info(next->daemon, MHD_DAEMON_INFO_EPOLL_FD);
        next->notifier = new QSocketNotifier(info->epoll_fd, QSocketNotifier::Read);
        connect(next->notifier, &QSocketNotifier::activated, this, &MetricsServer::run);
        next->timer.setSingleShot(true);
        connect(&next->timer, &QTimer::timeout, this, &MetricsServer::run);
    }
    m_daemon = std::move(next);
    m_address = address;
}

void MetricsServer::run()
{
    if (!m_daemon)
        return;
    MHD_run(m_daemon->daemon);
    // Whatever libmicrohttpd has left to do (a reply larger than the socket took, a connection
    // to time out) it asks for in time.
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(m_daemon->daemon, &timeout) == MHD_YES)
        m_daemon->timer.start(int(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, 60000)));
    else
        m_daemon->timer.stop();
}

} // namespace karvex::bridge
