// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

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
    QString discoveryPrefix = QStringLiteral("homeassistant");
    bool tls = false;
    QString cafile;
    QString certfile;
    QString keyfile;

    friend bool operator==(const MqttConfig &, const MqttConfig &) = default;
};

struct BridgeConfig
{
    QString bridgeId;
    MqttConfig mqtt;
    // "ADDRESS:PORT" of the metrics endpoint; empty: none.
    QString metricsListen = QStringLiteral("127.0.0.1:9842");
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
