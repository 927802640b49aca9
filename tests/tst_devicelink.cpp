// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The device link against real peers on the loopback interface.
#include "devicelink.h"
#include "error.h"
#include "raw_peer.h"
#include "replyreader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QPointer>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace karvex;

namespace {

// The link's events and the test's own marks, in the order they happened. Received bytes are
// made whole per session as the window's road does; non-empty texts are kept.
class EventLog : public QObject
{
public:
    // The connections are direct, as link and log live in one thread, so an entry is added inside
    // the link call that raises the event. That is what makes orders such as "closed(0)" before
    // "close returned" meaningful. The log is the context object, so its connections end with it.
    explicit EventLog(DeviceLink &link) : m_link(link)
    {
        connect(&link, &DeviceLink::sessionConnected, this, [this](quint16 code) {
            entries << QStringLiteral("connected(%1)").arg(code);
            // Bytes kept from the last session are dropped here, before the new session can
            // deliver any; otherwise a cut reply would be glued to the first reply of the next
            // session.
            m_framer.reset();
        });
        connect(&link, &DeviceLink::sessionClosed, this, [this](quint16 code) {
            entries << QStringLiteral("closed(%1)").arg(code);
            // The state has to be read inside the event: after the close the link says wsClosed,
            // whereas tcpPeerCloses expects wsConnected at this moment.
            stateAtClose = m_link.state();
        });
        connect(&link, &DeviceLink::dataReceived, this, [this](const QByteArray &bytes) {
            // A datagram is a text by itself, while a TCP read may end in the middle of a reply
            // and has to pass through the framer. The protocol is asked for at each read because
            // one log may follow sessions of both kinds.
            const bool udp = m_link.proto() == QLatin1String("udp");
            const std::string text =
                udp ? bytes.toStdString()
                    : m_framer.feed({bytes.constData(), std::size_t(bytes.size())});
            // A read that completes no reply leaves nothing to log. Skipping it keeps the counts
            // usable: after "counter3;12" without its zero byte, texts keeps its size.
            if (text.empty())
                return;
            // The length is passed along because the texts contain zero bytes; built from the
            // pointer alone, "input;FFF\0output;001\0" would end after "input;FFF".
            texts << QByteArray(text.data(), qsizetype(text.size()));
            entries << QStringLiteral("data");
        });
    }

    // Puts the test's own step among the events, so one comparison of the list shows whether an
    // event came before or after a call returned.
    void mark(const QString &what) { entries << what; }
    QByteArray received() const { return texts.join(); }

    QStringList entries;
    QByteArrayList texts;
    // The start value differs from what a close records, so a session that never ended cannot pass
    // for one that did.
    SocketState stateAtClose = wsInvalidState;

private:
    DeviceLink &m_link;
    ReplyFramer m_framer;
};

// Gives a closed link all that an open needs. It has to be called again before each new open,
// since a close puts the settings back to their start values. Local port "0" lets the system
// choose one, and the local port is set for UDP alone.
void configure(DeviceLink &link, const QString &proto, const QString &addr, quint16 port,
               const QString &localPort = QStringLiteral("0"))
{
    link.setProto(proto);
    link.setAddr(addr);
    if (proto == QLatin1String("udp"))
        link.setLocalPort(localPort);
    link.setPort(QString::number(port));
}

// Binds to port 0 so that the system picks a port, then releases it when the socket goes out of
// scope. The number is free at the return but not reserved, so use it soon; 0 means that no port
// could be bound.
quint16 freeUdpPort()
{
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, 0))
        return 0;
    return socket.localPort();
}

// Reads an integer option back from the kernel, so the tests see what is in force on the socket
// and not what the link asked for. The result is -1 on failure, including for the descriptor -1 of
// a link without a socket.
int intOption(qintptr fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(static_cast<int>(fd), level, name, &value, &size) != 0)
        return -1;
    return value;
}

// The link's socket, as its notifiers watch it; -1 when it has none.
int descriptorOf(const DeviceLink &link)
{
    // The search goes down through children of children, so the notifier is found although the
    // link is not its direct parent. It has no result before a socket exists, as during a name
    // look-up.
    const auto *notifier = link.findChild<QSocketNotifier *>();
    return notifier ? static_cast<int>(notifier->socket()) : -1;
}

sockaddr_in localAddressOf(const DeviceLink &link)
{
    // Zeroed first, because the result of the call below is not looked at: after a failure the
    // address and the port read as 0.
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(descriptorOf(link), reinterpret_cast<sockaddr *>(&address), &size);
    return address;
}

quint16 localPortOf(const DeviceLink &link)
{
    // The kernel stores the port high byte first. Port 80 is the bytes 0 and 80, which a
    // little-endian machine would read as 20480 without the conversion.
    return ntohs(localAddressOf(link).sin_port);
}

// Bytes the kernel holds for a socket: SIOCOUTQ those not yet acknowledged, FIONREAD those not
// yet read.
int bytesIn(int fd, unsigned long request)
{
    // -1 stands for a failed request, which a caller must tell apart from 0, an empty queue.
    int count = -1;
    return ::ioctl(fd, request, &count) == 0 ? count : -1;
}

// As small a buffer as the kernel allows, set by a test from outside the socket's owner.
void setSmallBuffer(int fd, int which)
{
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, which, &size, sizeof size);
}

// Whether the descriptor has something to report, without running the event loop.
bool waitReadable(qintptr fd)
{
    // Nothing is read and no Qt event is handled, so the link still does not know what has
    // arrived. An error or a hang-up also makes poll return 1, which lets the tests wait for a
    // reset as well as for data. After 5000 ms it gives up with false.
    pollfd entry{static_cast<int>(fd), POLLIN, 0};
    return ::poll(&entry, 1, 5000) == 1;
}

