// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The device session without a window, over a real link to real peers: what it tells its front
// end and in which order, the reconnect rule, its count and its timer, what a tick of the interval
// timer sends, the framing of received bytes and the masking of echoed passwords.

#include "devicesession.h"
#include "error.h"
#include "leak_support.h"
#include "peer_support.h"
#include "raw_peer.h"
#include "session_settings.h"

#include <QSignalSpy>
#include <QTest>

#include <limits>
#include <memory>
#include <vector>

using namespace conntest;
using namespace karvex;

namespace {

// A session with its peers and a log of what it told, in order: "opening", "connected",
// "connectFailed", "openFailed", "replied", "closed", "reconnecting N".
class Rig
{
public:
    Rig()
    {
        QObject::connect(&session, &DeviceSession::opening, &session,
                         [this] { events << QStringLiteral("opening"); });
        QObject::connect(&session, &DeviceSession::connected, &session,
                         [this] { events << QStringLiteral("connected"); });
        QObject::connect(&session, &DeviceSession::connectFailed, &session,
                         [this](const QString &reason) {
                             events << QStringLiteral("connectFailed");
                             failReasons << reason;
                         });
        QObject::connect(&session, &DeviceSession::openFailed, &session,
                         [this](const QString &message) {
                             events << QStringLiteral("openFailed");
                             failReasons << message;
                         });
        QObject::connect(&session, &DeviceSession::replied, &session,
                         [this](const SessionReply &reply) {
                             events << QStringLiteral("replied");
                             replies.push_back(reply);
                         });
        QObject::connect(&session, &DeviceSession::closed, &session, [this](const SessionEnd &end) {
            events << QStringLiteral("closed");
            ends.push_back(end);
        });
        QObject::connect(
            &session, &DeviceSession::reconnecting, &session,
            [this](std::int32_t count) { events << QStringLiteral("reconnecting %1").arg(count); });
        QObject::connect(
            &session, &DeviceSession::requestSent, &session,
            [this](const Request &request) { sent << QByteArray::fromStdString(request.wire); });
    }

    bool openTcp()
    {
        settings.isUdp = false;
        settings.portText = tcpPeer.port();
        session.openByUser();
        return QTest::qWaitFor([this] { return session.isConnected(); }, kWaitMs);
    }
    bool openUdp()
    {
        settings.isUdp = true;
        settings.portText = udpPeer.port();
        session.openByUser();
        return session.isConnected();
    }
    bool open(bool udp) { return udp ? openUdp() : openTcp(); }
    // The session ends without the operator: the device drops it, or the front end drops it as
    // the network would.
    bool endFromOutside(bool udp)
    {
        const std::size_t before = ends.size();
        if (udp)
            session.drop(QStringLiteral("gone"));
        else
            tcpPeer.dropSession();
        return QTest::qWaitFor([&] { return ends.size() > before; }, kWaitMs);
    }
    // The armed reconnect's attempt, now rather than kReconnectDelay on.
    bool attemptNow()
    {
        QTimer &timer = session.reconnectTimer();
        if (!timer.isActive())
            return false;
        QSignalSpy attempt(&session, &DeviceSession::reconnecting);
        timer.setInterval(1);
        const bool fired = attempt.wait(kWaitMs);
        timer.setInterval(DeviceSession::kReconnectDelay);
        return fired;
    }
    // The device sends `bytes` in the newest session; true once the session has told of a
    // reply since.
    bool deviceSends(bool udp, const QByteArray &bytes)
    {
        const std::size_t before = replies.size();
        if (udp) {
            udpPeer.answer(bytes);
        } else {
            tcpPeer.sessions.back()->write(bytes);
            tcpPeer.sessions.back()->flush();
        }
        return QTest::qWaitFor([&] { return replies.size() > before; }, kWaitMs);
    }
    // The requests one tick handed to the link, as their bytes.
    QByteArrayList tick()
    {
        const qsizetype before = sent.size();
        session.tick();
        return sent.mid(before);
    }
    QByteArrayList shown() const
    {
        QByteArrayList texts;
        for (const SessionReply &reply : replies)
            texts << QByteArray::fromStdString(reply.shown);
        return texts;
    }

