// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "topics.h"

#include "homeassistant.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <optional>

namespace karvex::bridge {

namespace {

QByteArray number(std::size_t n)
{
    return QByteArray::number(qulonglong(n));
}

} // namespace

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

BridgeTopics bridgeTopics(const BridgeConfig &config)
{
    BridgeTopics topics;
    topics.base = config.mqtt.baseTopic.toUtf8();
    topics.bridgeState = topics.base + "/bridge/" + config.bridgeId.toUtf8() + "/state";
    topics.bridgeId = config.bridgeId;
    topics.discovery = config.mqtt.discovery;
    topics.discoveryForm = config.mqtt.discoveryForm;
    topics.topics = config.mqtt.topics;
    topics.discoveryPrefix = config.mqtt.discoveryPrefix.toUtf8();
    topics.haStatus = topics.discoveryPrefix + "/status";
    return topics;
}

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
    topics.commandFilters = {topics.prefix + "output/+/set", topics.prefix + "outputs/set",
                             topics.prefix + "counter/+/clear", topics.prefix + "load_error/clear"};
    return topics;
}

bool publishesChannels(const BridgeTopics &bridge)
{
    return bridge.topics != MqttConfig::Topics::State;
}

bool publishesState(const BridgeTopics &bridge)
{
    return bridge.topics != MqttConfig::Topics::Channels;
}

std::vector<QByteArray> retainedTopics(const BridgeTopics &bridge, const DeviceConfig &device)
{
    const DeviceTopics topics = deviceTopics(bridge, device);
    std::vector<QByteArray> all{topics.availability, topics.status};
    if (publishesState(bridge))
        all.push_back(topics.state);
    if (publishesChannels(bridge)) {
        all.push_back(topics.loadError);
        all.insert(all.end(), topics.input.begin(), topics.input.end());
        all.insert(all.end(), topics.output.begin(), topics.output.end());
        for (const unsigned i : device.counters)
            all.push_back(topics.counter[i]);
    }
    if (bridge.discovery) {
        const std::vector<QByteArray> discovery =
            discoveryTopics(bridge, device, bridge.discoveryForm);
        all.insert(all.end(), discovery.begin(), discovery.end());
    }
    return all;
}

namespace {

// ON, OFF, TOGGLE, true, false, 1, 0, in any case.
std::optional<Command> switchWord(QByteArrayView word)
{
    Command command;
    const QByteArray lower = word.toByteArray().toLower();
    if (lower == "on" || lower == "true" || lower == "1")
        command.on = true;
    else if (lower == "toggle")
        command.toggle = true;
    else if (!(lower == "off" || lower == "false" || lower == "0"))
        return std::nullopt;
    return command;
}

QString notASwitch(const QString &what)
{
    return QStringLiteral("%1 is not ON, OFF, TOGGLE, true, false, 1 or 0").arg(what);
}

QString notAMask(const QString &what)
{
    return QStringLiteral("%1 is no hexadecimal mask from 0 to FFF").arg(what);
}

// The JSON object of a payload that is one ('{' first), or why it is none.
std::variant<QJsonObject, QString, std::monostate> jsonObject(QByteArrayView payload)
{
    if (!payload.startsWith('{'))
        return std::monostate();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QStringLiteral("the payload is no JSON object: %1 at byte %2")
            .arg(error.errorString())
            .arg(error.offset);
    return document.object();
}

// An id is a string of up to 128 characters or an integer: what a client can match its result by.
std::optional<QString> badId(const QJsonValue &id)
{
    if (id.isString() && id.toString().size() <= 128)
        return std::nullopt;
    if (id.isDouble() && id.toDouble() == double(id.toInteger()) &&
        std::abs(id.toDouble()) < 9007199254740992.0)
        return std::nullopt;
    return QStringLiteral("'id' must be a string of up to 128 characters or an integer");
}

std::optional<QString> unknownKey(const QJsonObject &object, const char *known)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() != u"id" && it.key() != QLatin1String(known))
            return QStringLiteral("unknown key '%1'").arg(it.key().left(40));
    }
    return std::nullopt;
}

std::variant<Command, QString> switchCommand(Command command, QByteArrayView text,
                                             QByteArrayView payload, const QJsonObject *object)
{
    std::optional<Command> word;
    if (!object) {
        word = switchWord(text);
        if (!word)
            return notASwitch(QStringLiteral("the payload ") + shownPayload(payload));
    } else {
        if (const auto why = unknownKey(*object, "state"))
            return *why;
        const QJsonValue state = object->value(QStringLiteral("state"));
        if (state.isBool())
            word = switchWord(state.toBool() ? "true" : "false");
        else if (state.isString())
            word = switchWord(state.toString().toUtf8());
        else if (state.isDouble() && (state.toDouble() == 0 || state.toDouble() == 1))
            word = switchWord(state.toDouble() == 1 ? "1" : "0");
        if (!word)
            return notASwitch(QStringLiteral("'state'"));
    }
    command.kind = Command::Kind::SwitchOutput;
    command.on = word->on;
    command.toggle = word->toggle;
    return command;
}

