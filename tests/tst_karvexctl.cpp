// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvexctl, the program itself, run as a user runs it: against karvex-sim over TCP and UDP, and
// against small peers in this process where a device must answer wrongly or not at all.
#include "raw_peer.h"
#include "recording.h"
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
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <termios.h>

using simtest::SimProcess;

namespace {

// The limit for the waits on a program in this file. It is shorter than the 60000 ms that some
// rows pass as --timeout, so a karvexctl that sat out such a timeout would be killed by finish()
// and fail with status -1.
constexpr int kRunMs = 15000;
// Optional on the machine: completionAndManPageKnowEveryOption() uses it only where it exists.
constexpr char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";

// Holds '&' and '?', where a reader that cuts requests would cut it.
const QString kSecret = QStringLiteral("Qz7&x?Kw9");

// Drops any KARVEX_PASSWORD that the person running the tests has set. std::nullopt leaves the
// variable unset, an empty string sets it to nothing, and refusedPassword() expects a different
// message for each.
QProcessEnvironment environmentWith(const std::optional<QString> &password)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("KARVEX_PASSWORD"));
    if (password)
        environment.insert(QStringLiteral("KARVEX_PASSWORD"), *password);
    return environment;
}

// A default one, status -1 with both streams empty, is also what run() returns when the program
// cannot be started.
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
    // Runs in the child between fork and exec. The kernel then kills karvexctl when the test dies,
    // so an aborted test leaves no watch running behind it.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(QStringLiteral(KARVEXCTL_PATH), arguments);
}

// Collects only what has not been read yet. A caller that used readUntil() before has to add the
// output here to what it already holds.
Result finish(QProcess &process)
{
    Result result;
    // Waits by running the event loop rather than with waitForFinished(), which would block the
    // peers that live in this process and have to answer meanwhile.
    const bool ended =
        QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, kRunMs);
    if (!ended) {
        // A run that overstays is killed and status keeps its -1. Its output is still collected
        // below, so the failing check can show how far it got.
        process.kill();
        process.waitForFinished(kRunMs);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.status = process.exitCode();
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Reads what a running karvexctl writes until `text` is in it; whether it came in time.
bool readUntil(QProcess &process, QByteArray &out, const QByteArray &text)
{
    // `out` grows from call to call and is searched as a whole. A text that already came during an
    // earlier wait therefore ends this one at once, so callers wait for texts that have not
    // appeared before.
    return QTest::qWaitFor(
        [&] {
            out += process.readAllStandardOutput();
            return out.contains(text);
        },
        kRunMs);
}

// Runs karvexctl to its end. The event loop runs meanwhile, so that a peer in this process answers.
Result run(const QStringList &arguments,
           const QProcessEnvironment &environment = environmentWith(std::nullopt),
           const QByteArray &input = {})
{
    QProcess process;
    start(process, arguments, environment);
    // The result then has status -1, which no row expects, so a missing program fails the test
    // rather than passing with empty output.
    if (!process.waitForStarted(kRunMs))
        return {};
    if (!input.isEmpty())
        process.write(input);
    // Takes effect once the input has been written. Without it a karvexctl that reads its password
    // from standard input to the end would wait for more.
    process.closeWriteChannel();
    return finish(process);
}

// The form that -H takes, and also the name karvexctl gives the device in its lines and messages,
// so the tests build both arguments and expected texts with it.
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

// Only the empty piece after the final line end is dropped: "a\nb\n" gives two lines and empty
// text gives none, while a blank line in the middle still counts as a line.
QList<QByteArray> linesOf(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A password file as karvexctl takes it: its owner's only.
bool writePasswordFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Opening truncates the file, so watchReadsAChangedPasswordFile() can use this to replace the
    // password. The mode ends as 0600; badInvocations() shows that a file with mode 0644 is
    // refused.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

// Every piece of five characters or more: a leak of part of the password counts too.
QString leakIn(const QByteArray &text, const QString &secret)
{
    // Shorter pieces are tried first, and an empty return means that none was found. The nine
    // characters of kSecret give 5 + 4 + 3 + 2 + 1 = 15 pieces. A secret must have at least five
    // characters for this to look for anything.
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
    // Everything after the device, such as "input 4 on" or "load-error off".
    QString what;
};

// Gives nothing for a line that is not in watch's form, so a test that checks every line also
// catches a stray message on standard output.
std::optional<WatchLine> watchLine(const QByteArray &line)
{
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) (127\.0\.0\.1:\d+) (\S.*)$)"));
    const auto match = form.match(QString::fromUtf8(line));
    if (!match.hasMatch())
        return std::nullopt;
    WatchLine result{QDateTime::fromString(match.captured(1), Qt::ISODateWithMs), match.captured(2),
                     match.captured(3)};
    // The pattern checks digits only; a month 13 would match it and is refused here.
    if (!result.time.isValid())
        return std::nullopt;
    return result;
}

// The line a bounded watch ends with for one device, on standard error.
struct Summary
{
    // summaryOf() fills it from the words between the device and the counts.
    QString error; // empty when the device answered
    // -1 says that the number was not found, so that a missing one cannot pass for a true 0.
    int polls = -1;
    int answered = -1;
    int dropped = -1;
    int status = -1;
};

// Returns the first summary line of `device`. Other lines on standard error, such as those of -v,
// do not match the form and are passed over.
std::optional<Summary> summaryOf(const QByteArray &err, const QString &device, bool json = false)
{
    static const QRegularExpression plain(QStringLiteral(
        R"(^karvexctl: (\S+): (?:(.+): )?(\d+) polls, (\d+) answered, (\d+) dropped$)"));
    for (const QByteArray &line : linesOf(err)) {
        if (json) {
            // A line that is not a JSON object gives an empty one, whose device is "", so it is
            // skipped like another device's line.
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.value("device").toString() != device)
                continue;
            // Under JSON the status is written in the line itself. The default of -1 marks a field
            // that is missing.
            return Summary{object.value("error").toString(), object.value("polls").toInt(-1),
                           object.value("answered").toInt(-1), object.value("dropped").toInt(-1),
                           object.value("status").toInt(-1)};
        }
        const auto match = plain.match(QString::fromUtf8(line));
        if (!match.hasMatch() || match.captured(1) != device)
            continue;
        // The plain line has no status, so it is worked out from how the error begins: none is 0,
        // "never connected" 3, "never answered" 1. What remains is taken as 4, the status of a
        // refused password.
        Summary summary{match.captured(2), match.captured(3).toInt(), match.captured(4).toInt(),
                        match.captured(5).toInt(), -1};
        // Words only: the status is the program's, this says the device's share of it.
        summary.status = summary.error.isEmpty()                        ? 0
                         : summary.error.startsWith(u"never connected") ? 3
                         : summary.error.startsWith(u"never answered")  ? 1
                                                                        : 4;
        return summary;
    }
    return std::nullopt;
}

// The channels that came on, in order, in lines "input N on" of one device.
QList<int> inputsTurnedOn(const QList<WatchLine> &lines, const QString &device)
{
    // The first line of a watch, "inputs 010 on 4", does not match because of its plural, so only
    // changes are counted and not the state at the start.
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
    // Fewer than two channels pass, so a caller has to check separately that enough inputs came
    // on.
    for (qsizetype i = 1; i < channels.size(); ++i) {
        // The distance forward round the twelve channels. From 11 to 0 it is (0 - 11 + 12) % 12 =
        // 1. A step back from 4 to 3 gives 11 and the same channel twice gives 0, and both are
        // refused below.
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

    // Port 0 lets the system choose a free port, which port() then reports. The signals are
    // delivered by the test's event loop, so the peer answers only while something such as run()
    // keeps that loop running.
    explicit Peer(Answer answer) : m_answer(std::move(answer))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            // One signal may stand for several connections, so all that are pending are taken.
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
        // One read may hold several requests, and each is answered. For "GET /counter11?PW=&" the
        // '?' is at 14, so the name is the 14 - 0 - 5 = 9 characters "counter11". Without a '?'
        // the rest of the bytes is the name.
        for (qsizetype at = bytes.indexOf("GET /"); at >= 0; at = bytes.indexOf("GET /", at + 1)) {
            const qsizetype end = bytes.indexOf('?', at);
            const QList<QByteArray> pieces =
                m_answer(bytes.mid(at + 5, end < 0 ? -1 : end - at - 5));
            // An empty list and a list with one empty piece differ: the first ends the session,
            // the second writes nothing and leaves it open, which is how the tests make a silent
            // device.
            if (pieces.isEmpty()) {
                socket->abort();
                return;
            }
            socket->write(pieces.first());
            // The pieces are timed from the request: the second goes after 40 ms, the third after
            // 80 ms. With the socket as context, a timer still running when the socket is
            // destroyed does nothing.
            for (qsizetype k = 1; k < pieces.size(); ++k)
                QTimer::singleShot(int(k) * kPieceMs, socket,
                                   [socket, piece = pieces[k]] { socket->write(piece); });
        }
    }

    QTcpServer m_server;
    Answer m_answer;
};

// The rows of a test that runs once over TCP and once over UDP.
void transportRows()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

// Adds the zero byte that ends a reply. A QByteArray built from a C string stops before its own
// terminator, so it has to be appended.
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
    // The pause between two pieces. A request echoed byte by byte takes many of them, so the
    // command's timeout has to leave room for the answer that is queued behind the echo.
    static constexpr int kPieceMs = 5;
    // The pieces that echo `request`; `previous` is the request before it.
    using Echo =
        std::function<QList<QByteArray>(const QByteArray &request, const QByteArray &previous)>;

    // With `answers` false the device only echoes. Both transports feed serve() and differ in
    // m_to, the function that sends one piece back.
    EchoPeer(bool udp, Echo echo, const QByteArray &password, bool answers = true)
        : m_echo(std::move(echo)), m_password(password), m_answers(answers)
    {
        m_drain.setInterval(kPieceMs);
        QObject::connect(&m_drain, &QTimer::timeout, &m_drain, [this] { sendOne(); });
        if (udp) {
            m_udp.bind(QHostAddress::LocalHost, 0);
            QObject::connect(&m_udp, &QUdpSocket::readyRead, &m_udp, [this] {
                // The signal is not repeated for datagrams that are left waiting, so the loop
                // takes all of them.
                while (m_udp.hasPendingDatagrams()) {
                    const QNetworkDatagram datagram = m_udp.receiveDatagram();
                    // UDP has no session to write to, so the sender's address is kept with the
                    // function. Each datagram replaces it, and queued pieces go to whoever sent
                    // last.
                    m_to = [this, datagram](const QByteArray &piece) {
                        m_udp.writeDatagram(piece, datagram.senderAddress(),
                                            quint16(datagram.senderPort()));
                    };
                    serve(datagram.data());
                }
            });
            // The TCP server stays closed in this case; port() tells the two apart by whether the
            // UDP socket has a port.
            return;
        }
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Turns off the delay that would let the system gather small writes into one
                // segment; the pieces are meant to arrive as separate reads.
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                m_to = [socket](const QByteArray &piece) { socket->write(piece); };
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { serve(socket->readAll()); });
            }
        });
    }

    // An unbound UDP socket reports port 0, which means that the peer was built for TCP.
    quint16 port() const { return m_udp.localPort() ? m_udp.localPort() : m_server.serverPort(); }
    // The password taken from now on.
    void setPassword(const QByteArray &password) { m_password = password; }
    int refused = 0;

