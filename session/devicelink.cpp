#include "devicelink.h"

#include "error.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace karvex {

namespace {

const QString kTcp = QStringLiteral("tcp");
const QString kUdp = QStringLiteral("udp");
const QString kStartLocalPort = QStringLiteral("0");

// A flood is read in slices: one data round takes at most kReadSlice bytes of a TCP stream, and
// one pass of the event loop runs at most kRoundsPerPass rounds, so that timers and the window
// keep their turn while the device sends faster than the window reads.
constexpr qint64 kReadSlice = 16 * 1024;
constexpr int kRoundsPerPass = 64;

[[noreturn]] void fail(const QString &message)
{
    throw Error(message.toStdString());
}

quint16 codeOf(QAbstractSocket::SocketError error)
{
    using E = QAbstractSocket::SocketError;
    switch (error) {
    case E::RemoteHostClosedError:
        return socket_error::kNone; // an orderly end of the stream
    case E::ConnectionRefusedError:
        return socket_error::kConnectionRefused;
    case E::HostNotFoundError:
        return socket_error::kHostNotFound;
    case E::SocketTimeoutError:
        return socket_error::kTimedOut;
    case E::NetworkError:
        return socket_error::kHostUnreachable;
    default:
        return socket_error::kConnectionAborted;
    }
}

// A write that fails means the connection is gone; the socket layer names a reset a close.
quint16 sendCodeOf(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::RemoteHostClosedError ? socket_error::kConnectionReset
                                                           : codeOf(error);
}

// What the socket's own write would have named a failed send to the descriptor.
quint16 directSendCodeOf(int error)
{
    switch (error) {
    case EPIPE:
    case ECONNRESET:
        return socket_error::kConnectionReset;
    case ENOTCONN:
        return socket_error::kNotConnected;
    default:
        return socket_error::kConnectionAborted;
    }
}

// Sends what the socket takes now without blocking: the count sent, or -1 with the error.
qsizetype sendToDescriptor(int fd, const QByteArray &bytes, int &error)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + sent, static_cast<std::size_t>(bytes.size() - sent),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += n;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break; // the socket's own write queues the rest
        } else if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
    return sent;
}

void setIntOption(qintptr fd, int level, int name, int value)
{
    ::setsockopt(static_cast<int>(fd), level, name, &value, sizeof value);
}

bool onlyDigits(const QString &text, bool dotsToo)
{
    for (const QChar ch : text) {
        if (!(ch.isDigit() && ch.unicode() < 128) && !(dotsToo && ch == u'.'))
            return false;
    }
    return true;
}

} // namespace

QHostAddress resolveAddress(const QString &text)
{
    if (text.isEmpty())
        fail(QStringLiteral("No IP address given."));
    if (onlyDigits(text, true)) {
        // A dotted address never waits for a resolver.
        in_addr address{};
        if (::inet_pton(AF_INET, text.toLatin1().constData(), &address) != 1)
            fail(QStringLiteral("'%1' is not a valid IPv4 address.").arg(text));
        return QHostAddress(ntohl(address.s_addr));
    }
    bool plain = true;
    for (const QChar ch : text)
        plain = plain && ch.unicode() > 32 && ch.unicode() < 127;
    if (plain) {
        const QHostInfo info = QHostInfo::fromName(text);
        for (const QHostAddress &address : info.addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                return address;
        }
    }
    fail(QStringLiteral("Cannot resolve the host name '%1'.").arg(text));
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

DeviceLink::DeviceLink(QObject *parent) : QObject(parent)
{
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
    const QHostAddress address = resolveAddress(m_addr);
    const quint16 port = resolvePort(m_port, udp ? "udp" : "tcp", false);
    if (udp) {
        if (m_localPort.isEmpty())
            fail(QStringLiteral("No local port given."));
        openUdp(address, port, resolvePort(m_localPort, "udp", true));
    } else {
        openTcp(address, port);
    }
}

void DeviceLink::openTcp(const QHostAddress &address, quint16 port)
{
    auto *socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    // Bound first so that the options below reach the socket before the connect starts.
    if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0, QAbstractSocket::ReuseAddressHint)) {
        const QString reason = socket->errorString();
        delete socket;
        fail(QStringLiteral("Cannot create the TCP socket: %1").arg(reason));
    }
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    socket->setReadBufferSize(kReadSlice);
    const linger hardClose{1, 0};
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hardClose,
                 sizeof hardClose);

    connect(socket, &QTcpSocket::connected, this, &DeviceLink::onTcpConnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &DeviceLink::onTcpError);
    connect(socket, &QTcpSocket::disconnected, this, &DeviceLink::onTcpError);
    connect(socket, &QTcpSocket::readyRead, this, &DeviceLink::onReadyRead);

    m_tcp = socket;
    m_remote = address;
    m_remotePort = port;
    m_errorString.clear();
    m_state = wsConnecting;
    // Qt reports some failures (an unreachable network) inside this call; they wait for the
    // next pass, so that no event runs nested in open().
    m_connecting = true;
    socket->connectToHost(address, port);
    m_connecting = false;
}

