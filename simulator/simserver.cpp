#include "simserver.h"

#include "channels.h"
#include "outbox.h"
#include "replyreader.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QTime>

#include <cerrno>
#include <sys/socket.h>

namespace karvex::sim {

namespace {

constexpr qint64 kFloodWriteAhead = 64 * 1024;
constexpr int kFloodBatch = 512;

QString peerText(const QHostAddress &address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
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
    const std::string masked = maskPassword(bytes, password);
    QString text = QStringLiteral("ignored %1 bytes: ").arg(bytes.size()) +
                   logForm(std::string_view(masked).substr(0, kShown));
    if (masked.size() > kShown)
        text += QStringLiteral("...");
    return text;
}

// Sends what the socket takes at once without blocking; on any error nothing more, so that the
// socket's own write meets the error and handles it.
qsizetype sendNow(qintptr fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(static_cast<int>(fd), bytes.constData() + sent,
                   static_cast<std::size_t>(bytes.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return sent;
}

QByteArray floodReply(int index)
{
    return QByteArray("input;") + QByteArray::fromStdString(mask_text(index % 4096)) + '\0';
}

} // namespace

// One TCP client: its framer, its outbox, and how far it is through the faults.
class TcpSession : public QObject
{
public:
    TcpSession(SimServer &server, QTcpSocket *socket, int id)
        : QObject(&server), socket(socket), framer(server.m_options.password),
          name(QStringLiteral("tcp#%1").arg(id))
    {
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        outbox = new Outbox(
            server.m_faults,
            [this](const QByteArray &bytes) {
                if (this->socket->state() != QAbstractSocket::ConnectedState)
                    return;
                // Nothing queued: straight to the descriptor, without the socket's write
                // notifier. The socket's own write takes any rest, and reports any error.
                qsizetype sent = 0;
                if (this->socket->bytesToWrite() == 0)
                    sent = sendNow(this->socket->socketDescriptor(), bytes);
                if (sent == bytes.size())
                    return;
                this->socket->write(sent == 0 ? bytes : bytes.sliced(sent));
                this->socket->flush();
            },
            this);
        stall.setSingleShot(true);
    }

    QTcpSocket *socket;
    Outbox *outbox = nullptr;
    RequestFramer framer;
    QTimer stall;
    QString name;
    int requests = 0;
    int floodLeft = 0;
    int floodSent = 0;
    bool closing = false;
    bool ended = false;

    void pumpFlood()
    {
        while (floodLeft > 0 && !ended && socket->bytesToWrite() < kFloodWriteAhead) {
            QByteArray chunk;
            const int n = std::min(floodLeft, kFloodBatch);
            for (int i = 0; i < n; ++i)
                chunk += floodReply(floodSent++);
            floodLeft -= n;
            socket->write(chunk);
        }
    }
};

struct UdpPeer
{
    QHostAddress address;
    quint16 port = 0;
    QString name;
    std::unique_ptr<Outbox> outbox;
    QElapsedTimer heard;
    int floodLeft = 0;
    int floodSent = 0;
    bool flooded = false;
};

SimServer::SimServer(const SimOptions &options, QObject *parent)
    : QObject(parent), m_options(options), m_faults(options.faults), m_device(options.device),
      m_garbageRandom(options.device.seed)
{
    connect(&m_tcp, &QTcpServer::newConnection, this, &SimServer::acceptSessions);
    connect(&m_udp, &QUdpSocket::readyRead, this, &SimServer::readDatagrams);

    if (options.device.pattern == InputPattern::Walk ||
        options.device.pattern == InputPattern::Random) {
        connect(&m_stepTimer, &QTimer::timeout, this, [this] { m_device.step(); });
        m_stepTimer.start(options.stepMs);
    }
    m_refuseTimer.setSingleShot(true);
    connect(&m_refuseTimer, &QTimer::timeout, this, &SimServer::listenAgain);
    connect(&m_unaskedTimer, &QTimer::timeout, this, &SimServer::sendUnasked);
    connect(&m_garbageTimer, &QTimer::timeout, this, &SimServer::sendGarbage);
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
}

bool SimServer::start(QString *error)
{
    const QString where = m_options.listen.toString();
    if (!m_tcp.listen(m_options.listen, m_options.tcpPort)) {
        *error = QStringLiteral("cannot listen on TCP %1: %2")
                     .arg(peerText(m_options.listen, m_options.tcpPort), m_tcp.errorString());
        return false;
    }
    // No address sharing: a second simulator on the same UDP port must fail, not split the
    // datagrams with the first.
    if (!m_udp.bind(m_options.listen, m_options.udpPort, QAbstractSocket::DontShareAddress)) {
        *error = QStringLiteral("cannot listen on UDP %1: %2")
                     .arg(peerText(m_options.listen, m_options.udpPort), m_udp.errorString());
        m_tcp.close();
        return false;
    }
    m_tcpPort = m_tcp.serverPort();
    m_udpPort = m_udp.localPort();

    if (m_faults.unaskedMs > 0)
        m_unaskedTimer.start(m_faults.unaskedMs);
    if (m_faults.garbageMs > 0)
        m_garbageTimer.start(m_faults.garbageMs);
    if (m_faults.faultsForS > 0 && m_faults.any())
        m_faultsTimer.start(m_faults.faultsForS * 1000);
    if (m_faults.refuseAtStart && m_faults.refuseForMs > 0)
        refuseFor(m_faults.refuseForMs);
    return true;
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
    m_faultsTimer.stop();
    if (m_refuseTimer.isActive()) {
        m_refuseTimer.stop();
        listenAgain();
    }
    for (TcpSession *session : m_sessions) {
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
    while (QTcpSocket *socket = m_tcp.nextPendingConnection()) {
        auto *session = new TcpSession(*this, socket, m_nextSessionId++);
        m_sessions.push_back(session);
        log(session->name + QLatin1Char(' ') + peerText(socket->peerAddress(), socket->peerPort()) +
            QStringLiteral(" connected"));

        connect(socket, &QTcpSocket::readyRead, session, [this, session] {
            while (!session->closing && session->socket->bytesAvailable() > 0) {
                const QByteArray chunk = session->socket->read(RequestFramer::kMaxPending);
                serve(*session, session->framer.feed(chunk.toStdString()));
                if (!session->closing && session->framer.overflow()) {
                    log(session->name + QStringLiteral(" closed: more than %1 bytes without a "
                                                       "complete request")
                                            .arg(RequestFramer::kMaxPending));
                    session->closing = true;
                    session->socket->abort();
                }
            }
            if (session->framer.pendingSize() > 0 && !session->closing)
                session->stall.start(kStallMs);
            else
                session->stall.stop();
        });
        connect(&session->stall, &QTimer::timeout, session, [this, session] {
            if (!session->closing)
                serve(*session, session->framer.finish());
        });
        connect(socket, &QTcpSocket::bytesWritten, session, [session] { session->pumpFlood(); });
        connect(socket, &QTcpSocket::disconnected, session, [this, session] {
            if (!session->closing)
                log(session->name + QStringLiteral(" closed by the client"));
            sessionEnded(session);
        });
        connect(socket, &QTcpSocket::errorOccurred, session, [this, session] {
            if (session->socket->state() != QAbstractSocket::ConnectedState)
                sessionEnded(session);
        });
    }
}

void SimServer::serve(TcpSession &session, const std::vector<RequestFramer::Item> &items)
{
    for (const RequestFramer::Item &item : items) {
        if (session.closing)
            return;
        if (item.kind == RequestFramer::Item::Kind::Ignored) {
            log(session.name + QLatin1Char(' ') + ignoredText(item.ignored, m_options.password));
            continue;
        }
        for (const QByteArray &reply : answer(item.request, session.name))
            session.outbox->push(reply);
        ++session.requests;
        if (session.requests == 1 && m_faults.flood > 0) {
            session.floodLeft = m_faults.flood;
            log(session.name + QStringLiteral(" flooding %1 replies").arg(m_faults.flood));
            session.outbox->releaseHeld();
            session.pumpFlood();
        }
        if (m_faults.dropAfter > 0 && session.requests >= m_faults.dropAfter)
            dropped(session);
    }
}

QList<QByteArray> SimServer::answer(const ParsedRequest &request, const QString &who)
{
    // Quiet, the log lines are not even built: they cost more than the answer.
    if (m_log)
        log(who + QStringLiteral(" <- ") + logForm(request.masked()));
    QList<QByteArray> replies;
    for (const std::string &text : m_device.answer(request)) {
        if (m_log)
            log(who + QStringLiteral(" -> ") + logForm(text));
        replies.push_back(QByteArray::fromStdString(text) + '\0');
    }
    return replies;
}

void SimServer::dropped(TcpSession &session)
{
    session.closing = true;
    session.stall.stop();
    log(session.name + QStringLiteral(" dropped after %1 requests").arg(session.requests));
    session.outbox->releaseHeld();
    TcpSession *s = &session;
    const auto close = [s] { s->socket->disconnectFromHost(); };
    if (session.outbox->idle())
        QMetaObject::invokeMethod(s, close, Qt::QueuedConnection);
    else
        connect(session.outbox, &Outbox::drained, s, close, Qt::QueuedConnection);
    if (m_faults.refuseForMs > 0)
        refuseFor(m_faults.refuseForMs);
}

void SimServer::sessionEnded(TcpSession *session)
{
    if (session->ended)
        return;
    session->ended = true;
    session->closing = true;
    session->stall.stop();
    std::erase(m_sessions, session);
    session->deleteLater();
    emit tcpSessionClosed();
}

void SimServer::refuseFor(int ms)
{
    if (m_tcp.isListening()) {
        m_tcp.close();
        log(QStringLiteral("refusing TCP connections for %1 ms").arg(ms));
    }
    m_refuseTimer.start(ms);
}

void SimServer::listenAgain()
{
    if (m_tcp.isListening())
        return;
    if (m_tcp.listen(m_options.listen, m_tcpPort)) {
        log(QStringLiteral("accepting TCP connections again"));
        return;
    }
    log(QStringLiteral("cannot listen on TCP again (%1); next try in 1 s")
            .arg(m_tcp.errorString()));
    m_refuseTimer.start(1000);
}

UdpPeer &SimServer::udpPeer(const QHostAddress &address, quint16 port)
{
    for (const auto &peer : m_udpPeers) {
        if (peer->port == port && peer->address.isEqual(address))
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
    peer->port = port;
    peer->name = QStringLiteral("udp ") + peerText(address, port);
    UdpPeer *p = peer.get();
    peer->outbox = std::make_unique<Outbox>(m_faults, [this, p](const QByteArray &bytes) {
        m_udp.writeDatagram(bytes, p->address, p->port);
    });
    peer->heard.start();
    m_udpPeers.push_back(std::move(peer));
    return *p;
}

void SimServer::readDatagrams()
{
    while (m_udp.hasPendingDatagrams()) {
        // The largest IPv4 datagram: a size given saves the socket a peek at the next one.
        const QNetworkDatagram datagram = m_udp.receiveDatagram(65507);
        if (!datagram.isValid())
            continue;
        UdpPeer &peer =
            udpPeer(datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()));
        peer.heard.restart();

        // Each datagram stands alone: nothing is kept for the next one.
        RequestFramer framer(m_options.password);
        std::vector<RequestFramer::Item> items = framer.feed(datagram.data().toStdString());
        for (RequestFramer::Item &item : framer.finish())
            items.push_back(std::move(item));
        bool served = false;
        for (const RequestFramer::Item &item : items) {
            if (item.kind == RequestFramer::Item::Kind::Ignored) {
                log(peer.name + QLatin1Char(' ') + ignoredText(item.ignored, m_options.password));
                continue;
            }
            for (const QByteArray &reply : answer(item.request, peer.name))
                peer.outbox->push(reply);
            served = true;
        }
        if (served && !peer.flooded && m_faults.flood > 0) {
            peer.flooded = true;
            peer.floodLeft = m_faults.flood;
            log(peer.name + QStringLiteral(" flooding %1 replies").arg(m_faults.flood));
            peer.outbox->releaseHeld();
            m_udpFloodTimer.start(0);
        }
    }
}

void SimServer::floodUdp()
{
    bool more = false;
    for (const auto &peer : m_udpPeers) {
        for (int i = 0; i < kFloodBatch && peer->floodLeft > 0; ++i) {
            if (m_udp.writeDatagram(floodReply(peer->floodSent), peer->address, peer->port) < 0)
                break; // the socket takes no more now; the next pass goes on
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
    QList<QByteArray> replies;
    QStringList texts;
    for (const std::string &text : m_device.inputsReplies()) {
        replies.push_back(QByteArray::fromStdString(text) + '\0');
        texts.push_back(QString::fromStdString(text));
    }
    const QString shown = texts.join(QStringLiteral(", "));
    for (TcpSession *session : m_sessions) {
        if (session->closing)
            continue;
        log(session->name + QStringLiteral(" -> (unasked) ") + shown);
        for (const QByteArray &reply : replies)
            session->outbox->push(reply);
    }
    for (const auto &peer : m_udpPeers) {
        if (peer->heard.elapsed() > kUdpPeerQuietMs)
            continue;
        log(peer->name + QStringLiteral(" -> (unasked) ") + shown);
        for (const QByteArray &reply : replies)
            peer->outbox->push(reply);
    }
}

void SimServer::sendGarbage()
{
    // No ';' so that garbage never reads as a reply, and a zero byte at its end so that it stays
    // apart from the reply after it.
    std::uniform_int_distribution<int> length(1, 24);
    std::uniform_int_distribution<int> byte(1, 255);
    QByteArray garbage;
    for (int n = length(m_garbageRandom); n > 0; --n) {
        int b = byte(m_garbageRandom);
        if (b == ';')
            b = '?';
        garbage += static_cast<char>(b);
    }
    garbage += '\0';
    const QString shown = logForm(garbage.toStdString());
    for (TcpSession *session : m_sessions) {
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
        m_log(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz ")) + line);
}

} // namespace karvex::sim
