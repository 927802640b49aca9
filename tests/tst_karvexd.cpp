// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvexd, the program itself, between Debian's mosquitto and karvex-sim, as a site runs it: what
// it publishes, the commands it takes, what it does when a device, the broker or Home Assistant
// goes and comes back, its signals, its configuration's errors and its metrics.
#include "bridge_support.h"
#include "sim_process.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <memory>

using namespace bridgetest;
using simtest::SimProcess;

namespace {

const QString kDevicePassword = QStringLiteral("pw-Zq81x&W");
const QString kMqttPassword = QStringLiteral("mq-Ky27wHt");

struct DeviceSpec
{
    DeviceSpec(QString name, quint16 port, bool udp = false, QString extra = {})
        : name(std::move(name)), port(port), udp(udp), extra(std::move(extra))
    {}

    QString name;
    quint16 port;
    bool udp;
    // More lines of the device's table.
    QString extra;
};

// Everything one run of karvexd needs: the broker, the simulators, the files, the program and a
// subscriber on every topic.
struct Rig
{
    QTemporaryDir dir;
    Broker broker{dir.path()};
    std::vector<std::unique_ptr<SimProcess>> sims;
    Karvexd karvexd;
    Subscriber subscriber;
    quint16 metricsPort = freePort();

    QString path(const QString &name) const { return dir.filePath(name); }

    SimProcess *startSim(const QStringList &arguments = {})
    {
        auto sim = std::make_unique<SimProcess>();
        if (!sim->start(QStringList{"--quiet"} + arguments, simtest::withPassword(kDevicePassword)))
            return nullptr;
        sims.push_back(std::move(sim));
        return sims.back().get();
    }

    QByteArray config(const std::vector<DeviceSpec> &devices) const
    {
        QString text = QStringLiteral("bridge_id = \"test\"\n[mqtt]\nport = %1\n"
                                      "username = \"karvexd\"\npassword_file = \"mqtt.password\"\n"
                                      "[metrics]\nlisten = \"127.0.0.1:%2\"\n")
                           .arg(broker.port)
                           .arg(metricsPort);
        for (const DeviceSpec &device : devices) {
            text += QStringLiteral("[[device]]\nname = \"%1\"\nhost = \"127.0.0.1\"\nport = %2\n"
                                   "transport = \"%3\"\npassword_file = \"device.password\"\n"
                                   "interval = 150\ntimeout = 400\n")
                        .arg(device.name)
                        .arg(device.port)
                        .arg(device.udp ? QStringLiteral("udp") : QStringLiteral("tcp"));
            text += device.extra;
        }
        return text.toUtf8();
    }

    bool writeConfig(const std::vector<DeviceSpec> &devices)
    {
        return writeFile(path("karvexd.toml"), config(devices),
                         QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                             QFile::ReadOther);
    }

    // The broker and a subscriber on it.
    bool startBroker() { return dir.isValid() && broker.start() && subscriber.start(broker.port); }

    // karvexd with these devices, connected to the broker.
    bool startKarvexd(const std::vector<DeviceSpec> &devices)
    {
        return writeFile(path("device.password"), kDevicePassword.toUtf8() + '\n') &&
               writeFile(path("mqtt.password"), kMqttPassword.toUtf8()) && writeConfig(devices) &&
               karvexd.start(path("karvexd.toml")) &&
               QTest::qWaitFor([this] { return karvexd.logHas("broker: connected"); }, kWaitMs);
    }

    bool start(const std::vector<DeviceSpec> &devices)
    {
        return startBroker() && startKarvexd(devices);
    }
};

QByteArray topic(const QString &device, const char *rest)
{
    return "karvex/" + device.toUtf8() + '/' + rest;
}

QByteArray channelTopic(const QString &device, const char *kind, int channel)
{
    return topic(device, kind) + '/' + QByteArray::number(channel);
}

QJsonObject jsonOf(const std::optional<QByteArray> &payload)
{
    return payload ? QJsonDocument::fromJson(*payload).object() : QJsonObject();
}

// GET on the metrics endpoint, with Qt's HTTP client.
QByteArray metricsText(quint16 port)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkReply *reply =
        manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(port))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body =
        reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}

// The value of one series in the metrics text; -1 when it is not there.
double metricValue(const QByteArray &text, const QByteArray &series)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    }
    return -1;
}

// How often the device's inputs have been read, as the metrics count it.
double pollsOf(quint16 metricsPort, const QString &device)
{
    return metricValue(metricsText(metricsPort),
                       "karvex_reply_duration_seconds_count{device=\"" + device.toUtf8() + "\"}");
}

// Every piece of five characters or more: a leak of part of a password counts too.
QString leakIn(const QByteArray &text, const QString &secret)
{
    const QString haystack = QString::fromUtf8(text);
    for (qsizetype length = 5; length <= secret.size(); ++length) {
        for (qsizetype from = 0; from + length <= secret.size(); ++from) {
            if (haystack.contains(secret.mid(from, length)))
                return secret.mid(from, length);
        }
    }
    return {};
}

} // namespace

class TestKarvexd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // One run shared by the tests up to the leak check, in this order.
    void discovery();
    void states();
    void commands();
    void badCommands_data();
    void badCommands();
    void homeAssistantOnline();
    void metrics();
    void passwordNeverShown();

    void availability();
    void whatTheModelKnows();
    void brokerRestart();
    void lastWill();
    void stopSignals_data();
    void stopSignals();
    void reload();
    void badConfigs_data();
    void badConfigs();
    void usage_data();
    void usage();
    void metricsAddressTaken();
    void openFilesShort();
    void tls_data();
    void tls();

private:
    // Waits until the device's inputs have been read twice more: long enough for anything sent
    // before to show.
    bool twoMorePolls(const QString &device);

    Rig m_site;
};

