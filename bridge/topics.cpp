// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "topics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace karvex::bridge {

namespace {

QByteArray number(std::size_t n)
{
    return QByteArray::number(qulonglong(n));
}

} // namespace

// Takes one spelling per channel: "0", "7" and "11" pass, while "", "07", "+7" and "12" give
// nothing. With at most two digits the value cannot exceed 99, so the sum below cannot overflow.
std::optional<unsigned> channelNumber(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 2 || (text.size() == 2 && text[0] == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        value = value * 10 + unsigned(ch - '0');
    }
    return value < kChannelCount ? std::optional<unsigned>(value) : std::nullopt;
}

namespace {

// Makes text from a peer fit for one line of a message: bytes outside printable ASCII become
// escapes, so a line feed shows as \x0a, and anything past 40 bytes is cut and marked with dots.
// The limit counts input bytes; escapes can make the result longer.
QString shown(QByteArrayView text)
{
    constexpr qsizetype kShown = 40;
    QString result;
    for (const char ch : text.first(std::min(text.size(), kShown))) {
        // Where char is signed, a byte from 0x80 up would be negative and print as a long negative
        // number instead of two hex digits.
        const auto byte = static_cast<unsigned char>(ch);
        result += byte >= 0x20 && byte < 0x7f
                      ? QString(QChar(ch))
                      : QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return u'\'' + result + (text.size() > kShown ? QStringLiteral("...'") : QStringLiteral("'"));
}

struct DiscoveryObject
{
    const char *component;
    QByteArray object;
    QJsonObject config;
};

// Builds the Home Assistant entities of one device. Both the discovery messages and the list of
// retained topics come from here, so a new entity added here reaches both.
std::vector<DiscoveryObject> discoveryObjects(const BridgeTopics &bridge,
                                              const DeviceConfig &device)
{
    const DeviceTopics topics = deviceTopics(bridge, device);
    const QString uniquePrefix = QStringLiteral("karvex_") + device.name + u'_';
    // With the mode "all" set below, an entity counts as available only while both topics say so:
    // the bridge is up and the device is reachable through it.
    const QJsonArray availability{
        QJsonObject{{QStringLiteral("topic"), QString::fromUtf8(bridge.bridgeState)}},
        QJsonObject{{QStringLiteral("topic"), QString::fromUtf8(topics.availability)}}};
    const QJsonObject deviceBlock{
        {QStringLiteral("identifiers"), QJsonArray{QStringLiteral("karvex_") + device.name}},
        {QStringLiteral("name"), device.name},
        {QStringLiteral("manufacturer"), QStringLiteral("Karvex Digital")},
        {QStringLiteral("model"), QStringLiteral("12-channel digital I/O")}};

    std::vector<DiscoveryObject> objects;
    // Inserting replaces a key that is already there, so the common keys win over the same keys in
    // extra. The object's name ends both the unique_id and the discovery topic: renaming one makes
    // Home Assistant see a new entity.
    const auto add = [&](const char *component, const QByteArray &object, const QString &name,
                         const QByteArray &stateTopic, QJsonObject extra) {
        extra.insert(QStringLiteral("name"), name);
        extra.insert(QStringLiteral("unique_id"), uniquePrefix + QString::fromLatin1(object));
        extra.insert(QStringLiteral("state_topic"), QString::fromUtf8(stateTopic));
        extra.insert(QStringLiteral("availability"), availability);
        extra.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
        extra.insert(QStringLiteral("device"), deviceBlock);
        objects.push_back({component, object, std::move(extra)});
    };
    const QJsonObject onOff{{QStringLiteral("payload_on"), QStringLiteral("ON")},
                            {QStringLiteral("payload_off"), QStringLiteral("OFF")}};
    for (std::size_t i = 0; i < kChannelCount; ++i)
        add("binary_sensor", "input_" + number(i), QStringLiteral("Input %1").arg(i),
            topics.input[i], onOff);
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        QJsonObject output = onOff;
        // A switch needs a command topic: a read-only device shows its outputs as sensors.
        if (!device.readOnly) {
            output.insert(QStringLiteral("command_topic"),
                          QString::fromUtf8(topics.output[i] + "/set"));
            // Home Assistant then shows the state the device reports, not the one it has just
            // asked for.
            output.insert(QStringLiteral("optimistic"), false);
        }
        add(device.readOnly ? "binary_sensor" : "switch", "output_" + number(i),
            QStringLiteral("Output %1").arg(i), topics.output[i], output);
    }
    // Only the configured counters get an entity. With total_increasing, Home Assistant takes a
    // drop, as after a clear, for the start of a new count and not for a negative amount.
    for (const unsigned i : device.counters)
        add("sensor", "counter_" + number(i), QStringLiteral("Counter %1").arg(i),
            topics.counter[i],
            {{QStringLiteral("state_class"), QStringLiteral("total_increasing")}});
    QJsonObject loadError = onOff;
    loadError.insert(QStringLiteral("device_class"), QStringLiteral("problem"));
    add("binary_sensor", "load_error", QStringLiteral("Load error"), topics.loadError, loadError);
    // What the model found wrong (a discrepancy, a restart, missed pulses) is a problem of the
    // device until its next event says otherwise.
    add("binary_sensor", "problem", QStringLiteral("Problem"), topics.event,
        {{QStringLiteral("device_class"), QStringLiteral("problem")},
         {QStringLiteral("entity_category"), QStringLiteral("diagnostic")},
         {QStringLiteral("off_delay"), 600},
         {QStringLiteral("value_template"),
          QStringLiteral("{{ 'ON' if value_json.event in ['discrepancy', 'restart', "
                         "'missed pulses'] else 'OFF' }}")}});
    return objects;
}

// For the prefix "homeassistant" and a device "press", output 3 is at
// homeassistant/switch/press/output_3/config, or under binary_sensor when the device is read-only.
// The topic thus depends on the configuration: to find what was published earlier, pass the
// configuration it was published with.
QByteArray discoveryTopic(const BridgeTopics &bridge, const DeviceConfig &device,
                          const DiscoveryObject &object)
{
    return bridge.discoveryPrefix + '/' + object.component + '/' + device.name.toUtf8() + '/' +
           object.object + "/config";
}

} // namespace

