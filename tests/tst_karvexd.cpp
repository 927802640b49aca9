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
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <memory>
#include <sys/stat.h>

using namespace bridgetest;
using simtest::SimProcess;

namespace {

// Both passwords go into files that karvexd reads, and passwordNeverShown() and badConfigs() later
// search output for pieces of them. A replacement has to be at least five characters long, because
// leakIn() finds nothing in a shorter one, and no five-character piece of it may turn up in
// ordinary topics or log lines.
const QString kDevicePassword = QStringLiteral("pw-Zq81x&W");
const QString kMqttPassword = QStringLiteral("mq-Ky27wHt");

// One [[device]] table of the configuration that Rig::config() writes. The constructor is not
// explicit, so tests can write a device as a braced list such as {"dev", port} and leave out the
// transport and the extra lines.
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
    // Declared first because the broker's initializer takes its path. Members are destroyed in
    // reverse order, so the subscriber, karvexd, the simulators and the broker are gone before the
    // directory with their files is removed.
    QTemporaryDir dir;
    Broker broker{dir.path()};
    std::vector<std::unique_ptr<SimProcess>> sims;
    Karvexd karvexd;
    Subscriber subscriber;
    quint16 metricsPort = freePort();
    // More lines of [mqtt].
    QString mqttExtra;

    QString path(const QString &name) const { return dir.filePath(name); }

    // Starts a simulator that knows the device password and hands back a pointer that Rig keeps
    // owning. The pointer stays good when more simulators are added, because the vector moves the
    // unique_ptr and not the object behind it. A simulator that does not start is dropped and
    // gives null, which callers check before using its ports.
    SimProcess *startSim(const QStringList &arguments = {})
    {
        auto sim = std::make_unique<SimProcess>();
        if (!sim->start(QStringList{"--quiet"} + arguments, simtest::withPassword(kDevicePassword)))
            return nullptr;
        sims.push_back(std::move(sim));
        return sims.back().get();
    }

    // Builds the text of karvexd.toml without writing it, so that tests such as clientIdClash()
    // and standby() can edit it first. The order of the text matters: bridge_id is a top-level key
    // and has to stand before the first table header, and each key belongs to the header last seen
    // above it.
    QByteArray config(const std::vector<DeviceSpec> &devices) const
    {
        QString text = QStringLiteral("bridge_id = \"test\"\n[mqtt]\nport = %1\n"
                                      "username = \"karvexd\"\npassword_file = \"mqtt.password\"\n"
                                      "[metrics]\nlisten = \"127.0.0.1:%2\"\n")
                           .arg(broker.port)
                           .arg(metricsPort);
        // The extra lines go in just before [metrics], which makes them the last keys of [mqtt].
        // With mqttExtra empty the header is replaced by itself. This runs before the devices are
        // appended, so their lines are not searched.
        text.replace(QStringLiteral("[metrics]"), mqttExtra + QStringLiteral("[metrics]"));
        for (const DeviceSpec &device : devices) {
            // 150 ms is the shortest interval karvexd accepts, as badConfigs_data() shows, and it
            // keeps the waits of these tests short. availability() works out its time to "offline"
            // from this interval and the 400 ms timeout, so a change here changes that sum too.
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

    // The configuration is readable by everyone (mode 0644), which is accepted because it names
    // the password files and holds no password. The password files themselves are held to stricter
    // rules: badConfigs_data() has modes 0644 and 0640 refused for them.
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
        // Each step runs only if the one before succeeded, and the files have to exist before the
        // program reads them. The device's password file ends in a newline and the broker's does
        // not, so both ways of writing such a file are read in a normal run. The wait ends at the
        // log line, not at the first device reply, so tests still wait for availability
        // themselves.
        return writeFile(path("device.password"), kDevicePassword.toUtf8() + '\n') &&
               writeFile(path("mqtt.password"), kMqttPassword.toUtf8()) && writeConfig(devices) &&
               karvexd.start(path("karvexd.toml")) &&
               QTest::qWaitFor([this] { return karvexd.logHas("broker: connected"); }, kWaitMs);
    }

    bool start(const std::vector<DeviceSpec> &devices)
    {
        // The subscriber is listening before karvexd starts, so its record begins ahead of the
        // first thing karvexd publishes. Tests that count messages, such as the exactly one input
        // message in states(), depend on this order.
        return startBroker() && startKarvexd(devices);
    }
};

// Puts a device's topic together: "press-1" and "state" give karvex/press-1/state. The base
// "karvex" is fixed here, and the configurations these tests write set no other base topic.
QByteArray topic(const QString &device, const char *rest)
{
    return "karvex/" + device.toUtf8() + '/' + rest;
}

// Adds the channel as a plain decimal number, so "press-1", "output" and 11 give
// karvex/press-1/output/11. There is no leading zero, which matches what karvexd takes:
// badCommands_data() has output/03 refused.
QByteArray channelTopic(const QString &device, const char *kind, int channel)
{
    return topic(device, kind) + '/' + QByteArray::number(channel);
}

// A payload that never came, one that is not JSON and one that is JSON but no object all give an
// empty object. Looking up a key in it then gives an undefined value, so a check fails with a
// readable difference instead of reading an empty optional, and isEmpty() serves as "not there
// yet" in the waits.
QJsonObject jsonOf(const std::optional<QByteArray> &payload)
{
    return payload ? QJsonDocument::fromJson(*payload).object() : QJsonObject();
}

// One component of a device's discovery config, with what the components share filled in.
QJsonObject component(const Subscriber &sub, const char *device, const char *object)
{
    const QJsonObject all =
        jsonOf(sub.last("homeassistant/device/" + QByteArray(device) + "/config"));
    QJsonObject one = all.value("components").toObject().value(object).toObject();
    // A component that is missing has to come back empty, before the shared keys are added.
    // Otherwise each lookup would carry at least the device and origin, and the checks that a
    // component does not exist could not use isEmpty().
    if (one.isEmpty())
        return one;
    // The device form writes these keys once for all components, while the entity form repeats
    // them in each config. Copying them in lets a check read a component as Home Assistant sees
    // it. A key the component sets itself wins over the shared one.
    for (const char *shared : {"availability", "availability_mode", "device", "origin", "qos"}) {
        if (!one.contains(shared))
            one.insert(shared, all.value(shared));
    }
    return one;
}

// The result of the command with this id on the device's result topic; empty until it came.
QJsonObject resultOf(const Subscriber &sub, const QString &device, const QJsonValue &id)
{
    // Goes through the messages from the oldest on and returns the first match, so an id used
    // twice on one device would find the earlier result again. The tests therefore give each
    // command its own id. Ids are compared as JSON values: the number 2 does not match the string
    // "2".
    for (const Message &message : sub.messages()) {
        const QJsonObject result = jsonOf(message.payload);
        if (message.topic == topic(device, "result") && result.value("id") == id)
            return result;
    }
    return {};
}

// GET on the metrics endpoint, with Qt's HTTP client.
QByteArray metricsText(quint16 port)
{
    // The request runs in an event loop of its own, which ends when the reply finishes or after
    // kWaitMs, whichever comes first. The proxy is switched off so that proxy settings of the
    // machine cannot divert a request to 127.0.0.1. A network error or an HTTP error status gives
    // an empty text, in which metricValue() finds no series.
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
    // The space after the series name makes the match exact: "karvex_broker_up " does not fit a
    // longer name that starts the same. Labels are part of the name and must be given in the order
    // the text has them, for example channel before device. The result -1 is outside the values
    // checked here, which are counts, flags and timestamps, so tests also compare with -1 to prove
    // that a series is absent.
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    }
    return -1;
}

// How often the device's inputs have been read, as the metrics count it.
double pollsOf(quint16 metricsPort, const QString &device)
{
    // The count of the reply duration histogram goes up with replies, so it moves only while the
    // device answers. For a device that has no such series the result is -1, which
    // twoMorePollsOf() treats as a failure.
    return metricValue(metricsText(metricsPort),
                       "karvex_reply_duration_seconds_count{device=\"" + device.toUtf8() + "\"}");
}

// Every piece of five characters or more: a leak of part of a password counts too.
QString leakIn(const QByteArray &text, const QString &secret)
{
    // Tries the shortest pieces first and returns the first one found, so the message of a failed
    // check shows what leaked. A secret of ten characters has 6 pieces of length five, 5 of six,
    // and so on down to the whole, 21 in all. An empty result means that none was found.
    const QString haystack = QString::fromUtf8(text);
    for (qsizetype length = 5; length <= secret.size(); ++length) {
        for (qsizetype from = 0; from + length <= secret.size(); ++from) {
            if (haystack.contains(secret.mid(from, length)))
                return secret.mid(from, length);
        }
    }
    return {};
}

