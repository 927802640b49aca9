// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "devicelink.h"

#include "error.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace karvex {

namespace {

const QString kTcp = QStringLiteral("tcp");
const QString kUdp = QStringLiteral("udp");
const QString kStartLocalPort = QStringLiteral("0");

// Each readiness of the socket costs one read: a slice of at most kStreamRead bytes of a TCP
// stream, or one datagram. The event loop, its timers and the window get their turn between
// two reads however fast the peer sends.
constexpr qsizetype kStreamRead = 16 * 1024;
constexpr qsizetype kDatagramRead = 64 * 1024;
// Datagrams from anyone but the device are dropped; one readiness drops at most this many, so
// that a flood from elsewhere cannot hold the event loop either.
constexpr int kDropsPerReadiness = 64;
// What a TCP session that ends with an error still has to read is delivered first, up to this
// many reads.
constexpr int kReadsAtTheEnd = 64;

[[noreturn]] void fail(const QString &message)
{
    throw Error(message.toStdString());
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The socket error code an errno means, in the numbering the link's events carry.
quint16 codeOf(int error)
{
    switch (error) {
    case 0:
        return socket_error::kNone;
    case ECONNREFUSED:
        return socket_error::kConnectionRefused;
    case ETIMEDOUT:
        return socket_error::kTimedOut;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return socket_error::kHostUnreachable;
    case ECONNRESET:
    case EPIPE:
        return socket_error::kConnectionReset;
    case ENOTCONN:
        return socket_error::kNotConnected;
    default:
        return socket_error::kConnectionAborted;
    }
}

// Sends as much of the bytes as the socket takes now: the count it took, or -errno after a send
// that failed.
qsizetype sendWhatFits(int fd, const char *data, qsizetype size)
{
    qsizetype sent = 0;
    while (sent < size) {
        const ssize_t n =
            ::send(fd, data + sent, static_cast<std::size_t>(size - sent), MSG_NOSIGNAL);
        if (n >= 0)
            sent += n;
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        else if (errno != EINTR)
            return -errno;
    }
    return sent;
}

void setIntOption(int fd, int level, int name, int value)
{
    ::setsockopt(fd, level, name, &value, sizeof value);
}

// A new non-blocking socket, or a failure that names the protocol.
int newSocket(int type, const char *protocol)
{
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(QStringLiteral("Cannot create the %1 socket: %2")
                 .arg(QString::fromLatin1(protocol), errnoText(errno)));
    return fd;
}

sockaddr_in socketAddress(quint32 address, quint16 port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(port);
    return result;
}

bool onlyDigits(const QString &text, bool dotsToo)
{
    for (const QChar ch : text) {
        if (!(ch.isDigit() && ch.unicode() < 128) && !(dotsToo && ch == u'.'))
            return false;
    }
    return true;
}

// "::1", "[fe80::1]", "fe80::1%eth0": what the operator typed is an IPv6 address.
bool isIpv6Literal(const QString &text)
{
    if (!text.contains(u':'))
        return false;
    QString bare = text;
    if (bare.startsWith(u'[') && bare.endsWith(u']'))
        bare = bare.mid(1, bare.size() - 2);
    bare = bare.section(u'%', 0, 0);
    in6_addr address{};
    return ::inet_pton(AF_INET6, bare.toLatin1().constData(), &address) == 1;
}

QString cannotResolve(const QString &text)
{
    return QStringLiteral("Cannot resolve the host name '%1'.").arg(text);
}

// The address as typed when it needs no look-up; nothing for a host name. Throws for a text that
// is neither.
std::optional<quint32> literalAddress(const QString &text)
{
    if (text.isEmpty())
        fail(QStringLiteral("No IP address given."));
    if (onlyDigits(text, true)) {
        // A dotted address never waits for a resolver.
        in_addr address{};
        if (::inet_pton(AF_INET, text.toLatin1().constData(), &address) != 1)
            fail(QStringLiteral("'%1' is not a valid IPv4 address.").arg(text));
        return ntohl(address.s_addr);
    }
    if (isIpv6Literal(text))
        fail(QStringLiteral("IPv6 addresses are not supported."));
    for (const QChar ch : text) {
        if (ch.unicode() <= 32 || ch.unicode() >= 127)
            fail(cannotResolve(text));
    }
    return std::nullopt;
}

// The resolver's first IPv4 address for a name (printable ASCII: literalAddress checked it).
// Blocks for as long as the resolver takes.
std::optional<quint32> lookUpIpv4(const std::string &name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return std::nullopt;
    std::optional<quint32> address;
    for (const addrinfo *entry = found; entry && !address; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET)
            address = ntohl(reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr.s_addr);
    }
    ::freeaddrinfo(found);
    return address;
}

} // namespace

