// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The karvex-sim program itself: how tests and scripts start it, its exit codes and its log.
#include "sim_process.h"
#include "tst_sim_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <vector>

using namespace karvex;
using namespace simtest;

namespace {

// Runs the program to its end; gives its exit code, or -1 if it did not end by itself.
int runToEnd(QProcess &process, const QStringList &arguments)
{
    process.start(QStringLiteral(KARVEX_SIM_PATH), arguments);
    // Also false if the program never started. One that goes on serving is killed and waited for,
    // so that it does not outlive the test.
    if (!process.waitForFinished(kWaitMs)) {
        process.kill();
        process.waitForFinished(kWaitMs);
        return -1;
    }
    // After a crash the exit code means nothing. The -1 equals none of the codes the tests expect,
    // so their comparison fails.
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

} // namespace

// Runs that must end by themselves go through runToEnd(), those that serve go through SimProcess,
// and the descriptor tests use a bare QProcess to set limits before the program starts. The exit
// codes are held to 0 for a clean end, 1 for a port or descriptors that cannot be had and 2 for
// bad options.
class TestSimProcess : public QObject
{
    Q_OBJECT

private slots:
    void servesOnPrintedPorts();
    void severalDevices();
    void portTaken_data();
    void portTaken();
    void descriptorLimit_data();
    void descriptorLimit();
    void outOfDescriptors();
    void helpListsEveryOption();
    void manPageAndCompletionKnowEveryOption();
    void version();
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
    // The mask is given in small letters and comes back in capitals, 0F0.
    QVERIFY(sim.start({"--quiet", "--inputs", "fixed", "--fixed-mask", "0f0"}));
    TcpClient tcp(sim.tcpPort);
    QVERIFY(tcp.connected());
    tcp.send(wire(readAllInputs("")));
    QVERIFY(tcp.waitForReplies(1));
    QCOMPARE(tcp.received, QByteArray("input;0F0\0", 10));

    UdpClient udp(sim.udpPort);
    udp.send(wire(switchOutput(1, true, "")));
    QVERIFY(udp.waitForReplies(1));
    // Output 1 is bit 1, so 002. The fixed inputs have no part in it.
    QCOMPARE(udp.received, QByteArray("output;002\0", 11));
    // Read after two answered requests, which would have left lines here without the option.
    QVERIFY(sim.process.readAllStandardError().isEmpty()); // --quiet
}

void TestSimProcess::severalDevices()
{
    // Each device its own state and password, on the ports of the first + k, and named in the log.
    QTemporaryDir dir;
    QFile list(dir.filePath(QStringLiteral("passwords")));
    QVERIFY(list.open(QIODevice::WriteOnly));
    // Three lines for three devices: `a` with a carriage return that must not become part of it,
    // `b&c` with the character that ends a field in a request, and an empty line, which gives the
    // third device an empty password.
    list.write("a\r\nb&c\n\n");
    // Closed before the start, so that the text is in the file when the program reads it.
    list.close();
    SimProcess sim;
    QVERIFY(sim.start({"--devices", "3", "--password-list", list.fileName()}));
    // Three devices take the first port and the two after it.
    QCOMPARE(sim.lastTcpPort, sim.tcpPort + 2);
    QCOMPARE(sim.lastUdpPort, sim.udpPort + 2);

    // Opens a new session for each request. The text `no reply` equals none of the expected
    // answers, so a failed connection shows in the comparison.
    const auto exchange = [](quint16 port, const karvex::Request &request) {
        TcpClient client(port);
        return client.connected() && (client.send(wire(request)), client.waitForReplies(1))
                   ? client.received
                   : QByteArray("no reply");
    };
    QCOMPARE(exchange(sim.tcpPort + 1, switchOutput(0, true, "b&c")),
             QByteArray("output;001\0", 11));
    // Finds the output on that was switched over TCP, so both ports lead to one state.
    UdpClient udp(sim.udpPort + 1); // the same device over UDP
    udp.send(wire(readAllOutputs("b&c")));
    QVERIFY(udp.waitForReplies(1));
    QCOMPARE(udp.received, QByteArray("output;001\0", 11));
    // Device 0 still has all outputs off: switching device 1 did not touch it.
    QCOMPARE(exchange(sim.tcpPort, readAllOutputs("a")), QByteArray("output;000\0", 11));
    // The third device has an empty password, which is not the same as taking any: another
    // device's password is denied, and only the empty one is let in.
    QCOMPARE(exchange(sim.lastTcpPort, readAllOutputs("b&c")), QByteArray("auth;denied\0", 12));
    QCOMPARE(exchange(sim.lastTcpPort, readAllOutputs("")), QByteArray("output;000\0", 11));

    QVERIFY(sim.stop());
    const QByteArray log = sim.output();
    // Devices are numbered from 0 and sessions from 1 within each device: the session denied by
    // dev2 is the third one opened here and still reads tcp#1. The three asterisks stand for the
    // three characters of `b&c`.
    QVERIFY2(log.contains(" dev1 tcp#1 <- GET /outputaccess0?PW=***&State=ON&"), log.constData());
    QVERIFY2(log.contains(" dev1 udp 127.0.0.1:"), log.constData());
    QVERIFY2(log.contains(" dev2 tcp#1 -> auth;denied"), log.constData());
    QVERIFY2(!log.contains("b&c"), log.constData());
}

// A port that is free now, with the one before it free too.
quint16 freePortAfterFreePort(bool tcp)
{
    // The system picks the port and the probe holds it while the one before is tried. All probes
    // are released on return, so that the caller can bind the ports. After 100 failures the result
    // is 0, which is no usable port.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpServer tcpProbe;
        QUdpSocket udpProbe;
        const quint16 port =
            tcp ? (tcpProbe.listen(QHostAddress::LocalHost, 0), tcpProbe.serverPort())
                : (udpProbe.bind(QHostAddress::LocalHost, 0), udpProbe.localPort());
        QTcpServer tcpBefore;
        QUdpSocket udpBefore;
        // Above 1024, so that the port before it is not one of those below 1024 that need
        // privileges.
        if (port > 1024 && (tcp ? tcpBefore.listen(QHostAddress::LocalHost, port - 1)
                                : udpBefore.bind(QHostAddress::LocalHost, port - 1)))
            return port;
    }
    return 0;
}