void TestKarvexd::initTestCase()
{
    // One simulated device, reached three ways: TCP, UDP, and TCP read-only. More than 8
    // outputs on is a load error.
    const SimProcess *sim = m_site.startSim({"--max-on", "8"});
    QVERIFY(sim);
    QVERIFY(m_site.start({{"press-1", sim->tcpPort, false, "counters = [0, 1]\n"},
                          {"panel", sim->udpPort, true, "local_port = 0\n"},
                          {"ro", sim->tcpPort, false, "read_only = true\noutputs = false\n"}}));
    for (const char *device : {"press-1", "panel", "ro"})
        QTRY_VERIFY(m_site.subscriber.lastIs(topic(device, "availability"), "online"));
}

bool twoMorePollsOf(Rig &rig, const QString &device)
{
    const double before = pollsOf(rig.metricsPort, device);
    return before >= 0 &&
           QTest::qWaitFor([&] { return pollsOf(rig.metricsPort, device) >= before + 2; }, kWaitMs);
}

bool TestKarvexd::twoMorePolls(const QString &device)
{
    const double before = pollsOf(m_site.metricsPort, device);
    return before >= 0 &&
           QTest::qWaitFor([&] { return pollsOf(m_site.metricsPort, device) >= before + 2; },
                           kWaitMs);
}

void TestKarvexd::discovery()
{
    const Subscriber &sub = m_site.subscriber;
    const auto config = [&](const char *path) {
        return jsonOf(sub.last(QByteArray("homeassistant/") + path + "/config"));
    };
    QTRY_VERIFY(!config("binary_sensor/press-1/load_error").isEmpty());

    const QJsonObject input = config("binary_sensor/press-1/input_0");
    QCOMPARE(input.value("unique_id").toString(), QStringLiteral("karvex_press-1_input_0"));
    QCOMPARE(input.value("state_topic").toString(), QStringLiteral("karvex/press-1/input/0"));
    const QJsonArray availability = input.value("availability").toArray();
    QCOMPARE(availability.size(), 2);
    QCOMPARE(availability[0].toObject().value("topic").toString(),
             QStringLiteral("karvex/bridge/test/state"));
    QCOMPARE(availability[1].toObject().value("topic").toString(),
             QStringLiteral("karvex/press-1/availability"));
    QCOMPARE(input.value("availability_mode").toString(), QStringLiteral("all"));
    QCOMPARE(input.value("device").toObject().value("identifiers").toArray().first().toString(),
             QStringLiteral("karvex_press-1"));

    const QJsonObject output = config("switch/press-1/output_11");
    QCOMPARE(output.value("unique_id").toString(), QStringLiteral("karvex_press-1_output_11"));
    QCOMPARE(output.value("state_topic").toString(), QStringLiteral("karvex/press-1/output/11"));
    QCOMPARE(output.value("command_topic").toString(),
             QStringLiteral("karvex/press-1/output/11/set"));
    QCOMPARE(output.value("optimistic").toBool(true), false);

    const QJsonObject counter = config("sensor/press-1/counter_1");
    QCOMPARE(counter.value("state_class").toString(), QStringLiteral("total_increasing"));
    QCOMPARE(counter.value("state_topic").toString(), QStringLiteral("karvex/press-1/counter/1"));
    QVERIFY2(config("sensor/press-1/counter_2").isEmpty(), "only the counters read are sensors");
    QCOMPARE(config("binary_sensor/press-1/load_error").value("device_class").toString(),
             QStringLiteral("problem"));

    // A read-only device takes no commands: its outputs are sensors, not switches.
    QVERIFY(config("switch/ro/output_0").isEmpty());
    QVERIFY(!config("binary_sensor/ro/output_0").contains("command_topic"));
    QCOMPARE(config("binary_sensor/ro/output_0").value("state_topic").toString(),
             QStringLiteral("karvex/ro/output/0"));
}

void TestKarvexd::states()
{
    const Subscriber &sub = m_site.subscriber;
    QVERIFY(sub.lastIs("karvex/bridge/test/state", "online"));
    for (const char *device : {"press-1", "panel", "ro"}) {
        QTRY_VERIFY(sub.lastIs(topic(device, "load_error"), "OFF"));
        for (int i = 0; i < 12; ++i)
            QVERIFY(sub.lastIs(channelTopic(device, "input", i), "OFF"));
    }
    for (int i = 0; i < 12; ++i) {
        QVERIFY(sub.lastIs(channelTopic("press-1", "output", i), "OFF"));
        QVERIFY(sub.lastIs(channelTopic("panel", "output", i), "OFF"));
    }
    QVERIFY2(!sub.last(channelTopic("ro", "output", 0)), "ro reads no outputs");
    QVERIFY(sub.lastIs(channelTopic("press-1", "counter", 0), "0"));
    QVERIFY(sub.lastIs(channelTopic("press-1", "counter", 1), "0"));
    QVERIFY(!sub.last(channelTopic("press-1", "counter", 2)));

    const QJsonObject state = jsonOf(sub.last(topic("press-1", "state")));
    QCOMPARE(state.value("inputs").toString(), QStringLiteral("000"));
    QCOMPARE(state.value("outputs").toString(), QStringLiteral("000"));
    QCOMPARE(state.value("load_error").toBool(true), false);
    QCOMPARE(state.value("counters").toObject(), (QJsonObject{{"0", 0}, {"1", 0}}));
    // When the reply was read: RFC 3339 to the microsecond, local time with its offset.
    const QString time = state.value("time").toString();
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d$)"));
    QVERIFY2(form.match(time).hasMatch(), qPrintable(time));
    const QDateTime read = QDateTime::fromString(time, Qt::ISODateWithMs);
    QVERIFY(qAbs(read.msecsTo(QDateTime::currentDateTime())) < 10000);

    // Published when first read and on every change only: the polls since changed nothing.
    QVERIFY(twoMorePolls(QStringLiteral("press-1")));
    QCOMPARE(std::count_if(sub.messages().begin(), sub.messages().end(),
                           [](const Message &m) { return m.topic == "karvex/press-1/input/0"; }),
             1);
}

