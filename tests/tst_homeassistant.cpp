// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// Home Assistant's discovery as karvexd makes it, held against the options Home Assistant's MQTT
// documentation gives for each platform: the device form key by key, the entity form as the same
// entities one by one, the bridge's own device, the channels' looks from the configuration, the
// state message's templates, and the size of a site's discovery in both forms.
#include "config.h"
#include "devicemodel.h"
#include "homeassistant.h"
#include "topics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace karvex::bridge;

namespace {

// The tables below are written as brace lists of plain literals and turned into sets here, so a
// lookup does not depend on the order of names. A name given twice is kept once. Names must be
// Latin-1, which option names are.
QSet<QString> keys(std::initializer_list<const char *> names)
{
    QSet<QString> set;
    for (const char *name : names)
        set.insert(QString::fromLatin1(name));
    return set;
}

// What Home Assistant documents, as of 2025: the options every MQTT entity takes, those of each
// platform, the device and origin blocks, and what a device config shares with its components.
const QSet<QString> kEntityOptions = keys({"availability",
                                           "availability_mode",
                                           "availability_template",
                                           "availability_topic",
                                           "device",
                                           "enabled_by_default",
                                           "encoding",
                                           "entity_category",
                                           "entity_picture",
                                           "icon",
                                           "json_attributes_template",
                                           "json_attributes_topic",
                                           "name",
                                           "object_id",
                                           "origin",
                                           "payload_available",
                                           "payload_not_available",
                                           "qos",
                                           "unique_id",
                                           "value_template"});
// What each platform takes beyond kEntityOptions; entityFaults lets a key through when either
// table has it. A platform absent here is itself a fault, so a new kind of entity needs its row
// here before its options are looked at.
const std::map<QString, QSet<QString>> kPlatformOptions{
    {QStringLiteral("binary_sensor"),
     keys({"device_class", "expire_after", "force_update", "off_delay", "payload_off", "payload_on",
           "state_topic"})},
    {QStringLiteral("sensor"),
     keys({"device_class", "expire_after", "force_update", "last_reset_value_template", "options",
           "state_class", "state_topic", "suggested_display_precision", "unit_of_measurement"})},
    {QStringLiteral("switch"),
     keys({"command_template", "command_topic", "device_class", "optimistic", "payload_off",
           "payload_on", "retain", "state_off", "state_on", "state_topic"})},
    {QStringLiteral("button"),
     keys({"command_template", "command_topic", "device_class", "payload_press", "retain"})}};
// Read with at() in entityFaults, which throws for a platform without a row. The lookup in
// kPlatformOptions comes first and returns on a miss, so the two maps must have the same
// platforms: a row added there needs one here.
const std::map<QString, QSet<QString>> kRequired{
    {QStringLiteral("binary_sensor"), keys({"state_topic"})},
    {QStringLiteral("sensor"), keys({"state_topic"})},
    {QStringLiteral("switch"), keys({"command_topic"})},
    {QStringLiteral("button"), keys({"command_topic"})}};
// The keys allowed inside the device block, whichever device it describes. They are only permitted
// here; that identifiers are there is checked apart, in deviceConfigFaults.
const QSet<QString> kDeviceKeys =
    keys({"configuration_url", "connections", "hw_version", "identifiers", "manufacturer", "model",
          "model_id", "name", "serial_number", "suggested_area", "sw_version", "via_device"});
const QSet<QString> kOriginKeys = keys({"name", "sw_version", "support_url"});
// The top level of a device config. What stands here is shared by its components, which is why
// entityForm looks for the same availability and qos in each single entity.
const QSet<QString> kDeviceConfigKeys =
    keys({"device", "origin", "components", "availability", "availability_mode",
          "availability_template", "availability_topic", "payload_available",
          "payload_not_available", "command_topic", "state_topic", "qos", "encoding"});
// Used for the binary_sensor platform only. A sensor's class is not held against a list:
// entityFaults looks at "enum" alone there, so "energy" or "water" passes unexamined.
const QSet<QString> kBinarySensorClasses = keys({"battery",
                                                 "battery_charging",
                                                 "carbon_monoxide",
                                                 "cold",
                                                 "connectivity",
                                                 "door",
                                                 "garage_door",
                                                 "gas",
                                                 "heat",
                                                 "light",
                                                 "lock",
                                                 "moisture",
                                                 "motion",
                                                 "moving",
                                                 "occupancy",
                                                 "opening",
                                                 "plug",
                                                 "power",
                                                 "presence",
                                                 "problem",
                                                 "running",
                                                 "safety",
                                                 "smoke",
                                                 "sound",
                                                 "tamper",
                                                 "update",
                                                 "vibration",
                                                 "window"});

// Gives an empty object for text that does not parse and for a document that is not an object.
// Callers need no check of their own: the keys they then ask for are missing, and the comparisons
// fail on that.
QJsonObject json(const QByteArray &payload)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

// Every way one entity's options break the documentation, as lines; empty when none does.
QStringList entityFaults(const QString &platform, const QJsonObject &entity)
{
    QStringList faults;
    // Looked up with find, since the platform comes out of the payload under test. A component
    // that names none arrives here as an empty string and is reported as such; returning at once
    // also keeps kRequired.at() below from throwing.
    const auto options = kPlatformOptions.find(platform);
    if (options == kPlatformOptions.end())
        return {QStringLiteral("no platform '%1'").arg(platform)};
    for (auto it = entity.begin(); it != entity.end(); ++it) {
        // "platform" stands in neither table. A component of the device form carries it in its
        // options, while the entity form tells it by the topic, so it is let through here for
        // both.
        if (it.key() != u"platform" && !kEntityOptions.contains(it.key()) &&
            !options->second.contains(it.key()))
            faults << QStringLiteral("%1 takes no '%2'").arg(platform, it.key());
    }
    // A required topic must be a string with something in it. A missing key reads as an undefined
    // value, for which isString() is false, so absent and empty are reported alike.
    for (const QString &key : kRequired.at(platform)) {
        if (!entity.value(key).isString() || entity.value(key).toString().isEmpty())
            faults << QStringLiteral("%1 needs '%2'").arg(platform, key);
    }
    if (!entity.value("unique_id").isString() || !entity.value("name").isString())
        faults << QStringLiteral("a name and a unique_id are wanted");
    // The fallback is one of the two accepted values, so an entity without a category passes. That
    // a diagnostic really says "diagnostic" is therefore checked in deviceForm and not here.
    const QString category = entity.value("entity_category").toString(QStringLiteral("config"));
    if (category != u"config" && category != u"diagnostic")
        faults << QStringLiteral("entity_category '%1'").arg(category);
    if (entity.contains("availability")) {
        for (const QJsonValue &item : entity.value("availability").toArray()) {
            if (!item.toObject().value("topic").isString())
                faults << QStringLiteral("an availability without a topic");
        }
    }
    // "latest" is Home Assistant's own default, so leaving the mode out counts as choosing it.
    const QString mode = entity.value("availability_mode").toString(QStringLiteral("latest"));
    if (mode != u"all" && mode != u"any" && mode != u"latest")
        faults << QStringLiteral("availability_mode '%1'").arg(mode);
    // Empty when the entity gives no class, and each check of a class below lets empty pass: a
    // class is optional on every platform looked at here.
    const QString deviceClass = entity.value("device_class").toString();
    if (platform == u"binary_sensor" && !deviceClass.isEmpty() &&
        !kBinarySensorClasses.contains(deviceClass))
        faults << QStringLiteral("binary_sensor device_class '%1'").arg(deviceClass);
    if (platform == u"switch" && !deviceClass.isEmpty() && deviceClass != u"outlet" &&
        deviceClass != u"switch")
        faults << QStringLiteral("switch device_class '%1'").arg(deviceClass);
    if (platform == u"sensor") {
        const QString stateClass = entity.value("state_class").toString();
        if (!stateClass.isEmpty() && stateClass != u"measurement" && stateClass != u"total" &&
            stateClass != u"total_increasing")
            faults << QStringLiteral("state_class '%1'").arg(stateClass);
        // An enum sensor has its options and nothing numeric.
        if (deviceClass == u"enum" &&
            (!entity.value("options").isArray() || entity.contains("state_class") ||
             entity.contains("unit_of_measurement")))
            faults << QStringLiteral("an enum sensor with a state class or unit, or no options");
    }
    // An icon is a set and a name joined by a colon, as in "mdi:door". Plain "door" would be
    // reported; that the icon exists in its set is not looked at.
    if (entity.contains("icon") && !entity.value("icon").toString().contains(u':'))
        faults << QStringLiteral("icon '%1'").arg(entity.value("icon").toString());
    return faults;
}

// Reports keys that are not known, and nothing about keys that are missing. An empty block gives
// no faults, so whatever a block must have is for the caller to check. The name in "what" only
// serves to tell the blocks apart in the message.
QStringList blockFaults(const char *what, const QJsonObject &block, const QSet<QString> &known)
{
    QStringList faults;
    for (auto it = block.begin(); it != block.end(); ++it) {
        if (!known.contains(it.key()))
            faults << QStringLiteral("%1 takes no '%2'").arg(QLatin1String(what), it.key());
    }
    return faults;
}

// The device config's faults: its own keys, its device and origin, each component.
QStringList deviceConfigFaults(const QJsonObject &config)
{
    QStringList faults = blockFaults("a device config", config, kDeviceConfigKeys);
    // A missing block has to be reported here: further down, toObject() turns it into an empty
    // object, for which blockFaults finds nothing wrong.
    for (const char *key : {"device", "origin", "components"}) {
        if (!config.value(key).isObject())
            faults << QStringLiteral("a device config needs '%1'").arg(QLatin1String(key));
    }
    faults << blockFaults("device", config.value("device").toObject(), kDeviceKeys);
    faults << blockFaults("origin", config.value("origin").toObject(), kOriginKeys);
    if (!config.value("origin").toObject().value("name").isString())
        faults << QStringLiteral("origin needs a name");
    // Wanted as a list with at least one entry, since this is how Home Assistant recognises the
    // device again and what another device's via_device refers to.
    const QJsonValue identifiers = config.value("device").toObject().value("identifiers");
    if (!identifiers.isArray() || identifiers.toArray().isEmpty())
        faults << QStringLiteral("device needs identifiers");
    // The fallback of -1 makes a missing qos a fault as well. Left out, Home Assistant would
    // subscribe with its default of 0.
    if (config.value("qos").toInt(-1) != 1)
        faults << QStringLiteral("qos is not 1");
    // Each component is judged by the same rules as an entity with a topic of its own. Its key is
    // put before every fault, so a line in the output reads as "input_3: " and then what is wrong
    // with it.
    const QJsonObject components = config.value("components").toObject();
    for (auto it = components.begin(); it != components.end(); ++it) {
        const QJsonObject component = it.value().toObject();
        for (const QString &fault : entityFaults(component.value("platform").toString(), component))
            faults << it.key() + QStringLiteral(": ") + fault;
        // entityFaults cannot catch these two, because a single entity does carry its device and
        // origin and both are in kEntityOptions. Within a device config they stand once at the
        // top.
        if (component.contains("device") || component.contains("origin"))
            faults << it.key() + QStringLiteral(": device and origin belong to the config");
    }
    return faults;
}

// The bridge id has a dot on purpose. State topics keep it, as in "karvex/bridge/hall.a/state",
// while identifiers and discovery topics have "hall_a", so an id without a dot would let a mix-up
// of the two go unseen.
BridgeTopics site(MqttConfig::DiscoveryForm form = MqttConfig::DiscoveryForm::Device,
                  MqttConfig::Topics topics = MqttConfig::Topics::Both)
{
    BridgeConfig config;
    config.bridgeId = QStringLiteral("hall.a");
    config.mqtt.discoveryForm = form;
    config.mqtt.topics = topics;
    return bridgeTopics(config);
}

// Counters 0 and 3 leave a gap, so that the number of a counter and its place in the list differ:
// counter 3 is second. Code that used the place instead of the number would give "counter_1" and
// fail the comparisons.
DeviceConfig device(const QString &name = QStringLiteral("press-1"))
{
    DeviceConfig config;
    config.name = name;
    config.host = QStringLiteral("192.0.2.10");
    config.counters = {0, 3};
    return config;
}

// Asks for the device form whatever form the bridge was set to, which is how entityForm gets its
// reference from a site set to entities. Anything but exactly one message gives an empty object,
// so front() is never called on an empty list.
QJsonObject deviceConfig(const BridgeTopics &bridge, const DeviceConfig &config)
{
    const std::vector<Retained> messages =
        discoveryMessages(bridge, config, MqttConfig::DiscoveryForm::Device);
    return messages.size() == 1 ? json(messages.front().payload) : QJsonObject();
}

// Writes the text into the test's own directory and gives the path, or an empty string when the
// file does not open or takes fewer bytes than it was given. The file is closed as the function
// returns, so the text is written out before loadConfig reads it.
QString configFile(const QTemporaryDir &dir, const QByteArray &text)
{
    const QString path = dir.filePath(QStringLiteral("karvexd.toml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return {};
    return path;
}

} // namespace

// Qt Test calls the private slots one after another, and a slot ending in _data fills the rows for
// the slot it is named after. The class has no members: each test builds its own site and device,
// so none depends on another having run.
class tst_HomeAssistant : public QObject
{
    Q_OBJECT

private slots:
    void deviceForm_data();
    void deviceForm();
    void entityForm();
    void bridgeDevice();
    void looks();
    void stateTemplates();
    void templatesRendered();
    void looksConfig_data();
    void looksConfig();
    void siteSize();
};

// Each row turns on one flag over the plain case, so a failing row points at the option behind it.
// The flags are not tried together.
void tst_HomeAssistant::deviceForm_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("stateOnly");
    QTest::addColumn<bool>("looks");
    QTest::newRow("plain") << false << false << false;
    QTest::newRow("read-only") << true << false << false;
    QTest::newRow("from the state message") << false << true << false;
    QTest::newRow("with its looks") << false << false << true;
}

// Checks the one message of the device form from the outside in: topic, faults against the
// documentation tables, device and origin, the exact set of components, and then single
// components. A change to which entities a device has must be followed in the expected list.
void tst_HomeAssistant::deviceForm()
{
    QFETCH(bool, readOnly);
    QFETCH(bool, stateOnly);
    QFETCH(bool, looks);
    const BridgeTopics bridge =
        site(MqttConfig::DiscoveryForm::Device,
             stateOnly ? MqttConfig::Topics::State : MqttConfig::Topics::Both);
    DeviceConfig config = device();
    config.readOnly = readOnly;
    if (looks) {
        config.displayName = QStringLiteral("Press 1");
        // The fields go by position: name, device class, icon, unit, state class, scale. An empty
        // one leaves that option out or at its default, and a scale of 1 means the count as it is.
        config.inputLooks[3] = {
            QStringLiteral("Door"), QStringLiteral("door"), QStringLiteral("mdi:door"), {}, {}, 1};
        config.outputLooks[0] = {QStringLiteral("Pump"), QStringLiteral("outlet"), {}, {}, {}, 1};
        config.counterLooks[0] = {
            QStringLiteral("Energy"), QStringLiteral("energy"),           {},
            QStringLiteral("kWh"),    QStringLiteral("total_increasing"), 0.001};
    }
    const std::vector<Retained> messages =
        discoveryMessages(bridge, config, MqttConfig::DiscoveryForm::Device);
    // Has to come before front() is used. A failed QCOMPARE returns from the test, so an empty
    // list ends here and is not read from.
    QCOMPARE(messages.size(), std::size_t(1));
    QCOMPARE(messages.front().topic, QByteArray("homeassistant/device/press-1/config"));
    const QJsonObject all = json(messages.front().payload);
    const QStringList faults = deviceConfigFaults(all);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));

    const QJsonObject deviceBlock = all.value("device").toObject();
    // Made from the configured name, also in the row that sets a display name. Home Assistant
    // knows the device by this, so giving it a nicer name must not turn it into a new one.
    QCOMPARE(deviceBlock.value("identifiers").toArray(), QJsonArray{"karvex_press-1"});
    QCOMPARE(deviceBlock.value("name").toString(),
             looks ? QStringLiteral("Press 1") : QStringLiteral("press-1"));
    // The bridge's identifier, dots and all made fit for a topic level.
    QCOMPARE(deviceBlock.value("via_device").toString(), QStringLiteral("karvexd_hall_a"));
    const QJsonObject origin = all.value("origin").toObject();
    QCOMPARE(origin.value("name").toString(), QStringLiteral("karvexd"));
    QCOMPARE(origin.value("sw_version").toString(), QStringLiteral(KARVEX_VERSION));
    QVERIFY(origin.value("support_url").toString().startsWith(u"https://"));

    // Every channel, the counters asked for, one clear each where commands are taken, and the
    // diagnostics.
    const QJsonObject components = all.value("components").toObject();
    // Compared as a whole set, so an entity too many fails as well as one too few. The plain
    // device has 24 channels, 2 counters, 5 diagnostics and 3 clears, which makes 34, the figure
    // siteSize multiplies by.
    QStringList expected;
    for (int i = 0; i < 12; ++i)
        expected << QStringLiteral("input_%1").arg(i) << QStringLiteral("output_%1").arg(i);
    expected << "counter_0"
             << "counter_3"
             << "load_error"
             << "problem"
             << "status"
             << "reply_time"
             << "reconnects";
    if (!readOnly)
        expected << "counter_0_clear"
                 << "counter_3_clear"
                 << "load_error_clear";
    // Both lists are sorted by the same rule before they are compared, as the expected one is put
    // together in an order of its own. Otherwise "input_1", "output_1" and "input_2" would not
    // line up with the object's keys.
    QStringList found = components.keys();
    expected.sort();
    found.sort();
    QCOMPARE(found, expected);

    QSet<QString> uniqueIds;
    for (const QString &object : found) {
        const QJsonObject component = components.value(object).toObject();
        // The unique ids stay those of the entity form: by device name.
        QCOMPARE(component.value("unique_id").toString(),
                 QStringLiteral("karvex_press-1_") + object);
        uniqueIds.insert(component.value("unique_id").toString());
        // A state from the state message when no channel has its own topic.
        const QString stateTopic = component.value("state_topic").toString();
        // The clear buttons must stay out of this, as they have a command topic and no state
        // topic. The ending keeps "counter_0_clear" out, and load_error is matched whole so that
        // "load_error_clear" is not taken with it.
        if (stateOnly && (object.startsWith(u"input") || object.startsWith(u"output") ||
                          object == u"load_error" ||
                          (object.startsWith(u"counter") && !object.endsWith(u"clear"))))
            QCOMPARE(stateTopic, QStringLiteral("karvex/press-1/state"));
    }
    QCOMPARE(uniqueIds.size(), found.size());
    QCOMPARE(components.value("output_4").toObject().value("platform").toString(),
             readOnly ? QStringLiteral("binary_sensor") : QStringLiteral("switch"));
    const QJsonObject button = components.value(readOnly ? "" : "load_error_clear").toObject();
    // A read-only device has no clear buttons, which the comparison of names above has already
    // shown, so there is nothing to look at in that row.
    if (!readOnly) {
        QCOMPARE(button.value("platform").toString(), QStringLiteral("button"));
        QCOMPARE(button.value("command_topic").toString(),
                 QStringLiteral("karvex/press-1/load_error/clear"));
        QCOMPARE(button.value("payload_press").toString(), QStringLiteral("PRESS"));
        // What a button sends is a command the bridge takes.
        QVERIFY(std::holds_alternative<Command>(parseCommand("load_error/clear", "PRESS").command));
    }
    // entityFaults accepts an entity without a category, so these are asked for by name. The
    // category keeps them apart from the channels on Home Assistant's device page.
    for (const char *diagnostic : {"load_error", "problem", "status", "reply_time", "reconnects"})
        QCOMPARE(components.value(diagnostic).toObject().value("entity_category").toString(),
                 QStringLiteral("diagnostic"));
    // The status shows why a device is away: it needs the bridge only.
    QCOMPARE(components.value("status").toObject().value("availability").toArray(),
             (QJsonArray{QJsonObject{{"topic", "karvex/bridge/hall.a/state"}}}));
    // Holds the number of states the status can show. An enum sensor may only take a value from
    // its options, so a state added to the bridge has to appear in the list and change this
    // number.
    QCOMPARE(components.value("status").toObject().value("options").toArray().size(), 6);
}