private:
    // Only fills the queue; sendOne() writes it out later. That keeps the order of echo before
    // answer, also for several requests that came in one read.
    void serve(const QByteArray &bytes)
    {
        for (qsizetype at = bytes.indexOf("GET /"); at >= 0;) {
            const qsizetype next = bytes.indexOf("GET /", at + 1);
            // A request runs up to the next "GET /", or to the end of the bytes when there is
            // none. The loop ends when `next` is -1.
            const QByteArray request = bytes.mid(at, next < 0 ? -1 : next - at);
            m_queue << m_echo(request, m_previous);
            // Set after m_echo has been called, so the echo function sees the request before this
            // one. It is empty the first time.
            m_previous = request;
            if (m_answers)
                m_queue << answer(request);
            at = next;
        }
        // The timer stops itself when the queue runs empty, so it has to be started again here.
        // While it runs, new pieces simply join the end.
        if (!m_drain.isActive())
            m_drain.start();
    }

    QByteArray answer(const QByteArray &request)
    {
        // The password lies between "PW=" and the next '&'. In "GET /input?PW=s3cr3tPW&" it starts
        // at 14 and the '&' is at 22, which leaves eight characters. A password with '&' in it
        // would be cut short, so those used with this peer have none.
        const qsizetype from = request.indexOf("PW=") + 3;
        if (request.mid(from, request.indexOf('&', from) - from) != m_password) {
            ++refused;
            return reply("auth;denied");
        }
        if (request.startsWith("GET /input"))
            return reply("input;00F");
        // The reply repeats the name from the request: "GET /counter3?" is answered with
        // "counter3;0".
        if (request.startsWith("GET /counter"))
            return request.mid(5, request.indexOf('?') - 5) + ";0" + '\0';
        return reply("output;000");
    }

    // Called by the timer, one piece a tick, which is what keeps each piece a read or datagram of
    // its own.
    void sendOne()
    {
        if (m_queue.isEmpty()) {
            m_drain.stop();
            return;
        }
        const QByteArray piece = m_queue.takeFirst();
        // An empty piece uses up its tick without sending anything.
        if (!piece.isEmpty() && m_to)
            m_to(piece);
    }

    Echo m_echo;
    // Compared when a request arrives, so a change through setPassword() counts from the next
    // request on; answers already queued stay as they are.
    QByteArray m_password;
    bool m_answers;
    QTcpServer m_server;
    QUdpSocket m_udp;
    // Unset until a first client has come; sendOne() checks for that.
    std::function<void(const QByteArray &)> m_to;
    QList<QByteArray> m_queue;
    // Handed to m_echo as its second argument, for an echo that comes later than its own request.
    QByteArray m_previous;
    QTimer m_drain;
};

// The texts of the device that -v showed, one after the other as they came.
QByteArray shownReceived(const QByteArray &err)
{
    // The texts are joined without the line starts between them. A password that came in two
    // pieces stands in two lines, where a search of the raw text would miss it; joined, it would
    // be whole again and leakIn() would find it.
    QByteArray shown;
    for (const QByteArray &line : linesOf(err)) {
        const qsizetype at = line.indexOf(" < ");
        if (at >= 0)
            shown += line.mid(at + 3);
    }
    return shown;
}

} // namespace

// Qt Test calls each ..._data() slot before the slot it is named after and runs the latter once
// per row. A new row needs a value for every column, in the order the columns were added.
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
    void boundedWatchStatus_data();
    void boundedWatchStatus();
    void watchIsBoundedUnderAFlood_data();
    void watchIsBoundedUnderAFlood();
    void watchCsvIsARecording_data();
    void watchCsvIsARecording();
    void watchCounterValues();
    void watchTellsWhatTheModelKnows();
    void watchCsvRecordsEvents();
    void provenOutputs_data();
    void provenOutputs();
    void waitForWalkingInputs_data();
    void waitForWalkingInputs();
    void refusedPassword_data();
    void refusedPassword();
    void jsonErrors_data();
    void jsonErrors();
    void passwordNeverShown();
    void echoedPasswordNeverShown_data();
    void echoedPasswordNeverShown();
    void watchReadsAChangedPasswordFile();
    void passwordSources_data();
    void passwordSources();
    void promptGivesTheTerminalBack_data();
    void promptGivesTheTerminalBack();
    void helpAndVersion();
    void completionAndManPageKnowEveryOption();
};

void TestKarvexctl::commands_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QStringList>("simArguments");
    // Commands run first, each as a karvexctl of its own and each with status 0. For the counter
    // row they turn output 4 on, off and on again: two rising edges, hence the expected "counter 4
    // 2".
    QTest::addColumn<QList<QStringList>>("before");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QByteArray>("out");

    // Mask 0F0 has bits 4 to 7 set, which is why channels 4 5 6 7 are expected.
    const QStringList fixed0F0{"--inputs", "fixed", "--fixed-mask", "0F0"};
    const QStringList fixed000{"--inputs", "fixed", "--fixed-mask", "000"};
    // Every row exists once per transport and expects the same output from both.
    for (const bool udp : {false, true}) {
        // Returns the address of the row that newRow() makes, so that `*row("...") << ...` fills
        // its columns. The transport goes in front of the name to keep the names distinct.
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
    // No state passes from one karvexctl to the next; what the steps change is held by the
    // simulator, which runs through the whole row.
    for (const QStringList &step : before)
        QCOMPARE(run(deviceOf(sim, udp) + step).status, 0);
    const Result result = run(deviceOf(sim, udp) + command);
    QCOMPARE(result.out, out);
    // A command that succeeds says nothing on standard error, so scripts can take any text there
    // as a problem.
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.status, 0);
    // The exact text is compared above; this makes sure that the expected text is itself valid
    // JSON.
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
    // The two rows also differ in how the port is given: with -p beside a bare name, or after a
    // colon in -H.
    const QStringList device =
        udp ? QStringList{"--udp", "--local-port", "0", "-p", QString::number(sim.udpPort),
                          "-H",    "localhost"}
            : QStringList{"-H", QStringLiteral("localhost:%1").arg(sim.tcpPort)};
    const Result inputs = run(device + QStringList{"inputs"});
    QCOMPARE(inputs.out, QByteArray("inputs 00A on 1 3\n"));
    QCOMPARE(inputs.status, 0);
    const Result watched = run(device + QStringList{"watch", "--count", "1"});
    QCOMPARE(watched.status, 0);
    // Searched as raw text because watchLine() accepts only devices at 127.0.0.1. A device shown
    // by its resolved address would fail here.
    QVERIFY2(watched.out.contains(QStringLiteral(" localhost:%1 inputs 00A on 1 3\n")
                                      .arg(udp ? sim.udpPort : sim.tcpPort)
                                      .toUtf8()),
             watched.out);
}

void TestKarvexctl::loadErrorReadBack_data()
{
    transportRows();
}

// More than four outputs on is a load error; it stands until it is cleared.
void TestKarvexctl::loadErrorReadBack()
{
    QFETCH(bool, udp);
    SimProcess sim;
    // Four outputs may be on together, and a fifth raises the load error.
    QVERIFY(sim.start({"--quiet", "--max-on", "4"}));
    struct Step
    {
        QStringList command;
        QByteArray out;
        int status;
    };
    // The steps depend on each other and run in this order against one simulator. 00F is exactly
    // the four allowed, "on 4" makes five, and "off 4" returns to four without ending the error.
    // Only clear-error ends it, and it turns the outputs off too, so the next "set 00f" starts
    // from 000.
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
        // The message on standard error and status 1 go together: neither may appear without the
        // other.
        QCOMPARE(result.err.contains("the device reports a load error"), step.status == 1);
    }
}

// The answer of each row decides what the Peer sends back. `out` must be the whole of standard
// output, while `err` only has to occur in standard error, where the device's name with its
// changing port comes before it.
void TestKarvexctl::devicesThatAnswerWrongly_data()
{
    QTest::addColumn<Peer::Answer>("answer");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<int>("status");

    using Pieces = QList<QByteArray>;
    const auto always = [](const Pieces &pieces) {
        // The lambda keeps a copy of the pieces, since the row is used long after this function
        // has returned. Every request gets the same pieces, whatever it asks for.
        return Peer::Answer([pieces](const QByteArray &) { return pieces; });
    };
    // Takes every request and always reports that all outputs are off, so no change is ever seen
    // in the read-back.
    const Peer::Answer stuck = always({reply("output;000")});
    QTest::newRow("set: the outputs do not follow")
        << stuck << QStringList{"set", "FFF"} << QByteArray("outputs 000 on\n")
        << QByteArray("outputs 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 did not follow (asked FFF, "
                      "read 000)\n")
        << 1;
    // Output 3 alone is the mask 1 << 3 = 008, the value shown as asked.
    QTest::newRow("on: the output does not follow")
        << stuck << QStringList{"on", "3"} << QByteArray("outputs 000 on\n")
        << QByteArray("output 3 did not follow (asked 008, read 000)\n") << 1;
    // One empty piece sends nothing but leaves the session open, so the command ends by its own
    // timeout of 300 ms. The message shows the request with an empty password.
    QTest::newRow("on: no read-back")
        << always({""}) << QStringList{"--timeout", "300", "on", "3"} << QByteArray()
        << QByteArray("no answer to GET /outputaccess3?PW=&State=ON& within 300 ms\n") << 1;
    // Replies are not paired with requests: what answers nothing is passed over.
    QTest::newRow("replies that answer nothing come first")
        << Peer::Answer([](const QByteArray &name) {
               // Five replies in a single write. Only the last one answers "inputs"; "input5;on"
               // shows that a reply about one input does not pass for the reply about all of them.
               if (name == "input")
                   return Pieces{reply("counter1;5") + reply("x;y") + reply("input5;on") +
                                 reply("output;FFF") + reply("input;00F")};
               return Pieces{reply("output;000")};
           })
        << QStringList{"inputs"} << QByteArray("inputs 00F on 0 1 2 3\n") << QByteArray() << 0;
    // "counter1" is the beginning of "counter11", so this fails if names are compared by how they
    // start rather than as a whole.
    QTest::newRow("counter: another counter's reply is passed over")
        << always({reply("counter1;5") + reply("counter11;7")}) << QStringList{"counter", "11"}
        << QByteArray("counter 11 7\n") << QByteArray() << 0;
    // A counter's value is a number as the model reads it.
    QTest::newRow("counter: leading zeros")
        << always({reply("counter2;007")}) << QStringList{"counter", "2"}
        << QByteArray("counter 2 7\n") << QByteArray() << 0;
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. It must come out as a
    // plain JSON number with every digit, which a double could not hold.
    QTest::newRow("counter: beyond 63 bits, as JSON")
        << always({reply("counter2;18446744073709551615")}) << QStringList{"--json", "counter", "2"}
        << QByteArray(R"({"counter":2,"value":18446744073709551615})"
                      "\n")
        << QByteArray() << 0;
    // A value that does not read as a number is shown as the text it came as, and the command
    // still succeeds.
    QTest::newRow("counter: negative is no number")
        << always({reply("counter2;-5")}) << QStringList{"counter", "2"}
        << QByteArray("counter 2 -5\n") << QByteArray() << 0;
    // As JSON such a value becomes a string: the quote in it is escaped, and the letters come out
    // in upper case.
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
               // The two empty pieces delay this answer to 80 ms after its request, while the
               // error report above goes 40 ms after the inputs reply. That leaves a gap for the
               // report to arrive in before the next answer.
               return Pieces{"", "", reply("output;000")};
           })
        << QStringList{"inputs"} << QByteArray("inputs 00F on 0 1 2 3\nload-error on\n")
        << QByteArray("the device reports a load error") << 1;
    QTest::newRow("clear-error: the load error still stands")
        << Peer::Answer([](const QByteArray &name) {
               // The answer shows the outputs off as asked, and the error report comes 40 ms
               // later. The command has to notice that second part to end with status 1.
               if (name == "errorclear")
                   return Pieces{reply("output;000"), reply("error;1")};
               return Pieces{"", "", reply("output;000")};
           })
        << QStringList{"clear-error"} << QByteArray("outputs 000 on\nload-error on\n")
        << QByteArray("the device reports a load error") << 1;
    QTest::newRow("silent") << always({""}) << QStringList{"--timeout", "300", "inputs"}
                            << QByteArray()
                            << QByteArray("no answer to GET /input?PW=& within 300 ms\n") << 1;
    // Something did arrive here, so the message has to tell this case apart from a silent device:
    // it counts the replies passed over and quotes the last one.
    QTest::newRow("only replies that answer nothing")
        << always({reply("status;busy")}) << QStringList{"--timeout", "300", "outputs"}
        << QByteArray() << QByteArray("(1 other reply passed over, the last: status;busy)") << 1;
    // An empty list makes the Peer abort the connection. The status is 3, as for a connection that
    // could not be made, and not the 1 of a missing answer.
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

