// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicemodel.h"
#include "mqttclient.h"
#include "topics.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonValue>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace karvex::bridge {

class BridgedDevice;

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
                 bool retained, const MessageProperties &properties = {});

private:
    struct Asked
    {
        QByteArray command;
        QByteArray payload;
        QJsonValue id;
        // MQTT 5's request and response: where else to answer, and with what.
        QByteArray responseTopic;
        QByteArray correlationData;
    };

    void stateChanged(const DeviceModel &, const StateChange &change) override;
    void changed(const DeviceModel &, const Change &change) override;
    void eventFound(const DeviceModel &, const Event &event) override;
    void commandDone(const DeviceModel &, const CommandResult &result) override;
    void replyRead(const DeviceModel &, const Reply &, bool changed) override;

    void publish(const QByteArray &topic, const QByteArray &payload, bool retain = true);
    void publishChannel(Channel channel);
    void publishStatus();
    void publishState();
    // Whether this session has read everything the state message holds.
    bool readAll() const;
    void answer(const Asked &asked, const char *result, const QString &reason = {});
    void finished(const Asked &asked, const CommandResult &result);
    // The other discovery form's configs, emptied once: a switch of form leaves no entity twice.
    void clearOtherForm();
    // Limited by the place it is called from, as logLine is.
    void log(const QString &text, const char *file = __builtin_FILE(),
             int site = __builtin_LINE()) const;

    BridgedDevice &m_device;
    BridgeTopics m_bridge;
    DeviceTopics m_topics;
    MqttClient &m_mqtt;
    bool m_stateComplete = false;
    bool m_otherFormCleared = false;
    qint64 m_statusSentUs = 0;
    bool m_statusHasReplyTime = false;
    // This reply's changes, for the state message that follows it.
    std::vector<Change> m_changes;
    std::map<std::uint64_t, Asked> m_asked;
    // Results told while a command is being sent: its own may be one (a clear's).
    bool m_sending = false;
    std::vector<CommandResult> m_early;
};

} // namespace karvex::bridge
