// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "metricsserver.h"

#include <microhttpd.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>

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

// Whether the client takes a gzip body: "gzip" among its codings, not with a q of 0.
bool acceptsGzip(MHD_Connection *connection)
{
    const char *value =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (!value)
        return false;
    const std::string text(value);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        std::string coding = text.substr(at, end - at);
        at = end + 1;
        std::erase(coding, ' ');
        std::erase(coding, '\t');
        const std::size_t semicolon = coding.find(';');
        const std::string name = coding.substr(0, semicolon);
        if (name != "gzip" && name != "*")
            continue;
        if (semicolon == std::string::npos)
            return true;
        const std::string q = coding.substr(semicolon + 1);
        return !(q.starts_with("q=0") && q.find_first_not_of("0.", 2) == std::string::npos);
    }
    return false;
}

// A response that reads its bytes from a body's pieces, keeping the body alive till it is sent.
struct BodyReader
{
    MetricsServer::Body body;
    std::size_t piece = 0;
    std::size_t inPiece = 0;
    std::uint64_t at = 0;

    static std::uint64_t size(const MetricsServer::Body &body)
    {
        return std::accumulate(
            body->begin(), body->end(), std::uint64_t{0},
            [](std::uint64_t sum, const std::string &s) { return sum + s.size(); });
    }

    ssize_t read(std::uint64_t pos, char *buffer, std::size_t max)
    {
        // libmicrohttpd reads on from where it left off.
        if (pos != at)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        std::size_t copied = 0;
        while (copied < max && piece < body->size()) {
            const std::string &current = (*body)[piece];
            const std::size_t n = std::min(max - copied, current.size() - inPiece);
            std::memcpy(buffer + copied, current.data() + inPiece, n);
            copied += n;
            inPiece += n;
            if (inPiece == current.size()) {
                ++piece;
                inPiece = 0;
            }
        }
        at += copied;
        return copied > 0 ? ssize_t(copied) : MHD_CONTENT_READER_END_OF_STREAM;
    }
};

