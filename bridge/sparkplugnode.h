// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"
#include "consumer.h"
#include "devicemodel.h"
#include "mqttclient.h"
#include "serveddevice.h"
#include "sparkplugpayload.h"
#include "throttledlog.h"

#include <QObject>

#include <map>

namespace karvex::bridge {

// The metrics of one device, each under a fixed index: its alias is the device's base plus it.
namespace sparkplug {
inline constexpr std::uint64_t kInputsIndex = 0;     // "Inputs/0" ... "Inputs/11"
inline constexpr std::uint64_t kOutputsIndex = 12;   // "Outputs/0" ... "Outputs/11"
inline constexpr std::uint64_t kMaskIndex = 24;      // "Outputs/Mask"
inline constexpr std::uint64_t kCountersIndex = 25;  // "Counters/0" ... "Counters/11"
inline constexpr std::uint64_t kLoadErrorIndex = 37; // "Load Error"
inline constexpr std::uint64_t kStatusIndex = 38;    // "Status"
inline constexpr std::uint64_t kAliasStride = 64;
inline constexpr std::uint64_t kRebirthAlias = 1;

// A device's birth: every metric by name and alias, values read in this session (others null).
std::vector<Metric> birthMetrics(const DeviceModel &model, const DeviceConfig &config,
                                 std::uint64_t aliasBase);
// What one change becomes: the metric (by alias), and the mask after it where that is known.
std::vector<Metric> changeMetrics(const DeviceModel &model, const Change &change,
                                  std::uint64_t aliasBase);
// The request a DCMD metric asks for, if it is one this device takes.
std::optional<Request> commandRequest(const Metric &metric, const DeviceConfig &config,
                                      std::uint64_t aliasBase);
} // namespace sparkplug

// A Sparkplug B edge node on its own MQTT connection: NBIRTH and NDEATH (its will) with bdSeq,
// a DBIRTH per device that is up and a DDEATH when it goes down, DDATA per reply that changed
// something, seq 0-255 across every message of the node; Rebirth on NCMD; DCMD writes the outputs
// through the model.
class SparkplugNode : public QObject, public Consumer, private ModelListener
{
    Q_OBJECT

public:
    SparkplugNode(SparkplugConfig config, const MqttConfig &broker, QObject *parent = nullptr);
    ~SparkplugNode() override;

    void deviceAdded(BridgedDevice &device) override;
    void deviceRemoved(BridgedDevice &device) override;
    void stopping() override;
    void addDevice(ServedDevice device);
    void removeDevice(const DeviceModel &model);
    // "spBv1.0/<group>/<TYPE>/<node>" with "/<device>" when one is given.
    QByteArray topic(const char *type, const QString &device = {}) const;

private:
    struct Device
    {
        ServedDevice served;
        std::uint64_t aliasBase = 0;
        bool born = false;
        std::vector<sparkplug::Metric> pending;
    };

    void onConnected();
    void onDisconnected();
    void onMessage(const QByteArray &topic, const QByteArray &payload, bool retained);
    void birth();
    void deviceBirth(Device &device);
    void deviceDeath(Device &device);
    void send(const QByteArray &topic, std::vector<sparkplug::Metric> metrics);
    QByteArray deathPayload() const;
    void command(Device &device, const sparkplug::Payload &payload);

    void stateChanged(const DeviceModel &model, const StateChange &change) override;
    void changed(const DeviceModel &model, const Change &change) override;
    void replyRead(const DeviceModel &model, const Reply &reply, bool changed) override;

    SparkplugConfig m_config;
    MqttConfig m_broker;
    MqttClient m_mqtt;
    std::map<const DeviceModel *, Device> m_devices;
    std::uint64_t m_nextAliasBase = sparkplug::kAliasStride;
    std::uint64_t m_bdSeq = 0;
    std::uint64_t m_seq = 0;
    bool m_hadSession = false;
    ThrottledLog m_badCommands{QStringLiteral("bad commands")};
};

} // namespace karvex::bridge
