// karvexctl, the program itself, run as a user runs it: against karvex-sim over TCP and UDP, and
// against small peers in this process where a device must answer wrongly or not at all.
#include "raw_peer.h"
#include "sim_process.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <csignal>
#include <functional>
#include <memory>

using simtest::SimProcess;

namespace {

constexpr int kRunMs = 15000;

// Holds '&' and '?', where a reader that cuts requests would cut it.
const QString kSecret = QStringLiteral("Qz7&x?Kw9");

QProcessEnvironment environmentWith(const std::optional<QString> &password)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("KARVEX_PASSWORD"));
    if (password)
        environment.insert(QStringLiteral("KARVEX_PASSWORD"), *password);
    return environment;
}

struct Result
{
    int status = -1; // -1: did not end by itself, or not with an exit
    QByteArray out;
    QByteArray err;
};

// Starts karvexctl; the caller waits for it with the event loop running.
void start(QProcess &process, const QStringList &arguments, const QProcessEnvironment &environment)
{
    process.setProcessEnvironment(environment);
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(QStringLiteral(KARVEXCTL_PATH), arguments);
}

Result finish(QProcess &process)
{
    Result result;
    const bool ended =
        QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, kRunMs);
    if (!ended) {
        process.kill();
        process.waitForFinished(kRunMs);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.status = process.exitCode();
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Runs karvexctl to its end. The event loop runs meanwhile, so that a peer in this process answers.
Result run(const QStringList &arguments,
           const QProcessEnvironment &environment = environmentWith(std::nullopt),
           const QByteArray &input = {})
{
    QProcess process;
    start(process, arguments, environment);
    if (!process.waitForStarted(kRunMs))
        return {};
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    return finish(process);
}

QString at(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// The device arguments for a simulator over TCP or UDP. UDP takes a free local port, so that
// tests running side by side do not meet on the default one.
QStringList deviceOf(const SimProcess &sim, bool udp)
{
    if (udp)
        return {"--udp", "--local-port", "0", "-H", at(sim.udpPort)};
    return {"-H", at(sim.tcpPort)};
}

QList<QByteArray> linesOf(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Every piece of five characters or more: a leak of part of the password counts too.
QString leakIn(const QByteArray &text, const QString &secret)
{
    for (qsizetype length = 5; length <= secret.size(); ++length) {
        for (qsizetype from = 0; from + length <= secret.size(); ++from) {
            if (QString::fromUtf8(text).contains(secret.mid(from, length)))
                return secret.mid(from, length);
        }
    }
    return {};
}

// One line of watch: its time, its device and what it says.
struct WatchLine
{
    QDateTime time;
    QString device;
    QString what;
};

std::optional<WatchLine> watchLine(const QByteArray &line)
{
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) (127\.0\.0\.1:\d+) (\S.*)$)"));
    const auto match = form.match(QString::fromUtf8(line));
    if (!match.hasMatch())
        return std::nullopt;
    WatchLine result{QDateTime::fromString(match.captured(1), Qt::ISODateWithMs), match.captured(2),
                     match.captured(3)};
    if (!result.time.isValid())
        return std::nullopt;
    return result;
}

// The channels that came on, in order, in lines "input N on" of one device.
QList<int> inputsTurnedOn(const QList<WatchLine> &lines, const QString &device)
{
    static const QRegularExpression on(QStringLiteral(R"(^input (\d+) on$)"));
    QList<int> channels;
    for (const WatchLine &line : lines) {
        const auto match = on.match(line.what);
        if (line.device == device && match.hasMatch())
            channels << match.captured(1).toInt();
    }
    return channels;
}

// The walk moves one channel further each step. Polled faster than it walks, every step shows;
// a machine that stalls the watch for longer than a step sees a few at once, never a step back.
bool walksForward(const QList<int> &channels)
{
    for (qsizetype i = 1; i < channels.size(); ++i) {
        const int step = (channels[i] - channels[i - 1] + 12) % 12;
        if (step < 1 || step > 3)
            return false;
    }
    return true;
}

// A device that answers each request as the test says: for the name after "GET /", the pieces
// to send back, the first at once and each further one 40 ms after the one before; no pieces at
// all closes the session.
class Peer
{
public:
    static constexpr int kPieceMs = 40;
    using Answer = std::function<QList<QByteArray>(const QByteArray &name)>;

    explicit Peer(Answer answer) : m_answer(std::move(answer))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { serve(socket); });
        });
    }

    quint16 port() const { return m_server.serverPort(); }

private:
    void serve(QTcpSocket *socket)
    {
        const QByteArray bytes = socket->readAll();
        for (qsizetype at = bytes.indexOf("GET /"); at >= 0; at = bytes.indexOf("GET /", at + 1)) {
            const qsizetype end = bytes.indexOf('?', at);
            const QList<QByteArray> pieces =
                m_answer(bytes.mid(at + 5, end < 0 ? -1 : end - at - 5));
            if (pieces.isEmpty()) {
                socket->abort();
                return;
            }
            socket->write(pieces.first());
            for (qsizetype k = 1; k < pieces.size(); ++k)
                QTimer::singleShot(int(k) * kPieceMs, socket,
                                   [socket, piece = pieces[k]] { socket->write(piece); });
        }
    }

    QTcpServer m_server;
    Answer m_answer;
};

QByteArray reply(const char *text)
{
    return QByteArray(text) + '\0';
}

// A device that echoes the requests it gets, the way the test says, before it answers them: over
// TCP or UDP, one piece every kPieceMs, in order, so that each piece is a read (or datagram) of
// its own. A request with another password than the one it takes is refused.
class EchoPeer
{
public:
    static constexpr int kPieceMs = 5;
    // The pieces that echo `request`; `previous` is the request before it.
    using Echo =
        std::function<QList<QByteArray>(const QByteArray &request, const QByteArray &previous)>;