void DeviceLink::openUdp(const QHostAddress &address, quint16 port, quint16 localPort)
{
    auto *socket = new QUdpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    // Exclusive bind: a second program on the same local port must fail, not share it.
    if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), localPort,
                      QAbstractSocket::DontShareAddress)) {
        const QString reason = socket->errorString();
        delete socket;
        fail(QStringLiteral("Cannot use local UDP port %1: %2").arg(localPort).arg(reason));
    }
    m_acceptAnySender = address == QHostAddress(QHostAddress::Broadcast);
    setIntOption(socket->socketDescriptor(), SOL_SOCKET, SO_BROADCAST, m_acceptAnySender ? 1 : 0);
    connect(socket, &QUdpSocket::readyRead, this, &DeviceLink::onReadyRead);

    m_udp = socket;
    m_remote = address;
    m_remotePort = port;
    m_errorString.clear();
    m_state = wsConnected;
    emit sessionConnected(socket_error::kNone);
}

void DeviceLink::deferOutcome(void (DeviceLink::*outcome)())
{
    const quint64 session = m_ended;
    QMetaObject::invokeMethod(
        this,
        [this, session, outcome] {
            if (session == m_ended && m_tcp)
                (this->*outcome)();
        },
        Qt::QueuedConnection);
}

void DeviceLink::onTcpConnected()
{
    if (m_connecting) {
        deferOutcome(&DeviceLink::onTcpConnected);
        return;
    }
    if (m_state != wsConnecting)
        return;
    m_state = wsConnected;
    emit sessionConnected(socket_error::kNone);
}

void DeviceLink::onTcpError()
{
    if (!m_tcp || m_ending)
        return;
    if (m_sending) {
        // The first error of the write decides; the abort that Qt does after it says no more.
        if (!m_sendError)
            m_sendError = m_tcp->error();
        return;
    }
    if (m_connecting) {
        deferOutcome(&DeviceLink::onTcpError);
        return;
    }
    const quint16 code = codeOf(m_tcp->error());
    if (code != socket_error::kNone || m_state == wsConnecting)
        m_errorString = m_tcp->errorString();
    if (m_state == wsConnecting) {
        // The connect failed: its outcome is a connected event with the code, then the close.
        m_state = wsConnected;
        emit sessionConnected(code == socket_error::kNone ? socket_error::kConnectionRefused
                                                          : code);
        if (m_state == wsConnected && m_tcp && !m_ending)
            endSession(socket_error::kNone, false);
    } else if (m_state == wsConnected) {
        endSession(code, true);
    }
}