// The outcome of one karvexd --check. The status starts at -1, which differs from the 0 and 2 that
// the tests compare with, so a run that hung or crashed cannot pass for a good or a refused file.
struct Checked
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// karvexd --check, to its end.
Checked check(const QString &config)
{
    // The process object is local, so a run that has not ended within kWaitMs is killed when this
    // returns. A timeout and a crash both give the default Checked instead of a half-filled one.
    QProcess process;
    process.start(QStringLiteral(KARVEXD_PATH),
                  {QStringLiteral("--check"), QStringLiteral("--config"), config});
    if (!process.waitForFinished(kWaitMs) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

} // namespace

// The tests of karvexd as a running program. Qt Test calls the private slots in the order they are
// declared, and a slot ending in _data supplies the rows for the slot of the same name. The tests
// up to passwordNeverShown() share m_site and build on each other's state; those after it start
// programs and files of their own, so a failure there does not spill over.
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
    void commandResults();
    void homeAssistantOnline();
    void metrics();
    void passwordNeverShown();

    void availability();
    void whatTheModelKnows();
    void brokerRestart();
    void lastWill();
    void clientIdClash_data();
    void clientIdClash();
    void standby();
    void stopSignals_data();
    void stopSignals();
    void reload();
    void reloadRefusesBlockingPasswordFile();
    void commandFlood();
    void badConfigs_data();
    void badConfigs();
    void checkGood();
    void usage_data();
    void usage();
    void metricsAddressTaken();
    void openFilesShort();
    void tls_data();
    void tls();
    void discoveryForms();
    void stateMessageOnly();
    void largestCounters();

private:
    // Waits until the device's inputs have been read twice more: long enough for anything sent
    // before to show.
    bool twoMorePolls(const QString &device);

    // The run that initTestCase() starts and the first group of tests shares. Each of them has to
    // leave all outputs off, because badCommands() compares with "000" and metrics() expects
    // output 11 at 0. The subscriber's record keeps growing from test to test, so counts over it
    // depend on which tests ran before.
    Rig m_site;
};

// Starts the shared run and waits until all three devices are online, so later tests can look at
// published values without a start-up wait. All three names lead to the same simulator, which lets
// commands() switch an output through one of them and see it arrive through the others.
void TestKarvexd::initTestCase()
{
    // One simulated device, reached three ways: TCP, UDP, and TCP read-only. More than 8
    // outputs on is a load error.
    const SimProcess *sim = m_site.startSim({"--max-on", "8"});
    QVERIFY(sim);
    // The three differ in what they are allowed to do: press-1 reads counters 0 and 1, panel goes
    // over UDP, and ro reads neither outputs nor takes commands. discovery() and states() check
    // for the topics and components that these settings leave out.
    QVERIFY(m_site.start({{"press-1", sim->tcpPort, false, "counters = [0, 1]\n"},
                          {"panel", sim->udpPort, true, "local_port = 0\n"},
                          {"ro", sim->tcpPort, false, "read_only = true\noutputs = false\n"}}));
    for (const char *device : {"press-1", "panel", "ro"})
        QTRY_VERIFY(m_site.subscriber.lastIs(topic(device, "availability"), "online"));
}

bool twoMorePollsOf(Rig &rig, const QString &device)
{
    const double before = pollsOf(rig.metricsPort, device);
    // A poll may already be under way when this is called, so one more reply proves little; the
    // second belongs to a poll that began later. Without the check for 0 or more, a device missing
    // from the metrics would count from -1, and the target of -1 + 2 = 1 would be met by a single
    // reply.
    return before >= 0 &&
           QTest::qWaitFor([&] { return pollsOf(rig.metricsPort, device) >= before + 2; }, kWaitMs);
}

bool TestKarvexd::twoMorePolls(const QString &device)
{
    return twoMorePollsOf(m_site, device);
}

// Checks the configs Home Assistant builds its entities from. The lambda looks up the last config
// message each time it is called, so the first wait sees a config that arrives late, and the
// checks after it need no wait because the components of a device come in one message.
void TestKarvexd::discovery()
{
    const Subscriber &sub = m_site.subscriber;
    const auto config = [&](const char *device, const char *object) {
        return component(sub, device, object);
    };
    QTRY_VERIFY(!config("press-1", "load_error").isEmpty());

    const QJsonObject input = config("press-1", "input_0");
    QCOMPARE(input.value("platform").toString(), QStringLiteral("binary_sensor"));
    QCOMPARE(input.value("unique_id").toString(), QStringLiteral("karvex_press-1_input_0"));
    QCOMPARE(input.value("state_topic").toString(), QStringLiteral("karvex/press-1/input/0"));
    const QJsonArray availability = input.value("availability").toArray();
    // Two availability topics with the mode "all" mean that an entity counts as available only
    // while both the bridge and the device are online. A killed karvexd, which can no longer mark
    // its devices offline, thus still makes the entities unavailable through the bridge's own
    // topic.
    QCOMPARE(availability.size(), 2);
    QCOMPARE(availability[0].toObject().value("topic").toString(),
             QStringLiteral("karvex/bridge/test/state"));
    QCOMPARE(availability[1].toObject().value("topic").toString(),
             QStringLiteral("karvex/press-1/availability"));
    QCOMPARE(input.value("availability_mode").toString(), QStringLiteral("all"));
    QCOMPARE(input.value("device").toObject().value("identifiers").toArray().first().toString(),
             QStringLiteral("karvex_press-1"));
    QCOMPARE(input.value("device").toObject().value("via_device").toString(),
             QStringLiteral("karvexd_test"));

    const QJsonObject output = config("press-1", "output_11");
    QCOMPARE(output.value("platform").toString(), QStringLiteral("switch"));
    QCOMPARE(output.value("unique_id").toString(), QStringLiteral("karvex_press-1_output_11"));
    QCOMPARE(output.value("state_topic").toString(), QStringLiteral("karvex/press-1/output/11"));
    QCOMPARE(output.value("command_topic").toString(),
             QStringLiteral("karvex/press-1/output/11/set"));
    // The default handed to toBool() is the wrong answer on purpose: if the key were missing, this
    // would read true and fail. The same is done below with load_error in states() and with
    // toInt(-1) for the reconnects.
    QCOMPARE(output.value("optimistic").toBool(true), false);

    const QJsonObject counter = config("press-1", "counter_1");
    QCOMPARE(counter.value("state_class").toString(), QStringLiteral("total_increasing"));
    QCOMPARE(counter.value("state_topic").toString(), QStringLiteral("karvex/press-1/counter/1"));
    QVERIFY2(config("press-1", "counter_2").isEmpty(), "only the counters read are sensors");
    QCOMPARE(config("press-1", "load_error").value("device_class").toString(),
             QStringLiteral("problem"));
    QCOMPARE(config("press-1", "counter_1_clear").value("command_topic").toString(),
             QStringLiteral("karvex/press-1/counter/1/clear"));

    // A read-only device takes no commands: its outputs are sensors, not switches.
    QCOMPARE(config("ro", "output_0").value("platform").toString(),
             QStringLiteral("binary_sensor"));
    // Without a command topic Home Assistant has nothing to send to, which goes with the platform
    // being a sensor. The button that clears the load error has to be gone for the same reason.
    QVERIFY(!config("ro", "output_0").contains("command_topic"));
    QCOMPARE(config("ro", "output_0").value("state_topic").toString(),
             QStringLiteral("karvex/ro/output/0"));
    QVERIFY(config("ro", "load_error_clear").isEmpty());

    // The bridge is a device of its own, online while it is.
    const QJsonObject bridge = jsonOf(sub.last("homeassistant/device/bridge/test/config"));
    QCOMPARE(bridge.value("components")
                 .toObject()
                 .value("connectivity")
                 .toObject()
                 .value("state_topic")
                 .toString(),
             QStringLiteral("karvex/bridge/test/state"));
    // Of the entity form, only the empty payloads that clear it.
    for (const Message &message : sub.messages()) {
        if (message.topic.startsWith("homeassistant/") && message.topic.endsWith("/config"))
            QVERIFY2(message.topic.startsWith("homeassistant/device/") || message.payload.isEmpty(),
                     message.topic.constData());
    }
    // An empty retained payload makes the broker forget a topic. Clearing the entity form's topics
    // keeps a config left from a run in that form from giving Home Assistant the same output
    // twice.
    QVERIFY(sub.lastIs("homeassistant/switch/press-1/output_3/config", ""));
}

// Checks the values published after the first read, with nothing switched yet: all inputs, outputs
// and counters are at zero. It has to run before commands(), which changes them.
void TestKarvexd::states()
{
    const Subscriber &sub = m_site.subscriber;
    QVERIFY(sub.lastIs("karvex/bridge/test/state", "online"));
    for (const char *device : {"press-1", "panel", "ro"}) {
        // The wait is on the load error alone; the inputs are then checked without one. That holds
        // as long as the inputs are published no later than the load error of the same device.
        QTRY_VERIFY(sub.lastIs(topic(device, "load_error"), "OFF"));
        for (int i = 0; i < 12; ++i)
            QVERIFY(sub.lastIs(channelTopic(device, "input", i), "OFF"));
    }
    for (int i = 0; i < 12; ++i) {
        QVERIFY(sub.lastIs(channelTopic("press-1", "output", i), "OFF"));
        QVERIFY(sub.lastIs(channelTopic("panel", "output", i), "OFF"));
    }
    // Here the topic must never have had a message at all, which an empty optional tells apart
    // from an empty payload. The device ro has outputs = false, and press-1 reads only the
    // counters 0 and 1, so counter 2 stays without a topic.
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
    // The form is checked by the pattern, and this checks the moment it names. An offset that did
    // not fit the local time would move the result by a good part of an hour or more, far beyond
    // the 10 seconds allowed for a slow run.
    QVERIFY(qAbs(read.msecsTo(QDateTime::currentDateTime())) < 10000);

    // The status, for Home Assistant's diagnostics of the device.
    const QJsonObject status = jsonOf(sub.last(topic("press-1", "status")));
    QCOMPARE(status.value("state").toString(), QStringLiteral("online"));
    QCOMPARE(status.value("reconnects").toInt(-1), 0);

    // Published when first read and on every change only: the polls since changed nothing.
    QVERIFY(twoMorePolls(QStringLiteral("press-1")));
    // The count covers the whole record since the subscriber started, before karvexd did. It can
    // be 1 only while input 0 has not changed, and commands() changes it by switching output 0 on,
    // so this check belongs ahead of that test.
    QCOMPARE(std::count_if(sub.messages().begin(), sub.messages().end(),
                           [](const Message &m) { return m.topic == "karvex/press-1/input/0"; }),
             1);
}

