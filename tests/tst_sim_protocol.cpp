// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The simulator's side of the wire: what it answers to each of the client's requests, how it cuts
// requests out of the stream, and its bounds.
#include "tst_sim_support.h"

#include "channels.h"
#include "requestframer.h"
#include "simdevice.h"

#include <QScopeGuard>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvex;
using namespace karvex::sim;
using namespace simtest;

namespace {

// The default password in the request builders, and the one deviceWithLimit4 gives the simulator.
// A builder called without a password is therefore accepted, and a denied request has to name its
// password.
const std::string kPw = "pw";

// The ways one list of requests is put on the wire. The replies must be the same bytes in the same
// order for each of them, so requests() runs every case once per value.
enum class Delivery
{
    TcpEach,
    TcpOneWrite,
    TcpBytewise,
    UdpEach,
    UdpOneDatagram
};

QByteArray in(std::string_view pw = kPw)
{
    return wire(readAllInputs(pw));
}
QByteArray out()
{
    return wire(readAllOutputs(kPw));
}
QByteArray sw(unsigned n, bool on, std::string_view pw = kPw)
{
    return wire(switchOutput(n, on, pw));
}
// The typed text is not sent as it stands: the framer rows below read "fff" back as the State
// value "0fff". A go-round mask, in contrast, arrives unchanged, "001" as "001".
QByteArray set(std::string_view typed)
{
    return wire(setAllOutputs(kPw, typed));
}
QByteArray step(std::string_view mask)
{
    return wire(goRoundStep(kPw, mask));
}
QByteArray cnt(unsigned n, std::string_view pw = kPw)
{
    return wire(readCounter(n, pw));
}
QByteArray clr(unsigned n)
{
    return wire(clearCounter(n, kPw));
}
QByteArray errclr()
{
    return wire(clearLoadError(kPw));
}

// The replies, each with its terminator.
QByteArray replies(std::initializer_list<const char *> texts)
{
    QByteArray bytes;
    // The terminator is a real zero byte and part of the reply, so "input;000" takes 10 bytes on
    // the wire. Counting zero bytes therefore counts replies, which requests() and
    // clientThatReadsLate() rely on.
    for (const char *text : texts)
        bytes += QByteArray(text) + '\0';
    return bytes;
}

// One line per request the framer found: name, password verdict, State value.
QStringList summary(const std::vector<RequestFramer::Item> &items)
{
    // The result must depend on the stream alone and not on how it was cut, since
    // framerCutAnywhere() compares it with one fixed list for every cut.
    QStringList lines;
    for (const auto &item : items) {
        if (item.kind == RequestFramer::Item::Kind::Ignored) {
            // However the ignored bytes came, one stretch between two requests.
            if (lines.isEmpty() || lines.back() != QLatin1String("ignored"))
                lines << QStringLiteral("ignored");
            continue;
        }
        const ParsedRequest &r = item.request;
        // A request without a State value shows "-", which keeps it apart from one whose State is
        // empty. Reading the inputs with the right password gives "input ok -", switching output
        // 11 on gives "outputaccess11 ok ON".
        lines << QStringLiteral("%1 %2 %3")
                     .arg(QString::fromStdString(r.name), r.passwordOk ? "ok" : "denied",
                          r.state ? QString::fromStdString(*r.state) : "-");
    }
    return lines;
}

SimOptions deviceWithLimit4()
{
    SimOptions options;
    options.password = kPw;
    // The limit is the highest count that still passes: mask 00F has four outputs on and raises
    // nothing, 01F has five and brings "error;1".
    options.device.maxOn = 4;
    return options;
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to fill its table. Tests that need a server start their own, and so does every row of a
// table, so no outputs, counters or load error carry over.
class TestSimProtocol : public QObject
{
    Q_OBJECT

private slots:
    void requests_data();
    void requests();
    void framerCutAnywhere_data();
    void framerCutAnywhere();
    void passwordHoldingAmpersand();
    void oneDeviceForEveryPeer();
    void boundedBuffer_data();
    void boundedBuffer();
    void clientThatReadsLate();
    void inputPatterns_data();
    void inputPatterns();
};

void TestSimProtocol::requests_data()
{
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<QByteArrayList>("sent");
    QTest::addColumn<QByteArray>("expected");

    // Requests to send and the exact bytes that must come back. The inputs mirror the outputs
    // here, so switching an output also drives a counter: 008 then 00C leaves input 3 on
    // throughout and raises input 2 once, and both counters read 1.
    struct Case
    {
        const char *name;
        QByteArrayList sent;
        QByteArray expected;
    };
    // The device allows 4 outputs on; its password is "pw".
    const Case cases[] = {
        {"inputs at start", {in()}, replies({"input;000"})},
        {"outputs at start", {out()}, replies({"output;000"})},
        {"output 11 on", {sw(11, true)}, replies({"output;800"})},
        {"output on, then off", {sw(3, true), sw(3, false)}, replies({"output;008", "output;000"})},
        {"off while off", {sw(5, false)}, replies({"output;000"})},
        {"state in lower case", {"GET /outputaccess2?PW=pw&State=on&"}, replies({"output;004"})},
        {"set, mask typed in lower case", {set("a5")}, replies({"output;0A5"})},
        {"set with the entry emptied", {set("")}, replies({"output;000"})},
        {"set with 8 typed digits keeps the lowest", {set("1000000f")}, replies({"output;00F"})},
        {"go-round step", {step("800")}, replies({"output;800"})},
        {"four on: inputs mirror them, no load error",
         {set("00f"), in()},
         replies({"output;00F", "input;00F"})},
        {"counter counts rising edges",
         {sw(3, true), sw(3, false), sw(3, true), cnt(3)},
         replies({"output;008", "output;000", "output;008", "counter3;2"})},
        {"an input that stays on counts once",
         {set("008"), set("00c"), cnt(3), cnt(2)},
         replies({"output;008", "output;00C", "counter3;1", "counter2;1"})},
        {"counter cleared",
         {sw(3, true), clr(3), cnt(3)},
         replies({"output;008", "counter3;0", "counter3;0"})},
        {"counter 11", {cnt(11)}, replies({"counter11;0"})},
        {"wrong password changes nothing",
         {sw(3, true, "bad"), out()},
         replies({"auth;denied", "output;000"})},
        {"wrong and empty password read nothing",
         {in("bad"), cnt(0, "")},
         replies({"auth;denied", "auth;denied"})},
        {"load error after the output reply", {set("1f")}, replies({"output;01F", "error;1"})},
        {"load error on a fifth switch",
         {set("00f"), sw(4, true)},
         replies({"output;00F", "output;01F", "error;1"})},
        {"load error follows inputs replies",
         {set("1f"), in(), out()},
         replies({"output;01F", "error;1", "input;01F", "error;1", "output;01F"})},
        {"load error stands below the limit",
         {set("1f"), set("001")},
         replies({"output;01F", "error;1", "output;001", "error;1"})},
        {"clearing the load error switches outputs off",
         {set("1f"), errclr(), in()},
         replies({"output;01F", "error;1", "output;000", "input;000"})},
        {"clearing without a load error", {errclr()}, replies({"output;000"})},
        {"unknown request", {"GET /status?PW=pw&"}, replies({"unknown;status"})},
        {"no counter 12", {cnt(12)}, replies({"unknown;counter12"})},
        {"switch to neither ON nor OFF",
         {"GET /outputaccess3?PW=pw&State=MAYBE&"},
         replies({"unknown;State"})},
        {"set with a mask that is not hexadecimal", {set("xyz")}, replies({"unknown;State"})},
        {"bytes before a request are skipped", {"hello" + in()}, replies({"input;000"})},
    };
    const std::pair<Delivery, const char *> deliveries[] = {
        {Delivery::TcpEach, "tcp"},
        {Delivery::TcpOneWrite, "tcp, one write"},
        {Delivery::TcpBytewise, "tcp, byte by byte"},
        {Delivery::UdpEach, "udp"},
        {Delivery::UdpOneDatagram, "udp, one datagram"},
    };
    // Every case is crossed with every delivery. The row name carries both, so a failure shows
    // whether the device's answer or the way of sending is at fault.
    for (const auto &[delivery, how] : deliveries) {
        for (const Case &c : cases)
            QTest::addRow("%s / %s", c.name, how) << delivery << c.sent << c.expected;
    }
}

void TestSimProtocol::requests()
{
    QFETCH(Delivery, delivery);
    QFETCH(QByteArrayList, sent);
    QFETCH(QByteArray, expected);

    // A last request whose reply shows that nothing more came before it.
    sent << QByteArray("GET /sentinel?PW=pw&");
    // The name "sentinel" is no request the device knows, so it is answered with "unknown;" and
    // changes nothing. Because it is sent last, a surplus reply to an earlier request would stand
    // before it and break the comparison.
    expected += replies({"unknown;sentinel"});
    // Replies are counted, not requests, because one request can bring two: a set to 1F gives
    // "output;01F" and "error;1", which with the sentinel makes 3.
    const int count = static_cast<int>(expected.count('\0'));

    // A fresh device for each row, as the expected masks and counters all start from zero.
    const auto server = startServer(deviceWithLimit4());
    QByteArray received;
    if (delivery == Delivery::UdpEach || delivery == Delivery::UdpOneDatagram) {
        UdpClient peer(server->udpPort());
        if (delivery == Delivery::UdpEach) {
            for (const QByteArray &request : sent)
                peer.send(request);
        } else {
            // Several requests in one datagram must each be answered, as they are in a TCP stream.
            peer.send(sent.join());
        }
        QVERIFY(peer.waitForReplies(count));
        // A load error must travel in a datagram of its own, and replies to requests that came in
        // one datagram must not be joined either.
        for (const QByteArray &datagram : peer.datagrams)
            QCOMPARE(datagram.count('\0'), 1); // one reply per datagram
        received = peer.received;
    } else {
        TcpClient peer(server->tcpPort());
        QVERIFY(peer.connected());
        if (delivery == Delivery::TcpEach) {
            for (const QByteArray &request : sent)
                peer.send(request);
        } else if (delivery == Delivery::TcpOneWrite) {
            peer.send(sent.join());
        } else {
            peer.sendBytewise(sent.join());
        }
        QVERIFY(peer.waitForReplies(count));
        received = peer.received;
    }
    QCOMPARE(received, expected);
}

void TestSimProtocol::framerCutAnywhere_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("expected");

    // The same seven requests for any password: five with the right one, then two with "wrong".
    // None of the passwords tried is "wrong", so a single expected list serves all rows.
    const auto build = [](std::string_view pw) {
        return wire(readAllInputs(pw)) + wire(switchOutput(11, true, pw)) +
               wire(setAllOutputs(pw, "fff")) + wire(goRoundStep(pw, "001")) +
               wire(clearCounter(3, pw)) + wire(readAllInputs("wrong")) +
               wire(switchOutput(0, false, "wrong"));
    };
    const QStringList all = {"input ok -",
                             "outputaccess11 ok ON",
                             "outputaccess ok 0fff",
                             "outputaccess ok 001",
                             "counterclear3 ok -",
                             "input denied -",
                             "outputaccess0 denied OFF"};
    // A password may be empty, hold the separator '&', or look like a State field or the start of
    // another request. None of that may move the place where a request ends.
    for (const char *pw : {"", "pw", "a&b", "&&", "x?PW=y&State=ON", "GET /x&", "a&State=1&"})
        QTest::addRow("password \"%s\"", pw) << QByteArray(pw) << build(pw) << all;
    // The stray "GET" is the hard part: it could begin a request until the next byte turns out to
    // be 'G' and not a space. It must then be dropped without losing the real request that starts
    // at that 'G'.
    QTest::newRow("bytes between requests")
        << QByteArray("pw") << QByteArray("xx" + in() + "GET" + out() + "\r\n" + in())
        << QStringList{"ignored", "input ok -", "ignored", "output ok -", "ignored", "input ok -"};
    // After "PW=a&" the password "a&b" is still possible. The next byte is the 'G' of the second
    // request and not 'b', which settles the first as denied, and that 'G' must still open the
    // second.
    QTest::newRow("a wrong password that starts like the right one")
        << QByteArray("a&b") << QByteArray("GET /input?PW=a&" + wire(readAllInputs("a&b")))
        << QStringList{"input denied -", "input ok -"};
}

void TestSimProtocol::framerCutAnywhere()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, expected);

    const std::string bytes = stream.toStdString();
    // Cut once at every place, then byte by byte: every way must read the same requests.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        RequestFramer framer(password.toStdString());
        auto items = framer.feed(std::string_view(bytes).substr(0, cut));
        for (auto &item : framer.feed(std::string_view(bytes).substr(cut)))
            items.push_back(std::move(item));
        QCOMPARE(summary(items), expected);
        // The streams end with a complete request, so nothing may be left waiting. A leftover here
        // would be put in front of whatever a client sends next.
        QCOMPARE(framer.pendingSize(), std::size_t{0});
    }
    RequestFramer framer(password.toStdString());
    std::vector<RequestFramer::Item> items;
    for (const char byte : bytes) {
        // The view points at a loop variable that is gone after this pass, so whatever the framer
        // needs later it must have copied.
        for (auto &item : framer.feed(std::string_view(&byte, 1)))
            items.push_back(std::move(item));
    }
    QCOMPARE(summary(items), expected);
}