// A look-up on a thread of its own, shared by that thread and the link. The thread hands its
// answer to the link only while `link` is set; the link clears it, under the lock, when it stops
// waiting (a close, its end), so that no answer is posted to a link that is gone.
struct DeviceLink::LookUp
{
    std::mutex mutex;
    DeviceLink *link = nullptr;
};

quint32 resolveAddress(const QString &text)
{
    if (const auto literal = literalAddress(text))
        return *literal;
    if (const auto address = lookUpIpv4(text.toStdString()))
        return *address;
    fail(cannotResolve(text));
}

quint16 resolvePort(const QString &text, const char *protocol, bool allowZero)
{
    if (text.isEmpty())
        fail(QStringLiteral("No port given."));
    if (onlyDigits(text, false)) {
        bool ok = false;
        const uint value = text.toUInt(&ok);
        if (!ok || value > 65535 || (value == 0 && !allowZero))
            fail(QStringLiteral("Port '%1' is out of range (%2 to 65535).")
                     .arg(text)
                     .arg(allowZero ? 0 : 1));
        return static_cast<quint16>(value);
    }
    const QByteArray name = text.toLatin1();
    if (QString::fromLatin1(name) == text) {
        if (const servent *service = ::getservbyname(name.constData(), protocol))
            return ntohs(static_cast<std::uint16_t>(service->s_port));
    }
    fail(QStringLiteral("'%1' is neither a port number nor a %2 service name.")
             .arg(text, QString::fromLatin1(protocol)));
}

DeviceLink::DeviceLink(QObject *parent)
    : QObject(parent), m_readable(new QSocketNotifier(QSocketNotifier::Read, this)),
      m_writable(new QSocketNotifier(QSocketNotifier::Write, this))
{
    connect(m_readable, &QSocketNotifier::activated, this, &DeviceLink::onReadable);
    connect(m_writable, &QSocketNotifier::activated, this, &DeviceLink::onWritable);
    resetSettings();
}

DeviceLink::~DeviceLink()
{
    blockSignals(true);
    dropSocket();
}

void DeviceLink::refuseWhileOpen(const char *what, const QString &current,
                                 const QString &text) const
{
    if (m_state != wsClosed && current != text)
        fail(QStringLiteral("Cannot change the %1 while the connection is open.")
                 .arg(QString::fromLatin1(what)));
}

void DeviceLink::setProto(const QString &text)
{
    refuseWhileOpen("protocol", m_proto, text);
    m_proto = text;
}

void DeviceLink::setAddr(const QString &text)
{
    refuseWhileOpen("address", m_addr, text);
    m_addr = text;
}

void DeviceLink::setPort(const QString &text)
{
    refuseWhileOpen("port", m_port, text);
    m_port = text;
}

void DeviceLink::setLocalPort(const QString &text)
{
    if (m_state != wsClosed)
        fail(QStringLiteral("Cannot change the local port while the connection is open."));
    m_localPort = text;
}

void DeviceLink::resetSettings()
{
    m_proto = kTcp;
    m_addr.clear();
    m_port.clear();
    m_localPort = kStartLocalPort;
}

void DeviceLink::open()
{
    if (m_state != wsClosed)
        fail(QStringLiteral("The connection is already in use."));
    const QString proto = m_proto.toLower();
    if (proto != kTcp && proto != kUdp)
        fail(m_proto.isEmpty() ? QStringLiteral("No protocol given.")
                               : QStringLiteral("Unknown protocol '%1'.").arg(m_proto));
    if (m_port.isEmpty())
        fail(QStringLiteral("No port given."));
    if (m_addr.isEmpty())
        fail(QStringLiteral("No IP address given."));

    const bool udp = proto == kUdp;
    const std::optional<quint32> address = literalAddress(m_addr);
    const quint16 port = resolvePort(m_port, udp ? "udp" : "tcp", false);
    quint16 localPort = 0;
    if (udp) {
        if (m_localPort.isEmpty())
            fail(QStringLiteral("No local port given."));
        localPort = resolvePort(m_localPort, "udp", true);
    }

    m_udp = udp;
    m_remotePort = port;
    m_localPortNumber = localPort;
    m_errorString.clear();
    if (address) {
        udp ? openUdp(*address) : openTcp(*address);
        return;
    }
    startLookUp();
    m_state = wsConnecting;
}