    EchoPeer(bool udp, Echo echo, const QByteArray &password, bool answers = true)
        : m_echo(std::move(echo)), m_password(password), m_answers(answers)
    {
        m_drain.setInterval(kPieceMs);
        QObject::connect(&m_drain, &QTimer::timeout, &m_drain, [this] { sendOne(); });
        if (udp) {
            m_udp.bind(QHostAddress::LocalHost, 0);
            QObject::connect(&m_udp, &QUdpSocket::readyRead, &m_udp, [this] {
                while (m_udp.hasPendingDatagrams()) {
                    const QNetworkDatagram datagram = m_udp.receiveDatagram();
                    m_to = [this, datagram](const QByteArray &piece) {
                        m_udp.writeDatagram(piece, datagram.senderAddress(),
                                            quint16(datagram.senderPort()));
                    };
                    serve(datagram.data());
                }
            });
            return;
        }
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                m_to = [socket](const QByteArray &piece) { socket->write(piece); };
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { serve(socket->readAll()); });
            }
        });
    }

    quint16 port() const { return m_udp.localPort() ? m_udp.localPort() : m_server.serverPort(); }
    // The password taken from now on.
    void setPassword(const QByteArray &password) { m_password = password; }
    int refused = 0;

private:
    void serve(const QByteArray &bytes)
    {
        for (qsizetype at = bytes.indexOf("GET /"); at >= 0;) {
            const qsizetype next = bytes.indexOf("GET /", at + 1);
            const QByteArray request = bytes.mid(at, next < 0 ? -1 : next - at);
            m_queue << m_echo(request, m_previous);
            m_previous = request;
            if (m_answers)
                m_queue << answer(request);
            at = next;
        }
        if (!m_drain.isActive())
            m_drain.start();
    }

    QByteArray answer(const QByteArray &request)
    {
        const qsizetype from = request.indexOf("PW=") + 3;
        if (request.mid(from, request.indexOf('&', from) - from) != m_password) {
            ++refused;
            return reply("auth;denied");
        }
        if (request.startsWith("GET /input"))
            return reply("input;00F");
        if (request.startsWith("GET /counter"))
            return request.mid(5, request.indexOf('?') - 5) + ";0" + '\0';
        return reply("output;000");
    }

    void sendOne()
    {
        if (m_queue.isEmpty()) {
            m_drain.stop();
            return;
        }
        const QByteArray piece = m_queue.takeFirst();
        if (!piece.isEmpty() && m_to)
            m_to(piece);
    }

    Echo m_echo;
    QByteArray m_password;
    bool m_answers;
    QTcpServer m_server;
    QUdpSocket m_udp;
    std::function<void(const QByteArray &)> m_to;
    QList<QByteArray> m_queue;
    QByteArray m_previous;
    QTimer m_drain;
};

// The texts of the device that -v showed, one after the other as they came.
QByteArray shownReceived(const QByteArray &err)
{
    QByteArray shown;
    for (const QByteArray &line : linesOf(err)) {
        const qsizetype at = line.indexOf(" < ");
        if (at >= 0)
            shown += line.mid(at + 3);
    }
    return shown;
}

} // namespace

class TestKarvexctl : public QObject
{
    Q_OBJECT

private slots:
    void commands_data();
    void commands();
    void hostNames_data();
    void hostNames();
    void loadErrorReadBack_data();
    void loadErrorReadBack();
    void devicesThatAnswerWrongly_data();
    void devicesThatAnswerWrongly();
    void badInvocations_data();
    void badInvocations();
    void watchSeesWalkingInputs_data();
    void watchSeesWalkingInputs();
    void watchSurvivesDropsAndFailedConnects();
    void watchLoadErrorAndOutputs();
    void watchSeveralDevices_data();
    void watchSeveralDevices();
    void watchEndsOnSignal_data();
    void watchEndsOnSignal();
    void passwordNeverShown();
    void echoedPasswordNeverShown_data();
    void echoedPasswordNeverShown();
    void passwordSources_data();
    void passwordSources();
    void helpAndVersion();
    void completionAndManPageKnowEveryOption();
};

