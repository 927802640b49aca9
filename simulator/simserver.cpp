// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "simserver.h"

#include "outbox.h"
#include "replyreader.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QNetworkProxy>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTime>
#include <QUdpSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace karvex::sim {

// An IPv6 address gets brackets to keep its own colons apart from the one before the port, as in
// [::1]:42380.
QString peerText(const QHostAddress &address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

namespace {

// pumpFlood makes no more replies while this much waits in a session, which is less than the
// backlog at which write stops reading it.
constexpr std::size_t kFloodWriteAhead = 64 * 1024;
// A client that asks and never reads is not read either while this much waits for it.
constexpr std::size_t kMaxUnsent = 256 * 1024;
// The most replies in one write of a TCP flood, and in one pass of floodUdp for each peer.
constexpr int kFloodBatch = 512;
constexpr std::size_t kLargestDatagram = 65536;

quint16 portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

QString socketPeerText(const sockaddr_storage &address)
{
    return peerText(QHostAddress(reinterpret_cast<const sockaddr *>(&address)), portOf(address));
}

// Compares only the fields that tell senders apart, not the whole storage. For IPv6 the scope
// counts as well: one link-local address seen on two interfaces is two peers.
bool samePeer(const sockaddr_storage &a, const sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    const auto &x = reinterpret_cast<const sockaddr_in &>(a);
    const auto &y = reinterpret_cast<const sockaddr_in &>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

QString logForm(std::string_view bytes)
{
    const std::string text = reportForm(bytes);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Ignored bytes in the log: their count and how they begin, masked, on one short line.
QString ignoredText(std::string_view bytes, std::string_view password)
{
    constexpr std::size_t kShown = 48;
    // Masked before it is cut, so that a password lying across the cut does not show its first
    // part.
    const std::string masked = maskPassword(bytes, password);
    QString text = QStringLiteral("ignored %1 bytes: ").arg(bytes.size()) +
                   logForm(std::string_view(masked).substr(0, kShown));
    if (masked.size() > kShown)
        text += QStringLiteral("...");
    return text;
}

// Each reply of a run of them, terminator included.
template <typename Visit> void forEachReply(std::string_view replies, Visit visit)
{
    // For the bytes a, 0, b, 0 the visitor gets a with its zero, then b with its zero. A tail
    // without a zero byte is visited as it stands.
    for (std::size_t start = 0; start < replies.size();) {
        const std::size_t zero = replies.find('\0', start);
        const std::size_t end = zero == std::string_view::npos ? replies.size() : zero + 1;
        visit(replies.substr(start, end - start));
        start = end;
    }
}

// Sends what the socket takes at once without blocking: how much, or -1 when the socket failed.
ssize_t sendNow(int fd, std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error here; without it
        // SIGPIPE would end the process.
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            return -1;
    }
    // Less than was asked for, even 0, means that the socket is full for now; the caller keeps the
    // rest.
    return static_cast<ssize_t>(sent);
}

// Every read of every socket of every server on this thread lands here: a thousand devices in one
// process need not each keep a buffer of the largest datagram.
std::span<char> readBuffer()
{
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer)
        buffer = std::make_unique<char[]>(kLargestDatagram);
    return {buffer.get(), kLargestDatagram};
}

// A copy of a Qt socket's descriptor, which outlives the socket, non-blocking; -1 on failure.
int keptDescriptor(qintptr descriptor)
{
    const int fd = ::fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Without Qt's reason, the system's (errno).
QString listenError(const char *protocol, const QHostAddress &address, quint16 port, QString why)
{
    if (why.isEmpty())
        why = QString::fromLocal8Bit(std::strerror(errno));
    return QStringLiteral("cannot listen on %1 %2: %3")
        .arg(QLatin1String(protocol), peerText(address, port), why);
}

// Successive replies carry successive masks. The count wraps at 4096: index 4095 gives 4095 and
// index 4096 gives 0 again.
void appendFloodReply(std::string &out, int index)
{
    out += "input;";
    appendMaskText(out, static_cast<std::uint32_t>(index % 4096));
    out += '\0';
}

} // namespace

// One descriptor watched for reading and for writing while each is on, each through a notifier of
// its own made when first wanted, that calls its handler straight from the readiness event: no
// signal to emit for each request.
class Watch
{
public:
    using Handler = std::function<void()>;

    explicit Watch(int fd, Handler readable, Handler writable = {})
        : m_fd(fd), m_readable(std::move(readable)), m_writable(std::move(writable))
    {}
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    void setReading(bool on) { set(m_read, QSocketNotifier::Read, m_readable, on); }
    void setWriting(bool on) { set(m_write, QSocketNotifier::Write, m_writable, on); }
    bool reading() const { return m_read && m_read->isEnabled(); }
    bool writing() const { return m_write && m_write->isEnabled(); }
    // For good, before the descriptor is closed. The notifiers go with the watch, not now: the
    // handler that stops it may be one of theirs.
    void stop()
    {
        setReading(false);
        setWriting(false);
        m_fd = -1;
    }

private:
    class Notifier : public QSocketNotifier
    {
    public:
        Notifier(int fd, Type type, const Handler &handler)
            : QSocketNotifier(fd, type), m_handler(handler)
        {}

    protected:
        bool event(QEvent *event) override
        {
            if (event->type() != QEvent::SockAct)
                return QSocketNotifier::event(event);
            m_handler(); // nothing of this object is touched after it
            return true;
        }

    private:
        const Handler &m_handler; // the watch's, which outlives it
    };

    void set(std::unique_ptr<Notifier> &notifier, QSocketNotifier::Type type,
             const Handler &handler, bool on)
    {
        if (notifier)
            notifier->setEnabled(on && m_fd >= 0);
        else if (on && m_fd >= 0 && handler)
            notifier = std::make_unique<Notifier>(m_fd, type, handler);
    }

    int m_fd;
    Handler m_readable;
    Handler m_writable;
    std::unique_ptr<Notifier> m_read;
    std::unique_ptr<Notifier> m_write;
};

// One TCP client on its own descriptor: its framer, its outbox, what the socket has not taken
// yet, and how far it is through the faults.
class TcpSession : public QObject
{
public:
    TcpSession(SimServer &server, int fd, int id)
        : QObject(&server), fd(fd), watch(
                                        fd, [&server, this] { server.readSession(*this); },
                                        [&server, this] { server.sessionWritable(*this); }),
          framer(server.m_options.password), name(QStringLiteral("tcp#%1").arg(id))
    {
        watch.setReading(true); // writing only while bytes wait for the socket
        outbox = new Outbox(
            server.m_faults,
            [&server, this](std::string_view bytes) { server.write(*this, bytes); }, this);
        stall.setSingleShot(true);
    }

    ~TcpSession() override { closeDescriptor(); }

    void closeDescriptor()
    {
        if (fd < 0)
            return;
        watch.stop();
        ::close(fd);
        fd = -1;
    }

    int fd;
    Watch watch;
    std::string unsent; // in order, after everything the socket took
    Outbox *outbox = nullptr;
    RequestFramer framer;
    QTimer stall;
    QString name;
    int requests = 0;
    int floodLeft = 0;
    int floodSent = 0;
    // No further request is served; replies already queued may still go out.
    bool closing = false;
    // Tells sessionWritable to end the session as soon as unsent is empty.
    bool closeWhenSent = false;
    // The descriptor is closed and the deletion scheduled, but the object still exists until the
    // event loop carries it out.
    bool ended = false;
};

// UDP has no connections, so this stands for one sender's address. The outbox callback holds a
// pointer to the object, so the object must not move: m_udpPeers holds it by unique_ptr and can
// grow without touching it.
struct UdpPeer
{
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    QString name;
    std::unique_ptr<Outbox> outbox;
    // Time since this peer's last datagram. It decides who gives way when the table is full and
    // who is too quiet for unasked replies and garbage.
    QElapsedTimer heard;
    int floodLeft = 0;
    int floodSent = 0;
    bool flooded = false;
};

SimServer::SimServer(const SimOptions &options, QObject *parent)
    : QObject(parent), m_options(options), m_faults(options.faults), m_device(options.device),
      m_udpFramer(options.password), m_garbageRandom(options.device.seed)
{
    if (options.device.pattern == InputPattern::Walk ||
        options.device.pattern == InputPattern::Random) {
        connect(&m_stepTimer, &QTimer::timeout, this, [this] { m_device.step(); });
        m_stepTimer.start(options.stepMs);
    }
    m_refuseTimer.setSingleShot(true);
    connect(&m_refuseTimer, &QTimer::timeout, this, &SimServer::listenAgain);
    connect(&m_unaskedTimer, &QTimer::timeout, this, &SimServer::sendUnasked);
    connect(&m_garbageTimer, &QTimer::timeout, this, &SimServer::sendGarbage);
    connect(&m_pulseTimer, &QTimer::timeout, this, [this] { m_device.pulse(); });
    m_device.setStuckOutput(m_faults.stuckOutput);
    m_faultsTimer.setSingleShot(true);
    connect(&m_faultsTimer, &QTimer::timeout, this, &SimServer::endFaults);
    connect(&m_udpFloodTimer, &QTimer::timeout, this, &SimServer::floodUdp);
}

SimServer::~SimServer()
{
    // Sessions and peers refer to m_faults: they go first.
    for (TcpSession *session : m_sessions)
        delete session;
    m_sessions.clear();
    m_udpPeers.clear();
    closeListeners();
}

void SimServer::setLog(Log log, QString device)
{
    m_log = std::move(log);
    m_logName = device.isEmpty() ? QString() : device + QLatin1Char(' ');
}

bool SimServer::start(QString *error)
{
    if (!listenTcp(m_options.tcpPort, error))
        return false;
    if (!bindUdp(m_options.udpPort, error)) {
        closeListeners();
        return false;
    }
    begin();
    return true;
}

bool SimServer::listenTcp(quint16 port, QString *error)
{
    // Qt listens, for its checks and its messages, and the server keeps a copy of the listening
    // descriptor.
    QTcpServer server;
    // The simulator listens on this machine's own address, never through a proxy: no proxy
    // lookup either.
    server.setProxy(QNetworkProxy::NoProxy);
    const bool listening = server.listen(m_options.listen, port);
    const int fd = listening ? keptDescriptor(server.socketDescriptor()) : -1;
    if (fd < 0) {
        *error = listenError("TCP", m_options.listen, port,
                             listening ? server.errorString() : QString());
        return false;
    }
    m_listenFd = fd;
    m_tcpPort = server.serverPort();
    m_listenWatch = std::make_unique<Watch>(fd, [this] { acceptSessions(); });
    m_listenWatch->setReading(true);
    return true;
}

bool SimServer::bindUdp(quint16 port, QString *error)
{
    // No address sharing: a second simulator on the same UDP port must fail, not split the
    // datagrams with the first. The socket binds, and the server keeps a copy of its descriptor.
    QUdpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    const bool bound = socket.bind(m_options.listen, port, QAbstractSocket::DontShareAddress);
    const int fd = bound ? keptDescriptor(socket.socketDescriptor()) : -1;
    if (fd < 0) {
        *error =
            listenError("UDP", m_options.listen, port, bound ? QString() : socket.errorString());
        return false;
    }
    m_udpFd = fd;
    m_udpPort = socket.localPort();
    m_udpWatch = std::make_unique<Watch>(fd, [this] { readDatagram(); });
    m_udpWatch->setReading(true);
    return true;
}

void SimServer::closeListeners()
{
    closeTcp();
    closeUdp();
}

void SimServer::closeTcp()
{
    m_listenWatch.reset();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
}

void SimServer::closeUdp()
{
    m_udpWatch.reset();
    if (m_udpFd >= 0)
        ::close(m_udpFd);
    m_udpFd = -1;
}

void SimServer::begin()
{
    if (m_faults.unaskedMs > 0)
        m_unaskedTimer.start(m_faults.unaskedMs);
    if (m_faults.garbageMs > 0)
        m_garbageTimer.start(m_faults.garbageMs);
    if (m_faults.pulseMs > 0)
        m_pulseTimer.start(m_faults.pulseMs);
    if (m_faults.faultsForS > 0 && m_faults.any())
        m_faultsTimer.start(m_faults.faultsForS * 1000);
    if (m_faults.refuseAtStart && m_faults.refuseForMs > 0)
        refuseFor(m_faults.refuseForMs);
}

QString SimServer::readyLine() const
{
    return QStringLiteral("karvex-sim: tcp %1 udp %2")
        .arg(peerText(m_options.listen, m_tcpPort), peerText(m_options.listen, m_udpPort));
}

void SimServer::endFaults()
{
    if (!m_faults.any())
        return;
    m_faults = Faults{};
    m_unaskedTimer.stop();
    m_garbageTimer.stop();
    m_pulseTimer.stop();
    m_faultsTimer.stop();
    m_device.setStuckOutput(-1);
    if (m_refuseTimer.isActive()) {
        m_refuseTimer.stop();
        listenAgain();
    }
    // A write that fails ends its session, which leaves m_sessions: each loop goes over a copy.
    for (TcpSession *session : std::vector(m_sessions)) {
        session->floodLeft = 0;
        session->outbox->releaseHeld();
    }
    for (const auto &peer : m_udpPeers) {
        peer->floodLeft = 0;
        peer->outbox->releaseHeld();
    }
    log(QStringLiteral("faults off"));
}

void SimServer::acceptSessions()
{
    for (int i = 0; i < kAcceptsAtOnce; ++i) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            acceptSession(fd);
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The connection waits in the backlog; asking again at once would only spin.
            log(QStringLiteral("cannot take a TCP connection (%1); again in %2 ms")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)))
                    .arg(kAcceptPauseMs));
            m_listenWatch->setReading(false);
            QTimer::singleShot(kAcceptPauseMs, this, [this] {
                if (m_listenWatch)
                    m_listenWatch->setReading(true);
            });
            return;
        } else if (errno != EINTR && errno != ECONNABORTED) {
            return; // none waiting
        }
    }
}

