// The device link against real peers on the loopback interface.
#include "devicelink.h"
#include "error.h"
#include "karvex.h"

#include <QHostAddress>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <memory>

using namespace karvex;

namespace {

// The link's events and the test's own marks, in the order they happened. Received bytes are
// made whole per session as the window's road does; non-empty texts are kept.
class EventLog : public QObject
{
public:
    explicit EventLog(DeviceLink &link) : m_link(link)
    {
        connect(&link, &DeviceLink::sessionConnected, this, [this](quint16 code) {
            entries << QStringLiteral("connected(%1)").arg(code);
            m_framer.reset();
        });
        connect(&link, &DeviceLink::sessionClosed, this, [this](quint16 code) {
            entries << QStringLiteral("closed(%1)").arg(code);
            stateAtClose = m_link.state();
        });
        connect(&link, &DeviceLink::dataReceived, this, [this](const QByteArray &bytes) {
            const bool udp = m_link.proto() == QLatin1String("udp");
            const std::string text =
                udp ? bytes.toStdString()
                    : m_framer.feed({bytes.constData(), std::size_t(bytes.size())});
            if (text.empty())
                return;
            texts << QByteArray(text.data(), qsizetype(text.size()));
            entries << QStringLiteral("data");
        });
    }

    void mark(const QString &what) { entries << what; }
    QByteArray received() const { return texts.join(); }

    QStringList entries;
    QByteArrayList texts;
    SocketState stateAtClose = wsInvalidState;

private:
    DeviceLink &m_link;
    ReplyFramer m_framer;
};

void configure(DeviceLink &link, const QString &proto, const QString &addr, quint16 port,
               const QString &localPort = QStringLiteral("0"))
{
    link.setProto(proto);
    link.setAddr(addr);
    if (proto == QLatin1String("udp"))
        link.setLocalPort(localPort);
    link.setPort(QString::number(port));
}

// A port on which nothing listens (any more).
quint16 deadTcpPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

quint16 freeUdpPort()
{
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, 0))
        return 0;
    return socket.localPort();
}

int intOption(qintptr fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(static_cast<int>(fd), level, name, &value, &size) != 0)
        return -1;
    return value;
}

// Whether the descriptor has something to report, without running the event loop.
bool waitReadable(qintptr fd)
{
    pollfd entry{static_cast<int>(fd), POLLIN, 0};
    return ::poll(&entry, 1, 5000) == 1;
}

QString errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Error &error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

// A device that takes one TCP connection and keeps what it receives.
class TcpPeer : public QObject
{
public:
    TcpPeer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *next = server.nextPendingConnection()) {
                socket = next;
                connect(next, &QTcpSocket::readyRead, this,
                        [this, next] { received += next->readAll(); });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    void send(const QByteArray &bytes)
    {
        socket->write(bytes);
        socket->flush();
    }

    QTcpServer server;
    QPointer<QTcpSocket> socket;
    QByteArray received;
};

using LinkSetup = std::function<void(DeviceLink &)>;

} // namespace

Q_DECLARE_METATYPE(LinkSetup)

class tst_DeviceLink : public QObject
{
    Q_OBJECT

private slots:
    void resolveAddress_data();
    void resolveAddress();
    void resolvePort_data();
    void resolvePort();
    void openRefused_data();
    void openRefused();
    void settingsWhileOpen();
    void tcpConnectFails_data();
    void tcpConnectFails();
    void tcpSocketOptions();
    void closeWhileConnecting_data();
    void closeWhileConnecting();
    void sendWhileNotConnected();
    void tcpPeerCloses_data();
    void tcpPeerCloses();
    void tcpRepliesSplitAcrossReads();
    void tcpSendErrorClosesInsideSend();
    void tcpSendsMoreThanTheSocketTakes();
    void destroyedLinkRaisesNoEvent();
    void udpSession();
    void udpOneDatagramPerText();
    void udpSenderFilter_data();
    void udpSenderFilter();
    void udpStrangerLeavesNoReportLine();
    void udpLocalPortInUse();
};