// Follows commands from the broker to the device and back. What is checked is the state read back,
// also through the two other connections to the same simulator, so an answer made up by karvexd
// without asking the device would not be enough. The simulator's inputs follow its outputs here,
// which is why input 3 comes on with output 3.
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
    // The mask has one bit for each output, with output 0 as the lowest, written as three
    // hexadecimal digits. Output 3 alone is 1 << 3 = 8, so the text is "008".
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
    // All outputs have to be off again before this test ends, since badCommands() starts from
    // "000" and takes any other mask as a sign that a refused command got through.
    QTRY_COMPARE(jsonOf(sub.last("karvex/press-1/state")).value("outputs").toString(),
                 QStringLiteral("000"));
    QVERIFY(sub.lastIs("karvex/press-1/output/8", "OFF"));
}

// Each row gives the part of the topic after the device, the payload, and the beginning of the
// reason. badCommands() looks for the same text in the log and in the result, so a changed wording
// has to be changed here as well.
void TestKarvexd::badCommands_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("not a switch word")
        << QByteArray("output/3/set") << QByteArray("yes")
        << QByteArray("the payload 'yes' is not ON, OFF, TOGGLE, true, false, 1 or 0");
    QTest::newRow("channel past 11") << QByteArray("output/12/set") << QByteArray("ON")
                                     << QByteArray("no output '12' (0 to 11)");
    QTest::newRow("channel with a leading zero") << QByteArray("output/03/set") << QByteArray("ON")
                                                 << QByteArray("no output '03' (0 to 11)");
    // Hexadecimal 1000 needs a thirteenth bit, but there are twelve outputs, so FFF is the largest
    // mask. It is refused as a whole and not cut down to its lower digits, which would have
    // switched all outputs off.
    QTest::newRow("mask past FFF") << QByteArray("outputs/set") << QByteArray("1000")
                                   << QByteArray("the payload '1000' is no hexadecimal mask");
    QTest::newRow("mask not hexadecimal") << QByteArray("outputs/set") << QByteArray("0x7")
                                          << QByteArray("the payload '0x7' is no hexadecimal mask");
    QTest::newRow("empty mask") << QByteArray("outputs/set") << QByteArray()
                                << QByteArray("the payload '' is no hexadecimal mask");
    // In the payload the escape ends at the N, which is no hexadecimal digit, so it is three
    // bytes: O, the byte 1, N. In the expected text the backslash is doubled and stands for
    // itself: control bytes are written out as \x01, so a payload cannot put raw control
    // characters into the log.
    QTest::newRow("bytes that do not print") << QByteArray("output/1/set") << QByteArray("O\x01N")
                                             << QByteArray("the payload 'O\\x01N' is not ON, OFF");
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
    // Answered too, after the log has it: the result may come a moment later.
    const auto result = [this] { return jsonOf(m_site.subscriber.last("karvex/press-1/result")); };
    // The last result may still be the one of the row before, so the wait is for a reason that
    // begins with this row's text. Once it is there, the command and the result code below are
    // read from the same message without a further wait.
    QTRY_VERIFY(result().value("reason").toString().startsWith(QString::fromUtf8(logged)));
    QCOMPARE(result().value("command").toString(), QString::fromUtf8(command));
    QCOMPARE(result().value("result").toString(), QStringLiteral("bad_payload"));
    // Nothing went to the device: its outputs are as they were.
    QVERIFY(twoMorePolls(QStringLiteral("press-1")));
    // The two polls before this give a command that had been sent on by mistake time to show up in
    // the outputs that are read back. Without them the check would pass simply by being too early.
    QCOMPARE(jsonOf(m_site.subscriber.last("karvex/press-1/state")).value("outputs").toString(),
             QStringLiteral("000"));
}

// Checks the answers karvexd gives to commands: on the device's result topic, found by id, and on
// the response topic of an MQTT 5 request. Results and states are waited for separately, and all
// outputs are off again at the end for the tests that follow.
void TestKarvexd::commandResults()
{
    const quint16 port = m_site.broker.port;
    const Subscriber &sub = m_site.subscriber;
    const auto resultIs = [&](const char *device, const QJsonValue &id, const char *result) {
        return QTest::qWaitFor(
            [&] {
                return resultOf(sub, QString::fromLatin1(device), id).value("result") ==
                       QLatin1String(result);
            },
            kWaitMs);
    };
    // Node-RED's and mqtt.js's forms: JSON with an id that the result repeats, any case.
    QVERIFY(publish(port, "karvex/press-1/output/5/set", R"({"state":"on","id":"abc"})"));
    QVERIFY(resultIs("press-1", QStringLiteral("abc"), "done"));
    QCOMPARE(resultOf(sub, "press-1", QStringLiteral("abc")).value("command").toString(),
             QStringLiteral("output/5/set"));
    QTRY_VERIFY(sub.lastIs("karvex/press-1/output/5", "ON"));
    // TOGGLE needs the present state, which is why the ON of the command before is waited for
    // first. The id is a number this time and must come back as a number, since resultOf()
    // compares the JSON types as well.
    QVERIFY(publish(port, "karvex/press-1/output/5/set", R"({"state":"TOGGLE","id":2})"));
    QVERIFY(resultIs("press-1", 2, "done"));
    QTRY_VERIFY(sub.lastIs("karvex/press-1/output/5", "OFF"));
    // 0A0 is 1010 0000 in binary, so outputs 5 and 7 come on and the others go off. The next
    // command gives the mask as the JSON number 0 instead of a string, and the last one further
    // down as the string "0"; all three forms are accepted.
    QVERIFY(publish(port, "karvex/press-1/outputs/set", R"({"mask":"0A0","id":"m"})"));
    QVERIFY(resultIs("press-1", QStringLiteral("m"), "done"));
    QTRY_COMPARE(jsonOf(sub.last("karvex/press-1/state")).value("outputs").toString(),
                 QStringLiteral("0A0"));
    QVERIFY(publish(port, "karvex/press-1/outputs/set", R"({"mask":0,"id":"z"})"));
    QVERIFY(resultIs("press-1", QStringLiteral("z"), "done"));
    QVERIFY(publish(port, "karvex/press-1/counter/1/clear", R"({"id":"c"})"));
    QVERIFY(resultIs("press-1", QStringLiteral("c"), "done"));
    // MQTT 5's request and response, as mqtt.js sends it: the result on the response topic too,
    // with the correlation data.
    QProcess answers;
    endsWithTest(answers);
    answers.start(QStringLiteral(MOSQUITTO_SUB_PATH),
                  {"-h", "127.0.0.1", "-p", QString::number(port), "-V", "mqttv5", "-t",
                   "test/answer", "-F", "%t|%D|%p"});
    QByteArray answered;
    // A response published before mosquitto_sub has subscribed would be lost to it. So probes are
    // sent until one is printed, which proves the subscription is in place, and only then does the
    // real request go out. Several probes may end up in the output, so the check below searches
    // for the response and does not expect it first.
    QVERIFY(QTest::qWaitFor(
        [&] {
            publish(port, "test/answer", "probe");
            answers.waitForReadyRead(300);
            answered += answers.readAllStandardOutput();
            return answered.contains("probe");
        },
        kWaitMs));
    QProcess request;
    request.start(QStringLiteral(MOSQUITTO_PUB_PATH), {"-h",
                                                       "127.0.0.1",
                                                       "-p",
                                                       QString::number(port),
                                                       "-V",
                                                       "mqttv5",
                                                       "-q",
                                                       "1",
                                                       "-t",
                                                       "karvex/press-1/output/6/set",
                                                       "-m",
                                                       "ON",
                                                       "-D",
                                                       "publish",
                                                       "response-topic",
                                                       "test/answer",
                                                       "-D",
                                                       "publish",
                                                       "correlation-data",
                                                       "req-6"});
    QVERIFY(request.waitForFinished(kWaitMs) && request.exitCode() == 0);
    // Reading the process output empties it, so each try adds what is new to the text read so far.
    // A line that arrives in two parts is still found once both are there.
    QTRY_VERIFY(
        (answered += answers.readAllStandardOutput()).contains("test/answer|req-6|{\"command\""));
    const QByteArray line = answered.mid(answered.indexOf("test/answer|req-6|"));
    // The prefix "test/answer|req-6|" is 18 characters long: 11 for the topic, 5 for the
    // correlation data and the two bars. What follows up to the line's end is the payload.
    const QJsonObject response =
        QJsonDocument::fromJson(line.mid(18, line.indexOf('\n') - 18)).object();
    QCOMPARE(response.value("command").toString(), QStringLiteral("output/6/set"));
    QCOMPARE(response.value("result").toString(), QStringLiteral("done"));
    stopProcess(answers);
    QVERIFY(publish(port, "karvex/press-1/outputs/set", R"({"mask":"0","id":"off"})"));
    QVERIFY(resultIs("press-1", QStringLiteral("off"), "done"));

    // A read-only device's commands are answered too, and never sent.
    QVERIFY(publish(port, "karvex/ro/output/1/set", R"({"state":"ON","id":"r"})"));
    QVERIFY(resultIs("ro", QStringLiteral("r"), "read_only"));
    QVERIFY(publish(port, "karvex/press-1/output/1/set", R"({"state":"maybe","id":"b"})"));
    QVERIFY(resultIs("press-1", QStringLiteral("b"), "bad_payload"));
    QTRY_COMPARE(jsonOf(sub.last("karvex/press-1/state")).value("outputs").toString(),
                 QStringLiteral("000"));
}

