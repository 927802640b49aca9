// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "homeassistant.h"

#include "devicemodel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace karvex::bridge {

namespace {

// Turns a device's configuration, or the bridge's identity, into the retained messages by which
// Home Assistant discovers them, and into the list of their topics. deviceDiscovery and
// bridgeDiscovery first build a Discovered, which does not depend on the form. messagesOf then
// writes it as one message for all components or one for each, and topicsOf names the same topics
// without payloads. Nothing is kept between calls, so the topics of an earlier configuration can
// be worked out again by passing that configuration.
QString text(const QByteArray &utf8)
{
    return QString::fromUtf8(utf8);
}

// Home Assistant reads a discovery topic's levels as [a-zA-Z0-9_-]: a bridge_id's dots go.
QString topicLevel(QString id)
{
    // The 0x80 test is needed because isLetterOrNumber also takes letters beyond ASCII:
    // "plant.süd" becomes "plant_s_d".
    for (QChar &ch : id) {
        if (!(ch.isLetterOrNumber() && ch.unicode() < 0x80) && ch != u'_' && ch != u'-')
            ch = u'_';
    }
    return id;
}

QString bridgeIdentifier(const BridgeTopics &bridge)
{
    // "karvexd_", never "karvex_" and a device name: no device can have the bridge's identifier.
    return QStringLiteral("karvexd_") + topicLevel(bridge.bridgeId);
}

QJsonObject origin()
{
    return {{QStringLiteral("name"), QStringLiteral("karvexd")},
            {QStringLiteral("sw_version"), QStringLiteral(KARVEX_VERSION)},
            {QStringLiteral("support_url"), QStringLiteral(KARVEX_SUPPORT_URL)}};
}

// One entity, with only the options that are its own; messagesOf adds the shared ones. The
// platform pointer owns nothing, so it has to be a string literal or live as long. The object name
// is the key in the device form and so must be unique within a device, across platforms too.
struct Component
{
    const char *platform;
    QString object;
    QJsonObject config;
};

// What one device (or the bridge) shows: the options its components share, and the components.
struct Discovered
{
    // "<device>" or "bridge/<id>": the levels between the component and "config".
    QString node;
    QJsonObject shared;
    std::vector<Component> components;
};

// The decimals a factor's products need: 0.001 three, 2.5 one.
int decimalsOf(double scale)
{
    // Tries growing powers of ten until the product is whole: 0.25 gives 0.25, 2.5 and then 25, so
    // two. The tolerance grows with the product and absorbs binary rounding. A factor such as 1/3
    // never gets whole and ends at nine.
    for (int decimals = 0; decimals < 9; ++decimals) {
        const double shifted = scale * std::pow(10.0, decimals);
        if (std::abs(shifted - std::round(shifted)) < 1e-9 * std::max(1.0, shifted))
            return decimals;
    }
    return 9;
}

// The mask arrives as hexadecimal text and is parsed in base 16, while the bit to test is written
// in decimal: channel 3 gives 1 << 3 = 8, and a mask of "00a" (bits 1 and 3) says ON.
QString bitTemplate(const char *mask, std::size_t channel)
{
    return QStringLiteral("{{ 'ON' if value_json.%1 | int(base=16) | bitwise_and(%2) else 'OFF' }}")
        .arg(QLatin1String(mask))
        .arg(1u << channel);
}

void look(QJsonObject &config, const ChannelLook &look)
{
    if (!look.deviceClass.isEmpty())
        config.insert(QStringLiteral("device_class"), look.deviceClass);
    if (!look.icon.isEmpty())
        config.insert(QStringLiteral("icon"), look.icon);
}

// Two settings shape the components: publishesChannels decides whether a state is read from its
// own topic or by a template from the common message, and readOnly drops everything that sends a
// command. The problem sensor, fed by events, also goes off by itself: its off_delay is in
// seconds, so after ten minutes.
Discovered deviceDiscovery(const BridgeTopics &bridge, const DeviceConfig &device)
{
    const DeviceTopics topics = deviceTopics(bridge, device);
    const bool channels = publishesChannels(bridge);
    const QString state = text(topics.state);
    const QJsonArray bridgeOnly{QJsonObject{{QStringLiteral("topic"), text(bridge.bridgeState)}}};

    Discovered discovered;
    discovered.node = device.name;
    // With the mode "all", an entity is available only while the bridge's topic and the device's
    // both say so. The via_device has to match the identifier that bridgeDiscovery gives, or the
    // link between the two is lost.
    discovered.shared = {
        {QStringLiteral("device"),
         QJsonObject{
             {QStringLiteral("identifiers"), QJsonArray{QStringLiteral("karvex_") + device.name}},
             {QStringLiteral("name"),
              device.displayName.isEmpty() ? device.name : device.displayName},
             {QStringLiteral("manufacturer"), QStringLiteral("Karvex Digital")},
             {QStringLiteral("model"), QStringLiteral("12-channel digital I/O")},
             {QStringLiteral("via_device"), bridgeIdentifier(bridge)}}},
        {QStringLiteral("origin"), origin()},
        {QStringLiteral("availability"),
         QJsonArray{bridgeOnly.first(),
                    QJsonObject{{QStringLiteral("topic"), text(topics.availability)}}}},
        {QStringLiteral("availability_mode"), QStringLiteral("all")},
        {QStringLiteral("qos"), 1}};

    const QString uniquePrefix = QStringLiteral("karvex_") + device.name + u'_';
    auto &components = discovered.components;
    const auto add = [&](const char *platform, const QString &object, const QString &name,
                         QJsonObject config) {
        config.insert(QStringLiteral("name"), name);
        // Home Assistant knows an entity by its unique_id, so a changed device name makes new
        // entities there, while a changed display name does not. Input 0 of "pump" is
        // "karvex_pump_input_0".
        config.insert(QStringLiteral("unique_id"), uniquePrefix + object);
        components.push_back({platform, object, std::move(config)});
    };
    // A channel's state: its own topic, or its part of the state message.
    const auto stateOf = [&](QJsonObject &config, const QByteArray &topic,
                             const QString &fromState) {
        // With channel topics the payload is used as it stands, so no template is set and
        // fromState goes unused.
        config.insert(QStringLiteral("state_topic"), channels ? text(topic) : state);
        if (!channels)
            config.insert(QStringLiteral("value_template"), fromState);
    };
    const auto button = [&](const QString &object, const QString &name, const QByteArray &topic) {
        add("button", object, name,
            {{QStringLiteral("command_topic"), text(topic)},
             {QStringLiteral("payload_press"), QStringLiteral("PRESS")}});
    };
    const auto named = [](const ChannelLook &look, const QString &fallback) {
        return look.name.isEmpty() ? fallback : look.name;
    };

    for (std::size_t i = 0; i < kChannelCount; ++i) {
        // ON and OFF are Home Assistant's own defaults for both.
        QJsonObject input;
        stateOf(input, topics.input[i], bitTemplate("inputs", i));
        look(input, device.inputLooks[i]);
        // The look's name changes only what is shown; the object keeps its number, so a renamed
        // channel keeps its discovery topic and unique_id.
        add("binary_sensor", QStringLiteral("input_%1").arg(i),
            named(device.inputLooks[i], QStringLiteral("Input %1").arg(i)), input);
    }
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        QJsonObject output;
        // Outputs not polled are in no state message: their topic, published by none, says
        // unknown without a template error a message.
        if (device.outputs)
            stateOf(output, topics.output[i], bitTemplate("outputs", i));
        else
            output.insert(QStringLiteral("state_topic"), text(topics.output[i]));
        // A switch needs a command topic: a read-only device shows its outputs as sensors.
        if (!device.readOnly) {
            output.insert(QStringLiteral("command_topic"), text(topics.output[i] + "/set"));
            // With optimistic off, the switch moves when the state topic reports the change, not
            // when the command is sent.
            output.insert(QStringLiteral("optimistic"), false);
        }
        look(output, device.outputLooks[i]);
        add(device.readOnly ? "binary_sensor" : "switch", QStringLiteral("output_%1").arg(i),
            named(device.outputLooks[i], QStringLiteral("Output %1").arg(i)), output);
    }
    // Here i is the counter's own number, not its place in the list: for {2, 5} the first round
    // makes counter_2.
    for (const unsigned i : device.counters) {
        const ChannelLook &counterLook = device.counterLooks[i];
        // Home Assistant takes a drop in a total_increasing value as a new start, so clearing the
        // counter does not count as negative use.
        QJsonObject counter{{QStringLiteral("state_class"), counterLook.stateClass.isEmpty()
                                                                ? QStringLiteral("total_increasing")
                                                                : counterLook.stateClass}};
        if (!counterLook.unit.isEmpty())
            counter.insert(QStringLiteral("unit_of_measurement"), counterLook.unit);
        look(counter, counterLook);
        // The topic stays the device's count; Home Assistant shows it in the unit.
        const QString raw =
            channels ? QStringLiteral("value") : QStringLiteral("value_json.counters['%1']").arg(i);
        // With a factor of 0.001 and channel topics this is "{{ ((value | int) * 0.001) | round(3)
        // }}", and a count of 1234 shows as 1.234. Fifteen digits print the factor without its
        // binary tail, and the rounding takes such a tail off the product.
        const QString scaled = counterLook.scale == 1
                                   ? QStringLiteral("{{ %1 | int }}").arg(raw)
                                   : QStringLiteral("{{ ((%1 | int) * %2) | round(%3) }}")
                                         .arg(raw, QString::number(counterLook.scale, 'g', 15))
                                         .arg(decimalsOf(counterLook.scale));
        counter.insert(QStringLiteral("state_topic"), channels ? text(topics.counter[i]) : state);
        // Only a channel topic with a factor of 1 can do without a template, as its payload is
        // already the number to show.
        if (!channels || counterLook.scale != 1)
            counter.insert(QStringLiteral("value_template"), scaled);
        const QString name = named(counterLook, QStringLiteral("Counter %1").arg(i));
        add("sensor", QStringLiteral("counter_%1").arg(i), name, counter);
        if (!device.readOnly)
            button(QStringLiteral("counter_%1_clear").arg(i), QStringLiteral("Clear ") + name,
                   topics.prefix + "counter/" + QByteArray::number(i) + "/clear");
    }