void TestKarvexctl::commands_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<QList<QStringList>>("before");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QByteArray>("out");

    const QStringList fixed0F0{"--inputs", "fixed", "--fixed-mask", "0F0"};
    const QStringList fixed000{"--inputs", "fixed", "--fixed-mask", "000"};
    for (const bool udp : {false, true}) {
        const auto row = [udp](const char *name) {
            return &QTest::newRow(qPrintable(
                (udp ? QStringLiteral("udp: ") : QStringLiteral("tcp: ")) + QLatin1String(name)));
        };
        *row("inputs") << udp << fixed0F0 << QList<QStringList>{} << QStringList{"inputs"}
                       << QByteArray("inputs 0F0 on 4 5 6 7\n");
        *row("inputs, none on") << udp << fixed000 << QList<QStringList>{} << QStringList{"inputs"}
                                << QByteArray("inputs 000 on\n");
        *row("inputs as JSON") << udp << fixed0F0 << QList<QStringList>{}
                               << QStringList{"--json", "inputs"}
                               << QByteArray(R"({"inputs":"0F0","on":[4,5,6,7]})"
                                             "\n");
        *row("outputs at start, JSON")
            << udp << fixed0F0 << QList<QStringList>{} << QStringList{"outputs", "--json"}
            << QByteArray(R"({"outputs":"000","on":[]})"
                          "\n");
        *row("set, lower-case mask")
            << udp << QStringList{} << QList<QStringList>{} << QStringList{"set", "a5"}
            << QByteArray("outputs 0A5 on 0 2 5 7\n");
        *row("set, leading zeros")
            << udp << QStringList{} << QList<QStringList>{} << QStringList{"set", "00000fff"}
            << QByteArray("outputs FFF on 0 1 2 3 4 5 6 7 8 9 10 11\n");
        *row("set 0 after all on") << udp << QStringList{} << QList<QStringList>{{"set", "FFF"}}
                                   << QStringList{"set", "0"} << QByteArray("outputs 000 on\n");
        *row("on 11") << udp << QStringList{} << QList<QStringList>{} << QStringList{"on", "11"}
                      << QByteArray("outputs 800 on 11\n");
        *row("off 0 of all on") << udp << QStringList{} << QList<QStringList>{{"set", "fff"}}
                                << QStringList{"off", "0"}
                                << QByteArray("outputs FFE on 1 2 3 4 5 6 7 8 9 10 11\n");
        // The inputs mirror the outputs; a counter counts its input's rising edges.
        *row("counter") << udp << QStringList{}
                        << QList<QStringList>{{"on", "4"}, {"off", "4"}, {"on", "4"}}
                        << QStringList{"counter", "4"} << QByteArray("counter 4 2\n");
        *row("counter as JSON") << udp << QStringList{} << QList<QStringList>{{"on", "10"}}
                                << QStringList{"--json", "counter", "10"}
                                << QByteArray(R"({"counter":10,"value":1})"
                                              "\n");
        *row("clear-counter") << udp << QStringList{} << QList<QStringList>{{"on", "4"}}
                              << QStringList{"clear-counter", "4"} << QByteArray("counter 4 0\n");
        *row("clear-error") << udp << QStringList{} << QList<QStringList>{{"set", "fff"}}
                            << QStringList{"clear-error"} << QByteArray("outputs 000 on\n");
    }
}

void TestKarvexctl::commands()
{
    QFETCH(bool, udp);
    QFETCH(QStringList, simArguments);
    QFETCH(QList<QStringList>, before);
    QFETCH(QStringList, command);
    QFETCH(QByteArray, out);

    SimProcess sim;
    QVERIFY(sim.start(simArguments + QStringList{"--quiet"}));
    for (const QStringList &step : before)
        QCOMPARE(run(deviceOf(sim, udp) + step).status, 0);
    const Result result = run(deviceOf(sim, udp) + command);
    QCOMPARE(result.out, out);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.status, 0);
    if (command.contains(QStringLiteral("--json")))
        QVERIFY(QJsonDocument::fromJson(result.out).isObject());
}

void TestKarvexctl::hostNames_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp, the port from --port") << true;
}

// A host name resolves; the device keeps the name it was given in what watch prints.
void TestKarvexctl::hostNames()
{
    QFETCH(bool, udp);
    SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--inputs", "fixed", "--fixed-mask", "00A"}));
    const QStringList device =
        udp ? QStringList{"--udp", "--local-port", "0", "-p", QString::number(sim.udpPort),
                          "-H",    "localhost"}
            : QStringList{"-H", QStringLiteral("localhost:%1").arg(sim.tcpPort)};
    const Result inputs = run(device + QStringList{"inputs"});
    QCOMPARE(inputs.out, QByteArray("inputs 00A on 1 3\n"));
    QCOMPARE(inputs.status, 0);
    const Result watched = run(device + QStringList{"watch", "--count", "1"});
    QCOMPARE(watched.status, 0);
    QVERIFY2(watched.out.contains(QStringLiteral(" localhost:%1 inputs 00A on 1 3\n")
                                      .arg(udp ? sim.udpPort : sim.tcpPort)
                                      .toUtf8()),
             watched.out);
}

void TestKarvexctl::loadErrorReadBack_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

// More than four outputs on is a load error; it stands until it is cleared.
void TestKarvexctl::loadErrorReadBack()
{
    QFETCH(bool, udp);
    SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--max-on", "4"}));
    struct Step
    {
        QStringList command;
        QByteArray out;
        int status;
    };
    const QList<Step> steps{
        {{"set", "00f"}, "outputs 00F on 0 1 2 3\n", 0},
        {{"on", "4"}, "outputs 01F on 0 1 2 3 4\nload-error on\n", 1},
        // It stands: the inputs read reports it too, and so does a change that ends the load.
        {{"inputs"}, "inputs 01F on 0 1 2 3 4\nload-error on\n", 1},
        {{"off", "4"}, "outputs 00F on 0 1 2 3\nload-error on\n", 1},
        {{"clear-error"}, "outputs 000 on\n", 0},
        {{"set", "00f"}, "outputs 00F on 0 1 2 3\n", 0},
        {{"--json", "set", "fff"},
         R"({"outputs":"FFF","on":[0,1,2,3,4,5,6,7,8,9,10,11],"load_error":true})"
         "\n",
         1},
    };
    for (const Step &step : steps) {
        const Result result = run(deviceOf(sim, udp) + step.command);
        const QByteArray name = step.command.join(u' ').toUtf8();
        QVERIFY2(result.out == step.out, name + ": " + result.out);
        QVERIFY2(result.status == step.status, name + ": " + result.err);
        QCOMPARE(result.err.contains("the device reports a load error"), step.status == 1);
    }
}

