// The connection control without a window: the reconnect rule, the reconnect count, what a tick of
// the interval timer sends and the framing of received bytes, over a real link to real peers.

#include "connectioncontrol.h"
#include "error.h"
#include "peer_support.h"

#include <QSignalSpy>
#include <QTest>

#include <limits>
#include <memory>

using namespace conntest;
using namespace karvex;

namespace {

// The control and its link, wired as a front end wires them: the closed event asks whether the
// reconnect is armed, with "auto reconnect" as the test sets it.
class Rig
{
public:
    Rig()
    {
        QObject::connect(&link, &DeviceLink::sessionClosed, &link, [this] {
            ++closed;
            armed = control.sessionEnded(autoReconnect);
        });
    }

    bool openTcp(const QString &port)
    {
        control.openTcpByUser(QStringLiteral("127.0.0.1"), port);
        return QTest::qWaitFor([this] { return link.state() == wsConnected; }, kWaitMs);
    }
    bool openUdp(const QString &port)
    {
        control.openUdpByUser(QStringLiteral("127.0.0.1"), QStringLiteral("0"), port);
        return link.state() == wsConnected;
    }
    bool open(bool udp) { return udp ? openUdp(udpPeer.port()) : openTcp(tcpPeer.port()); }
    // The session ends without the operator: the device drops it, or the link ends a datagram
    // session itself (as after a failed send).
    bool endFromOutside(bool udp)
    {
        const int before = closed;
        if (udp)
            link.close();
        else
            tcpPeer.dropSession();
        return QTest::qWaitFor([&] { return closed > before; }, kWaitMs);
    }

    // Every request a tick hands on, as its bytes; the link sends them as the front end would.
    QByteArrayList tick(TickJobs jobs, std::string_view password = "pw")
    {
        QByteArrayList sent;
        control.tick(jobs, password, [&](const Request &request) {
            sent << QByteArray::fromStdString(request.wire);
            link.sendText(sent.last());
        });
        return sent;
    }

    TcpPeer tcpPeer;
    UdpPeer udpPeer;
    DeviceLink link;
    ConnectionControl control{link};
    bool autoReconnect = true;
    bool armed = false;
    int closed = 0;
};

QByteArray goRound(const char *mask)
{
    return QByteArrayLiteral("GET /outputaccess?PW=pw&State=") + mask + '&';
}

const QByteArray kInputs = QByteArrayLiteral("GET /input?PW=pw&");

QByteArray bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

} // namespace

class tst_ConnectionControl : public QObject
{
    Q_OBJECT

private slots:
    void intervalFloor_data();
    void intervalFloor();
    void reconnectRule_data();
    void reconnectRule();
    void reconnectTimer();
    void userClosedAcrossOpens();
    void operatorDisarms();
    void reconnectCount();
    void reconnectCountSaturates();
    void refusedAttempt_data();
    void refusedAttempt();
    void attemptOpensTcpAgain();
    void tickSends_data();
    void tickSends();
    void goRoundSequence();
    void failedSendEndsTheTick();
    void framing_data();
    void framing();
    void heldTail();
};

void tst_ConnectionControl::intervalFloor_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("interval");
    QTest::newRow("lowest 32-bit") << std::numeric_limits<int>::min() << 150;
    QTest::newRow("negative") << -5 << 150;
    QTest::newRow("zero") << 0 << 150;
    QTest::newRow("just below the floor") << 149 << 150;
    QTest::newRow("the floor itself") << 150 << 150;
    QTest::newRow("above the floor") << 151 << 151;
    QTest::newRow("highest 32-bit")
        << std::numeric_limits<int>::max() << std::numeric_limits<int>::max();
}

void tst_ConnectionControl::intervalFloor()
{
    QFETCH(int, requested);
    QFETCH(int, interval);
    QCOMPARE(intervalWithFloor(requested), interval);
    QCOMPARE(kIntervalFloorMs, 150);
}

// Who ended the session, over which protocol, with "auto reconnect" on or off: only a TCP
// session that the operator did not close, with the box checked, is opened again.
void tst_ConnectionControl::reconnectRule_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<bool>("byOperator");
    QTest::addColumn<bool>("autoReconnect");
    QTest::addColumn<bool>("armed");

    QTest::newRow("tcp, dropped, auto on") << false << false << true << true;
    QTest::newRow("tcp, dropped, auto off") << false << false << false << false;
    QTest::newRow("tcp, operator closes, auto on") << false << true << true << false;
    QTest::newRow("tcp, operator closes, auto off") << false << true << false << false;
    // The reconnect speaks TCP: it would dial the datagram port.
    QTest::newRow("udp, ended by the link, auto on") << true << false << true << false;
    QTest::newRow("udp, ended by the link, auto off") << true << false << false << false;
    QTest::newRow("udp, operator closes, auto on") << true << true << true << false;
}