BridgeTopics bridgeTopics(const BridgeConfig &config)
{
    BridgeTopics topics;
    topics.base = config.mqtt.baseTopic.toUtf8();
    topics.bridgeState = topics.base + "/bridge/" + config.bridgeId.toUtf8() + "/state";
    topics.discovery = config.mqtt.discovery;
    topics.discoveryPrefix = config.mqtt.discoveryPrefix.toUtf8();
    topics.haStatus = topics.discoveryPrefix + "/status";
    return topics;
}

// Counter topics are filled in for all channels, configured or not; the users below pick theirs by
// device.counters.
DeviceTopics deviceTopics(const BridgeTopics &bridge, const DeviceConfig &device)
{
    DeviceTopics topics;
    topics.prefix = bridge.base + '/' + device.name.toUtf8() + '/';
    topics.availability = topics.prefix + "availability";
    topics.status = topics.prefix + "status";
    topics.event = topics.prefix + "event";
    topics.result = topics.prefix + "result";
    topics.state = topics.prefix + "state";
    topics.loadError = topics.prefix + "load_error";
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        topics.input[i] = topics.prefix + "input/" + number(i);
        topics.output[i] = topics.prefix + "output/" + number(i);
        topics.counter[i] = topics.prefix + "counter/" + number(i);
    }
    // A read-only device keeps an empty filter list. The + stands for exactly one level of any
    // text, so a message that matches may still name no channel; parseCommand checks that.
    if (!device.readOnly) {
        topics.commandFilters = {topics.prefix + "output/+/set", topics.prefix + "outputs/set",
                                 topics.prefix + "counter/+/clear",
                                 topics.prefix + "load_error/clear"};
    }
    return topics;
}