// The threads this process runs now.
int threadCount()
{
    // The kernel's own count includes the threads Qt starts for look-ups, which the tests have no
    // handle on. The path exists on Linux only.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The loop ends on an empty read. A blank line would still hold its newline, and the size of a
    // /proc file is reported as 0, so it is no guide to the end.
    for (QByteArray line; !(line = status.readLine()).isEmpty();) {
        // In "Threads:\t5\n" the label is 8 characters long; trimming takes off the tab and the
        // newline, and 5 is left.
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

// The thread count once the look-up threads of earlier cases have ended: a look-up hands its
// answer over just before its thread ends, so a case that has had its answer may leave the thread
// still ending behind it.
int settledThreadCount()
{
    // Two equal counts 20 ms apart are taken as settled: readings of 4, 3, 3 give 3. After 100
    // rounds, about two seconds, the last count is returned as it is. Call it before the open
    // under test, or the look-up thread of that open is counted in.
    int count = threadCount();
    for (int i = 0; i < 100; ++i) {
        QTest::qWait(20);
        const int now = threadCount();
        if (now == count)
            break;
        count = now;
    }
    return count;
}

// Runs the event loop until the look-ups the link started have ended (the process is back to
// `threads` threads), and then until what they handed back has been delivered.
void waitForLookUps(int threads)
{
    // The count has to come back to exactly `threads`, so the number must be taken before the
    // look-up started. On a timeout the macro records the failure and leaves this helper; the
    // calling test goes on to its next line.
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threads, 15000);
    // An answer is posted to the link's thread as an event, so the end of the look-up thread does
    // not yet mean that it was delivered. These further turns of the loop let a late answer show
    // itself.
    QTest::qWait(20);
}

// Turns a throw into a text that can be compared: empty means that the call returned. Only Error
// is caught; another exception type passes through and fails the test.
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
        // Port 0 lets the system choose, so tests do not collide on a fixed number. The peer
        // listens from its constructor on, and port() is valid before a link is opened.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so all are taken. The newest
            // becomes `socket`; earlier ones stay with the server, and what they still deliver
            // goes to the same `received`.
            while (QTcpSocket *next = server.nextPendingConnection()) {
                socket = next;
                // The lambda holds the connection that signalled and not `socket`, which may
                // already point at a later one when the bytes come in.
                connect(next, &QTcpSocket::readyRead, this,
                        [this, next] { received += next->readAll(); });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    // Needs an accepted connection, so tests wait for `socket` first. The flush hands over at once
    // what the kernel takes; a remainder, as with the 1 MiB of readsAreBoundedPerTurn, is written
    // once the event loop runs.
    void send(const QByteArray &bytes)
    {
        socket->write(bytes);
        socket->flush();
    }

    QTcpServer server;
    // Turns null when the connection object is destroyed, so a test may ask for it after the
    // session ended. Before the peer's event loop has accepted a connection it is null too.
    QPointer<QTcpSocket> socket;
    QByteArray received;
};

using LinkSetup = std::function<void(DeviceLink &)>;

} // namespace

// Lets a test table carry a function as a column value. It has to stand outside any namespace and
// before the first addColumn or QFETCH of the type.
Q_DECLARE_METATYPE(LinkSetup)

class tst_DeviceLink : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order of declaration. A slot ending in _data is no test of
    // its own: it fills the table for the slot of the same name, which then runs once for each row
    // with a fresh set of locals.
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
    void sendWhileNotConnected_data();
    void sendWhileNotConnected();
    void tcpPeerCloses_data();
    void tcpPeerCloses();
    void tcpRepliesSplitAcrossReads();
    void tcpSendErrorClosesInsideSend();
    void tcpSendsMoreThanTheSocketTakes();
    void tcpUnsentBoundEndsSession();
    void tcpOneConnectPerAttempt();
    void readsAreBoundedPerTurn_data();
    void readsAreBoundedPerTurn();
    void hostNameLookedUpAfterOpen_data();
    void hostNameLookedUpAfterOpen();
    void hostNameLookUpFails_data();
    void hostNameLookUpFails();
    void closeDuringLookUp_data();
    void closeDuringLookUp();
    void destroyedWhileLookingUp();
    void destroyedLinkRaisesNoEvent();
    void udpSession();
    void udpOneDatagramPerText();
    void udpSenderFilter_data();
    void udpSenderFilter();
    void udpLocalPortInUse();
};

void tst_DeviceLink::resolveAddress_data()
{
    // `error` is a fragment that the message must contain, and an empty one stands for success.
    // `address` is left empty in the failing rows, where it is not compared.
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
    // A letter or a space makes the text a name and no longer a malformed address, so the message
    // is a different one from the rows above.
    QTest::newRow("space in the name") << "my device"
                                       << ""
                                       << "Cannot resolve the host name";
    // The device speaks IPv4 only; an IPv6 address is not a name that failed to resolve.
    for (const char *text : {"::1", "fe80::1", "[::1]", "fe80::1%lo", "::ffff:127.0.0.1"})
        QTest::addRow("IPv6 %s", text) << text << ""
                                       << "IPv6 addresses are not supported.";
}

void tst_DeviceLink::resolveAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(QString, error);

    quint32 resolved = 0;
    // The namespace is spelled out because this test slot has the same name and would hide the
    // function.
    const QString message = errorOf([&] { resolved = karvex::resolveAddress(text); });
    QVERIFY2(message.contains(error), qPrintable(message));
    // Every message contains the empty string, so the check above passes for a success row
    // whatever was thrown. This one makes sure that a row without an error threw nothing.
    QCOMPARE(message.isEmpty(), error.isEmpty());
    // A 32-bit QHostAddress is built from host byte order, so the function's result is the plain
    // number: 0x7F000001 for 127.0.0.1.
    if (error.isEmpty())
        QCOMPARE(QHostAddress(resolved), QHostAddress(address));
}