void TestKarvexctl::devicesThatAnswerWrongly_data()
{
    QTest::addColumn<Peer::Answer>("answer");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<int>("status");

    using Pieces = QList<QByteArray>;
    const auto always = [](const Pieces &pieces) {
        return Peer::Answer([pieces](const QByteArray &) { return pieces; });
    };
    const Peer::Answer stuck = always({reply("output;000")});
    QTest::newRow("set: the outputs do not follow")
        << stuck << QStringList{"set", "FFF"} << QByteArray("outputs 000 on\n")
        << QByteArray("the outputs read back as 000, not FFF") << 1;
    QTest::newRow("on: the output does not follow")
        << stuck << QStringList{"on", "3"} << QByteArray("outputs 000 on\n")
        << QByteArray("output 3 reads back off, not on") << 1;
    // Replies are not paired with requests: what answers nothing is passed over.
    QTest::newRow("replies that answer nothing come first")
        << Peer::Answer([](const QByteArray &name) {
               if (name == "input")
                   return Pieces{reply("counter1;5") + reply("x;y") + reply("input5;on") +
                                 reply("output;FFF") + reply("input;00F")};
               return Pieces{reply("output;000")};
           })
        << QStringList{"inputs"} << QByteArray("inputs 00F on 0 1 2 3\n") << QByteArray() << 0;
    QTest::newRow("counter: another counter's reply is passed over")
        << always({reply("counter1;5") + reply("counter11;7")}) << QStringList{"counter", "11"}
        << QByteArray("counter 11 7\n") << QByteArray() << 0;
    QTest::newRow("a counter value that is no number, as JSON")
        << always({reply("counter2;a\"b")}) << QStringList{"--json", "counter", "2"}
        << QByteArray(R"({"counter":2,"value":"A\"B"})"
                      "\n")
        << QByteArray() << 0;
    // The load-error report comes well after the answer, but before the answer to what follows.
    QTest::newRow("inputs: a load error reported late")
        << Peer::Answer([](const QByteArray &name) {
               if (name == "input")
                   return Pieces{reply("input;00F"), reply("error;1")};
               return Pieces{"", "", reply("output;000")};
           })
        << QStringList{"inputs"} << QByteArray("inputs 00F on 0 1 2 3\nload-error on\n")
        << QByteArray("the device reports a load error") << 1;
    QTest::newRow("clear-error: the load error still stands")
        << Peer::Answer([](const QByteArray &name) {
               if (name == "errorclear")
                   return Pieces{reply("output;000"), reply("error;1")};
               return Pieces{"", "", reply("output;000")};
           })
        << QStringList{"clear-error"} << QByteArray("outputs 000 on\nload-error on\n")
        << QByteArray("the device reports a load error") << 1;
    QTest::newRow("silent") << always({""}) << QStringList{"--timeout", "300", "inputs"}
                            << QByteArray()
                            << QByteArray("no answer to GET /input?PW=& within 300 ms\n") << 1;
    QTest::newRow("only replies that answer nothing")
        << always({reply("status;busy")}) << QStringList{"--timeout", "300", "outputs"}
        << QByteArray() << QByteArray("(1 other reply passed over, the last: status;busy)") << 1;
    QTest::newRow("closes before it answers")
        << always({}) << QStringList{"inputs"} << QByteArray()
        << QByteArray("the connection ended before the answer") << 3;
}

void TestKarvexctl::devicesThatAnswerWrongly()
{
    QFETCH(Peer::Answer, answer);
    QFETCH(QStringList, command);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(int, status);

    Peer peer(answer);
    const Result result = run(QStringList{"-H", at(peer.port())} + command);
    QCOMPARE(result.out, out);
    QVERIFY2(result.err.contains(err), result.err);
    QCOMPARE(result.status, status);
}