    QJsonObject loadError;
    stateOf(loadError, topics.loadError,
            QStringLiteral("{{ 'ON' if value_json.load_error else 'OFF' }}"));
    loadError.insert(QStringLiteral("device_class"), QStringLiteral("problem"));
    loadError.insert(QStringLiteral("entity_category"), QStringLiteral("diagnostic"));
    add("binary_sensor", QStringLiteral("load_error"), QStringLiteral("Load error"), loadError);
    if (!device.readOnly)
        button(QStringLiteral("load_error_clear"), QStringLiteral("Clear load error"),
               topics.prefix + "load_error/clear");

    // What the model found wrong (a discrepancy, a restart, missed pulses) is a problem of the
    // device until its next event says otherwise.
    add("binary_sensor", QStringLiteral("problem"), QStringLiteral("Problem"),
        {{QStringLiteral("state_topic"), text(topics.event)},
         {QStringLiteral("device_class"), QStringLiteral("problem")},
         {QStringLiteral("entity_category"), QStringLiteral("diagnostic")},
         {QStringLiteral("off_delay"), 600},
         {QStringLiteral("value_template"),
          QStringLiteral("{{ 'ON' if value_json.event in ['discrepancy', 'restart', "
                         "'missed pulses'] else 'OFF' }}")}});