void TestKarvexd::homeAssistantOnline()
{
    const QByteArray config = "homeassistant/device/press-1/config";
    // Home Assistant restarted without the broker's retained configs: they come again once it
    // says it is online.
    QVERIFY(publish(m_site.broker.port, config, QByteArray(), true));
    // Waiting for the emptied config first is what gives the next wait its meaning: the subscriber
    // still has the old, filled config as its last message until then, and a check for "not empty"
    // would succeed at once without anything having been published again.
    QTRY_VERIFY(m_site.subscriber.lastIs(config, QByteArray()));
    QVERIFY(publish(m_site.broker.port, "homeassistant/status", "online"));
    QTRY_VERIFY(!jsonOf(m_site.subscriber.last(config)).isEmpty());
    QVERIFY(m_site.karvexd.logHas("Home Assistant is online: discovery published again"));
    // Its "offline" asks for nothing.
    QVERIFY(publish(m_site.broker.port, "homeassistant/status", "offline"));
    QVERIFY(twoMorePolls(QStringLiteral("press-1")));
    // The count of 1 covers both messages: "online" led to one line and "offline" to none. The two
    // polls before give a line wrongly caused by "offline" the time to appear.
    QCOMPARE(m_site.karvexd.logCount("Home Assistant is online"), 1);
}

void TestKarvexd::metrics()
{
    // The values below are read from this one snapshot, so they belong to the same moment. It is
    // also the text that promtool is given at the end.
    const QByteArray text = metricsText(m_site.metricsPort);
    QVERIFY(!text.isEmpty());
    QCOMPARE(metricValue(text, "karvex_up{device=\"press-1\"}"), 1.0);
    QCOMPARE(metricValue(text, "karvex_up{device=\"ro\"}"), 1.0);
    QCOMPARE(metricValue(text, "karvex_input{channel=\"3\",device=\"panel\"}"), 0.0);
    QCOMPARE(metricValue(text, "karvex_output{channel=\"11\",device=\"press-1\"}"), 0.0);
    QCOMPARE(metricValue(text, "karvex_load_error{device=\"press-1\"}"), 0.0);
    QCOMPARE(metricValue(text, "karvex_broker_up"), 1.0);
    QCOMPARE(metricValue(text, "karvex_reconnects_total{device=\"press-1\"}"), 0.0);
    QCOMPARE(metricValue(
                 text, "karvex_device_info{device=\"panel\",host=\"127.0.0.1\",transport=\"udp\"}"),
             1.0);
    QCOMPARE(
        metricValue(text, "karvex_poll_errors_total{device=\"press-1\",reason=\"session_ended\"}"),
        0.0);
    // The count since counter 0 was cleared, as the device reads it.
    QCOMPARE(metricValue(text, "karvex_pulses_total{channel=\"0\",device=\"press-1\"}"),
             m_site.subscriber.last("karvex/press-1/counter/0").value_or("-1").toDouble());
    // Well over two polls have passed by now in both transports. The bucket with le="+Inf" takes
    // in all observations of a histogram, so it has to grow in the same way as the count.
    QVERIFY(metricValue(text, "karvex_reply_duration_seconds_count{device=\"panel\"}") > 2);
    QVERIFY(metricValue(
                text, "karvex_reply_duration_seconds_bucket{device=\"press-1\",le=\"+Inf\"}") > 2);
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    const double lastReply =
        metricValue(text, "karvex_last_reply_timestamp_seconds{device=\"press-1\"}");
    // With a poll every 150 ms the last reply is far younger than the 5 seconds allowed. The upper
    // bound catches a timestamp in the wrong unit, such as milliseconds, and leaves a second for
    // rounding.
    QVERIFY2(lastReply > now - 5 && lastReply <= now + 1, qPrintable(QString::number(lastReply)));
    // The daemon's own: its version, its configuration's last read, its log's repeats left out.
    static const QRegularExpression buildInfo(
        QStringLiteral("\\nkarvex_build_info\\{version=\"[0-9]+\\.[0-9]+\\.[0-9]+\"\\} 1\\n"));
    QVERIFY2(buildInfo.match(QString::fromUtf8(text)).hasMatch(), text.constData());
    QCOMPARE(metricValue(text, "karvex_config_last_reload_successful"), 1.0);
    const double read = metricValue(text, "karvex_config_last_reload_success_timestamp_seconds");
    QVERIFY2(read > now - 300 && read <= now + 1, qPrintable(QString::number(read)));
    // A series that is missing gives -1, so "0 or more" checks that it is there without saying how
    // many lines were left out by now.
    QVERIFY(metricValue(text, "karvex_log_lines_suppressed_total") >= 0);

    // Nothing else is served, and bytes that are no HTTP leave the server as it was.
    QTcpSocket garbage;
    garbage.connectToHost(QHostAddress::LocalHost, m_site.metricsPort);
    QVERIFY(garbage.waitForConnected(kWaitMs));
    // The length of 13 is given because the bytes contain zeros, and a byte array made from the
    // bare literal would end at the first of them. The 3000 letters after it make the input long
    // as well as malformed.
    garbage.write(QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n", 13) +
                  QByteArray(3000, 'A'));
    QVERIFY(garbage.waitForBytesWritten(kWaitMs));
    // The wait returns false when the connection was already closed before it began, so the
    // socket's state is asked too. Either way the server has to have ended the connection itself.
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
    // promtool reads standard input to its end before it judges, so without closing the channel it
    // would wait until the time runs out. It also prints advice on style, and the empty output
    // asked for below means that there was none of that either.
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(kWaitMs));
    const QByteArray said = promtool.readAllStandardOutput() + promtool.readAllStandardError();
    QVERIFY2(promtool.exitCode() == 0 && said.isEmpty(), said.constData());
}

// Gathers all that karvexd has shown in the shared run, which is why it comes last in it: topics
// and payloads, the log and the metrics, including the answers to bad commands. Any piece of five
// characters of either password fails it.
void TestKarvexd::passwordNeverShown()
{
    QByteArray everything;
    for (const Message &message : m_site.subscriber.messages())
        everything += message.topic + ' ' + message.payload + '\n';
    everything += m_site.karvexd.log();
    everything += metricsText(m_site.metricsPort);
    // Proves that the log really was collected. On an empty log the search for a leak would find
    // nothing and mean nothing.
    QVERIFY(m_site.karvexd.log().contains("press-1: online"));
    for (const QString &secret : {kDevicePassword, kMqttPassword})
        QVERIFY2(leakIn(everything, secret).isEmpty(), qPrintable(leakIn(everything, secret)));
}

// Takes a device through silence and back, next to one whose port nobody listens on. The indexes
// into the subscriber's record are what prove the order of events at the end: online, offline,
// online again, and only after that the new state of output 2.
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
    // The errors of a poll are counted by reason, and a silent device has one of its own. The wait
    // is needed because the count may follow the availability message.
    QTRY_VERIFY(metricValue(metricsText(rig.metricsPort),
                            "karvex_poll_errors_total{device=\"dev\",reason=\"silence\"}") >= 1);
    // Nothing to toggle from while the device is away, and no session to send to.
    QVERIFY(publish(rig.broker.port, "karvex/dev/output/2/set", R"({"state":"toggle","id":"t"})"));
    QTRY_COMPARE(resultOf(sub, "dev", QStringLiteral("t")).value("result").toString(),
                 QStringLiteral("refused"));
    QVERIFY(publish(rig.broker.port, "karvex/gone/output/2/set", R"({"state":"ON","id":"g"})"));
    QTRY_COMPARE(resultOf(sub, "gone", QStringLiteral("g")).value("result").toString(),
                 QStringLiteral("offline"));
    // A command goes to the open session, but its state waits for the device's reply.
    QVERIFY(publish(rig.broker.port, "karvex/dev/output/2/set", "ON"));
    ::kill(pid_t(sim->process.processId()), SIGCONT);
    QTRY_VERIFY(sub.lastIs("karvex/dev/output/2", "ON"));
    const qsizetype offline = sub.indexOf("karvex/dev/availability", "offline", online);
    const qsizetype back = sub.indexOf("karvex/dev/availability", "online", offline);
    QVERIFY(online >= 0 && offline > online && back > offline);
    // No earlier message had output 2 ON, so the search can start from the beginning. Its place
    // after the second "online" shows that the state was published when the device was back and
    // not when the command was sent.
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
    // A second simulator with another password stands for a device that is reachable but refuses
    // karvexd. It is not started through the Rig, which gives its simulators the right password,
    // and is stopped by hand at the end.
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
    // The polls of dev serve as a clock here: after two of them karvexd has had time to publish
    // values for the refused device too. Only then do the missing topics below mean that it does
    // not.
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
    // Both times have the same width and order of fields, from the year down to the microsecond,
    // so comparing them as text compares the moments. An empty "after" would also be smaller than
    // any time, and the next check rules that out.
    QVERIFY(change.value("time").toString() > change.value("after").toString());
    QVERIFY(!change.value("after").toString().isEmpty());

    // A device that stops answering: unknown values leave the metrics, the times stay.
    ::kill(pid_t(sim->process.processId()), SIGSTOP);
    QTRY_VERIFY(sub.lastIs("karvex/dev/availability", "offline"));
    QTRY_COMPARE(jsonOf(sub.last("karvex/dev/status")).value("state").toString(),
                 QStringLiteral("silent"));
    // Taken while the simulator is still frozen, and the checks that follow work on this copy.
    // Output 4 was ON before, so its absence shows that old values are withdrawn and not merely
    // left at their last reading.
    text = metricsText(rig.metricsPort);
    ::kill(pid_t(sim->process.processId()), SIGCONT);
    QCOMPARE(metricValue(text, "karvex_up{device=\"dev\"}"), 0.0);
    QCOMPARE(metricValue(text, "karvex_input{channel=\"0\",device=\"dev\"}"), -1.0);
    QCOMPARE(metricValue(text, "karvex_output{channel=\"4\",device=\"dev\"}"), -1.0);
    QVERIFY(metricValue(text, "karvex_last_reply_timestamp_seconds{device=\"dev\"}") > 0);
    QTRY_VERIFY(sub.lastIs("karvex/dev/availability", "online"));
    QVERIFY(other.stop());
}