void TestKarvexctl::badInvocations_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<std::optional<QString>>("password");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    const std::optional<QString> none;
    const auto usage = [&](const char *name, const QStringList &arguments, const char *message) {
        QTest::newRow(name) << arguments << none << 2 << QString::fromUtf8(message);
    };
    usage("nothing", {}, "no command given");
    usage("unknown option", {"-H", "a", "--frob", "inputs"}, "unknown option '--frob'");
    usage("unknown short option", {"-H", "a", "-x", "inputs"}, "unknown option '-x'");
    usage("unknown command", {"-H", "a", "frob"}, "unknown command 'frob'");
    usage("no host", {"inputs"}, "no device given: -H/--host ADDR[:PORT] is required");
    usage("host with two colons", {"-H", "a:1:2", "inputs"}, "is not ADDR[:PORT]");
    usage("host without address", {"-H", ":80", "inputs"}, "has no address");
    usage("address no IPv4 address", {"-H", "1.2.3.256", "inputs"}, "'1.2.3.256' is not an IPv4");
    usage("host port 0", {"-H", "a:0", "inputs"}, "from 1 to 65535, not '0'");
    usage("host port too large", {"-H", "a:65536", "inputs"}, "from 1 to 65535, not '65536'");
    usage("port no number", {"-H", "a", "-p", "http", "inputs"}, "--port needs a whole number");
    usage("option without its value", {"inputs", "-H", "a", "--timeout"},
          "--timeout needs a value");
    usage("flag with a value", {"-H", "a", "--json=yes", "inputs"}, "--json takes no value");
    usage("timeout 0", {"-H", "a", "--timeout", "0", "inputs"}, "--timeout needs a whole number");
    usage("set without mask", {"-H", "a", "set"}, "set needs a MASK");
    usage("mask above FFF", {"-H", "a", "set", "1000"}, "the mask '1000' is not hexadecimal");
    usage("mask not hexadecimal", {"-H", "a", "set", "fg"}, "the mask 'fg' is not hexadecimal");
    usage("mask with 0x", {"-H", "a", "set", "0x1"}, "the mask '0x1' is not hexadecimal");
    usage("output 12", {"-H", "a", "on", "12"}, "the output '12' is not a channel from 0 to 11");
    usage("output -1", {"-H", "a", "off", "-1"}, "the output '-1' is not a channel");
    usage("counter no number", {"-H", "a", "counter", "x"}, "the counter 'x' is not a channel");
    usage("clear-counter without N", {"-H", "a", "clear-counter"}, "clear-counter needs a counter");
    usage("argument too many", {"-H", "a", "inputs", "5"}, "unexpected argument '5'");
    usage("watch option elsewhere", {"-H", "a", "--interval", "200", "inputs"},
          "--interval is an option of watch");
    usage("interval no number", {"-H", "a", "watch", "--interval", "fast"},
          "--interval needs a whole number");
    usage("count and duration", {"-H", "a", "watch", "--count", "1", "--duration", "2"},
          "--count and --duration exclude each other");
    usage("several hosts, not watch", {"-H", "a", "-H", "b", "inputs"},
          "only watch takes several devices");
    usage("one device twice", {"-H", "a", "-H", "a:80", "watch"}, "the device a:80 is given twice");
    usage("local port without UDP", {"-H", "a", "--local-port", "5000", "inputs"},
          "--local-port goes with --udp");
    usage("one local port, several devices",
          {"--udp", "-H", "a", "-H", "b", "--local-port", "5000", "watch"},
          "--local-port 5000 serves one device only");
    usage("password option", {"-H", "a", "--password", "x", "inputs"},
          "there is no --password option: arguments are visible to every user");
    usage("password option with its value", {"-H", "a", "--password=hunter22", "inputs"},
          "KARVEX_PASSWORD or in a file read with --password-file FILE");
    usage("misspelt option with a value", {"-H", "a", "--pasword=hunter22", "inputs"},
          "unknown option '--pasword'\n");
    usage("unreadable password file", {"-H", "a", "--password-file", "/nonexistent/pw", "inputs"},
          "cannot read the password file '/nonexistent/pw'");
    QTest::newRow("password outside Latin-1")
        << QStringList{"-H", "a", "inputs"} << std::optional<QString>(QStringLiteral("p\u20ac55"))
        << 2 << QStringLiteral("holds a character outside Latin-1");

    // Connection failures, with the reason; %closed is a port where nothing listens.
    const auto connection = [&](const char *name, const QStringList &arguments,
                                const char *message) {
        QTest::newRow(name) << arguments << none << 3 << QString::fromUtf8(message);
    };
    connection("refused", {"-H", "127.0.0.1:%closed", "inputs"}, "cannot connect: ");
    connection("name not resolved", {"-H", "no-such-host.invalid", "inputs"},
               "no-such-host.invalid:80: cannot connect: ");
    connection("local UDP port in use",
               {"--udp", "-H", "127.0.0.1", "--local-port", "%busy", "inputs"},
               "cannot connect: Cannot use local UDP port");
    QTest::newRow("UDP, nobody answers")
        << QStringList{"--udp",     "--local-port", "0",     "-H", "127.0.0.1:%closed",
                       "--timeout", "300",          "inputs"}
        << none << 1 << QStringLiteral("no answer to GET /input?PW=& within 300 ms");
}

void TestKarvexctl::badInvocations()
{
    QFETCH(QStringList, arguments);
    QFETCH(std::optional<QString>, password);
    QFETCH(int, status);
    QFETCH(QString, message);

    QUdpSocket busy;
    QVERIFY(busy.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::DontShareAddress));
    const rawpeer::RefusedPort closed;
    for (QString &argument : arguments) {
        argument.replace(QStringLiteral("%closed"), QString::number(closed.port()));
        argument.replace(QStringLiteral("%busy"), QString::number(busy.localPort()));
    }
    const Result result = run(arguments, environmentWith(password));
    QCOMPARE(result.status, status);
    QCOMPARE(result.out, QByteArray());
    const QList<QByteArray> lines = linesOf(result.err);
    QVERIFY2(lines.size() == (status == 2 ? 2 : 1), result.err);
    QVERIFY2(lines[0].startsWith("karvexctl: "), result.err);
    QVERIFY2(QString::fromUtf8(result.err).contains(message), result.err);
    if (status == 2)
        QCOMPARE(lines[1], QByteArray("Usage: karvexctl [options] COMMAND [ARGS]; "
                                      "'karvexctl --help' lists them"));
    QVERIFY(!result.err.contains("hunter22"));
    if (password)
        QVERIFY(leakIn(result.err, *password).isEmpty());
}

void TestKarvexctl::watchSeesWalkingInputs_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<bool>("json");
    QTest::newRow("tcp") << false << false;
    QTest::newRow("udp, JSON") << true << true;
}

void TestKarvexctl::watchSeesWalkingInputs()
{
    QFETCH(bool, udp);
    QFETCH(bool, json);
    SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--inputs", "walk", "--step", "300"}));
    QStringList arguments =
        deviceOf(sim, udp) + QStringList{"watch", "--interval", "100", "--duration", "2.2"};
    if (json)
        arguments << "--json";
    const Result result = run(arguments);
    QCOMPARE(result.status, 0);
    QCOMPARE(result.err, QByteArray());

    // The JSON lines say what the plain ones do; both are checked in the plain form.
    QList<WatchLine> lines;
    for (const QByteArray &text : linesOf(result.out)) {
        if (!json) {
            const auto line = watchLine(text);
            QVERIFY2(line, text);
            lines << *line;
            continue;
        }
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(text, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, text);
        QString what = object.value("event").toString();
        if (what == u"input")
            what += QStringLiteral(" %1 %2")
                        .arg(object.value("input").toInt())
                        .arg(object.value("on").toBool() ? "on" : "off");
        const auto line =
            watchLine(object.value("time").toString().toUtf8() + ' ' +
                      object.value("device").toString().toUtf8() + ' ' + what.toUtf8());
        QVERIFY2(line, text);
        lines << *line;
    }
    const QString device = at(udp ? sim.udpPort : sim.tcpPort);
    QVERIFY(!lines.isEmpty());
    // The first line is the state first read; 100 ms is raised to the floor of 150 ms.
    QVERIFY2(lines[0].what.startsWith(json ? QStringLiteral("inputs") : QStringLiteral("inputs 0")),
             qPrintable(lines[0].what));
    for (const WatchLine &line : lines)
        QCOMPARE(line.device, device);
    const QList<int> turnedOn = inputsTurnedOn(lines, device);
    QVERIFY2(turnedOn.size() >= 4, qPrintable(QString::number(turnedOn.size())));
    QVERIFY(walksForward(turnedOn));
    for (qsizetype i = 1; i < lines.size(); ++i)
        QVERIFY(lines[i - 1].time <= lines[i].time);
}