    TestSettings settings;
    TcpPeer tcpPeer;
    UdpPeer udpPeer;
    DeviceSession session{settings};
    QStringList events;
    QStringList failReasons;
    std::vector<SessionReply> replies;
    std::vector<SessionEnd> ends;
    QByteArrayList sent;
};

QByteArray goRound(const char *mask)
{
    return QByteArrayLiteral("GET /outputaccess?PW=pw&State=") + mask + '&';
}

const QByteArray kInputs = QByteArrayLiteral("GET /input?PW=pw&");
const QByteArray kZero(1, '\0');

} // namespace

class tst_DeviceSession : public QObject
{
    Q_OBJECT

private slots:
    void intervalFloor_data();
    void intervalFloor();
    void signalsOfASession_data();
    void signalsOfASession();
    void refusedPort();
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
    void udpReconnect();
    void retryLater();
    void retryLaterUdp();
    void openWhileOpenIsRefused();
    void tickSends_data();
    void tickSends();
    void goRoundSequence();
    void failedSendEndsTheTick();
    void severalRequests_data();
    void severalRequests();
    void framing_data();
    void framing();
    void heldTail_data();
    void heldTail();
    void echoMasked_data();
    void echoMasked();
};

void tst_DeviceSession::intervalFloor_data()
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

void tst_DeviceSession::intervalFloor()
{
    QFETCH(int, requested);
    QFETCH(int, interval);
    QCOMPARE(intervalWithFloor(requested), interval);
    QCOMPARE(kIntervalFloorMs, 150);
}

// What a front end hears of one session, in order, and what the closed signal says of its end.
void tst_DeviceSession::signalsOfASession_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("ending"); // "device", "operator" or the reason given to drop()
    QTest::addColumn<bool>("armed");

    QTest::newRow("tcp, the device closes") << false << "device" << true;
    QTest::newRow("tcp, the operator closes") << false << "operator" << false;
    QTest::newRow("tcp, dropped") << false << "no answer for 10 s" << true;
    QTest::newRow("udp, the operator closes") << true << "operator" << false;
    QTest::newRow("udp, dropped") << true << "no answer for 10 s" << false;
}

void tst_DeviceSession::signalsOfASession()
{
    QFETCH(bool, udp);
    QFETCH(QString, ending);
    QFETCH(bool, armed);
    Rig rig;
    QVERIFY(rig.open(udp));
    // A datagram session connects inside the open, yet the front end hears of the open first.
    QCOMPARE(rig.events, (QStringList{"opening", "connected"}));
    rig.session.send(readAllInputs("pw"));
    if (udp)
        QTRY_COMPARE_WITH_TIMEOUT(rig.udpPeer.datagrams.size(), 1, kWaitMs);
    QVERIFY(rig.deviceSends(udp, "input;F0F" + kZero));
    QCOMPARE(rig.shown(), QByteArrayList{"input;F0F" + kZero});
    QCOMPARE(rig.replies.front().reply.kind, Reply::Kind::AllInputs);
    QCOMPARE(rig.replies.front().reply.mask, 0xF0F);
    QVERIFY(rig.replies.front().msecs > 0);

    if (ending == "operator") {
        rig.session.closeByUser();
        QCOMPARE(rig.ends.size(), 1u); // inside the call
    } else if (ending == "device") {
        QVERIFY(rig.endFromOutside(udp));
    } else {
        rig.session.drop(ending);
        QCOMPARE(rig.ends.size(), 1u);
    }
    QCOMPARE(rig.events, (QStringList{"opening", "connected", "replied", "closed"}));
    const SessionEnd &end = rig.ends.front();
    QCOMPARE(end.error, socket_error::kNone);
    QCOMPARE(end.reason, ending == "operator" || ending == "device" ? QString() : ending);
    QVERIFY(end.wasConnected);
    QCOMPARE(end.byUser, ending == "operator");
    QCOMPARE(end.reconnectArmed, armed);
    QVERIFY(!rig.session.isOpen());

    // A session that has ended ends no more.
    rig.session.drop(QStringLiteral("again"));
    rig.session.closeByUser();
    QCOMPARE(rig.ends.size(), 1u);
}