void TestSimProtocol::passwordHoldingAmpersand()
{
    const std::string pw = "a&b=c&";
    SimOptions options;
    options.password = pw;
    const auto server = startServer(options);
    QStringList log;
    server->setLog([&](const QString &line) { log << line; });

    // The third request is the tricky one. Its password "a&b=c" plus the closing '&' spells the
    // right password "a&b=c&", only the closing '&' of that one is missing. The byte after it
    // decides: it is the 'G' of the fourth request, so the third is denied.
    const QByteArray requests = wire(switchOutput(2, true, pw)) + wire(readAllOutputs(pw)) +
                                wire(readAllInputs("a&b=c")) + wire(readAllInputs(pw));
    const QByteArray expected = replies({"output;004", "output;004", "auth;denied", "input;004"});

    TcpClient whole(server->tcpPort());
    QVERIFY(whole.connected());
    whole.send(requests);
    QVERIFY(whole.waitForReplies(4));
    QCOMPARE(whole.received, expected);

    // Output 2 is still on from the first client. Switching it on again gives 004 once more, so
    // the same expected bytes hold for both clients.
    TcpClient bytewise(server->tcpPort());
    QVERIFY(bytewise.connected());
    bytewise.sendBytewise(requests);
    QVERIFY(bytewise.waitForReplies(4));
    QCOMPARE(bytewise.received, expected);

    // One line per request and per reply, and never the password.
    QCOMPARE(log.filter(QStringLiteral(" <- ")).size(), 8);
    // Four requests from each of two clients, each with one reply, make 8.
    QCOMPARE(log.filter(QStringLiteral(" -> ")).size(), 8);
    // This covers the denied request as well: its password "a&b=c" also holds "a&b", so a wrong
    // password must be masked like the right one.
    QVERIFY(log.filter(QStringLiteral("a&b")).isEmpty());
    // Without this check the one above would also pass if requests were logged without their text.
    QVERIFY(!log.filter(QStringLiteral("GET /outputaccess2?PW=******&State=ON&")).isEmpty());
}