void SimServer::acceptSession(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto *session = new TcpSession(*this, fd, m_nextSessionId++);
    m_sessions.push_back(session);
    if (m_log) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length);
        log(session->name + QLatin1Char(' ') + socketPeerText(peer) + QStringLiteral(" connected"));
    }
    connect(&session->stall, &QTimer::timeout, session, [this, session] {
        if (!session->closing)
            serve(*session, session->framer.readRest());
    });
}

void SimServer::readSession(TcpSession &session)
{
    // One read per readiness: the notifier comes again while bytes are left.
    const std::span<char> buffer = readBuffer();
    const ssize_t n = ::recv(session.fd, buffer.data(), RequestFramer::kMaxPending, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0)
        return lost(session);
    serve(session, session.framer.read({buffer.data(), static_cast<std::size_t>(n)}));
    if (session.closing)
        return;
    if (session.framer.overflow()) {
        log(session.name + QStringLiteral(" closed: more than %1 bytes without a complete request")
                               .arg(RequestFramer::kMaxPending));
        session.closing = true;
        sessionEnded(&session); // at once: nothing queued goes out
        return;
    }
    // Only while this side reads: a stop for replies the client has not taken (see write) starts
    // the wait again once reading resumes.
    if (session.framer.pendingSize() > 0 && session.watch.reading())
        session.stall.start(kStallMs);
    else
        session.stall.stop();
}

