// The karvex-sim program itself: how tests and scripts start it, its exit codes and its log.
#include "sim_process.h"
#include "tst_sim_support.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace karvex;
using namespace simtest;

namespace {

// Runs the program to its end; gives its exit code, or -1 if it did not end by itself.
int runToEnd(QProcess &process, const QStringList &arguments)
{
    process.start(QStringLiteral(KARVEX_SIM_PATH), arguments);
    if (!process.waitForFinished(kWaitMs)) {
        process.kill();
        process.waitForFinished(kWaitMs);
        return -1;
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

} // namespace

class TestSimProcess : public QObject
{
    Q_OBJECT

private slots:
    void servesOnPrintedPorts();
    void portTaken_data();
    void portTaken();
    void helpListsEveryOption();
    void badOptions_data();
    void badOptions();
    void cleanExitOnSignal_data();
    void cleanExitOnSignal();
    void passwordSources_data();
    void passwordSources();
    void timedFaults_data();
    void timedFaults();
};

void TestSimProcess::servesOnPrintedPorts()
{
    SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--inputs", "fixed", "--fixed-mask", "0f0"}));
    TcpClient tcp(sim.tcpPort);
    QVERIFY(tcp.connected());
    tcp.send(wire(readAllInputs("")));
    QVERIFY(tcp.waitForReplies(1));
    QCOMPARE(tcp.received, QByteArray("input;0F0\0", 10));

    UdpClient udp(sim.udpPort);
    udp.send(wire(switchOutput(1, true, "")));
    QVERIFY(udp.waitForReplies(1));
    QCOMPARE(udp.received, QByteArray("output;002\0", 11));
    QVERIFY(sim.process.readAllStandardError().isEmpty()); // --quiet
}

void TestSimProcess::portTaken_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("tcp port taken") << true;
    QTest::newRow("udp port taken") << false;
}

void TestSimProcess::portTaken()
{
    QFETCH(bool, tcp);
    QTcpServer tcpHolder;
    QUdpSocket udpHolder;
    quint16 port = 0;
    if (tcp) {
        QVERIFY(tcpHolder.listen(QHostAddress::LocalHost, 0));
        port = tcpHolder.serverPort();
    } else {
        QVERIFY(udpHolder.bind(QHostAddress::LocalHost, 0));
        port = udpHolder.localPort();
    }
    QProcess process;
    const QString portText = QString::number(port);
    const QStringList arguments = tcp ? QStringList{"--tcp-port", portText, "--udp-port", "0"}
                                      : QStringList{"--tcp-port", "0", "--udp-port", portText};
    QCOMPARE(runToEnd(process, arguments), 1);
    const QString error = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(error.contains(QStringLiteral("127.0.0.1:") + portText), qPrintable(error));
    QVERIFY2(error.contains(tcp ? "TCP" : "UDP"), qPrintable(error));
    QVERIFY(process.readAllStandardOutput().isEmpty()); // no ready line
}

void TestSimProcess::helpListsEveryOption()
{
    QProcess process;
    QCOMPARE(runToEnd(process, {"--help"}), 0);
    const QString help = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QStringList options = {"listen",          "tcp-port",   "udp-port",   "password-file",
                                 "inputs",          "fixed-mask", "seed",       "step",
                                 "max-on",          "drop-after", "refuse-for", "delay",
                                 "refuse-at-start", "split",      "coalesce",   "unasked",
                                 "garbage",         "flood",      "faults-for", "quiet"};
    for (const QString &option : options) {
        // The option's entry runs to the next one; its default is named in it.
        const qsizetype at = help.indexOf(QStringLiteral("  --") + option + QLatin1Char(' '));
        QVERIFY2(at >= 0, qPrintable(option));
        const qsizetype next = help.indexOf(QStringLiteral("\n  --"), at + 1);
        QVERIFY2(help.mid(at, next - at).contains(QStringLiteral("(default: ")),
                 qPrintable(option));
    }
}

void TestSimProcess::badOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{"--bogus"};
    QTest::newRow("port out of range") << QStringList{"--tcp-port", "70000"};
    QTest::newRow("not a number") << QStringList{"--delay", "soon"};
    QTest::newRow("unknown pattern") << QStringList{"--inputs", "sideways"};
    QTest::newRow("mask beyond 12 channels") << QStringList{"--fixed-mask", "1000"};
    QTest::newRow("no such password file") << QStringList{"--password-file", "/nonexistent/pw"};
}

void TestSimProcess::badOptions()
{
    QFETCH(QStringList, arguments);
    QProcess process;
    QCOMPARE(runToEnd(process, QStringList{"--tcp-port", "0", "--udp-port", "0"} + arguments), 2);
    QVERIFY(process.readAllStandardError().startsWith("karvex-sim: "));
}