void DeviceLink::startLookUp()
{
    // A resolver may take many seconds to answer, or never: neither the window nor the end of
    // the program waits for it. The thread owns its copy of the name and its share of the
    // look-up, nothing of the link.
    auto lookUp = std::make_shared<LookUp>();
    lookUp->link = this;
    try {
        std::thread([lookUp, name = m_addr.toStdString()] {
            const std::optional<quint32> address = lookUpIpv4(name);
            const std::lock_guard lock(lookUp->mutex);
            if (DeviceLink *link = lookUp->link) {
                QMetaObject::invokeMethod(
                    link, [link, lookUp, address] { link->onLookedUp(lookUp, address); },
                    Qt::QueuedConnection);
            }
        }).detach();
    } catch (const std::system_error &error) {
        fail(QStringLiteral("Cannot look up the host name '%1': %2")
                 .arg(m_addr, QString::fromLocal8Bit(error.what())));
    }
    m_lookUp = std::move(lookUp);
}

void DeviceLink::dropLookUp()
{
    if (!m_lookUp)
        return;
    const std::lock_guard lock(m_lookUp->mutex);
    m_lookUp->link = nullptr;
    m_lookUp.reset();
}

void DeviceLink::onLookedUp(const std::shared_ptr<LookUp> &lookUp, std::optional<quint32> address)
{
    if (lookUp != m_lookUp || m_state != wsConnecting)
        return; // the look-up of a session that has ended since
    dropLookUp();
    try {
        if (!address)
            fail(cannotResolve(m_addr));
        m_udp ? openUdp(*address) : openTcp(*address);
    } catch (const Error &error) {
        m_state = wsClosed;
        m_errorString = QString::fromStdString(error.what());
        emit openFailed(m_errorString);
    }
}

void DeviceLink::adopt(int fd)
{
    m_fd = fd;
    m_readable->setSocket(fd);
    m_writable->setSocket(fd);
    m_unsent.clear();
    m_unsentFrom = 0;
}

void DeviceLink::openTcp(quint32 address)
{
    m_streamRead = kFirstStreamRead;
    const int fd = newSocket(SOCK_STREAM, "TCP");
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    // The kernel's own share of what the device has not taken stays small as well: left to
    // itself it lets megabytes wait unacknowledged before a send would block.
    setIntOption(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(kMaxUnsent));
    // A close is a hard close that discards unsent data.
    const linger hardClose{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hardClose, sizeof hardClose);

    m_remote = socketAddress(address, m_remotePort);
    adopt(fd);
    m_state = wsConnecting;
    // One connect per attempt. Its outcome is read from the socket's pending error once it is
    // writable; asking connect() again would start a new handshake with a device that accepted
    // and reset at once.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&m_remote), sizeof m_remote) == 0 ||
        errno == EINPROGRESS || errno == EINTR) {
        m_writable->setEnabled(true);
        return;
    }
    // Refused by the local stack before any packet left (no route): reported on the next pass,
    // so that no event runs nested in open().
    const int error = errno;
    deferOutcome([this, error] { connectFailed(error); });
}

void DeviceLink::openUdp(quint32 address)
{
    const int fd = newSocket(SOCK_DGRAM, "UDP");
    // No address reuse: a second program on the same local port must fail, not share it.
    const sockaddr_in local = socketAddress(INADDR_ANY, m_localPortNumber);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        const QString reason = errnoText(errno);
        ::close(fd);
        fail(QStringLiteral("Cannot use local UDP port %1: %2").arg(m_localPortNumber).arg(reason));
    }
    m_acceptAnySender = address == INADDR_BROADCAST;
    setIntOption(fd, SOL_SOCKET, SO_BROADCAST, m_acceptAnySender ? 1 : 0);

    m_remote = socketAddress(address, m_remotePort);
    // Only a connected UDP socket hears of ICMP errors. A connect that fails leaves it as it is:
    // the sends then say what is wrong.
    if (m_hearsUnreachable && !m_acceptAnySender)
        ::connect(fd, reinterpret_cast<const sockaddr *>(&m_remote), sizeof m_remote);
    adopt(fd);
    m_readable->setEnabled(true);
    m_state = wsConnected;
    emit sessionConnected(socket_error::kNone);
}