// A port where nothing listens: the connect fails, the session closes at once, and every attempt
// after it is counted and fails the same way.
void tst_DeviceSession::refusedPort()
{
    const rawpeer::RefusedPort refused;
    Rig rig;
    rig.settings.portText = QString::number(refused.port());
    rig.session.openByUser();
    QTRY_COMPARE_WITH_TIMEOUT(rig.ends.size(), 1u, kWaitMs);
    QCOMPARE(rig.events, (QStringList{"opening", "connectFailed", "closed"}));
    const SessionEnd &end = rig.ends.front();
    QVERIFY(!end.wasConnected);
    QVERIFY(!end.byUser);
    QVERIFY(end.reconnectArmed);
    QVERIFY(!rig.failReasons.front().isEmpty());
    QCOMPARE(end.reason, rig.failReasons.front());

    for (int attempt = 1; attempt <= 2; ++attempt) {
        rig.events.clear();
        QVERIFY(rig.attemptNow());
        QTRY_COMPARE_WITH_TIMEOUT(rig.ends.size(), std::size_t(attempt) + 1, kWaitMs);
        QCOMPARE(rig.events, (QStringList{QStringLiteral("reconnecting %1").arg(attempt), "opening",
                                          "connectFailed", "closed"}));
        QVERIFY(rig.ends.back().reconnectArmed);
        QCOMPARE(rig.session.reconnectState().reconnect_count, attempt);
    }
    rig.session.closeByUser(); // nothing open: it only disarms
    QVERIFY(!rig.session.reconnectTimer().isActive());
}

// Who ended the session, over which protocol, with "auto reconnect" on or off: only a session
// that the operator did not close, with the box checked, is opened again, and a UDP session only
// for a front end that reconnects those too.
void tst_DeviceSession::reconnectRule_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<bool>("byOperator");
    QTest::addColumn<bool>("autoReconnect");
    QTest::addColumn<bool>("reconnectsUdp");
    QTest::addColumn<bool>("armed");

    QTest::newRow("tcp, dropped, auto on") << false << false << true << false << true;
    QTest::newRow("tcp, dropped, auto off") << false << false << false << false << false;
    QTest::newRow("tcp, operator closes, auto on") << false << true << true << false << false;
    QTest::newRow("tcp, operator closes, auto off") << false << true << false << false << false;
    // The window's reconnect speaks TCP: it would dial the datagram port.
    QTest::newRow("udp, dropped, auto on") << true << false << true << false << false;
    QTest::newRow("udp, dropped, auto off") << true << false << false << false << false;
    QTest::newRow("udp, operator closes, auto on") << true << true << true << false << false;
    QTest::newRow("udp reconnected, dropped, auto on") << true << false << true << true << true;
    QTest::newRow("udp reconnected, dropped, auto off") << true << false << false << true << false;
    QTest::newRow("udp reconnected, operator closes") << true << true << true << true << false;
}

void tst_DeviceSession::reconnectRule()
{
    QFETCH(bool, udp);
    QFETCH(bool, byOperator);
    QFETCH(bool, autoReconnect);
    QFETCH(bool, reconnectsUdp);
    QFETCH(bool, armed);
    Rig rig;
    rig.settings.reconnect = autoReconnect;
    rig.session.setReconnectsUdp(reconnectsUdp);
    QVERIFY(rig.open(udp));

    if (byOperator) {
        rig.session.closeByUser();
        QCOMPARE(rig.ends.size(), 1u); // inside the call
    } else {
        QVERIFY(rig.endFromOutside(udp));
    }

    QVERIFY(!rig.session.isOpen());
    QCOMPARE(rig.ends.back().reconnectArmed, armed);
    QCOMPARE(rig.session.reconnectTimer().isActive(), armed);
    QCOMPARE(rig.session.reconnectState().user_closed, byOperator);
    QCOMPARE(rig.session.reconnectState().reconnect_count, 0);
}