// Checks that karvexd publishes all of its state again to a broker that has lost everything, not
// only what changes afterwards. The new broker has to use the old port, because that is the one in
// karvexd's configuration.
void TestKarvexd::brokerRestart()
{
    Rig rig;
    SimProcess *sim = rig.startSim({"--inputs", "fixed", "--fixed-mask", "A05"});
    QVERIFY(sim);
    QVERIFY(rig.start({{"dev", sim->tcpPort}}));
    // The fixed mask A05 is 1010 0000 0101 in binary: inputs 11, 9, 2 and 0 are on. That is why
    // input 11 is looked for as ON and input 1 further down as OFF, and why the state message has
    // to read "A05".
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
    // The last message the new subscriber waits for is the bridge's "online"; the device's values
    // are then expected to be there already. Since the fixed inputs do not change, all it receives
    // are messages the broker had kept, which the loop below checks by their retained flag.
    QTRY_VERIFY(fresh.lastIs("karvex/bridge/test/state", "online"));
    QVERIFY(fresh.lastIs("karvex/dev/availability", "online"));
    QVERIFY(fresh.lastIs("karvex/dev/input/11", "ON"));
    QVERIFY(fresh.lastIs("karvex/dev/input/1", "OFF"));
    QVERIFY(fresh.lastIs("karvex/dev/output/4", "OFF"));
    QVERIFY(fresh.lastIs("karvex/dev/load_error", "OFF"));
    QCOMPARE(jsonOf(fresh.last("karvex/dev/state")).value("inputs").toString(),
             QStringLiteral("A05"));
    QVERIFY(!component(fresh, "dev", "input_0").isEmpty());
    QVERIFY(!component(fresh, "dev", "output_5").isEmpty());
    for (const Message &message : fresh.messages())
        QVERIFY2(message.retained, message.topic.constData());
    QVERIFY(!rig.karvexd.logHas("dev: offline"));
}

void TestKarvexd::lastWill()
{
    Rig rig;
    QVERIFY(rig.start({}));
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/bridge/test/state", "online"));
    // A process killed in this way cannot publish anything any more, so the "offline" that follows
    // can come only from the will it left with the broker. stopSignals() checks the other way,
    // where karvexd says so itself.
    rig.karvexd.process.kill();
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/bridge/test/state", "offline"));
}

void TestKarvexd::clientIdClash_data()
{
    QTest::addColumn<QByteArray>("protocol");
    // mosquitto 2.0.11 closes the old connection without its DISCONNECT "session taken over"
    // under MQTT 5 too: the connections it ends at once tell.
    QTest::newRow("MQTT 5") << QByteArray("5");
    QTest::newRow("3.1.1") << QByteArray("3.1.1");
}

// Lets two instances use the same client id, for which a broker ends the older connection each
// time the other connects. If both reconnected at once, they would push each other out without
// end; this checks that one of them notices, reports it and backs off.
void TestKarvexd::clientIdClash()
{
    QFETCH(QByteArray, protocol);
    const QByteArray told = "another client may be using the client id 'same'";
    Rig rig;
    QVERIFY(rig.startBroker());
    QVERIFY(writeFile(rig.path("mqtt.password"), kMqttPassword.toUtf8()));
    QByteArray text = rig.config({});
    // The new keys go directly below the [mqtt] header, so they belong to that table. The second
    // file is the same text with another metrics port: sharing the port would stop the second
    // instance for a different reason than the one tested.
    text.replace("[mqtt]\n", "[mqtt]\nclient_id = \"same\"\nprotocol = \"" + protocol + "\"\n");
    QVERIFY(writeFile(rig.path("karvexd.toml"), text));
    QVERIFY(writeFile(rig.path("second.toml"), text.replace(QByteArray::number(rig.metricsPort),
                                                            QByteArray::number(freePort()))));
    Karvexd &first = rig.karvexd;
    Karvexd second;
    QVERIFY(first.start(rig.path("karvexd.toml")));
    QTRY_VERIFY(first.logHas("broker: connected"));
    QVERIFY(second.start(rig.path("second.toml")));

    // One of them says why, once, and waits long; the other keeps the connection from then on.
    QTRY_VERIFY_WITH_TIMEOUT(first.logHas(told) || second.logHas(told), 4 * kWaitMs);
    // Which of the two gives way depends on timing, so it is read from the logs. From here on the
    // names stand for the roles and not for the order in which the two were started.
    Karvexd &yielded = first.logHas(told) ? first : second;
    Karvexd &kept = first.logHas(told) ? second : first;
    QVERIFY(yielded.logHas(told + "; trying again in 30 s"));
    const qsizetype connects = kept.logCount("broker: connected");
    // Three seconds are long enough for a fight over the connection to show as a new "connected"
    // line, and well short of the 30 seconds after which the one that gave way tries again.
    QTest::qWait(3000);
    QCOMPARE(kept.logCount("broker: connected"), connects);
    QCOMPARE(yielded.logCount(told), 1);
}