MHD_Result replyBody(MHD_Connection *connection, const MetricsServer::Body &body, bool gzipped)
{
    auto *reader = new BodyReader{body};
    MHD_Response *response = MHD_create_response_from_callback(
        BodyReader::size(body), 64 * 1024,
        [](void *cls, std::uint64_t pos, char *buffer, std::size_t max) {
            return static_cast<BodyReader *>(cls)->read(pos, buffer, max);
        },
        reader, [](void *cls) { delete static_cast<BodyReader *>(cls); });
    if (!response) {
        delete reader;
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            "text/plain; version=0.0.4; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (gzipped)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

} // namespace

// gzip of a body, a slice at a time: the loop goes on between slices.
class GzipJob
{
public:
    explicit GzipJob(MetricsServer::Body plain) : m_plain(std::move(plain))
    {
        // Level 1: a scrape's text shrinks about tenfold even so, at several times level 6's
        // speed.
        m_ok = deflateInit2(&m_stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        m_started = m_ok;
    }
    ~GzipJob()
    {
        if (m_started)
            deflateEnd(&m_stream);
    }
    GzipJob(const GzipJob &) = delete;
    GzipJob &operator=(const GzipJob &) = delete;

    // Compresses about `budget` bytes more; true once the body is done (or compression failed).
    bool step(std::size_t budget)
    {
        std::size_t fed = 0;
        while (m_ok && fed < budget && m_piece < m_plain->size()) {
            const std::string &current = (*m_plain)[m_piece];
            const std::size_t n = std::min(current.size() - m_inPiece, budget - fed);
            m_ok = deflateSome(current.data() + m_inPiece, n, Z_NO_FLUSH);
            fed += n;
            m_inPiece += n;
            if (m_inPiece == current.size()) {
                ++m_piece;
                m_inPiece = 0;
            }
        }
        if (m_ok && m_piece < m_plain->size())
            return false;
        if (m_ok)
            m_ok = deflateSome(nullptr, 0, Z_FINISH);
        return true;
    }
    // The compressed body; null when compression failed.
    MetricsServer::Body result() const { return m_ok ? m_out : nullptr; }

private:
    bool deflateSome(const char *data, std::size_t n, int flush)
    {
        constexpr std::size_t kOutPiece = 256 * 1024;
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        m_stream.avail_in = uInt(n);
        for (;;) {
            if (m_out->empty() || m_out->back().size() == kOutPiece) {
                m_out->emplace_back();
                m_out->back().reserve(kOutPiece);
            }
            std::string &chunk = m_out->back();
            const std::size_t had = chunk.size();
            chunk.resize(kOutPiece);
            m_stream.next_out = reinterpret_cast<Bytef *>(chunk.data() + had);
            m_stream.avail_out = uInt(kOutPiece - had);
            const int rc = deflate(&m_stream, flush);
            chunk.resize(kOutPiece - m_stream.avail_out);
            if (rc == Z_STREAM_ERROR)
                return false;
            if (flush == Z_FINISH ? rc == Z_STREAM_END
                                  : m_stream.avail_in == 0 && m_stream.avail_out != 0)
                return true;
        }
    }

    MetricsServer::Body m_plain;
    std::shared_ptr<std::vector<std::string>> m_out = std::make_shared<std::vector<std::string>>();
    std::size_t m_piece = 0;
    std::size_t m_inPiece = 0;
    z_stream m_stream{};
    bool m_ok = false;
    bool m_started = false;
};

// A connection waiting for the body, from its request's first call to its completion.
struct MetricsServer::Waiting
{
    MHD_Connection *connection;
    bool gzip;
    Body body;
};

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
    // The connections suspended till the body being made is there.
    std::vector<Waiting *> waiting;
    bool building = false;

    ~Daemon()
    {
        delete notifier;
        if (!daemon)
            return;
        // Taken out of suspension, or libmicrohttpd would not close them.
        for (Waiting *each : waiting)
            MHD_resume_connection(each->connection);
        MHD_stop_daemon(daemon);
    }
};

MetricsServer::MetricsServer(Build build, QObject *parent)
    : MetricsServer(std::move(build), {}, parent)
{}

MetricsServer::MetricsServer(Build build, Limits limits, QObject *parent)
    : QObject(parent), m_build(std::move(build)), m_limits(limits)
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
               const char *, const char *, size_t *, void **context) -> MHD_Result {
            auto *server = static_cast<MetricsServer *>(cls);
            if (auto *waiting = static_cast<Waiting *>(*context)) {
                // Called again once taken out of suspension: the body is there.
                return waiting->body ? replyBody(connection, waiting->body, waiting->gzip) : MHD_NO;
            }
            if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
                std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
                return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET only\n", "text/plain");
            if (std::strcmp(url, "/metrics") != 0)
                return reply(connection, MHD_HTTP_NOT_FOUND, "GET /metrics\n", "text/plain");
            auto *waiting = new Waiting{connection, acceptsGzip(connection), nullptr};
            *context = waiting;
            server->wait(waiting);
            return MHD_YES;
        };
        // Each connection's deadline: set when it opens and again after each request answered.
        const MHD_NotifyConnectionCallback opened = [](void *cls, MHD_Connection *connection,
                                                       void **,
                                                       MHD_ConnectionNotificationCode code) {
            static_cast<MetricsServer *>(cls)->track(
                connection, code == MHD_CONNECTION_NOTIFY_STARTED ? Track::Opened : Track::Closed);
        };
        const MHD_RequestCompletedCallback completed =
            [](void *cls, MHD_Connection *connection, void **context, MHD_RequestTerminationCode) {
                delete static_cast<Waiting *>(*context);
                *context = nullptr;
                static_cast<MetricsServer *>(cls)->track(connection, Track::Answered);
            };
        const auto seconds = [](std::chrono::milliseconds ms) {
            return unsigned(std::max<qint64>(1, (ms.count() + 999) / 1000));
        };
        errno = 0;
        next->daemon = MHD_start_daemon(
            MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG |
                (ipv6 ? MHD_USE_IPv6 : 0),
            0, nullptr, nullptr, handler, this, MHD_OPTION_SOCK_ADDR, where,
            MHD_OPTION_CONNECTION_TIMEOUT, seconds(m_limits.request), MHD_OPTION_CONNECTION_LIMIT,
            m_limits.connections, MHD_OPTION_NOTIFY_CONNECTION, opened, this,
            MHD_OPTION_NOTIFY_COMPLETED, completed, this, MHD_OPTION_EXTERNAL_LOGGER, &keepMessage,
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

void MetricsServer::wait(Waiting *waiting)
{
    MHD_suspend_connection(waiting->connection);
    m_daemon->waiting.push_back(waiting);
    if (m_daemon->building)
        return;
    m_daemon->building = true;
    // Begun from the loop, not from inside libmicrohttpd's call: a body made at once would
    // otherwise resume the connection and run libmicrohttpd again from within its own handler.
    // The daemon may be another by the time the body is there (a reload moved it).
    const Daemon *daemon = m_daemon.get();
    QTimer::singleShot(0, this, [this, daemon] {
        if (m_daemon.get() == daemon)
            m_build([this, daemon](Body plain) { built(daemon, std::move(plain)); });
    });
}

void MetricsServer::built(const Daemon *daemon, Body plain)
{
    if (m_daemon.get() != daemon)
        return;
    const auto &waiting = m_daemon->waiting;
    if (std::none_of(waiting.begin(), waiting.end(), [](const Waiting *w) { return w->gzip; })) {
        answer(daemon, plain, nullptr);
        return;
    }
    gzip(plain, [this, daemon, plain](Body gzipped) { answer(daemon, plain, gzipped); });
}

void MetricsServer::answer(const Daemon *daemon, const Body &plain, const Body &gzipped)
{
    if (m_daemon.get() != daemon)
        return;
    for (Waiting *waiting : std::exchange(m_daemon->waiting, {})) {
        // A client that takes gzip gets the plain body when compressing failed.
        waiting->gzip = waiting->gzip && gzipped;
        waiting->body = waiting->gzip ? gzipped : plain;
        MHD_resume_connection(waiting->connection);
    }
    m_daemon->building = false;
    run();
}

void MetricsServer::gzip(Body plain, Done done)
{
    gzipSlice(std::make_shared<GzipJob>(std::move(plain)), std::move(done));
}

void MetricsServer::gzipSlice(const std::shared_ptr<GzipJob> &job, Done done)
{
    // About 256 KiB a slice: a millisecond or two of the loop's time.
    constexpr std::size_t kSlice = 256 * 1024;
    if (job->step(kSlice)) {
        done(job->result());
        return;
    }
    QTimer::singleShot(0, this, [this, job, done = std::move(done)]() mutable {
        gzipSlice(job, std::move(done));
    });
}

unsigned MetricsServer::connectionCount() const
{
    const MHD_DaemonInfo *info =
        MHD_get_daemon_info(m_daemon->daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info ? info->num_connections : 0;
}

} // namespace karvex::bridge