void tst_DeviceSession::reconnectTimer()
{
    Rig rig;
    const QTimer &timer = rig.session.reconnectTimer();
    QCOMPARE(timer.objectName(), QStringLiteral("Timer2"));
    QVERIFY(timer.isSingleShot());
    QCOMPARE(timer.interval(), 3000);
    QCOMPARE(timer.timerType(), Qt::PreciseTimer);
    QVERIFY(!timer.isActive());
    QCOMPARE(rig.session.link().objectName(), QStringLiteral("WSocket1"));

    QVERIFY(rig.open(false));
    QVERIFY(rig.endFromOutside(false));
    QVERIFY(timer.isActive());
    // Armed again while armed: the countdown runs on, it does not start over.
    QTest::qWait(200);
    QVERIFY(rig.session.retryLater());
    QVERIFY2(timer.remainingTime() <= 2850, qPrintable(QString::number(timer.remainingTime())));
}

// Set by the operator's close, cleared by the operator's TCP open only.
void tst_DeviceSession::userClosedAcrossOpens()
{
    Rig rig;
    const ReconnectState &state = rig.session.reconnectState();
    QVERIFY(!state.user_closed);
    QVERIFY(rig.openTcp());
    rig.session.closeByUser();
    QVERIFY(state.user_closed);
    QVERIFY(rig.openUdp());
    QVERIFY(state.user_closed);
    QVERIFY(rig.endFromOutside(true));
    QVERIFY(state.user_closed);
    QVERIFY(rig.openTcp());
    QVERIFY(!state.user_closed);
    QVERIFY(rig.endFromOutside(false));
    QVERIFY(rig.ends.back().reconnectArmed);
}

// What the operator asks for last is what happens: an open or a close disarms the reconnect.
void tst_DeviceSession::operatorDisarms()
{
    Rig rig;
    for (const char *step : {"tcp open", "udp open", "close"}) {
        QVERIFY(rig.openTcp());
        QVERIFY(rig.endFromOutside(false));
        QVERIFY2(rig.session.reconnectTimer().isActive(), step);
        if (QByteArray(step) == "tcp open") {
            QVERIFY(rig.openTcp());
        } else if (QByteArray(step) == "udp open") {
            QVERIFY(rig.openUdp());
        } else {
            const std::size_t before = rig.ends.size();
            rig.session.closeByUser(); // nothing is open: no closed signal
            QCOMPARE(rig.ends.size(), before);
        }
        QVERIFY2(!rig.session.reconnectTimer().isActive(), step);
        if (rig.session.isOpen())
            rig.session.closeByUser();
    }
}

// Each attempt is counted as the timer fires, once per arming; a UDP open leaves the count, the
// operator's TCP open starts it again.
void tst_DeviceSession::reconnectCount()
{
    Rig rig;
    const ReconnectState &state = rig.session.reconnectState();
    QVERIFY(rig.openTcp());
    for (int attempt = 1; attempt <= 2; ++attempt) {
        QVERIFY(rig.endFromOutside(false));
        QVERIFY(rig.attemptNow());
        QCOMPARE(rig.events.last(), QStringLiteral("opening"));
        QVERIFY(rig.events.contains(QStringLiteral("reconnecting %1").arg(attempt)));
        QVERIFY(!rig.session.reconnectTimer().isActive());
        QCOMPARE(state.reconnect_count, attempt);
        QTRY_VERIFY_WITH_TIMEOUT(rig.session.isConnected(), kWaitMs);
    }

    rig.session.closeByUser();
    QVERIFY(rig.openUdp());
    QCOMPARE(state.reconnect_count, 2);
    rig.session.closeByUser();
    QVERIFY(rig.openTcp());
    QCOMPARE(state.reconnect_count, 0);
}

void tst_DeviceSession::reconnectCountSaturates()
{
    ReconnectState state;
    QCOMPARE(state.countAttempt(), 1);
    state.reconnect_count = std::numeric_limits<std::int32_t>::max() - 1;
    QCOMPARE(state.countAttempt(), std::numeric_limits<std::int32_t>::max());
    QCOMPARE(state.countAttempt(), std::numeric_limits<std::int32_t>::max());
    QCOMPARE(state.reconnect_count, std::numeric_limits<std::int32_t>::max());
}

void tst_DeviceSession::refusedAttempt_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::newRow("address emptied") << ""
                                     << "";
    QTest::newRow("port not a number") << "127.0.0.1"
                                       << "no-such-port";
}

