// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "channels.h"
#include "config.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>

#include <array>
#include <optional>
#include <variant>
#include <vector>

namespace karvex::bridge {

// The topics the bridge itself publishes and listens to.
struct BridgeTopics
{
    QByteArray base;
    // "<base>/bridge/<bridge_id>/state": online, offline as the will and on a clean stop.
    QByteArray bridgeState;
    // The bridge_id, for the bridge's own device in Home Assistant.
    QString bridgeId;
    bool discovery = true;
    MqttConfig::DiscoveryForm discoveryForm = MqttConfig::DiscoveryForm::Device;
    MqttConfig::Topics topics = MqttConfig::Topics::Both;
    QByteArray discoveryPrefix;
    // Home Assistant's own birth and will.
    QByteArray haStatus;

    friend bool operator==(const BridgeTopics &, const BridgeTopics &) = default;
};

BridgeTopics bridgeTopics(const BridgeConfig &config);

// One device's topics, made once: every publish is of one of these.
struct DeviceTopics
{
    // "<base>/<name>/"
    QByteArray prefix;
    QByteArray availability;
    // Retained JSON: the model's state with its time and reason.
    QByteArray status;
    // Not retained: what the model inferred (a restart, a discrepancy, missed pulses), and the
    // result of each command.
    QByteArray event;
    QByteArray result;
    QByteArray state;
    QByteArray loadError;
    std::array<QByteArray, kChannelCount> input;
    std::array<QByteArray, kChannelCount> output;
    std::array<QByteArray, kChannelCount> counter;
    // What the bridge subscribes to for the device's commands, a read-only device's too (each
    // answered that it takes none).
    std::vector<QByteArray> commandFilters;
};

DeviceTopics deviceTopics(const BridgeTopics &bridge, const DeviceConfig &device);

// A retained message of the bridge's: a state, an availability or a discovery config.
struct Retained
{
    QByteArray topic;
    QByteArray payload;
};

// Whether the device's readings go out one topic a channel, and as the state message.
bool publishesChannels(const BridgeTopics &bridge);
bool publishesState(const BridgeTopics &bridge);

// Every topic the bridge keeps a retained message of for the device (discovery included while it
// is on), so that a device removed or changed leaves nothing behind that it no longer publishes.
std::vector<QByteArray> retainedTopics(const BridgeTopics &bridge, const DeviceConfig &device);

// A command for a device, read from the rest of its topic (after "<base>/<name>/") and its
// payload.
struct Command
{
    enum class Kind
    {
        SwitchOutput,
        SetOutputs,
        ClearCounter,
        ClearLoadError
    };
    Kind kind = Kind::SwitchOutput;
    unsigned channel = 0;
    bool on = false;
    // SwitchOutput: the other way from the output as last read.
    bool toggle = false;
    std::int32_t mask = 0;

    friend bool operator==(const Command &, const Command &) = default;
};

// A channel as topics and the device write it: "0" .. "11", decimal, no sign, no leading zero.
std::optional<unsigned> channelNumber(QByteArrayView text);

// Payloads longer than this are refused unread.
inline constexpr qsizetype kMaxCommandPayload = 1024;

// A command as read from its topic and payload: the command, or why there is none; and the id
// a JSON payload gave, for its result to repeat (null when none).
struct ParsedCommand
{
    std::variant<Command, QString> command;
    QJsonValue id;
};

// Outputs: ON, OFF, TOGGLE, true, false, 1, 0 in any case, or {"state": one of those, "id": ...}.
// All outputs: a hexadecimal mask "0" to "FFF", or {"mask": "0A5" or 165, "id": ...}. Clears: any
// payload, {"id": ...} read for its id.
ParsedCommand parseCommand(QByteArrayView rest, QByteArrayView payload);

// The payload as a log or a result shows it: at most 40 bytes, what does not print escaped.
QString shownPayload(QByteArrayView payload);

} // namespace karvex::bridge