    // The status is worth most while the device is away: it needs only the bridge.
    QJsonArray states;
    // An enum sensor accepts no value outside its options, so a state that can be published needs
    // its name in this list.
    for (const DeviceState s :
         {DeviceState::Closed, DeviceState::Connecting, DeviceState::Online, DeviceState::Silent,
          DeviceState::Refused, DeviceState::Unreachable})
        states.append(QString::fromLatin1(stateName(s)));
    const QString status = text(topics.status);
    add("sensor", QStringLiteral("status"), QStringLiteral("Status"),
        {{QStringLiteral("state_topic"), status},
         {QStringLiteral("value_template"), QStringLiteral("{{ value_json.state }}")},
         {QStringLiteral("device_class"), QStringLiteral("enum")},
         {QStringLiteral("options"), states},
         {QStringLiteral("entity_category"), QStringLiteral("diagnostic")},
         {QStringLiteral("availability"), bridgeOnly}});
    // Has no availability of its own and so goes unavailable with the device, unlike the status
    // and the reconnects, which stay readable while it is away.
    add("sensor", QStringLiteral("reply_time"), QStringLiteral("Reply time"),
        {{QStringLiteral("state_topic"), status},
         {QStringLiteral("value_template"), QStringLiteral("{{ value_json.reply_time_ms }}")},
         {QStringLiteral("unit_of_measurement"), QStringLiteral("ms")},
         {QStringLiteral("device_class"), QStringLiteral("duration")},
         {QStringLiteral("state_class"), QStringLiteral("measurement")},
         {QStringLiteral("entity_category"), QStringLiteral("diagnostic")}});
    add("sensor", QStringLiteral("reconnects"), QStringLiteral("Reconnects"),
        {{QStringLiteral("state_topic"), status},
         {QStringLiteral("value_template"), QStringLiteral("{{ value_json.reconnects }}")},
         {QStringLiteral("state_class"), QStringLiteral("total_increasing")},
         {QStringLiteral("entity_category"), QStringLiteral("diagnostic")},
         {QStringLiteral("availability"), bridgeOnly}});
    return discovered;
}