void tst_HomeAssistant::entityForm()
{
    // The same entities, each with what the device form shares, under a topic of its own.
    const BridgeTopics bridge = site(MqttConfig::DiscoveryForm::Entity);
    const DeviceConfig config = device();
    // The device form serves as the reference here: each entity message is compared with the
    // component of the same name in it.
    const QJsonObject all = deviceConfig(bridge, config);
    const QJsonObject components = all.value("components").toObject();
    const std::vector<Retained> messages =
        discoveryMessages(bridge, config, MqttConfig::DiscoveryForm::Entity);
    QCOMPARE(qsizetype(messages.size()), components.size());
    // The list of topics is used to empty a form that is no longer wanted, so it must cover as
    // many topics as there are messages. A topic left out would leave its retained config with the
    // broker.
    QCOMPARE(discoveryTopics(bridge, config, MqttConfig::DiscoveryForm::Entity).size(),
             messages.size());
    for (const Retained &message : messages) {
        // A topic reads homeassistant, platform, device, object, "config", as in
        // "homeassistant/sensor/press-1/counter_0/config". The count is checked before any level
        // is read by its index.
        const QList<QByteArray> levels = message.topic.split('/');
        QCOMPARE(levels.size(), 5);
        QCOMPARE(levels[0], QByteArray("homeassistant"));
        QCOMPARE(levels[2], QByteArray("press-1"));
        QCOMPARE(levels[4], QByteArray("config"));
        const QString object = QString::fromUtf8(levels[3]);
        QVERIFY2(components.contains(object), levels[3].constData());
        // A copy, since take() removes the platform from it. In this form the platform is the
        // topic's second level, and the loop below must not look for it among the entity's
        // options.
        QJsonObject component = components.value(object).toObject();
        QCOMPARE(component.take("platform").toString(), QString::fromUtf8(levels[1]));
        const QJsonObject entity = json(message.payload);
        const QStringList faults = entityFaults(QString::fromUtf8(levels[1]), entity);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
        // Goes one way: whatever the component has, the entity must have with the same value. The
        // entity may have more, namely what the device config says once for its components; those
        // are checked below, and entityFaults refuses unknown ones.
        for (auto it = component.begin(); it != component.end(); ++it)
            QCOMPARE(entity.value(it.key()), it.value());
        QCOMPARE(entity.value("device"), all.value("device"));
        QCOMPARE(entity.value("origin"), all.value("origin"));
        QCOMPARE(entity.value("qos").toInt(), 1);
        // A component with its own availability, as the status has, was compared in the loop
        // above. The others rely on the one at the top of the device config, and as single
        // entities they must carry it themselves.
        if (!component.contains("availability"))
            QCOMPARE(entity.value("availability"), all.value("availability"));
    }
}

