// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"
#include "devicemodel.h"
#include "devicesession.h"
#include "modelfeed.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace karvex::bridge {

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

// How long the polls' inputs replies took, as Prometheus's histogram counts them.
struct ReplyHistogram
{
    // From a reply on loopback (well under a millisecond) to a device that barely answers.
    static constexpr std::array<double, 13> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,    0.25,  0.5,    1,     2.5,  5};
    std::array<std::uint64_t, kBounds.size()> counts{}; // each bucket on its own
    std::uint64_t count = 0;
    double sum = 0;
    double last = 0; // the newest, once count > 0

    void observe(double seconds);
};

// One device of the bridge: its session, its model, its poll. Every consumer reads the model and
// commands through command(); this part only keeps the session going and says in the log what
// the model learnt.
class BridgedDevice : public QObject, private ModelListener
{
    Q_OBJECT

public:
    explicit BridgedDevice(DeviceConfig config, QObject *parent = nullptr);
    ~BridgedDevice() override;

    // Opens the session, and tries again by the reconnect rule until it is open.
    void open();
    // One poll: the inputs, the outputs and the counters asked for, while the session is up.
    void poll();
    const DeviceConfig &config() const { return m_config; }
    DeviceModel &model() { return m_model; }
    const DeviceModel &model() const { return m_model; }
    // Sends the command through the model; its id, whose result comes to the model's listeners,
    // or nothing when the device has no session now. Never throws.
    std::optional<std::uint64_t> command(const Request &request);
    std::uint64_t reconnects() const { return m_reconnects; }
    // Why polls came to nothing: one that could not be sent, a session that ended, a silence.
    enum class PollError : std::uint8_t
    {
        Send,
        SessionEnded,
        Silence
    };
    static constexpr std::array<const char *, 3> kPollErrorNames{"send", "session_ended",
                                                                 "silence"};
    const std::array<std::uint64_t, 3> &pollErrors() const { return m_pollErrors; }
    // From each poll's send to its inputs reply.
    const ReplyHistogram &replyDurations() const { return m_replyDurations; }

private:
    void pollNow();
    void onClosed(const SessionEnd &end);
    void onOpenFailed(const QString &message);
    void logCannotConnect(const QString &reason);
    // Limited by the place it is called from, as logLine is.
    void log(const QString &text, const char *file = __builtin_FILE(),
             int site = __builtin_LINE()) const;

    void stateChanged(const DeviceModel &, const StateChange &change) override;
    void eventFound(const DeviceModel &, const Event &event) override;
    void replyRead(const DeviceModel &model, const Reply &reply, bool changed) override;

    DeviceConfig m_config;
    ConfiguredSettings m_settings;
    DeviceSession m_session;
    DeviceModel m_model;
    ModelFeed m_feed;
    QTimer m_connectTimeout;
    // A poll's requests: the inputs, the outputs when read, the counters read.
    std::vector<Request> m_poll;
    qint64 m_pollSentUs = 0;
    bool m_pollAnswered = true;
    ReplyHistogram m_replyDurations;
    std::uint64_t m_reconnects = 0;
    std::array<std::uint64_t, 3> m_pollErrors{};
    QString m_lastFailure;
};

} // namespace karvex::bridge