Discovered bridgeDiscovery(const BridgeTopics &bridge)
{
    const QString id = bridgeIdentifier(bridge);
    Discovered discovered;
    // The start "bridge/" is what entityTopic tests to tell the bridge from a device, so the two
    // must change together.
    discovered.node = QStringLiteral("bridge/") + topicLevel(bridge.bridgeId);
    discovered.shared = {
        {QStringLiteral("device"),
         QJsonObject{{QStringLiteral("identifiers"), QJsonArray{id}},
                     {QStringLiteral("name"), QStringLiteral("karvexd ") + bridge.bridgeId},
                     {QStringLiteral("manufacturer"), QStringLiteral("karvex12")},
                     {QStringLiteral("model"), QStringLiteral("karvexd")},
                     {QStringLiteral("sw_version"), QStringLiteral(KARVEX_VERSION)}}},
        {QStringLiteral("origin"), origin()},
        {QStringLiteral("qos"), 1}};
    // No availability: offline is this sensor's own "off".
    discovered.components.push_back(
        {"binary_sensor",
         QStringLiteral("connectivity"),
         {{QStringLiteral("name"), QStringLiteral("Broker connection")},
          {QStringLiteral("unique_id"), id + QStringLiteral("_connectivity")},
          {QStringLiteral("state_topic"), text(bridge.bridgeState)},
          {QStringLiteral("payload_on"), QStringLiteral("online")},
          {QStringLiteral("payload_off"), QStringLiteral("offline")},
          {QStringLiteral("device_class"), QStringLiteral("connectivity")},
          {QStringLiteral("entity_category"), QStringLiteral("diagnostic")}}});
    return discovered;
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Input 0 of "pump" under the prefix "homeassistant" gets
// "homeassistant/binary_sensor/pump/input_0/config"; a bridge "plant" gets
// "homeassistant/binary_sensor/bridge/plant/config". A second bridge component would land on that
// same topic.
QByteArray entityTopic(const BridgeTopics &bridge, const Discovered &discovered,
                       const Component &component)
{
    // The bridge's one entity needs no object level of its own.
    const bool bridgeItself = discovered.node.startsWith(QStringLiteral("bridge/"));
    return bridge.discoveryPrefix + '/' + component.platform + '/' +
           (bridgeItself ? discovered.node : discovered.node + u'/' + component.object).toUtf8() +
           "/config";
}

QByteArray deviceTopic(const BridgeTopics &bridge, const Discovered &discovered)
{
    return bridge.discoveryPrefix + "/device/" + discovered.node.toUtf8() + "/config";
}

std::vector<Retained> messagesOf(const BridgeTopics &bridge, const Discovered &discovered,
                                 DiscoveryForm form)
{
    std::vector<Retained> messages;
    if (form == DiscoveryForm::Device) {
        QJsonObject all = discovered.shared;
        QJsonObject components;
        // The platform, which the entity form tells by its topic, has to be written into each
        // component here, since they all share one topic.
        for (const Component &component : discovered.components) {
            QJsonObject config = component.config;
            config.insert(QStringLiteral("platform"), QLatin1String(component.platform));
            components.insert(component.object, config);
        }
        all.insert(QStringLiteral("components"), components);
        messages.push_back({deviceTopic(bridge, discovered), compact(all)});
        return messages;
    }
    for (const Component &component : discovered.components) {
        QJsonObject config = component.config;
        // What the device form shares, each entity carries; its own availability stays.
        for (auto it = discovered.shared.begin(); it != discovered.shared.end(); ++it) {
            if (!config.contains(it.key()))
                config.insert(it.key(), it.value());
        }
        // The mode came from the shared options and belongs to their list of two topics. The test
        // looks at the component, not at the merged config, which by now has an availability for
        // every entity of a device.
        if (component.config.contains(QStringLiteral("availability")))
            config.remove(QStringLiteral("availability_mode"));
        messages.push_back({entityTopic(bridge, discovered, component), compact(config)});
    }
    return messages;
}

// Uses the same topic helpers as messagesOf, in the same order, so the two lists match entry by
// entry.
std::vector<QByteArray> topicsOf(const BridgeTopics &bridge, const Discovered &discovered,
                                 DiscoveryForm form)
{
    if (form == DiscoveryForm::Device)
        return {deviceTopic(bridge, discovered)};
    std::vector<QByteArray> topics;
    for (const Component &component : discovered.components)
        topics.push_back(entityTopic(bridge, discovered, component));
    return topics;
}

} // namespace

std::vector<Retained> discoveryMessages(const BridgeTopics &bridge, const DeviceConfig &device,
                                        DiscoveryForm form)
{
    return messagesOf(bridge, deviceDiscovery(bridge, device), form);
}

// The topics depend on the configuration: turning readOnly on moves the outputs from "switch" to
// "binary_sensor" and drops the buttons. To find what was published before a change, pass the
// device as it was then.
std::vector<QByteArray> discoveryTopics(const BridgeTopics &bridge, const DeviceConfig &device,
                                        DiscoveryForm form)
{
    return topicsOf(bridge, deviceDiscovery(bridge, device), form);
}

std::vector<Retained> bridgeDiscoveryMessages(const BridgeTopics &bridge, DiscoveryForm form)
{
    return messagesOf(bridge, bridgeDiscovery(bridge), form);
}

std::vector<QByteArray> bridgeDiscoveryTopics(const BridgeTopics &bridge, DiscoveryForm form)
{
    return topicsOf(bridge, bridgeDiscovery(bridge), form);
}

} // namespace karvex::bridge