// The bridge announces itself as a device with one connectivity sensor. The test checks both forms
// and that its identifier is the one deviceForm finds in via_device; if the two drifted apart,
// Home Assistant could not hang the devices under their bridge.
void tst_HomeAssistant::bridgeDevice()
{
    const BridgeTopics bridge = site();
    const std::vector<Retained> device =
        bridgeDiscoveryMessages(bridge, MqttConfig::DiscoveryForm::Device);
    QCOMPARE(device.size(), std::size_t(1));
    // The id is a level of its own after "bridge", with its dot replaced, because Home Assistant
    // takes only letters, digits, underscores and hyphens in these levels of a discovery topic.
    QCOMPARE(device.front().topic, QByteArray("homeassistant/device/bridge/hall_a/config"));
    const QJsonObject all = json(device.front().payload);
    const QStringList faults = deviceConfigFaults(all);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    // The device every other one is via.
    QCOMPARE(all.value("device").toObject().value("identifiers").toArray(),
             QJsonArray{"karvexd_hall_a"});
    QCOMPARE(all.value("device").toObject().value("sw_version").toString(),
             QStringLiteral(KARVEX_VERSION));
    const QJsonObject connectivity =
        all.value("components").toObject().value("connectivity").toObject();
    QCOMPARE(connectivity.value("device_class").toString(), QStringLiteral("connectivity"));
    // The same topic deviceForm finds as the availability of the status entity. It holds "online"
    // or "offline", so the sensor has to name these as its payloads in place of Home Assistant's
    // default "ON" and "OFF".
    QCOMPARE(connectivity.value("state_topic").toString(),
             QStringLiteral("karvex/bridge/hall.a/state"));
    QCOMPARE(connectivity.value("payload_on").toString(), QStringLiteral("online"));
    QCOMPARE(connectivity.value("payload_off").toString(), QStringLiteral("offline"));
    QVERIFY2(!connectivity.contains("availability") && !all.contains("availability"),
             "offline is its state, not its absence");

    const std::vector<Retained> entity =
        bridgeDiscoveryMessages(bridge, MqttConfig::DiscoveryForm::Entity);
    QCOMPARE(entity.size(), std::size_t(1));
    QCOMPARE(entity.front().topic, QByteArray("homeassistant/binary_sensor/bridge/hall_a/config"));
    QVERIFY(entityFaults(QStringLiteral("binary_sensor"), json(entity.front().payload)).isEmpty());
    // Compares the topics themselves, not just how many there are: what is emptied later must be
    // exactly what was published.
    QCOMPARE(bridgeDiscoveryTopics(bridge, MqttConfig::DiscoveryForm::Entity),
             std::vector<QByteArray>{entity.front().topic});
}

