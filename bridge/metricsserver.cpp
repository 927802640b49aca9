// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "metricsserver.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace karvex::bridge {

namespace {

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
    // Each open connection's descriptor and the time its request must be done by.
    std::unordered_map<MHD_Connection *, std::pair<int, std::chrono::steady_clock::time_point>>
        deadlines;
    QTimer deadlineTimer;

    ~Daemon()
    {
        delete notifier;
        if (daemon)
            MHD_stop_daemon(daemon);
    }
};

MetricsServer::MetricsServer(Text text, QObject *parent)
    : MetricsServer(std::move(text), {}, parent)
{}

MetricsServer::MetricsServer(Text text, Limits limits, QObject *parent)
    : QObject(parent), m_text(std::move(text)), m_limits(limits)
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
        // Each connection's deadline: set when it opens and again after each request answered.
        const MHD_NotifyConnectionCallback opened = [](void *cls, MHD_Connection *connection,
                                                       void **,
                                                       MHD_ConnectionNotificationCode code) {
            static_cast<MetricsServer *>(cls)->track(
                connection, code == MHD_CONNECTION_NOTIFY_STARTED ? Track::Opened : Track::Closed);
        };
        const MHD_RequestCompletedCallback completed = [](void *cls, MHD_Connection *connection,
                                                          void **, MHD_RequestTerminationCode) {
            static_cast<MetricsServer *>(cls)->track(connection, Track::Answered);
        };
        const auto seconds = [](std::chrono::milliseconds ms) {
            return unsigned(std::max<qint64>(1, (ms.count() + 999) / 1000));
        };
        errno = 0;
        next->daemon = MHD_start_daemon(
            MHD_USE_EPOLL | MHD_USE_ERROR_LOG | (ipv6 ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr,
            handler, this, MHD_OPTION_SOCK_ADDR, where, MHD_OPTION_CONNECTION_TIMEOUT,
            seconds(m_limits.request), MHD_OPTION_CONNECTION_LIMIT, m_limits.connections,
            MHD_OPTION_NOTIFY_CONNECTION, opened, this, MHD_OPTION_NOTIFY_COMPLETED, completed,
            this, MHD_OPTION_EXTERNAL_LOGGER, &keepMessage, &next->lastMessage, MHD_OPTION_END);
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
        next->deadlineTimer.setSingleShot(true);
        connect(&next->deadlineTimer, &QTimer::timeout, this, &MetricsServer::endLate);
    }
    m_daemon = std::move(next);
    m_address = address;
}

void MetricsServer::track(MHD_Connection *connection, Track what)
{
    if (!m_daemon)
        return;
    auto &deadlines = m_daemon->deadlines;
    if (what == Track::Closed) {
        deadlines.erase(connection);
        return;
    }
    // Only a connection still open gets a new deadline: a descriptor closed may be another's.
    if (what == Track::Answered && !deadlines.contains(connection))
        return;
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return;
    deadlines[connection] = {info->connect_fd, std::chrono::steady_clock::now() + m_limits.request};
    if (!m_daemon->deadlineTimer.isActive())
        m_daemon->deadlineTimer.start(m_limits.request);
}

void MetricsServer::endLate()
{
    if (!m_daemon)
        return;
    // A connection past its deadline is shut down, not closed: libmicrohttpd sees its end and
    // closes it as its own, and the descriptor cannot be reused under it meanwhile.
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto &[connection, entry] : m_daemon->deadlines) {
        if (entry.second <= now)
            ::shutdown(entry.first, SHUT_RDWR);
        else
            next = std::min(next, entry.second);
    }
    if (next != std::chrono::steady_clock::time_point::max())
        m_daemon->deadlineTimer.start(std::chrono::ceil<std::chrono::milliseconds>(next - now) +
                                      std::chrono::milliseconds(1));
    run();
}

void MetricsServer::run()
{
    if (!m_daemon)
        return;
    // A run that closes connections takes the listening socket back into libmicrohttpd's epoll
    // set only on the next run: without it, a server that was full and then saw its connections
    // time out would never accept again (and might ask for no timeout).
    for (int i = 0; i < 4; ++i) {
        const unsigned before = connectionCount();
        MHD_run(m_daemon->daemon);
        if (connectionCount() >= before)
            break;
    }
    // Whatever libmicrohttpd has left to do (a reply larger than the socket took, a connection
    // to time out) it asks for in time.
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(m_daemon->daemon, &timeout) == MHD_YES)
        m_daemon->timer.start(int(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, 60000)));
    else
        m_daemon->timer.stop();
}

unsigned MetricsServer::connectionCount() const
{
    const MHD_DaemonInfo *info =
        MHD_get_daemon_info(m_daemon->daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info ? info->num_connections : 0;
}

} // namespace karvex::bridge