// The simulator drops every session after its fourth request; a second device is not there at
// all. Neither ends the watch: each is tried again 3 s later.
void TestKarvexctl::watchSurvivesDropsAndFailedConnects()
{
    SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--inputs", "walk", "--step", "200", "--drop-after", "4"}));
    const QString device = at(sim.tcpPort);
    const rawpeer::RefusedPort refused;
    const QString absent = at(refused.port());
    const Result result =
        run({"-H", device, "-H", absent, "watch", "--interval", "150", "--duration", "4.2"});
    QCOMPARE(result.status, 0);

    QList<WatchLine> lines;
    for (const QByteArray &text : linesOf(result.out)) {
        const auto line = watchLine(text);
        QVERIFY2(line, text);
        lines << *line;
    }
    const auto find = [&](const QString &who, const QString &start, qsizetype from = 0) {
        for (qsizetype i = from; i < lines.size(); ++i) {
            if (lines[i].device == who && lines[i].what.startsWith(start))
                return i;
        }
        return qsizetype(-1);
    };
    const qsizetype drop = find(device, QStringLiteral("dropped: "));
    QVERIFY2(drop >= 0, result.out);
    const qsizetype back = find(device, QStringLiteral("reconnected on attempt 1"), drop);
    QVERIFY2(back > drop, result.out);
    const qint64 waited = lines[drop].time.msecsTo(lines[back].time);
    QVERIFY2(waited >= 2900 && waited < 3800, qPrintable(QString::number(waited)));
    // Reading goes on after the reconnect: the walk has moved on meanwhile.
    QVERIFY2(find(device, QStringLiteral("input "), back) > back, result.out);

    const qsizetype failed = find(absent, QStringLiteral("cannot connect: "));
    QVERIFY2(failed >= 0, result.out);
    const qsizetype again = find(absent, QStringLiteral("cannot connect: "), failed + 1);
    QVERIFY2(again > failed, result.out);
    QVERIFY(lines[failed].time.msecsTo(lines[again].time) >= 2900);
}

// Another client raises the load error and clears it while the watch runs.
void TestKarvexctl::watchLoadErrorAndOutputs()
{
    SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--max-on", "2"}));
    const QStringList device = deviceOf(sim, false);
    QCOMPARE(run(device + QStringList{"set", "003"}).status, 0);
    QProcess watch;
    start(watch, device + QStringList{"watch", "--interval", "150", "--outputs"},
          environmentWith(std::nullopt));
    QByteArray out;
    const auto waitFor = [&](const QByteArray &text) {
        return QTest::qWaitFor(
            [&] {
                out += watch.readAllStandardOutput();
                return out.contains(text);
            },
            kRunMs);
    };
    QVERIFY2(waitFor(" outputs 003 on 0 1\n"), out);
    QCOMPARE(run(device + QStringList{"on", "2"}).status, 1);
    QVERIFY2(waitFor(" load-error on\n"), out);
    QCOMPARE(run(device + QStringList{"clear-error"}).status, 0);
    QVERIFY2(waitFor(" load-error off\n"), out);
    watch.terminate();
    QCOMPARE(finish(watch).status, 0);

    QStringList said;
    for (const QByteArray &text : linesOf(out)) {
        const auto line = watchLine(text);
        QVERIFY2(line, text);
        said << line->what;
    }
    // The inputs follow the outputs: the first read of each, then every change. The load-error
    // report follows the inputs reply, and the error is over when a whole poll has gone by
    // without one. (Another client's change may fall between a poll's two requests, so the
    // order of input and output lines is not fixed.)
    QCOMPARE(said.mid(0, 2), (QStringList{"inputs 003 on 0 1", "outputs 003 on 0 1"}));
    QStringList sorted = said;
    sorted.sort();
    QCOMPARE(sorted,
             (QStringList{"input 0 off", "input 1 off", "input 2 off", "input 2 on",
                          "inputs 003 on 0 1", "load-error off", "load-error on", "output 0 off",
                          "output 1 off", "output 2 off", "output 2 on", "outputs 003 on 0 1"}));
    QVERIFY(said.indexOf("load-error on") > said.indexOf("input 2 on"));
    QVERIFY(said.indexOf("load-error on") < said.indexOf("input 0 off"));
    QCOMPARE(said.last(), QStringLiteral("load-error off"));
}

void TestKarvexctl::watchSeveralDevices_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    // UDP without --local-port: every device gets a local port of its own.
    QTest::newRow("udp") << true;
}

