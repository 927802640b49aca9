// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "bridgeddevice.h"

#include "error.h"
#include "guard.h"
#include "log.h"
#include "mqttclient.h"
#include "timetext.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>
#include <ctime>

namespace karvex::bridge {

namespace {

const QByteArray kOn = QByteArrayLiteral("ON");
const QByteArray kOff = QByteArrayLiteral("OFF");

const QByteArray &onOff(bool on)
{
    return on ? kOn : kOff;
}

// A counter's value as the device writes it: decimal digits only.
std::optional<std::uint64_t> countValue(const std::string &text)
{
    std::uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || last != end)
        return std::nullopt;
    return value;
}

qint64 realTimeUs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

QString replyTimeText(qint64 usecsSinceEpoch)
{
    // The project's RFC 3339 form, to the microsecond: a state message's age on the broker is a
    // matter of tenths of a millisecond.
    QString text = timeText(usecsSinceEpoch / 1000);
    const qsizetype offset = text.indexOf(u'.') + 4;
    text.insert(offset, QStringLiteral("%1").arg(usecsSinceEpoch % 1000, 3, 10, QLatin1Char('0')));
    return text;
}

BridgedDevice::BridgedDevice(DeviceConfig config, const BridgeTopics &bridge, MqttClient &mqtt,
                             Metrics &metrics, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_settings(m_config), m_bridge(bridge),
      m_topics(deviceTopics(bridge, m_config)), m_mqtt(mqtt), m_metrics(metrics, m_config.name),
      m_session(m_settings), m_readInputs(readAllInputs(m_config.password)),
      m_readOutputs(readAllOutputs(m_config.password))
{
    for (const unsigned channel : m_config.counters)
        m_readCounters.push_back(readCounter(channel, m_config.password));
    m_session.setReconnectsUdp(true);
    m_connectTimeout.setSingleShot(true);
    m_connectTimeout.setInterval(m_config.timeoutMs);

    // Nothing a handler throws reaches the event loop: it is logged.
    const auto failed = [this](const QString &message) { log(message); };
    connect(&m_session, &DeviceSession::opening, this,
            [this, failed] { runGuarded(failed, [this] { onOpening(); }); });
    connect(&m_session, &DeviceSession::connected, this,
            [this, failed] { runGuarded(failed, [this] { onConnected(); }); });
    connect(&m_session, &DeviceSession::closed, this,
            [this, failed](const SessionEnd &end) { runGuarded(failed, [&] { onClosed(end); }); });
    connect(&m_session, &DeviceSession::openFailed, this, [this, failed](const QString &message) {
        runGuarded(failed, [&] { onOpenFailed(message); });
    });
    connect(&m_session, &DeviceSession::replied, this, [this, failed](const SessionReply &reply) {
        runGuarded(failed, [&] { onReply(reply); });
    });
    connect(&m_session, &DeviceSession::reconnecting, this,
            [this](std::int32_t) { m_metrics.countReconnect(); });
    connect(&m_connectTimeout, &QTimer::timeout, this, [this] {
        if (m_session.isOpen() && !m_session.isConnected())
            m_session.drop(QStringLiteral("no connection within %1 ms").arg(m_config.timeoutMs));
    });
}

BridgedDevice::~BridgedDevice() = default;

void BridgedDevice::log(const QString &text) const
{
    logLine(m_config.name + QStringLiteral(": ") + text);
}

void BridgedDevice::open()
{
    try {
        m_session.openByUser();
    } catch (const Error &error) {
        // Settings the link refuses now (a local port in use) may do later: tried again.
        logCannotConnect(QString::fromUtf8(error.what()));
        m_session.retryLater();
    }
}

void BridgedDevice::poll()
{
    runGuarded([this](const QString &message) { log(message); }, [this] { pollNow(); });
}

void BridgedDevice::pollNow()
{
    if (m_available && m_heard.elapsed() > 2 * qint64(m_config.intervalMs) + m_config.timeoutMs)
        setAvailable(false, QStringLiteral("no reply for %1 ms").arg(m_heard.elapsed()));
    if (!m_session.isConnected())
        return;
    try {
        m_pollSent.start();
        m_pollAnswered = false;
        // What a tick of the session sends (its poll of the inputs), made once: the password
        // stays as the configuration gave it.
        m_session.send(m_readInputs);
        if (m_config.outputs)
            m_session.send(m_readOutputs);
        for (const Request &request : m_readCounters)
            m_session.send(request);
    } catch (const Error &error) {
        // A datagram the system refuses ends the session as a TCP send error does.
        m_session.drop(QString::fromUtf8(error.what()));
    }
}

void BridgedDevice::onOpening()
{
    if (!m_session.isConnected())
        m_connectTimeout.start();
}

void BridgedDevice::onConnected()
{
    m_connectTimeout.stop();
    m_lastFailure.clear();
    log(QStringLiteral("connected (%1 %2:%3)")
            .arg(m_config.udp ? QStringLiteral("udp") : QStringLiteral("tcp"), m_config.host)
            .arg(m_config.port));
    // The device has till two polls and the timeout from now to answer.
    m_heard.start();
}

void BridgedDevice::onClosed(const SessionEnd &end)
{
    m_connectTimeout.stop();
    const QString reason =
        end.reason.isEmpty() ? QStringLiteral("the device closed the connection") : end.reason;
    const QString retry = end.reconnectArmed
                              ? QStringLiteral("; trying again in %1 s")
                                    .arg(std::chrono::duration_cast<std::chrono::seconds>(
                                             DeviceSession::kReconnectDelay)
                                             .count())
                              : QString();
    if (end.wasConnected) {
        log(QStringLiteral("disconnected: %1%2").arg(reason, retry));
        m_lastFailure.clear();
    } else {
        logCannotConnect(reason);
    }
    setAvailable(false, reason);
}

void BridgedDevice::onOpenFailed(const QString &message)
{
    logCannotConnect(message);
    m_session.retryLater();
}

void BridgedDevice::logCannotConnect(const QString &reason)
{
    // A device that stays away is told of once, and again only when the reason changes.
    if (reason == m_lastFailure)
        return;
    m_lastFailure = reason;
    log(QStringLiteral("cannot connect: %1; trying again every %2 s")
            .arg(reason)
            .arg(std::chrono::duration_cast<std::chrono::seconds>(DeviceSession::kReconnectDelay)
                     .count()));
}

void BridgedDevice::setAvailable(bool available, const QString &why)
{
    if (available == m_available)
        return;
    m_available = available;
    m_metrics.setUp(available);
    publish(m_topics.availability, available ? "online" : "offline");
    log(available ? QStringLiteral("online") : QStringLiteral("offline: %1").arg(why));
}

void BridgedDevice::onReply(const SessionReply &reply)
{
    // The rest of a reply cut off by the session's end says nothing about the device now.
    if (!m_session.isConnected())
        return;
    m_heard.start();
    m_lastReplyUs = realTimeUs();
    m_metrics.setLastReply(double(m_lastReplyUs) / 1e6);
    setAvailable(true, QString());

    bool changed = false;
    const Reply &r = reply.reply;
    switch (r.kind) {
    case Reply::Kind::AllInputs:
        if (!m_pollAnswered) {
            m_pollAnswered = true;
            m_metrics.observeReply(double(m_pollSent.nsecsElapsed()) / 1e9);
        }
        changed = applyMask(m_known.inputs, r.mask, true);
        if (m_known.sawInputs && !m_known.errorSinceInputs)
            changed = applyLoadError(false) || changed;
        m_known.sawInputs = true;
        m_known.errorSinceInputs = false;
        break;
    case Reply::Kind::OneInput:
        // "input5;on": one input, once all of them are known.
        if (const auto channel = r.target.starts_with("sh_led_in")
                                     ? channelNumber(QByteArrayView(r.target).sliced(9))
                                     : std::nullopt;
            channel && m_known.inputs) {
            const std::int32_t bit = io_mask[*channel];
            changed = applyMask(m_known.inputs,
                                r.lit ? (*m_known.inputs | bit) : (*m_known.inputs & ~bit), true);
        }
        break;
    case Reply::Kind::AllOutputs:
        changed = applyMask(m_known.outputs, r.mask, false);
        break;
    case Reply::Kind::Counter:
        changed = applyCounter(r);
        break;
    case Reply::Kind::LoadError:
        m_known.errorSinceInputs = true;
        changed = applyLoadError(true);
        break;
    case Reply::Kind::None:
        break;
    }
    if (changed)
        publishStateJson();
}

bool BridgedDevice::applyMask(std::optional<std::int32_t> &known, std::int32_t mask, bool inputs)
{
    mask &= 0xFFF;
    if (known == mask)
        return false;
    const auto &topics = inputs ? m_topics.input : m_topics.output;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const bool on = channelSet(mask, i);
        if (known && channelSet(*known, i) == on)
            continue;
        publish(topics[i], onOff(on));
        inputs ? m_metrics.setInput(i, on) : m_metrics.setOutput(i, on);
    }
    known = mask;
    return true;
}

bool BridgedDevice::applyCounter(const Reply &reply)
{
    // "pa_counter3": the counter's indicator, as the reader names it.
    constexpr std::string_view prefix = "pa_counter";
    if (!reply.target.starts_with(prefix))
        return false;
    const auto channel =
        channelNumber(QByteArrayView(reply.target).sliced(qsizetype(prefix.size())));
    const auto value = countValue(reply.value);
    if (!channel || !value ||
        std::find(m_config.counters.begin(), m_config.counters.end(), *channel) ==
            m_config.counters.end())
        return false;
    std::optional<std::uint64_t> &known = m_known.counters[*channel];
    if (known == value)
        return false;
    known = value;
    publish(m_topics.counter[*channel], QByteArray::number(qulonglong(*value)));
    m_metrics.setPulses(*channel, *value);
    return true;
}

bool BridgedDevice::applyLoadError(bool on)
{
    if (m_known.loadError == on)
        return false;
    m_known.loadError = on;
    publish(m_topics.loadError, onOff(on));
    m_metrics.setLoadError(on);
    return true;
}

void BridgedDevice::publish(const QByteArray &topic, const QByteArray &payload)
{
    m_mqtt.publish(topic, payload);
}

void BridgedDevice::publishStateJson()
{
    QJsonObject state;
    if (m_known.inputs)
        state.insert(QStringLiteral("inputs"), QString::fromStdString(mask_text(*m_known.inputs)));
    if (m_known.outputs)
        state.insert(QStringLiteral("outputs"),
                     QString::fromStdString(mask_text(*m_known.outputs)));
    if (m_known.loadError)
        state.insert(QStringLiteral("load_error"), *m_known.loadError);
    QJsonObject counters;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (m_known.counters[i])
            counters.insert(QString::number(i), qint64(*m_known.counters[i]));
    }
    if (!m_config.counters.empty())
        state.insert(QStringLiteral("counters"), counters);
    state.insert(QStringLiteral("time"), replyTimeText(m_lastReplyUs));
    publish(m_topics.state, QJsonDocument(state).toJson(QJsonDocument::Compact));
}