void DeviceLink::onReadyRead()
{
    // A flood is read in slices: the reads past kRoundsPerPass go on in the next pass of the
    // event loop, so that timers and the window keep their turn.
    for (int round = 0; round < kRoundsPerPass; ++round) {
        if (m_state != wsConnected || m_ending)
            return;
        const QByteArray bytes = readOnce();
        if (bytes.isEmpty())
            return;
        emit dataReceived(bytes);
    }
    QMetaObject::invokeMethod(this, &DeviceLink::onReadyRead, Qt::QueuedConnection);
}

QByteArray DeviceLink::readOnce()
{
    if (m_tcp)
        return m_tcp->read(kReadSlice);
    while (m_udp && m_udp->hasPendingDatagrams()) {
        // No IPv4 datagram is larger; a size given saves the socket a peek at the next one.
        const QNetworkDatagram datagram = m_udp->receiveDatagram(kMaxDatagram);
        if (!datagram.isValid())
            return {};
        // Only the device we opened to may set the lamps.
        bool sameHost = m_acceptAnySender;
        if (!sameHost) {
            bool ok = false;
            const quint32 sender = datagram.senderAddress().toIPv4Address(&ok);
            sameHost = ok && sender == m_remote.toIPv4Address();
        }
        if (sameHost && !datagram.data().isEmpty())
            return datagram.data();
    }
    return {};
}

void DeviceLink::sendText(const QByteArray &bytes)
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
        if (m_udp->writeDatagram(bytes, m_remote, m_remotePort) < 0)
            fail(QStringLiteral("Cannot send: %1").arg(m_udp->errorString()));
        return;
    }
    // With nothing queued in the socket, the bytes go straight to the descriptor: the socket's
    // buffered write would arm and disarm its write notifier, two wake-ups of the event loop.
    qsizetype sent = 0;
    if (m_tcp->bytesToWrite() == 0 && m_tcp->state() == QAbstractSocket::ConnectedState) {
        int error = 0;
        sent = sendToDescriptor(static_cast<int>(m_tcp->socketDescriptor()), bytes, error);
        if (sent < 0) {
            m_errorString = QString::fromLocal8Bit(std::strerror(error));
            endSession(directSendCodeOf(error), false);
            return;
        }
        if (sent == bytes.size())
            return;
    }
    // A failing write ends the session here, inside the send, once the socket's own call has
    // returned: its closed event comes before the caller's next step.
    const QByteArray rest = sent == 0 ? bytes : bytes.sliced(sent);
    m_sendError.reset();
    m_sending = true;
    const bool buffered = m_tcp->write(rest) == rest.size();
    if (buffered)
        m_tcp->flush(); // start sending inside the call, not on the next event-loop pass
    m_sending = false;
    if (m_sendError) {
        m_errorString = m_tcp->errorString();
        endSession(sendCodeOf(*m_sendError), false);
    } else if (!buffered)
        endSession(socket_error::kNotConnected, false);
}

void DeviceLink::close()
{
    if (m_state == wsClosed || m_ending)
        return;
    endSession(socket_error::kNone, false);
}

void DeviceLink::endSession(quint16 error, bool peerClosed)
{
    m_ending = true;
    if (peerClosed) {
        // What the peer sent before it closed is delivered first.
        while (m_tcp) {
            const QByteArray bytes = m_tcp->read(kReadSlice);
            if (bytes.isEmpty())
                break;
            emit dataReceived(bytes);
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
    if (m_tcp) {
        m_tcp->disconnect(this);
        const qintptr fd = m_tcp->socketDescriptor();
        if (fd >= 0)
            ::shutdown(static_cast<int>(fd), SHUT_WR);
        m_tcp->abort(); // with linger 0 this discards unsent data
        m_tcp->deleteLater();
        m_tcp = nullptr;
    }
    if (m_udp) {
        m_udp->disconnect(this);
        m_udp->abort();
        m_udp->deleteLater();
        m_udp = nullptr;
    }
    ++m_ended;
}

} // namespace karvex