void tst_DeviceLink::resolvePort_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("protocol");
    // True in the one row that stands for a local port, where 0 means any port. As a remote port 0
    // is refused as out of range.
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
    // The same name as two rows up with the other protocol: a name has to be known for the
    // protocol in use, so the tcp entry does not help a udp session.
    QTest::newRow("tcp-only service over udp")
        << "http"
        << "udp" << false << 0 << "neither a port number nor a udp service name";
    QTest::newRow("any local port") << "0"
                                    << "udp" << true << 0 << "";
    QTest::newRow("remote port 0") << "0"
                                   << "tcp" << false << 0 << "out of range";
    QTest::newRow("above 65535") << "65536"
                                 << "tcp" << false << 0 << "out of range";
    // This value does not fit in 32 bits. It must still be reported as out of range and neither
    // wrap to a usable port nor be called something other than a number.
    QTest::newRow("far above") << "99999999999"
                               << "tcp" << false << 0 << "out of range";
    // Qt's own number parsing would take the plus sign; a port is digits alone.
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
    // Kept in a variable of its own because the call gets a bare pointer into it, which has to
    // stay valid until the call is over.
    const QByteArray proto = protocol.toLatin1();
    const QString message =
        errorOf([&] { resolved = karvex::resolvePort(text, proto.constData(), allowZero); });
    QVERIFY2(message.contains(error), qPrintable(message));
    QCOMPARE(message.isEmpty(), error.isEmpty());
    // A throw leaves `resolved` at its start value, which is why the error rows list port 0.
    QCOMPARE(int(resolved), port);
}

void tst_DeviceLink::openRefused_data()
{
    // The column holds a function and not the texts, because one row has to open and close the
    // link before the open under test.
    QTest::addColumn<LinkSetup>("setup");
    QTest::addColumn<QString>("error");

    const auto udp = [](const QString &addr, const QString &port, const QString &local) {
        // Captures by copy: the row runs long after the arguments of this helper are gone.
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
    QTest::newRow("IPv6 address") << tcp("tcp", "::1", "80") << "IPv6 addresses are not supported.";
    QTest::newRow("udp, IPv6 address")
        << udp("[::1]", "9", "0") << "IPv6 addresses are not supported.";
    QTest::newRow("bad port") << tcp("tcp", "127.0.0.1", "eighty") << "neither a port number";
    QTest::newRow("udp, empty local port") << udp("127.0.0.1", "9", "") << "No local port given";
    QTest::newRow("udp, bad local port")
        << udp("127.0.0.1", "9", "local") << "neither a port number nor a udp service";
    QTest::newRow("udp, local port out of range")
        << udp("127.0.0.1", "9", "70000") << "out of range";
    // Every close returns the settings to their start values.
    QTest::newRow("reopen after a close without the settings")
        << LinkSetup([udp](DeviceLink &link) {
               // A UDP open with a literal address connects at once, so there is a session to
               // close. Afterwards address and port are both empty, and the message names the
               // port: it is checked before the address.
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
    // The reopening row has already logged a whole session by now. What remains in the log after
    // this line belongs to the refused open alone.
    log.entries.clear();

    const QString message = errorOf([&] { link.open(); });
    QVERIFY2(message.contains(error), qPrintable(message));
    // A refused open leaves the link closed and raises no event: the thrown Error is the whole
    // report, so a front end must not wait for sessionClosed after it.
    QCOMPARE(link.state(), wsClosed);
    QCOMPARE(log.entries, QStringList());
}

void tst_DeviceLink::settingsWhileOpen()
{
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("udp"), QStringLiteral("127.0.0.1"), 9);
    // No device is needed at port 9. Opening a UDP session sends nothing, so it counts as
    // connected as soon as the socket is set up.
    link.open();
    QCOMPARE(link.state(), wsConnected);

    // The text it already holds is accepted; another one is refused; the local port always.
    link.setProto(QStringLiteral("udp"));
    link.setAddr(QStringLiteral("127.0.0.1"));
    link.setPort(QStringLiteral("9"));
    // A refused setter must leave the running session alone; the state and the address are
    // compared below for that reason.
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
    // The second close finds nothing open and must raise no event: "closed(0)" stands in the list
    // once, before the mark.
    link.close();
    QCOMPARE(log.entries, QStringList({"closed(0)", "close returned"}));
    QCOMPARE(link.state(), wsClosed);
    // Protocol "tcp", local port "0" and two empty texts are the start values. Whoever wants to
    // reopen has to keep the settings elsewhere, as the link forgets them.
    QCOMPARE(link.proto(), QStringLiteral("tcp"));
    QCOMPARE(link.localPort(), QStringLiteral("0"));
    QCOMPARE(link.addr(), QString());
    QCOMPARE(link.port(), QString());
}

void tst_DeviceLink::tcpConnectFails_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");

    QTest::newRow("nothing listens")
        << "127.0.0.1" << int(socket_error::kConnectionRefused) << "Connection refused";
    // Refused by the local stack before any packet leaves, inside the connect call.
    QTest::newRow("unreachable at once")
        << "255.255.255.255" << int(socket_error::kHostUnreachable) << "Network is unreachable";
}

void tst_DeviceLink::tcpConnectFails()
{
    QFETCH(QString, address);
    QFETCH(int, code);
    QFETCH(QString, reason);

    const rawpeer::RefusedPort refused;
    const quint16 port = refused.port();
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("tcp"), address, port);
    link.open();
    log.mark(QStringLiteral("open returned"));
    // Even a failure known inside the connect call is held back until the event loop runs. A
    // caller may therefore finish its own work after open() before the first event comes.
    QCOMPARE(log.entries, QStringList({"open returned"}));
    QCOMPARE(link.state(), wsConnecting);

    // A failed connect raises both events, and the reason is in the first: connected with a code
    // other than 0, then closed(0). A handler of sessionConnected has to look at the code before
    // it takes the session as open.
    QTRY_COMPARE(
        log.entries,
        QStringList({"open returned", QStringLiteral("connected(%1)").arg(code), "closed(0)"}));
    QCOMPARE(link.state(), wsClosed);
    QCOMPARE(link.addr(), QString());
    // The operator is told why.
    QCOMPARE(link.errorString(), reason);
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
    // The kernel completes the handshake without the peer's program, so the link may be connected
    // before the peer has accepted. Both ends are waited for.
    QTRY_VERIFY(peer.socket);

    const int fd = descriptorOf(link);
    QVERIFY(fd >= 0);
    QCOMPARE(link.errorString(), QString());
    QCOMPARE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    // 0 means that the kernel may still hold back small segments to join them.
    QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    // The kernel counts its overhead in: twice the size set.
    QCOMPARE(intOption(fd, SOL_SOCKET, SO_SNDBUF), int(2 * DeviceLink::kMaxUnsent));
    // Filled with -1 so that the 1 and the 0 compared below can only come from the kernel.
    linger hardClose{-1, -1};
    socklen_t size = sizeof hardClose;
    QCOMPARE(::getsockopt(fd, SOL_SOCKET, SO_LINGER, &hardClose, &size), 0);
    QCOMPARE(hardClose.l_onoff, 1);
    // On with a time of 0 makes the close drop unsent bytes and reset the connection, where the
    // default would end it in an orderly way in the background.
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
    // The event loop has not run since the open, so no outcome of the connect was reported. The
    // session ends with closed(0) and without a connected event before it.
    link.close();
    log.mark(QStringLiteral("close returned"));
    QCOMPARE(log.entries, QStringList({"closed(0)", "close returned"}));
    QCOMPARE(link.state(), wsClosed);

    // Whatever the first socket still had to say would come before the next session's outcome.
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    // Opened again with no turn of the loop in between, so signals of the first socket are still
    // waiting. An extra connected or closed entry in the list below would be one of them reaching
    // the new session.
    link.open();
    QTRY_COMPARE(log.entries, QStringList({"closed(0)", "close returned", "connected(0)"}));
}