void TestKarvexd::commands()
{
    const quint16 port = m_site.broker.port;
    const Subscriber &sub = m_site.subscriber;
    // Output 3 on: read back by press-1, and by the other two ways to the same device.
    QVERIFY(publish(port, "karvex/press-1/output/3/set", "ON"));
    QTRY_VERIFY(sub.lastIs("karvex/press-1/output/3", "ON"));
    QTRY_VERIFY(sub.lastIs("karvex/press-1/input/3", "ON"));
    QTRY_VERIFY(sub.lastIs("karvex/panel/output/3", "ON"));
    QTRY_VERIFY(sub.lastIs("karvex/ro/input/3", "ON"));
    QTRY_COMPARE(jsonOf(sub.last("karvex/press-1/state")).value("outputs").toString(),
                 QStringLiteral("008"));

    // Over UDP too; a rising input counts on its counter.
    QVERIFY(publish(port, "karvex/panel/output/0/set", "ON"));
    QTRY_VERIFY(sub.lastIs("karvex/press-1/output/0", "ON"));
    QTRY_VERIFY(sub.lastIs("karvex/press-1/counter/0", "1"));
    QVERIFY(publish(port, "karvex/press-1/counter/0/clear", ""));
    QTRY_VERIFY(sub.lastIs("karvex/press-1/counter/0", "0"));

    // Nine outputs on is a load error; clearing it switches every output off.
    QVERIFY(publish(port, "karvex/press-1/outputs/set", "1ff"));
    QTRY_VERIFY(sub.lastIs("karvex/press-1/load_error", "ON"));
    QVERIFY(sub.lastIs("karvex/press-1/output/8", "ON"));
    QVERIFY(publish(port, "karvex/press-1/load_error/clear", ""));
    QTRY_VERIFY(sub.lastIs("karvex/press-1/load_error", "OFF"));
    QTRY_COMPARE(jsonOf(sub.last("karvex/press-1/state")).value("outputs").toString(),
                 QStringLiteral("000"));
    QVERIFY(sub.lastIs("karvex/press-1/output/8", "OFF"));
}

void TestKarvexd::badCommands_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("neither ON nor OFF") << QByteArray("output/3/set") << QByteArray("on")
                                        << QByteArray("the payload 'on' is neither ON nor OFF");
    QTest::newRow("channel past 11") << QByteArray("output/12/set") << QByteArray("ON")
                                     << QByteArray("no output '12' (0 to 11)");
    QTest::newRow("channel with a leading zero") << QByteArray("output/03/set") << QByteArray("ON")
                                                 << QByteArray("no output '03' (0 to 11)");
    QTest::newRow("mask past FFF") << QByteArray("outputs/set") << QByteArray("1000")
                                   << QByteArray("the payload '1000' is no hexadecimal mask");
    QTest::newRow("mask not hexadecimal") << QByteArray("outputs/set") << QByteArray("0x7")
                                          << QByteArray("the payload '0x7' is no hexadecimal mask");
    QTest::newRow("empty mask") << QByteArray("outputs/set") << QByteArray()
                                << QByteArray("the payload '' is no hexadecimal mask");
    QTest::newRow("bytes that do not print")
        << QByteArray("output/1/set") << QByteArray("O\x01N")
        << QByteArray("the payload 'O\\x01N' is neither ON nor OFF");
    QTest::newRow("counter past 11") << QByteArray("counter/12/clear") << QByteArray()
                                     << QByteArray("no counter '12' (0 to 11)");
}

void TestKarvexd::badCommands()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, logged);

    const QByteArray where = "karvex/press-1/" + command;
    QVERIFY(publish(m_site.broker.port, where, payload));
    QTRY_VERIFY(m_site.karvexd.logHas("press-1: " + where + ": " + logged));
    // Nothing went to the device: its outputs are as they were.
    QVERIFY(twoMorePolls(QStringLiteral("press-1")));
    QCOMPARE(jsonOf(m_site.subscriber.last("karvex/press-1/state")).value("outputs").toString(),
             QStringLiteral("000"));
}

void TestKarvexd::homeAssistantOnline()
{
    const QByteArray config = "homeassistant/switch/press-1/output_3/config";
    // Home Assistant restarted without the broker's retained configs: they come again once it
    // says it is online.
    QVERIFY(publish(m_site.broker.port, config, QByteArray(), true));
    QTRY_VERIFY(m_site.subscriber.lastIs(config, QByteArray()));
    QVERIFY(publish(m_site.broker.port, "homeassistant/status", "online"));
    QTRY_VERIFY(!jsonOf(m_site.subscriber.last(config)).isEmpty());
    QVERIFY(m_site.karvexd.logHas("Home Assistant is online: discovery published again"));
    // Its "offline" asks for nothing.
    QVERIFY(publish(m_site.broker.port, "homeassistant/status", "offline"));
    QVERIFY(twoMorePolls(QStringLiteral("press-1")));
    QCOMPARE(m_site.karvexd.logCount("Home Assistant is online"), 1);
}