void TestSimProcess::portTaken_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<int>("devices");
    QTest::newRow("tcp port taken") << true << 1;
    QTest::newRow("udp port taken") << false << 1;
    // With two devices the first must get its port and the second must not, so that the failure
    // comes after part of the work is done.
    QTest::newRow("tcp port of the second device taken") << true << 2;
    QTest::newRow("udp port of the second device taken") << false << 2;
}

void TestSimProcess::portTaken()
{
    QFETCH(bool, tcp);
    QFETCH(int, devices);
    QTcpServer tcpHolder;
    QUdpSocket udpHolder;
    // For one device any port will do, and 0 lets the system choose it. For two, the held port
    // needs a free one just before it.
    quint16 port = devices == 1 ? 0 : freePortAfterFreePort(tcp);
    QVERIFY(devices == 1 || port != 0);
    if (tcp) {
        QVERIFY(tcpHolder.listen(QHostAddress::LocalHost, port));
        port = tcpHolder.serverPort();
    } else {
        QVERIFY(udpHolder.bind(QHostAddress::LocalHost, port));
        port = udpHolder.localPort();
    }
    QProcess process;
    const QString portText = QString::number(port);
    // The port to ask for so that the last device meets the held one: with 40001 held and two
    // devices, the first gets 40000.
    const QString firstText = QString::number(port - (devices - 1));
    // The other protocol gets 0, so the held port is the one that can fail.
    const QStringList arguments = QStringList{"--devices", QString::number(devices)} +
                                  (tcp ? QStringList{"--tcp-port", firstText, "--udp-port", "0"}
                                       : QStringList{"--tcp-port", "0", "--udp-port", firstText});
    QCOMPARE(runToEnd(process, arguments), 1);
    const QString error = QString::fromLocal8Bit(process.readAllStandardError());
    // The message has to name the port that failed, which for two devices is not the port given on
    // the command line.
    QVERIFY2(error.contains(QStringLiteral("127.0.0.1:") + portText), qPrintable(error));
    QVERIFY2(error.contains(tcp ? "TCP" : "UDP"), qPrintable(error));
    // Counted from 0, so device 1 is the second.
    if (devices > 1)
        QVERIFY2(error.contains(QStringLiteral("(device 1 of 2)")), qPrintable(error));
    // A script that waits for the ready line must not see one from a program that could not take
    // its ports.
    QVERIFY(process.readAllStandardOutput().isEmpty()); // no ready line
}