template <typename Outcome> void DeviceLink::deferOutcome(Outcome outcome)
{
    const quint64 session = m_ended;
    QMetaObject::invokeMethod(
        this,
        [this, session, outcome] {
            if (session == m_ended && m_fd >= 0)
                outcome();
        },
        Qt::QueuedConnection);
}

void DeviceLink::onWritable()
{
    if (m_state == wsConnecting) {
        finishConnect();
        return;
    }
    if (m_state != wsConnected || m_ending)
        return;
    // Bytes the socket did not take at once; an error now means the connection is gone.
    if (const int error = flushUnsent())
        endSessionWithErrno(error, true);
}

void DeviceLink::finishConnect()
{
    m_writable->setEnabled(false);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    if (error != 0) {
        connectFailed(error);
        return;
    }
    m_readable->setEnabled(true);
    m_state = wsConnected;
    emit sessionConnected(socket_error::kNone);
}

void DeviceLink::connectFailed(int error)
{
    m_errorString = errnoText(error);
    const quint16 code = codeOf(error);
    const quint64 session = m_ended;
    m_state = wsConnected;
    emit sessionConnected(code == socket_error::kNone ? socket_error::kConnectionRefused : code);
    if (session == m_ended && m_state == wsConnected && !m_ending)
        endSession(socket_error::kNone, false);
}

void DeviceLink::onReadable()
{
    if (m_state != wsConnected || m_ending || m_fd < 0)
        return;
    m_udp ? readDatagram() : readStream();
}

char *DeviceLink::readBuffer(qsizetype size)
{
    // Within its capacity and not shared, the buffer is neither allocated nor copied again.
    m_buffer.resize(size);
    return m_buffer.data();
}

void DeviceLink::deliver(qsizetype size)
{
    m_buffer.resize(size);
    // A handler that keeps the bytes, or a nested event loop that reads again meanwhile, makes
    // the next read take a buffer of its own.
    const QByteArray bytes = m_buffer;
    emit dataReceived(bytes);
}

void DeviceLink::readStream()
{
    const qsizetype size = m_streamRead;
    const ssize_t n = ::recv(m_fd, readBuffer(size), static_cast<std::size_t>(size), 0);
    if (n > 0) {
        if (n == size && size < kStreamRead)
            m_streamRead = size * 2;
        deliver(n);
    } else if (n == 0) {
        endSession(socket_error::kNone, true);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        endSessionWithErrno(errno, true);
    }
}

void DeviceLink::readDatagram()
{
    for (int dropped = 0; dropped < kDropsPerReadiness; ++dropped) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, readBuffer(kDatagramRead), kDatagramRead, 0,
                                     reinterpret_cast<sockaddr *>(&from), &size);
        if (n < 0) {
            // Nothing (more) to read now; an error belongs to no datagram, unless it says that
            // nothing listens on the device's port.
            if (errno == ECONNREFUSED)
                emit unreachable(unreachableText());
            return;
        }
        // Only the device we opened to may set the lamps: its address and its port.
        const bool fromDevice =
            m_acceptAnySender || (from.sin_addr.s_addr == m_remote.sin_addr.s_addr &&
                                  from.sin_port == m_remote.sin_port);
        if (fromDevice && n > 0) {
            deliver(n);
            return;
        }
    }
}

int DeviceLink::flushUnsent()
{
    const qsizetype sent =
        sendWhatFits(m_fd, m_unsent.constData() + m_unsentFrom, m_unsent.size() - m_unsentFrom);
    if (sent < 0)
        return static_cast<int>(-sent);
    m_unsentFrom += sent;
    if (m_unsentFrom == m_unsent.size()) {
        m_unsent.clear();
        m_unsentFrom = 0;
        m_writable->setEnabled(false);
    } else if (m_unsentFrom > kMaxUnsent) {
        m_unsent.remove(0, m_unsentFrom);
        m_unsentFrom = 0;
    }
    return 0;
}