void TestKarvexd::metrics()
{
    const QByteArray text = metricsText(m_site.metricsPort);
    QVERIFY(!text.isEmpty());
    QCOMPARE(metricValue(text, "karvex_up{device=\"press-1\"}"), 1.0);
    QCOMPARE(metricValue(text, "karvex_up{device=\"ro\"}"), 1.0);
    QCOMPARE(metricValue(text, "karvex_input{channel=\"3\",device=\"panel\"}"), 0.0);
    QCOMPARE(metricValue(text, "karvex_output{channel=\"11\",device=\"press-1\"}"), 0.0);
    QCOMPARE(metricValue(text, "karvex_load_error{device=\"press-1\"}"), 0.0);
    QCOMPARE(metricValue(text, "karvex_broker_up"), 1.0);
    QCOMPARE(metricValue(text, "karvex_reconnects_total{device=\"press-1\"}"), 0.0);
    // The count since counter 0 was cleared, as the device reads it.
    QCOMPARE(metricValue(text, "karvex_pulses_total{channel=\"0\",device=\"press-1\"}"),
             m_site.subscriber.last("karvex/press-1/counter/0").value_or("-1").toDouble());
    QVERIFY(metricValue(text, "karvex_reply_duration_seconds_count{device=\"panel\"}") > 2);
    QVERIFY(metricValue(
                text, "karvex_reply_duration_seconds_bucket{device=\"press-1\",le=\"+Inf\"}") > 2);
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    const double lastReply =
        metricValue(text, "karvex_last_reply_timestamp_seconds{device=\"press-1\"}");
    QVERIFY2(lastReply > now - 5 && lastReply <= now + 1, qPrintable(QString::number(lastReply)));

    // Nothing else is served, and bytes that are no HTTP leave the server as it was.
    QTcpSocket garbage;
    garbage.connectToHost(QHostAddress::LocalHost, m_site.metricsPort);
    QVERIFY(garbage.waitForConnected(kWaitMs));
    garbage.write(QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n", 13) +
                  QByteArray(3000, 'A'));
    QVERIFY(garbage.waitForBytesWritten(kWaitMs));
    QVERIFY(garbage.waitForDisconnected(kWaitMs) ||
            garbage.state() == QAbstractSocket::UnconnectedState);
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkReply *other = manager.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_site.metricsPort))));
    QTRY_VERIFY(other->isFinished());
    QCOMPARE(other->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    other->deleteLater();
    QVERIFY(!metricsText(m_site.metricsPort).isEmpty());

    // What Prometheus's own checker says of it.
    QProcess promtool;
    promtool.start(QStringLiteral(PROMTOOL_PATH), {"check", "metrics"});
    QVERIFY(promtool.waitForStarted(kWaitMs));
    promtool.write(text);
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(kWaitMs));
    const QByteArray said = promtool.readAllStandardOutput() + promtool.readAllStandardError();
    QVERIFY2(promtool.exitCode() == 0 && said.isEmpty(), said.constData());
}

void TestKarvexd::passwordNeverShown()
{
    QByteArray everything;
    for (const Message &message : m_site.subscriber.messages())
        everything += message.topic + ' ' + message.payload + '\n';
    everything += m_site.karvexd.log();
    everything += metricsText(m_site.metricsPort);
    QVERIFY(m_site.karvexd.log().contains("press-1: online"));
    for (const QString &secret : {kDevicePassword, kMqttPassword})
        QVERIFY2(leakIn(everything, secret).isEmpty(), qPrintable(leakIn(everything, secret)));
}

void TestKarvexd::availability()
{
    Rig rig;
    SimProcess *sim = rig.startSim();
    QVERIFY(sim);
    QVERIFY(rig.startBroker());
    // A command kept by the broker from before: it would run again on every reconnect.
    QVERIFY(publish(rig.broker.port, "karvex/dev/output/5/set", "ON", true));
    const quint16 refused = freePort();
    QVERIFY(rig.startKarvexd({{"dev", sim->tcpPort}, {"gone", refused}}));
    const Subscriber &sub = rig.subscriber;
    QTRY_VERIFY(sub.lastIs("karvex/dev/availability", "online"));
    QTRY_VERIFY(rig.karvexd.logHas("dev: karvex/dev/output/5/set: a retained command is ignored"));
    QTRY_VERIFY(sub.lastIs("karvex/dev/output/5", "OFF"));
    QTRY_VERIFY(rig.karvexd.logHas("gone: cannot connect: "));
    QVERIFY(sub.lastIs("karvex/gone/availability", "offline"));

    // A device that stops answering, its connection still open, is offline after two polls and
    // the timeout (150 + 150 + 400 ms).
    const qsizetype online = sub.indexOf("karvex/dev/availability", "online");
    ::kill(pid_t(sim->process.processId()), SIGSTOP);
    QTRY_VERIFY(sub.lastIs("karvex/dev/availability", "offline"));
    QVERIFY(rig.karvexd.logHas("dev: offline: no reply for "));
    // Its channels leave the metrics while it is away; when it last replied stays.
    const QByteArray away = metricsText(rig.metricsPort);
    QCOMPARE(metricValue(away, "karvex_up{device=\"dev\"}"), 0.0);
    QCOMPARE(metricValue(away, "karvex_input{channel=\"0\",device=\"dev\"}"), -1.0);
    QCOMPARE(metricValue(away, "karvex_output{channel=\"0\",device=\"dev\"}"), -1.0);
    QVERIFY(metricValue(away, "karvex_last_reply_timestamp_seconds{device=\"dev\"}") > 0);
    // A command goes to the open session, but its state waits for the device's reply.
    QVERIFY(publish(rig.broker.port, "karvex/dev/output/2/set", "ON"));
    ::kill(pid_t(sim->process.processId()), SIGCONT);
    QTRY_VERIFY(sub.lastIs("karvex/dev/output/2", "ON"));
    const qsizetype offline = sub.indexOf("karvex/dev/availability", "offline", online);
    const qsizetype back = sub.indexOf("karvex/dev/availability", "online", offline);
    QVERIFY(online >= 0 && offline > online && back > offline);
    QVERIFY(sub.indexOf("karvex/dev/output/2", "ON") > back);
    QVERIFY(rig.karvexd.logHas("dev: online"));
    QTRY_COMPARE(
        metricValue(metricsText(rig.metricsPort), "karvex_output{channel=\"2\",device=\"dev\"}"),
        1.0);
    // The dead device was told of once, not on every attempt.
    QTRY_VERIFY(
        metricValue(metricsText(rig.metricsPort), "karvex_reconnects_total{device=\"gone\"}") >= 1);
    QCOMPARE(rig.karvexd.logCount("gone: cannot connect"), 1);
}