// Follows the looks of single channels into their components, next to channels that have none.
// With the default site each counter has a topic of its own, so the templates work on a bare
// number.
void tst_HomeAssistant::looks()
{
    DeviceConfig config = device();
    config.inputLooks[3] = {
        QStringLiteral("Door"), QStringLiteral("door"), QStringLiteral("mdi:door"), {}, {}, 1};
    config.counterLooks[0] = {QStringLiteral("Energy"), QStringLiteral("energy"),           {},
                              QStringLiteral("kWh"),    QStringLiteral("total_increasing"), 0.001};
    // Has no name, so the default "Counter 3" must stay while the other fields are taken. The
    // scale of 2.5 has a different number of decimals than the 0.001 above, to show that the
    // rounding follows the factor.
    config.counterLooks[3] = {
        {}, QStringLiteral("water"), {}, QStringLiteral("L"), QStringLiteral("total"), 2.5};
    const QJsonObject components = deviceConfig(site(), config).value("components").toObject();
    const QJsonObject door = components.value("input_3").toObject();
    QCOMPARE(door.value("name").toString(), QStringLiteral("Door"));
    QCOMPARE(door.value("device_class").toString(), QStringLiteral("door"));
    QCOMPARE(door.value("icon").toString(), QStringLiteral("mdi:door"));
    // A channel without a look next to one with a look: the name falls back to kind and number,
    // and the device class key is absent altogether, not present with nothing in it.
    QCOMPARE(components.value("input_2").toObject().value("name").toString(),
             QStringLiteral("Input 2"));
    QVERIFY(!components.value("input_2").toObject().contains("device_class"));

    // The topic keeps the device's count; Home Assistant multiplies, to the factor's decimals.
    const QJsonObject energy = components.value("counter_0").toObject();
    QCOMPARE(energy.value("state_topic").toString(), QStringLiteral("karvex/press-1/counter/0"));
    QCOMPARE(energy.value("unit_of_measurement").toString(), QStringLiteral("kWh"));
    QCOMPARE(energy.value("device_class").toString(), QStringLiteral("energy"));
    QCOMPARE(energy.value("state_class").toString(), QStringLiteral("total_increasing"));
    // 0.001 has three decimals, hence round(3): a count of 123456 shows as 123.456. Without the
    // rounding a floating-point product could show a tail of stray digits.
    QCOMPARE(energy.value("value_template").toString(),
             QStringLiteral("{{ ((value | int) * 0.001) | round(3) }}"));
    // The button takes over the counter's configured name, so the two can be recognised as a pair.
    QCOMPARE(components.value("counter_0_clear").toObject().value("name").toString(),
             QStringLiteral("Clear Energy"));
    const QJsonObject water = components.value("counter_3").toObject();
    QCOMPARE(water.value("name").toString(), QStringLiteral("Counter 3"));
    QCOMPARE(water.value("state_class").toString(), QStringLiteral("total"));
    // 2.5 has one decimal, hence round(1): a count of 3 shows as 7.5.
    QCOMPARE(water.value("value_template").toString(),
             QStringLiteral("{{ ((value | int) * 2.5) | round(1) }}"));
    // A count as it is needs no template.
    config.counterLooks[3].scale = 1;
    // With a scale of 1 the payload of the counter's topic is already the value to show, so the
    // key has to be absent. This holds for counters with their own topic; read from the state
    // message, they need a template to pick them out.
    QVERIFY(!deviceConfig(site(), config)
                 .value("components")
                 .toObject()
                 .value("counter_3")
                 .toObject()
                 .contains("value_template"));
}