void tst_DeviceLink::sendWhileNotConnected_data()
{
    QTest::addColumn<QString>("proto");
    QTest::addColumn<QString>("address");

    QTest::newRow("tcp, connect in progress") << "tcp"
                                              << "127.0.0.1";
    QTest::newRow("tcp, name being looked up") << "tcp"
                                               << "localhost";
    QTest::newRow("udp, name being looked up") << "udp"
                                               << "localhost";
}

void tst_DeviceLink::sendWhileNotConnected()
{
    QFETCH(QString, proto);
    QFETCH(QString, address);

    TcpPeer peer;
    DeviceLink link;
    EventLog log(link);

    // On a link that was never opened the send throws and nothing else happens. There is no
    // session to end, hence no closed event.
    QVERIFY(errorOf([&] { link.sendText("GET /input?PW=&"); }).contains("not open"));
    QCOMPARE(log.entries, QStringList());

    // Taken before the open, so that waitForLookUps knows the count to come back to. The row with
    // a literal address starts no look-up and finds the count there already.
    const int threads = settledThreadCount();
    configure(link, proto, address, peer.port());
    link.open();
    QCOMPARE(link.state(), wsConnecting);
    const QString message = errorOf([&] { link.sendText("GET /input?PW=&"); });
    log.mark(QStringLiteral("send failed"));
    QVERIFY2(message.contains("not open"), qPrintable(message));
    // A send during an attempt does two things: it ends the attempt, with the closed event raised
    // inside the call, and then throws. The caller's handler for the event thus runs before its
    // handler for the exception.
    QCOMPARE(log.entries, QStringList({"closed(10057)", "send failed"}));
    QCOMPARE(link.state(), wsClosed);
    // Nothing of the ended attempt follows.
    waitForLookUps(threads);
    QCOMPARE(log.entries, QStringList({"closed(10057)", "send failed"}));
}

void tst_DeviceLink::tcpPeerCloses_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("delivered");
    QTest::addColumn<bool>("reset");

    // The lengths are given because a literal alone would stop at its first zero byte. "input;FFF"
    // and its zero byte are 10, "output;001" and its zero byte 11, together 21.
    QTest::newRow("pending replies first") << QByteArray("input;FFF\0output;001\0", 21)
                                           << QByteArray("input;FFF\0output;001\0", 21) << false;
    QTest::newRow("kept bytes dropped")
        << QByteArray("input;FFF\0outp", 14) << QByteArray("input;FFF\0", 10) << false;
    QTest::newRow("nothing pending") << QByteArray() << QByteArray() << false;
    // A reset is no orderly end: its code and reason are the reset's.
    QTest::newRow("reset after a reply")
        << QByteArray("input;FFF\0", 10) << QByteArray("input;FFF\0", 10) << true;
}