// What the device model tells reaches the broker and the metrics: a refused password is
// refused, not online; values are published once read and only while they are current; a
// command's result comes from its read-back.
void TestKarvexd::whatTheModelKnows()
{
    Rig rig;
    SimProcess *sim = rig.startSim();
    QVERIFY(sim);
    SimProcess other;
    QVERIFY(other.start({"--quiet"}, simtest::withPassword(QStringLiteral("another one"))));
    QVERIFY(rig.startBroker());
    QVERIFY(rig.startKarvexd({{"dev", sim->tcpPort}, {"wrong", other.tcpPort}}));
    const Subscriber &sub = rig.subscriber;
    QTRY_VERIFY(sub.lastIs("karvex/dev/availability", "online"));
    QTRY_COMPARE(jsonOf(sub.last("karvex/wrong/status")).value("state").toString(),
                 QStringLiteral("refused"));
    QCOMPARE(jsonOf(sub.last("karvex/dev/status")).value("state").toString(),
             QStringLiteral("online"));
    QVERIFY(sub.lastIs("karvex/wrong/availability", "offline"));
    QVERIFY(twoMorePollsOf(rig, QStringLiteral("dev")));
    QVERIFY(!sub.last("karvex/wrong/state"));
    QVERIFY(!sub.last("karvex/wrong/input/0"));
    QCOMPARE(rig.karvexd.logCount("wrong: refused: the device refuses the password"), 1);
    QByteArray text = metricsText(rig.metricsPort);
    QCOMPARE(metricValue(text, "karvex_up{device=\"wrong\"}"), 0.0);
    QCOMPARE(metricValue(text, "karvex_device_refused{device=\"wrong\"}"), 1.0);
    QCOMPARE(metricValue(text, "karvex_input{channel=\"0\",device=\"wrong\"}"), -1.0);
    QCOMPARE(metricValue(text, "karvex_input{channel=\"0\",device=\"dev\"}"), 0.0);
    // The state was published once, when everything had been read, and not again since.
    const auto states = [&sub] {
        return std::count_if(sub.messages().begin(), sub.messages().end(),
                             [](const Message &m) { return m.topic == "karvex/dev/state"; });
    };
    QCOMPARE(states(), 1);

    // A command's result, and its change in the state message with both times.
    QVERIFY(publish(rig.broker.port, "karvex/dev/output/4/set", "ON"));
    QTRY_COMPARE(jsonOf(sub.last("karvex/dev/result")).value("result").toString(),
                 QStringLiteral("done"));
    QCOMPARE(jsonOf(sub.last("karvex/dev/result")).value("command").toString(),
             QStringLiteral("output/4/set"));
    QTRY_VERIFY(states() >= 2);
    const QJsonArray changes = jsonOf(sub.last("karvex/dev/state")).value("changes").toArray();
    QVERIFY(!changes.isEmpty());
    const QJsonObject change = changes.first().toObject();
    QVERIFY(change.value("time").toString() > change.value("after").toString());
    QVERIFY(!change.value("after").toString().isEmpty());

    // A device that stops answering: unknown values leave the metrics, the times stay.
    ::kill(pid_t(sim->process.processId()), SIGSTOP);
    QTRY_VERIFY(sub.lastIs("karvex/dev/availability", "offline"));
    QTRY_COMPARE(jsonOf(sub.last("karvex/dev/status")).value("state").toString(),
                 QStringLiteral("silent"));
    text = metricsText(rig.metricsPort);
    ::kill(pid_t(sim->process.processId()), SIGCONT);
    QCOMPARE(metricValue(text, "karvex_up{device=\"dev\"}"), 0.0);
    QCOMPARE(metricValue(text, "karvex_input{channel=\"0\",device=\"dev\"}"), -1.0);
    QCOMPARE(metricValue(text, "karvex_output{channel=\"4\",device=\"dev\"}"), -1.0);
    QVERIFY(metricValue(text, "karvex_last_reply_timestamp_seconds{device=\"dev\"}") > 0);
    QTRY_VERIFY(sub.lastIs("karvex/dev/availability", "online"));
    QVERIFY(other.stop());
}

void TestKarvexd::brokerRestart()
{
    Rig rig;
    SimProcess *sim = rig.startSim({"--inputs", "fixed", "--fixed-mask", "A05"});
    QVERIFY(sim);
    QVERIFY(rig.start({{"dev", sim->tcpPort}}));
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/dev/input/11", "ON"));

    const quint16 port = rig.broker.port;
    rig.broker.kill();
    QTRY_VERIFY(rig.karvexd.logHas("broker: connection lost to 127.0.0.1:"));
    // The devices are polled on while the broker is away.
    QVERIFY(rig.broker.start(port));
    QTRY_VERIFY_WITH_TIMEOUT(rig.karvexd.logCount("broker: connected to") == 2, 2 * kWaitMs);

    // A broker without persistence knows only what karvexd published since: everything.
    Subscriber fresh;
    QVERIFY(fresh.start(port));
    QTRY_VERIFY(fresh.lastIs("karvex/bridge/test/state", "online"));
    QVERIFY(fresh.lastIs("karvex/dev/availability", "online"));
    QVERIFY(fresh.lastIs("karvex/dev/input/11", "ON"));
    QVERIFY(fresh.lastIs("karvex/dev/input/1", "OFF"));
    QVERIFY(fresh.lastIs("karvex/dev/output/4", "OFF"));
    QVERIFY(fresh.lastIs("karvex/dev/load_error", "OFF"));
    QCOMPARE(jsonOf(fresh.last("karvex/dev/state")).value("inputs").toString(),
             QStringLiteral("A05"));
    QVERIFY(!jsonOf(fresh.last("homeassistant/binary_sensor/dev/input_0/config")).isEmpty());
    QVERIFY(!jsonOf(fresh.last("homeassistant/switch/dev/output_5/config")).isEmpty());
    for (const Message &message : fresh.messages())
        QVERIFY2(message.retained, message.topic.constData());
    QVERIFY(!rig.karvexd.logHas("dev: offline"));
}