void tst_ConnectionControl::reconnectRule()
{
    QFETCH(bool, udp);
    QFETCH(bool, byOperator);
    QFETCH(bool, autoReconnect);
    QFETCH(bool, armed);
    Rig rig;
    rig.autoReconnect = autoReconnect;
    QVERIFY(rig.open(udp));

    if (byOperator) {
        rig.control.closeByUser();
        QCOMPARE(rig.closed, 1); // inside the call
    } else {
        QVERIFY(rig.endFromOutside(udp));
    }

    QCOMPARE(rig.link.state(), wsClosed);
    QCOMPARE(rig.armed, armed);
    QCOMPARE(rig.control.reconnectTimer().isActive(), armed);
    QCOMPARE(rig.control.reconnectState().user_closed, byOperator);
    QCOMPARE(rig.control.reconnectState().reconnect_count, 0);
}

void tst_ConnectionControl::reconnectTimer()
{
    Rig rig;
    const QTimer &timer = rig.control.reconnectTimer();
    QCOMPARE(timer.objectName(), QStringLiteral("Timer2"));
    QVERIFY(timer.isSingleShot());
    QCOMPARE(timer.interval(), 3000);
    QVERIFY(!timer.isActive());

    QVERIFY(rig.open(false));
    QVERIFY(rig.endFromOutside(false));
    QVERIFY(timer.isActive());
    // Armed again while armed: the countdown runs on, it does not start over.
    QTest::qWait(200);
    QVERIFY(rig.control.sessionEnded(true));
    QVERIFY2(timer.remainingTime() <= 2850, qPrintable(QString::number(timer.remainingTime())));
}

// Set by the operator's close, cleared by the operator's TCP open only.
void tst_ConnectionControl::userClosedAcrossOpens()
{
    Rig rig;
    const ReconnectState &state = rig.control.reconnectState();
    QVERIFY(!state.user_closed);
    QVERIFY(rig.openTcp(rig.tcpPeer.port()));
    rig.control.closeByUser();
    QVERIFY(state.user_closed);
    QVERIFY(rig.openUdp(rig.udpPeer.port()));
    QVERIFY(state.user_closed);
    QVERIFY(rig.endFromOutside(true));
    QVERIFY(state.user_closed);
    QVERIFY(rig.openTcp(rig.tcpPeer.port()));
    QVERIFY(!state.user_closed);
    QVERIFY(rig.endFromOutside(false));
    QVERIFY(rig.armed);
}

// What the operator asks for last is what happens: an open or a close disarms the reconnect.
void tst_ConnectionControl::operatorDisarms()
{
    Rig rig;
    for (const char *step : {"tcp open", "udp open", "close"}) {
        QVERIFY(rig.openTcp(rig.tcpPeer.port()));
        QVERIFY(rig.endFromOutside(false));
        QVERIFY2(rig.control.reconnectTimer().isActive(), step);
        if (QByteArray(step) == "tcp open") {
            QVERIFY(rig.openTcp(rig.tcpPeer.port()));
        } else if (QByteArray(step) == "udp open") {
            QVERIFY(rig.openUdp(rig.udpPeer.port()));
        } else {
            rig.control.closeByUser(); // nothing is open: no closed event
            QCOMPARE(rig.link.state(), wsClosed);
        }
        QVERIFY2(!rig.control.reconnectTimer().isActive(), step);
        if (rig.link.state() != wsClosed)
            rig.control.closeByUser();
    }
}

void tst_ConnectionControl::reconnectCount()
{
    Rig rig;
    const ReconnectState &state = rig.control.reconnectState();
    QVERIFY(rig.openTcp(rig.tcpPeer.port()));
    QVERIFY(rig.endFromOutside(false));
    QCOMPARE(rig.control.countReconnectAttempt(), 1);
    // Counting is the tick's first step: the timer is disarmed, so it fires once per arming.
    QVERIFY(!rig.control.reconnectTimer().isActive());
    QCOMPARE(rig.control.countReconnectAttempt(), 2);
    QCOMPARE(state.reconnect_count, 2);

    // A UDP open leaves the count; a TCP open by the operator starts it again.
    QVERIFY(rig.openUdp(rig.udpPeer.port()));
    QCOMPARE(state.reconnect_count, 2);
    rig.control.closeByUser();
    QVERIFY(rig.openTcp(rig.tcpPeer.port()));
    QCOMPARE(state.reconnect_count, 0);
}