// %closed, %busy and %dir in arguments and messages stand for values known only while the test
// runs; badInvocations() replaces them in both alike.
void TestKarvexctl::badInvocations_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<std::optional<QString>>("password");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    const std::optional<QString> none;
    // For command lines that are refused before anything is sent: status 2 and no password in the
    // environment.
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
    // Four numbers with dots are taken as a meant IPv4 address, so a bad one is refused at once
    // and not looked up as a host name.
    usage("address no IPv4 address", {"-H", "1.2.3.256", "inputs"}, "'1.2.3.256' is not an IPv4");
    usage("host port 0", {"-H", "a:0", "inputs"}, "from 1 to 65535, not '0'");
    usage("host port too large", {"-H", "a:65536", "inputs"}, "from 1 to 65535, not '65536'");
    usage("port neither number nor service", {"-H", "a", "-p", "no-such-service", "inputs"},
          "--port needs a port number from 1 to 65535 or a tcp service name, not "
          "'no-such-service'");
    usage("local port no udp service", {"--udp", "-H", "a", "--local-port", "gopher?", "inputs"},
          "--local-port needs a port number from 0 to 65535 or a udp service name");
    usage("option without its value", {"inputs", "-H", "a", "--timeout"},
          "--timeout needs a value");
    usage("flag with a value", {"-H", "a", "--json=yes", "inputs"}, "--json takes no value");
    usage("timeout 0", {"-H", "a", "--timeout", "0", "inputs"}, "--timeout needs a whole number");
    usage("set without mask", {"-H", "a", "set"}, "set needs a MASK");
    // FFF covers the twelve outputs; 1000 would need a thirteenth bit.
    usage("mask above FFF", {"-H", "a", "set", "1000"}, "the mask '1000' is not hexadecimal");
    usage("mask not hexadecimal", {"-H", "a", "set", "fg"}, "the mask 'fg' is not hexadecimal");
    usage("mask with 0x", {"-H", "a", "set", "0x1"}, "the mask '0x1' is not hexadecimal");
    usage("output 12", {"-H", "a", "on", "12"}, "the output '12' is not a channel from 0 to 11");
    usage("output -1", {"-H", "a", "off", "-1"}, "the output '-1' is not a channel");
    usage("counter no number", {"-H", "a", "counter", "x"}, "the counter 'x' is not a channel");
    usage("clear-counter without N", {"-H", "a", "clear-counter"}, "clear-counter needs a counter");
    usage("argument too many", {"-H", "a", "inputs", "5"}, "unexpected argument '5'");
    usage("watch option elsewhere", {"-H", "a", "--interval", "200", "inputs"},
          "--interval is an option of watch and wait");
    // The line end in the expected text matters: "--count is an option of watch and wait" must not
    // match.
    usage("watch's own option for wait", {"-H", "a", "--count", "3", "wait", "input", "1", "on"},
          "--count is an option of watch\n");
    usage("csv, several devices", {"-H", "a", "-H", "b", "watch", "--csv"},
          "--csv records one device (--host given 2 times)");
    usage("wait for nothing", {"-H", "a", "wait"}, "wait needs what to wait for: input N on|off");
    usage("wait for a lamp", {"-H", "a", "wait", "lamp", "1"}, "or counter N '>=' V, not 'lamp'");
    usage("wait input without a state", {"-H", "a", "wait", "input", "3"},
          "wait input N needs on or off, not ''");
    usage("wait output 12", {"-H", "a", "wait", "output", "12", "on"},
          "the output '12' is not a channel from 0 to 11");
    usage("wait counter without '>='", {"-H", "a", "wait", "counter", "3", "3"},
          "wait counter N needs '>=' and a value");
    usage("wait counter below nothing", {"-H", "a", "wait", "counter", "3", ">=", "-1"},
          "the counter value '-1' is not a whole number from 0 to 999999999999999999");
    usage("wait with more", {"-H", "a", "wait", "input", "3", "on", "off"},
          "unexpected argument 'off'");
    usage("interval no number", {"-H", "a", "watch", "--interval", "fast"},
          "--interval needs a whole number");
    usage("count and duration", {"-H", "a", "watch", "--count", "1", "--duration", "2"},
          "--count and --duration exclude each other");
    usage("several hosts, not watch", {"-H", "a", "-H", "b", "inputs"},
          "only watch takes several devices");
    // The default port is 80, so "a" and "a:80" name the same device; the message shows the full
    // form.
    usage("one device twice", {"-H", "a", "-H", "a:80", "watch"}, "the device a:80 is given twice");
    usage("local port without UDP", {"-H", "a", "--local-port", "5000", "inputs"},
          "--local-port goes with --udp");
    usage("one local port, several devices",
          {"--udp", "-H", "a", "-H", "b", "--local-port", "5000", "watch"},
          "--local-port 5000 serves one device only");
    usage("password option", {"-H", "a", "--password", "x", "inputs"},
          "there is no --password option: arguments are visible to every user");
    // The value given with the option must not appear in the message. badInvocations() searches
    // standard error for it in every row.
    usage("password option with its value", {"-H", "a", "--password=hunter22", "inputs"},
          "KARVEX_PASSWORD or in a file read with --password-file FILE");
    // The line end right after the quoted name shows that the message stops there and does not
    // repeat the part after '=', which may well be a password.
    usage("misspelt option with a value", {"-H", "a", "--pasword=hunter22", "inputs"},
          "unknown option '--pasword'\n");
    usage("unreadable password file", {"-H", "a", "--password-file", "/nonexistent/pw", "inputs"},
          "cannot read the password file '/nonexistent/pw'");
    // The rule karvexd follows too; a FIFO nobody writes to is refused, not waited on.
    usage("password file others can read", {"-H", "a", "--password-file", "%dir/open", "inputs"},
          "the password file '%dir/open' is open to group or others (mode 0644): make it its "
          "owner's only (chmod 600)");
    // Opening a FIFO for reading waits for a writer. Nobody opens this one for writing, so a
    // karvexctl that tried would hang until run() kills it.
    usage("password file a FIFO", {"-H", "a", "--password-file", "%dir/fifo", "inputs"},
          "the password file '%dir/fifo' is not a regular file");
    // The euro sign has no Latin-1 code. The row is written out because usage() always passes an
    // empty password column.
    QTest::newRow("password outside Latin-1")
        << QStringList{"-H", "a", "inputs"} << std::optional<QString>(QStringLiteral("p\u20ac55"))
        << 2 << QStringLiteral("holds a character outside Latin-1");

    // Connection failures, with the reason; %closed is a port where nothing listens.
    const auto connection = [&](const char *name, const QStringList &arguments,
                                const char *message) {
        // For command lines that are fine in themselves but whose connection fails: status 3 and a
        // single line without the usage hint.
        QTest::newRow(name) << arguments << none << 3 << QString::fromUtf8(message);
    };
    connection("refused", {"-H", "127.0.0.1:%closed", "inputs"}, "cannot connect: ");
    // The top-level domain .invalid is reserved never to exist, so the name does not resolve on
    // any machine.
    connection("name not resolved", {"-H", "no-such-host.invalid", "inputs"},
               "no-such-host.invalid:80: cannot connect: ");
    connection("local UDP port in use",
               {"--udp", "-H", "127.0.0.1", "--local-port", "%busy", "inputs"},
               "cannot connect: Cannot use local UDP port %busy: Address already in use "
               "(--local-port 0 lets the system choose a free one)");
    // The system says at once that nothing listens; the long timeout is never waited for.
    connection(
        "UDP, nothing listens",
        {"--udp", "--local-port", "0", "-H", "127.0.0.1:%closed", "--timeout", "60000", "inputs"},
        "cannot connect: Nothing listens on UDP port %closed of 127.0.0.1");
    // Ports as service names, as the window takes them: discard is 9, where nothing listens.
    connection("service name in --host", {"-H", "127.0.0.1:discard", "inputs"},
               "127.0.0.1:9: cannot connect: ");
    // The same service name through --port, resolved to 9 and then used with the address from -H.
    connection("UDP service name in --port",
               {"--udp", "--local-port", "0", "-p", "discard", "-H", "127.0.0.1", "inputs"},
               "127.0.0.1:9: cannot connect: Nothing listens on UDP port 9");
}

void TestKarvexctl::badInvocations()
{
    QFETCH(QStringList, arguments);
    QFETCH(std::optional<QString>, password);
    QFETCH(int, status);
    QFETCH(QString, message);

    QUdpSocket busy;
    // Held without sharing for the whole row, so karvexctl cannot bind the same local port beside
    // it.
    QVERIFY(busy.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::DontShareAddress));
    // Has to live as long as the run, since its port is filled into the arguments and the expected
    // message below.
    const rawpeer::RefusedPort closed;
    QTemporaryDir dir;
    QFile open(dir.filePath(QStringLiteral("open")));
    QVERIFY(open.open(QIODevice::WriteOnly) && open.write("x") == 1);
    // Mode 0644, the one that the expected message quotes.
    QVERIFY(open.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                QFile::ReadOther));
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600),
             0);
    // Used for the arguments and for the expected message, so both name the same port and the same
    // directory.
    const auto fillIn = [&](QString &text) {
        text.replace(QStringLiteral("%closed"), QString::number(closed.port()));
        text.replace(QStringLiteral("%busy"), QString::number(busy.localPort()));
        text.replace(QStringLiteral("%dir"), dir.path());
    };
    for (QString &argument : arguments)
        fillIn(argument);
    fillIn(message);
    const Result result = run(arguments, environmentWith(password));
    QCOMPARE(result.status, status);
    QCOMPARE(result.out, QByteArray());
    const QList<QByteArray> lines = linesOf(result.err);
    // A usage error takes two lines, the message and the usage hint checked below; a connection
    // failure takes one.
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
    // The walk turns on the next channel every 300 ms, two polls at the 150 ms that the watch
    // really uses, so no step is passed over while the machine keeps up.
    QVERIFY(sim.start({"--quiet", "--inputs", "walk", "--step", "300"}));
    QStringList arguments =
        deviceOf(sim, udp) + QStringList{"watch", "--interval", "100", "--duration", "2.2"};
    if (json)
        arguments << "--json";
    const Result result = run(arguments);
    QCOMPARE(result.status, 0);
    const QString device = at(udp ? sim.udpPort : sim.tcpPort);
    const auto summary = summaryOf(result.err, device, json);
    // 2.2 s at 150 ms make about 14 polls, so more than 10 answers leaves some room for a slow
    // machine. Polling at the 300 ms of a step would fail it.
    QVERIFY2(summary && summary->status == 0 && summary->answered > 10, result.err);
    // Without -v the summary is all there is on standard error.
    QCOMPARE(linesOf(result.err).size(), 1);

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
        // JSON's times are to the microsecond; the words' to the millisecond.
        QString time = object.value("time").toString();
        // Checks the six decimals before three of them are cut off below; after that the
        // difference could not be seen.
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^[^.]+\.\d{6}[+-]\d\d:\d\d$)"))
                     .match(time)
                     .hasMatch(),
                 text);
        // Rebuilds the plain words from the JSON fields, so that the checks after the loop serve
        // both rows. Events other than "input" keep just their name.
        QString what = object.value("event").toString();
        if (what == u"input")
            what += QStringLiteral(" %1 %2")
                        .arg(object.value("input").toInt())
                        .arg(object.value("on").toBool() ? "on" : "off");
        // The decimals start at position 20, so removing three characters from 23 turns .123456
        // into .123, the form that watchLine() takes.
        const auto line =
            watchLine(time.remove(23, 3).toUtf8() + ' ' +
                      object.value("device").toString().toUtf8() + ' ' + what.toUtf8());
        QVERIFY2(line, text);
        lines << *line;
    }
    QVERIFY(!lines.isEmpty());
    // The first line is the state first read; 100 ms is raised to the floor of 150 ms.
    QVERIFY2(lines[0].what.startsWith(json ? QStringLiteral("inputs") : QStringLiteral("inputs 0")),
             qPrintable(lines[0].what));
    for (const WatchLine &line : lines)
        QCOMPARE(line.device, device);
    const QList<int> turnedOn = inputsTurnedOn(lines, device);
    // 2.2 s hold about seven steps of 300 ms. Four are asked for, which leaves time for the
    // connection and is enough for walksForward() to mean something.
    QVERIFY2(turnedOn.size() >= 4, qPrintable(QString::number(turnedOn.size())));
    QVERIFY(walksForward(turnedOn));
    // Equal times are allowed: several changes shown by one reply may carry the same one.
    for (qsizetype i = 1; i < lines.size(); ++i)
        QVERIFY(lines[i - 1].time <= lines[i].time);
}