void TestKarvexd::lastWill()
{
    Rig rig;
    QVERIFY(rig.start({}));
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/bridge/test/state", "online"));
    rig.karvexd.process.kill();
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/bridge/test/state", "offline"));
}

void TestKarvexd::stopSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void TestKarvexd::stopSignals()
{
    QFETCH(int, signal);
    Rig rig;
    SimProcess *sim = rig.startSim();
    QVERIFY(sim);
    QVERIFY(rig.start({{"dev", sim->tcpPort}}));
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/dev/availability", "online"));
    QCOMPARE(rig.karvexd.signalAndWait(signal), 0);
    QVERIFY(rig.karvexd.logHas("stopped"));
    // The broker took both before karvexd let go of it: a new subscriber finds them kept.
    Subscriber fresh;
    QVERIFY(fresh.start(rig.broker.port));
    QTRY_VERIFY(fresh.lastIs("karvex/bridge/test/state", "offline"));
    QVERIFY(fresh.lastIs("karvex/dev/availability", "offline"));
}

void TestKarvexd::reload()
{
    Rig rig;
    SimProcess *sim = rig.startSim();
    QVERIFY(sim);
    const quint16 port = sim->tcpPort;
    QVERIFY(rig.start({{"keep", port},
                       {"change", port, false, "counters = [0]\n"},
                       {"gone", port, false, "counters = [4]\n"}}));
    const Subscriber &sub = rig.subscriber;
    for (const char *device : {"keep", "change", "gone"})
        QTRY_VERIFY(sub.lastIs(topic(device, "availability"), "online"));
    QTRY_VERIFY(sub.lastIs("karvex/gone/counter/4", "0"));

    QVERIFY(rig.writeConfig({{"keep", port},
                             {"change", port, false, "counters = [7]\n"},
                             {"new", sim->udpPort, true}}));
    ::kill(pid_t(rig.karvexd.process.processId()), SIGHUP);
    QTRY_VERIFY(sub.lastIs("karvex/new/availability", "online"));
    QTRY_VERIFY(sub.lastIs("karvex/change/counter/7", "0"));
    QVERIFY(rig.karvexd.logHas("gone: removed"));
    QVERIFY(rig.karvexd.logHas("change: changed"));
    QVERIFY(rig.karvexd.logHas("new: added"));
    QVERIFY(!rig.karvexd.logHas("change: added"));
    // The device that stayed as it was kept its session.
    QCOMPARE(rig.karvexd.logCount("keep: connected"), 1);
    QVERIFY(!rig.karvexd.logHas("keep: offline"));
    QVERIFY(!rig.karvexd.logHas("keep: changed"));

    // What is gone is cleared from the broker: a subscriber now finds none of it.
    Subscriber fresh;
    QVERIFY(fresh.start(rig.broker.port));
    QTRY_VERIFY(fresh.lastIs("karvex/new/availability", "online"));
    for (const Message &message : fresh.messages()) {
        QVERIFY2(!message.topic.contains("/gone/"), message.topic.constData());
        QVERIFY2(!message.topic.contains("karvex/change/counter/0"), message.topic.constData());
        QVERIFY2(!message.topic.endsWith("change/counter_0/config"), message.topic.constData());
    }
    QVERIFY(fresh.last("homeassistant/sensor/change/counter_7/config"));
    QVERIFY(fresh.lastIs("karvex/keep/availability", "online"));

    // A bad file is refused with why, and what runs stays as it was.
    QVERIFY(writeFile(rig.path("karvexd.toml"), "[[device]]\nname = \"x\"\nhost = 7\n"));
    ::kill(pid_t(rig.karvexd.process.processId()), SIGHUP);
    QTRY_VERIFY(
        rig.karvexd.logHas(rig.path("karvexd.toml").toUtf8() +
                           ":3:8: 'host' must be a string; the configuration in use stays"));
    QVERIFY(rig.karvexd.process.state() == QProcess::Running);
    const double polls = pollsOf(rig.metricsPort, QStringLiteral("keep"));
    QTRY_VERIFY(pollsOf(rig.metricsPort, QStringLiteral("keep")) > polls + 1);
    QVERIFY(sub.lastIs("karvex/new/availability", "online"));
    QCOMPARE(rig.karvexd.logCount("keep: connected"), 1);
}

