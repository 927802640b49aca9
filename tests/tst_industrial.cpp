// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvexd as the site's industrial tools see it, the program itself between Debian's mosquitto
// and karvex-sim: Modbus TCP through Debian's mbpoll and raw sockets, Sparkplug B through a host
// application on the npm sparkplug-payload library (tests/sparkplug_host.mjs).
#include "bridge_support.h"
#include "mbpoll_support.h"
#include "sim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace bridgetest;
using mbpolltest::mbpoll;
using mbpolltest::Run;
using simtest::SimProcess;

namespace {

// Given both to the simulator and to the device.password file that karvexd reads, so the two ends
// agree. It holds '&', which also ends PW= in a device request.
const QString kDevicePassword = QStringLiteral("pw-Zq81x&W");

// The Sparkplug host: each message it decoded, in order.
class Host
{
public:
    // The body runs while all members still exist; the lambda connected in start() captures this
    // and appends to messages, so the process has to end first.
    ~Host() { stopProcess(m_process); }

    // True only once the script has printed its "subscribed" line. sparkplug() starts the host
    // before karvexd for that reason: an NBIRTH sent before the subscription would be missing from
    // messages.
    bool start(quint16 port)
    {
        endsWithTest(m_process);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { read(); });
        // The script's errors go to the test's own standard error, which leaves standard output to
        // the JSON lines that read() parses.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(
            QStringLiteral("node"),
            {QStringLiteral(KARVEX_SOURCE_DIR "/tests/sparkplug_host.mjs"), QString::number(port)});
        // qWaitFor runs the event loop meanwhile; without it readyReadStandardOutput would not
        // reach read() and m_subscribed would stay false.
        return QTest::qWaitFor([this] { return m_subscribed; }, kWaitMs);
    }
    void publish(const QByteArray &topic, const QJsonObject &payload)
    {
        send(QJsonObject{{"topic", QString::fromUtf8(topic)}, {"payload", payload}});
    }
    // For payloads that do not decode. They travel as hex because a JSON string cannot carry
    // arbitrary bytes.
    void publishRaw(const QByteArray &topic, const QByteArray &bytes)
    {
        send(QJsonObject{{"topic", QString::fromUtf8(topic)},
                         {"hex", QString::fromLatin1(bytes.toHex())}});
    }
    // Only ever appended to, so an index or a size noted earlier stays valid as a marker. A
    // reference does not: the vector may move whenever the event loop runs read(), hence the
    // copies the test takes.
    std::vector<QJsonObject> messages;

    // The index of the first message on `topic` from `from` on, -1 for none.
    qsizetype find(const QString &topic, qsizetype from = 0) const
    {
        // A `from` of -1 converts to the largest size_t, so the loop ends at once and -1 comes
        // back. Nested calls such as find(dbirth, find(nbirth, n)) rely on it: a missing first
        // message makes the whole search fail.
        for (auto i = std::size_t(from); i < messages.size(); ++i) {
            if (messages[i][u"topic"].toString() == topic)
                return qsizetype(i);
        }
        return -1;
    }

private:
    void send(const QJsonObject &command)
    {
        // Compact JSON has no line breaks of its own, so the one added here ends the command.
        m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    }
    void read()
    {
        // A line that has arrived only in part stays in the process's buffer until a later
        // readyRead completes it.
        while (m_process.canReadLine()) {
            const QJsonObject line = QJsonDocument::fromJson(m_process.readLine()).object();
            if (line.contains(u"subscribed"))
                m_subscribed = true;
            else
                messages.push_back(line);
        }
    }

    QProcess m_process;
    bool m_subscribed = false;
};

// An empty object stands for "no such metric". Its fields then read as whatever default the caller
// passes, which is how the callers make an absent metric fail.
QJsonObject metricNamed(const QJsonObject &message, const QString &name)
{
    for (const QJsonValue metric : message[u"metrics"].toArray()) {
        if (metric[u"name"].toString() == name)
            return metric.toObject();
    }
    return {};
}

