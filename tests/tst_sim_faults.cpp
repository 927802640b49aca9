// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The simulator's faults, each switched on alone, against plain sockets.
#include "tst_sim_support.h"

#include "channels.h"
#include "replyreader.h"

#include <QTest>

using namespace karvex;
using namespace karvex::sim;
using namespace simtest;

namespace {

// An empty password fits the servers here that set none. The reply is `input;`, three hex digits
// and a NUL, 10 bytes; an `output;` reply has 11. The lengths given to QByteArray below add up
// from these, and they must be given, since a literal with NULs in it would otherwise end at the
// first.
QByteArray in()
{
    return wire(readAllInputs(""));
}

// Leaves all but the faults at their defaults. A test that also needs a fixed input mask or a
// password changes the returned copy before it starts the server.
SimOptions withFaults(const Faults &faults)
{
    SimOptions options;
    options.faults = faults;
    return options;
}

} // namespace

// Each test starts servers of its own, so outputs, counters and sessions never carry over from one
// test to the next.
class TestSimFaults : public QObject
{
    Q_OBJECT

private slots:
    void dropAfterRequests();
    void refuseAfterDrop();
    void refuseAtStart();
    void splitReplies();
    void coalesceReplies();
    void splitPairsJoinInTheClientFramer();
    void delayKeepsOrder();
    void unaskedReplies();
    void garbageReadsAsNoReply();
    void floodTcp();
    void floodUdp();
    void faultsForEndsThem();
    void restartOnRequest();
    void stuckOutput();
    void pulsesBetweenReads();
};

void TestSimFaults::dropAfterRequests()
{
    Faults faults;
    faults.dropAfter = 2;
    const auto server = startServer(withFaults(faults));
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    // One write holds all three requests, so the third is on its way before the drop. Two replies
    // of 10 bytes make the 20 expected.
    client.send(in() + in() + in());
    QVERIFY(client.waitForClose());
    QCOMPARE(client.received,
             QByteArray("input;000\0input;000\0", 20)); // the third goes unanswered

    // Each session gets its own count.
    TcpClient next(server->tcpPort());
    QVERIFY(next.connected());
    // One request stays below the limit of two. A count carried over from the first session would
    // close this one.
    next.send(in());
    QVERIFY(next.waitForReplies(1));
    QCOMPARE(next.socket.state(), QAbstractSocket::ConnectedState);
}

void TestSimFaults::refuseAfterDrop()
{
    Faults faults;
    faults.dropAfter = 1;
    faults.refuseForMs = 1500;
    const auto server = startServer(withFaults(faults));
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    client.send(in());
    QVERIFY(client.waitForClose());
    // Checked without waiting: once the client sees the drop, the port must already be closed, or
    // a client that reconnects at once would get in.
    QVERIFY(!server->acceptingTcp());

    TcpClient refused(server->tcpPort());
    // The spy has to exist before the event loop runs again, as wait() counts only signals that
    // come while it waits.
    QSignalSpy errors(&refused.socket, &QAbstractSocket::errorOccurred);
    QVERIFY(errors.wait(kWaitMs));
    QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(),
             QAbstractSocket::ConnectionRefusedError);

    QTRY_VERIFY_WITH_TIMEOUT(server->acceptingTcp(), kWaitMs);
    TcpClient later(server->tcpPort());
    QVERIFY(later.connected());
    // The limit is still one request a session, so this session can ask for no more than this.
    later.send(in());
    QVERIFY(later.waitForReplies(1));
}

void TestSimFaults::refuseAtStart()
{
    // With no drop set, refuseAtStart is what makes the refusal time run from the start of the
    // server.
    Faults faults;
    faults.refuseForMs = 1000;
    faults.refuseAtStart = true;
    const auto server = startServer(withFaults(faults));
    QVERIFY(!server->acceptingTcp());
    QVERIFY(server->tcpPort() != 0); // the port is known before it is open
    QTRY_VERIFY_WITH_TIMEOUT(server->acceptingTcp(), kWaitMs);
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
}

void TestSimFaults::splitReplies()
{
    Faults faults;
    faults.split = true;
    const auto server = startServer(withFaults(faults));
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    // Channel 4 is bit 4, so the mask reads 010.
    client.send(wire(switchOutput(4, true, "")));
    QVERIFY(client.waitForReplies(1));
    QCOMPARE(client.received, QByteArray("output;010\0", 11));
    // The 11 bytes are cut at 11 / 2 = 5: `outpu`, then `t;010` with its NUL.
    QCOMPARE(client.reads.size(), 2);
    QCOMPARE(client.reads.first(), QByteArray("outpu"));

    // Over UDP the halves are two datagrams.
    UdpClient udp(server->udpPort());
    udp.send(in());
    QVERIFY(udp.waitForReplies(1));
    // Ten bytes cut at 5. The input reads 010 because by default the inputs follow the outputs,
    // and this is the device switched over TCP above.
    QCOMPARE(udp.datagrams, QByteArrayList({"input", QByteArray(";010\0", 5)}));
}