void TestKarvexd::badConfigs_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");

    const QByteArray device = "[[device]]\nname = \"d\"\nhost = \"127.0.0.1\"\n";
    QTest::newRow("not TOML") << QByteArray("bridge_id = \n")
                              << QStringLiteral(":1:13: Error while parsing");
    QTest::newRow("unknown key") << QByteArray("colour = \"red\"\n")
                                 << QStringLiteral(":1:1: unknown key 'colour' in the file");
    QTest::newRow("unknown key in [mqtt]") << QByteArray("[mqtt]\nhots = \"a\"\n")
                                           << QStringLiteral(":2:1: unknown key 'hots' in [mqtt]");
    QTest::newRow("unknown key in a device")
        << device + "pasword_file = \"p\"\n"
        << QStringLiteral(":4:1: unknown key 'pasword_file' in [[device]]");
    QTest::newRow("port out of range")
        << QByteArray("[mqtt]\nport = 70000\n")
        << QStringLiteral(":2:8: 'port' must be from 1 to 65535, not 70000");
    QTest::newRow("port as a string") << QByteArray("[mqtt]\nport = \"1883\"\n")
                                      << QStringLiteral(":2:8: 'port' must be an integer");
    QTest::newRow("mqtt as a value")
        << QByteArray("mqtt = 1\n") << QStringLiteral(":1:8: 'mqtt' must be a table ([mqtt])");
    QTest::newRow("password without a user")
        << QByteArray("[mqtt]\npassword_file = \"device.password\"\n")
        << QStringLiteral(":2:17: 'password_file' needs a 'username' beside it");
    QTest::newRow("wildcard in the base topic")
        << QByteArray("[mqtt]\nbase_topic = \"site/+\"\n")
        << QStringLiteral(":2:14: 'base_topic' must be a topic without '+', '#' or an empty level");
    QTest::newRow("cafile without tls") << QByteArray("[mqtt]\ncafile = \"/etc/hostname\"\n")
                                        << QStringLiteral(":2:10: 'cafile' needs 'tls = true'");
    QTest::newRow("certfile without keyfile")
        << QByteArray("[mqtt]\ntls = true\ncertfile = \"/etc/hostname\"\n")
        << QStringLiteral(":3:12: 'certfile' and 'keyfile' go together: give both or neither");
    QTest::newRow("metrics on a name")
        << QByteArray("[metrics]\nlisten = \"localhost:9842\"\n")
        << QStringLiteral(":2:10: 'listen' must be \"ADDRESS:PORT\"");
    QTest::newRow("device as one table")
        << QByteArray("[device]\nname = \"d\"\n")
        << QStringLiteral(":1:1: 'device' must be an array of tables");
    QTest::newRow("device without a name") << QByteArray("[[device]]\nhost = \"127.0.0.1\"\n")
                                           << QStringLiteral(":1:1: [[device]] needs a 'name'");
    QTest::newRow("device without a host") << QByteArray("[[device]]\nname = \"d\"\n")
                                           << QStringLiteral(":1:1: device 'd' needs a 'host'");
    QTest::newRow("name not fit for a topic")
        << QByteArray("[[device]]\nname = \"Press 1\"\n")
        << QStringLiteral(":2:8: 'name' must be 1 to 64 of a-z 0-9 _ -, not 'Press 1'");
    QTest::newRow("name of the bridges' topics")
        << QByteArray("[[device]]\nname = \"bridge\"\n")
        << QStringLiteral(":2:8: the name 'bridge' is kept for the bridges' own topics");
    QTest::newRow("name used twice")
        << device + device << QStringLiteral(":5:8: device name 'd' is used twice");
    QTest::newRow("interval below the floor")
        << device + "interval = 100\n"
        << QStringLiteral(":4:12: 'interval' must be from 150 to 3600000, not 100");
    QTest::newRow("unknown transport")
        << device + "transport = \"sctp\"\n"
        << QStringLiteral(":4:13: 'transport' must be \"tcp\" or \"udp\", not 'sctp'");
    QTest::newRow("local port over TCP")
        << device + "local_port = 4000\n"
        << QStringLiteral(":4:14: 'local_port' is for transport = \"udp\" only");
    QTest::newRow("counter past 11") << device + "counters = [3, 12]\n"
                                     << QStringLiteral(":4:16: a counter is a number from 0 to 11");
    QTest::newRow("counter twice") << device + "counters = [3, 3]\n"
                                   << QStringLiteral(":4:16: counter 3 is listed twice");
    QTest::newRow("counters as a number") << device + "counters = 3\n"
                                          << QStringLiteral(":4:12: 'counters' must be an array");
    QTest::newRow("read_only as a string")
        << device + "read_only = \"yes\"\n"
        << QStringLiteral(":4:13: 'read_only' must be true or false");
    QTest::newRow("password file missing")
        << device + "password_file = \"missing.password\"\n"
        << QStringLiteral(":4:17: cannot read the password file '");
    QTest::newRow("password file others can read")
        << device + "password_file = \"open.password\"\n"
        << QStringLiteral(":4:17: the password file '{dir}/open.password' is open to group or "
                          "others (mode 0644): make it its owner's only (chmod 600)");
    QTest::newRow("password file group can read")
        << device + "password_file = \"group.password\"\n"
        << QStringLiteral(":4:17: the password file '{dir}/group.password' is open to group or "
                          "others (mode 0640)");
}

void TestKarvexd::badConfigs()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("karvexd.toml"));
    QVERIFY(writeFile(config, text));
    QVERIFY(writeFile(dir.filePath("device.password"), "x"));
    QVERIFY(writeFile(dir.filePath("open.password"), kDevicePassword.toUtf8(),
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    QVERIFY(writeFile(dir.filePath("group.password"), kDevicePassword.toUtf8(),
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    message.replace(QStringLiteral("{dir}"), dir.path());

    Karvexd karvexd;
    QVERIFY(karvexd.start(config));
    QVERIFY(karvexd.process.waitForFinished(kWaitMs));
    QCOMPARE(karvexd.process.exitCode(), 2);
    const QString log = QString::fromUtf8(karvexd.log());
    QVERIFY2(log.startsWith(config + message), qPrintable(log));
    QCOMPARE(log.count(u'\n'), 1);
    QVERIFY(leakIn(karvexd.log(), kDevicePassword).isEmpty());
}

void TestKarvexd::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no such file") << QStringList{"--config", "/nonexistent/karvexd.toml"}
                                  << QStringLiteral("/nonexistent/karvexd.toml: cannot be read: ");
    QTest::newRow("unknown option")
        << QStringList{"--colour"} << QStringLiteral("karvexd: Unknown option 'colour'.");
    QTest::newRow("an argument") << QStringList{"karvexd.toml"}
                                 << QStringLiteral("karvexd: unexpected argument 'karvexd.toml'");
}

void TestKarvexd::usage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess karvexd;
    karvexd.start(QStringLiteral(KARVEXD_PATH), arguments);
    QVERIFY(karvexd.waitForFinished(kWaitMs));
    QCOMPARE(karvexd.exitCode(), 2);
    const QString said = QString::fromUtf8(karvexd.readAllStandardError());
    QVERIFY2(said.startsWith(message), qPrintable(said));
}

void TestKarvexd::metricsAddressTaken()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("karvexd.toml"));
    QVERIFY(writeFile(config, QStringLiteral("[metrics]\nlisten = \"127.0.0.1:%1\"\n")
                                  .arg(holder.serverPort())
                                  .toUtf8()));
    Karvexd karvexd;
    QVERIFY(karvexd.start(config));
    QVERIFY(karvexd.process.waitForFinished(kWaitMs));
    QCOMPARE(karvexd.process.exitCode(), 1);
    QVERIFY2(
        karvexd.log().startsWith(QStringLiteral("karvexd: cannot serve metrics on 127.0.0.1:%1: ")
                                     .arg(holder.serverPort())
                                     .toUtf8()),
        karvexd.log().constData());
}