// For DDATA, whose metrics are looked up by the alias their DBIRTH gave them. A metric without an
// alias reads as alias 0 here.
QJsonObject metricWithAlias(const QJsonObject &message, qint64 alias)
{
    for (const QJsonValue metric : message[u"metrics"].toArray()) {
        if (metric[u"alias"].toInteger() == alias)
            return metric.toObject();
    }
    return {};
}

// The order of the members matters. broker takes its directory from dir, so dir is built first; on
// destruction karvexd goes first, then the simulator and the broker, and the directory last.
struct Rig
{
    QTemporaryDir dir;
    Broker broker{dir.path()};
    SimProcess sim;
    Karvexd karvexd;
    quint16 modbusPort = freePort();

    // The chain stops at the first step that fails. config() puts the broker's and the simulator's
    // ports into the file, so both are started before it is written.
    bool start()
    {
        return dir.isValid() && broker.start() &&
               sim.start({"--quiet", "--devices", "2", "--inputs", "fixed", "--fixed-mask", "A05"},
                         simtest::withPassword(kDevicePassword)) &&
               writeFile(dir.filePath("device.password"), kDevicePassword.toUtf8()) &&
               writeFile(dir.filePath("karvexd.toml"), config()) && startKarvexd();
    }
    // Separate from start() so that sparkplug() can have its host subscribed before karvexd
    // connects to the broker.
    bool startKarvexd()
    {
        return karvexd.start(dir.filePath("karvexd.toml")) &&
               QTest::qWaitFor([this] { return karvexd.logHas("broker: connected"); }, kWaitMs);
    }
    // The tests depend on these values: unit 1 (press) can be written and unit 2 (gauge) cannot,
    // only counter 0 is configured, and modbusHostile() counts on 8 clients and 2 s of idle time.
    // The two devices are the simulator's first port and the one after it.
    QByteArray config() const
    {
        // Each arg() fills the lowest placeholder still left, so the calls below must stay in the
        // order of %1 to %4.
        return QStringLiteral("bridge_id = \"test\"\n[mqtt]\nport = %1\n[metrics]\nlisten = \"\"\n"
                              "[modbus]\nlisten = \"127.0.0.1:%2\"\nwritable = true\n"
                              "idle_timeout = 2\nmax_clients = 8\n"
                              "[sparkplug]\ngroup_id = \"site\"\nedge_node_id = \"node1\"\n"
                              "[[device]]\nname = \"press\"\nhost = \"127.0.0.1\"\nport = %3\n"
                              "password_file = \"device.password\"\ninterval = 150\n"
                              "timeout = 400\ncounters = [0]\nmodbus_unit = 1\n"
                              "[[device]]\nname = \"gauge\"\nhost = \"127.0.0.1\"\nport = %4\n"
                              "password_file = \"device.password\"\ninterval = 150\n"
                              "timeout = 400\nread_only = true\nmodbus_unit = 2\n")
            .arg(broker.port)
            .arg(modbusPort)
            .arg(sim.tcpPort)
            .arg(sim.tcpPort + 1)
            .toUtf8();
    }
};

// Each message's seq follows the one before it, 0 after 255, and every NBIRTH starts at 0.
QString seqFault(const std::vector<QJsonObject> &messages, qsizetype from)
{
    // No seq from 0 to 255 equals -1, so a numbered message that comes before the first NBIRTH is
    // reported.
    qint64 expected = -1;
    for (auto i = std::size_t(from); i < messages.size(); ++i) {
        const QString topic = messages[i][u"topic"].toString();
        // An NDEATH and the host's own commands (NCMD and DCMD both contain "CMD/") are not part
        // of the node's numbering, so they leave `expected` as it is. A DDEATH is counted.
        if (topic.contains(u"/NDEATH/") || topic.contains(u"CMD/"))
            continue;
        const qint64 seq = messages[i][u"seq"].toInteger(-1);
        if (topic.contains(u"/NBIRTH/"))
            expected = 0;
        if (seq != expected)
            return QStringLiteral("%1: seq %2, %3 expected").arg(topic).arg(seq).arg(expected);
        // An NBIRTH has 0, so the two DBIRTHs after it must have 1 and 2 and the first DDATA 3.
        // The remainder brings 255 + 1 back to 0.
        expected = (expected + 1) % 256;
    }
    return {};
}

} // namespace