void SimServer::write(TcpSession &session, std::string_view bytes)
{
    if (session.ended)
        return;
    if (session.unsent.empty()) {
        const ssize_t sent = sendNow(session.fd, bytes);
        if (sent < 0)
            return lost(session);
        if (static_cast<std::size_t>(sent) == bytes.size())
            return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        session.watch.setWriting(true);
    }
    session.unsent += bytes;
    if (session.unsent.size() > kMaxUnsent && session.watch.reading()) {
        session.watch.setReading(false);
        // The rest of an unfinished request waits in the socket now, for this side to read it:
        // no pause of the client's, and not to be read as it is.
        session.stall.stop();
    }
}

void SimServer::sessionWritable(TcpSession &session)
{
    if (!session.unsent.empty()) {
        const ssize_t sent = sendNow(session.fd, session.unsent);
        if (sent < 0)
            return lost(session);
        session.unsent.erase(0, static_cast<std::size_t>(sent));
        if (!session.unsent.empty())
            return;
        if (!session.closing) {
            session.watch.setReading(true);
            if (session.framer.pendingSize() > 0)
                session.stall.start(kStallMs);
        }
    }
    if (session.closeWhenSent)
        return sessionEnded(&session);
    pumpFlood(session);
    if (session.unsent.empty() && session.floodLeft == 0)
        session.watch.setWriting(false);
}