void DeviceLink::sendText(QByteArrayView bytes)
{
    if (m_state != wsConnected || m_ending) {
        if (m_state != wsClosed && !m_ending)
            endSession(socket_error::kNotConnected, false);
        fail(QStringLiteral("Cannot send: the connection is not open."));
    }
    if (bytes.isEmpty())
        return;
    if (m_udp) {
        if (bytes.size() > kMaxDatagram)
            fail(QStringLiteral("Cannot send %1 bytes in one datagram (at most %2).")
                     .arg(bytes.size())
                     .arg(kMaxDatagram));
        ssize_t n = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            do {
                n = ::sendto(m_fd, bytes.data(), static_cast<std::size_t>(bytes.size()),
                             MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&m_remote),
                             sizeof m_remote);
            } while (n < 0 && errno == EINTR);
            // A connected socket reports an earlier datagram's port unreachable on this send,
            // which then did not go out: said later, and sent again.
            if (n >= 0 || errno != ECONNREFUSED)
                break;
            deferOutcome([this] { emit unreachable(unreachableText()); });
        }
        if (n < 0)
            fail(QStringLiteral("Cannot send: %1").arg(errnoText(errno)));
        return;
    }
    // Whatever waits goes first; the bytes follow it, and as much as the socket takes goes
    // out inside this call. A failing send ends the session here: its closed event comes
    // before the caller's next step.
    const bool waiting = !m_unsent.isEmpty();
    if (waiting) {
        m_unsent.append(bytes);
        if (const int error = flushUnsent()) {
            endSessionWithErrno(error, false);
            return;
        }
    } else {
        // Nothing waits: the bytes go from the caller's own buffer, and only a rest is kept.
        const qsizetype sent = sendWhatFits(m_fd, bytes.data(), bytes.size());
        if (sent < 0) {
            endSessionWithErrno(static_cast<int>(-sent), false);
            return;
        }
        if (sent < bytes.size()) {
            m_unsent = bytes.sliced(sent).toByteArray();
            m_unsentFrom = 0;
        }
    }
    const qsizetype unsent = m_unsent.size() - m_unsentFrom;
    if (unsent > kMaxUnsent) {
        m_errorString = QStringLiteral("The device takes no more data: %1 bytes are waiting to be "
                                       "sent.")
                            .arg(unsent);
        endSession(socket_error::kConnectionAborted, false);
    } else if (unsent > 0 && !waiting) {
        m_writable->setEnabled(true);
    }
}

QString DeviceLink::unreachableText() const
{
    return QStringLiteral("Nothing listens on UDP port %1 of %2 (the host reports the port "
                          "unreachable).")
        .arg(m_remotePort)
        .arg(m_addr);
}

void DeviceLink::close()
{
    if (m_state == wsClosed || m_ending)
        return;
    endSession(socket_error::kNone, false);
}

void DeviceLink::endSessionWithErrno(int error, bool peerClosed)
{
    m_errorString = errnoText(error);
    endSession(codeOf(error), peerClosed);
}

void DeviceLink::endSession(quint16 error, bool peerClosed)
{
    m_ending = true;
    if (peerClosed) {
        // What the peer sent before the end is delivered first.
        for (int read = 0; read < kReadsAtTheEnd && !m_udp && m_fd >= 0; ++read) {
            const ssize_t n = ::recv(m_fd, readBuffer(kStreamRead), kStreamRead, 0);
            if (n <= 0)
                break;
            deliver(n);
        }
        emit sessionClosed(error);
    }
    dropSocket();
    m_state = wsClosed;
    resetSettings();
    m_ending = false;
    // Raised once the link reads closed, so that its handler may open the next session.
    if (!peerClosed)
        emit sessionClosed(error);
}

void DeviceLink::dropSocket()
{
    dropLookUp();
    if (m_fd >= 0) {
        m_readable->setSocket(-1);
        m_writable->setSocket(-1);
        if (!m_udp)
            ::shutdown(m_fd, SHUT_WR);
        ::close(m_fd); // for TCP with linger 0: unsent data is discarded
        m_fd = -1;
    }
    m_unsent = QByteArray();
    m_unsentFrom = 0;
    ++m_ended;
}

} // namespace karvex
