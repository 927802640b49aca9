// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "watch.h"

#include "channels.h"
#include "devicesettings.h"
#include "error.h"
#include "guard.h"
#include "quitsignals.h"
#include "replies.h"
#include "timetext.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>

#include <array>
#include <optional>

namespace karvex::cli {

struct Watch::Watched
{
    Watched(const Endpoint &endpoint, const Options &options, const std::string &password)
        : settings(endpoint, options, password, true), session(settings)
    {
        // A drop never ends the watch: UDP sessions are tried again as TCP ones are.
        session.setReconnectsUdp(true);
    }

    QString name() const { return settings.name(); }
    bool isConnecting() const { return session.isOpen() && !session.isConnected(); }

    DeviceSettings settings;
    DeviceSession session;
    QElapsedTimer opened; // since the open now in progress began
    std::optional<std::int32_t> inputs;
    std::optional<std::int32_t> outputs;
    std::array<std::optional<std::string>, kChannelCount> counters;
    bool loadError = false;
    // The device follows every inputs reply with its load-error report while the error stands.
    bool errorSinceInputs = false;
    bool sawInputs = false;
    bool answered = false; // an inputs reply since the last poll
    bool silent = false;
    QElapsedTimer heard;
};

Watch::Watch(const Options &options, const std::string &password, Output &out)
    : m_options(options), m_password(password), m_out(out), m_readInputs(readAllInputs(password)),
      m_readOutputs(readAllOutputs(password))
{
    for (unsigned i = 0; i < kChannelCount && options.watch.counters; ++i)
        m_readCounters.push_back(readCounter(i, password));
    const auto failed = [this](const QString &message) { m_out.error(message); };
    for (const Endpoint &endpoint : options.hosts) {
        m_watched.push_back(std::make_unique<Watched>(endpoint, options, m_password));
        Watched &w = *m_watched.back();
        DeviceSession &session = w.session;
        connect(&session, &DeviceSession::opening, this, [&w] { w.opened.start(); });
        connect(&session, &DeviceSession::connected, this,
                [this, &w, failed] { runGuarded(failed, [&] { onConnected(w); }); });
        connect(&session, &DeviceSession::closed, this, [this, &w, failed](const SessionEnd &end) {
            runGuarded(failed, [&] { onClosed(w, end); });
        });
        connect(&session, &DeviceSession::openFailed, this,
                [this, &w, failed](const QString &message) {
                    runGuarded(failed, [&] {
                        onEnded(w, "cannot-connect", QStringLiteral("cannot connect:"), message);
                    });
                });
        connect(&session, &DeviceSession::requestSent, this, [this, &w](const Request &request) {
            m_out.trace(w.name(), ">", request.report, QDateTime::currentMSecsSinceEpoch());
        });
        connect(&session, &DeviceSession::replied, this,
                [this, &w, failed](const SessionReply &reply) {
                    runGuarded(failed, [&] { onReply(w, reply); });
                });
    }
    m_poll.setInterval(options.watch.intervalMs);
    connect(&m_poll, &QTimer::timeout, this,
            [this, failed] { runGuarded(failed, [this] { onTick(); }); });
    m_duration.setSingleShot(true);
    m_duration.setTimerType(Qt::PreciseTimer);
    connect(&m_duration, &QTimer::timeout, this, &Watch::end);
    m_lastAnswers.setSingleShot(true);
    connect(&m_lastAnswers, &QTimer::timeout, this, &Watch::end);
}

Watch::~Watch() = default;

int Watch::run()
{
    QuitSignals signalsEnd([this] { end(); });
    QEventLoop loop;
    m_loop = &loop;
    m_poll.start();
    if (m_options.watch.durationMs > 0)
        m_duration.start(m_options.watch.durationMs);
    for (const auto &w : m_watched)
        open(*w);
    if (!m_ended)
        loop.exec();
    m_loop = nullptr;
    return 0;
}

void Watch::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_poll.stop();
    for (const auto &w : m_watched)
        w->session.closeByUser();
    if (m_loop)
        m_loop->quit();
}

Line Watch::line(const Watched &w, const char *event) const
{
    Line line = m_out.line();
    line.text("time", timeText(QDateTime::currentMSecsSinceEpoch()))
        .text("device", w.name())
        .member("event", QLatin1String(event));
    return line;
}

void Watch::open(Watched &w)
{
    try {
        w.session.openByUser();
    } catch (const Error &error) {
        onEnded(w, "cannot-connect", QStringLiteral("cannot connect:"),
                QString::fromUtf8(error.what()));
    }
}

void Watch::poll(Watched &w)
{
    w.answered = false;
    try {
        w.session.send(m_readInputs);
        if (m_options.watch.outputs)
            w.session.send(m_readOutputs);
        for (const Request &request : m_readCounters)
            w.session.send(request);
    } catch (const Error &error) {
        // A datagram the system refuses ends the session as a TCP send error does.
        if (w.session.isConnected())
            w.session.drop(QString::fromUtf8(error.what()));
    }
}