void tst_DeviceLink::resolveAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("error");

    QTest::newRow("loopback") << "127.0.0.1"
                              << "127.0.0.1"
                              << "";
    QTest::newRow("any dotted address, no traffic") << "10.20.30.40"
                                                    << "10.20.30.40"
                                                    << "";
    QTest::newRow("broadcast") << "255.255.255.255"
                               << "255.255.255.255"
                               << "";
    QTest::newRow("host name") << "localhost"
                               << "127.0.0.1"
                               << "";
    // Digits and dots are never a host name: these fail without asking a resolver.
    QTest::newRow("octet too large") << "999.1.1.1"
                                     << ""
                                     << "'999.1.1.1' is not a valid IPv4";
    QTest::newRow("three parts") << "10.1.2"
                                 << ""
                                 << "'10.1.2' is not a valid IPv4";
    QTest::newRow("trailing dot") << "127.0.0.1."
                                  << ""
                                  << "is not a valid IPv4";
    QTest::newRow("digits only") << "2130706433"
                                 << ""
                                 << "is not a valid IPv4";
    QTest::newRow("empty") << ""
                           << ""
                           << "No IP address given";
    QTest::newRow("space in the name") << "my device"
                                       << ""
                                       << "Cannot resolve the host name";
}

void tst_DeviceLink::resolveAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(QString, error);

    QHostAddress resolved;
    const QString message = errorOf([&] { resolved = karvex::resolveAddress(text); });
    QVERIFY2(message.contains(error), qPrintable(message));
    QCOMPARE(message.isEmpty(), error.isEmpty());
    if (error.isEmpty())
        QCOMPARE(resolved, QHostAddress(address));
}

void tst_DeviceLink::resolvePort_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<bool>("allowZero");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("error");

    QTest::newRow("decimal") << "80"
                             << "tcp" << false << 80 << "";
    QTest::newRow("highest") << "65535"
                             << "udp" << false << 65535 << "";
    QTest::newRow("service name") << "http"
                                  << "tcp" << false << 80 << "";
    QTest::newRow("udp service name") << "domain"
                                      << "udp" << false << 53 << "";
    QTest::newRow("tcp-only service over udp")
        << "http"
        << "udp" << false << 0 << "neither a port number nor a udp service name";
    QTest::newRow("any local port") << "0"
                                    << "udp" << true << 0 << "";
    QTest::newRow("remote port 0") << "0"
                                   << "tcp" << false << 0 << "out of range";
    QTest::newRow("above 65535") << "65536"
                                 << "tcp" << false << 0 << "out of range";
    QTest::newRow("far above") << "99999999999"
                               << "tcp" << false << 0 << "out of range";
    QTest::newRow("signed") << "+80"
                            << "tcp" << false << 0 << "neither a port number";
    QTest::newRow("unknown service")
        << "no-such-service"
        << "tcp" << false << 0 << "neither a port number nor a tcp service name";
    QTest::newRow("empty") << ""
                           << "tcp" << false << 0 << "No port given";
}

void tst_DeviceLink::resolvePort()
{
    QFETCH(QString, text);
    QFETCH(QString, protocol);
    QFETCH(bool, allowZero);
    QFETCH(int, port);
    QFETCH(QString, error);

    quint16 resolved = 0;
    const QByteArray proto = protocol.toLatin1();
    const QString message =
        errorOf([&] { resolved = karvex::resolvePort(text, proto.constData(), allowZero); });
    QVERIFY2(message.contains(error), qPrintable(message));
    QCOMPARE(message.isEmpty(), error.isEmpty());
    QCOMPARE(int(resolved), port);
}