// Two instances for one device, of which one is active at a time. It goes through four changes:
// killed, frozen, woken and stopped cleanly, with a command after each. Each command uses an
// output of its own, numbered from 3, so the simulator's log can tell whether it was carried out
// once, twice or not at all.
void TestKarvexd::standby()
{
    Rig rig;
    QVERIFY(rig.startBroker());
    // The simulator's log of requests counts the commands carried out.
    SimProcess sim;
    QVERIFY(sim.start({}, simtest::withPassword(kDevicePassword)));
    QVERIFY(writeFile(rig.path("device.password"), kDevicePassword.toUtf8() + '\n'));
    QVERIFY(writeFile(rig.path("mqtt.password"), kMqttPassword.toUtf8()));
    const auto writeInstance = [&](const QByteArray &instance) {
        // The instance key has to come before rig.config(), whose text opens tables, because it is
        // a top-level key. [standby] can follow at the end, since a new header closes the last
        // device's table. Each file gets a metrics port of its own so that both instances can run
        // at once; a file that cannot be written gives an empty path.
        QByteArray text = "instance = \"" + instance + "\"\n" +
                          rig.config({{"press", sim.tcpPort}}) + "[standby]\nwill_delay = 2\n";
        // libmosquitto's shortest keep-alive: the broker gives a stopped process up in 7.5 s.
        text.replace("[mqtt]\n", "[mqtt]\nkeepalive = 5\n");
        text.replace(QByteArray::number(rig.metricsPort), QByteArray::number(freePort()));
        const QString path = rig.path(QString::fromUtf8(instance) + ".toml");
        return writeFile(path, text) ? path : QString();
    };
    const QString configA = writeInstance("a");
    const QString configB = writeInstance("b");
    const QByteArray owner = "karvex/bridge/test/owner";
    int channel = 2;
    // A command on the next output, and how often the simulator was told to carry it out.
    const auto command = [&] {
        // The channel goes up before it is used, so the commands take the outputs 3, 4, 5 and so
        // on, and the variable afterwards names the output just switched.
        ++channel;
        return publish(rig.broker.port, channelTopic("press", "output", channel) + "/set", "ON");
    };
    const auto carriedOut = [&](int output) {
        // The question mark ends the number, so that output 1 would not also count the requests
        // for 10 or 11. This simulator is started without --quiet, because its log of requests is
        // what is counted.
        return sim.output().count("<- GET /outputaccess" + QByteArray::number(output) + "?");
    };
    const auto activeIs = [&](Karvexd &karvexd, const QByteArray &instance) {
        // The line break at the end is needed: "instance a is active" also begins the line of an
        // instance that stands by, which goes on with "; standing by". Only an instance that
        // became active itself is counted.
        return karvexd.logCount("standby: instance " + instance + " is active\n");
    };

    auto a = std::make_unique<Karvexd>();
    QVERIFY(a->start(configA));
    QTRY_VERIFY_WITH_TIMEOUT(activeIs(*a, "a") == 1, 2 * kWaitMs);
    QTRY_VERIFY(rig.subscriber.lastIs(owner, "a"));
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/press/availability", "online"));
    Karvexd b;
    QVERIFY(b.start(configB));
    QTRY_VERIFY(b.logHas("standby: instance a is active; standing by"));
    QVERIFY(command());
    // Both instances see the command, but exactly one request may reach the simulator. A count of
    // 2 would mean that the standby had carried it out as well.
    QTRY_COMPARE(carriedOut(channel), 1);

    // Killed: its will says "offline" after its delay, and the standby takes over.
    a->process.kill();
    QTRY_VERIFY_WITH_TIMEOUT(activeIs(b, "b") == 1, 4 * kWaitMs);
    QTRY_VERIFY(rig.subscriber.lastIs(owner, "b"));
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/bridge/test/state", "online"));
    QVERIFY(command());
    QTRY_COMPARE(carriedOut(channel), 1);

    // Back, it stands by.
    a = std::make_unique<Karvexd>();
    QVERIFY(a->start(configA));
    QTRY_VERIFY(a->logHas("standby: instance b is active; standing by"));
    QVERIFY(command());
    QTRY_COMPARE(carriedOut(channel), 1);

    // Stopped: the broker gives it up after one and a half keep-alives, its will fires after its
    // delay, and the other takes over. A command sent meanwhile waits in the stopped one's socket.
    const pid_t pidB = pid_t(b.process.processId());
    ::kill(pidB, SIGSTOP);
    // Nobody can carry this out: b is frozen and a still stands by. The will comes after 1.5 x 5 s
    // without a sign of life and 2 s of delay, about 9.5 s in all, so the wait below is a long
    // one. The output's number, 6, is kept for the checks at the end.
    QVERIFY(command());
    const int whileStopped = channel;
    QTRY_VERIFY_WITH_TIMEOUT(activeIs(*a, "a") == 1, 6 * kWaitMs);
    QVERIFY(command());
    QTRY_COMPARE(carriedOut(channel), 1);
    // Woken, it carries out nothing it reads and yields.
    ::kill(pidB, SIGCONT);
    // The line is in b's log once from its start, when a was active, so the second one is what
    // shows that it has yielded after waking. Until then it might still act on what waited in its
    // socket.
    QTRY_VERIFY_WITH_TIMEOUT(b.logCount("standby: instance a is active; standing by") == 2,
                             4 * kWaitMs);
    QVERIFY(command());
    QTRY_COMPARE(carriedOut(channel), 1);
    QTRY_VERIFY(rig.subscriber.lastIs(owner, "a"));
    // Sent while nobody was active: dropped, never carried out late.
    QCOMPARE(carriedOut(whileStopped), 0);
    // Stopped cleanly, its "offline" names it: the other claims at once.
    QCOMPARE(a->signalAndWait(SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(activeIs(b, "b") == 2, 4 * kWaitMs);
    QVERIFY(command());
    QTRY_COMPARE(carriedOut(channel), 1);
    // Looks at all outputs once more at the end, because a second, late execution could have come
    // after the check that followed each command. The commands used the outputs 3 to 9, and all
    // but number 6 must have exactly one request.
    for (int output = 3; output <= channel; ++output)
        QVERIFY2(carriedOut(output) == (output == whileStopped ? 0 : 1),
                 qPrintable(QString::number(output)));
}

void TestKarvexd::stopSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

// A clean stop has to end with exit code 0 and leave "offline" at the broker for the bridge and
// the device. The state is read by a subscriber that connects after karvexd has gone, so it can
// come only from what the broker has kept.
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

// Changes the configuration of a running karvexd: one device stays, one gets another counter, one
// goes and one comes. The unchanged device must not notice, and what no longer exists has to
// vanish from the broker as well, or Home Assistant would keep showing it.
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
    // Waited for so that the topic of the device about to be removed really exists at the broker.
    // Otherwise its absence later on would prove nothing about clearing.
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
    // A subscriber that connects now gets the retained messages only, so any topic of the removed
    // device, or of the counter no longer read, would be one that was not cleared.
    for (const Message &message : fresh.messages()) {
        QVERIFY2(!message.topic.contains("/gone/"), message.topic.constData());
        QVERIFY2(!message.topic.contains("karvex/change/counter/0"), message.topic.constData());
    }
    QVERIFY(component(fresh, "change", "counter_0").isEmpty());
    QVERIFY(!component(fresh, "change", "counter_7").isEmpty());
    QVERIFY(fresh.lastIs("karvex/keep/availability", "online"));

    // A bad file is refused with why, and what runs stays as it was.
    QVERIFY(writeFile(rig.path("karvexd.toml"), "[[device]]\nname = \"x\"\nhost = 7\n"));
    ::kill(pid_t(rig.karvexd.process.processId()), SIGHUP);
    QTRY_VERIFY(
        rig.karvexd.logHas(rig.path("karvexd.toml").toUtf8() +
                           ":3:8: 'host' must be a string; the configuration in use stays"));
    QVERIFY(rig.karvexd.process.state() == QProcess::Running);
    const double polls = pollsOf(rig.metricsPort, QStringLiteral("keep"));
    // More than one further poll, so two at least, shows that the old configuration is in use and
    // not just that the process still exists.
    QTRY_VERIFY(pollsOf(rig.metricsPort, QStringLiteral("keep")) > polls + 1);
    QVERIFY(sub.lastIs("karvex/new/availability", "online"));
    QCOMPARE(rig.karvexd.logCount("keep: connected"), 1);
}

// A password file swapped for a FIFO nobody writes to: opening it would wait for ever, and with
// it the polls, the broker, the metrics and SIGTERM. It is refused, and what runs goes on.
void TestKarvexd::reloadRefusesBlockingPasswordFile()
{
    Rig rig;
    SimProcess *sim = rig.startSim();
    QVERIFY(sim);
    QVERIFY(rig.start({{"dev", sim->tcpPort}}));
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/dev/availability", "online"));
    const QByteArray before = metricsText(rig.metricsPort);
    QCOMPARE(metricValue(before, "karvex_config_last_reload_successful"), 1.0);
    const double firstRead =
        metricValue(before, "karvex_config_last_reload_success_timestamp_seconds");
    QVERIFY(firstRead > 0);

    const QString password = rig.path("device.password");
    QVERIFY(QFile::remove(password));
    // The mode 0600 is the one a password file should have, so the permissions give no reason to
    // refuse it and the kind of file has to be what is noticed. The old file must be removed
    // first, as mkfifo fails on a name that exists.
    QCOMPARE(::mkfifo(QFile::encodeName(password).constData(), 0600), 0);
    ::kill(pid_t(rig.karvexd.process.processId()), SIGHUP);
    QTRY_VERIFY(rig.karvexd.logHas("the password file '" + password.toUtf8() +
                                   "' is not a regular file; the configuration in use stays"));
    // The two series tell different things: the last reload failed, while the time of the last
    // success stays at the first read. Comparing it with firstRead makes sure that a failed reload
    // does not move it.
    QTRY_COMPARE(metricValue(metricsText(rig.metricsPort), "karvex_config_last_reload_successful"),
                 0.0);
    QCOMPARE(metricValue(metricsText(rig.metricsPort),
                         "karvex_config_last_reload_success_timestamp_seconds"),
             firstRead);
    // Still polling, still on the broker.
    QVERIFY(twoMorePollsOf(rig, QStringLiteral("dev")));
    // A whole round from the broker to the device and back shows that no part of the program is
    // stuck. The clean end on SIGTERM below matters as well, since a process waiting in an open
    // would not get to it.
    QVERIFY(publish(rig.broker.port, "karvex/dev/output/4/set", "ON"));
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/dev/output/4", "ON"));
    QCOMPARE(rig.karvexd.signalAndWait(SIGTERM), 0);
}

// A flood of bad commands writes a bounded log: the first few lines of the kind, then one line
// with the count and the last of them; the metrics count what was left out.
void TestKarvexd::commandFlood()
{
    constexpr int kCommands = 10000;
    Rig rig;
    SimProcess *sim = rig.startSim();
    QVERIFY(sim);
    // Every command reaches karvexd: the broker queues for it what it has not taken yet (1000
    // messages at most, by default).
    QVERIFY(rig.dir.isValid() && rig.broker.start(0, "max_queued_messages 0\n") &&
            rig.subscriber.start(rig.broker.port));
    QVERIFY(rig.startKarvexd({{"dev", sim->tcpPort}}));
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/dev/availability", "online"));
    const qsizetype logBefore = rig.karvexd.log().size();

    QByteArray payloads;
    // mosquitto_pub -l sends one message for each line it reads, so this text becomes 10000
    // commands from bad0 to bad9999. The numbers make each payload different, so the limit has to
    // go by the kind of line and not by equal text, and the last one can be recognised in the
    // summary.
    for (int i = 0; i < kCommands; ++i)
        payloads += "bad" + QByteArray::number(i) + '\n';
    QProcess pub;
    pub.start(QStringLiteral(MOSQUITTO_PUB_PATH),
              {"-h", "127.0.0.1", "-p", QString::number(rig.broker.port), "-q", "1", "-t",
               "karvex/dev/output/3/set", "-l"});
    QVERIFY(pub.waitForStarted(kWaitMs));
    pub.write(payloads);
    pub.closeWriteChannel();
    QVERIFY(pub.waitForFinished(12 * kWaitMs));
    QCOMPARE(pub.exitCode(), 0);

    const QByteArray kind = "dev: karvex/dev/output/3/set: the payload '";
    // Each bad command is either written to the log or counted as left out, so the sum reaches
    // exactly 10000 when all have been handled. If 10 lines were written, the metric would stand
    // at 9990. This serves both as the wait for the end of the flood and as proof that none went
    // missing.
    const auto accounted = [&] {
        return double(rig.karvexd.logCount(kind)) +
               metricValue(metricsText(rig.metricsPort), "karvex_log_lines_suppressed_total");
    };
    QTRY_COMPARE_WITH_TIMEOUT(accounted(), double(kCommands), 12 * kWaitMs);
    const qsizetype written = rig.karvexd.logCount(kind);
    QVERIFY2(written >= 1 && written <= 20, QByteArray::number(written).constData());
    // The device takes commands as before.
    QVERIFY(publish(rig.broker.port, "karvex/dev/output/3/set", "ON"));
    QTRY_VERIFY(rig.subscriber.lastIs("karvex/dev/output/3", "ON"));

    // The count is told at the window's end, here the program's.
    QCOMPARE(rig.karvexd.signalAndWait(SIGTERM), 0);
    // Built from the number of lines really written, so the test does not depend on the exact
    // limit. The summary does not count as a line of this kind itself, because the topic in it
    // follows "the last: " and not "dev: ".
    const QByteArray summary =
        "dev: " + QByteArray::number(kCommands - written) + " more lines of this kind in ";
    QVERIFY2(rig.karvexd.logHas(
                 summary + "300 s, left out; the last: karvex/dev/output/3/set: "
                           "the payload 'bad9999' is not ON, OFF, TOGGLE, true, false, 1 or 0"),
             rig.karvexd.log().constData());
    // Cuts off what was logged before the flood and bounds everything since, including lines of
    // other kinds and the summary. A second message for each command under another wording would
    // be caught here.
    const QByteArray log = rig.karvexd.log().mid(logBefore);
    QVERIFY2(log.count('\n') < 40, log.constData());
}

// Each row is a whole configuration file and the beginning of the error it must give, as
// ":line:column: text". The place is that of the value if the value is wrong, that of the key if
// the key is unknown, and that of the table's header if something is missing from it.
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
    QTest::newRow("unknown protocol")
        << QByteArray("[mqtt]\nprotocol = \"4\"\n")
        << QStringLiteral(":2:12: 'protocol' must be \"5\" or \"3.1.1\", not '4'");
    QTest::newRow("keepalive below libmosquitto's floor")
        << QByteArray("[mqtt]\nkeepalive = 2\n")
        << QStringLiteral(":2:13: 'keepalive' must be from 5 to 65535, not 2");
    QTest::newRow("instance not fit for a topic")
        << QByteArray("instance = \"host a\"\n")
        << QStringLiteral(":1:12: 'instance' must be 1 to 64 of A-Z a-z 0-9 _ . -");
    QTest::newRow("standby over 3.1.1")
        << QByteArray("[mqtt]\nprotocol = \"3.1.1\"\n[standby]\n")
        << QStringLiteral(
               ":3:1: [standby] needs MQTT 5 (its will delay): not protocol = \"3.1.1\"");
    QTest::newRow("no will delay")
        << QByteArray("[standby]\nwill_delay = 0\n")
        << QStringLiteral(":2:14: 'will_delay' must be from 1 to 3600, not 0");
    QTest::newRow("standby on as a string")
        << QByteArray("[standby]\nenabled = \"yes\"\n")
        << QStringLiteral(":2:11: 'enabled' must be true or false");
    QTest::newRow("unknown key in [standby]")
        << QByteArray("[standby]\ndelay = 2\n")
        << QStringLiteral(":2:1: unknown key 'delay' in [standby]");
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
    // The column points at the element and not at the list: in "counters = [3, 12]" the 12 begins
    // at column 16. A number that appears twice is reported at its second place in the same way.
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
    // {dir} stands for the temporary directory, whose name is not known when the rows are made;
    // badConfigs() puts it in. The files named here are created there too, with the modes that the
    // messages mention.
    QTest::newRow("password file others can read")
        << device + "password_file = \"open.password\"\n"
        << QStringLiteral(":4:17: the password file '{dir}/open.password' is open to group or "
                          "others (mode 0644): make it its owner's only (chmod 600)");
    QTest::newRow("password file group can read")
        << device + "password_file = \"group.password\"\n"
        << QStringLiteral(":4:17: the password file '{dir}/group.password' is open to group or "
                          "others (mode 0640)");
    // A FIFO nobody writes to would hold the start for ever.
    QTest::newRow("password file a FIFO")
        << device + "password_file = \"fifo.password\"\n"
        << QStringLiteral(":4:17: the password file '{dir}/fifo.password' is not a regular file");
}