// An attempt whose open is refused at once tells so as openFailed after its count; no session
// began, so nothing arms the reconnect again.
void tst_DeviceSession::refusedAttempt()
{
    QFETCH(QString, address);
    QFETCH(QString, port);
    Rig rig;
    QVERIFY(rig.openTcp());
    QVERIFY(rig.endFromOutside(false));

    rig.settings.addressText = address;
    if (!port.isEmpty())
        rig.settings.portText = port;
    rig.events.clear();
    QVERIFY(rig.attemptNow());
    QCOMPARE(rig.events, (QStringList{"reconnecting 1", "openFailed"}));
    QVERIFY(!rig.failReasons.back().isEmpty());
    QVERIFY(!rig.session.isOpen());
    QCOMPARE(rig.session.reconnectState().reconnect_count, 1);
    QTest::qWait(50);
    QCOMPARE(rig.ends.size(), 1u);
    QVERIFY(!rig.session.reconnectTimer().isActive());
    QCOMPARE(rig.tcpPeer.accepted(), 1);
}

// The attempt opens TCP with the settings as they are now, carries on the go-round where it was
// and leaves who closed last as it was.
void tst_DeviceSession::attemptOpensTcpAgain()
{
    Rig rig;
    rig.settings.jobs = {true, false};
    QVERIFY(rig.openTcp());
    QCOMPARE(rig.tick(), QByteArrayList{goRound("000")});
    QVERIFY(rig.endFromOutside(false));
    QVERIFY(rig.ends.back().reconnectArmed);

    // The operator chose UDP meanwhile: the window's attempt still speaks TCP.
    rig.settings.isUdp = true;
    QVERIFY(rig.attemptNow());
    QCOMPARE(rig.session.link().proto(), QStringLiteral("tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(rig.session.isConnected(), kWaitMs);
    QCOMPARE(rig.events.mid(rig.events.size() - 3),
             (QStringList{"reconnecting 1", "opening", "connected"}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.tcpPeer.accepted(), 2, kWaitMs);
    QCOMPARE(rig.tick(), QByteArrayList{goRound("001")});
    QTRY_COMPARE_WITH_TIMEOUT(rig.tcpPeer.receivedOn(1), goRound("001"), kWaitMs);
    QVERIFY(!rig.session.reconnectState().user_closed);
    QCOMPARE(rig.session.reconnectState().reconnect_count, 1);
}

// A front end that reconnects UDP sessions too gets a UDP session again, opened as the
// operator's UDP open does, go-round included.
void tst_DeviceSession::udpReconnect()
{
    Rig rig;
    rig.session.setReconnectsUdp(true);
    rig.settings.jobs = {true, false};
    QVERIFY(rig.openUdp());
    QCOMPARE(rig.tick(), QByteArrayList{goRound("000")});
    QCOMPARE(rig.tick(), QByteArrayList{goRound("001")});
    QVERIFY(rig.endFromOutside(true));
    QVERIFY(rig.ends.back().reconnectArmed);
    QCOMPARE(rig.ends.back().reason, QStringLiteral("gone"));

    rig.events.clear();
    QVERIFY(rig.attemptNow());
    QCOMPARE(rig.events, (QStringList{"reconnecting 1", "opening", "connected"}));
    QCOMPARE(rig.session.link().proto(), QStringLiteral("udp"));
    QVERIFY(rig.session.isConnected());
    QCOMPARE(rig.tick(), QByteArrayList{goRound("000")});
    QTRY_COMPARE_WITH_TIMEOUT(rig.udpPeer.datagrams.size(), 3, kWaitMs);
    QVERIFY(!rig.session.reconnectState().user_closed);
}

// A front end whose first open failed keeps trying by the same rule.
void tst_DeviceSession::retryLater()
{
    Rig rig;
    rig.settings.reconnect = false;
    QVERIFY(!rig.session.retryLater());
    QVERIFY(!rig.session.reconnectTimer().isActive());

    rig.settings.reconnect = true;
    rig.settings.portText = rig.tcpPeer.port();
    QVERIFY(rig.session.retryLater());
    QVERIFY(rig.session.reconnectTimer().isActive());
    QVERIFY(rig.attemptNow());
    QTRY_VERIFY_WITH_TIMEOUT(rig.session.isConnected(), kWaitMs);
    QCOMPARE(rig.events, (QStringList{"reconnecting 1", "opening", "connected"}));

    // Once the operator has closed, the rule says no.
    rig.session.closeByUser();
    QVERIFY(!rig.session.retryLater());
    QVERIFY(!rig.session.reconnectTimer().isActive());
}

// A UDP open that failed (its local port taken) is tried again only by a front end that
// reconnects UDP sessions; the attempt opens UDP.
void tst_DeviceSession::retryLaterUdp()
{
    Rig rig;
    auto holder = std::make_unique<QUdpSocket>();
    QVERIFY(holder->bind(QHostAddress::AnyIPv4, 0));
    rig.settings.isUdp = true;
    rig.settings.portText = rig.udpPeer.port();
    rig.settings.localPortText = QString::number(holder->localPort());
    QVERIFY_THROWS_EXCEPTION(Error, rig.session.openByUser());
    QVERIFY(!rig.session.isOpen());
    QVERIFY(rig.events.isEmpty());
    QVERIFY(!rig.session.retryLater());
    QVERIFY(!rig.session.reconnectTimer().isActive());

    rig.session.setReconnectsUdp(true);
    QVERIFY(rig.session.retryLater());
    holder.reset();
    QVERIFY(rig.attemptNow());
    QCOMPARE(rig.events, (QStringList{"reconnecting 1", "opening", "connected"}));
    QCOMPARE(rig.session.link().proto(), QStringLiteral("udp"));
}

// An open while a session is open is refused; the session goes on as it was.
void tst_DeviceSession::openWhileOpenIsRefused()
{
    Rig rig;
    QVERIFY(rig.openTcp());
    QVERIFY(rig.deviceSends(false, "a;1" + kZero + "counter3;"));
    QVERIFY_THROWS_EXCEPTION(Error, rig.session.openByUser());
    QCOMPARE(rig.events, (QStringList{"opening", "connected", "replied"}));
    QVERIFY(rig.session.isConnected());
    // The reply cut over two reads is still read whole.
    QVERIFY(rig.deviceSends(false, "17" + kZero));
    QCOMPARE(rig.shown(), (QByteArrayList{"a;1" + kZero, "counter3;17" + kZero}));
    rig.session.closeByUser();
    QVERIFY(rig.ends.back().wasConnected);
}

void tst_DeviceSession::tickSends_data()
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
void tst_DeviceSession::tickSends()
{
    QFETCH(bool, udp);
    QFETCH(bool, goRound);
    QFETCH(bool, pollInputs);
    QFETCH(QByteArrayList, sent);
    Rig rig;
    rig.settings.jobs = {goRound, pollInputs};

    // Idle, opening, and closed by the operator: nothing, whatever the jobs.
    QVERIFY(!rig.session.tickSends());
    QCOMPARE(rig.tick(), QByteArrayList{});
    if (!udp) {
        rig.settings.portText = rig.tcpPeer.port();
        rig.session.openByUser();
        QCOMPARE(rig.session.link().state(), wsConnecting);
        QVERIFY(!rig.session.tickSends());
        QCOMPARE(rig.tick(), QByteArrayList{});
        rig.session.closeByUser();
    }
    QVERIFY(rig.open(udp));

    QCOMPARE(rig.session.tickSends(), !sent.isEmpty());
    QCOMPARE(rig.tick(), sent);
    const QByteArray all = sent.join();
    if (udp)
        QTRY_COMPARE_WITH_TIMEOUT(rig.udpPeer.all(), all, kWaitMs);
    else
        QTRY_COMPARE_WITH_TIMEOUT(rig.tcpPeer.all(), all, kWaitMs);

    rig.session.closeByUser();
    QVERIFY(!rig.session.tickSends());
    QCOMPARE(rig.tick(), QByteArrayList{});
}

// From an open: all off first, then channel 0 to 11 in turn, and round again; a tick without
// the go-round keeps its place; only the operator's open starts it afresh.
void tst_DeviceSession::goRoundSequence()
{
    Rig rig;
    QVERIFY(rig.openUdp());
    QByteArrayList masks;
    for (int step = 0; step < 15; ++step) {
        rig.settings.jobs = {true, false};
        for (const QByteArray &request : rig.tick())
            masks << request.mid(30, 3);
        if (step == 3) {
            rig.settings.jobs = {false, true};
            QCOMPARE(rig.tick(), QByteArrayList{kInputs});
        }
    }
    QCOMPARE(masks.join(' '),
             QByteArray("000 001 002 004 008 010 020 040 080 100 200 400 800 001 002"));

    rig.session.closeByUser();
    QVERIFY(rig.openUdp());
    rig.settings.jobs = {true, false};
    QCOMPARE(rig.tick(), QByteArrayList{goRound("000")});
}

// A send that throws ends the tick: the poll after it is not sent and the go-round stays.
void tst_DeviceSession::failedSendEndsTheTick()
{
    Rig rig;
    rig.settings.jobs = {true, true};
    QVERIFY(rig.openUdp());
    // The go-round step no longer fits one datagram; the poll alone still would.
    const qsizetype fitsPollOnly = DeviceLink::kMaxDatagram - qsizetype(kInputs.size() - 2);
    rig.settings.passwordText.assign(static_cast<std::size_t>(fitsPollOnly), 'p');
    QVERIFY(readAllInputs(rig.settings.passwordText).wire.size() <=
            std::size_t(DeviceLink::kMaxDatagram));
    QVERIFY_THROWS_EXCEPTION(Error, rig.session.tick());
    QCOMPARE(rig.sent, QByteArrayList{});
    QVERIFY(rig.session.isConnected());

    rig.settings.passwordText = "pw";
    QCOMPARE(rig.tick(), (QByteArrayList{goRound("000"), kInputs}));
}

void tst_DeviceSession::severalRequests_data()
{
    addProtocolRows();
}

// A poll's requests at once: the same bytes in order over TCP, a datagram each over UDP, and each
// told of.
void tst_DeviceSession::severalRequests()
{
    QFETCH(bool, udp);
    Rig rig;
    QVERIFY(rig.open(udp));
    const std::vector<Request> poll{readAllInputs("pw"), readAllOutputs("pw"),
                                    readCounter(3, "pw")};
    rig.session.send(poll);
    const QByteArrayList wires{kInputs, "GET /output?PW=pw&", "GET /counter3?PW=pw&"};
    QCOMPARE(rig.sent, wires);
    if (udp)
        QTRY_COMPARE(rig.udpPeer.datagrams, wires);
    else
        QTRY_COMPARE(rig.tcpPeer.all(), wires.join());
}

void tst_DeviceSession::framing_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QByteArrayList>("reads");
    QTest::addColumn<QByteArrayList>("shown"); // one text a reply told of
    QTest::addColumn<QList<int>>("inputs");    // the masks of the input replies read

    QTest::newRow("tcp, one reply a read")
        << false << QByteArrayList{"input;F0F" + kZero, "output;001" + kZero}
        << QByteArrayList{"input;F0F" + kZero, "output;001" + kZero} << QList<int>{0xF0F};
    QTest::newRow("tcp, a reply cut over two reads")
        << false << QByteArrayList{"input;F0F" + kZero + "inp", "ut;FFF" + kZero}
        << QByteArrayList{"input;F0F" + kZero, "input;FFF" + kZero} << QList<int>{0xF0F, 0xFFF};
    QTest::newRow("tcp, several replies in one read")
        << false << QByteArrayList{"input;001" + kZero + "input;002" + kZero}
        << QByteArrayList{"input;001" + kZero, "input;002" + kZero} << QList<int>{1, 2};
    QTest::newRow("udp, a datagram is one text")
        << true << QByteArrayList{"input;F0F" + kZero + "inpu", "t;FFF" + kZero}
        << QByteArrayList{"input;F0F" + kZero, "inpu", "t;FFF" + kZero} << QList<int>{0xF0F};
}

void tst_DeviceSession::framing()
{
    QFETCH(bool, udp);
    QFETCH(QByteArrayList, reads);
    QFETCH(QByteArrayList, shown);
    QFETCH(QList<int>, inputs);
    Rig rig;
    QVERIFY(rig.open(udp));
    if (udp) {
        rig.session.send(readAllInputs("pw"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.udpPeer.datagrams.size(), 1, kWaitMs);
    }
    for (const QByteArray &read : reads)
        QVERIFY(rig.deviceSends(udp, read));
    QTRY_COMPARE_WITH_TIMEOUT(rig.shown(), shown, kWaitMs);
    QList<int> read;
    for (const SessionReply &reply : rig.replies) {
        if (reply.reply.kind == Reply::Kind::AllInputs)
            read << reply.reply.mask;
    }
    QCOMPARE(read, inputs);
}

void tst_DeviceSession::heldTail_data()
{
    QTest::addColumn<bool>("byOperator");
    QTest::newRow("the operator closes") << true;
    QTest::newRow("the device closes") << false;
}

// What a session held back waiting for the rest of a reply is told of as received when the
// session ends, before its end; a new session starts clean.
void tst_DeviceSession::heldTail()
{
    QFETCH(bool, byOperator);
    Rig rig;
    QVERIFY(rig.openTcp());
    QVERIFY(rig.deviceSends(false, "a;1" + kZero + "counter3;1"));
    QCOMPARE(rig.shown(), QByteArrayList{"a;1" + kZero});
    if (byOperator)
        rig.session.closeByUser();
    else
        QVERIFY(rig.endFromOutside(false));
    QCOMPARE(rig.events, (QStringList{"opening", "connected", "replied", "replied", "closed"}));
    QCOMPARE(rig.shown(), (QByteArrayList{"a;1" + kZero, "counter3;1"}));
    QCOMPARE(rig.replies.back().reply.kind, Reply::Kind::None);

    // Nor does the new session know the old one's zero bytes.
    QVERIFY(rig.openTcp());
    QVERIFY(rig.deviceSends(false, "x;1"));
    QCOMPARE(rig.shown().last(), QByteArray("x;1"));
    rig.session.closeByUser();
    QCOMPARE(rig.shown().last(), QByteArray("x;1"));
}

void tst_DeviceSession::echoMasked_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QByteArray>("sentWith"); // the password of a request sent first, if any
    QTest::addColumn<QByteArrayList>("echo"); // what the device sends, a read or datagram each
    QTest::addColumn<QByteArray>("shown");    // all that is shown, the session's end included

    for (const bool udp : {false, true}) {
        const QByteArray tag = udp ? "udp, " : "tcp, ";
        QTest::newRow(tag + "split echo of the password the settings give")
            << udp << QByteArray() << QByteArrayList{"GET /input?PW=s3", "cr3tPW&" + kZero}
            << "GET /input?PW=********&" + kZero;
        QTest::newRow(tag + "late echo of the password sent before")
            << udp << QByteArray("old-s3cr3t")
            << QByteArrayList{"GET /input?pw=old-s3cr3t&" + kZero}
            << "GET /input?pw=**********&" + kZero;
        QTest::newRow(tag + "cut off by the session's end")
            << udp << QByteArray() << QByteArrayList{"GET /input?Pw=s3cr"}
            << QByteArray("GET /input?Pw=****");
    }
}

// The password in what the device sends is masked across reads and datagrams, for every password
// sent in the session and the one the settings give now, up to the session's end.
void tst_DeviceSession::echoMasked()
{
    QFETCH(bool, udp);
    QFETCH(QByteArray, sentWith);
    QFETCH(QByteArrayList, echo);
    QFETCH(QByteArray, shown);
    Rig rig;
    rig.settings.passwordText = sentWith.isEmpty() ? "s3cr3tPW" : sentWith.toStdString();
    QVERIFY(rig.open(udp));
    rig.session.send(readAllInputs(rig.settings.passwordText));
    if (udp)
        QTRY_COMPARE_WITH_TIMEOUT(rig.udpPeer.datagrams.size(), 1, kWaitMs);
    rig.settings.passwordText = "s3cr3tPW";
    for (const QByteArray &piece : echo)
        QVERIFY(rig.deviceSends(udp, piece));
    rig.session.closeByUser();
    QCOMPARE(rig.events.last(), QStringLiteral("closed"));
    QCOMPARE(rig.shown().join(), shown);
    for (const QByteArray &text : rig.shown() + QByteArrayList{shown}) {
        const QByteArray leak = leaktest::pieceIn(text, {QByteArray("s3cr3tPW"), sentWith});
        QVERIFY2(leak.isEmpty(), leak.constData());
    }
}

QTEST_GUILESS_MAIN(tst_DeviceSession)
#include "tst_devicesession.moc"