// Each test builds a Rig of its own, so a process stopped or killed in one test does not carry
// over into the next.
class TestIndustrial : public QObject
{
    Q_OBJECT

private slots:
    void modbus()
    {
        Rig rig;
        QVERIFY(rig.start());
        const quint16 port = rig.modbusPort;
        // Served once read: inputs A05, the load error off.
        QTRY_VERIFY_WITH_TIMEOUT(mbpoll(port, 1, {"-t", "1", "-r", "0", "-c", "13"}).exitCode == 0,
                                 kWaitMs);
        // A05 has bits 0, 2, 9 and 11 set, which gives the ones at those four places. The
        // thirteenth value, address 12, is the load error.
        QCOMPARE(mbpoll(port, 1, {"-t", "1", "-r", "0", "-c", "13"}).values,
                 QStringList({"1", "0", "1", "0", "0", "0", "0", "0", "0", "1", "0", "1", "0"}));
        // Input register 0 reads 2 while the device answers; further down it reads 3 once the
        // device has gone quiet.
        QCOMPARE(mbpoll(port, 1, {"-t", "3", "-r", "0", "-c", "1"}).values, QStringList{"2"});
        QTRY_COMPARE_WITH_TIMEOUT(mbpoll(port, 1, {"-t", "3", "-r", "2", "-c", "4"}).values,
                                  QStringList({"0", "0", "0", "0"}), kWaitMs);

        // A write is answered once the device's read-back shows it.
        Run run = mbpoll(port, 1, {"-t", "0", "-r", "3"}, {"1"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        // Compared without a retry: the write was answered only after the read-back, so the new
        // state has to be there at once.
        QCOMPARE(mbpoll(port, 1, {"-t", "0", "-r", "3", "-c", "1"}).values, QStringList{"1"});
        run = mbpoll(port, 1, {"-t", "0", "-r", "0"}, {"0", "1", "0", "1"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        // Four coils were written from address 0 on. The fifth value shows that coil 4, next to
        // them, was left alone.
        QCOMPARE(mbpoll(port, 1, {"-t", "0", "-r", "0", "-c", "5"}).values,
                 QStringList({"0", "1", "0", "1", "0"}));

        // Unit 2 is the gauge, which the configuration makes read_only; the same write to unit 1
        // succeeded above.
        run = mbpoll(port, 2, {"-t", "0", "-r", "3"}, {"1"});
        QVERIFY2(run.output.contains(QStringLiteral("Illegal function")), qPrintable(run.output));
        // No device has unit 9, which is answered differently from a device that is configured but
        // silent.
        run = mbpoll(port, 9, {"-t", "1", "-r", "0", "-c", "1"});
        QVERIFY2(run.output.contains(QStringLiteral("Gateway path unavailable")),
                 qPrintable(run.output));

        // A device that stops answering is not served from what it said last.
        ::kill(pid_t(rig.sim.process.processId()), SIGSTOP);
        // SIGSTOP freezes the simulator with its connections still open, so karvexd gets no
        // disconnect and can tell only by the missing answers. The retry allows for the time that
        // takes.
        QTRY_VERIFY_WITH_TIMEOUT(
            mbpoll(port, 1, {"-t", "1", "-r", "0", "-c", "1"})
                .output.contains(QStringLiteral("Target device failed to respond")),
            kWaitMs);
        // The status register is still served while the device's inputs are not, and it now says
        // 3.
        QCOMPARE(mbpoll(port, 1, {"-t", "3", "-r", "0", "-c", "1"}).values, QStringList{"3"});
        ::kill(pid_t(rig.sim.process.processId()), SIGCONT);
        QTRY_VERIFY_WITH_TIMEOUT(mbpoll(port, 1, {"-t", "1", "-r", "0", "-c", "1"}).exitCode == 0,
                                 kWaitMs);
    }

    void modbusHostile()
    {
        Rig rig;
        QVERIFY(rig.start());
        const quint16 port = rig.modbusPort;
        QTRY_VERIFY_WITH_TIMEOUT(mbpoll(port, 1, {"-t", "1", "-r", "0", "-c", "1"}).exitCode == 0,
                                 kWaitMs);
        // Bad frames on many connections, and more clients than the bound, silent ones among them.
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        // Of the 40 sockets ten send an HTTP request, ten a malformed frame, and the twenty
        // odd-numbered ones say nothing. With max_clients at 8, most of them are over the bound.
        for (int i = 0; i < 40; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(sockets.back()->waitForConnected(kWaitMs));
            if (i % 2 == 0)
                sockets.back()->write(i % 4 == 0 ? QByteArray("GET / HTTP/1.0\r\n\r\n")
                                                 : QByteArray::fromHex("000100010006010100000001"));
        }
        // A thousand more at once, connecting and saying nothing.
        std::vector<int> flood;
        for (int i = 0; i < 1000; ++i) {
            // Non-blocking, so connect() returns at once and the loop opens all thousand without
            // waiting for one handshake after another.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            flood.push_back(fd);
        }
        // Holds the thousand connections open for half a second, so that karvexd meets them all
        // together before they close.
        QTest::qWait(500);
        for (const int fd : flood)
            ::close(fd);
        // The bad ones closed, and the silent ones once their idle time is up.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(sockets.begin(), sockets.end(),
                                             [](const auto &s) {
                                                 s->readAll();
                                                 return s->state() ==
                                                        QAbstractSocket::UnconnectedState;
                                             }),
                                 3 * kWaitMs);
        // Many connections caused each kind of trouble, yet each is logged exactly once: the log
        // does not grow with the number of bad clients.
        QCOMPARE(rig.karvexd.logCount("no Modbus TCP frame"), 1);
        QVERIFY(rig.karvexd.logCount("one more refused") == 1);
        QVERIFY(rig.karvexd.logCount("silent for 2 s closed") == 1);
        // Served all along, the device polled all along: its last reply under a second old.
        const Run run = mbpoll(port, 1, {"-t", "3", "-r", "0", "-c", "2"});
        // value(0) is an empty string when mbpoll printed no values, so a failed read fails this
        // comparison instead of indexing past the end.
        QCOMPARE(run.values.value(0), QStringLiteral("2"));
        QVERIFY2(run.values.value(1).toInt() <= 1, qPrintable(run.output));
    }

    void sparkplug()
    {
        // The steps of Rig::start() are spelled out here because the host has to subscribe between
        // the broker's start and karvexd's.
        Rig rig;
        QVERIFY(rig.dir.isValid() && rig.broker.start());
        Host host;
        QVERIFY(host.start(rig.broker.port));
        QVERIFY(
            rig.sim.start({"--quiet", "--devices", "2", "--inputs", "fixed", "--fixed-mask", "A05"},
                          simtest::withPassword(kDevicePassword)));
        QVERIFY(writeFile(rig.dir.filePath("device.password"), kDevicePassword.toUtf8()));
        QVERIFY(writeFile(rig.dir.filePath("karvexd.toml"), rig.config()));
        QVERIFY(rig.startKarvexd());

        // NBIRTH, then a DBIRTH per device once it is up, then DDATA.
        const QString nbirth = QStringLiteral("spBv1.0/site/NBIRTH/node1");
        const QString dbirth = QStringLiteral("spBv1.0/site/DBIRTH/node1/press");
        const QString ddata = QStringLiteral("spBv1.0/site/DDATA/node1/press");
        QTRY_VERIFY_WITH_TIMEOUT(host.find(dbirth) >= 0 &&
                                     host.find(QStringLiteral("spBv1.0/site/DBIRTH/node1/gauge")) >=
                                         0,
                                 kWaitMs);
        const qsizetype first = host.find(nbirth);
        QVERIFY(first >= 0 && first < host.find(dbirth));
        // The default of -1 makes a missing bdSeq fail the range check below.
        const qint64 bdSeq = metricNamed(host.messages[first], "bdSeq")[u"value"].toInteger(-1);
        QVERIFY(bdSeq >= 0 && bdSeq < 256);
        // The default is true, so a birth without this metric fails as surely as one that carries
        // true.
        QCOMPARE(metricNamed(host.messages[first], "Node Control/Rebirth")[u"value"].toBool(true),
                 false);
        const QJsonObject birth = host.messages[host.find(dbirth)];
        for (const char *name : {"Inputs/0", "Inputs/11", "Outputs/0", "Outputs/11", "Outputs/Mask",
                                 "Counters/0", "Load Error", "Status"})
            QVERIFY2(!metricNamed(birth, name).isEmpty(), name);
        // The configuration lists counters = [0], so no other counter may be announced.
        QVERIFY(metricNamed(birth, "Counters/1").isEmpty());
        // The values come in DDATA as they are read, by alias; in the end inputs A05.
        const qint64 input11 = metricNamed(birth, "Inputs/11")[u"alias"].toInteger();
        const qint64 output5 = metricNamed(birth, "Outputs/5")[u"alias"].toInteger();
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject &message : host.messages) {
                    if (message[u"topic"].toString() == ddata &&
                        metricWithAlias(message, input11)[u"value"].toBool())
                        return true;
                }
                // The inputs may have been read before the DBIRTH went out. Then the birth itself
                // carries the value and no DDATA need repeat it.
                return metricNamed(birth, "Inputs/11")[u"value"].toBool();
            }(),
            kWaitMs);