// With the state topics only, a channel has to find its value inside one JSON message. This test
// fixes the text of the templates that do so; templatesRendered runs them on payloads.
void tst_HomeAssistant::stateTemplates()
{
    DeviceConfig config = device();
    config.counterLooks[0].scale = 0.001;
    const BridgeTopics stateOnly =
        site(MqttConfig::DiscoveryForm::Device, MqttConfig::Topics::State);
    const QJsonObject components = deviceConfig(stateOnly, config).value("components").toObject();
    // An object that does not exist gives an empty string here, which then fails the comparison or
    // the search it is used in.
    const auto templateOf = [&](const char *object) {
        return components.value(object).toObject().value("value_template").toString();
    };
    // Channel n is bit n of the mask's hexadecimal text.
    QCOMPARE(templateOf("input_0"),
             QStringLiteral("{{ 'ON' if value_json.inputs | int(base=16) | bitwise_and(1) else "
                            "'OFF' }}"));
    // Channel 11 is the highest of the twelve, and its bit is 2 to the 11th, 2048. Only the part
    // with the mask is looked for, since the full text is compared for input 0.
    QVERIFY(
        templateOf("input_11").contains(u"value_json.inputs | int(base=16) | bitwise_and(2048)"));
    QVERIFY(
        templateOf("output_5").contains(u"value_json.outputs | int(base=16) | bitwise_and(32)"));
    // The counters are an object keyed by the counter's number as text, so counter 3 is read as
    // '3' although it is the second one configured.
    QCOMPARE(templateOf("counter_3"), QStringLiteral("{{ value_json.counters['3'] | int }}"));
    QCOMPARE(templateOf("counter_0"),
             QStringLiteral("{{ ((value_json.counters['0'] | int) * 0.001) | round(3) }}"));
    QCOMPARE(templateOf("load_error"),
             QStringLiteral("{{ 'ON' if value_json.load_error else 'OFF' }}"));

    // What is retained follows what is published: no channel topics, or no state message.
    const auto retained = [&config](const BridgeTopics &bridge) {
        // Counts instead of asking whether the topic is there, so a topic listed twice fails too.
        // The pair is the state message first, then input 0 standing for the channel topics.
        const std::vector<QByteArray> topics = retainedTopics(bridge, config);
        return std::pair{std::count(topics.begin(), topics.end(), "karvex/press-1/state"),
                         std::count(topics.begin(), topics.end(), "karvex/press-1/input/0")};
    };
    QCOMPARE(retained(stateOnly), std::pair(std::ptrdiff_t(1), std::ptrdiff_t(0)));
    // The three settings give (1, 0) for the state alone, (0, 1) for the channels alone and (1, 1)
    // for both.
    QCOMPARE(retained(site(MqttConfig::DiscoveryForm::Device, MqttConfig::Topics::Channels)),
             std::pair(std::ptrdiff_t(0), std::ptrdiff_t(1)));
    QCOMPARE(retained(site()), std::pair(std::ptrdiff_t(1), std::ptrdiff_t(1)));
}

