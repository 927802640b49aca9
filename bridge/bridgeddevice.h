// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"
#include "devicesession.h"
#include "metrics.h"
#include "topics.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <chrono>
#include <optional>

namespace karvex::bridge {

class MqttClient;

// A moment as the state messages give it: RFC 3339, local time with its offset, to the
// microsecond ("2027-01-02T21:03:37.200417+01:00").
QString replyTimeText(qint64 usecsSinceEpoch);

// What the session reads of a device's configuration.
class ConfiguredSettings final : public SessionSettings
{
public:
    explicit ConfiguredSettings(const DeviceConfig &config) : m_config(config) {}

    bool udp() const override { return m_config.udp; }
    QString address() const override { return m_config.host; }
    QString port() const override { return QString::number(m_config.port); }
    QString localPort() const override { return QString::number(m_config.localPort); }
    std::string password() const override { return m_config.password; }
    bool autoReconnect() const override { return true; }
    TickJobs tickJobs() const override { return {.goRound = false, .pollInputs = true}; }

private:
    const DeviceConfig &m_config;
};

// One device on the broker: its session, the poll on its own timer, what it last reported, and
// the topics and series that show it. States change only from what the device replies.
class BridgedDevice : public QObject
{
    Q_OBJECT

public:
    BridgedDevice(DeviceConfig config, const BridgeTopics &bridge, MqttClient &mqtt,
                  Metrics &metrics, QObject *parent = nullptr);
    ~BridgedDevice() override;

    // Opens the session, and tries again by the reconnect rule until it is open.
    void open();
    // One poll: the inputs, the outputs and the counters asked for, while the session is up.
    void poll();
    const DeviceConfig &config() const { return m_config; }
    const DeviceTopics &topics() const { return m_topics; }
    // Everything retained again, for a broker that has (re)connected: discovery when it is on,
    // the availability and every state known.
    void publishAll();
    void publishDiscovery();
    // A message on one of the device's command topics; `rest` is the topic after its prefix.
    void command(QByteArrayView rest, const QByteArray &topic, const QByteArray &payload,
                 bool retained);

private:
    struct Known
    {
        std::optional<std::int32_t> inputs;
        std::optional<std::int32_t> outputs;
        std::array<std::optional<std::uint64_t>, kChannelCount> counters;
        std::optional<bool> loadError;
        // The device follows every inputs reply with its load-error report while the error
        // stands: an inputs reply with none since the one before tells that it is gone.
        bool sawInputs = false;
        bool errorSinceInputs = false;
    };

    void pollNow();
    void send(const Request &request);
    void onOpening();
    void onConnected();
    void onClosed(const SessionEnd &end);
    void onOpenFailed(const QString &message);
    void onReply(const SessionReply &reply);
    bool applyMask(std::optional<std::int32_t> &known, std::int32_t mask, bool inputs);
    bool applyCounter(const Reply &reply);
    bool applyLoadError(bool on);
    void setAvailable(bool available, const QString &why);
    void publish(const QByteArray &topic, const QByteArray &payload);
    void publishStateJson();
    void logCannotConnect(const QString &reason);
    // Limited by the place it is called from, as logLine is.
    void log(const QString &text, const char *file = __builtin_FILE(),
             int site = __builtin_LINE()) const;

    DeviceConfig m_config;
    ConfiguredSettings m_settings;
    BridgeTopics m_bridge;
    DeviceTopics m_topics;
    MqttClient &m_mqtt;
    DeviceMetrics m_metrics;
    DeviceSession m_session;
    QTimer m_connectTimeout;
    Request m_readInputs;
    Request m_readOutputs;
    std::vector<Request> m_readCounters;
    Known m_known;
    bool m_available = false;
    bool m_everAvailable = false;
    QElapsedTimer m_heard;
    QElapsedTimer m_pollSent;
    bool m_pollAnswered = true;
    // When the last reply was read, in microseconds since the epoch (UTC).
    qint64 m_lastReplyUs = 0;
    QString m_lastFailure;
};

} // namespace karvex::bridge