void TestSimProtocol::oneDeviceForEveryPeer()
{
    SimOptions options;
    options.password = kPw;
    const auto server = startServer(options);
    TcpClient first(server->tcpPort());
    TcpClient second(server->tcpPort());
    UdpClient udpA(server->udpPort());
    UdpClient udpB(server->udpPort());
    QVERIFY(first.connected());
    QVERIFY(second.connected());

    first.send(set("0c3"));
    // Each reply is awaited before another peer sends. Requests on different sockets have no order
    // among themselves, and the expected masks depend on one.
    QVERIFY(first.waitForReplies(1));
    second.send(out());
    QVERIFY(second.waitForReplies(1));
    QCOMPARE(second.received, replies({"output;0C3"}));

    // Switching output 0 off turns 0C3 into 0C2. The mask was set over TCP and is changed over
    // UDP, so both must reach the same device.
    udpA.send(sw(0, false));
    QVERIFY(udpA.waitForReplies(1));
    udpB.send(in());
    QVERIFY(udpB.waitForReplies(1));
    QCOMPARE(udpA.received, replies({"output;0C2"}));
    QCOMPARE(udpB.received, replies({"input;0C2"}));
    QCOMPARE(first.received, replies({"output;0C3"})); // replies go to the asker only
}

void TestSimProtocol::boundedBuffer_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("closed");

    // The password never gets its closing '&', so the framer can neither finish the request nor
    // reject it, and only the bound on waiting bytes ends it.
    QTest::newRow("a request that never ends")
        << QByteArray("GET /input?PW=" + QByteArray(5000, 'x')) << true;
    QTest::newRow("bytes that start no request") << QByteArray(5000, 'z') << true;
    // The 4000 ignored bytes and the request together stay under the bound, while 5000 bytes go
    // over it. A change of the bound has to keep between these, or the rows must change with it.
    QTest::newRow("under the bound, then a request")
        << QByteArray(QByteArray(4000, 'z') + in()) << false;
}