// The simulator drops every session after its fourth request; a second device is not there at
// all. Neither ends the watch: each is tried again 3 s later.
void TestKarvexctl::watchSurvivesDropsAndFailedConnects()
{
    SimProcess sim;
    // Four requests at 150 ms are used up within the first second, so the drop and the return 3 s
    // later both fit into the 4.2 s of the watch.
    QVERIFY(sim.start({"--quiet", "--inputs", "walk", "--step", "200", "--drop-after", "4"}));
    const QString device = at(sim.tcpPort);
    const rawpeer::RefusedPort refused;
    const QString absent = at(refused.port());
    const Result result =
        run({"-H", device, "-H", absent, "watch", "--interval", "150", "--duration", "4.2"});
    // One device never connected: the bounded watch says so, and in its summary.
    QCOMPARE(result.status, 3);
    // A device that was dropped but answered before and after still has status 0; the drop shows
    // only in its count.
    const auto dropped = summaryOf(result.err, device);
    QVERIFY2(dropped && dropped->status == 0 && dropped->dropped >= 1, result.err);
    // A failed connect is no poll, so the count stays at 0 although attempts were made.
    const auto never = summaryOf(result.err, absent);
    QVERIFY2(never && never->status == 3 && never->polls == 0, result.err);
    QVERIFY2(never->error.startsWith(u"never connected (the last attempt: "), result.err);

    QList<WatchLine> lines;
    for (const QByteArray &text : linesOf(result.out)) {
        const auto line = watchLine(text);
        QVERIFY2(line, text);
        lines << *line;
    }
    // Gives the index of the first line of `who` from `from` on whose words begin with `start`, or
    // -1. Passing the index of an earlier hit checks that one event comes after another.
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
    // Measured from the times that watch printed. The bounds allow 100 ms below the 3 s and 800 ms
    // above it, for the connection itself and for a busy machine.
    const qint64 waited = lines[drop].time.msecsTo(lines[back].time);
    QVERIFY2(waited >= 2900 && waited < 3800, qPrintable(QString::number(waited)));
    // Reading goes on after the reconnect: the walk has moved on meanwhile.
    QVERIFY2(find(device, QStringLiteral("input "), back) > back, result.out);

    const qsizetype failed = find(absent, QStringLiteral("cannot connect: "));
    QVERIFY2(failed >= 0, result.out);
    // From failed + 1 on, as the search would otherwise find the same line again.
    const qsizetype again = find(absent, QStringLiteral("cannot connect: "), failed + 1);
    QVERIFY2(again > failed, result.out);
    QVERIFY(lines[failed].time.msecsTo(lines[again].time) >= 2900);
}

// Another client raises the load error and clears it while the watch runs.
void TestKarvexctl::watchLoadErrorAndOutputs()
{
    SimProcess sim;
    // Two outputs may be on, so 003 is allowed and turning on a third raises the load error.
    QVERIFY(sim.start({"--quiet", "--max-on", "2"}));
    const QStringList device = deviceOf(sim, false);
    // Set before the watch starts, so the first read of inputs and outputs already shows 003 and
    // the later lines are changes from that.
    QCOMPARE(run(device + QStringList{"set", "003"}).status, 0);
    QProcess watch;
    start(watch, device + QStringList{"watch", "--interval", "150", "--outputs"},
          environmentWith(std::nullopt));
    QByteArray out;
    const auto waitFor = [&](const QByteArray &text) { return readUntil(watch, out, text); };
    QVERIFY2(waitFor(" outputs 003 on 0 1\n"), out);
    // Another karvexctl, in a session of its own, makes the change. Its status 1 reports the load
    // error it caused, and the watch has to learn of the same error by polling.
    QCOMPARE(run(device + QStringList{"on", "2"}).status, 1);
    QVERIFY2(waitFor(" load-error on\n"), out);
    QCOMPARE(run(device + QStringList{"clear-error"}).status, 0);
    QVERIFY2(waitFor(" load-error off\n"), out);
    watch.terminate();
    // What the watch wrote after the line waited for comes with its end.
    const Result ended = finish(watch);
    QCOMPARE(ended.status, 0);
    // The line waited for last need not be the last one written, so the remaining output is added
    // before the lines are counted.
    out += ended.out;

    QStringList said;
    for (const QByteArray &text : linesOf(out)) {
        const auto line = watchLine(text);
        QVERIFY2(line, text);
        said << line->what;
    }
    // The inputs follow the outputs: the first read of each, then every change. The load-error
    // report follows the inputs reply, and the error is over at an inputs reply that the next
    // reply shows came without it. (Another client's change may fall between a poll's two
    // requests, so the order of input and output lines is not fixed.)
    QCOMPARE(said.mid(0, 2), (QStringList{"inputs 003 on 0 1", "outputs 003 on 0 1"}));
    // Sorted, so the check holds for any order of input and output lines. The three order checks
    // at the end cover what is fixed.
    QStringList sorted = said;
    sorted.sort();
    // Two first states, input 2 and output 2 coming on, the load error on and off, then three
    // inputs and three outputs going off: 2 + 2 + 2 + 6 = 12.
    QVERIFY2(sorted.size() == 12, qPrintable(said.join(u", ")));
    QCOMPARE(sorted,
             (QStringList{"input 0 off", "input 1 off", "input 2 off", "input 2 on",
                          "inputs 003 on 0 1", "load-error off", "load-error on", "output 0 off",
                          "output 1 off", "output 2 off", "output 2 on", "outputs 003 on 0 1"}));
    QVERIFY(said.indexOf("load-error on") > said.indexOf("input 2 on"));
    QVERIFY(said.indexOf("load-error on") < said.indexOf("input 0 off"));
    QVERIFY(said.indexOf("load-error off") > said.indexOf("input 2 off"));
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
    // Three different masks, so a reply credited to the wrong device shows in the comparison
    // below.
    const QStringList masks{"001", "0F0", "800"};
    // Held by pointer because a SimProcess contains a QProcess, which can be neither copied nor
    // moved when the vector grows.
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
    QMap<QString, QString> seen;
    for (const QByteArray &text : linesOf(result.out)) {
        const QJsonObject line = QJsonDocument::fromJson(text).object();
        QCOMPARE(line.value("event").toString(), QStringLiteral("inputs"));
        // The inputs are fixed, so the second poll changes nothing and each device may have only
        // its first line.
        QVERIFY(!seen.contains(line.value("device").toString()));
        seen.insert(line.value("device").toString(), line.value("inputs").toString());
    }
    QCOMPARE(seen.size(), qsizetype(masks.size()));
    for (std::size_t i = 0; i < sims.size(); ++i) {
        const QString device = at(udp ? sims[i]->udpPort : sims[i]->tcpPort);
        QCOMPARE(seen.value(device), masks[int(i)]);
        // --count 2: two polls of every device, not three.
        const auto summary = summaryOf(result.err, device, true);
        QVERIFY2(summary && summary->polls == 2 && summary->answered == 2, result.err);
    }
    // One summary line for each device and nothing else on standard error.
    QCOMPARE(linesOf(result.err).size(), qsizetype(masks.size()));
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
    // Waits for a first line so that the signal meets a watch that is already at work and not one
    // still starting.
    QVERIFY(QTest::qWaitFor([&] { return process.canReadLine(); }, kRunMs));
    ::kill(static_cast<pid_t>(process.processId()), signalNumber);
    const Result result = finish(process);
    QCOMPARE(result.status, 0);
    // A watch without --count or --duration writes no summary, so standard error stays empty when
    // a signal ends it.
    QCOMPARE(result.err, QByteArray());
}

void TestKarvexctl::boundedWatchStatus_data()
{
    QTest::addColumn<QStringList>("devices"); // sim, refusing, refused, silent, unreachable
    QTest::addColumn<QStringList>("bound");
    QTest::addColumn<int>("status");

    const QStringList count{"--count", "3"};
    QTest::newRow("answering, --count 3: three polls") << QStringList{"sim"} << count << 0;
    // A name starting with "udp" turns the whole row to UDP, as does "unreachable"; the test looks
    // at the first device only, so transports cannot be mixed in one row.
    QTest::newRow("answering over UDP") << QStringList{"udp sim"} << count << 0;
    QTest::newRow("refuses every connect") << QStringList{"refused"} << count << 3;
    QTest::newRow("connects, never answers") << QStringList{"silent"} << count << 1;
    QTest::newRow("refuses the password") << QStringList{"refusing"} << count << 4;
    QTest::newRow("UDP, nothing listens") << QStringList{"unreachable"} << count << 3;
    QTest::newRow("--duration, never answers")
        << QStringList{"silent"} << QStringList{"--duration", "0.8"} << 1;
    // Statuses 0 and 3 meet here. One device that answers must not hide the other that never
    // connected.
    QTest::newRow("one of two never connects: the worst status")
        << QStringList{"sim", "refused"} << count << 3;
}