void Watch::onTick()
{
    const int timeout = m_options.timeoutMs;
    for (const auto &w : m_watched) {
        if (w->isConnecting() && w->opened.elapsed() > timeout) {
            w->session.drop(QStringLiteral("no connection within %1 ms").arg(timeout));
        } else if (w->session.isConnected()) {
            if (!w->silent && w->heard.elapsed() > timeout) {
                w->silent = true;
                m_out.print(line(*w, "no-answer")
                                .word(QStringLiteral("no answer within"))
                                .number("ms", timeout)
                                .word(QStringLiteral("ms")));
            }
            poll(*w);
        }
    }
    if (m_options.watch.count > 0 && ++m_polls >= m_options.watch.count) {
        m_poll.stop();
        m_lastRound = true;
        m_lastAnswers.start(timeout);
        endIfAnswered();
    }
}

void Watch::endIfAnswered()
{
    if (!m_lastRound)
        return;
    for (const auto &w : m_watched) {
        if (w->session.isConnected() && !w->answered)
            return;
    }
    end();
}

void Watch::onConnected(Watched &w)
{
    if (const std::int32_t attempts = w.session.reconnectState().reconnect_count; attempts > 0)
        m_out.print(line(w, "reconnected")
                        .word(QStringLiteral("reconnected on attempt"))
                        .number("attempt", attempts));
    w.heard.start();
    w.silent = false;
    poll(w);
}

void Watch::onClosed(Watched &w, const SessionEnd &end)
{
    if (m_ended || end.byUser)
        return;
    if (end.wasConnected)
        onEnded(w, "dropped", QStringLiteral("dropped:"), endReason(end));
    else
        onEnded(w, "cannot-connect", QStringLiteral("cannot connect:"), endReason(end));
}

void Watch::onEnded(Watched &w, const char *event, const QString &what, const QString &reason)
{
    if (m_ended)
        return;
    m_out.print(line(w, event).word(what).text("reason", reason));
    // A session that ended is tried again by the session itself; an open that failed before
    // any session began, here.
    w.session.retryLater();
}

void Watch::onReply(Watched &w, const SessionReply &received)
{
    // The rest of a read that ended the watch is not shown.
    if (m_ended)
        return;
    m_out.trace(w.name(), "<", received.shown, received.msecs);
    const Reply &reply = received.reply;
    w.heard.start();
    if (w.silent) {
        w.silent = false;
        m_out.print(line(w, "answering").word(QStringLiteral("answering again")));
    }
    switch (reply.kind) {
    case Reply::Kind::AllInputs:
        onMask(w, w.inputs, reply.mask, "inputs", "input");
        // No load-error report since the last inputs reply: the error has been cleared.
        if (w.sawInputs && w.loadError && !w.errorSinceInputs)
            onLoadError(w, false);
        w.sawInputs = true;
        w.errorSinceInputs = false;
        w.answered = true;
        endIfAnswered();
        break;
    case Reply::Kind::AllOutputs:
        if (m_options.watch.outputs)
            onMask(w, w.outputs, reply.mask, "outputs", "output");
        break;
    case Reply::Kind::Counter:
        if (m_options.watch.counters)
            onCounter(w, reply);
        break;
    case Reply::Kind::LoadError:
        w.errorSinceInputs = true;
        if (!w.loadError)
            onLoadError(w, true);
        break;
    default:
        break;
    }
}

void Watch::onMask(Watched &w, std::optional<std::int32_t> &known, std::int32_t mask,
                   const char *all, const char *one)
{
    mask &= 0xfff;
    if (!known) {
        m_out.print(line(w, all).word(QLatin1String(all)).mask(all, mask));
    } else {
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            const bool on = channelSet(mask, i);
            if (on != channelSet(*known, i))
                m_out.print(
                    line(w, one).word(QLatin1String(one)).number(one, qint64(i)).onOff("on", on));
        }
    }
    known = mask;
}

void Watch::onCounter(Watched &w, const Reply &reply)
{
    const int n = counterNumber(reply);
    if (n < 0)
        return;
    std::optional<std::string> &known = w.counters[static_cast<std::size_t>(n)];
    if (known == reply.value)
        return;
    known = reply.value;
    m_out.print(line(w, "counter")
                    .word(QStringLiteral("counter"))
                    .number("counter", n)
                    .deviceValue("value", reply.value));
}

void Watch::onLoadError(Watched &w, bool on)
{
    w.loadError = on;
    m_out.print(line(w, "load-error").word(QStringLiteral("load-error")).onOff("load_error", on));
}

} // namespace karvex::cli