void TestSimProtocol::boundedBuffer()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, closed);

    SimOptions options;
    options.password = kPw;
    const auto server = startServer(options);
    TcpClient peer(server->tcpPort());
    QVERIFY(peer.connected());
    peer.send(sent);
    if (closed) {
        QVERIFY(peer.waitForClose());
        // The connection is dropped without a reply, not even a denial.
        QVERIFY(peer.received.isEmpty());
        // The client can see the close before the server has removed the session, so the count is
        // polled and not read once.
        QTRY_COMPARE(server->sessionCount(), 0);
    } else {
        QVERIFY(peer.waitForReplies(1));
        QCOMPARE(peer.received, replies({"input;000"}));
        QCOMPARE(peer.socket.state(), QAbstractSocket::ConnectedState);
    }
}

void TestSimProtocol::clientThatReadsLate()
{
    // A client that asks and asks and does not read: once enough replies wait for it the server
    // takes no more of its requests, so what waits stays bounded; once the client reads, every
    // reply comes, in order. A raw socket with small buffers, so that they fill soon.
    SimOptions options;
    options.password = kPw;
    const auto server = startServer(options);
    // The socket must not block: the server is served by the event loop that the loops below pump
    // on this thread, and a blocked send or receive would stop both sides.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    // The sizes are set before connecting, because the receive window is agreed on while the
    // connection is set up.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server->tcpPort());
    ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);

    // The block holds whole requests, so starting over at its beginning continues the stream
    // without a seam.
    const QByteArray requests = in().repeated(4096);
    qint64 sent = 0;
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    // Any byte accepted restarts the clock. 300 ms without one means that the buffers on the way
    // are full and the server has stopped reading.
    while (sinceProgress.elapsed() < 300) {
        // A send may take only part of what is offered, so the remainder of sent by the block size
        // gives the place to go on from. A full buffer, or a connection not yet made, returns -1,
        // counts as no progress and is tried again.
        const ssize_t n = ::send(fd, requests.constData() + sent % requests.size(),
                                 static_cast<std::size_t>(requests.size() - sent % requests.size()),
                                 MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            sinceProgress.restart();
        }
        // The loop ends only when sending stalls. A server that kept reading would keep it running
        // for good, so the total is capped.
        QVERIFY2(sent < 32 * 1024 * 1024, "the server read on and on");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QVERIFY(sent > 0);
    // Longer than the server waits for the rest of an unfinished request: while it does not read,
    // the request its last read cut in two waits in the socket, not on the client.
    QTest::qWait(SimServer::kStallMs + 300);

    // The division drops the unfinished request at the end: three and a half requests sent make 3
    // replies of 10 bytes, the nine characters of "input;000" and the terminator.
    const qint64 expected = sent / in().size() * 10; // a request cut short is never answered
    QByteArray received;
    QDeadlineTimer deadline(kWaitMs);
    while (received.size() < expected && !deadline.hasExpired()) {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            received.append(buffer, n);
        // Reading makes room, but the server can write more replies and take up the remaining
        // requests only when its events are processed here.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QCOMPARE(received.size(), expected);
    QVERIFY(received == replies({"input;000"}).repeated(expected / 10));
}

void TestSimProtocol::inputPatterns_data()
{
    QTest::addColumn<int>("pattern");
    QTest::addColumn<uint>("seed");
    QTest::addColumn<QStringList>("expected"); // inputs at start, then after each of 13 steps

    const auto walk = [] {
        QStringList masks;
        // Thirteen steps go once round the twelve masks and one further: step 12 is back at the
        // first mask and step 13 at the second, so the wrap is covered.
        for (int i = 0; i <= 13; ++i)
            masks << QString::fromStdString(mask_text(io_mask[i % 12]));
        return masks;
    }();
    QTest::newRow("walk") << int(InputPattern::Walk) << 1u << walk;
    QTest::newRow("fixed") << int(InputPattern::Fixed) << 1u
                           << QStringList(14, QStringLiteral("5A5"));
    QTest::newRow("mirror, outputs off")
        << int(InputPattern::Mirror) << 1u << QStringList(14, QStringLiteral("000"));
    // A seed gives the same sequence on every run and every machine.
    QStringList seeded;
    // The C++ standard fixes the output of mt19937 for a seed, whereas the library's distributions
    // may differ between implementations. Hence the plain & 0xFFF, which keeps twelve bits, one
    // for each input. The first draw is the state at start and each step takes exactly one more,
    // so an extra draw in the device would shift the whole list.
    std::mt19937 reference(7);
    for (int i = 0; i <= 13; ++i)
        seeded << QString::fromStdString(mask_text(static_cast<std::int32_t>(reference() & 0xFFF)));
    QTest::newRow("random, seed 7") << int(InputPattern::Random) << 7u << seeded;
}

void TestSimProtocol::inputPatterns()
{
    QFETCH(int, pattern);
    QFETCH(uint, seed);
    QFETCH(QStringList, expected);

    DeviceSettings settings;
    settings.pattern = static_cast<InputPattern>(pattern);
    settings.seed = seed;
    // The device is driven directly, without server or framer, so the pattern advances only when
    // step() is called here.
    SimDevice device(settings);
    ParsedRequest readInputs;
    readInputs.name = "input";
    readInputs.passwordOk = true;

    QStringList seen;
    std::array<std::uint32_t, 12> rises{};
    // The start value is the baseline: inputs that are on from the beginning have not risen. With
    // the fixed pattern 5A5 every counter must therefore stay at 0.
    std::int32_t previous = device.inputs();
    for (int i = 0; i <= 13; ++i) {
        if (i > 0)
            device.step();
        const auto answer = device.answer(readInputs);
        // Exactly one reply, so no load error may follow the inputs: nothing switches an output on
        // in this test.
        QCOMPARE(answer.size(), std::size_t{1});
        seen << QString::fromStdString(answer[0]).remove(QStringLiteral("input;"));
        for (std::size_t c = 0; c < 12; ++c)
            rises[c] += channelSet(device.inputs() & ~previous, c) ? 1 : 0;
        previous = device.inputs();
    }
    QCOMPARE(seen, expected);
    // The counters saw every rising edge, and no other.
    for (std::size_t c = 0; c < 12; ++c)
        QCOMPARE(device.counter(c), rises[c]);
}

// Creates a QCoreApplication, which gives the sockets and timed waits their event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestSimProtocol)
#include "tst_sim_protocol.moc"