void TestSimFaults::coalesceReplies()
{
    Faults faults;
    faults.coalesce = true;
    const auto server = startServer(withFaults(faults));
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    // Two writes, yet one read is expected: the first reply is held until the second joins it, 11
    // + 10 = 21 bytes.
    client.send(wire(switchOutput(0, true, "")));
    client.send(in());
    QVERIFY(client.waitForReplies(2));
    QCOMPARE(client.reads, QByteArrayList({QByteArray("output;001\0input;001\0", 21)}));

    // A reply with no partner still goes out, alone.
    client.send(in());
    // The count covers all that was received so far: the pair and this one, in two reads.
    QVERIFY(client.waitForReplies(3));
    QCOMPARE(client.reads.size(), 2);

    UdpClient udp(server->udpPort());
    udp.send(in() + in());
    QVERIFY(udp.waitForReplies(2));
    QCOMPARE(udp.datagrams, QByteArrayList({QByteArray("input;001\0input;001\0", 20)}));
}

void TestSimFaults::splitPairsJoinInTheClientFramer()
{
    // Coalesced and split, every read that ends inside a reply holds a whole one before it, so
    // the client's framer hands on whole replies only.
    Faults faults;
    faults.split = true;
    faults.coalesce = true;
    const auto server = startServer(withFaults(faults));
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    for (unsigned channel = 0; channel < 4; ++channel)
        client.send(wire(switchOutput(channel, true, "")));
    // Four replies make two pairs of 22 bytes. Cut in half, a pair would break at byte 11, exactly
    // between its replies, and the framer would have nothing to join; the next check shows that
    // the cut falls elsewhere.
    QVERIFY(client.waitForReplies(4));
    QVERIFY(!client.reads.first().endsWith('\0')); // a read did end inside a reply

    // One framer serves all the reads, since it keeps the unfinished end of one read until the
    // next brings the rest.
    ReplyFramer framer;
    QStringList framed;
    for (const QByteArray &read : client.reads) {
        QVERIFY2(read.count('\0') >= 1, read.constData());
        const std::string whole = framer.feed(read.toStdString());
        // The namespace is needed: inside this class the plain name means the test slot
        // splitReplies().
        for (const std::string_view text : karvex::splitReplies(whole))
            framed << QString::fromLatin1(text.data(), qsizetype(text.size()));
    }
    // Channels 0 to 3 add the bits 1, 2, 4 and 8, so the masks run 001, 003, 007, 00F. Each framed
    // text keeps its closing NUL.
    QCOMPARE(framed, QStringList({QStringLiteral("output;001") + QChar(0),
                                  QStringLiteral("output;003") + QChar(0),
                                  QStringLiteral("output;007") + QChar(0),
                                  QStringLiteral("output;00F") + QChar(0)}));
}

void TestSimFaults::delayKeepsOrder()
{
    Faults faults;
    faults.delayMs = 50;
    // Split as well, so that the halves of four replies are all under delay at once. Each reply
    // has a different mask, so a swap or a mixed-up half shows in the 44 bytes.
    faults.split = true;
    const auto server = startServer(withFaults(faults));
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    for (unsigned channel = 0; channel < 4; ++channel)
        client.send(wire(switchOutput(channel, true, "")));
    QVERIFY(client.waitForReplies(4));
    QCOMPARE(client.received, QByteArray("output;001\0output;003\0output;007\0output;00F\0", 44));
}

void TestSimFaults::unaskedReplies()
{
    Faults faults;
    faults.unaskedMs = 50;
    SimOptions options = withFaults(faults);
    options.device.pattern = InputPattern::Fixed;
    // Inputs 11, 9, 3 and 2 on, a mask that no output here could have caused.
    options.device.fixedMask = 0xA0C;
    const auto server = startServer(options);

    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    QVERIFY(client.waitForReplies(3)); // nothing asked
    // Only the first 30 bytes are compared, as the timer may have added more by now.
    QCOMPARE(client.received.left(30), QByteArray("input;A0C\0input;A0C\0input;A0C\0", 30));

    // A UDP peer is known once it has sent something.
    UdpClient udp(server->udpPort());
    udp.send(wire(readAllOutputs("")));
    QVERIFY(udp.waitForReplies(3));
    // The answer has to come first, because the server has no address to send to until the request
    // arrives. The unasked replies follow it.
    QCOMPARE(udp.datagrams.first(), QByteArray("output;000\0", 11));
    QCOMPARE(udp.datagrams.at(1), QByteArray("input;A0C\0", 10));
}