// Sends each template with its payload to a Python script and compares what comes back with the
// expected text. This shows what a comparison of template texts cannot: that they evaluate to the
// right value. It needs python3 on the path.
void tst_HomeAssistant::templatesRendered()
{
    // Each template against a payload karvexd publishes, and what Home Assistant shows of it.
    DeviceConfig config = device();
    config.counterLooks[0].scale = 0.001;
    // Builds the components of the same device for a given choice of topics. State and Channels
    // are both needed, as a counter's template differs between a JSON message and a bare number.
    const auto components = [&config](MqttConfig::Topics topics) {
        return deviceConfig(site(MqttConfig::DiscoveryForm::Device, topics), config)
            .value("components")
            .toObject();
    };
    const QJsonObject fromState = components(MqttConfig::Topics::State);
    const QJsonObject fromChannels = components(MqttConfig::Topics::Channels);
    // "809" is binary 1000 0000 1001, so inputs 0, 3 and 11 are on and the rest off; "020" has
    // only bit 5, output 5. Channels 1, 10 and 4 are asked for below because they lie next to one
    // that is on.
    const QByteArray state = R"({"inputs":"809","outputs":"020","load_error":true,)"
                             R"("counters":{"0":123456,"3":7},"time":null,"changes":[]})";
    // The null reply time is the point of this payload: a template has to cope with a value that
    // is there but null, besides the number in the last case.
    const QByteArray status = R"({"state":"silent","since":null,"reconnects":3,)"
                              R"("reply_time_ms":null})";
    struct Case
    {
        // Points at one of the two objects above, which live until the test ends, so the cases can
        // share them without copies.
        const QJsonObject *components;
        const char *object;
        QByteArray payload;
        QString shown;
    };
    std::vector<Case> cases{
        {&fromState, "input_0", state, "ON"},
        {&fromState, "input_1", state, "OFF"},
        {&fromState, "input_3", state, "ON"},
        {&fromState, "input_11", state, "ON"},
        {&fromState, "input_10", state, "OFF"},
        {&fromState, "output_5", state, "ON"},
        {&fromState, "output_4", state, "OFF"},
        {&fromState, "load_error", state, "ON"},
        {&fromState, "counter_0", state, "123.456"},
        {&fromState, "counter_3", state, "7"},
        {&fromChannels, "counter_0", "123456", "123.456"},
        {&fromChannels, "counter_0", "5", "0.005"},
        {&fromChannels, "status", status, "silent"},
        {&fromChannels, "reconnects", status, "3"},
        // Home Assistant takes "None" as no value.
        {&fromChannels, "reply_time", status, "None"},
        {&fromChannels, "reply_time", R"({"reply_time_ms":0.4})", "0.4"},
    };
    // Every event the model tells is a problem.
    for (const auto kind : {karvex::Event::Kind::Discrepancy, karvex::Event::Kind::Restart,
                            karvex::Event::Kind::MissedPulses})
        cases.push_back({&fromChannels, "problem",
                         QJsonDocument(QJsonObject{{"event", karvex::eventName(kind)}})
                             .toJson(QJsonDocument::Compact),
                         "ON"});
    // Filled in the order of the cases. The results carry no names, so the two lists are matched
    // by position alone and this order must not change.
    QJsonArray input;
    for (const Case &c : cases) {
        const QString text =
            c.components->value(c.object).toObject().value("value_template").toString();
        // An entity without a template, or a misspelled object name, stops here with its name and
        // does not reach the script as an empty template.
        QVERIFY2(!text.isEmpty(), c.object);
        input.append(QJsonObject{{"template", text}, {"payload", QString::fromUtf8(c.payload)}});
    }
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral(KARVEX_SOURCE_DIR "/tests/ha_templates.py")});
    QVERIFY(python.waitForStarted());
    python.write(QJsonDocument(input).toJson());
    // Closing the channel tells the script that its input has ended. Left open, a script that
    // reads to the end would go on waiting, and waitForFinished() would run into its time limit.
    python.closeWriteChannel();
    QVERIFY(python.waitForFinished());
    // Shows the script's own error output on failure, so a missing Python module or a broken
    // template can be read from the test log.
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    const QJsonArray shown = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    // Output that is not a JSON array reads as an empty one and fails here, before any result is
    // read by its index.
    QCOMPARE(shown.size(), qsizetype(cases.size()));
    // The object beside each, for the failure to name it.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Added to both sides alike, so it changes nothing in the comparison and only makes a
        // failure read as "0.01 (counter_0)" instead of a bare value.
        const QString object = QStringLiteral(" (%1)").arg(QLatin1String(cases[i].object));
        QCOMPARE(shown[qsizetype(i)].toString() + object, cases[i].shown + object);
    }
}