void SimServer::pumpFlood(TcpSession &session)
{
    // A bounded share per pass, so that the other sessions and the timers have their turn.
    std::size_t made = 0;
    while (session.floodLeft > 0 && !session.ended && session.unsent.size() < kFloodWriteAhead &&
           made < kFloodWriteAhead) {
        m_flood.clear();
        const int n = std::min(session.floodLeft, kFloodBatch);
        for (int i = 0; i < n; ++i)
            appendFloodReply(m_flood, session.floodSent++);
        session.floodLeft -= n;
        made += m_flood.size();
        write(session, m_flood);
    }
    if (session.floodLeft > 0 && !session.ended)
        session.watch.setWriting(true); // the rest once the socket can take more
}

void SimServer::serve(TcpSession &session, std::span<const RequestFramer::Item> items)
{
    for (const RequestFramer::Item &item : items) {
        // An earlier item may have closed the session; requests behind it in the same read then
        // stay unanswered.
        if (session.closing)
            return;
        if (item.kind == RequestFramer::Item::Kind::Ignored) {
            log(session.name + QLatin1Char(' ') + ignoredText(item.ignored, m_options.password));
            continue;
        }
        // The replies lie in m_replies, which the next call of answer overwrites, so they have to
        // be pushed before the loop goes on.
        forEachReply(answer(item.request, session.name),
                     [&](std::string_view reply) { session.outbox->push(reply); });
        ++session.requests;
        if (session.requests == 1 && m_faults.flood > 0) {
            session.floodLeft = m_faults.flood;
            log(session.name + QStringLiteral(" flooding %1 replies").arg(m_faults.flood));
            // Flood replies do not pass through the outbox, so whatever it still holds is let out
            // first and the answer does not end up behind the flood.
            session.outbox->releaseHeld();
            pumpFlood(session);
        }
        // The request that reaches the limit is still answered: with --drop-after 3 the third gets
        // its reply, and the session closes after it.
        if (m_faults.dropAfter > 0 && session.requests >= m_faults.dropAfter)
            dropped(session);
    }
}