void tst_DeviceLink::tcpPeerCloses()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, delivered);
    QFETCH(bool, reset);

    TcpPeer peer;
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link.open();
    QTRY_VERIFY(peer.socket && link.state() == wsConnected);
    // Drops "connected(0)", so the list holds only what the end of the session brings.
    log.entries.clear();

    peer.send(sent);
    if (reset) {
        // The reply has to be at the link's socket before the reset follows it, and the link must
        // not have read it yet. This wait gives both, since it does not run the event loop.
        QVERIFY(waitReadable(descriptorOf(link)));
        rawpeer::resetAndClose(static_cast<int>(peer.socket->socketDescriptor()));
        peer.socket->setSocketDescriptor(-1);
    } else {
        peer.socket->disconnectFromHost();
    }
    QTRY_COMPARE(link.state(), wsClosed);

    const QString closed = reset ? QStringLiteral("closed(10054)") : QStringLiteral("closed(0)");
    QCOMPARE(log.received(), delivered);
    // One closed event, and nothing after it: replies that arrived before the end are delivered
    // first.
    QCOMPARE(log.entries.count(closed), 1);
    QCOMPARE(log.entries.last(), closed);
    // During the closed event the link still reports the session as connected. A handler that asks
    // state() there gets the old value and must not conclude that it can go on sending.
    QCOMPARE(log.stateAtClose, wsConnected);
    QCOMPARE(link.addr(), QString());
    QCOMPARE(link.errorString(), reset ? QStringLiteral("Connection reset by peer") : QString());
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
    // Of the 13 bytes the first 10 are a whole reply and are handed on; "out" stays in the framer
    // until "put;001\0" completes it below.
    QTRY_COMPARE(log.texts, QByteArrayList({QByteArray("input;FFF\0", 10)}));
    peer.send(QByteArray("put;001\0", 8));
    QTRY_COMPARE(log.texts.size(), 2);
    QCOMPARE(log.texts.at(1), QByteArray("output;001\0", 11));
    // This stream ends its replies with zero bytes: a read without one waits for it.
    peer.send("counter3;12");
    // That nothing arrives cannot be waited for, so the loop gets a fixed time in which a wrongly
    // released text would show.
    QTest::qWait(50);
    QCOMPARE(log.texts.size(), 2);
    peer.send(QByteArray("3\0", 2));
    QTRY_COMPARE(log.texts.size(), 3);
    QCOMPARE(log.texts.at(2), QByteArray("counter3;123\0", 13));

    // Kept bytes belong to their session only.
    peer.send(QByteArray("input;001\0out", 13));
    QTRY_COMPARE(log.texts.size(), 4);
    link.close();
    // Cleared by hand, as the pointer may still name the first connection; the wait below would
    // then succeed before the second one is accepted.
    peer.socket = nullptr;
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link.open();
    QTRY_VERIFY(peer.socket && link.state() == wsConnected);
    peer.send(QByteArray("put;800\0", 8));
    QTRY_COMPARE(log.texts.size(), 5);
    // Had the "out" of the first session survived, this text would read "output;800".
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
    // With lingering on and a time of 0, ending the connection sends a reset instead of an orderly
    // close.
    peer.socket->abort();
    // The reset has reached the kernel but not the link, as no event was handled. Without this
    // wait the send might still succeed.
    QVERIFY(waitReadable(descriptorOf(link)));
    log.entries.clear();

    const QString message = errorOf([&] { link.sendText("GET /input?PW=&"); });
    log.mark(QStringLiteral("send returned"));
    // No Error leaves this send, unlike one made while the link is not connected: the failure is
    // told by the closed event alone, which has already run when the call returns.
    QCOMPARE(message, QString());
    QCOMPARE(log.entries, QStringList({"closed(10054)", "send returned"}));
    QCOMPARE(link.state(), wsClosed);
}

void tst_DeviceLink::tcpSendsMoreThanTheSocketTakes()
{
    // The receive buffer is set on the listener before the link connects, because accepted sockets
    // take it over from there; set later it would not limit what the handshake announced.
    TcpPeer peer;
    // Small buffers at both ends: the kernel takes a few KiB at once and the link keeps the rest.
    setSmallBuffer(static_cast<int>(peer.server.socketDescriptor()), SO_RCVBUF);
    DeviceLink link;
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), peer.port());
    link.open();
    QTRY_VERIFY(peer.socket && link.state() == wsConnected);
    const int fd = descriptorOf(link);
    setSmallBuffer(fd, SO_SNDBUF);

    // More than the kernel takes at once, less than a device that has stopped reading leaves:
    // the rest waits in the link, and a later text must follow it, not overtake it.
    QByteArray big(DeviceLink::kMaxUnsent * 3 / 4, 'x');
    // Marks the start of each 1024-byte block with a letter in turn: offset 2048 gets (2048 /
    // 1024) % 26 = 2, a 'c'. A block that is lost or out of place then changes the content, which
    // a run of equal bytes would hide.
    for (qsizetype i = 0; i < big.size(); i += 1024)
        big[i] = static_cast<char>('a' + (i / 1024) % 26);
    link.sendText(big);
    // Adds what the sender's kernel still holds to what waits unread at the peer, whose loop has
    // not run since the send. A sum below the size of the text shows that part of it is still kept
    // by the link.
    const int inKernel = bytesIn(fd, SIOCOUTQ) +
                         bytesIn(static_cast<int>(peer.socket->socketDescriptor()), FIONREAD);
    QVERIFY2(inKernel >= 0 && inKernel < big.size(), qPrintable(QString::number(inKernel)));
    link.sendText("GET /input?PW=&");
    const QByteArray expected = big + "GET /input?PW=&";
    // The size is waited for first, then the content is compared once. A failure reports two
    // numbers and not two huge arrays.
    QTRY_COMPARE(peer.received.size(), expected.size());
    QVERIFY(peer.received == expected);
    QCOMPARE(link.state(), wsConnected);
}