// Runs each bad file twice, as a normal start and with --check, and wants the same single line
// from both. All the password files exist for every row, so a row fails for its own reason and not
// because a file it did not mean to test is missing.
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
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("fifo.password")).constData(), 0600), 0);
    message.replace(QStringLiteral("{dir}"), dir.path());

    Karvexd karvexd;
    QVERIFY(karvexd.start(config));
    QVERIFY(karvexd.process.waitForFinished(kWaitMs));
    // Exit code 2 stands for a wrong configuration or command line, as in usage().
    // metricsAddressTaken() gets 1 for a good configuration that cannot be put to work, so whoever
    // starts karvexd can tell the two apart.
    QCOMPARE(karvexd.process.exitCode(), 2);
    const QString log = QString::fromUtf8(karvexd.log());
    QVERIFY2(log.startsWith(config + message), qPrintable(log));
    // One line in all means that karvexd stopped at the error, without a second message following
    // from it and without starting anything that would log.
    QCOMPARE(log.count(u'\n'), 1);
    QVERIFY(leakIn(karvexd.log(), kDevicePassword).isEmpty());

    // --check says the same, and only that.
    const Checked checked = check(config);
    QCOMPARE(checked.status, 2);
    QCOMPARE(checked.err, karvexd.log());
    QCOMPARE(checked.out, QByteArray());
}

void TestKarvexd::checkGood()
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("karvexd.toml"));
    // Nothing is started: a metrics address another program holds is no fault of the file.
    QTcpServer holder;
    // The port stays taken for the whole test. The broker's port is a free one on which nothing
    // was started, so a --check that tried to connect or to listen would show it in its output or
    // its status.
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    QVERIFY(writeFile(dir.filePath("device.password"), kDevicePassword.toUtf8()));
    QVERIFY(writeFile(config, QStringLiteral("[mqtt]\nport = %1\n[metrics]\nlisten = "
                                             "\"127.0.0.1:%2\"\n[[device]]\nname = \"a\"\n"
                                             "host = \"127.0.0.1\"\npassword_file = "
                                             "\"device.password\"\n[[device]]\nname = \"b\"\n"
                                             "host = \"127.0.0.1\"\n")
                                  .arg(freePort())
                                  .arg(holder.serverPort())
                                  .toUtf8()));
    const Checked checked = check(config);
    QCOMPARE(checked.err, QByteArray());
    QCOMPARE(checked.status, 0);
    // The number of devices and the broker's address show that the file was really read. The
    // second device has no password file, which is allowed, and the password of the first must not
    // appear.
    QVERIFY2(checked.out.startsWith(config.toUtf8() + ": good: 2 devices, broker 127.0.0.1:"),
             checked.out.constData());
    QCOMPARE(checked.out.count('\n'), 1);
    QVERIFY(leakIn(checked.out, kDevicePassword).isEmpty());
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

// Errors in the command line, and a file that cannot be read, go to standard error with exit code
// 2. Only the beginning is compared, since the rest of the line can come from the system or from
// Qt.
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
    // The configuration is good, and checkGood() accepts one with a taken port, but a start must
    // not go on without the metrics it was asked for. The message names the address; the system's
    // own reason follows it and is left out of the comparison.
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
    // Runs in the child between fork and exec, so the limits apply to karvexd and not to the test
    // program. The soft limit is 256 and the hard one 700. The death signal makes sure that
    // karvexd does not outlive a test program that crashes.
    karvexd.setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const rlimit limit{256, 700};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    karvexd.start(QStringLiteral(KARVEXD_PATH), {QStringLiteral("--config"), config});
    QVERIFY(karvexd.waitForStarted(kWaitMs));
    QByteArray log;
    // Each read empties the channel, so the text is collected in log until the line turns up. What
    // karvexd writes after that is added once it has ended, which lets the last check count over
    // the complete log.
    QTRY_VERIFY_WITH_TIMEOUT((log += karvexd.readAllStandardError()).contains("open files: "),
                             kWaitMs);
    QCOMPARE(karvexd.state(), QProcess::Running);
    ::kill(pid_t(karvexd.processId()), SIGTERM);
    QVERIFY(karvexd.waitForFinished(kWaitMs));
    QCOMPARE(karvexd.exitStatus(), QProcess::NormalExit);
    QCOMPARE(karvexd.exitCode(), 0);
    log += karvexd.readAllStandardError();
    // The limit of 700 in the message shows that the soft limit had been raised from 256 before it
    // was compared. The need of about 920 is above it, so the warning is due, yet karvexd has to
    // keep running and still end cleanly.
    QVERIFY2(log.contains("open files: 600 devices need about 920, but the limit is 700 "),
             log.right(2000).constData());
    QCOMPARE(log.count("open files: "), 1);
}