// A bounded watch in cron can tell a device that never answered from one that did: its status,
// and one line per device on standard error.
void TestKarvexctl::boundedWatchStatus()
{
    QFETCH(QStringList, devices);
    QFETCH(QStringList, bound);
    QFETCH(int, status);

    SimProcess sim;
    // Asks for kSecret, while run() is called without a password, so every poll of this device is
    // refused.
    SimProcess refusing;
    QVERIFY(sim.start({"--quiet"}));
    QVERIFY(refusing.start({"--quiet"}, simtest::withPassword(kSecret)));
    const rawpeer::RefusedPort refused;
    // Accepts the connection and never writes: one empty piece, not an empty list, which would
    // close the session.
    Peer silent(Peer::Answer([](const QByteArray &) { return QList<QByteArray>{""}; }));
    const bool udp = devices.first().startsWith(u"udp") || devices.first() == u"unreachable";
    // -v puts each request on standard error, which is how the number of polls is counted below.
    QStringList arguments{"-v", "watch", "--interval", "150", "--timeout", "400"};
    // A local port of the system's choosing: another test on this machine may hold 42279.
    if (udp)
        arguments << "--udp"
                  << "--local-port"
                  << "0";
    QStringList names;
    for (const QString &device : devices) {
        // "refused" over TCP and "unreachable" over UDP both fall through to the port where
        // nothing listens.
        const quint16 port = device == u"sim"        ? sim.tcpPort
                             : device == u"udp sim"  ? sim.udpPort
                             : device == u"refusing" ? refusing.tcpPort
                             : device == u"silent"   ? silent.port()
                                                     : refused.port();
        names << at(port);
        arguments << "-H" << names.last();
    }
    const Result result = run(arguments + bound);
    QCOMPARE(result.status, status);
    for (const QString &name : names) {
        const auto summary = summaryOf(result.err, name);
        QVERIFY2(summary, result.err);
        // True for "sim" and "udp sim". Only these may have status 0 in their summary.
        const bool answering = devices[names.indexOf(name)].endsWith(u"sim");
        QCOMPARE(summary->status == 0, answering);
        if (bound.first() == u"--count" && answering) {
            // Exactly K polls: K requests went to the device, and K answers came back.
            const qsizetype sent = result.err.count(name.toUtf8() + " > GET /input?");
            // The count of requests seen on the wire side is compared first, so a summary that
            // merely claims three polls would not be enough.
            QCOMPARE(sent, qsizetype(3));
            QCOMPARE(summary->polls, 3);
            QCOMPARE(summary->answered, 3);
        }
        // No password was given in any form, and the summary has to say so, as the single commands
        // do.
        if (status == 4)
            QVERIFY2(summary->error.contains(u"KARVEX_PASSWORD is not set"), result.err);
    }
}

void TestKarvexctl::watchIsBoundedUnderAFlood_data()
{
    QTest::addColumn<bool>("csv");
    QTest::newRow("lines") << false;
    QTest::newRow("recording") << true;
}

// A device that alternates its inputs unasked, as fast as it can: the watch writes at most one
// line per channel and poll interval, and counts the rest.
void TestKarvexctl::watchIsBoundedUnderAFlood()
{
    QFETCH(bool, csv);

    const int listener = rawpeer::boundSocket(SOCK_STREAM, "127.0.0.1");
    // Written by the device's thread and read here after it has stopped.
    std::atomic<qint64> sent{0};
    // Runs in a thread of its own and not as a Peer: the flood has to go on without waiting for
    // the test's event loop.
    rawpeer::PeerThread device([listener, &sent](const std::atomic<bool> &stop) {
        const int session = rawpeer::acceptUnless(listener, stop);
        QByteArray flood;
        // The length of 20 is given because the text holds zero bytes, at which a plain C string
        // would end. One block is 256 pairs of replies, so a single send() carries many changes.
        for (int i = 0; i < 256; ++i)
            flood += QByteArray("input;5A5\0input;A5A\0", 20);
        while (session >= 0 && !stop) {
            // MSG_NOSIGNAL keeps a closed connection from killing the test with SIGPIPE.
            // MSG_DONTWAIT returns EAGAIN when the reader falls behind; the poll() below then
            // waits 20 ms at most, so `stop` is still noticed.
            const ssize_t n = ::send(session, flood.constData(), std::size_t(flood.size()),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (errno == EAGAIN)
                ::poll(std::array{pollfd{session, POLLOUT, 0}}.data(), 1, 20);
            else
                break;
        }
        if (session >= 0)
            ::close(session);
    });
    QStringList arguments{
        "-H", at(rawpeer::portOf(listener)), "watch", "--interval", "150", "--duration", "1.5"};
    if (csv)
        arguments << "--csv";
    const Result result = run(arguments);
    // Before the listener is closed and `sent` is read: the thread uses both.
    device.stop();
    ::close(listener);
    QCOMPARE(result.status, 0);
    // Each reply is ten bytes with its zero byte. 5A5 and A5A have no bit in common and together
    // cover all twelve channels, so every reply changes every input.
    const qint64 changes = sent.load() / 10;
    QVERIFY2(changes > 10000, qPrintable(QString::number(changes)));

    // 1.5 s at 150 ms: ten intervals, and one more at each end; 12 channels, each with one
    // line and one count (or the cut and its state) per interval at most.
    const QList<QByteArray> lines = linesOf(result.out);
    // That is 433 lines at most, against the more than 10000 changes sent. Output that grew with
    // the flood would go far past it.
    QVERIFY2(lines.size() <= 1 + 12 * 12 * 3, qPrintable(QString::number(lines.size())));
    if (csv) {
        // A recording has no line for "changed N more times". It marks the place where changes
        // were left out as a cut in the session.
        QVERIFY(result.out.contains(",session,cut\n"));
        return;
    }
    static const QRegularExpression more(
        QStringLiteral(R"( input (\d+) changed (\d+) more times$)"));
    // Adds up what the "more times" lines say. It shows that the changes left out are counted and
    // not silently lost.
    qint64 counted = 0;
    for (const QByteArray &line : lines) {
        const auto match = more.match(QString::fromUtf8(line));
        if (match.hasMatch())
            counted += match.captured(2).toLongLong();
    }
    QVERIFY2(counted > 1000, result.out.left(2000));
}

void TestKarvexctl::watchCsvIsARecording_data()
{
    transportRows();
}

// watch --csv writes what the window opens: the recording format, one change a line.
void TestKarvexctl::watchCsvIsARecording()
{
    QFETCH(bool, udp);
    SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--inputs", "walk", "--step", "200"}));
    // Ten steps of the walk: a loaded machine may take a while to connect.
    const Result result =
        run(deviceOf(sim, udp) +
            QStringList{"watch", "--csv", "--outputs", "--interval", "150", "--duration", "2"});
    QCOMPARE(result.status, 0);
    // Read back with the program's own reader, so what is checked is that the format can be opened
    // and not only how it looks.
    const karvex::RecordingFile recording = karvex::readRecording(result.out);
    QVERIFY2(recording.error.isEmpty(), qPrintable(recording.error));
    const QList<QByteArray> lines = linesOf(result.out);
    QCOMPARE(lines.first(), QByteArray("time,channel,value"));
    // The middle of the three fields. value(1) gives an empty name for a line without a comma
    // instead of failing.
    const auto channelOf = [](const QByteArray &line) { return line.split(',').value(1); };
    QVERIFY2(lines[1].endsWith(",session,connecting"), lines[1]);
    QVERIFY2(lines[2].endsWith(",session,connected"), lines[2]);
    // The model's state: the device answers.
    QVERIFY2(lines[3].endsWith(",session,online"), lines[3]);
    // The state first read: every input and every output.
    QSet<QByteArray> first;
    for (qsizetype i = 4; i < 4 + 24; ++i)
        first.insert(channelOf(lines[i]));
    // Twelve inputs and twelve outputs. The set drops repeats, so a channel written twice would
    // leave fewer than 24.
    QCOMPARE(first.size(), 24);
    QVERIFY(first.contains("input 0") && first.contains("output 11"));
    QVERIFY2(lines.last().endsWith(",session,closed"), lines.last());
    // The walk moves on: inputs come on later, one at a time.
    qsizetype on = 0;
    // Starts after the 4 + 24 lines of the start, so the input that was on at the first read is
    // not counted.
    for (qsizetype i = 28; i < lines.size(); ++i)
        on += channelOf(lines[i]).startsWith("input ") && lines[i].endsWith(",1");
    QVERIFY2(on >= 3, result.out);
    // Each change after the reply before it that did not show it yet.
    QVERIFY2(result.out.contains(",event,after "), result.out);
}

// A counter's value as the model reads it, in the JSON lines and in the recording alike.
void TestKarvexctl::watchCounterValues()
{
    // The limits of reading a number: 2 needs the 64th bit, 3 is 2^64 and one too many, 5 is the
    // largest signed value, and 0 and 4 have leading zeros. Counters not listed here answer 1.
    const QMap<int, QByteArray> texts{{0, "007"},
                                      {1, "-5"},
                                      {2, "12345678901234567890"},
                                      {3, "18446744073709551616"},
                                      {4, "000"},
                                      {5, "9223372036854775807"}};
    Peer peer(Peer::Answer([&texts](const QByteArray &name) {
        if (name.startsWith("counter")) {
            // "counter" has seven letters, and the rest of the name is the number.
            const int n = name.mid(7).toInt();
            return QList<QByteArray>{name + ';' + texts.value(n, "1") + '\0'};
        }
        return QList<QByteArray>{reply(name == "input" ? "input;000" : "output;000")};
    }));
    const QStringList watch{"-H", at(peer.port()), "watch", "--counters", "--count",
                            "2",  "--interval",    "150"};

    const Result json = run(watch + QStringList{"--json"});
    QCOMPARE(json.status, 0);
    QMap<int, QByteArray> values; // as the JSON lines write them
    for (const QByteArray &text : linesOf(json.out)) {
        // Takes the value as raw text, so a number and a quoted string stay distinct, and a value
        // such as 12345678901234567890 does not pass through a double that would round it.
        static const QRegularExpression counter(
            QStringLiteral(R"("event":"counter","counter":(\d+),"value":([^,}]+)})"));
        const auto match = counter.match(QString::fromUtf8(text));
        if (match.hasMatch())
            values.insert(match.captured(1).toInt(), match.captured(2).toUtf8());
    }
    QCOMPARE(values.value(0), QByteArray("7"));
    QCOMPARE(values.value(1), QByteArray("\"-5\""));
    QCOMPARE(values.value(2), QByteArray("12345678901234567890"));
    // Quoted, because 2^64 does not fit an unsigned 64-bit number; it is passed on as text and not
    // cut down.
    QCOMPARE(values.value(3), QByteArray("\"18446744073709551616\""));
    QCOMPARE(values.value(4), QByteArray("0"));
    QCOMPARE(values.value(5), QByteArray("9223372036854775807"));
    // All twelve counters were reported, also the six that only answer 1.
    QCOMPARE(values.size(), 12);

    const Result csv = run(watch + QStringList{"--csv"});
    QCOMPARE(csv.status, 0);
    const karvex::RecordingFile recording = karvex::readRecording(csv.out);
    QVERIFY2(recording.error.isEmpty(), qPrintable(recording.error));
    // An empty optional stands for a reading that is no number, which the recording keeps as
    // kNoNumber.
    QMap<int, std::optional<quint64>> recorded;
    for (const karvex::Sample &sample : recording.samples) {
        if (sample.channel.kind == karvex::ChannelKind::Counter)
            recorded.insert(sample.channel.number,
                            sample.value == karvex::kNoNumber
                                ? std::nullopt
                                : std::optional(karvex::counterReadingOf(sample.value)));
    }
    QCOMPARE(recorded.value(0), std::optional<quint64>(7));
    // value() gives an empty optional for a missing counter too. The size check at the end is what
    // shows that counters 1 and 3 were recorded at all.
    QCOMPARE(recorded.value(1), std::optional<quint64>());
    QCOMPARE(recorded.value(2), std::optional<quint64>(12345678901234567890ULL));
    QCOMPARE(recorded.value(3), std::optional<quint64>());
    QCOMPARE(recorded.value(4), std::optional<quint64>(0));
    QCOMPARE(recorded.value(5), std::optional<quint64>(9223372036854775807ULL));
    QCOMPARE(recorded.size(), 12);
}

// What the model infers, as watch's lines: a restart (the simulator's counters back to 0),
// pulses that came and went between the polls, a device that refuses the password and one that
// is silent; a change line carries the reply that showed it and the one before that did not.
void TestKarvexctl::watchTellsWhatTheModelKnows()
{
    SimProcess sim;
    // The simulator pulses at 100 ms and the watch polls at 200 ms, so pulses come and go between
    // two polls and only the counters tell of them.
    QVERIFY(sim.start({"--quiet", "--restart-request", "--pulse-ms", "100"}));
    SimProcess refusing;
    QVERIFY(refusing.start({"--quiet"}, simtest::withPassword(kSecret)));
    Peer silent(Peer::Answer([](const QByteArray &) { return QList<QByteArray>{""}; }));
    const QString device = at(sim.tcpPort);
    QProcess watch;
    start(watch,
          {"-H", device, "-H", at(refusing.tcpPort), "-H", at(silent.port()), "watch", "--json",
           "--counters", "--counts-input-edges", "--interval", "200", "--timeout", "600"},
          environmentWith(std::nullopt));
    QList<QJsonObject> lines;
    QByteArray pending;
    // Judges only lines that arrive during this call. Whole lines move from `pending` to `lines`,
    // and an unfinished one waits for the next read. All lines read together are kept even after a
    // hit, so `lines` has no gaps.
    const auto waitFor = [&](const std::function<bool(const QJsonObject &)> &wanted) {
        return QTest::qWaitFor(
            [&] {
                pending += watch.readAllStandardOutput();
                bool found = false;
                for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                    lines << QJsonDocument::fromJson(pending.left(end)).object();
                    pending.remove(0, end + 1);
                    found = found || wanted(lines.last());
                }
                return found;
            },
            kRunMs);
    };
    const auto is = [](const char *event, const QString &who) {
        return [event, who](const QJsonObject &line) {
            return line.value("event").toString() == QLatin1String(event) &&
                   line.value("device").toString() == who;
        };
    };
    // A count of 8 or more, so that the fall to a low number at the restart cannot be mistaken for
    // the usual growth.
    QVERIFY(waitFor([&](const QJsonObject &line) {
        return is("counter", device)(line) && line.value("value").toInt() >= 8;
    }));
    QVERIFY(waitFor(is("missed-pulses", device)));
    // The restart is asked for over a connection of the test's own, beside the one the watch uses,
    // so the watch can know of it only from the counters.
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, sim.tcpPort);
    QVERIFY(raw.waitForConnected(kRunMs));
    raw.write("GET /restart?PW=&");
    // Ten bytes are the whole reply, "restart;1" and its zero byte.
    QVERIFY(QTest::qWaitFor([&] { return raw.bytesAvailable() >= 10; }, kRunMs));
    QCOMPARE(raw.readAll(), QByteArray("restart;1\0", 10));
    QVERIFY(waitFor(is("restart", device)));
    for (const QString &other : {at(refusing.tcpPort), at(silent.port())}) {
        const auto told = is(other == at(silent.port()) ? "no-answer" : "refused", other);
        // The line may have come during one of the waits before, which waitFor() would not see
        // again. So the lines kept so far are searched first.
        QVERIFY(std::any_of(lines.begin(), lines.end(), told) || waitFor(told));
    }
    watch.terminate();
    QCOMPARE(finish(watch).status, 0);

    const auto first = [&](const std::function<bool(const QJsonObject &)> &wanted) {
        const auto it = std::find_if(lines.begin(), lines.end(), wanted);
        return it == lines.end() ? QJsonObject() : *it;
    };
    const QJsonObject restart = first(is("restart", device));
    QVERIFY2(restart.value("text").toString().startsWith(u"the device restarted: counter "),
             qPrintable(restart.value("text").toString()));
    // A counter that went down is what gives a restart away, so the old value must be above the
    // new one.
    QVERIFY(restart.value("from").toInteger() > restart.value("to").toInteger());
    const QJsonObject missed = first(is("missed-pulses", device));
    QVERIFY(missed.value("missed").toInteger() > 0);
    // The text must say the same as the fields beside it.
    QCOMPARE(missed.value("text").toString(), QStringLiteral("counter %1 missed %2 pulses")
                                                  .arg(missed.value("counter").toInt())
                                                  .arg(missed.value("missed").toInteger()));
    const QJsonObject refused = first(is("refused", at(refusing.tcpPort)));
    QCOMPARE(refused.value("state").toString(), QStringLiteral("refused"));
    const QJsonObject quiet = first(is("no-answer", at(silent.port())));
    QCOMPARE(quiet.value("state").toString(), QStringLiteral("silent"));
    // The time without an answer is the 600 ms given as --timeout.
    QCOMPARE(quiet.value("ms").toInt(), 600);
    // Pulses too short for a poll: the inputs never show one.
    QVERIFY(first(is("input", device)).isEmpty());
    // A counter's change came between the reply before and the reply that showed it.
    const QJsonObject change = first([&](const QJsonObject &line) {
        return is("counter", device)(line) && line.contains("after");
    });
    // `after` is the time of the last reply without the change and `time` that of the reply with
    // it; the change lies between the two, so the first must be the earlier.
    const QDateTime after =
        QDateTime::fromString(change.value("after").toString(), Qt::ISODateWithMs);
    const QDateTime time =
        QDateTime::fromString(change.value("time").toString(), Qt::ISODateWithMs);
    QVERIFY2(after.isValid() && time.isValid() && after < time,
             qPrintable(QJsonDocument(change).toJson(QJsonDocument::Compact)));
}