void tst_ConnectionControl::reconnectCountSaturates()
{
    ReconnectState state;
    QCOMPARE(state.countAttempt(), 1);
    state.reconnect_count = std::numeric_limits<std::int32_t>::max() - 1;
    QCOMPARE(state.countAttempt(), std::numeric_limits<std::int32_t>::max());
    QCOMPARE(state.countAttempt(), std::numeric_limits<std::int32_t>::max());
    QCOMPARE(state.reconnect_count, std::numeric_limits<std::int32_t>::max());
}

void tst_ConnectionControl::refusedAttempt_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::newRow("address emptied") << ""
                                     << "";
    QTest::newRow("port not a number") << "127.0.0.1"
                                       << "no-such-port";
}

// An attempt whose open is refused at once throws; it was counted, and since no session ended,
// nothing arms the reconnect again.
void tst_ConnectionControl::refusedAttempt()
{
    QFETCH(QString, address);
    QFETCH(QString, port);
    Rig rig;
    QVERIFY(rig.openTcp(rig.tcpPeer.port()));
    QVERIFY(rig.endFromOutside(false));

    QCOMPARE(rig.control.countReconnectAttempt(), 1);
    const QString attemptPort = port.isEmpty() ? rig.tcpPeer.port() : port;
    QVERIFY_THROWS_EXCEPTION(Error, rig.control.reopenTcp(address, attemptPort));

    QCOMPARE(rig.link.state(), wsClosed);
    QCOMPARE(rig.control.reconnectState().reconnect_count, 1);
    QTest::qWait(50);
    QCOMPARE(rig.closed, 1);
    QVERIFY(!rig.control.reconnectTimer().isActive());
    QCOMPARE(rig.tcpPeer.accepted(), 1);
}