        // DCMD: output 5 on, told in DDATA once the read-back shows it.
        const qsizetype beforeCommand = qsizetype(host.messages.size());
        host.publish("spBv1.0/site/DCMD/node1/press",
                     QJsonObject{{"timestamp", 1},
                                 {"metrics", QJsonArray{QJsonObject{{"name", "Outputs/5"},
                                                                    {"type", "Boolean"},
                                                                    {"value", true}}}}});
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Starts at the mark taken before the DCMD, so an earlier DDATA cannot pass for
                // the answer to it.
                for (auto i = std::size_t(beforeCommand); i < host.messages.size(); ++i) {
                    if (host.messages[i][u"topic"].toString() == ddata &&
                        metricWithAlias(host.messages[i], output5)[u"value"].toBool())
                        return true;
                }
                return false;
            }(),
            kWaitMs);
        // A device that stops answering dies, and is born again when it answers.
        const QString ddeath = QStringLiteral("spBv1.0/site/DDEATH/node1/press");
        const qsizetype beforeStop = qsizetype(host.messages.size());
        ::kill(pid_t(rig.sim.process.processId()), SIGSTOP);
        QTRY_VERIFY_WITH_TIMEOUT(host.find(ddeath, beforeStop) > 0, kWaitMs);
        ::kill(pid_t(rig.sim.process.processId()), SIGCONT);
        // The DBIRTH is looked for after the DDEATH; the one from the start of the test lies
        // before it and does not count.
        QTRY_VERIFY_WITH_TIMEOUT(host.find(dbirth, host.find(ddeath, beforeStop)) > 0, kWaitMs);
        // Bytes that are no payload: ignored, logged once.
        host.publishRaw("spBv1.0/site/DCMD/node1/press", QByteArray::fromHex("ffffffff0a"));
        host.publishRaw("spBv1.0/site/NCMD/node1", QByteArray::fromHex("0a05"));
        QTRY_VERIFY(rig.karvexd.logHas("not a Sparkplug B payload"));

        // Rebirth: a fresh NBIRTH with the same bdSeq, the DBIRTHs after it.
        const qsizetype beforeRebirth = qsizetype(host.messages.size());
        host.publish(
            "spBv1.0/site/NCMD/node1",
            QJsonObject{{"timestamp", 1},
                        {"metrics", QJsonArray{QJsonObject{{"name", "Node Control/Rebirth"},
                                                           {"type", "Boolean"},
                                                           {"value", true}}}}});
        QTRY_VERIFY_WITH_TIMEOUT(host.find(dbirth, host.find(nbirth, beforeRebirth)) > 0, kWaitMs);
        const qsizetype reborn = host.find(nbirth, beforeRebirth);
        // The will that the broker holds was registered with this bdSeq when karvexd connected. A
        // rebirth on the same connection has to keep it, or the later NDEATH would not match its
        // birth.
        QCOMPARE(metricNamed(host.messages[reborn], "bdSeq")[u"value"].toInteger(), bdSeq);
        // The new birth carries the present state: output 5 is still on from the DCMD above.
        QCOMPARE(
            metricWithAlias(host.messages[host.find(dbirth, reborn)], output5)[u"value"].toBool(),
            true);
        // Two bad payloads were sent, one as a DCMD and one as an NCMD, and together they make one
        // line.
        QCOMPARE(rig.karvexd.logCount("not a Sparkplug B payload"), 1);

        // kill -9: the broker sends the will, the NDEATH of this bdSeq; a new start births with
        // another.
        ::kill(pid_t(rig.karvexd.process.processId()), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(host.find(QStringLiteral("spBv1.0/site/NDEATH/node1")) >= 0,
                                 kWaitMs);
        const QJsonObject death =
            host.messages[host.find(QStringLiteral("spBv1.0/site/NDEATH/node1"))];
        QCOMPARE(metricNamed(death, "bdSeq")[u"value"].toInteger(), bdSeq);
        // The first instance must be gone before the next one starts, since both use the same
        // configuration and so the same Modbus port.
        QTRY_COMPARE(rig.karvexd.process.state(), QProcess::NotRunning);
        const qsizetype beforeRestart = qsizetype(host.messages.size());
        // The next second at least: bdSeq is seeded from the time.
        QTest::qWait(1100);
        Karvexd again;
        QVERIFY(again.start(rig.dir.filePath("karvexd.toml")));
        QTRY_VERIFY_WITH_TIMEOUT(host.find(dbirth, beforeRestart) > 0, kWaitMs);
        const qsizetype restarted = host.find(nbirth, beforeRestart);
        QVERIFY(restarted >= 0);
        QVERIFY(metricNamed(host.messages[restarted], "bdSeq")[u"value"].toInteger() != bdSeq);

        // Checks the whole run at once: the first birth, the device's death and return, the
        // rebirth and the restart. Each NBIRTH among them sets the count back to 0.
        const QString fault = seqFault(host.messages, 0);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        // A clean stop says NDEATH itself, with the bdSeq of its birth.
        const qint64 secondSeq =
            metricNamed(host.messages[restarted], "bdSeq")[u"value"].toInteger();
        QCOMPARE(again.signalAndWait(SIGTERM), 0);
        // Searched from the second birth on, because the NDEATH of the killed instance lies before
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(
            host.find(QStringLiteral("spBv1.0/site/NDEATH/node1"), restarted) > 0, kWaitMs);
        QCOMPARE(
            metricNamed(
                host.messages[host.find(QStringLiteral("spBv1.0/site/NDEATH/node1"), restarted)],
                "bdSeq")[u"value"]
                .toInteger(),
            secondSeq);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc file is included
// below because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestIndustrial)
#include "tst_industrial.moc"