// Under --csv the model's events are the recording's event lines, as the window's History
// records them.
void TestKarvexctl::watchCsvRecordsEvents()
{
    SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--pulse-ms", "50"}));
    // Pulses of 50 ms against polls at 150 ms: some must be missed within the 1.2 s.
    const Result result = run({"-H", at(sim.tcpPort), "watch", "--csv", "--counters",
                               "--counts-input-edges", "--interval", "150", "--duration", "1.2"});
    QCOMPARE(result.status, 0);
    const karvex::RecordingFile recording = karvex::readRecording(result.out);
    QVERIFY2(recording.error.isEmpty(), qPrintable(recording.error));
    QStringList missed;
    for (const karvex::Sample &sample : recording.samples) {
        // The kind is checked on the sample's channel first, because the value of any other
        // channel is no packed event.
        if (sample.channel.kind == karvex::ChannelKind::Event &&
            karvex::eventFields(sample.value).kind == karvex::EventKind::MissedPulses)
            missed << karvex::eventDescription(sample.value);
    }
    QVERIFY2(!missed.isEmpty(), result.out);
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^counter \d+ missed \d+ pulses$)"))
                 .match(missed.first())
                 .hasMatch(),
             qPrintable(missed.first()));
    // Messages only on standard error, none of them the events.
    QVERIFY2(!result.err.contains("missed"), result.err);
}

void TestKarvexctl::provenOutputs_data()
{
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<std::optional<QString>>("password");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("err"); // %device for the device's name

    // Output 3 of the simulator stays off whatever is asked of it.
    const QStringList stuck{"--stuck-output", "3"};
    const std::optional<QString> none;
    QTest::newRow("proven") << stuck << none << QStringList{"on", "4"} << 0
                            << QByteArray("outputs 010 on 4\n") << QString();
    // The read-back shows 000 where 008 was asked. The state goes to standard output all the same,
    // and the complaint to standard error.
    QTest::newRow("the output does not follow")
        << stuck << none << QStringList{"on", "3"} << 1 << QByteArray("outputs 000 on\n")
        << "karvexctl: %device: output 3 did not follow (asked 008, read 000)\n";
    // 0A9 asks for outputs 0, 3, 5 and 7. The read-back 0A1 lacks only bit 3, so the message names
    // that one and not the three that followed.
    QTest::newRow("set: only the stuck one is named")
        << stuck << none << QStringList{"set", "0a9"} << 1 << QByteArray("outputs 0A1 on 0 5 7\n")
        << "karvexctl: %device: output 3 did not follow (asked 0A9, read 0A1)\n";
    // Judged by the state read back and not by whether anything changed: off was asked and off is
    // read.
    QTest::newRow("off of a stuck output that is off is proven")
        << stuck << none << QStringList{"off", "3"} << 0 << QByteArray("outputs 000 on\n")
        << QString();
    QTest::newRow("as JSON")
        << stuck << none << QStringList{"--json", "on", "3"} << 1
        << QByteArray(R"({"outputs":"000","on":[]})"
                      "\n")
        << R"j({"error":"%device: output 3 did not follow (asked 008, read 000)","status":1})j"
           "\n";
    // This password is what karvexctl uses. Its presence also makes provenOutputs() start the
    // simulator with kSecret, so the two differ.
    QTest::newRow("refused") << QStringList{} << std::optional<QString>(QStringLiteral("wrong"))
                             << QStringList{"on", "3"} << 4 << QByteArray()
                             << "karvexctl: %device: the device refused the password\n";
}

// set, on and off end when the model has judged the read-back: proven, or which output did not
// follow.
void TestKarvexctl::provenOutputs()
{
    QFETCH(QStringList, simArguments);
    QFETCH(std::optional<QString>, password);
    QFETCH(QStringList, command);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QString, err);

    SimProcess sim;
    QVERIFY(sim.start(simArguments + QStringList{"--quiet"},
                      password ? simtest::withPassword(kSecret)
                               : QProcessEnvironment::systemEnvironment()));
    // Both transports use one simulator, so the second run starts from the outputs the first one
    // left. That works because each command asks for a fixed state and gives the same result when
    // repeated.
    for (const bool udp : {false, true}) {
        const Result result = run(deviceOf(sim, udp) + command, environmentWith(password));
        QCOMPARE(result.status, status);
        QCOMPARE(result.out, out);
        // Replaced in a copy, since `err` is needed again with its %device for the second
        // transport.
        QCOMPARE(
            QString::fromUtf8(result.err),
            QString(err).replace(QStringLiteral("%device"), at(udp ? sim.udpPort : sim.tcpPort)));
    }
}

void TestKarvexctl::waitForWalkingInputs_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QStringList>("condition");
    QTest::addColumn<int>("status");
    // A pattern for the rows with status 0, as the milliseconds vary, and plain text to search for
    // in the others.
    QTest::addColumn<QString>("said"); // on standard output when met, in the message when not

    for (const bool udp : {false, true}) {
        const QByteArray transport = udp ? "udp: " : "tcp: ";
        const auto row = [&](const char *name) {
            return &QTest::newRow((transport + name).constData());
        };
        *row("an input comes on") << udp << QStringList{"input", "4", "on"} << 0
                                  << QStringLiteral(R"(^input 4 on after \d+ ms\n$)");
        *row("its counter counts it") << udp << QStringList{"counter", "4", ">=", "1"} << 0
                                      << QStringLiteral(R"(^counter 4 1 after \d+ ms\n$)");
        *row("an input off at once") << udp << QStringList{"input", "4", "off"} << 0
                                     << QStringLiteral(R"(^input 4 off after \d+ ms\n$)");
        *row("the outputs stay off")
            << udp << QStringList{"output", "3", "on", "--timeout", "400"} << 1
            << QStringLiteral("no output 3 on within 400 ms: it reads off");
        *row("a counter short of it")
            << udp << QStringList{"counter", "4", ">=", "1000", "--timeout", "400"} << 1
            << QStringLiteral("no counter 4 >= 1000 within 400 ms: it reads ");
    }
    // The option stands after "wait" here; it is accepted there as well as before the command.
    QTest::newRow("JSON") << false << QStringList{"--json", "input", "2", "on"} << 0
                          << QStringLiteral(R"(^\{"input":2,"on":true,"ms":\d+\}\n$)");
}