void tst_DeviceLink::openRefused_data()
{
    QTest::addColumn<LinkSetup>("setup");
    QTest::addColumn<QString>("error");

    const auto udp = [](const QString &addr, const QString &port, const QString &local) {
        return LinkSetup([=](DeviceLink &link) {
            link.setProto(QStringLiteral("udp"));
            link.setAddr(addr);
            link.setPort(port);
            link.setLocalPort(local);
        });
    };
    const auto tcp = [](const QString &proto, const QString &addr, const QString &port) {
        return LinkSetup([=](DeviceLink &link) {
            link.setProto(proto);
            link.setAddr(addr);
            link.setPort(port);
        });
    };
    QTest::newRow("no port") << tcp("tcp", "127.0.0.1", "") << "No port given";
    QTest::newRow("no address") << tcp("tcp", "", "80") << "No IP address given";
    QTest::newRow("no protocol") << tcp("", "127.0.0.1", "80") << "No protocol given";
    QTest::newRow("unknown protocol") << tcp("sctp", "127.0.0.1", "80") << "Unknown protocol";
    QTest::newRow("bad address") << tcp("tcp", "999.1.1.1", "80") << "not a valid IPv4";
    QTest::newRow("bad port") << tcp("tcp", "127.0.0.1", "eighty") << "neither a port number";
    QTest::newRow("udp, empty local port") << udp("127.0.0.1", "9", "") << "No local port given";
    QTest::newRow("udp, bad local port")
        << udp("127.0.0.1", "9", "local") << "neither a port number nor a udp service";
    QTest::newRow("udp, local port out of range")
        << udp("127.0.0.1", "9", "70000") << "out of range";
    // Every close returns the settings to their start values.
    QTest::newRow("reopen after a close without the settings")
        << LinkSetup([udp](DeviceLink &link) {
               udp("127.0.0.1", "9", "0")(link);
               link.open();
               link.close();
           })
        << "No port given";
}

void tst_DeviceLink::openRefused()
{
    QFETCH(LinkSetup, setup);
    QFETCH(QString, error);

    DeviceLink link;
    EventLog log(link);
    setup(link);
    log.entries.clear();

    const QString message = errorOf([&] { link.open(); });
    QVERIFY2(message.contains(error), qPrintable(message));
    QCOMPARE(link.state(), wsClosed);
    QCOMPARE(log.entries, QStringList());
}

void tst_DeviceLink::settingsWhileOpen()
{
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("udp"), QStringLiteral("127.0.0.1"), 9);
    link.open();
    QCOMPARE(link.state(), wsConnected);

    // The text it already holds is accepted; another one is refused; the local port always.
    link.setProto(QStringLiteral("udp"));
    link.setAddr(QStringLiteral("127.0.0.1"));
    link.setPort(QStringLiteral("9"));
    QVERIFY(errorOf([&] { link.setProto(QStringLiteral("tcp")); }).contains("protocol"));
    QVERIFY(errorOf([&] { link.setAddr(QStringLiteral("127.0.0.2")); }).contains("address"));
    QVERIFY(errorOf([&] { link.setPort(QStringLiteral("10")); }).contains("port"));
    QVERIFY(errorOf([&] { link.setLocalPort(QStringLiteral("0")); }).contains("local port"));
    QVERIFY(errorOf([&] { link.open(); }).contains("already in use"));
    QCOMPARE(link.state(), wsConnected);
    QCOMPARE(link.addr(), QStringLiteral("127.0.0.1"));

    log.entries.clear();
    link.close();
    log.mark(QStringLiteral("close returned"));
    link.close();
    QCOMPARE(log.entries, QStringList({"closed(0)", "close returned"}));
    QCOMPARE(link.state(), wsClosed);
    QCOMPARE(link.proto(), QStringLiteral("tcp"));
    QCOMPARE(link.localPort(), QStringLiteral("0"));
    QCOMPARE(link.addr(), QString());
    QCOMPARE(link.port(), QString());
}