void TestSimProcess::descriptorLimit_data()
{
    // 100 devices need 364 descriptors: three a device and 64 to spare.
    QTest::addColumn<int>("hard");
    QTest::addColumn<bool>("starts");
    // 1024 leaves room for the 364, whereas 300 does not, however far the soft limit is raised.
    QTest::newRow("soft limit too low: raised to the hard one") << 1024 << true;
    QTest::newRow("hard limit too low: a message, status 1") << 300 << false;
}

void TestSimProcess::descriptorLimit()
{
    QFETCH(int, hard);
    QFETCH(bool, starts);
    rlimit own{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
    // Without privileges a process cannot lift its hard limit, so the child could not be given the
    // one this row wants.
    if (own.rlim_max < rlim_t(hard))
        QSKIP("this test's own hard limit of open files is lower still");
    QProcess process;
    // Runs in the child after the fork and before the program is loaded, so the limits bind the
    // simulator and not this test. The soft limit of 64 is too low for 100 devices in both rows.
    // The death signal ends the simulator if the test dies first.
    process.setChildProcessModifier([hard] {
        const rlimit limit{64, rlim_t(hard)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    const QStringList arguments{"--devices",  "100", "--tcp-port", "0",
                                "--udp-port", "0",   "--quiet"};
    if (!starts) {
        QCOMPARE(runToEnd(process, arguments), 1);
        const QString error = QString::fromLocal8Bit(process.readAllStandardError());
        // The message gives the number needed, 100 x 3 + 64, and the command that changes the
        // limit.
        QVERIFY2(error.contains(QStringLiteral("364 open files")), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("ulimit -n")), qPrintable(error));
        return;
    }
    process.start(QStringLiteral(KARVEX_SIM_PATH), arguments);
    // The ready line comes once the program serves; until then there are no ports to read.
    QVERIFY(process.waitForReadyRead(kWaitMs));
    const QString line = QString::fromLatin1(process.readLine());
    // With several devices the line gives the ports as first-last, and the last is captured.
    static const QRegularExpression lastPort(QStringLiteral(" tcp 127\\.0\\.0\\.1:\\d+-(\\d+) "));
    const auto match = lastPort.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    // An answer from the last port shows that the raised limit reached all the way through the
    // devices.
    TcpClient client(match.captured(1).toUShort()); // the hundredth device answers
    QVERIFY(client.connected());
    client.send(wire(readAllOutputs("")));
    QVERIFY(client.waitForReplies(1));
    process.terminate();
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitCode(), 0);
}

void TestSimProcess::outOfDescriptors()
{
#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer) || __has_feature(address_sanitizer)
    // UBSan's check of a virtual call opens a pipe to read the object: with no descriptor left
    // it takes every such call for a fault.
    QSKIP("the sanitizers need descriptors of their own, which this test takes away");
#endif
#endif
    // More sessions than descriptors: the listener pauses (a line now and then, no spinning), and
    // a connection left waiting is served once sessions end.
    QProcess process;
    // Soft and hard limit are equal, so there is nothing to raise. By the reckoning of three a
    // device and 64 to spare, one device needs 67, so the program starts with 70 and runs out
    // later, when sessions come.
    process.setChildProcessModifier([] {
        const rlimit limit{70, 70};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    process.start(QStringLiteral(KARVEX_SIM_PATH), {"--tcp-port", "0", "--udp-port", "0"});
    QVERIFY(process.waitForReadyRead(kWaitMs));
    static const QRegularExpression tcpPort(QStringLiteral(" tcp 127\\.0\\.0\\.1:(\\d+) "));
    const quint16 port =
        tcpPort.match(QString::fromLatin1(process.readLine())).captured(1).toUShort();
    QVERIFY(port != 0);

    std::vector<std::unique_ptr<TcpClient>> clients;
    // 80 sessions cannot fit into 70 descriptors, whatever the program holds for itself.
    for (int i = 0; i < 80; ++i) {
        clients.push_back(std::make_unique<TcpClient>(port));
        QVERIFY(
            clients.back()->connected()); // the system completes it; the program may not take it
    }
    TcpClient &last = *clients.back();
    // The request waits in the system's buffers together with the connection, and is answered only
    // once the program takes it.
    last.send(wire(readAllInputs("")));
    QByteArray log;
    // Each read takes what is new on standard error, so it is added to what came before and the
    // whole log is handed back.
    const auto logged = [&] { return log += process.readAllStandardError(), log; };
    QTRY_VERIFY_WITH_TIMEOUT(logged().contains("cannot take a TCP connection"), kWaitMs);
    // Half a second shows both things at once: the waiting connection stays unserved, and the log
    // stays short. At one line in 100 ms this adds about five, and the limit of ten leaves room
    // for those before; a listener that kept trying without a pause would write far more.
    QTest::qWait(500);
    QVERIFY(last.received.isEmpty());
    const auto pauses = logged().count("cannot take a TCP connection");
    QVERIFY2(pauses <= 10, qPrintable(QString::number(pauses))); // about one a 100 ms

    // Ending 30 sessions leaves 50, which fit. They are taken from the front, and the vector moves
    // only pointers, so the reference to the last client stays valid.
    clients.erase(clients.begin(), clients.begin() + 30);
    QVERIFY(last.waitForReplies(1));
    QCOMPARE(last.received, QByteArray("input;000\0", 10));
    process.terminate();
    QVERIFY(process.waitForFinished(kWaitMs));
    // Having run out of descriptors must not spoil the clean exit.
    QCOMPARE(process.exitCode(), 0);
}

void TestSimProcess::helpListsEveryOption()
{
    QProcess process;
    QCOMPARE(runToEnd(process, {"--help"}), 0);
    const QString help = QString::fromLocal8Bit(process.readAllStandardOutput());
    // Written out by hand, so an option that disappears from the help is missed here. The next
    // test takes its list from the help itself and could not notice.
    const QStringList options = {"listen",          "tcp-port",     "udp-port",   "password-file",
                                 "inputs",          "fixed-mask",   "seed",       "step",
                                 "max-on",          "drop-after",   "refuse-for", "delay",
                                 "refuse-at-start", "split",        "coalesce",   "unasked",
                                 "garbage",         "flood",        "faults-for", "quiet",
                                 "devices",         "password-list"};
    for (const QString &option : options) {
        // The option's entry runs to the next one; its default is named in it.
        const qsizetype at = help.indexOf(QStringLiteral("  --") + option + QLatin1Char(' '));
        QVERIFY2(at >= 0, qPrintable(option));
        const qsizetype next = help.indexOf(QStringLiteral("\n  --"), at + 1);
        QVERIFY2(help.mid(at, next - at).contains(QStringLiteral("(default: ")),
                 qPrintable(option));
    }
}

// Every option --help lists, as "--name".
QStringList helpOptions()
{
    QProcess process;
    if (runToEnd(process, {"--help"}) != 0)
        return {};
    // Two blanks and then the dashes mark the start of an entry. Multiline makes ^ match at each
    // line, and an option merely mentioned in a description is passed over.
    static const QRegularExpression option(QStringLiteral("^  (--[a-z-]+)"),
                                           QRegularExpression::MultilineOption);
    QStringList names;
    // Keeps the order of the help, which the completion is compared with.
    for (const auto &match : option.globalMatch(QString::fromLocal8Bit(process.readAll())))
        names << match.captured(1);
    return names;
}

void TestSimProcess::manPageAndCompletionKnowEveryOption()
{
    const QStringList options = helpOptions();
    // An empty list, as after a failed run, would let the loop below pass without checking
    // anything. This stops it.
    QVERIFY(options.contains(QStringLiteral("--devices")));
    QFile man(QStringLiteral(KARVEX_SOURCE_DIR "/packaging/man/karvex-sim.1"));
    QVERIFY(man.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(man.readAll());
    for (const QString &option : options) {
        QString escaped = option; // as groff wants it: \-\-name
        // The replacement changes `escaped` itself, and the left side is evaluated first, so the
        // second search uses the escaped name too. A line end follows an option without a value, a
        // blank one with a value; either way a longer name does not count. For example, --max-on
        // is sought as \-\-max\-on.
        QVERIFY2(page.contains(escaped.replace(u'-', QStringLiteral("\\-")) + QLatin1Char('\n')) ||
                     page.contains(escaped + QLatin1Char(' ')),
                 qPrintable(option));
    }

    // The completion offers what --help lists, and file names after --password-list.
    QTemporaryDir dir;
    // An empty file is enough, as only its name is completed. The temporary object closes it at
    // the end of the statement.
    QFile(dir.filePath(QStringLiteral("site-passwords"))).open(QIODevice::WriteOnly);
    // Does by hand what bash does on Tab: loads the script, puts the command line into COMP_WORDS
    // and the index of the last word into COMP_CWORD, calls the function and prints COMPREPLY, one
    // entry a line. The argument "bash" becomes $0, so the words start with the program's path:
    // for `--` there are two, and the index is 1.
    const auto complete = [](const QStringList &words) {
        QProcess bash;
        bash.start(QStringLiteral("bash"),
                   QStringList{"-c",
                               QStringLiteral(
                                   "source '" KARVEX_SOURCE_DIR "/packaging/completions/karvex-sim'"
                                   " && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && "
                                   "_karvex_sim && printf '%s\\n' \"${COMPREPLY[@]}\""),
                               "bash", QStringLiteral(KARVEX_SIM_PATH)} +
                       words);
        // If bash gives no output the result is an empty list. An empty COMPREPLY still prints one
        // blank line, which is skipped.
        bash.waitForFinished(kWaitMs);
        return QString::fromLocal8Bit(bash.readAllStandardOutput())
            .split(u'\n', Qt::SkipEmptyParts);
    };
    // Compares the order as well as the names.
    QCOMPARE(complete({"--"}), options);
    QCOMPARE(complete({"--password-list", dir.filePath(QStringLiteral("site-"))}),
             QStringList{dir.filePath(QStringLiteral("site-passwords"))});
    // The empty word is a Tab right after the blank. A number is wanted there, so neither options
    // nor files may be offered.
    QCOMPARE(complete({"--devices", ""}), QStringList{});
}

void TestSimProcess::version()
{
    // As karvexctl's: the program's name and the version, one line.
    QProcess process;
    QCOMPARE(runToEnd(process, {"--version"}), 0);
    const QString text = QString::fromLocal8Bit(process.readAllStandardOutput());
    // Anchored at both ends, so a second line or a word after the version fails.
    QVERIFY2(QRegularExpression(QStringLiteral("^karvex-sim \\d+\\.\\d+\\.\\d+\\n$"))
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
    QVERIFY(process.readAllStandardError().isEmpty());
}

void TestSimProcess::badOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{"--bogus"};
    // Ports end at 65535.
    QTest::newRow("port out of range") << QStringList{"--tcp-port", "70000"};
    QTest::newRow("not a number") << QStringList{"--delay", "soon"};
    QTest::newRow("unknown pattern") << QStringList{"--inputs", "sideways"};
    // The mask is hexadecimal and 12 channels fill FFF, so 1000 is the first value beyond.
    QTest::newRow("mask beyond 12 channels") << QStringList{"--fixed-mask", "1000"};
    QTest::newRow("no such password file") << QStringList{"--password-file", "/nonexistent/pw"};
    QTest::newRow("no devices") << QStringList{"--devices", "0"};
    // Three devices from 65534 would need 65536, one past the last port.
    QTest::newRow("devices past the last port")
        << QStringList{"--devices", "3", "--udp-port", "65534"};
    // Both files can be read, so it is the combination that has to be refused.
    QTest::newRow("a password list and a password file")
        << QStringList{"--password-list", "/dev/null", "--password-file", "/dev/null"};
    // An empty file has no line for either of the two devices.
    QTest::newRow("a password list shorter than the devices")
        << QStringList{"--devices", "2", "--password-list", "/dev/null"};
}

void TestSimProcess::badOptions()
{
    QFETCH(QStringList, arguments);
    QProcess process;
    // Ports of 0 come first, so that a taken port cannot end a run with status 1 where the row is
    // about an option, status 2.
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
    // Connected before the signal, so that the program has a live session to end.
    TcpClient client(sim.tcpPort); // a session open at the time changes nothing
    QVERIFY(client.connected());
    ::kill(static_cast<pid_t>(sim.process.processId()), signalNumber);
    QVERIFY(sim.process.waitForFinished(kWaitMs));
    // A program killed by the signal would be reported as a crash, so this shows that the signal
    // was caught and the program left by its own way out.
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
    // The password the simulator has to accept; the other of the two has to be refused.
    const std::string password = fromFile ? "file&secret" : "env&secret";
    // Starts from this process's own environment, so that the child keeps all it needs to run and
    // gains one variable.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set in both rows: when a file is given too, the variable must lose.
    environment.insert(QStringLiteral("KARVEX_SIM_PASSWORD"), QStringLiteral("env&secret"));
    QStringList arguments;
    // Declared outside the branch, as the directory and the password file are removed with this
    // object and the simulator has yet to read them.
    QTemporaryDir dir;
    if (fromFile) {
        QFile file(dir.filePath(QStringLiteral("password")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The line end is not part of the password, or the first request below would be denied.
        file.write("file&secret\n");
        file.close();
        arguments << "--password-file" << file.fileName();
    }

    SimProcess sim;
    QVERIFY(sim.start(arguments, environment));
    TcpClient client(sim.tcpPort);
    QVERIFY(client.connected());
    // The first request has the right password and the second the one from the other source: 11 +
    // 12 = 23 bytes.
    client.send(wire(switchOutput(0, true, password)) +
                wire(switchOutput(1, true, fromFile ? "env&secret" : "file&secret")));
    QVERIFY(client.waitForReplies(2));
    QCOMPARE(client.received, QByteArray("output;001\0auth;denied\0", 23));

    // The log shows the requests and replies, and neither password.
    sim.process.terminate();
    // Once the program has ended, the log is complete.
    QVERIFY(sim.process.waitForFinished(kWaitMs));
    const QByteArray log = sim.process.readAllStandardError();
    // One asterisk for each character: 10 for `env&secret`, 11 for `file&secret`.
    const QByteArray masked =
        "GET /outputaccess0?PW=" + QByteArray(qsizetype(password.size()), '*');
    QVERIFY2(log.contains(masked + "&State=ON&"), log.constData());
    QVERIFY2(log.contains("-> auth;denied"), log.constData());
    // Both passwords have `secret` behind an '&'. Masking that stopped at the first '&' would
    // leave that word in the log.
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

    // Sent one by one, so that over UDP each is a datagram of its own.
    const QByteArrayList fourSwitches = {
        wire(switchOutput(0, true, "")), wire(switchOutput(1, true, "")),
        wire(switchOutput(2, true, "")), wire(switchOutput(3, true, ""))};
    const QByteArray fourReplies("output;001\0output;003\0output;007\0output;00F\0", 44);
    QTest::newRow("tcp, delayed and split, in order")
        << QStringList{"--delay", "40", "--split"} << false << fourSwitches << fourReplies;
    QTest::newRow("udp, delayed and split, in order")
        << QStringList{"--delay", "40", "--split"} << true << fourSwitches << fourReplies;
    // The first write asks twice and its replies go out as a pair. The second asks once, so its
    // reply waits for a partner that never comes and must still be sent: 11 + 10 + 11 = 32 bytes.
    QTest::newRow("tcp, coalesced, a lone reply goes after its wait")
        << QStringList{"--coalesce"} << false
        << QByteArrayList{wire(switchOutput(0, true, "")) + wire(readAllInputs("")),
                          wire(readAllOutputs(""))}
        << QByteArray("output;001\0input;001\0output;001\0", 32);
    // Nothing is sent, so the program's own timer is all that can bring the three replies.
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
    // Each reply ends in one NUL, so the expected bytes also tell how many replies to wait for.
    const int count = static_cast<int>(expected.count('\0'));
    QByteArray received;
    if (udp) {
        UdpClient client(sim.udpPort);
        for (const QByteArray &request : sent)
            client.send(request);
        QVERIFY(client.waitForReplies(count));
        // Copied out, as the client ends with this branch.
        received = client.received;
    } else {
        TcpClient client(sim.tcpPort);
        QVERIFY(client.connected());
        for (const QByteArray &request : sent)
            client.send(request);
        QVERIFY(client.waitForReplies(count));
        received = client.received;
    }
    // Compares the beginning only, because unasked replies keep coming after the ones waited for.
    QCOMPARE(received.left(expected.size()), expected);
    // Each run also has to stop in order while its timers are still at work.
    QVERIFY(sim.stop());
}

QTEST_GUILESS_MAIN(TestSimProcess)
#include "tst_sim_process.moc"
