// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The Modbus server on a free port against Debian's mbpoll and raw sockets, serving a model the
// test feeds; the device's side of a write is the test's too: it sees the request and sends the
// read-back it wants.
#include "mbpoll_support.h"
#include "modbusserver.h"
#include "model_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

using namespace karvex;
using namespace karvex::bridge;
using mbpolltest::Run;
using modeltest::counterReply;
using modeltest::maskReply;

namespace {

// Runs a ModbusServer on a local port and plays the device behind it. Before a test, init() feeds
// m_model a session with known inputs, outputs and one counter, then starts a writable server on
// that model. Reads are answered from the model. A write reaches command(), which records the
// request and, if m_readBack is set, later feeds the model the outputs the device would report.
// mbpoll talks to the server as an outside program, while exchange() sends raw bytes and collects
// what comes back.
constexpr int kWaitMs = 10000;

qint64 nowUs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

} // namespace

class TestModbusServer : public QObject
{
    Q_OBJECT

private:
    // The server gets the addresses of m_model and m_config, so they are refilled in place by
    // assignment and declared before m_server, which is therefore destroyed first.
    DeviceModel m_model;
    DeviceConfig m_config;
    std::unique_ptr<ModbusServer> m_server;
    std::vector<Request> m_sent;
    // What the device does with a command: the outputs it reads back, or nothing (no read-back).
    std::optional<std::int32_t> m_readBack;
    bool m_hasSession = true;

    // The server listens on port 0 and the system picks the number, so ask again after every
    // startServer().
    quint16 port() const { return m_server->ports().front(); }

    void startServer(bool writable, int maxClients = 64)
    {
        m_server.reset();
        ModbusConfig config;
        config.listen = {QStringLiteral("127.0.0.1:0")};
        config.writable = writable;
        // One second lets the half-frame row of hostile() see the close within its 5 s wait, yet
        // outlasts the 300 ms pause in frameInPieces().
        config.idleTimeoutS = 1;
        config.maxClients = maxClients;
        m_server = std::make_unique<ModbusServer>(config);
        m_server->addDevice(
            {&m_config, &m_model, [this](const Request &request) { return command(request); }});
    }

    // Called by the server for a write. The model's id for the request goes back to the server;
    // nullopt means that nothing was sent, and nothing is recorded in m_sent.
    std::optional<std::uint64_t> command(const Request &request)
    {
        if (!m_hasSession)
            return std::nullopt;
        m_sent.push_back(request);
        const std::uint64_t id = m_model.requestSent(request, nowUs());
        if (m_readBack) {
            const std::int32_t outputs = *m_readBack;
            // The read-back arrives after command() has returned, as it would over a network, and
            // well inside the model's 300 ms timeout. The read request is entered first so that
            // the reply has something to answer.
            QTimer::singleShot(50, this, [this, outputs] {
                m_model.requestSent(readAllOutputs(""), nowUs());
                m_model.replied(maskReply(Reply::Kind::AllOutputs, outputs), nowUs());
            });
        }
        return id;
    }

    // Walks a new model through a session in its natural order: opening, connected, then the
    // request for each mask before its reply. A mask holds one bit per line: 0x005 sets inputs 0
    // and 2, 0x801 sets outputs 0 and 11.
    void feedOnline()
    {
        m_model = DeviceModel(ModelSettings{.timeout = std::chrono::milliseconds(300)});
        m_model.opening(nowUs());
        m_model.connected(nowUs());
        m_model.requestSent(readAllInputs(""), nowUs());
        m_model.replied(maskReply(Reply::Kind::AllInputs, 0x005), nowUs());
        m_model.requestSent(readAllOutputs(""), nowUs());
        m_model.replied(maskReply(Reply::Kind::AllOutputs, 0x801), nowUs());
        // 4295163909 is 2^32 + 196613, or 0x0000000100030005. Its four 16-bit words are 0, 1, 3
        // and 5, all different, so a wrong word order shows.
        m_model.replied(counterReply(2, "4295163909"), nowUs());
    }

    // mbpoll on unit 1: the options, the server, the values to write last.
    Run mbpoll(const QStringList &arguments) const
    {
        const qsizetype server = arguments.indexOf(QStringLiteral("127.0.0.1"));
        return mbpolltest::mbpoll(port(), 1, arguments.first(server), arguments.mid(server + 1));
    }

    // A raw client's whole exchange: what came back before the server closed or `waitMs` passed.
    QByteArray exchange(QTcpSocket &socket, const QByteArray &bytes, int waitMs = 2000)
    {
        if (socket.state() != QAbstractSocket::ConnectedState) {
            socket.connectToHost(QHostAddress::LocalHost, port());
            if (!socket.waitForConnected(kWaitMs))
                return "not connected";
        }
        socket.write(bytes);
        socket.flush();
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                got += socket.readAll();
                // Nine bytes make the shortest complete answer, an exception: 7 of header, the
                // function and the code. The last readAll() adds whatever else has arrived.
                return socket.state() != QAbstractSocket::ConnectedState || got.size() >= 9;
            },
            waitMs);
        return got + socket.readAll();
    }