void TestSimFaults::garbageReadsAsNoReply()
{
    Faults faults;
    faults.garbageMs = 20;
    const auto server = startServer(withFaults(faults));
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    // Nothing has been asked yet, so all that is counted here is garbage.
    QVERIFY(client.waitForReplies(10));
    client.send(in());
    // Waits for the text and not for a count, which the garbage keeps raising.
    QVERIFY(waitUntil(&client.socket, &QIODevice::readyRead,
                      [&] { return client.received.contains("input;000"); }));

    // The client's reader finds nothing in the garbage and the real reply intact.
    const std::string received = client.received.toStdString();
    int replyCount = 0;
    for (const std::string_view piece : karvex::splitReplies(received)) {
        const Reply reply = parseReply(piece);
        if (reply.kind != Reply::Kind::None) {
            QCOMPARE(reply.kind, Reply::Kind::AllInputs);
            QCOMPARE(reply.mask, 0);
            ++replyCount;
        }
    }
    // One request, one reply. A higher count would mean that garbage was read as a reply, and
    // nought that the real one was spoilt by its neighbours.
    QCOMPARE(replyCount, 1);
}

void TestSimFaults::floodTcp()
{
    // Well past 4096, so that the three hex digits wrap several times: flood reply 4095 reads FFF
    // and 4096 reads 000 again.
    constexpr int kFlood = 20000;
    Faults faults;
    faults.flood = kFlood;
    const auto server = startServer(withFaults(faults));
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    client.send(wire(readAllOutputs("")));
    // One more than the flood, for the answer itself; the longer wait allows for the amount.
    QVERIFY(client.waitForReplies(kFlood + 1, 30000));
    QCOMPARE(client.received.count('\0'), kFlood + 1);

    // The answer first, then the flood, numbered so that a loss or a swap shows.
    const QByteArrayList replies = client.received.split('\0');
    QCOMPARE(replies.first(), QByteArray("output;000"));
    for (int i = 0; i < kFlood; ++i) {
        const QByteArray expected = "input;" + QByteArray::fromStdString(mask_text(i % 4096));
        if (replies.at(i + 1) != expected)
            QFAIL(qPrintable(QStringLiteral("flood reply %1 is %2").arg(i).arg(replies.at(i + 1))));
    }
}

void TestSimFaults::floodUdp()
{
    // Below 4096, so the numbers never wrap and can be required to rise.
    constexpr int kFlood = 200;
    Faults faults;
    faults.flood = kFlood;
    const auto server = startServer(withFaults(faults));
    UdpClient udp(server->udpPort());
    udp.send(in());
    QVERIFY(udp.waitForReplies(2));
    QCOMPARE(udp.datagrams.first(), QByteArray("input;000\0", 10));
    // The reply to a later request comes after the flood. Datagrams may be lost, but none is
    // added or out of order, and only the first request set a flood off.
    udp.send(wire(readAllOutputs("")));
    QVERIFY(waitUntil(&udp.socket, &QIODevice::readyRead,
                      [&] { return udp.received.contains("output;000"); }));
    QCOMPARE(udp.datagrams.back(), QByteArray("output;000\0", 11));
    // Leaves out the answer in front and the later reply at the end.
    const QByteArrayList flood = udp.datagrams.mid(1, udp.datagrams.size() - 2);
    QVERIFY(flood.size() <= kFlood);
    // Below the first number, 0, so that the flood may start with it.
    int last = -1;
    for (const QByteArray &datagram : flood) {
        QVERIFY(datagram.startsWith("input;") && datagram.endsWith('\0'));
        // The digits follow the six characters of `input;`: 0C7 is 199, the last of the 200.
        const int number = datagram.mid(6, 3).toInt(nullptr, 16);
        // Strictly rising lets a lost datagram pass as a gap, but not a repeated or a swapped one.
        QVERIFY(number > last);
        last = number;
    }
}

void TestSimFaults::faultsForEndsThem()
{
    Faults faults;
    faults.dropAfter = 1;
    // The first session has to connect and be dropped within this second, while the faults still
    // hold.
    faults.faultsForS = 1;
    const auto server = startServer(withFaults(faults));
    TcpClient dropped(server->tcpPort());
    QVERIFY(dropped.connected());
    dropped.send(in());
    QVERIFY(dropped.waitForClose());

    QTRY_VERIFY_WITH_TIMEOUT(!server->faults().any(), kWaitMs);
    TcpClient kept(server->tcpPort());
    QVERIFY(kept.connected());
    // Three requests against a limit of one: the session could not outlive them if the drop were
    // still on.
    kept.send(in() + in() + in());
    QVERIFY(kept.waitForReplies(3));
    QCOMPARE(kept.socket.state(), QAbstractSocket::ConnectedState);
}