// An empty error means that the configuration must load; otherwise the text must occur in the
// message. Most errors name the place as line and column, so a change to the common lines at the
// top shifts the numbers in the rows.
void tst_HomeAssistant::looksConfig_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    const QByteArray device = "[[device]]\nname = \"d\"\nhost = \"h\"\ncounters = [0]\n";
    QTest::newRow("all of it") << device + "display_name = \"Press 1\"\n"
                                           "[device.input.3]\nname = \"Door\"\n"
                                           "device_class = \"door\"\nicon = \"mdi:door\"\n"
                                           "[device.counter.0]\nname = \"Energy\"\n"
                                           "unit = \"kWh\"\ndevice_class = \"energy\"\n"
                                           "state_class = \"total_increasing\"\nscale = 0.001\n"
                               << QString();
    // TOML keeps whole numbers and floats apart as types, so a scale written as 10 and not 10.0
    // has to be accepted in its own right.
    QTest::newRow("a whole scale") << device + "[device.counter.0]\nscale = 10\n" << QString();
    QTest::newRow("unknown key in a channel")
        << device + "[device.counter.0]\nunits = \"kWh\"\n"
        << QStringLiteral(":6:1: unknown key 'units' in [device.counter.0]");
    QTest::newRow("a unit on an input")
        << device + "[device.input.0]\nunit = \"kWh\"\n"
        << QStringLiteral(":6:1: unknown key 'unit' in [device.input.0]");
    // The device reads counter 0 only. A look for counter 5 would belong to an entity that is
    // never announced, so it is refused and not passed over.
    QTest::newRow("a counter not read") << device + "[device.counter.5]\nname = \"x\"\n"
                                        << QStringLiteral("counter 5 is not read");
    // Inputs run from 0 to 11, so 12 is the first number past the end.
    QTest::newRow("no such channel") << device + "[device.input.12]\nname = \"x\"\n"
                                     << QStringLiteral("no input '12'");
    QTest::newRow("an icon without its set")
        << device + "[device.input.1]\nicon = \"door\"\n"
        << QStringLiteral("'icon' must be an icon as \"mdi:door\"");
    QTest::newRow("a device class of two words")
        << device + "[device.input.1]\ndevice_class = \"Front door\"\n"
        << QStringLiteral("'device_class' must be a word");
    // Zero is below the smallest scale allowed, 1e-9; it would turn any count into 0.
    QTest::newRow("a scale of 0") << device + "[device.counter.0]\nscale = 0\n"
                                  << QStringLiteral("'scale' must be a number from 1e-9 to 1e9");
    // A number in quotes is a string in TOML and is not converted, so it gives the same message as
    // one out of range.
    QTest::newRow("a scale as text") << device + "[device.counter.0]\nscale = \"0.1\"\n"
                                     << QStringLiteral("'scale' must be a number from 1e-9 to 1e9");
    QTest::newRow("a state class of another kind")
        << device + "[device.counter.0]\nstate_class = \"sum\"\n"
        << QStringLiteral("'state_class' must be \"total_increasing\"");
    // An output that can be commanded is announced as a switch, and "door" is no class of a
    // switch. The next row has the same class on a read-only device, where the output is a
    // binary_sensor and the class fits.
    QTest::newRow("a switch of a sensor's class")
        << device + "[device.output.2]\ndevice_class = \"door\"\n"
        << QStringLiteral("output 2 of device 'd' is a switch: its 'device_class' is \"outlet\"");
    // read_only has to stand before the table header: in TOML a key after the header would belong
    // to [device.output.2] and not to the device.
    QTest::newRow("a read-only output of a sensor's class")
        << device + "read_only = true\n[device.output.2]\ndevice_class = \"door\"\n"
        << QString();
    QTest::newRow("a channel as a value") << device + "input = 3\n"
                                          << QStringLiteral("'input' must be a table of channels");
    // The place is that of the value and not of the key: in this line the opening quote is the
    // 13th character, and in the topics row below it is the 10th.
    QTest::newRow("discovery of another form")
        << QByteArray("[mqtt]\ndiscovery = \"entities\"\n")
        << QStringLiteral(":2:13: 'discovery' must be true, false, \"device\" or \"entity\"");
    QTest::newRow("topics of another kind")
        << QByteArray("[mqtt]\ntopics = \"all\"\n")
        << QStringLiteral(":2:10: 'topics' must be \"both\", \"state\" or \"channels\"");
}