private slots:
    void init()
    {
        m_config = DeviceConfig{};
        m_config.name = QStringLiteral("d");
        m_config.password = "pw";
        m_config.counters = {2};
        m_config.modbusUnit = 1;
        m_sent.clear();
        m_readBack.reset();
        m_hasSession = true;
        feedOnline();
        startServer(true);
    }
    void cleanup() { m_server.reset(); }

    void readsWhatTheModelRead_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("values");
        QTest::newRow("coils") << QStringList{"-t", "0", "-r", "0", "-c", "12", "127.0.0.1"}
                               << QStringList{"1", "0", "0", "0", "0", "0",
                                              "0", "0", "0", "0", "0", "1"};
        QTest::newRow("inputs and the load error")
            << QStringList{"-t", "1", "-r", "0", "-c", "13", "127.0.0.1"}
            << QStringList{"1", "0", "1", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"};
        QTest::newRow("status, age")
            << QStringList{"-t", "3", "-r", "0", "-c", "2", "127.0.0.1"} << QStringList{"2", "0"};
        QTest::newRow("counter 2, 64 bits")
            << QStringList{"-t", "3", "-r", "10", "-c", "4", "127.0.0.1"}
            << QStringList{"0", "1", "3", "5"};
        QTest::newRow("counter 2, low 32 bits as one number (mbpoll's -B: high word first)")
            << QStringList{"-t", "3:int", "-B", "-r", "54", "-c", "1", "127.0.0.1"}
            << QStringList{"196613"};
    }
    void readsWhatTheModelRead()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, values);
        const Run run = mbpoll(arguments);
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QCOMPARE(run.values, values);
    }

    void readsRefusedUntilRead()
    {
        m_model.closed(nowUs(), "reset", false);
        Run run = mbpoll({"-t", "1", "-r", "0", "-c", "1", "127.0.0.1"});
        QVERIFY2(run.exitCode != 0 &&
                     run.output.contains(QStringLiteral("Target device failed to respond")),
                 qPrintable(run.output));
        // Coil 13 lies past the twelve outputs. The address error is expected even though the
        // device is down, so it takes precedence.
        run = mbpoll({"-t", "0", "-r", "13", "-c", "1", "127.0.0.1"});
        QVERIFY2(run.output.contains(QStringLiteral("Illegal data address")),
                 qPrintable(run.output));
        // The status is the bridge's own: served while the device is down.
        run = mbpoll({"-t", "3", "-r", "0", "-c", "1", "127.0.0.1"});
        QCOMPARE(run.values, QStringList{"5"});
    }

    void writes_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("session");
        QTest::addColumn<int>("readBack"); // -1: none comes
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("answer"); // "" for success, else mbpoll's words
        // Switches coil 3 on, so bit 3 (0x008) of the read-back decides the outcome: 0x809 has it,
        // 0x801 does not.
        const QStringList one{"-t", "0", "-r", "3", "127.0.0.1", "1"};
        QTest::newRow("switch 3 on, read back")
            << true << true << 0x809 << one << "GET /outputaccess3?PW=pw&State=ON&"
            << "";
        // Coils 2 and 3 add 0x00C to the 0x801 already read, giving 0x80D. The other ten outputs
        // travel in the same mask with their last read values.
        QTest::newRow("two coils, the rest as read")
            << true << true << 0x80D << QStringList{"-t", "0", "-r", "2", "127.0.0.1", "1", "1"}
            << "GET /outputaccess?PW=pw&State=080D&"
            << "";
        QTest::newRow("read back shows it off: device failure")
            << true << true << 0x801 << one << "GET /outputaccess3?PW=pw&State=ON&"
            << "Slave device or server failure";
        QTest::newRow("no read back: target failed")
            << true << true << -1 << one << "GET /outputaccess3?PW=pw&State=ON&"
            << "Target device failed to respond";
        QTest::newRow("no session: target failed") << true << false << 0x809 << one << ""
                                                   << "Target device failed to respond";
        QTest::newRow("writable = false: illegal function") << false << true << 0x809 << one << ""
                                                            << "Illegal function";
    }
    void writes()
    {
        QFETCH(bool, writable);
        QFETCH(bool, session);
        QFETCH(int, readBack);
        QFETCH(QStringList, arguments);
        QFETCH(QString, sent);
        QFETCH(QString, answer);
        startServer(writable);
        m_hasSession = session;
        // With -1 m_readBack stays empty, and the model's timeout ends the write.
        if (readBack >= 0)
            m_readBack = readBack;
        // The model's deadline for a read-back is its own to check.
        QTimer deadline;
        connect(&deadline, &QTimer::timeout, this, [this] { m_model.check(nowUs()); });
        // Every 50 ms the model is told the present time, so a write without a read-back is given
        // up soon after its 300 ms.
        deadline.start(50);
        const Run run = mbpoll(arguments);
        QCOMPARE(m_sent.empty() ? QString() : QString::fromStdString(m_sent.front().wire), sent);
        if (answer.isEmpty())
            QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        else
            QVERIFY2(run.exitCode != 0 && run.output.contains(answer), qPrintable(run.output));
    }

    // Bytes no client should send: the answer (hex) or "closed".
    void hostile_data()
    {
        // A frame is transaction id, protocol id and length, two bytes each, then the unit and the
        // PDU; the length counts the unit as well. An exception repeats the ids and the unit and
        // sets the function's top bit: 0x2b comes back as 0xab.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("unknown function")
            << QByteArray::fromHex("000700000002012b") << QByteArray("00070000000301ab01");
        QTest::newRow("unknown unit") << QByteArray::fromHex("000700000006090100000001")
                                      << QByteArray("0007000000030981") + "0a";
        QTest::newRow("protocol id 1")
            << QByteArray::fromHex("000700010006010100000001") << QByteArray("closed");
        QTest::newRow("length 0") << QByteArray::fromHex("000700000000") << QByteArray("closed");
        // 0x012c is 300, while a unit byte and the largest PDU, 253 bytes, make 254. The row with
        // 0x00fe sits on that limit and still gets an answer instead of a close.
        QTest::newRow("length 300") << QByteArray::fromHex("00070000012c") << QByteArray("closed");
        // Length 5 leaves four bytes of PDU where read coils needs five, so half the count is
        // gone: exception 03.
        QTest::newRow("length lies short: the PDU is cut")
            << QByteArray::fromHex("0007000000050101000000")
            << QByteArray("00070000000301810"
                          "3");
        QTest::newRow("long frame: 254 bytes of read coils")
            << QByteArray::fromHex("0007000000fe0101") + QByteArray(252, '\0')
            << QByteArray("000700000003018103");
        QTest::newRow("half a frame, then nothing: idle timeout")
            << QByteArray::fromHex("00070000000601") << QByteArray("closed");
        // Taken as a header, the third and fourth bytes are "T ", or 0x5420, which is not protocol
        // id 0.
        QTest::newRow("a garbage line")
            << QByteArray("GET / HTTP/1.0\r\n\r\n") << QByteArray("closed");
    }
    void hostile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, answer);
        QTcpSocket socket;
        const QByteArray got = exchange(socket, bytes, 5000);
        if (answer == "closed")
            QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        else
            QCOMPARE(got.toHex(), answer);
        // The server goes on serving.
        const Run run = mbpoll({"-t", "3", "-r", "0", "-c", "1", "127.0.0.1"});
        QCOMPARE(run.values, QStringList{"2"});
    }

    void frameInPieces()
    {
        QTcpSocket socket;
        const QByteArray request = QByteArray::fromHex("002a00000006010100000002");
        // Five bytes end in the middle of the length field, so no answer is due. The socket stays
        // open for the rest.
        QCOMPARE(exchange(socket, request.left(5), 300), QByteArray());
        QCOMPARE(exchange(socket, request.mid(5)).toHex(), QByteArray("002a00000004010101"
                                                                      "01"));
        // Two requests in one write: two answers, in order.
        QCOMPARE(exchange(socket, request + request).size(), 20);
    }

    void clientsBounded()
    {
        startServer(true, 4);
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 20; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, port());
            // The system completes the handshake for a listening port, so all 20 connect first;
            // the 16 above the limit are closed afterwards.
            QVERIFY(sockets.back()->waitForConnected(kWaitMs));
        }
        QTRY_COMPARE_WITH_TIMEOUT(std::count_if(sockets.begin(), sockets.end(),
                                                [](const auto &s) {
                                                    s->readAll();
                                                    return s->state() ==
                                                           QAbstractSocket::ConnectedState;
                                                }),
                                  4, kWaitMs);
        QCOMPARE(m_server->clientCount(), 4u);
        // Those in are served; once they go, a new one is let in.
        const QByteArray request = QByteArray::fromHex("000100000006010400000001");
        QCOMPARE(exchange(*sockets.front(), request).size(), 11);
        sockets.clear();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 0u, kWaitMs);
        QCOMPARE(mbpoll({"-t", "3", "-r", "0", "-c", "1", "127.0.0.1"}).values, QStringList{"2"});
    }
};

QTEST_GUILESS_MAIN(TestModbusServer)
#include "tst_modbusserver.moc"