// Does not look at bridge.discovery: whether to publish these at all is up to the caller.
std::vector<Retained> discoveryMessages(const BridgeTopics &bridge, const DeviceConfig &device)
{
    std::vector<Retained> messages;
    for (const DiscoveryObject &object : discoveryObjects(bridge, device))
        messages.push_back({discoveryTopic(bridge, device, object),
                            QJsonDocument(object.config).toJson(QJsonDocument::Compact)});
    return messages;
}

// The event, result and command topics are left out. Discovery topics are listed only while
// discovery is on in the given bridge topics.
std::vector<QByteArray> retainedTopics(const BridgeTopics &bridge, const DeviceConfig &device)
{
    const DeviceTopics topics = deviceTopics(bridge, device);
    std::vector<QByteArray> all{topics.availability, topics.status, topics.state, topics.loadError};
    all.insert(all.end(), topics.input.begin(), topics.input.end());
    all.insert(all.end(), topics.output.begin(), topics.output.end());
    for (const unsigned i : device.counters)
        all.push_back(topics.counter[i]);
    if (bridge.discovery) {
        for (const DiscoveryObject &object : discoveryObjects(bridge, device))
            all.push_back(discoveryTopic(bridge, device, object));
    }
    return all;
}

// Takes the topic after the device's prefix, such as "output/3/set", and gives either the command
// or a text saying why it was refused. It does not check readOnly. The levels are views into rest,
// while the refusal texts are copies and may be kept.
std::variant<Command, QString> parseCommand(QByteArrayView rest, QByteArrayView payload)
{
    std::vector<QByteArrayView> levels;
    // Empty levels are kept, so "output/3/set/" splits into four and matches no command. A topic
    // without a slash gives one level.
    for (qsizetype from = 0;;) {
        const qsizetype slash = rest.indexOf('/', from);
        levels.push_back(rest.sliced(from, (slash < 0 ? rest.size() : slash) - from));
        if (slash < 0)
            break;
        from = slash + 1;
    }
    Command command;
    if (levels.size() == 3 && levels[0] == "output" && levels[2] == "set") {
        const auto channel = channelNumber(levels[1]);
        if (!channel)
            return QStringLiteral("no output %1 (0 to 11)").arg(shown(levels[1]));
        // Compared byte for byte: "on", "1" or "ON" with a line feed after it are refused.
        if (payload != "ON" && payload != "OFF")
            return QStringLiteral("the payload %1 is neither ON nor OFF").arg(shown(payload));
        command.kind = Command::Kind::SwitchOutput;
        command.channel = *channel;
        command.on = payload == "ON";
        return command;
    }
    if (levels.size() == 2 && levels[0] == "outputs" && levels[1] == "set") {
        // The length is checked first: three hexadecimal digits hold twelve bits, one for each
        // output, so the mask cannot pass FFF. An empty payload is refused and not read as 0,
        // which would be a valid mask.
        const auto mask = payload.size() >= 1 && payload.size() <= 3
                              ? hex_value(std::string_view(payload.data(), payload.size()))
                              : std::nullopt;
        if (!mask)
            return QStringLiteral("the payload %1 is no hexadecimal mask from 0 to FFF")
                .arg(shown(payload));
        command.kind = Command::Kind::SetOutputs;
        command.mask = *mask;
        return command;
    }
    // The payload plays no part in either clear command: even an empty message carries it out.
    if (levels.size() == 3 && levels[0] == "counter" && levels[2] == "clear") {
        const auto channel = channelNumber(levels[1]);
        if (!channel)
            return QStringLiteral("no counter %1 (0 to 11)").arg(shown(levels[1]));
        command.kind = Command::Kind::ClearCounter;
        command.channel = *channel;
        return command;
    }
    if (levels.size() == 2 && levels[0] == "load_error" && levels[1] == "clear") {
        command.kind = Command::Kind::ClearLoadError;
        return command;
    }
    return QStringLiteral("no such command");
}

} // namespace karvex::bridge
