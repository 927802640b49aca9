// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "channels.h"

#include <QString>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace karvex::bridge {

// What is wrong with a configuration file, as "FILE:LINE:COLUMN: what is wrong".
class ConfigError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// How Home Assistant shows one channel; empty means its default.
struct ChannelLook
{
    QString name;
    QString deviceClass;
    QString icon;
    // Counters only: Home Assistant's unit and state class, and the factor from pulses to the unit
    // (the published count stays raw).
    QString unit;
    QString stateClass;
    double scale = 1;

    friend bool operator==(const ChannelLook &, const ChannelLook &) = default;
};

struct DeviceConfig
{
    QString name;
    QString host;
    quint16 port = 0;
    bool udp = false;
    quint16 localPort = 0;
    // As the wire carries it; read from password_file, never written anywhere.
    std::string password;
    int intervalMs = 500;
    int timeoutMs = 2000;
    bool outputs = true;
    // Ascending, each once.
    std::vector<unsigned> counters;
    bool readOnly = false;
    // Counter n counts the rising edges of input n: pulses missed between polls are told.
    bool countsInputEdges = false;
    // After a restart of the device, the outputs last proven are switched on again.
    bool restoreOutputs = false;
    // Home Assistant's name of the device (default: `name`), and of each channel.
    QString displayName;
    std::array<ChannelLook, kChannelCount> inputLooks;
    std::array<ChannelLook, kChannelCount> outputLooks;
    std::array<ChannelLook, kChannelCount> counterLooks;
    // Served over Modbus under this unit id (1 ... 247) on `modbusListen`; 0: not served.
    int modbusUnit = 0;
    QString modbusListen;

    friend bool operator==(const DeviceConfig &, const DeviceConfig &) = default;
};

struct MqttConfig
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 1883;
    QString clientId;
    QString username;
    std::string password;
    bool hasPassword = false;
    QString baseTopic = QStringLiteral("karvex");
    bool discovery = true;
    // One retained config per device with its components, or one per entity for installations
    // older than Home Assistant 2024.11.
    enum class DiscoveryForm
    {
        Device,
        Entity
    };
    DiscoveryForm discoveryForm = DiscoveryForm::Device;
    // What a device's readings are published as: the state message, a topic per channel, or both.
    enum class Topics
    {
        Both,
        State,
        Channels
    };
    Topics topics = Topics::Both;
    QString discoveryPrefix = QStringLiteral("homeassistant");
    bool tls = false;
    QString cafile;
    QString certfile;
    QString keyfile;
    // MQTT 5 unless the broker only speaks 3.1.1.
    bool v5 = true;
    int keepAliveSeconds = 30;

    friend bool operator==(const MqttConfig &, const MqttConfig &) = default;
};

struct ModbusConfig
{
    // "ADDRESS:PORT" each; none: no Modbus server. A device names its own (the first by default).
    std::vector<QString> listen;
    bool writable = false;
    int idleTimeoutS = 60;
    int maxClients = 64;

    friend bool operator==(const ModbusConfig &, const ModbusConfig &) = default;
};

struct SparkplugConfig
{
    // Both empty: no Sparkplug edge node.
    QString groupId;
    QString edgeNodeId;

    bool enabled() const { return !groupId.isEmpty(); }
    friend bool operator==(const SparkplugConfig &, const SparkplugConfig &) = default;
};

// Two or more karvexd for one site, one of them active ([standby]); off when not configured.
struct StandbyConfig
{
    bool enabled = false;
    // How long the broker holds an instance's will after its connection ends (MQTT 5).
    int willDelaySeconds = 5;

    friend bool operator==(const StandbyConfig &, const StandbyConfig &) = default;
};

struct BridgeConfig
{
    QString bridgeId;
    // Tells apart the karvexd that share one bridge_id; the host name unless given.
    QString instance;
    MqttConfig mqtt;
    StandbyConfig standby;
    // "ADDRESS:PORT" of the metrics endpoint; empty: none.
    QString metricsListen = QStringLiteral("127.0.0.1:9842");
    ModbusConfig modbus;
    SparkplugConfig sparkplug;
    std::vector<DeviceConfig> devices;
};

inline constexpr const char *kDefaultConfigPath = "/etc/karvex/karvexd.toml";

// Reads and checks the whole file, the password files it names included. Throws ConfigError.
// A relative password file is looked up in `credentialsDir` when one is given (systemd's
// LoadCredential=), else beside the configuration file.
BridgeConfig loadConfig(const QString &path, const QString &credentialsDir);

// The host name, as the default bridge_id; "karvexd" when it cannot be had or does not fit.
QString defaultBridgeId();

} // namespace karvex::bridge