void tst_DeviceLink::tcpUnsentBoundEndsSession()
{
    // A device that takes the connection and then nothing: the kernel completes the handshake
    // of a listener that never accepts, and its small buffer fills at once.
    const int listener = rawpeer::boundSocket(SOCK_STREAM, "127.0.0.1", 0, 4096);
    QVERIFY(listener >= 0);
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"), rawpeer::portOf(listener));
    link.open();
    QTRY_COMPARE(link.state(), wsConnected);

    const QByteArray request(4000, 'r');
    qsizetype sent = 0;
    // The event loop does not run in here, so the end of the session must come from the send
    // itself. The factor 16 stops the loop should the link keep on collecting.
    while (link.state() == wsConnected && sent < 16 * DeviceLink::kMaxUnsent) {
        QCOMPARE(errorOf([&] { link.sendText(request); }), QString());
        sent += request.size();
    }
    log.mark(QStringLiteral("send returned"));
    ::close(listener);

    // Ended inside the send that went past the bound, as a send error that means the
    // connection is gone; no error leaves the send.
    QCOMPARE(log.entries, QStringList({"connected(0)", "closed(10053)", "send returned"}));
    // More than the bound can go in because the kernel takes a share before anything waits in the
    // link. The upper limit of 4 times the bound leaves room for that share while still proving
    // that the link stops.
    QVERIFY2(sent > DeviceLink::kMaxUnsent && sent < 4 * DeviceLink::kMaxUnsent,
             qPrintable(QString::number(sent)));
    QVERIFY2(link.errorString().contains("waiting"), qPrintable(link.errorString()));
    QCOMPARE(link.state(), wsClosed);
}

void tst_DeviceLink::tcpOneConnectPerAttempt()
{
    // A device that accepts and resets at once, before the link has looked at its connect.
    const int listener = rawpeer::boundSocket(SOCK_STREAM, "127.0.0.1");
    QVERIFY(listener >= 0);
    // Counted in the device's thread and read in the test's thread, hence atomic.
    std::atomic<int> accepted{0};
    rawpeer::PeerThread device([&](const std::atomic<bool> &stop) {
        // The loop ends when acceptUnless gives a negative value. Counting comes after the reset,
        // so a count that has reached `attempt` means that this reset was already issued.
        for (int session; (session = rawpeer::acceptUnless(listener, stop)) >= 0;) {
            rawpeer::resetAndClose(session);
            ++accepted;
        }
    });

    DeviceLink link;
    EventLog log(link);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        log.entries.clear();
        configure(link, QStringLiteral("tcp"), QStringLiteral("127.0.0.1"),
                  rawpeer::portOf(listener));
        link.open();
        // The reset is in before the link looks at its connect, without the event loop.
        QElapsedTimer waited;
        waited.start();
        // Sleeps instead of running the event loop, which would let the link see the connect
        // before the reset. After 5000 ms it goes on, and the comparison of the counts fails.
        while (accepted.load() < attempt && waited.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QTRY_COMPARE(link.state(), wsClosed);
        QTest::qWait(100); // a connect repeated behind the link's back would be accepted by now
        QCOMPARE(accepted.load(), attempt);
        // However the race went, one attempt is one connected event and one closed event.
        QCOMPARE(log.entries.size(), 2);
        // The codes are left open, since timing decides whether the link sees a success and then a
        // reset, or a failed connect. The order of the two events is fixed in both cases.
        QVERIFY(log.entries.at(0).startsWith(QLatin1String("connected(")));
        QVERIFY(log.entries.at(1).startsWith(QLatin1String("closed(")));
    }
    // The thread is stopped before the listener is closed, so it cannot accept on a descriptor
    // that is gone or that was given to another socket.
    device.stop();
    ::close(listener);
}

void tst_DeviceLink::readsAreBoundedPerTurn_data()
{
    QTest::addColumn<QString>("proto");
    QTest::addColumn<bool>("strangers");

    QTest::newRow("tcp stream") << "tcp" << false;
    QTest::newRow("udp datagrams from the device") << "udp" << false;
    QTest::newRow("udp datagrams from another host") << "udp" << true;
}

