// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicemodel.h"
#include "topics.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>

#include <cstdint>
#include <map>

namespace karvex::bridge {

class BridgedDevice;
class MqttClient;

// One device on the broker: its topics, published from what its model tells (each channel as it
// changes, one state message per reply, its status and availability, its events), and its
// command topics, carried out through the device with a result for each.
class MqttDevice final : public ModelListener
{
public:
    MqttDevice(BridgedDevice &device, const BridgeTopics &bridge, MqttClient &mqtt);
    ~MqttDevice() override;
    MqttDevice(const MqttDevice &) = delete;
    MqttDevice &operator=(const MqttDevice &) = delete;

    const DeviceTopics &topics() const { return m_topics; }
    BridgedDevice &device() { return m_device; }
    // Everything retained again, for a broker that has (re)connected: discovery when it is on,
    // the availability, the status and every state read in this session.
    void publishAll();
    void publishDiscovery();
    // A message on one of the device's command topics; `rest` is the topic after its prefix.
    void command(QByteArrayView rest, const QByteArray &topic, const QByteArray &payload,
                 bool retained);

private:
    struct Asked
    {
        QByteArray command;
        QByteArray payload;
    };

    void stateChanged(const DeviceModel &, const StateChange &change) override;
    void changed(const DeviceModel &, const Change &change) override;
    void event(const DeviceModel &, const Event &event) override;
    void commandDone(const DeviceModel &, const CommandResult &result) override;
    void replyRead(const DeviceModel &, const Reply &, bool changed) override;

    void publish(const QByteArray &topic, const QByteArray &payload, bool retain = true);
    void publishChannel(Channel channel);
    void publishStatus();
    void publishState();
    // Whether this session has read everything the state message holds.
    bool readAll() const;
    void answer(const QByteArray &command, const QByteArray &payload, const char *result,
                const QString &reason = {});
    void log(const QString &text) const;

    BridgedDevice &m_device;
    BridgeTopics m_bridge;
    DeviceTopics m_topics;
    MqttClient &m_mqtt;
    bool m_stateComplete = false;
    // This reply's changes, for the state message that follows it.
    QJsonArray m_changes;
    std::map<std::uint64_t, Asked> m_asked;
};

} // namespace karvex::bridge