// The attempt opens TCP with the texts it is given, carries on the go-round where it was and
// leaves who closed last as it was.
void tst_ConnectionControl::attemptOpensTcpAgain()
{
    Rig rig;
    QVERIFY(rig.openTcp(rig.tcpPeer.port()));
    QCOMPARE(rig.tick({true, false}), QByteArrayList{goRound("000")});
    QVERIFY(rig.endFromOutside(false));
    QVERIFY(rig.armed);

    rig.control.countReconnectAttempt();
    rig.control.reopenTcp(QStringLiteral("127.0.0.1"), rig.tcpPeer.port());
    QCOMPARE(rig.link.proto(), QStringLiteral("tcp"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.state(), wsConnected, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(rig.tcpPeer.accepted(), 2, kWaitMs);
    QCOMPARE(rig.tick({true, false}), QByteArrayList{goRound("001")});
    QTRY_COMPARE_WITH_TIMEOUT(rig.tcpPeer.receivedOn(1), goRound("001"), kWaitMs);
    QVERIFY(!rig.control.reconnectState().user_closed);
    QCOMPARE(rig.control.reconnectState().reconnect_count, 1);
}

void tst_ConnectionControl::tickSends_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<bool>("goRound");
    QTest::addColumn<bool>("pollInputs");
    QTest::addColumn<QByteArrayList>("sent");
    for (const bool udp : {false, true}) {
        const QByteArray tag = udp ? "udp, " : "tcp, ";
        QTest::newRow(tag + "neither job") << udp << false << false << QByteArrayList{};
        QTest::newRow(tag + "poll alone") << udp << false << true << QByteArrayList{kInputs};
        QTest::newRow(tag + "go-round alone")
            << udp << true << false << QByteArrayList{goRound("000")};
        QTest::newRow(tag + "both: the go-round first")
            << udp << true << true << QByteArrayList{goRound("000"), kInputs};
    }
}

// What one tick sends, byte for byte, in a session and outside one.
void tst_ConnectionControl::tickSends()
{
    QFETCH(bool, udp);
    QFETCH(bool, goRound);
    QFETCH(bool, pollInputs);
    QFETCH(QByteArrayList, sent);
    const TickJobs jobs{goRound, pollInputs};
    Rig rig;

    // Idle, opening, and closed by the operator: nothing, whatever the jobs.
    QVERIFY(!rig.control.tickSends(jobs));
    QCOMPARE(rig.tick(jobs), QByteArrayList{});
    if (!udp) {
        rig.control.openTcpByUser(QStringLiteral("127.0.0.1"), rig.tcpPeer.port());
        QCOMPARE(rig.link.state(), wsConnecting);
        QVERIFY(!rig.control.tickSends(jobs));
        QCOMPARE(rig.tick(jobs), QByteArrayList{});
        rig.control.closeByUser();
    }
    QVERIFY(rig.open(udp));

    QCOMPARE(rig.control.tickSends(jobs), !sent.isEmpty());
    QCOMPARE(rig.tick(jobs), sent);
    const QByteArray all = sent.join();
    if (udp)
        QTRY_COMPARE_WITH_TIMEOUT(rig.udpPeer.all(), all, kWaitMs);
    else
        QTRY_COMPARE_WITH_TIMEOUT(rig.tcpPeer.all(), all, kWaitMs);

    rig.control.closeByUser();
    QVERIFY(!rig.control.tickSends(jobs));
    QCOMPARE(rig.tick(jobs), QByteArrayList{});
}

// From an open: all off first, then channel 0 to 11 in turn, and round again; a tick without
// the go-round keeps its place; only the operator's open starts it afresh.
void tst_ConnectionControl::goRoundSequence()
{
    Rig rig;
    QVERIFY(rig.openUdp(rig.udpPeer.port()));
    QByteArrayList masks;
    for (int step = 0; step < 15; ++step) {
        for (const QByteArray &request : rig.tick({true, false}))
            masks << request.mid(30, 3);
        if (step == 3)
            QCOMPARE(rig.tick({false, true}), QByteArrayList{kInputs});
    }
    QCOMPARE(masks.join(' '),
             QByteArray("000 001 002 004 008 010 020 040 080 100 200 400 800 001 002"));

    rig.control.closeByUser();
    QVERIFY(rig.openUdp(rig.udpPeer.port()));
    QCOMPARE(rig.tick({true, false}), QByteArrayList{goRound("000")});
}

// A send that throws ends the tick: the poll after it is not sent and the go-round stays.
void tst_ConnectionControl::failedSendEndsTheTick()
{
    Rig rig;
    QVERIFY(rig.openUdp(rig.udpPeer.port()));
    QByteArrayList tried;
    const auto refuse = [&](const Request &request) {
        tried << QByteArray::fromStdString(request.wire);
        throw Error("refused");
    };
    QVERIFY_THROWS_EXCEPTION(Error, rig.control.tick({true, true}, "pw", refuse));
    QCOMPARE(tried, QByteArrayList{goRound("000")});
    QCOMPARE(rig.tick({true, true}), (QByteArrayList{goRound("000"), kInputs}));
}

void tst_ConnectionControl::framing_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<QByteArrayList>("texts"); // what the reader is given for each read

    const QByteArray z(1, '\0');
    QTest::newRow("tcp, one reply a read")
        << false << QByteArrayList{"input;F0F" + z, "output;001" + z}
        << QByteArrayList{"input;F0F" + z, "output;001" + z};
    QTest::newRow("tcp, a reply cut over two reads")
        << false << QByteArrayList{"input;F0F" + z + "inp", "ut;FFF" + z}
        << QByteArrayList{"input;F0F" + z, "input;FFF" + z};
    QTest::newRow("udp, a datagram is one text")
        << true << QByteArrayList{"input;F0F" + z + "inp", "ut;FFF" + z}
        << QByteArrayList{"input;F0F" + z + "inp", "ut;FFF" + z};
}

void tst_ConnectionControl::framing()
{
    QFETCH(bool, udp);
    QFETCH(QByteArrayList, reads);
    QFETCH(QByteArrayList, texts);
    Rig rig;
    QVERIFY(rig.open(udp));
    QByteArrayList framed;
    for (const QByteArray &read : reads)
        framed << bytes(rig.control.frame(read));
    QCOMPARE(framed, texts);
}

// What a session held back goes to whoever asks once it has ended; a new session starts clean.
void tst_ConnectionControl::heldTail()
{
    const QByteArray z(1, '\0');
    Rig rig;
    QVERIFY(rig.openTcp(rig.tcpPeer.port()));
    QCOMPARE(bytes(rig.control.frame("a;1" + z + "counter3;1")), "a;1" + z);
    QCOMPARE(bytes(rig.control.takeHeldTail()), QByteArray("counter3;1"));
    QCOMPARE(bytes(rig.control.takeHeldTail()), QByteArray());

    QCOMPARE(bytes(rig.control.frame("a;1" + z + "b")), "a;1" + z);
    rig.control.closeByUser();
    QVERIFY(rig.openTcp(rig.tcpPeer.port()));
    QCOMPARE(bytes(rig.control.takeHeldTail()), QByteArray());
    // Nor does the new session know the old one's zero bytes.
    QCOMPARE(bytes(rig.control.frame("x;1")), QByteArray("x;1"));
}

QTEST_GUILESS_MAIN(tst_ConnectionControl)
#include "tst_connectioncontrol.moc"