void tst_DeviceLink::tcpConnectFails_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("code");

    QTest::newRow("nothing listens") << "127.0.0.1" << int(socket_error::kConnectionRefused);
    // Refused by the local stack before any packet leaves; Qt reports it inside its connect call.
    QTest::newRow("unreachable at once")
        << "255.255.255.255" << int(socket_error::kHostUnreachable);
}

void tst_DeviceLink::tcpConnectFails()
{
    QFETCH(QString, address);
    QFETCH(int, code);

    const quint16 port = deadTcpPort();
    QVERIFY(port != 0);
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("tcp"), address, port);
    link.open();
    log.mark(QStringLiteral("open returned"));
    QCOMPARE(log.entries, QStringList({"open returned"}));
    QCOMPARE(link.state(), wsConnecting);

    QTRY_COMPARE(
        log.entries,
        QStringList({"open returned", QStringLiteral("connected(%1)").arg(code), "closed(0)"}));
    QCOMPARE(link.state(), wsClosed);
    QCOMPARE(link.addr(), QString());
}

void tst_DeviceLink::tcpSocketOptions()
{
    TcpPeer peer;
    DeviceLink link;
    EventLog log(link);
    link.setProto(QStringLiteral("tcp"));
    link.setAddr(QStringLiteral("localhost"));
    link.setPort(QString::number(peer.port()));
    link.open();
    QTRY_COMPARE(log.entries, QStringList({"connected(0)"}));
    QCOMPARE(link.state(), wsConnected);
    QTRY_VERIFY(peer.socket);

    const auto *socket = link.findChild<QTcpSocket *>();
    QVERIFY(socket);
    const qintptr fd = socket->socketDescriptor();
    QCOMPARE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    linger hardClose{-1, -1};
    socklen_t size = sizeof hardClose;
    QCOMPARE(::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &hardClose, &size), 0);
    QCOMPARE(hardClose.l_onoff, 1);
    QCOMPARE(hardClose.l_linger, 0);

    link.close();
    QTRY_VERIFY(!peer.socket || peer.socket->state() == QAbstractSocket::UnconnectedState);
}

void tst_DeviceLink::closeWhileConnecting_data()
{
    QTest::addColumn<QString>("address");

    QTest::newRow("peer listening") << "127.0.0.1";
    QTest::newRow("failure already reported by Qt") << "255.255.255.255";
}

void tst_DeviceLink::closeWhileConnecting()
{
    QFETCH(QString, address);

    TcpPeer peer;
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("tcp"), address, peer.port());
    link.open();
    QCOMPARE(link.state(), wsConnecting);
    link.close();
    log.mark(QStringLiteral("close returned"));
    QCOMPARE(log.entries, QStringList({"closed(0)", "close returned"}));
    QCOMPARE(link.state(), wsClosed);

    // Whatever the first socket still had to say would come before the next session's outcome.
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link.open();
    QTRY_COMPARE(log.entries, QStringList({"closed(0)", "close returned", "connected(0)"}));
}

void tst_DeviceLink::sendWhileNotConnected()
{
    TcpPeer peer;
    DeviceLink link;
    EventLog log(link);

    QVERIFY(errorOf([&] { link.sendText("GET /input?PW=&"); }).contains("not open"));
    QCOMPARE(log.entries, QStringList());

    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link.open();
    QCOMPARE(link.state(), wsConnecting);
    const QString message = errorOf([&] { link.sendText("GET /input?PW=&"); });
    log.mark(QStringLiteral("send failed"));
    QVERIFY2(message.contains("not open"), qPrintable(message));
    QCOMPARE(log.entries, QStringList({"closed(10057)", "send failed"}));
    QCOMPARE(link.state(), wsClosed);
}

void tst_DeviceLink::tcpPeerCloses_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("delivered");

    QTest::newRow("pending replies first")
        << QByteArray("input;FFF\0output;001\0", 21) << QByteArray("input;FFF\0output;001\0", 21);
    QTest::newRow("kept bytes dropped")
        << QByteArray("input;FFF\0outp", 14) << QByteArray("input;FFF\0", 10);
    QTest::newRow("nothing pending") << QByteArray() << QByteArray();
}