// For test rigs: wait polls until the walking inputs get where it is told.
void TestKarvexctl::waitForWalkingInputs()
{
    QFETCH(bool, udp);
    QFETCH(QStringList, condition);
    QFETCH(int, status);
    QFETCH(QString, said);

    SimProcess sim;
    // A full round of the twelve channels takes 12 x 150 = 1800 ms, so any input comes on well
    // within the 5000 ms allowed.
    QVERIFY(sim.start({"--quiet", "--inputs", "walk", "--step", "150"}));
    // Some rows add a --timeout of their own after this one. Their expected messages speak of 400
    // ms, so the later option is the one that counts.
    const Result result =
        run(deviceOf(sim, udp) + QStringList{"wait", "--timeout", "5000"} + condition);
    QCOMPARE(result.status, status);
    if (status == 0) {
        QVERIFY2(QRegularExpression(said).match(QString::fromUtf8(result.out)).hasMatch(),
                 result.out);
        QCOMPARE(result.err, QByteArray());
    } else {
        // When the condition is not met nothing goes to standard output, so a script cannot take a
        // partial answer for a success.
        QCOMPARE(result.out, QByteArray());
        QVERIFY2(result.err.contains(said.toUtf8()), result.err);
    }
}

void TestKarvexctl::refusedPassword_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<std::optional<QString>>("password");
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QString>("said");

    const QString refused = QStringLiteral("the device refused the password");
    for (const bool udp : {false, true}) {
        const QByteArray transport = udp ? "udp: " : "tcp: ";
        QTest::newRow(transport + "KARVEX_PASSWORD not set")
            << udp << std::optional<QString>() << false
            << refused + " (KARVEX_PASSWORD is not set and no --password-file was given)";
        // An optional that holds an empty string: the variable is set, to nothing, and the message
        // says "empty" and not "not set".
        QTest::newRow(transport + "KARVEX_PASSWORD empty")
            << udp << std::optional<QString>(QString()) << false
            << refused + " (KARVEX_PASSWORD is empty and no --password-file was given)";
        QTest::newRow(transport + "a wrong one")
            << udp << std::optional<QString>(QStringLiteral("wrong")) << false << refused;
        QTest::newRow(transport + "a wrong one in a file")
            << udp << std::optional<QString>(QStringLiteral("wrong")) << true << refused;
    }
}

// A refused password ends the command at once, with a status of its own and where the password
// was to come from; the long timeout is never waited for.
void TestKarvexctl::refusedPassword()
{
    QFETCH(bool, udp);
    QFETCH(std::optional<QString>, password);
    QFETCH(bool, fromFile);
    QFETCH(QString, said);

    SimProcess sim;
    QVERIFY(sim.start({"--quiet"}, simtest::withPassword(kSecret)));
    QTemporaryDir dir;
    // With 60000 ms allowed, a command that waited for its timeout would be ended by run() after
    // 15 s and show status -1.
    QStringList arguments = deviceOf(sim, udp) + QStringList{"--timeout", "60000", "inputs"};
    if (fromFile) {
        const QString file = dir.filePath(QStringLiteral("pw"));
        QVERIFY(writePasswordFile(file, password->toUtf8()));
        arguments << "--password-file" << file;
        // The password then reaches karvexctl only through the file. With one in the environment
        // too, the row could not show where it was read from.
        password.reset();
    }
    const Result result = run(arguments, environmentWith(password));
    QCOMPARE(result.status, 4);
    QCOMPARE(result.out, QByteArray());
    const QByteArray line =
        "karvexctl: " + at(udp ? sim.udpPort : sim.tcpPort).toUtf8() + ": " + said.toUtf8() + '\n';
    // The whole of standard error is compared, so a second line or an extra hint would fail.
    QCOMPARE(result.err, line);
}

void TestKarvexctl::jsonErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("out");

    QTest::newRow("usage") << QStringList{"--json", "-H", "a", "frob"} << 2
                           << QStringLiteral("unknown command 'frob'") << QByteArray();
    // Neither option is an error by itself. The message comes as JSON although --json stands last
    // on the line.
    QTest::newRow("--csv with --json")
        << QStringList{"-H", "a", "watch", "--csv", "--json"} << 2
        << QStringLiteral("--csv and --json exclude each other") << QByteArray();
    QTest::newRow("connection") << QStringList{"--json", "-H", "127.0.0.1:%closed", "inputs"} << 3
                                << QStringLiteral("127.0.0.1:%closed: cannot connect: Connection "
                                                  "refused")
                                << QByteArray();
    // Two problems of one command: one object all the same.
    QTest::newRow("read-back and load error")
        << QStringList{"--json", "-H", "127.0.0.1:%peer", "set", "FFF"} << 1
        << QStringLiteral("127.0.0.1:%peer: outputs 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 did not "
                          "follow (asked FFF, read 000); 127.0.0.1:%peer: the device reports a "
                          "load error")
        << QByteArray(R"({"outputs":"000","on":[],"load_error":true})"
                      "\n");
}

// Under --json a command writes one object on each stream at most: its data, and its error with
// the status.
void TestKarvexctl::jsonErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(QByteArray, out);

    const rawpeer::RefusedPort closed;
    // Outputs that do not follow, and a load error that stands.
    Peer peer(Peer::Answer([](const QByteArray &) {
        // Both replies in one write, to any request: the outputs read 000 whatever was set, and
        // the load error is reported with them.
        return QList<QByteArray>{reply("output;000") + reply("error;1")};
    }));
    for (QString *text : {&error}) {
        text->replace(QStringLiteral("%closed"), QString::number(closed.port()));
        text->replace(QStringLiteral("%peer"), QString::number(peer.port()));
    }
    for (QString &argument : arguments) {
        argument.replace(QStringLiteral("%closed"), QString::number(closed.port()));
        argument.replace(QStringLiteral("%peer"), QString::number(peer.port()));
    }
    const Result result = run(arguments);
    QCOMPARE(result.status, status);
    QCOMPARE(result.out, out);
    // One line even where two things went wrong; the texts are then joined with "; " in a single
    // "error".
    QCOMPARE(linesOf(result.err).size(), 1);
    QJsonParseError parse;
    const QJsonObject object = QJsonDocument::fromJson(result.err, &parse).object();
    QVERIFY2(parse.error == QJsonParseError::NoError, result.err);
    // Exactly the two keys checked below and no others, so a script can rely on the shape.
    QCOMPARE(object.size(), 2);
    QCOMPARE(object.value("error").toString(), error);
    QCOMPARE(object.value("status").toInt(-1), status);
}