// Loads each row's text from a real file, so that the message can be checked with its path and
// place in front. A row passes either by loading with no error expected or by throwing a
// ConfigError that contains the expected text.
void tst_HomeAssistant::looksConfig()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = configFile(dir, text);
    QVERIFY(!path.isEmpty());
    try {
        const BridgeConfig config = loadConfig(path, {});
        // Reached only when loadConfig did not throw, so a row that expects an error fails here.
        // The macro returns from the test and does not throw, so the handler below does not see
        // it.
        QVERIFY2(error.isEmpty(), "no error");
        // The row is known by its tag. If the tag is renamed in the data function, it has to be
        // renamed here too, or these checks are skipped without a failure.
        if (QByteArray(QTest::currentDataTag()) == "all of it") {
            const DeviceConfig &d = config.devices.at(0);
            QCOMPARE(d.displayName, QStringLiteral("Press 1"));
            QCOMPARE(d.inputLooks[3], (ChannelLook{QStringLiteral("Door"),
                                                   QStringLiteral("door"),
                                                   QStringLiteral("mdi:door"),
                                                   {},
                                                   {},
                                                   1}));
            QCOMPARE(d.counterLooks[0].unit, QStringLiteral("kWh"));
            QCOMPARE(d.counterLooks[0].scale, 0.001);
            QCOMPARE(d.counterLooks[0].stateClass, QStringLiteral("total_increasing"));
            // Input 2 is not mentioned in the text, so it must equal a look made from nothing:
            // configuring one channel leaves its neighbours at their defaults.
            QCOMPARE(d.inputLooks[2], ChannelLook());
        }
    } catch (const ConfigError &e) {
        const QString message = QString::fromUtf8(e.what());
        // The message must start with the file's path. A row that expects no error fails here as
        // well, and shows the message it got.
        QVERIFY2(!error.isEmpty() && message.startsWith(path) && message.contains(error),
                 qPrintable(message));
    }
}

void tst_HomeAssistant::siteSize()
{
    // A site of 1000 devices, two counters each: what the broker keeps for Home Assistant in
    // each form, and what a switch of form empties at start.
    const BridgeTopics bridge = site();
    // operator[] below creates each entry with both numbers at zero, so the byte count can be
    // added to from the start. References to a map's entries stay valid when the second form is
    // added.
    std::map<MqttConfig::DiscoveryForm, std::pair<std::size_t, qint64>> sizes;
    for (const auto form : {MqttConfig::DiscoveryForm::Device, MqttConfig::DiscoveryForm::Entity}) {
        auto &[messages, bytes] = sizes[form];
        const std::vector<Retained> own = bridgeDiscoveryMessages(bridge, form);
        messages = own.size();
        for (const Retained &message : own)
            bytes += message.topic.size() + message.payload.size();
        for (int n = 0; n < 1000; ++n) {
            DeviceConfig config = device(QStringLiteral("press-%1").arg(n));
            // Replaces the helper's counters 0 and 3 by a consecutive pair. The number of entities
            // stays the same; only the number of counters matters for it.
            config.counters = {0, 1};
            for (const Retained &message : discoveryMessages(bridge, config, form)) {
                ++messages;
                bytes += message.topic.size() + message.payload.size();
            }
        }
        // At start, the other form's configs emptied: a topic each, no payload.
        std::size_t clears = bridgeDiscoveryTopics(bridge, otherForm(form)).size();
        qint64 clearBytes = 0;
        for (int n = 0; n < 1000; ++n) {
            DeviceConfig config = device(QStringLiteral("press-%1").arg(n));
            config.counters = {0, 1};
            for (const QByteArray &topic : discoveryTopics(bridge, config, otherForm(form))) {
                ++clears;
                clearBytes += topic.size();
            }
        }
        // Printed for whoever weighs the two forms against each other. The byte figures are not
        // fixed by the test, since they change with each name or option in a payload.
        qInfo("%s form: %zu retained messages, %lld bytes (topics and payloads); at start %zu "
              "empty ones of the other form, %lld bytes of topics",
              form == MqttConfig::DiscoveryForm::Device ? "device" : "entity", messages,
              static_cast<long long>(bytes), clears, static_cast<long long>(clearBytes));
    }
    // Declared only after the loops: from here on the name hides the helper function device(),
    // which the loops call.
    const auto &device = sizes[MqttConfig::DiscoveryForm::Device];
    const auto &entity = sizes[MqttConfig::DiscoveryForm::Entity];
    // One message for each of the 1000 devices and one for the bridge itself.
    QCOMPARE(device.first, std::size_t(1001));
    // 34 for each device: 12 inputs, 12 outputs, 2 counters, 5 diagnostics and 3 clear buttons;
    // the last 1 is the bridge's connectivity. An entity added to a device changes this number and
    // the list in deviceForm.
    QCOMPARE(entity.first, std::size_t(1000 * 34 + 1));
    // Only the order of the two sizes is held. The entity form repeats the device and origin
    // blocks in each message, while the device form has them once for each device.
    QVERIFY(device.second < entity.second);
}

// Runs the tests without an application object or event loop. The one test that starts a process
// gets by with QProcess's blocking wait calls; a test that needs signals delivered by an event
// loop would need another main macro.
QTEST_APPLESS_MAIN(tst_HomeAssistant)
#include "tst_homeassistant.moc"