void TestKarvexctl::watchSeveralDevices()
{
    QFETCH(bool, udp);
    const QStringList masks{"001", "0F0", "800"};
    std::vector<std::unique_ptr<SimProcess>> sims;
    QStringList arguments{"watch", "--interval", "150", "--count", "2", "--json"};
    if (udp)
        arguments << "--udp";
    for (const QString &mask : masks) {
        sims.push_back(std::make_unique<SimProcess>());
        QVERIFY(sims.back()->start({"--quiet", "--inputs", "fixed", "--fixed-mask", mask}));
        arguments << "-H" << at(udp ? sims.back()->udpPort : sims.back()->tcpPort);
    }
    const Result result = run(arguments);
    QCOMPARE(result.status, 0);
    QCOMPARE(result.err, QByteArray());
    QMap<QString, QString> seen;
    for (const QByteArray &text : linesOf(result.out)) {
        const QJsonObject line = QJsonDocument::fromJson(text).object();
        QCOMPARE(line.value("event").toString(), QStringLiteral("inputs"));
        QVERIFY(!seen.contains(line.value("device").toString()));
        seen.insert(line.value("device").toString(), line.value("inputs").toString());
    }
    QCOMPARE(seen.size(), qsizetype(masks.size()));
    for (std::size_t i = 0; i < sims.size(); ++i)
        QCOMPARE(seen.value(at(udp ? sims[i]->udpPort : sims[i]->tcpPort)), masks[int(i)]);
}

void TestKarvexctl::watchEndsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestKarvexctl::watchEndsOnSignal()
{
    QFETCH(int, signalNumber);
    SimProcess sim;
    QVERIFY(sim.start({"--quiet"}));
    QProcess process;
    start(process, {"-H", at(sim.tcpPort), "watch"}, environmentWith(std::nullopt));
    QVERIFY(QTest::qWaitFor([&] { return process.canReadLine(); }, kRunMs));
    ::kill(static_cast<pid_t>(process.processId()), signalNumber);
    const Result result = finish(process);
    QCOMPARE(result.status, 0);
    QCOMPARE(result.err, QByteArray());
}

// The password goes to the device and nowhere else: not to the output, not to the messages, and
// not to the command line, which every user of the machine can read.
void TestKarvexctl::passwordNeverShown()
{
    SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--max-on", "2"}, simtest::withPassword(kSecret)));
    const QProcessEnvironment environment = environmentWith(kSecret);
    const QStringList device = deviceOf(sim, false);
    const QString masked = QStringLiteral("PW=*********&");

    const Result inputs = run(device + QStringList{"-v", "inputs"}, environment);
    QCOMPARE(inputs.status, 0);
    QVERIFY2(inputs.err.contains("> GET /input?" + masked.toUtf8()), inputs.err);
    const Result set = run(device + QStringList{"--verbose", "set", "fff"}, environment);
    QCOMPARE(set.status, 1); // a load error
    const Result wrong = run(deviceOf(sim, true) + QStringList{"-v", "--timeout", "300", "outputs"},
                             environmentWith(kSecret.left(8) + u'8'));
    QCOMPARE(wrong.status, 4);
    QVERIFY2(wrong.err.contains("< auth;denied"), wrong.err);

    QProcess watch;
    start(watch, device + QStringList{"-v", "watch", "--counters", "--json"}, environment);
    QVERIFY(QTest::qWaitFor([&] { return watch.canReadLine(); }, kRunMs));
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(watch.processId()));
    QVERIFY(commandLine.open(QIODevice::ReadOnly));
    const QByteArray seenByAll = commandLine.readAll();
    QVERIFY(seenByAll.contains("watch"));
    watch.terminate();
    const Result watched = finish(watch);
    QCOMPARE(watched.status, 0);

    for (const Result *result : {&inputs, &set, &wrong, &watched}) {
        QVERIFY2(leakIn(result->out + result->err, kSecret).isEmpty(), result->out + result->err);
        QVERIFY(leakIn(result->out + result->err, kSecret.left(8) + u'8').isEmpty());
    }
    QVERIFY(leakIn(seenByAll, kSecret).isEmpty());
}

void TestKarvexctl::echoedPasswordNeverShown_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<EchoPeer::Echo>("echo");
    QTest::addColumn<bool>("answers");

    using Pieces = QList<QByteArray>;
    // The request cut after the first two characters of the password.
    const auto split = [](const QByteArray &request) {
        const qsizetype cut = request.indexOf("PW=") + 5;
        return Pieces{request.left(cut), request.mid(cut) + '\0'};
    };
    const QList<std::pair<const char *, EchoPeer::Echo>> echoes{
        {"split",
         [split](const QByteArray &request, const QByteArray &) { return split(request); }},
        {"byte by byte",
         [](const QByteArray &request, const QByteArray &) {
             Pieces pieces;
             for (const char byte : request)
                 pieces << QByteArray(1, byte);
             return pieces << QByteArray(1, '\0');
         }},
        {"lower-case pw=",
         [](const QByteArray &request, const QByteArray &) {
             return Pieces{QByteArray(request).replace("GET", "get").replace("PW=", "pw=") + '\0'};
         }},
        {"late, with the next answer",
         [split](const QByteArray &, const QByteArray &previous) {
             return previous.isEmpty() ? Pieces{} : split(previous);
         }},
    };
    for (const bool udp : {false, true}) {
        for (const auto &[name, echo] : echoes) {
            const QByteArray row = QByteArray(udp ? "udp: " : "tcp: ") + name;
            QTest::newRow(row.constData()) << udp << echo << true;
            // A late echo needs a next request, which a device that never answers never gets.
            if (!row.contains("late"))
                QTest::newRow((row + ", no answer").constData()) << udp << echo << false;
        }
    }
}