// openssl, to its end; true when it succeeded.
bool openssl(const QString &folder, const QStringList &arguments)
{
    // The folder is the working directory, so the callers can use bare file names. An openssl that
    // is not installed, hangs or fails gives false, and the test stops there instead of at a
    // confusing TLS error later on.
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(kWaitMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

void TestKarvexd::tls_data()
{
    // The certificate covers the address and the name, so both rows with true have to connect. The
    // third row gives karvexd the certificate of an authority that did not sign the broker's, and
    // the connection has to fail.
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
    // The first three entries of the list are the key options; "-days 1" is left out because this
    // makes a request and not a certificate. The lifetime is given when the authority signs it
    // below.
    QVERIFY(openssl(folder, QStringList{"req"} + key.mid(0, 3) +
                                QStringList{"-keyout", "broker.key", "-out", "broker.csr", "-subj",
                                            "/CN=localhost"}));
    // The names a client compares with the host it connects to. An address needs an IP entry, a
    // DNS entry would not match it, so both are listed for the two rows that have to succeed.
    QVERIFY(writeFile(dir.filePath("san.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n"));
    QVERIFY(openssl(folder, {"x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey",
                             "ca.key", "-CAcreateserial", "-out", "broker.pem", "-days", "1",
                             "-extfile", "san.cnf"}));
    // The broker, started as root, reads its files as the user it drops to.
    const auto readable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    for (const char *name : {"ca.pem", "broker.pem", "broker.key"})
        QVERIFY(QFile::setPermissions(dir.filePath(name), readable));
    // A QTemporaryDir is open to its owner only. Without the right to enter the folder, the
    // broker's user could not reach the files in it, whatever their own modes are.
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
        // Nothing more can be checked without a connection. The checks before this want the error
        // and the retry in the log, and no "connected" line at all.
        return;
    }
    QTRY_VERIFY(karvexd.logHas("broker: connected to " + host.toUtf8()));
    QProcess subscriber;
    // An independent client with the right authority shows that karvexd's message really reached
    // this broker over TLS. With -C 1 it ends after one message, and the retained "online" is sent
    // to it even if it subscribes after karvexd published it.
    subscriber.start(QStringLiteral(MOSQUITTO_SUB_PATH),
                     {"-h", "127.0.0.1", "-p", QString::number(broker.port), "--cafile",
                      dir.filePath("ca.pem"), "-t", "karvex/bridge/test/state", "-C", "1"});
    QVERIFY(subscriber.waitForFinished(kWaitMs));
    QCOMPARE(subscriber.readAllStandardOutput(), QByteArray("online\n"));
}

// Runs karvexd in the entity form and then again in the device form against the same broker. Each
// form has to empty the topics of the other, because Home Assistant would otherwise find two
// configs for one entity.
void TestKarvexd::discoveryForms()
{
    Rig rig;
    SimProcess *sim = rig.startSim();
    QVERIFY(sim);
    QVERIFY(rig.startBroker());
    const Subscriber &sub = rig.subscriber;
    const QByteArray device = "homeassistant/device/dev/config";
    const QByteArray bridge = "homeassistant/device/bridge/test/config";
    // One example of each kind of entity, and the bridge's own as the last, which the test refers
    // to by back(). The switch has to stay at index 1, where its content is checked.
    const std::vector<QByteArray> entities{"homeassistant/binary_sensor/dev/input_0/config",
                                           "homeassistant/switch/dev/output_11/config",
                                           "homeassistant/sensor/dev/status/config",
                                           "homeassistant/button/dev/load_error_clear/config",
                                           "homeassistant/binary_sensor/bridge/test/config"};

    // The entity form, for Home Assistant before device discovery: one config an entity.
    rig.mqttExtra = QStringLiteral("discovery = \"entity\"\n");
    QVERIFY(rig.startKarvexd({{"dev", sim->tcpPort}}));
    QTRY_VERIFY(!jsonOf(sub.last(entities.back())).isEmpty());
    for (const QByteArray &entity : entities)
        QTRY_VERIFY2(!jsonOf(sub.last(entity)).isEmpty(), entity.constData());
    const QJsonObject output = jsonOf(sub.last(entities[1]));
    QCOMPARE(output.value("origin").toObject().value("name").toString(), QStringLiteral("karvexd"));
    QCOMPARE(output.value("qos").toInt(), 1);
    QVERIFY(sub.lastIs(device, ""));
    QVERIFY(sub.lastIs(bridge, ""));
    QCOMPARE(rig.karvexd.signalAndWait(SIGTERM), 0);

    // Started again in the device form: every entity config is emptied before the device's comes.
    rig.mqttExtra.clear();
    // Marks where the second run begins in the subscriber's record. The searches below start
    // there, so that nothing the first run published can be taken for the clearing or the new
    // config of the second.
    const qsizetype before = qsizetype(sub.messages().size());
    QVERIFY(rig.writeConfig({{"dev", sim->tcpPort}}));
    Karvexd again;
    QVERIFY(again.start(rig.path("karvexd.toml")));
    QTRY_VERIFY(!jsonOf(sub.last(device)).isEmpty());
    QTRY_VERIFY(!jsonOf(sub.last(bridge)).isEmpty());
    const qsizetype deviceAt = sub.indexOf(device, *sub.last(device), before);
    for (const QByteArray &entity : entities) {
        const qsizetype cleared = sub.indexOf(entity, "", before);
        // The old config has to be emptied before the new one comes, so that the same entity is
        // not defined twice in between. The bridge's entity belongs to another config than the
        // device's, so only its being cleared is checked, not its place relative to the device.
        QVERIFY2(cleared >= 0 && (entity.contains("/bridge/") || cleared < deviceAt),
                 entity.constData());
    }
    // A subscriber that comes now finds the device form only.
    Subscriber fresh;
    QVERIFY(fresh.start(rig.broker.port));
    QTRY_VERIFY(fresh.last(device));
    QVERIFY(fresh.last(bridge));
    // The new subscriber receives only what the broker has kept. An emptied topic is no longer
    // kept, so any config outside the device form would be one left behind.
    for (const Message &message : fresh.messages())
        QVERIFY2(!message.topic.endsWith("/config") ||
                     message.topic.startsWith("homeassistant/device/"),
                 message.topic.constData());
}

// With topics = "state" the single message carries all values and the channels' own topics are
// left out. Discovery has to follow that, or Home Assistant would wait on topics that never get a
// message.
void TestKarvexd::stateMessageOnly()
{
    Rig rig;
    SimProcess *sim = rig.startSim({"--inputs", "fixed", "--fixed-mask", "A05"});
    QVERIFY(sim);
    rig.mqttExtra = QStringLiteral("topics = \"state\"\n");
    QVERIFY(rig.start({{"dev", sim->tcpPort, false, "counters = [1]\n"}}));
    const Subscriber &sub = rig.subscriber;
    QTRY_COMPARE(jsonOf(sub.last("karvex/dev/state")).value("inputs").toString(),
                 QStringLiteral("A05"));
    // Home Assistant reads the state message for every channel.
    QCOMPARE(component(sub, "dev", "input_0").value("state_topic").toString(),
             QStringLiteral("karvex/dev/state"));
    QCOMPARE(component(sub, "dev", "counter_1").value("state_topic").toString(),
             QStringLiteral("karvex/dev/state"));
    // The channels' topics would have come with the first state message.
    for (const Message &message : sub.messages()) {
        for (const char *channel : {"/input/", "/output/", "/counter/", "/load_error"})
            QVERIFY2(!message.topic.startsWith("karvex/dev/") || !message.topic.contains(channel),
                     message.topic.constData());
    }
}

// A device whose counters read what no simulator counts to: the largest readings a device can
// give, in the state message and the counters' topics as the numbers they are.
void TestKarvexd::largestCounters()
{
    QTcpServer device;
    QVERIFY(device.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&device, &QTcpServer::newConnection, &device, [&device] {
        // One signal can stand for several waiting connections, so they are taken until none is
        // left. The socket is the context of the inner connection, so the handler goes away
        // together with it.
        while (QTcpSocket *socket = device.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                // Several requests may arrive in one read, so the data is cut at each '&' and the
                // pieces are matched by their beginning. Pieces that match nothing, such as the
                // rest of a request, get no answer.
                for (const QByteArray &request : socket->readAll().split('&')) {
                    if (request.startsWith("GET /input?"))
                        socket->write(QByteArrayLiteral("input;000\0"));
                    else if (request.startsWith("GET /output?"))
                        socket->write(QByteArrayLiteral("output;000\0"));
                    else if (request.startsWith("GET /counter0?"))
                        socket->write(QByteArrayLiteral("counter0;18446744073709551615\0"));
                    else if (request.startsWith("GET /counter11?"))
                        socket->write(QByteArrayLiteral("counter11;9223372036854775808\0"));
                }
            });
        }
    });
    Rig rig;
    QVERIFY(rig.start({{"big", device.serverPort(), false, "counters = [0, 11]\n"}}));
    const Subscriber &sub = rig.subscriber;
    QTRY_VERIFY(sub.lastIs("karvex/big/counter/0", "18446744073709551615"));
    QVERIFY(sub.lastIs("karvex/big/counter/11", "9223372036854775808"));
    QTRY_VERIFY(sub.last("karvex/big/state"));
    const QByteArray state = *sub.last("karvex/big/state");
    // Compared as raw text and not through jsonOf(): Qt's JSON reads numbers this large as
    // doubles, and 2^64 - 1 would become 2^64, so a wrong digit in the message could go unnoticed.
    QVERIFY2(state.contains("\"counters\":{\"0\":18446744073709551615,\"11\":9223372036854775808}"),
             state.constData());
    // The change that completed the state is a number too.
    QVERIFY2(state.contains("\"value\":9223372036854775808}]"), state.constData());
}

// Runs the tests with an event loop but without a GUI, so no display is needed. The .moc file
// included after it is required because a class with Q_OBJECT is defined in a source file and not
// in a header.
QTEST_GUILESS_MAIN(TestKarvexd)
#include "tst_karvexd.moc"
