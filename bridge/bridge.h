// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "bridgeddevice.h"
#include "config.h"
#include "consumer.h"
#include "metrics.h"
#include "mqttclient.h"
#include "mqttdevice.h"
#include "pollscheduler.h"
#include "topics.h"

#include <QObject>

#include <map>
#include <memory>

namespace karvex::bridge {

// The daemon: every device of the configuration bridged to the broker and the metrics, the
// configuration read again on request with only what changed touched, and a clean stop.
class Bridge : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kStopDeadline{2};

    Bridge(QString configPath, QString credentialsDir, QObject *parent = nullptr);
    ~Bridge() override;

    // Reads the file and starts everything. Throws ConfigError for a bad file, and
    // std::runtime_error when the metrics address cannot be had.
    void start();
    // Reads the file again: devices added, changed or removed, the others left running. A bad
    // file changes nothing and is logged with why.
    void reload();
    // Every device offline, the bridge offline, the broker let go of; finished() then.
    void stop();
    Metrics &metrics() { return m_metrics; }

signals:
    void finished();

private:
    enum class AfterStop
    {
        Nothing,
        Restart,
        Finish
    };

    void apply(BridgeConfig next, bool initial);
    void applyDevices(const BridgeConfig &next, const BridgeTopics &nextTopics, bool initial);
    struct Bridged
    {
        std::unique_ptr<BridgedDevice> device;
        std::unique_ptr<MqttDevice> mqtt;
    };

    BridgedDevice *addDevice(const DeviceConfig &config, const BridgeTopics &topics);
    void removeDevice(Bridged &bridged);
    void onBrokerConnected();
    void onBrokerDisconnected(const QString &reason, bool wasConnected,
                              std::chrono::seconds retryIn);
    void onMessage(const QByteArray &topic, const QByteArray &payload, bool retained);
    void onStopped();
    void clearRetained(const std::vector<QByteArray> &topics);

    QString m_path;
    QString m_credentialsDir;
    BridgeConfig m_config;
    BridgeTopics m_topics;
    MqttClient m_mqtt;
    Metrics m_metrics;
    PollScheduler m_polls;
    std::map<QByteArray, Bridged> m_devices;
    // Every part that listens to the devices' models besides MQTT, which the bridge drives.
    std::vector<Consumer *> m_consumers;
    AfterStop m_afterStop = AfterStop::Nothing;
    bool m_stopping = false;
};

} // namespace karvex::bridge