std::variant<Command, QString> maskCommand(Command command, QByteArrayView text,
                                           QByteArrayView payload, const QJsonObject *object)
{
    const auto hexMask = [](QByteArrayView hex) {
        return hex.size() >= 1 && hex.size() <= 3
                   ? hex_value(std::string_view(hex.data(), std::size_t(hex.size())))
                   : std::nullopt;
    };
    std::optional<std::int32_t> mask;
    if (!object) {
        mask = hexMask(text);
        if (!mask)
            return notAMask(QStringLiteral("the payload ") + shownPayload(payload));
    } else {
        if (const auto why = unknownKey(*object, "mask"))
            return *why;
        const QJsonValue value = object->value(QStringLiteral("mask"));
        // A number in JSON is decimal; the text form stays hexadecimal.
        if (value.isString())
            mask = hexMask(value.toString().toLatin1());
        else if (value.isDouble() && value.toDouble() >= 0 && value.toDouble() <= 0xfff &&
                 value.toDouble() == double(value.toInt()))
            mask = value.toInt();
        if (!mask)
            return QStringLiteral("'mask' must be a hexadecimal text \"0\" to \"FFF\" or a "
                                  "number from 0 to 4095");
    }
    command.kind = Command::Kind::SetOutputs;
    command.mask = *mask;
    return command;
}

} // namespace

QString shownPayload(QByteArrayView text)
{
    constexpr qsizetype kShown = 40;
    QString result;
    for (const char ch : text.first(std::min(text.size(), kShown))) {
        const auto byte = static_cast<unsigned char>(ch);
        result += byte >= 0x20 && byte < 0x7f
                      ? QString(QChar(ch))
                      : QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return u'\'' + result + (text.size() > kShown ? QStringLiteral("...'") : QStringLiteral("'"));
}

ParsedCommand parseCommand(QByteArrayView rest, QByteArrayView payload)
{
    std::vector<QByteArrayView> levels;
    for (qsizetype from = 0;;) {
        const qsizetype slash = rest.indexOf('/', from);
        levels.push_back(rest.sliced(from, (slash < 0 ? rest.size() : slash) - from));
        if (slash < 0)
            break;
        from = slash + 1;
    }
    const bool switchOne = levels.size() == 3 && levels[0] == "output" && levels[2] == "set";
    const bool setAll = levels.size() == 2 && levels[0] == "outputs" && levels[1] == "set";
    const bool clearCounter = levels.size() == 3 && levels[0] == "counter" && levels[2] == "clear";
    const bool clearLoadError =
        levels.size() == 2 && levels[0] == "load_error" && levels[1] == "clear";
    if (!switchOne && !setAll && !clearCounter && !clearLoadError)
        return {QStringLiteral("no such command"), {}};
    std::optional<unsigned> channel;
    if (switchOne || clearCounter) {
        channel = channelNumber(levels[1]);
        if (!channel)
            return {QStringLiteral("no %1 %2 (0 to 11)")
                        .arg(switchOne ? QStringLiteral("output") : QStringLiteral("counter"),
                             shownPayload(levels[1])),
                    {}};
    }
    if (payload.size() > kMaxCommandPayload)
        return {QStringLiteral("the payload of %1 bytes is longer than %2")
                    .arg(payload.size())
                    .arg(kMaxCommandPayload),
                {}};
    const QByteArrayView text = payload.trimmed();
    const auto json = jsonObject(text);
    if (const auto *why = std::get_if<QString>(&json))
        return {*why, {}};
    const QJsonObject *object = std::get_if<QJsonObject>(&json);
    QJsonValue id;
    if (object && object->contains(QStringLiteral("id"))) {
        if (const auto why = badId(object->value(QStringLiteral("id"))))
            return {*why, {}};
        id = object->value(QStringLiteral("id"));
    }
    Command command;
    command.channel = channel.value_or(0);
    ParsedCommand parsed{command, id};
    if (clearCounter || clearLoadError) {
        command.kind = clearCounter ? Command::Kind::ClearCounter : Command::Kind::ClearLoadError;
        parsed.command = command;
        if (object) {
            if (const auto why = unknownKey(*object, ""))
                parsed.command = *why;
        }
    } else if (switchOne) {
        parsed.command = switchCommand(command, text, payload, object);
    } else {
        parsed.command = maskCommand(command, text, payload, object);
    }
    return parsed;
}

} // namespace karvex::bridge