// A device that echoes the request shows it masked, in every -v line and in the message about
// the replies passed over, however the echo comes: cut, a byte at a time, later, in lower case.
void TestKarvexctl::echoedPasswordNeverShown()
{
    QFETCH(bool, udp);
    QFETCH(EchoPeer::Echo, echo);
    QFETCH(bool, answers);

    const QString secret = QStringLiteral("s3cr3tPW");
    EchoPeer peer(udp, echo, secret.toLatin1(), answers);
    QStringList arguments{"-v", "-H", at(peer.port()), "--timeout", "600", "inputs"};
    if (udp)
        arguments << "--udp"
                  << "--local-port"
                  << "0";
    const Result result = run(arguments, environmentWith(secret));
    const QByteArray shown = shownReceived(result.err);
    QVERIFY2(leakIn(result.out + result.err, secret).isEmpty(), result.err);
    QVERIFY2(leakIn(shown, secret).isEmpty(), shown);
    if (answers) {
        QCOMPARE(result.status, 0);
        QVERIFY2(shown.toLower().contains("pw=********&"), shown);
    } else {
        QCOMPARE(result.status, 1);
        QVERIFY2(result.err.contains("passed over, the last: "), result.err);
    }
}

void TestKarvexctl::passwordSources_data()
{
    QTest::addColumn<QByteArray>("given"); // the file, or standard input
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<QByteArray>("known"); // the device's own, as bytes
    QTest::addColumn<int>("status");

    const QByteArray secret = kSecret.toUtf8();
    QTest::newRow("file, one line end dropped") << secret + "\n" << false << secret << 0;
    QTest::newRow("file, CR LF dropped") << secret + "\r\n" << false << secret << 0;
    QTest::newRow("file, a second line end stays") << secret + "\n\n" << false << secret << 4;
    QTest::newRow("standard input") << secret + "\n" << true << secret << 0;
    // Latin-1 letters written in UTF-8, as an editor saves them, go out as single bytes.
    QTest::newRow("Latin-1 letters")
        << QByteArray("d\xc3\xa9j\xc3\xa0") << false << QByteArray("d\xe9j\xe0") << 0;
}

// The device answers only when the password arrives as it knows it; a wrong one is refused.
void TestKarvexctl::passwordSources()
{
    QFETCH(QByteArray, given);
    QFETCH(bool, fromStdin);
    QFETCH(QByteArray, known);
    QFETCH(int, status);

    QTemporaryDir dir;
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QLatin1String(name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QString();
        return file.fileName();
    };
    const QString givenFile = write("given", given);
    const QString knownFile = write("known", known);
    QVERIFY(!givenFile.isEmpty() && !knownFile.isEmpty());
    SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--password-file", knownFile}));
    const QStringList source{"--password-file", fromStdin ? QStringLiteral("-") : givenFile};
    // The environment holds a password too: the file wins.
    const Result result =
        run(deviceOf(sim, true) + source + QStringList{"--timeout", "500", "inputs"},
            environmentWith(QStringLiteral("other")), fromStdin ? given : QByteArray());
    QVERIFY2(result.status == status, result.err);
}

void TestKarvexctl::helpAndVersion()
{
    const Result help = run({"--help"});
    QCOMPARE(help.status, 0);
    for (const char *word :
         {"inputs",          "outputs",        "set MASK",  "on N",       "counter N",
          "clear-counter",   "clear-error",    "watch",     "--host",     "--port",
          "--udp",           "--local-port",   "--timeout", "--json",     "--verbose",
          "--password-file", "--interval",     "--outputs", "--counters", "--count",
          "--duration",      "KARVEX_PASSWORD"})
        QVERIFY2(help.out.contains(word), word);
    const Result version = run({"-H", "a", "--version", "frob"});
    QCOMPARE(version.status, 0);
    QVERIFY(version.out.startsWith("karvexctl "));
}

// The long options, as a text names them ("--name", or "\\-\\-name" in roff).
QSet<QString> longOptionsIn(QString text)
{
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    QSet<QString> names;
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]*[a-z]"));
    for (auto it = option.globalMatch(text); it.hasNext();)
        names.insert(it.next().captured());
    return names;
}

// What the completion offers for a command line that ends in `words`, the last one being typed.
QSet<QString> completed(const QStringList &words)
{
    const QString script = QStringLiteral(
        "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};"
        " words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }\n"
        "complete() { :; }\n"
        "source \"$1\"; shift\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); _karvexctl\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    QProcess bash;
    bash.start(QStringLiteral("bash"),
               QStringList{"-c", script, "bash", KARVEXCTL_COMPLETION, "karvexctl"} + words);
    if (!bash.waitForFinished(kRunMs))
        return {};
    QSet<QString> offered;
    for (const QByteArray &line : linesOf(bash.readAllStandardOutput()))
        offered.insert(QString::fromUtf8(line));
    return offered;
}

void TestKarvexctl::completionAndManPageKnowEveryOption()
{
    const QSet<QString> options = longOptionsIn(QString::fromUtf8(run({"--help"}).out));
    const QSet<QString> watchOnly{"--interval", "--outputs", "--counters", "--count", "--duration"};
    QVERIFY(options.contains(watchOnly));

    QFile manPage(QStringLiteral(KARVEXCTL_MAN_PAGE));
    QVERIFY(manPage.open(QIODevice::ReadOnly));
    // The man page names the refused --password too.
    QCOMPARE(longOptionsIn(QString::fromUtf8(manPage.readAll())) - QSet<QString>{"--password"},
             options);

    const QSet<QString> anywhere = completed({"-H", "a", "--"});
    QCOMPARE(anywhere & options, options - watchOnly);
    QCOMPARE(completed({"-H", "a", "watch", "--"}) & options, options);
    QCOMPARE(completed({"-H", "a", "c"}),
             (QSet<QString>{"counter", "clear-counter", "clear-error"}));
    QCOMPARE(completed({"-H", "a", "off", "1"}), (QSet<QString>{"1", "10", "11"}));
}

QTEST_GUILESS_MAIN(TestKarvexctl)
#include "tst_karvexctl.moc"