void tst_DeviceLink::tcpPeerCloses()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, delivered);

    TcpPeer peer;
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link.open();
    QTRY_VERIFY(peer.socket && link.state() == wsConnected);
    log.entries.clear();

    peer.send(sent);
    peer.socket->disconnectFromHost();
    QTRY_COMPARE(link.state(), wsClosed);

    QCOMPARE(log.received(), delivered);
    QCOMPARE(log.entries.count(QStringLiteral("closed(0)")), 1);
    QCOMPARE(log.entries.last(), QStringLiteral("closed(0)"));
    QCOMPARE(log.stateAtClose, wsConnected);
    QCOMPARE(link.addr(), QString());
}

void tst_DeviceLink::tcpRepliesSplitAcrossReads()
{
    TcpPeer peer;
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link.open();
    QTRY_VERIFY(peer.socket && link.state() == wsConnected);

    // What follows the last zero byte waits for the rest of its reply.
    peer.send(QByteArray("input;FFF\0out", 13));
    QTRY_COMPARE(log.texts, QByteArrayList({QByteArray("input;FFF\0", 10)}));
    peer.send(QByteArray("put;001\0", 8));
    QTRY_COMPARE(log.texts.size(), 2);
    QCOMPARE(log.texts.at(1), QByteArray("output;001\0", 11));
    // This stream ends its replies with zero bytes: a read without one waits for it.
    peer.send("counter3;12");
    QTest::qWait(50);
    QCOMPARE(log.texts.size(), 2);
    peer.send(QByteArray("3\0", 2));
    QTRY_COMPARE(log.texts.size(), 3);
    QCOMPARE(log.texts.at(2), QByteArray("counter3;123\0", 13));

    // Kept bytes belong to their session only.
    peer.send(QByteArray("input;001\0out", 13));
    QTRY_COMPARE(log.texts.size(), 4);
    link.close();
    peer.socket = nullptr;
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link.open();
    QTRY_VERIFY(peer.socket && link.state() == wsConnected);
    peer.send(QByteArray("put;800\0", 8));
    QTRY_COMPARE(log.texts.size(), 5);
    QCOMPARE(log.texts.at(4), QByteArray("put;800\0", 8));
}