// More devices than the open-files limit leaves room for: the soft limit goes up to the hard
// one, and the log says once that even that is short. (Not so short that sockets run out: the
// sanitizers' own checks need descriptors too.)
void TestKarvexd::openFilesShort()
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("karvexd.toml"));
    QByteArray text =
        "[mqtt]\nport = " + QByteArray::number(freePort()) +
        "\n[metrics]\nlisten = \"\"\n[defaults]\nport = " + QByteArray::number(freePort()) + "\n";
    for (int i = 0; i < 600; ++i)
        text += "[[device]]\nname = \"d" + QByteArray::number(i) + "\"\nhost = \"127.0.0.1\"\n";
    QVERIFY(writeFile(config, text));
    QProcess karvexd;
    karvexd.setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const rlimit limit{256, 700};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    karvexd.start(QStringLiteral(KARVEXD_PATH), {QStringLiteral("--config"), config});
    QVERIFY(karvexd.waitForStarted(kWaitMs));
    QByteArray log;
    QTRY_VERIFY_WITH_TIMEOUT((log += karvexd.readAllStandardError()).contains("open files: "),
                             kWaitMs);
    QCOMPARE(karvexd.state(), QProcess::Running);
    ::kill(pid_t(karvexd.processId()), SIGTERM);
    QVERIFY(karvexd.waitForFinished(kWaitMs));
    QCOMPARE(karvexd.exitStatus(), QProcess::NormalExit);
    QCOMPARE(karvexd.exitCode(), 0);
    log += karvexd.readAllStandardError();
    QVERIFY2(log.contains("open files: 600 devices need about 920, but the limit is 700 "),
             log.right(2000).constData());
    QCOMPARE(log.count("open files: "), 1);
}

// openssl, to its end; true when it succeeded.
bool openssl(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(kWaitMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

void TestKarvexd::tls_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("an address") << QStringLiteral("127.0.0.1") << true;
    QTest::newRow("a name, looked up first") << QStringLiteral("localhost") << true;
    QTest::newRow("a broker of another authority") << QStringLiteral("127.0.0.1") << false;
}

void TestKarvexd::tls()
{
    QFETCH(QString, host);
    QFETCH(bool, trusted);
    // An authority, a broker's certificate for both names of this machine, another authority.
    QTemporaryDir dir;
    const QString folder = dir.path();
    const QStringList key{"-newkey", "rsa:2048", "-nodes", "-days", "1"};
    QVERIFY(
        openssl(folder, QStringList{"req", "-x509"} + key +
                            QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=ca"}));
    QVERIFY(openssl(folder, QStringList{"req", "-x509"} + key +
                                QStringList{"-keyout", "other.key", "-out", "other.pem", "-subj",
                                            "/CN=other"}));
    QVERIFY(openssl(folder, QStringList{"req"} + key.mid(0, 3) +
                                QStringList{"-keyout", "broker.key", "-out", "broker.csr", "-subj",
                                            "/CN=localhost"}));
    QVERIFY(writeFile(dir.filePath("san.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n"));
    QVERIFY(openssl(folder, {"x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey",
                             "ca.key", "-CAcreateserial", "-out", "broker.pem", "-days", "1",
                             "-extfile", "san.cnf"}));
    // The broker, started as root, reads its files as the user it drops to.
    const auto readable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    for (const char *name : {"ca.pem", "broker.pem", "broker.key"})
        QVERIFY(QFile::setPermissions(dir.filePath(name), readable));
    QVERIFY(QFile::setPermissions(folder,
                                  readable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));

    Broker broker(folder);
    QVERIFY(broker.start(
        0, QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
               .arg(dir.filePath("ca.pem"), dir.filePath("broker.pem"), dir.filePath("broker.key"))
               .toUtf8()));
    const QString config = dir.filePath(QStringLiteral("karvexd.toml"));
    QVERIFY(
        writeFile(config, QStringLiteral("bridge_id = \"test\"\n[mqtt]\nhost = \"%1\"\nport = %2\n"
                                         "tls = true\ncafile = \"%3\"\n[metrics]\nlisten = \"\"\n")
                              .arg(host)
                              .arg(broker.port)
                              .arg(dir.filePath(trusted ? "ca.pem" : "other.pem"))
                              .toUtf8()));
    Karvexd karvexd;
    QVERIFY(karvexd.start(config));
    if (!trusted) {
        // Refused, and tried again as any broker that cannot be had.
        QTRY_VERIFY(karvexd.logHas("broker: cannot connect to 127.0.0.1:"));
        QVERIFY(karvexd.logHas(": A TLS error occurred; trying again in 1 s"));
        QVERIFY(!karvexd.logHas("broker: connected"));
        return;
    }
    QTRY_VERIFY(karvexd.logHas("broker: connected to " + host.toUtf8()));
    QProcess subscriber;
    subscriber.start(QStringLiteral(MOSQUITTO_SUB_PATH),
                     {"-h", "127.0.0.1", "-p", QString::number(broker.port), "--cafile",
                      dir.filePath("ca.pem"), "-t", "karvex/bridge/test/state", "-C", "1"});
    QVERIFY(subscriber.waitForFinished(kWaitMs));
    QCOMPARE(subscriber.readAllStandardOutput(), QByteArray("online\n"));
}

QTEST_GUILESS_MAIN(TestKarvexd)
#include "tst_karvexd.moc"