void BridgedDevice::publishDiscovery()
{
    if (!m_bridge.discovery)
        return;
    // After every state waiting: a site's discovery is tens of thousands of messages.
    for (const Retained &message : discoveryMessages(m_bridge, m_config))
        m_mqtt.publish(message.topic, message.payload, true, MqttClient::Priority::Bulk);
}

void BridgedDevice::publishAll()
{
    publishDiscovery();
    publish(m_topics.availability, m_available ? "online" : "offline");
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (m_known.inputs)
            publish(m_topics.input[i], onOff(channelSet(*m_known.inputs, i)));
        if (m_known.outputs)
            publish(m_topics.output[i], onOff(channelSet(*m_known.outputs, i)));
        if (m_known.counters[i])
            publish(m_topics.counter[i], QByteArray::number(qulonglong(*m_known.counters[i])));
    }
    if (m_known.loadError)
        publish(m_topics.loadError, onOff(*m_known.loadError));
    if (m_lastReplyUs != 0)
        publishStateJson();
}

void BridgedDevice::command(QByteArrayView rest, const QByteArray &topic, const QByteArray &payload,
                            bool retained)
{
    const QString where = QString::fromUtf8(topic);
    if (m_config.readOnly)
        return;
    // A retained command would run again on every reconnect of the bridge.
    if (retained) {
        log(QStringLiteral("%1: a retained command is ignored").arg(where));
        return;
    }
    const auto parsed = parseCommand(rest, payload);
    if (const auto *why = std::get_if<QString>(&parsed)) {
        log(QStringLiteral("%1: %2; nothing sent").arg(where, *why));
        return;
    }
    // Never queued for later: a command is for the device as it is now.
    if (!m_session.isConnected()) {
        log(QStringLiteral("%1: the device is not connected; nothing sent").arg(where));
        return;
    }
    const Command &c = std::get<Command>(parsed);
    const std::string &pw = m_config.password;
    try {
        switch (c.kind) {
        case Command::Kind::SwitchOutput:
            send(switchOutput(c.channel, c.on, pw));
            break;
        case Command::Kind::SetOutputs:
            send(setAllOutputs(pw, mask_text(c.mask)));
            break;
        case Command::Kind::ClearCounter:
            send(clearCounter(c.channel, pw));
            break;
        case Command::Kind::ClearLoadError:
            send(clearLoadError(pw));
            break;
        }
    } catch (const Error &error) {
        log(QStringLiteral("%1: %2").arg(where, QString::fromUtf8(error.what())));
        m_session.drop(QString::fromUtf8(error.what()));
    }
}

void BridgedDevice::send(const Request &request)
{
    m_session.send(request);
}

} // namespace karvex::bridge
