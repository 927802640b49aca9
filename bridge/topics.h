// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "channels.h"
#include "config.h"

#include <QByteArray>
#include <QByteArrayView>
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
    bool discovery = true;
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
    // What the bridge subscribes to for the device's commands; none for a read-only device.
    std::vector<QByteArray> commandFilters;
};

DeviceTopics deviceTopics(const BridgeTopics &bridge, const DeviceConfig &device);

// A retained message of the bridge's: a state, an availability or a discovery config.
struct Retained
{
    QByteArray topic;
    QByteArray payload;
};

// Home Assistant's discovery configs of a device, each retained under
// "<prefix>/<component>/<device>/<object>/config".
std::vector<Retained> discoveryMessages(const BridgeTopics &bridge, const DeviceConfig &device);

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
    std::int32_t mask = 0;

    friend bool operator==(const Command &, const Command &) = default;
};

// A channel as topics and the device write it: "0" .. "11", decimal, no sign, no leading zero.
std::optional<unsigned> channelNumber(QByteArrayView text);

// The command, or why it is none (the topic's rest or the payload not fitting).
std::variant<Command, QString> parseCommand(QByteArrayView rest, QByteArrayView payload);

} // namespace karvex::bridge
