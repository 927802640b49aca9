// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "bridgeddevice.h"

#include "channels.h"
#include "error.h"
#include "guard.h"
#include "log.h"
#include "timetext.h"

namespace karvex::bridge {

namespace {

// Keeps one device connected, polled and reported in the log. The session's signals drive
// connecting, its time limit and the retries; poll sends a list of requests made once in the
// constructor, and command sends a single one through m_feed. Replies come back through the model,
// which calls replyRead, stateChanged and eventFound, where durations, errors and log lines are
// made. An Error while sending drops the session, so both ways of sending share one path of
// recovery.
ModelSettings modelSettings(const DeviceConfig &config)
{
    // With an interval of 1000 ms and a timeout of 500 ms, the device counts as silent after 1500
    // ms.
    ModelSettings settings;
    // Silent once a poll and the timeout have passed without any reply.
    settings.timeout = std::chrono::milliseconds(config.intervalMs + config.timeoutMs);
    settings.countsInputEdges = config.countsInputEdges;
    return settings;
}

} // namespace

// Adds the value to the first bucket whose bound is not below it, and to no other, so the counts
// are not cumulative. With bounds 0.1 and 0.5, a value of 0.3 goes into the second; 0.7 goes into
// none and shows only in count and sum.
void ReplyHistogram::observe(double seconds)
{
    ++count;
    sum += seconds;
    last = seconds;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        if (seconds <= kBounds[i]) {
            ++counts[i];
            return;
        }
    }
}