std::string_view SimServer::answer(const ParsedRequest &request, const QString &who)
{
    m_replies.clear();
    if (m_faults.restartRequest && request.passwordOk && request.name == "restart") {
        m_device.restart();
        m_replies = std::string_view("restart;1\0", 10);
    } else {
        m_device.answer(request, m_replies);
    }
    // Quiet, the log lines are not even built: they cost more than the answer.
    if (m_log) {
        log(who + QStringLiteral(" <- ") + logForm(request.masked()));
        forEachReply(m_replies, [&](std::string_view reply) {
            log(who + QStringLiteral(" -> ") + logForm(reply.substr(0, reply.size() - 1)));
        });
    }
    return m_replies;
}

void SimServer::dropped(TcpSession &session)
{
    session.closing = true;
    session.stall.stop();
    session.watch.setReading(false); // later requests go unanswered, unread
    log(session.name + QStringLiteral(" dropped after %1 requests").arg(session.requests));
    session.outbox->releaseHeld();
    TcpSession *s = &session;
    const auto close = [this, s] {
        if (s->unsent.empty()) {
            sessionEnded(s);
        } else {
            s->closeWhenSent = true;
            s->watch.setWriting(true);
        }
    };
    if (session.outbox->idle())
        QMetaObject::invokeMethod(s, close, Qt::QueuedConnection);
    else
        connect(session.outbox, &Outbox::drained, s, close, Qt::QueuedConnection);
    if (m_faults.refuseForMs > 0)
        refuseFor(m_faults.refuseForMs);
}