void tst_DeviceLink::tcpSendErrorClosesInsideSend()
{
    TcpPeer peer;
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link.open();
    QTRY_VERIFY(peer.socket && link.state() == wsConnected);

    // The device resets the connection; the link has not heard of it when it sends.
    const linger reset{1, 0};
    ::setsockopt(static_cast<int>(peer.socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                 sizeof reset);
    peer.socket->abort();
    QVERIFY(waitReadable(link.findChild<QTcpSocket *>()->socketDescriptor()));
    log.entries.clear();

    const QString message = errorOf([&] { link.sendText("GET /input?PW=&"); });
    log.mark(QStringLiteral("send returned"));
    QCOMPARE(message, QString());
    QCOMPARE(log.entries, QStringList({"closed(10054)", "send returned"}));
    QCOMPARE(link.state(), wsClosed);
}

void tst_DeviceLink::tcpSendsMoreThanTheSocketTakes()
{
    TcpPeer peer;
    DeviceLink link;
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link.open();
    QTRY_VERIFY(peer.socket && link.state() == wsConnected);

    // More than the kernel takes at once: the rest waits in the socket, and a later text must
    // follow it, not overtake it.
    QByteArray big(16 * 1024 * 1024, 'x');
    for (qsizetype i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + (i / 4096) % 26);
    link.sendText(big);
    link.sendText("GET /input?PW=&");
    const QByteArray expected = big + "GET /input?PW=&";
    QTRY_COMPARE_WITH_TIMEOUT(peer.received.size(), expected.size(), 20000);
    QVERIFY(peer.received == expected);
    QCOMPARE(link.state(), wsConnected);
}

void tst_DeviceLink::destroyedLinkRaisesNoEvent()
{
    TcpPeer peer;
    auto link = std::make_unique<DeviceLink>();
    QSignalSpy closed(link.get(), &DeviceLink::sessionClosed);
    QSignalSpy connected(link.get(), &DeviceLink::sessionConnected);
    configure(*link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link->open();
    QVERIFY(connected.wait());
    QTRY_VERIFY(peer.socket);

    QSignalSpy peerGone(peer.socket.data(), &QTcpSocket::disconnected);
    link.reset();
    QCOMPARE(closed.count(), 0);
    QVERIFY(peerGone.wait());
}

void tst_DeviceLink::udpSession()
{
    QUdpSocket device;
    QVERIFY(device.bind(QHostAddress::LocalHost, 0));
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("udp"), QStringLiteral("127.0.0.1"), device.localPort());
    link.open();
    log.mark(QStringLiteral("open returned"));
    QCOMPARE(log.entries, QStringList({"connected(0)", "open returned"}));
    QCOMPARE(link.state(), wsConnected);

    const auto *socket = link.findChild<QUdpSocket *>();
    QVERIFY(socket);
    QCOMPARE(socket->localAddress(), QHostAddress(QHostAddress::AnyIPv4));
    QCOMPARE(intOption(socket->socketDescriptor(), SOL_SOCKET, SO_BROADCAST), 0);
    QCOMPARE(intOption(socket->socketDescriptor(), SOL_SOCKET, SO_REUSEADDR), 0);

    link.sendText("GET /input?PW=&");
    QTRY_VERIFY(device.hasPendingDatagrams());
    const QNetworkDatagram request = device.receiveDatagram();
    QCOMPARE(request.data(), QByteArray("GET /input?PW=&"));
    QCOMPARE(request.senderPort(), int(socket->localPort()));

    // Each datagram is one text, its trailing zero byte kept.
    device.writeDatagram(QByteArray("input;F0F\0", 10), request.senderAddress(),
                         quint16(request.senderPort()));
    device.writeDatagram(QByteArray("output;001\0", 11), request.senderAddress(),
                         quint16(request.senderPort()));
    QTRY_COMPARE(log.texts.size(), 2);
    QCOMPARE(log.texts,
             QByteArrayList({QByteArray("input;F0F\0", 10), QByteArray("output;001\0", 11)}));
}

void tst_DeviceLink::udpOneDatagramPerText()
{
    QUdpSocket device;
    QVERIFY(device.bind(QHostAddress::LocalHost, 0));
    DeviceLink link;
    configure(link, QStringLiteral("udp"), QStringLiteral("127.0.0.1"), device.localPort());
    link.open();

    QByteArrayList datagrams;
    connect(&device, &QUdpSocket::readyRead, this, [&] {
        while (device.hasPendingDatagrams())
            datagrams << device.receiveDatagram().data();
    });
    const QByteArray longest(DeviceLink::kMaxDatagram, 'x');
    link.sendText(QByteArray(3000, 'a'));
    link.sendText(longest);
    const QString message = errorOf([&] { link.sendText(longest + 'y'); });
    QVERIFY2(message.contains("one datagram"), qPrintable(message));
    QCOMPARE(link.state(), wsConnected);
    link.sendText("end");

    QTRY_COMPARE(datagrams.size(), 3);
    QCOMPARE(datagrams.at(0), QByteArray(3000, 'a'));
    QCOMPARE(datagrams.at(1), longest);
    QCOMPARE(datagrams.at(2), QByteArray("end"));
}

void tst_DeviceLink::udpSenderFilter_data()
{
    QTest::addColumn<QString>("openedTo");
    QTest::addColumn<QString>("stranger");
    QTest::addColumn<bool>("strangerHeard");

    QTest::newRow("another address is dropped") << "127.0.0.1"
                                                << "127.0.0.2" << false;
    QTest::newRow("another port of the device") << "127.0.0.1"
                                                << "127.0.0.1" << true;
    QTest::newRow("a broadcast open hears anyone") << "255.255.255.255"
                                                   << "127.0.0.2" << true;
}

void tst_DeviceLink::udpSenderFilter()
{
    QFETCH(QString, openedTo);
    QFETCH(QString, stranger);
    QFETCH(bool, strangerHeard);

    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("udp"), openedTo, 9);
    link.open();
    const auto *socket = link.findChild<QUdpSocket *>();
    QCOMPARE(intOption(socket->socketDescriptor(), SOL_SOCKET, SO_BROADCAST),
             openedTo == QLatin1String("255.255.255.255") ? 1 : 0);
    const quint16 local = socket->localPort();

    QUdpSocket other;
    QUdpSocket device;
    QVERIFY(other.bind(QHostAddress(stranger), 0));
    QVERIFY(device.bind(QHostAddress::LocalHost, 0));
    const QByteArray fromOther("input;FFF\0", 10);
    const QByteArray fromDevice("output;001\0", 11);
    other.writeDatagram(fromOther, QHostAddress::LocalHost, local);
    device.writeDatagram(fromDevice, QHostAddress::LocalHost, local);

    QTRY_VERIFY(log.texts.contains(fromDevice));
    QCOMPARE(log.texts, strangerHeard ? QByteArrayList({fromOther, fromDevice})
                                      : QByteArrayList({fromDevice}));
}