namespace {

// Writes a request by hand, with an empty password, for a name that is not among the client's own
// requests.
QByteArray named(const char *name)
{
    return QByteArray("GET /") + name + "?PW=&";
}

} // namespace

// The device starts again as after a power cycle, while the session stays; without the fault
// the name is one the device does not have.
void TestSimFaults::restartOnRequest()
{
    Faults faults;
    faults.restartRequest = true;
    const auto server = startServer(withFaults(faults));
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    // On, off and on again: input 2 follows and rises twice, so its counter reads 2. This gives
    // the restart both an output and a count to clear.
    client.send(wire(switchOutput(2, true, "")) + wire(switchOutput(2, false, "")) +
                wire(switchOutput(2, true, "")) + wire(readCounter(2, "")));
    QVERIFY(client.waitForReplies(4));
    QVERIFY2(client.received.endsWith(QByteArray("counter2;2\0", 11)), client.received);
    // Emptied so that the next wait counts from nought and the comparison sees the four new
    // replies alone.
    client.received.clear();
    // All in one write, so the reads after the restart show its effect within the same session: 10
    // + 11 + 11 + 10 = 42 bytes.
    client.send(named("restart") + wire(readAllOutputs("")) + wire(readCounter(2, "")) + in());
    QVERIFY(client.waitForReplies(4));
    QCOMPARE(client.received, QByteArray("restart;1\0output;000\0counter2;0\0input;000\0", 42));
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);

    // A wrong password restarts nothing.
    SimOptions guarded = withFaults(faults);
    // The request carries an empty password, which no longer matches, so it is denied although the
    // fault is on.
    guarded.password = "pw";
    const auto other = startServer(guarded);
    UdpClient udp(other->udpPort());
    udp.send(named("restart"));
    QVERIFY(udp.waitForReplies(1));
    QCOMPARE(udp.datagrams.first(), QByteArray("auth;denied\0", 12));

    const auto plain = startServer(SimOptions{});
    UdpClient asked(plain->udpPort());
    asked.send(named("restart"));
    QVERIFY(asked.waitForReplies(1));
    QCOMPARE(asked.datagrams.first(), QByteArray("unknown;restart\0", 16));
}

// The read-back is the truth: the stuck output shows off, the others follow.
void TestSimFaults::stuckOutput()
{
    Faults faults;
    faults.stuckOutput = 3;
    const auto server = startServer(withFaults(faults));
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    // Channel 3 is bit 008. Setting 0A9 asks for channels 7, 5, 3 and 0; without the stuck one
    // that leaves 0A1. The very first reply reads 000 for the same reason: it tells the state, not
    // what was asked.
    client.send(wire(switchOutput(3, true, "")) + wire(setAllOutputs("", "0A9")) +
                wire(readAllOutputs("")) + in());
    QVERIFY(client.waitForReplies(4));
    QCOMPARE(client.received, QByteArray("output;000\0output;0A1\0output;0A1\0input;0A1\0", 43));
    // Its input never rises, so its counter never counts.
    QCOMPARE(server->device().counter(3), 0u);
    // Input 0 rose once, when the whole mask was set.
    QCOMPARE(server->device().counter(0), 1u);
}

// Pulses too short for any read: the counters count them, the inputs never show them; an input
// that is on does not pulse.
void TestSimFaults::pulsesBetweenReads()
{
    Faults faults;
    faults.pulseMs = 20;
    SimOptions options = withFaults(faults);
    options.device.pattern = InputPattern::Fixed;
    // Input 0 is on from the start and stays on, so it has no rise to count; the others are off
    // and free to pulse.
    options.device.fixedMask = 0x001;
    const auto server = startServer(options);
    QTRY_VERIFY_WITH_TIMEOUT(server->device().counter(5) >= 5, kWaitMs);
    QCOMPARE(server->device().counter(0), 0u);
    QCOMPARE(server->device().inputs(), 0x001);
    TcpClient client(server->tcpPort());
    QVERIFY(client.connected());
    client.send(in() + wire(readCounter(5, "")));
    QVERIFY(client.waitForReplies(2));
    QVERIFY2(client.received.startsWith(QByteArray("input;001\0counter5;", 19)), client.received);
    // The digits start after 10 bytes of input reply and 9 of `counter5;`, and the last byte is
    // the NUL. The count may have grown since the wait, hence no exact value; text that is no
    // number gives 0 and fails.
    QVERIFY(client.received.mid(19).chopped(1).toUInt() >= 5);
}

// No window is needed, but the sockets and timers need the event loop of the application this sets
// up.
QTEST_GUILESS_MAIN(TestSimFaults)
#include "tst_sim_faults.moc"