void SimServer::lost(TcpSession &session)
{
    if (!session.closing)
        log(session.name + QStringLiteral(" closed by the client"));
    sessionEnded(&session);
}

// Several paths lead here, and one session can take more than one of them, for instance when a
// write fails during a drop. Only the first call acts, so tcpSessionClosed is emitted once per
// session.
void SimServer::sessionEnded(TcpSession *session)
{
    if (session->ended)
        return;
    session->ended = true;
    session->closing = true;
    session->stall.stop();
    session->closeDescriptor();
    std::erase(m_sessions, session);
    // A plain delete would not do: the caller may be the handler of this session's own notifier,
    // which is still running.
    session->deleteLater();
    emit tcpSessionClosed();
}

void SimServer::refuseFor(int ms)
{
    if (acceptingTcp()) {
        closeTcp();
        log(QStringLiteral("refusing TCP connections for %1 ms").arg(ms));
    }
    m_refuseTimer.start(ms);
}

void SimServer::listenAgain()
{
    if (acceptingTcp())
        return;
    QString error;
    if (listenTcp(m_tcpPort, &error)) {
        log(QStringLiteral("accepting TCP connections again"));
        return;
    }
    log(QStringLiteral("%1; next try in 1 s").arg(error));
    m_refuseTimer.start(1000);
}

UdpPeer &SimServer::udpPeer(const sockaddr_storage &address, socklen_t length)
{
    for (const auto &peer : m_udpPeers) {
        if (samePeer(peer->address, address))
            return *peer;
    }
    if (static_cast<int>(m_udpPeers.size()) >= kMaxUdpPeers) {
        const auto oldest = std::max_element(
            m_udpPeers.begin(), m_udpPeers.end(),
            [](const auto &a, const auto &b) { return a->heard.elapsed() < b->heard.elapsed(); });
        m_udpPeers.erase(oldest);
    }
    auto peer = std::make_unique<UdpPeer>();
    peer->address = address;
    peer->addressLength = length;
    peer->name = QStringLiteral("udp ") + socketPeerText(address);
    UdpPeer *p = peer.get();
    peer->outbox = std::make_unique<Outbox>(
        m_faults, [this, p](std::string_view bytes) { sendDatagram(*p, bytes); });
    peer->heard.start();
    m_udpPeers.push_back(std::move(peer));
    return *p;
}

bool SimServer::sendDatagram(const UdpPeer &peer, std::string_view bytes)
{
    // Fails at once when the socket is full. The outbox callback ignores the result, so such a
    // reply is lost; floodUdp looks at it and tries again later.
    return ::sendto(m_udpFd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr *>(&peer.address), peer.addressLength) >= 0;
}