// The password goes to the device and nowhere else: not to the output, not to the messages, and
// not to the command line, which every user of the machine can read.
void TestKarvexctl::passwordNeverShown()
{
    SimProcess sim;
    // With two outputs allowed, the "set fff" below ends in a load error, which brings that
    // message under the check as well.
    QVERIFY(sim.start({"--quiet", "--max-on", "2"}, simtest::withPassword(kSecret)));
    const QProcessEnvironment environment = environmentWith(kSecret);
    const QStringList device = deviceOf(sim, false);
    // One star for each of the nine characters of kSecret. The '&' and '?' inside it are masked
    // too, so only the '&' that ends the parameter is left.
    const QString masked = QStringLiteral("PW=*********&");

    const Result inputs = run(device + QStringList{"-v", "inputs"}, environment);
    QCOMPARE(inputs.status, 0);
    QVERIFY2(inputs.err.contains("> GET /input?" + masked.toUtf8()), inputs.err);
    const Result set = run(device + QStringList{"--verbose", "set", "fff"}, environment);
    QCOMPARE(set.status, 1); // a load error
    // The first eight characters of kSecret with another last one. It is refused, and a leak of it
    // would give most of the real password away.
    const Result wrong = run(deviceOf(sim, true) + QStringList{"-v", "--timeout", "300", "outputs"},
                             environmentWith(kSecret.left(8) + u'8'));
    QCOMPARE(wrong.status, 4);
    QVERIFY2(wrong.err.contains("< auth;denied"), wrong.err);

    QProcess watch;
    start(watch, device + QStringList{"-v", "watch", "--counters", "--json"}, environment);
    QVERIFY(QTest::qWaitFor([&] { return watch.canReadLine(); }, kRunMs));
    // The arguments as the system shows them to any user of the machine. They have to be read
    // while the watch is still running.
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(watch.processId()));
    QVERIFY(commandLine.open(QIODevice::ReadOnly));
    const QByteArray seenByAll = commandLine.readAll();
    // Makes sure that the right file was read and was not empty; a search for leaks in nothing
    // would always pass.
    QVERIFY(seenByAll.contains("watch"));
    watch.terminate();
    const Result watched = finish(watch);
    QCOMPARE(watched.status, 0);

    for (const Result *result : {&inputs, &set, &wrong, &watched}) {
        QVERIFY2(leakIn(result->out + result->err, kSecret).isEmpty(), result->out + result->err);
        // The refused password has to stay hidden as well, and its last piece "x?Kw8" is not a
        // piece of kSecret.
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
        // "PW=" has three characters, so + 5 puts the cut after two characters of the password.
        // Neither piece then holds all of it.
        const qsizetype cut = request.indexOf("PW=") + 5;
        return Pieces{request.left(cut), request.mid(cut) + '\0'};
    };
    const QList<std::pair<const char *, EchoPeer::Echo>> echoes{
        {"split",
         [split](const QByteArray &request, const QByteArray &) { return split(request); }},
        {"byte by byte",
         [](const QByteArray &request, const QByteArray &) {
             // Each byte becomes a piece, so the pattern "PW=" itself arrives in parts and no
             // single read shows where a password starts.
             Pieces pieces;
             for (const char byte : request)
                 pieces << QByteArray(1, byte);
             return pieces << QByteArray(1, '\0');
         }},
        {"lower-case pw=",
         [](const QByteArray &request, const QByteArray &) {
             // "GET" is changed as well, so nothing in the echo looks like the request as it was
             // sent.
             return Pieces{QByteArray(request).replace("GET", "get").replace("PW=", "pw=") + '\0'};
         }},
        {"late, with the next answer",
         [split](const QByteArray &, const QByteArray &previous) {
             // The first request gets no echo. Each later one brings the echo of the request
             // before it, when the answer to that one has already been given.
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
    // The secret has no '&', as EchoPeer finds the end of a password by it.
    EchoPeer peer(udp, echo, secret.toLatin1(), answers);
    // An echo byte by byte of "GET /input?PW=s3cr3tPW&" and its zero byte is 24 pieces at 5 ms,
    // about 120 ms before the answer follows; 600 ms leave room for that.
    QStringList arguments{"-v", "-H", at(peer.port()), "--timeout", "600", "inputs"};
    if (udp)
        arguments << "--udp"
                  << "--local-port"
                  << "0";
    const Result result = run(arguments, environmentWith(secret));
    const QByteArray shown = shownReceived(result.err);
    // First every line as written, messages included, and then the received texts joined, where a
    // password spread over several lines would come together.
    QVERIFY2(leakIn(result.out + result.err, secret).isEmpty(), result.err);
    QVERIFY2(leakIn(shown, secret).isEmpty(), shown);
    if (answers) {
        QCOMPARE(result.status, 0);
        // Eight stars for eight characters. The check also shows that the echo was really printed,
        // since the leak checks alone would pass if it had been dropped. toLower() covers the echo
        // that came with "pw=".
        QVERIFY2(shown.toLower().contains("pw=********&"), shown);
    } else {
        QCOMPARE(result.status, 1);
        // An echo is no answer. It counts among the replies passed over, and the message quotes
        // the last of them, which is one more place where the password could show.
        QVERIFY2(result.err.contains("passed over, the last: "), result.err);
    }
}

// The password changed on the device and in its file while watch runs: refused, read again,
// taken. The device echoes the old password after that, and it shows masked all the same.
void TestKarvexctl::watchReadsAChangedPasswordFile()
{
    const QByteArray before = "0ld-Passw0rd";
    const QByteArray after = "n3w-Passw0rd";
    QByteArray previous;
    // A TCP peer whose echo function keeps a memory of its own in `previous`, by reference, so it
    // must outlive nothing but this test's run of the event loop.
    EchoPeer peer(
        false,
        [&previous, &before](const QByteArray &request, const QByteArray &) {
            // Echoes, once the new password is in use, a request that carried the old one.
            if (request.contains(before)) {
                previous = request;
                return QList<QByteArray>{};
            }
            // With nothing remembered indexOf() gives -1 and cut is 5; with a request it is at
            // least 6, three characters into the password. The test "cut > 5" below thus tells the
            // two apart.
            const qsizetype cut = previous.indexOf("PW=") + 6;
            QList<QByteArray> late{previous.left(cut), previous.mid(cut) + '\0'};
            // Emptied after use, so the old request is echoed once and not with every poll that
            // follows.
            previous.clear();
            return cut > 5 ? late : QList<QByteArray>{};
        },
        before);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pw"));
    const auto writePassword = [&](const QByteArray &password) {
        return writePasswordFile(path, password + '\n');
    };
    QVERIFY(writePassword(before));
    QProcess watch;
    start(watch,
          {"-v", "--password-file", path, "-H", at(peer.port()), "watch", "--interval", "150"},
          environmentWith(std::nullopt));
    QByteArray out;
    const auto waitFor = [&](const QByteArray &text) { return readUntil(watch, out, text); };
    QVERIFY2(waitFor(" inputs 00F on 0 1 2 3\n"), out);
    // The device changes first and the file only after the refusal has been seen. The watch
    // therefore has to go through being refused and then read the file again while it runs.
    peer.setPassword(after);
    QVERIFY2(waitFor(" the device refused the password\n"), out);
    QVERIFY(writePassword(after));
    QVERIFY2(waitFor(" the device takes the password again\n"), out);
    QTest::qWait(300); // the late echo
    watch.terminate();
    const Result result = finish(watch);
    QCOMPARE(result.status, 0);
    const QByteArray shown = shownReceived(result.err);
    // Twelve stars for the twelve characters. The old password is no longer in use when its echo
    // arrives, and it still has to be recognised.
    QVERIFY2(shown.contains("PW=************&"), shown);
    // Both passwords are looked for in everything written, by line and joined, since the watch has
    // known each of them.
    for (const QByteArray &password : {before, after}) {
        QVERIFY2(leakIn(out + result.err, QString::fromLatin1(password)).isEmpty(), result.err);
        QVERIFY2(leakIn(shown, QString::fromLatin1(password)).isEmpty(), shown);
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
    // Only one line end is taken off, so the password sent still ends in one. The simulator does
    // not know it that way, hence status 4.
    QTest::newRow("file, a second line end stays") << secret + "\n\n" << false << secret << 4;
    // The same content as the first row, but through "--password-file -".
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
    // Returns the path, or an empty string when the file could not be written, which is checked
    // once for both files below.
    const auto write = [&](const char *name, const QByteArray &bytes) {
        const QString file = dir.filePath(QLatin1String(name));
        return writePasswordFile(file, bytes) ? file : QString();
    };
    const QString givenFile = write("given", given);
    const QString knownFile = write("known", known);
    QVERIFY(!givenFile.isEmpty() && !knownFile.isEmpty());
    SimProcess sim;
    // The simulator reads its own password from a file too, so bytes that are not valid UTF-8 can
    // be given to it.
    QVERIFY(sim.start({"--quiet", "--password-file", knownFile}));
    const QStringList source{"--password-file", fromStdin ? QStringLiteral("-") : givenFile};
    // The environment holds a password too: the file wins.
    const Result result =
        run(deviceOf(sim, true) + source + QStringList{"--timeout", "500", "inputs"},
            environmentWith(QStringLiteral("other")), fromStdin ? given : QByteArray());
    QVERIFY2(result.status == status, result.err);
}

void TestKarvexctl::promptGivesTheTerminalBack_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// The password prompt of --password-file - hides what is typed, and gives the terminal back
// however it ends: here by a signal, as Ctrl-C or a closing terminal ends it.
void TestKarvexctl::promptGivesTheTerminalBack()
{
    QFETCH(int, signalNumber);

    // The master side of a new pseudo-terminal stands in for a user's terminal. O_NOCTTY keeps it
    // from becoming the controlling terminal of the test itself.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The other side can be opened only after grantpt() and unlockpt().
    QVERIFY(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const QString terminal = QString::fromLocal8Bit(::ptsname(master));
    // Kept open by the test, so the terminal and its settings last beyond karvexctl's end and can
    // still be read then.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(slave >= 0);
    // The settings belong to the terminal and not to a process, so what karvexctl changes through
    // its standard input can be read here.
    const auto echoes = [slave] {
        termios now{};
        return ::tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) != 0;
    };
    // The state to return to. Without this check, an echo missing at the end could have been
    // missing from the start.
    QVERIFY(echoes());

    QProcess prompt;
    prompt.setStandardInputFile(terminal);
    // Nothing has to listen at this address: the signal comes while the program still waits for
    // the password, before it needs a connection.
    start(prompt, {"--password-file", "-", "-H", "127.0.0.1:1", "inputs"},
          environmentWith(std::nullopt));
    // The prompt is written to standard error, which leaves standard output to the data.
    QByteArray err;
    QVERIFY(QTest::qWaitFor(
        [&] {
            err += prompt.readAllStandardError();
            return err.contains("Password: ");
        },
        kRunMs));
    // Checked once the prompt has been seen, so the echo must be off by the time the user is asked
    // to type.
    QVERIFY(!echoes());
    ::kill(static_cast<pid_t>(prompt.processId()), signalNumber);
    QVERIFY(prompt.waitForFinished(kRunMs));
    // Ended by the signal, as it would have without the prompt.
    QCOMPARE(prompt.exitStatus(), QProcess::CrashExit);
    QVERIFY(echoes());
    ::close(slave);
    ::close(master);
}

void TestKarvexctl::helpAndVersion()
{
    const Result help = run({"--help"});
    QCOMPARE(help.status, 0);
    for (const char *word : {"inputs",     "outputs",         "set MASK",    "on N",
                             "counter N",  "clear-counter",   "clear-error", "watch",
                             "--host",     "--port",          "--udp",       "--local-port",
                             "--timeout",  "--json",          "--verbose",   "--password-file",
                             "--interval", "--outputs",       "--counters",  "--count",
                             "--duration", "KARVEX_PASSWORD", "--csv",       "wait input N on|off",
                             "'>='"})
        QVERIFY2(help.out.contains(word), word);
    // --version wins over everything else on the line, even a command that does not exist.
    const Result version = run({"-H", "a", "--version", "frob"});
    QCOMPARE(version.status, 0);
    QVERIFY(version.out.startsWith("karvexctl "));
}

// The long options, as a text names them ("--name", or "\\-\\-name" in roff).
QSet<QString> longOptionsIn(QString text)
{
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    QSet<QString> names;
    // The look-behind refuses a match that starts inside a longer word or after another hyphen.
    // The last character must be a letter, so a hyphen that ends a line of text is not taken
    // along.
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]*[a-z]"));
    for (auto it = option.globalMatch(text); it.hasNext();)
        names.insert(it.next().captured());
    return names;
}

// What the completion offers for a command line that ends in `words`, the last one being typed:
// sourced by itself into a plain bash, or after bash-completion where that is installed.
QSet<QString> completed(const QStringList &words, bool withBashCompletion = false)
{
    // $1 is the completion file and $2 the path of bash-completion or nothing; shift 2 leaves the
    // words of the command line. For "karvexctl -H a c" COMP_CWORD is 4 - 1 = 3, the word being
    // typed. The offers are printed one to a line.
    const QString script =
        QStringLiteral("if [ -n \"$2\" ]; then source \"$2\"; fi\n"
                       "source \"$1\"; shift 2\n"
                       "COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); _karvexctl\n"
                       "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    QProcess bash;
    bash.start(QStringLiteral("bash"),
               QStringList{"-c", script, "bash", KARVEXCTL_COMPLETION,
                           withBashCompletion ? QString(kBashCompletion) : QString(), "karvexctl"} +
                   words);
    // Any text on standard error counts as a failure. The returned name is no option or command,
    // so the comparison with the expected set fails and shows it.
    if (!bash.waitForFinished(kRunMs) || !bash.readAllStandardError().isEmpty())
        return {QStringLiteral("(failed)")};
    QSet<QString> offered;
    for (const QByteArray &line : linesOf(bash.readAllStandardOutput()))
        offered.insert(QString::fromUtf8(line));
    return offered;
}

void TestKarvexctl::completionAndManPageKnowEveryOption()
{
    // The help text is the reference; the man page and the completion are both compared with it.
    const QSet<QString> options = longOptionsIn(QString::fromUtf8(run({"--help"}).out));
    // Left out of the offer until a command is given. An option added to watch has to be added
    // here as well, or the first comparison in the loop fails.
    const QSet<QString> watchOnly{"--interval", "--outputs",  "--counters", "--counts-input-edges",
                                  "--count",    "--duration", "--csv"};
    // Guards the list itself: a name in it that the help no longer has would make the later
    // comparisons meaningless.
    QVERIFY(options.contains(watchOnly));

    QFile manPage(QStringLiteral(KARVEXCTL_MAN_PAGE));
    QVERIFY(manPage.open(QIODevice::ReadOnly));
    // The man page names the refused --password too.
    QCOMPARE(longOptionsIn(QString::fromUtf8(manPage.readAll())) - QSet<QString>{"--password"},
             options);

    // Without bash-completion, a plain bash; with it, as it loads the completion itself.
    QList<bool> forms{false};
    if (QFile::exists(QLatin1String(kBashCompletion)))
        forms << true;
    for (const bool with : forms) {
        const QSet<QString> anywhere = completed({"-H", "a", "--"}, with);
        // No command has been typed yet, so the options that need one are not offered. The
        // intersection drops any offer that the help does not list.
        QCOMPARE(anywhere & options, options - watchOnly);
        QCOMPARE(completed({"-H", "a", "watch", "--"}, with) & options, options);
        // --interval is in watchOnly but goes with wait too, so it is offered here.
        QCOMPARE(completed({"-H", "a", "wait", "--i"}, with), (QSet<QString>{"--interval"}));
        QCOMPARE(completed({"-H", "a", "c"}, with),
                 (QSet<QString>{"counter", "clear-counter", "clear-error"}));
        // Channels end at 11, so a typed 1 can become 1, 10 or 11 and nothing else.
        QCOMPARE(completed({"-H", "a", "off", "1"}, with), (QSet<QString>{"1", "10", "11"}));
        QCOMPARE(completed({"-H", "a", "wait", ""}, with),
                 (QSet<QString>{"input", "output", "counter"}));
        QCOMPARE(completed({"-H", "a", "wait", "input", "3", "o"}, with),
                 (QSet<QString>{"on", "off"}));
        // Offered with its quotes, because bash would take a bare >= as a redirection into a file
        // named "=".
        QCOMPARE(completed({"-H", "a", "wait", "counter", "3", ""}, with), (QSet<QString>{"'>='"}));
    }
}

// A QCoreApplication is enough: its event loop drives the peers, the timers and the child
// processes. The .moc file below belongs to the Q_OBJECT class defined in this .cpp file.
QTEST_GUILESS_MAIN(TestKarvexctl)
#include "tst_karvexctl.moc"