void TestSimProcess::cleanExitOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestSimProcess::cleanExitOnSignal()
{
    QFETCH(int, signalNumber);
    SimProcess sim;
    QVERIFY(sim.start({}));
    TcpClient client(sim.tcpPort); // a session open at the time changes nothing
    QVERIFY(client.connected());
    ::kill(static_cast<pid_t>(sim.process.processId()), signalNumber);
    QVERIFY(sim.process.waitForFinished(kWaitMs));
    QCOMPARE(sim.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process.exitCode(), 0);
    QVERIFY(client.waitForClose());
}

void TestSimProcess::passwordSources_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::newRow("from the environment") << false;
    QTest::newRow("from a file, the environment ignored") << true;
}

void TestSimProcess::passwordSources()
{
    QFETCH(bool, fromFile);
    const std::string password = fromFile ? "file&secret" : "env&secret";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KARVEX_SIM_PASSWORD"), QStringLiteral("env&secret"));
    QStringList arguments;
    QTemporaryDir dir;
    if (fromFile) {
        QFile file(dir.filePath(QStringLiteral("password")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("file&secret\n");
        file.close();
        arguments << "--password-file" << file.fileName();
    }

    SimProcess sim;
    QVERIFY(sim.start(arguments, environment));
    TcpClient client(sim.tcpPort);
    QVERIFY(client.connected());
    client.send(wire(switchOutput(0, true, password)) +
                wire(switchOutput(1, true, fromFile ? "env&secret" : "file&secret")));
    QVERIFY(client.waitForReplies(2));
    QCOMPARE(client.received, QByteArray("output;001\0auth;denied\0", 23));

    // The log shows the requests and replies, and neither password.
    sim.process.terminate();
    QVERIFY(sim.process.waitForFinished(kWaitMs));
    const QByteArray log = sim.process.readAllStandardError();
    const QByteArray masked =
        "GET /outputaccess0?PW=" + QByteArray(qsizetype(password.size()), '*');
    QVERIFY2(log.contains(masked + "&State=ON&"), log.constData());
    QVERIFY2(log.contains("-> auth;denied"), log.constData());
    QVERIFY2(!log.contains("secret"), log.constData());
}

void TestSimProcess::timedFaults_data()
{
    // The program runs its own event loop: its timers and sockets, faults and all, seen from
    // outside.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QByteArrayList>("sent");
    QTest::addColumn<QByteArray>("expected");

    const QByteArrayList fourSwitches = {
        wire(switchOutput(0, true, "")), wire(switchOutput(1, true, "")),
        wire(switchOutput(2, true, "")), wire(switchOutput(3, true, ""))};
    const QByteArray fourReplies("output;001\0output;003\0output;007\0output;00F\0", 44);
    QTest::newRow("tcp, delayed and split, in order")
        << QStringList{"--delay", "40", "--split"} << false << fourSwitches << fourReplies;
    QTest::newRow("udp, delayed and split, in order")
        << QStringList{"--delay", "40", "--split"} << true << fourSwitches << fourReplies;
    QTest::newRow("tcp, coalesced, a lone reply goes after its wait")
        << QStringList{"--coalesce"} << false
        << QByteArrayList{wire(switchOutput(0, true, "")) + wire(readAllInputs("")),
                          wire(readAllOutputs(""))}
        << QByteArray("output;001\0input;001\0output;001\0", 32);
    QTest::newRow("tcp, unasked replies on their timer")
        << QStringList{"--unasked", "30", "--inputs", "fixed", "--fixed-mask", "a0c"} << false
        << QByteArrayList{} << QByteArray("input;A0C\0input;A0C\0input;A0C\0", 30);
}

void TestSimProcess::timedFaults()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, udp);
    QFETCH(QByteArrayList, sent);
    QFETCH(QByteArray, expected);

    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--quiet"} + arguments));
    const int count = static_cast<int>(expected.count('\0'));
    QByteArray received;
    if (udp) {
        UdpClient client(sim.udpPort);
        for (const QByteArray &request : sent)
            client.send(request);
        QVERIFY(client.waitForReplies(count));
        received = client.received;
    } else {
        TcpClient client(sim.tcpPort);
        QVERIFY(client.connected());
        for (const QByteArray &request : sent)
            client.send(request);
        QVERIFY(client.waitForReplies(count));
        received = client.received;
    }
    QCOMPARE(received.left(expected.size()), expected);
    QVERIFY(sim.stop());
}

QTEST_GUILESS_MAIN(TestSimProcess)
#include "tst_sim_process.moc"