void tst_DeviceLink::readsAreBoundedPerTurn()
{
    QFETCH(QString, proto);
    QFETCH(bool, strangers);

    TcpPeer peer;
    QUdpSocket device;
    QUdpSocket stranger;
    QVERIFY(device.bind(QHostAddress::LocalHost, 0));
    // On Linux the whole 127.x.x.x range is loopback, so a second address can play another host
    // without any network.
    QVERIFY(stranger.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    const bool udp = proto == QLatin1String("udp");
    DeviceLink link;
    qsizetype bytes = 0;
    int texts = 0;
    // Counts the raw signal and not the framed texts of EventLog: the bound applies to what one
    // turn reads, and the stream of 'a' has no zero bytes to frame by.
    connect(&link, &DeviceLink::dataReceived, this, [&](const QByteArray &received) {
        bytes += received.size();
        ++texts;
    });
    configure(link, proto, QStringLiteral("127.0.0.1"), udp ? device.localPort() : peer.port());
    link.open();
    QTRY_VERIFY(link.state() == wsConnected && (udp || peer.socket));
    const int fd = descriptorOf(link);

    // Far more than one turn of the event loop may take, all readable before the loop runs.
    constexpr qsizetype kStream = 1024 * 1024;
    constexpr int kDatagrams = 100;
    const QByteArray reply("input;FFF\0", 10);
    if (!udp) {
        peer.send(QByteArray(kStream, 'a'));
        // More than 64 KiB must be waiting, or the bound checked below would hold just because
        // there was no more to read.
        QVERIFY(QTest::qWaitFor([&] { return bytesIn(fd, FIONREAD) > 64 * 1024; }, 5000));
    } else {
        for (int i = 0; i < kDatagrams; ++i)
            (strangers ? stranger : device)
                .writeDatagram(reply, QHostAddress::LocalHost, localPortOf(link));
        // The device's own datagram goes last, behind 100 from the stranger. The link reaches it
        // only after it has read and dropped all of those.
        if (strangers)
            device.writeDatagram("output;001\0", QHostAddress::LocalHost, localPortOf(link));
        QVERIFY(waitReadable(fd));
    }

    // One pass over what is ready now; its effect is measured before any later turn can add to it.
    QCoreApplication::processEvents();
    // One turn may take 64 KiB of a stream or one datagram. A dropped datagram uses up the turn
    // too, so with strangers the limit is 0 texts: a link that skipped all 100 at once would
    // deliver the device's text here.
    if (!udp)
        QVERIFY2(bytes > 0 && bytes <= 64 * 1024, qPrintable(QString::number(bytes)));
    else
        QVERIFY2(texts <= (strangers ? 0 : 1), qPrintable(QString::number(texts)));

    // The rest follows, in later turns.
    if (!udp)
        QTRY_COMPARE(bytes, kStream);
    else
        QTRY_COMPARE(texts, strangers ? 1 : kDatagrams);
    QCOMPARE(link.state(), wsConnected);
}

void tst_DeviceLink::hostNameLookedUpAfterOpen_data()
{
    QTest::addColumn<QString>("proto");

    QTest::newRow("tcp") << "tcp";
    QTest::newRow("udp") << "udp";
}

void tst_DeviceLink::hostNameLookedUpAfterOpen()
{
    QFETCH(QString, proto);

    TcpPeer peer;
    QUdpSocket device;
    QVERIFY(device.bind(QHostAddress::LocalHost, 0));
    const bool udp = proto == QLatin1String("udp");
    DeviceLink link;
    EventLog log(link);
    configure(link, proto, QStringLiteral("localhost"), udp ? device.localPort() : peer.port());
    link.open();
    log.mark(QStringLiteral("open returned"));
    // A name never holds up the call, not even for UDP, whose literal open connects inside.
    QCOMPARE(log.entries, QStringList({"open returned"}));
    // Connecting is a state of UDP sessions too, though only while a name is looked up. Code that
    // sends right after open() has to wait for the connected event.
    QCOMPARE(link.state(), wsConnecting);
    QTRY_COMPARE(log.entries, QStringList({"open returned", "connected(0)"}));
    QCOMPARE(link.state(), wsConnected);

    link.sendText("GET /input?PW=&");
    if (udp)
        QTRY_VERIFY(device.hasPendingDatagrams());
    else
        QTRY_COMPARE(peer.received, QByteArray("GET /input?PW=&"));
}

void tst_DeviceLink::hostNameLookUpFails_data()
{
    QTest::addColumn<QString>("proto");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("localPortTaken");
    QTest::addColumn<QString>("message");

    // The ending .invalid is reserved and never assigned, so no resolver should know this name.
    QTest::newRow("tcp, no such host") << "tcp"
                                       << "no-such-host.invalid" << false
                                       << "Cannot resolve the host name 'no-such-host.invalid'.";
    QTest::newRow("udp, no such host") << "udp"
                                       << "no-such-host.invalid" << false
                                       << "Cannot resolve the host name 'no-such-host.invalid'.";
    // The name resolves in this row. The local port is bound only afterwards, so a failure there
    // comes too late for a throw and takes the same road as a failed look-up.
    QTest::newRow("udp, local port in use") << "udp"
                                            << "localhost" << true << "Cannot use local UDP port";
}

void tst_DeviceLink::hostNameLookUpFails()
{
    QFETCH(QString, proto);
    QFETCH(QString, address);
    QFETCH(bool, localPortTaken);
    QFETCH(QString, message);

    QUdpSocket occupier;
    QVERIFY(occupier.bind(QHostAddress::AnyIPv4, 0));
    DeviceLink link;
    EventLog log(link);
    QSignalSpy failed(&link, &DeviceLink::openFailed);
    configure(link, proto, address, 9,
              localPortTaken ? QString::number(occupier.localPort()) : QStringLiteral("0"));
    link.open();
    QCOMPARE(link.state(), wsConnecting);

    // The open had returned: its failure comes as a signal, with the link closed and no session
    // event.
    QVERIFY(failed.wait(15000));
    QCOMPARE(failed.count(), 1);
    const QString said = failed.at(0).at(0).toString();
    // Only the beginning is compared, as the message about the local port goes on after this text.
    QVERIFY2(said.startsWith(message), qPrintable(said));
    QCOMPARE(link.state(), wsClosed);
    QCOMPARE(log.entries, QStringList());

    configure(link, QStringLiteral("udp"), QStringLiteral("127.0.0.1"), 9);
    // A failed look-up must not leave the link unusable: the next open works at once and logs its
    // own event alone.
    link.open();
    QCOMPARE(log.entries, QStringList({"connected(0)"}));
}

void tst_DeviceLink::closeDuringLookUp_data()
{
    QTest::addColumn<QString>("proto");

    QTest::newRow("tcp") << "tcp";
    QTest::newRow("udp") << "udp";
}

void tst_DeviceLink::closeDuringLookUp()
{
    QFETCH(QString, proto);

    const int threads = settledThreadCount();
    DeviceLink link;
    EventLog log(link);
    QSignalSpy failed(&link, &DeviceLink::openFailed);
    configure(link, proto, QStringLiteral("localhost"), 9);
    link.open();
    // Called before the event loop has run, so the answer cannot have been delivered, however fast
    // the look-up was.
    link.close();
    log.mark(QStringLiteral("close returned"));
    QCOMPARE(log.entries, QStringList({"closed(0)", "close returned"}));
    QCOMPARE(link.state(), wsClosed);

    // The next session opens at once; the dropped look-up's answer must not reach it.
    configure(link, QStringLiteral("udp"), QStringLiteral("127.0.0.1"), 9);
    link.open();
    // The new session is already connected while the old look-up may still be running. Waiting for
    // its thread makes sure that the answer had its chance to do harm before the log is compared.
    waitForLookUps(threads);
    QCOMPARE(log.entries, QStringList({"closed(0)", "close returned", "connected(0)"}));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(link.state(), wsConnected);
}

void tst_DeviceLink::destroyedWhileLookingUp()
{
    const int threads = settledThreadCount();
    // Held by pointer so that the link can be destroyed in the middle of the test while the spy
    // lives on to be asked.
    auto link = std::make_unique<DeviceLink>();
    QSignalSpy connected(link.get(), &DeviceLink::sessionConnected);
    configure(*link, QStringLiteral("tcp"), QStringLiteral("localhost"), 9);
    link->open();
    link.reset();
    // The look-up thread may outlast the link. Its answer then finds no receiver, which must
    // neither crash nor raise an event.
    waitForLookUps(threads);
    QCOMPARE(connected.count(), 0);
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
    // Destroying an open link is silent for its listeners, who may be half destroyed themselves.
    // Code that needs the closed event has to call close() first.
    QCOMPARE(closed.count(), 0);
    // Silent does not mean left open: the device sees its connection end.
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

    const int fd = descriptorOf(link);
    QVERIFY(fd >= 0);
    // The socket is bound to all local addresses, and the system picks the one to send from by the
    // route to the device.
    QCOMPARE(localAddressOf(link).sin_addr.s_addr, htonl(INADDR_ANY));
    QCOMPARE(intOption(fd, SOL_SOCKET, SO_BROADCAST), 0);
    QCOMPARE(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 0);

    link.sendText("GET /input?PW=&");
    QTRY_VERIFY(device.hasPendingDatagrams());
    const QNetworkDatagram request = device.receiveDatagram();
    QCOMPARE(request.data(), QByteArray("GET /input?PW=&"));
    // The device answers to the port a request came from, so this has to be the port on which the
    // link listens.
    QCOMPARE(request.senderPort(), int(localPortOf(link)));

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
    // One byte above the limit. The text is refused whole, neither cut nor split, and unlike a
    // failed TCP send this throws and leaves the session open.
    const QString message = errorOf([&] { link.sendText(longest + 'y'); });
    QVERIFY2(message.contains("one datagram"), qPrintable(message));
    QCOMPARE(link.state(), wsConnected);
    link.sendText("end");

    // Four sends, three datagrams: "end" as the third shows that nothing of the refused text went
    // out, as it was sent after it.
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
    // A second program on the device's host is not the device either.
    QTest::newRow("another port of the device's address is dropped") << "127.0.0.1"
                                                                     << "127.0.0.1" << false;
    QTest::newRow("a broadcast open hears anyone") << "255.255.255.255"
                                                   << "127.0.0.2" << true;
}

void tst_DeviceLink::udpSenderFilter()
{
    QFETCH(QString, openedTo);
    QFETCH(QString, stranger);
    QFETCH(bool, strangerHeard);

    QUdpSocket other;
    QUdpSocket device;
    QVERIFY(other.bind(QHostAddress(stranger), 0));
    QVERIFY(device.bind(QHostAddress::LocalHost, 0));
    DeviceLink link;
    EventLog log(link);
    configure(link, QStringLiteral("udp"), openedTo, device.localPort());
    link.open();
    // Sending to a broadcast address needs this permission on the socket; the link asks for it
    // only when it is opened to that address.
    QCOMPARE(intOption(descriptorOf(link), SOL_SOCKET, SO_BROADCAST),
             openedTo == QLatin1String("255.255.255.255") ? 1 : 0);
    const quint16 local = localPortOf(link);
    const QByteArray fromOther("input;FFF\0", 10);
    const QByteArray fromDevice("output;001\0", 11);
    // The stranger sends first. Once the device's text is in, the link has dealt with the
    // stranger's datagram as well, so its absence is a result and no matter of waiting longer.
    other.writeDatagram(fromOther, QHostAddress::LocalHost, local);
    device.writeDatagram(fromDevice, QHostAddress::LocalHost, local);

    QTRY_VERIFY(log.texts.contains(fromDevice));
    QCOMPARE(log.texts, strangerHeard ? QByteArrayList({fromOther, fromDevice})
                                      : QByteArrayList({fromDevice}));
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
    // With a literal address the port is bound inside open(), so the failure is thrown and not
    // signalled as in hostNameLookUpFails. The message has to name the port.
    QVERIFY2(message.contains(taken), qPrintable(message));
    QCOMPARE(link.state(), wsClosed);
    QCOMPARE(log.entries, QStringList());

    // The same link is used again after the refusal, now with a port that was free a moment ago.
    const quint16 free = freeUdpPort();
    QVERIFY(free != 0);
    configure(link, QStringLiteral("udp"), QStringLiteral("127.0.0.1"), 9, QString::number(free));
    link.open();
    QCOMPARE(log.entries, QStringList({"connected(0)"}));
    QCOMPARE(localPortOf(link), free);

    // The link holds its port alone.
    QUdpSocket second;
    QVERIFY(!second.bind(QHostAddress::AnyIPv4, free,
                         QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
    QUdpSocket third;
    // An address of its own does not help: the link's socket covers all local addresses, loopback
    // included.
    QVERIFY(!third.bind(QHostAddress::LocalHost, free));
}

// Supplies the main function with an application object, which sockets and timers need for their
// event loop. The .moc file is included after it because the test class is declared in a .cpp file
// and its meta-object code must see the class.
QTEST_MAIN(tst_DeviceLink)
#include "tst_devicelink.moc"