void SimServer::readDatagram()
{
    // One datagram per readiness: the notifier comes again while more wait.
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const std::span<char> buffer = readBuffer();
    const ssize_t n = ::recvfrom(m_udpFd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (n < 0)
        return; // nothing after all, or the error of an earlier send; the next one reads on
    UdpPeer &peer = udpPeer(from, fromLength);
    peer.heard.restart();

    // Each datagram stands alone: what it leaves unfinished is read as it is.
    bool served =
        serveDatagram(peer, m_udpFramer.read({buffer.data(), static_cast<std::size_t>(n)}));
    if (m_udpFramer.pendingSize() > 0)
        served = serveDatagram(peer, m_udpFramer.readRest()) || served;
    if (served && !peer.flooded && m_faults.flood > 0) {
        peer.flooded = true;
        peer.floodLeft = m_faults.flood;
        log(peer.name + QStringLiteral(" flooding %1 replies").arg(m_faults.flood));
        peer.outbox->releaseHeld();
        m_udpFloodTimer.start(0);
    }
}

// Returns whether at least one request was answered. Ignored bytes do not count, so a datagram
// holding nothing else starts no flood.
bool SimServer::serveDatagram(UdpPeer &peer, std::span<const RequestFramer::Item> items)
{
    bool served = false;
    for (const RequestFramer::Item &item : items) {
        if (item.kind == RequestFramer::Item::Kind::Ignored) {
            log(peer.name + QLatin1Char(' ') + ignoredText(item.ignored, m_options.password));
            continue;
        }
        forEachReply(answer(item.request, peer.name),
                     [&](std::string_view reply) { peer.outbox->push(reply); });
        served = true;
    }
    return served;
}

void SimServer::floodUdp()
{
    bool more = false;
    for (const auto &peer : m_udpPeers) {
        for (int i = 0; i < kFloodBatch && peer->floodLeft > 0; ++i) {
            m_flood.clear();
            appendFloodReply(m_flood, peer->floodSent);
            if (!sendDatagram(*peer, m_flood))
                break; // the socket takes no more now; the next pass goes on
            // Counted only after a successful send, so the next pass repeats the mask that failed
            // and the sequence has no gap on this side.
            ++peer->floodSent;
            --peer->floodLeft;
        }
        more = more || peer->floodLeft > 0;
    }
    if (!more)
        m_udpFloodTimer.stop();
}

void SimServer::sendUnasked()
{
    // The replies are made once, before the loops, so every session and peer gets the same state.
    std::string replies;
    m_device.inputsReplies(replies);
    QStringList texts;
    forEachReply(replies, [&](std::string_view reply) {
        texts.push_back(
            QString::fromLatin1(reply.data(), static_cast<qsizetype>(reply.size() - 1)));
    });
    const QString shown = texts.join(QStringLiteral(", "));
    const auto pushAll = [&](Outbox &outbox) {
        forEachReply(replies, [&](std::string_view reply) { outbox.push(reply); });
    };
    for (TcpSession *session : std::vector(m_sessions)) {
        // A session that is being dropped gets nothing new, only what was already queued.
        if (session->closing)
            continue;
        log(session->name + QStringLiteral(" -> (unasked) ") + shown);
        pushAll(*session->outbox);
    }
    for (const auto &peer : m_udpPeers) {
        // UDP gives no sign when a client leaves, so one silent for longer than kUdpPeerQuietMs is
        // passed over. Its next datagram restarts heard and brings it back.
        if (peer->heard.elapsed() > kUdpPeerQuietMs)
            continue;
        log(peer->name + QStringLiteral(" -> (unasked) ") + shown);
        pushAll(*peer->outbox);
    }
}

void SimServer::sendGarbage()
{
    // No ';' so that garbage never reads as a reply, and a zero byte at its end so that it stays
    // apart from the reply after it.
    std::uniform_int_distribution<int> length(1, 24);
    std::uniform_int_distribution<int> byte(1, 255);
    std::string garbage;
    // The length is drawn once, before the first byte: 1 to 24 bytes here, so 2 to 25 with the
    // zero. The generator starts from the device's seed, so equal seeds give equal bursts in the
    // same order.
    for (int n = length(m_garbageRandom); n > 0; --n) {
        int b = byte(m_garbageRandom);
        if (b == ';')
            b = '?';
        garbage += static_cast<char>(b);
    }
    garbage += '\0';
    const QString shown = logForm(garbage);
    for (TcpSession *session : std::vector(m_sessions)) {
        if (session->closing)
            continue;
        log(session->name + QStringLiteral(" -> (garbage) ") + shown);
        session->outbox->push(garbage);
    }
    for (const auto &peer : m_udpPeers) {
        if (peer->heard.elapsed() > kUdpPeerQuietMs)
            continue;
        log(peer->name + QStringLiteral(" -> (garbage) ") + shown);
        peer->outbox->push(garbage);
    }
}

void SimServer::log(const QString &line) const
{
    if (m_log)
        m_log(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz ")) + m_logName + line);
}

} // namespace karvex::sim