BridgedDevice::BridgedDevice(DeviceConfig config, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_settings(m_config), m_session(m_settings),
      m_model(modelSettings(m_config)),
      m_feed(m_session, m_model, nullptr, ModelFeed::Order::First), m_poll{readAllInputs(
                                                                        m_config.password)}
{
    // config was moved from in the initialisers, so m_config is read from there on. With outputs
    // on and counters 1 and 3, each poll holds four requests, the one for all inputs first.
    if (m_config.outputs)
        m_poll.push_back(readAllOutputs(m_config.password));
    for (const unsigned channel : m_config.counters)
        m_poll.push_back(readCounter(channel, m_config.password));
    m_session.setReconnectsUdp(true);
    m_connectTimeout.setSingleShot(true);
    m_connectTimeout.setInterval(m_config.timeoutMs);
    m_model.addListener(this);

    // Nothing a handler throws reaches the event loop: it is logged.
    const auto failed = [this](const QString &message) { log(message); };
    connect(&m_session, &DeviceSession::opening, this, [this, failed] {
        runGuarded(failed, [this] {
            // The session may already be connected when this runs; the timer would then have
            // nothing to wait for.
            if (!m_session.isConnected())
                m_connectTimeout.start();
        });
    });
    connect(&m_session, &DeviceSession::connected, this, [this, failed] {
        runGuarded(failed, [this] {
            m_connectTimeout.stop();
            // Forgetting the last failure lets the same reason be logged again after a connection
            // that worked.
            m_lastFailure.clear();
            log(QStringLiteral("connected (%1 %2:%3)")
                    .arg(m_config.udp ? QStringLiteral("udp") : QStringLiteral("tcp"),
                         m_config.host)
                    .arg(m_config.port));
        });
    });
    connect(&m_session, &DeviceSession::closed, this,
            [this, failed](const SessionEnd &end) { runGuarded(failed, [&] { onClosed(end); }); });
    connect(&m_session, &DeviceSession::openFailed, this, [this, failed](const QString &message) {
        runGuarded(failed, [&] { onOpenFailed(message); });
    });
    connect(&m_session, &DeviceSession::reconnecting, this,
            [this](std::int32_t) { ++m_reconnects; });
    connect(&m_connectTimeout, &QTimer::timeout, this, [this] {
        if (m_session.isOpen() && !m_session.isConnected())
            m_session.drop(QStringLiteral("no connection within %1 ms").arg(m_config.timeoutMs));
    });
}

BridgedDevice::~BridgedDevice()
{
    // The model must not call back into a device whose members are being destroyed.
    m_model.removeListener(this);
}

void BridgedDevice::log(const QString &text, const char *file, int site) const
{
    logLine(m_config.name + QStringLiteral(": ") + text, file, site);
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
    // Without a connection the poll is left out, neither kept for later nor counted as an error.
    if (!m_session.isConnected())
        return;
    try {
        // The time is taken before sending, so the measured duration includes the sending.
        // Clearing the flag makes replyRead measure the next reply with all inputs.
        m_pollSentUs = realTimeUs();
        m_pollAnswered = false;
        // The requests are made once: the password stays as the configuration gave it.
        m_session.send(m_poll);
    } catch (const Error &error) {
        // A datagram the system refuses ends the session as a TCP send error does.
        ++m_pollErrors[std::size_t(PollError::Send)];
        m_session.drop(QString::fromUtf8(error.what()));
    }
}

std::optional<std::uint64_t> BridgedDevice::command(const Request &request)
{
    // Never queued for later: a command is for the device as it is now.
    if (!m_session.isConnected())
        return std::nullopt;
    try {
        // The caller gets the number the feed returns; an empty result means that the command was
        // not sent, for want of a connection or because sending failed.
        return m_feed.send(request);
    } catch (const Error &error) {
        log(QString::fromUtf8(error.what()));
        m_session.drop(QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

void BridgedDevice::onClosed(const SessionEnd &end)
{
    // The session can also close before it ever connected, with the timer still running.
    m_connectTimeout.stop();
    const QString reason =
        end.reason.isEmpty() ? QStringLiteral("the device closed the connection") : end.reason;
    const QString retry = end.reconnectArmed
                              ? QStringLiteral("; trying again in %1 s")
                                    .arg(std::chrono::duration_cast<std::chrono::seconds>(
                                             DeviceSession::kReconnectDelay)
                                             .count())
                              : QString();
    // An end the user asked for is logged but not counted as an error. An attempt that never
    // connected goes through logCannotConnect, which holds back repeated reasons.
    if (end.wasConnected) {
        if (!end.byUser)
            ++m_pollErrors[std::size_t(PollError::SessionEnded)];
        log(QStringLiteral("disconnected: %1%2").arg(reason, retry));
        m_lastFailure.clear();
    } else {
        logCannotConnect(reason);
    }
}

void BridgedDevice::onOpenFailed(const QString &message)
{
    logCannotConnect(message);
    // As in open, the retry has to be asked for here.
    m_session.retryLater();
}

void BridgedDevice::replyRead(const DeviceModel &model, const Reply &reply, bool)
{
    // Only the first reply with all inputs after a poll is measured; replies about outputs or
    // counters are passed over. A difference of 12500 microseconds is recorded as 0.0125 s.
    if (!m_pollAnswered && reply.kind == Reply::Kind::AllInputs) {
        m_pollAnswered = true;
        m_replyDurations.observe(double(model.lastReplyUs() - m_pollSentUs) / 1e6);
    }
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

void BridgedDevice::stateChanged(const DeviceModel &, const StateChange &change)
{
    // One line when the device comes up, one when it goes down, and one each way for a refusal.
    const bool wasUp = change.previous == DeviceState::Online;
    const bool isUp = change.state == DeviceState::Online;
    // Silence is counted even when no line follows: a change between two states that are neither
    // Online nor Refused logs nothing.
    if (change.state == DeviceState::Silent)
        ++m_pollErrors[std::size_t(PollError::Silence)];
    if (change.state == DeviceState::Refused) {
        // Refused is tested first, both as the new and as the previous state, so that leaving it
        // is logged even though the device was not online before.
        log(QStringLiteral("refused: the device refuses the password"));
    } else if (change.previous == DeviceState::Refused) {
        log(isUp ? QStringLiteral("online: the password is accepted")
                 : QStringLiteral("offline: %1").arg(QString::fromStdString(change.reason)));
    } else if (isUp) {
        log(QStringLiteral("online"));
    } else if (wasUp) {
        const QString why = change.reason.empty() ? QString::fromLatin1(stateName(change.state))
                                                  : QString::fromStdString(change.reason);
        log(QStringLiteral("offline: %1").arg(why));
    }
}

void BridgedDevice::eventFound(const DeviceModel &, const Event &event)
{
    log(QString::fromStdString(eventText(event)));
    // Outputs are put back only after a restart, if the configuration asks for it and allows
    // writing, and if at least one was on.
    if (event.kind != Event::Kind::Restart || !m_config.restoreOutputs || m_config.readOnly ||
        event.outputs == 0)
        return;
    // Sent once the model has told everyone of the restart: a listener never feeds it.
    const std::string mask = mask_text(event.outputs);
    // The mask is captured by value because event need not outlive this call. With this as the
    // context, the timer's call is dropped if the device is deleted first. If the device is not
    // connected by then, command returns nothing and no line is logged.
    QTimer::singleShot(0, this, [this, mask] {
        if (command(setAllOutputs(m_config.password, mask)))
            log(QStringLiteral("outputs put back to %1, as before the restart")
                    .arg(QString::fromStdString(mask)));
    });
}

} // namespace karvex::bridge