void tst_DeviceLink::udpStrangerLeavesNoReportLine()
{
    QUdpSocket device;
    QUdpSocket other;
    QVERIFY(device.bind(QHostAddress::LocalHost, 0));
    QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));

    TForm1 form{std::make_unique<RecordingErrorDisplay>()};
    form.Timer1.stop();
    form.rb_udp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(QString::number(device.localPort()));
    form.ed_local->setText(QStringLiteral("0"));
    form.bt_connectClick();
    QCOMPARE(form.WSocket1.state(), wsConnected);
    const quint16 local = form.WSocket1.findChild<QUdpSocket *>()->localPort();

    other.writeDatagram(QByteArray("input;FFF\0", 10), QHostAddress::LocalHost, local);
    device.writeDatagram(QByteArray("output;001\0", 11), QHostAddress::LocalHost, local);
    QTRY_VERIFY(form.sh_led_out[0]->isLit());
    form.flushReport();
    QCOMPARE(form.Memo1->toPlainText(), QStringLiteral("output;001\\x00"));
    QVERIFY(!form.sh_led_in[0]->isLit());
}

void tst_DeviceLink::udpLocalPortInUse()
{
    // Taken by a socket that would share the port if it could.
    QUdpSocket occupier;
    QVERIFY(occupier.bind(QHostAddress::AnyIPv4, 0,
                          QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
    const QString taken = QString::number(occupier.localPort());

    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("udp"), QStringLiteral("127.0.0.1"), 9, taken);
    const QString message = errorOf([&] { link.open(); });
    QVERIFY2(message.contains(taken), qPrintable(message));
    QCOMPARE(link.state(), wsClosed);
    QCOMPARE(log.entries, QStringList());

    const quint16 free = freeUdpPort();
    QVERIFY(free != 0);
    configure(link, QStringLiteral("udp"), QStringLiteral("127.0.0.1"), 9, QString::number(free));
    link.open();
    QCOMPARE(log.entries, QStringList({"connected(0)"}));
    QCOMPARE(link.findChild<QUdpSocket *>()->localPort(), free);

    // The link holds its port alone.
    QUdpSocket second;
    QVERIFY(!second.bind(QHostAddress::AnyIPv4, free,
                         QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
    QUdpSocket third;
    QVERIFY(!third.bind(QHostAddress::LocalHost, free));
}

QTEST_MAIN(tst_DeviceLink)
#include "tst_devicelink.moc"
