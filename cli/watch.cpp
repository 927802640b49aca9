// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "watch.h"

#include "channels.h"
#include "devicecommand.h"
#include "devicesettings.h"
#include "error.h"
#include "guard.h"
#include "password.h"
#include "quitsignals.h"
#include "replies.h"
#include "timetext.h"

#include <QDateTime>
#include <QEventLoop>

#include <algorithm>
#include <array>
#include <optional>

namespace karvex::cli {

namespace {

const std::string kOn = "1";
const std::string kOff = "0";
const std::string kRefused = "refused";
const std::string kAccepted = "accepted";

int indexOf(ChannelKind kind, std::size_t number)
{
    return channelIndex(Channel{kind, static_cast<std::uint8_t>(number)});
}

const int kLoadErrorIndex = indexOf(ChannelKind::LoadError, 0);

} // namespace

struct Watch::Watched
{
    Watched(const Endpoint &endpoint, const Options &options, const std::string &password)
        : settings(endpoint, options, password, true), session(settings)
    {
        // A drop never ends the watch: UDP sessions are tried again as TCP ones are.
        session.setReconnectsUdp(true);
        session.link().setHearsUnreachable(true);
        channels[static_cast<std::size_t>(kLoadErrorIndex)].known = kOff;
        channels[static_cast<std::size_t>(kLoadErrorIndex)].shown = kOff;
    }

    QString name() const { return settings.name(); }
    bool isConnecting() const { return session.isOpen() && !session.isConnected(); }

    // One channel as the device reports it and as the lines have said it.
    struct Tracked
    {
        std::optional<std::string> known; // the value now
        std::optional<std::string> shown; // the value the last line said
        bool lined = false;               // a line about it in this poll interval
        qint64 more = 0;                  // the changes in this interval beyond that line
    };

    DeviceSettings settings;
    DeviceSession session;
    QElapsedTimer opened; // since the open now in progress began
    std::array<Tracked, kTracked> channels;
    // The device follows every inputs reply with its load-error report while the error stands.
    bool errorSinceInputs = false;
    bool sawInputs = false;
    bool answered = false; // an inputs reply since the last poll
    bool silent = false;
    bool unreachableSaid = false; // in this poll interval
    QElapsedTimer heard;
    std::int64_t sessionState = sessionValue(SessionState::Closed); // as the recording says it

    // For the summary of a bounded watch.
    int polls = 0;
    int answers = 0;
    int drops = 0;
    bool connectedOnce = false;
    bool refusedOnce = false;
    bool unreachableOnce = false;
    QString lastFailure;
};

Watch::Watch(const Options &options, const std::string &password, Output &out)
    : m_options(options), m_password(password), m_out(out)
{
    makeRequests();
    const auto failed = [this](const QString &message) { m_out.error(message); };
    for (const Endpoint &endpoint : options.hosts) {
        m_watched.push_back(std::make_unique<Watched>(endpoint, options, m_password));
        Watched &w = *m_watched.back();
        DeviceSession &session = w.session;
        const auto guarded = [failed](auto handler) {
            return [failed, handler](auto &&...args) {
                runGuarded(failed, [&] { handler(args...); });
            };
        };
        connect(&session, &DeviceSession::opening, this, guarded([this, &w] {
            w.opened.start();
            // A UDP session is connected inside the open, before the session tells of
            // the open: its connecting is written by the connect.
            if (!w.session.isConnected())
                showSession(w, sessionValue(SessionState::Connecting));
        }));
        connect(&session, &DeviceSession::reconnecting, this,
                guarded([this, &w](std::int32_t count) { showSession(w, count); }));
        connect(&session, &DeviceSession::connected, this, guarded([this, &w] { onConnected(w); }));
        connect(&session, &DeviceSession::closed, this,
                guarded([this, &w](const SessionEnd &end) { onClosed(w, end); }));
        connect(&session, &DeviceSession::openFailed, this,
                guarded([this, &w](const QString &message) { onOpenFailed(w, message); }));
        connect(&session, &DeviceSession::requestSent, this, [this, &w](const Request &request) {
            m_out.trace(w.name(), ">", request.report, QDateTime::currentMSecsSinceEpoch());
        });
        connect(&session, &DeviceSession::replied, this,
                guarded([this, &w](const SessionReply &reply) { onReply(w, reply); }));
        connect(&session.link(), &DeviceLink::unreachable, this,
                guarded([this, &w](const QString &reason) {
                    w.unreachableOnce = true;
                    w.lastFailure = reason;
                    if (w.unreachableSaid || m_ended)
                        return;
                    w.unreachableSaid = true;
                    Line said = line(w, "unreachable", now());
                    said.word(QStringLiteral("unreachable:")).text("reason", reason);
                    say(w, said, reason);
                }));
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

void Watch::makeRequests()
{
    m_readInputs = readAllInputs(m_password);
    m_readOutputs = readAllOutputs(m_password);
    m_readCounters.clear();
    for (unsigned i = 0; i < kChannelCount && m_options.watch.counters; ++i)
        m_readCounters.push_back(readCounter(i, m_password));
}

int Watch::run()
{
    QuitSignals signalsEnd([this] { end(); });
    QEventLoop loop;
    m_loop = &loop;
    if (m_options.watch.csv)
        m_out.write(QByteArray(kRecordingHeader));
    m_poll.start();
    if (m_options.watch.durationMs > 0)
        m_duration.start(m_options.watch.durationMs);
    for (const auto &w : m_watched)
        open(*w);
    if (!m_ended)
        loop.exec();
    m_loop = nullptr;
    // Ended by a signal, the watch was as long as it was asked to be.
    const bool bounded = m_options.watch.count > 0 || m_options.watch.durationMs > 0;
    return bounded ? summarize() : kDone;
}

void Watch::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_poll.stop();
    m_duration.stop();
    m_lastAnswers.stop();
    for (const auto &w : m_watched)
        w->session.closeByUser();
    if (m_loop)
        m_loop->quit();
}

qint64 Watch::now()
{
    // A recording's times never go back, even when the system's clock does.
    m_lastMsecs = std::max(m_lastMsecs, QDateTime::currentMSecsSinceEpoch());
    return m_lastMsecs;
}

Line Watch::line(const Watched &w, const char *event, qint64 msecs) const
{
    Line line = m_out.line();
    line.text("time", timeText(msecs))
        .text("device", w.name())
        .member("event", QLatin1String(event));
    return line;
}

void Watch::say(Watched &w, Line &line, const QString &message)
{
    if (m_options.watch.csv)
        m_out.error(w.name() + QStringLiteral(": ") + message);
    else
        m_out.print(line);
}

void Watch::showSession(Watched &w, std::int64_t state)
{
    w.sessionState = state;
    if (m_options.watch.csv)
        m_out.write(recordingLine(Sample{now(), Channel{ChannelKind::Session, 0}, state}));
}

void Watch::open(Watched &w)
{
    try {
        w.session.openByUser();
    } catch (const Error &error) {
        onOpenFailed(w, QString::fromUtf8(error.what()));
    }
}

void Watch::poll(Watched &w)
{
    const int count = m_options.watch.count;
    if (count > 0 && w.polls >= count)
        return;
    ++w.polls;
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
        closeInterval(*w);
        if (w->isConnecting() && w->opened.elapsed() > timeout) {
            w->session.drop(QStringLiteral("no connection within %1 ms").arg(timeout));
        } else if (w->session.isConnected()) {
            if (!w->silent && w->heard.elapsed() > timeout) {
                w->silent = true;
                const QString message = QStringLiteral("no answer within %1 ms").arg(timeout);
                Line said = line(*w, "no-answer", now());
                said.word(QStringLiteral("no answer within"))
                    .number("ms", timeout)
                    .word(QStringLiteral("ms"));
                say(*w, said, message);
            }
            poll(*w);
        }
    }
    const int count = m_options.watch.count;
    if (count <= 0 || m_lastRound)
        return;
    ++m_rounds;
    // Every device has had its polls, or the watch has run for as many intervals: one that
    // could not be polled all along does not hold it.
    const bool allPolled = std::all_of(m_watched.begin(), m_watched.end(),
                                       [count](const auto &w) { return w->polls >= count; });
    if (allPolled || m_rounds >= count) {
        m_poll.stop();
        m_lastRound = true;
        m_lastAnswers.start(timeout);
        endIfAnswered();
    }
}

void Watch::closeInterval(Watched &w)
{
    const qint64 msecs = now();
    const bool csv = m_options.watch.csv;
    bool cut = false;
    for (int index = 0; index < kTracked; ++index) {
        Watched::Tracked &t = w.channels[static_cast<std::size_t>(index)];
        t.lined = false;
        if (t.more == 0)
            continue;
        if (csv) {
            cut = cut || index < kRecordedChannels;
            continue;
        }
        const QString words = index == kPassword         ? QStringLiteral("password")
                              : index == kLoadErrorIndex ? QStringLiteral("load-error")
                                                         : channelName(channelAt(index));
        m_out.print(line(w, "more", msecs)
                        .text("channel", words)
                        .word(QStringLiteral("changed"))
                        .number("more", t.more)
                        .word(QStringLiteral("more times")));
    }
    // The changes left out, then the state they led to: the next interval's line.
    if (cut)
        showSession(w, sessionValue(SessionState::Cut));
    for (int index = 0; index < kTracked; ++index) {
        Watched::Tracked &t = w.channels[static_cast<std::size_t>(index)];
        if (t.more > 0 && (t.known != t.shown || (cut && index < kRecordedChannels))) {
            t.lined = true;
            showValue(w, index, msecs);
        }
        t.more = 0;
    }
    w.unreachableSaid = false;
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
    w.connectedOnce = true;
    if (w.sessionState != sessionValue(SessionState::Connecting))
        showSession(w, sessionValue(SessionState::Connecting));
    showSession(w, sessionValue(SessionState::Connected));
    if (const std::int32_t attempts = w.session.reconnectState().reconnect_count;
        attempts > 0 && !m_options.watch.csv)
        m_out.print(line(w, "reconnected", now())
                        .word(QStringLiteral("reconnected on attempt"))
                        .number("attempt", attempts));
    w.heard.start();
    w.silent = false;
    poll(w);
}

void Watch::onClosed(Watched &w, const SessionEnd &end)
{
    showSession(w, sessionValue(SessionState::Closed));
    if (m_ended || end.byUser)
        return;
    const QString reason = endReason(end);
    const char *event = end.wasConnected ? "dropped" : "cannot-connect";
    const QString what =
        end.wasConnected ? QStringLiteral("dropped:") : QStringLiteral("cannot connect:");
    if (end.wasConnected)
        ++w.drops;
    else
        w.lastFailure = reason;
    Line said = line(w, event, now());
    said.word(what).text("reason", reason);
    say(w, said, what + u' ' + reason);
}

void Watch::onOpenFailed(Watched &w, const QString &reason)
{
    if (m_ended)
        return;
    const QString shown = openFailure(reason, m_options);
    w.lastFailure = shown;
    if (w.sessionState != sessionValue(SessionState::Connecting))
        showSession(w, sessionValue(SessionState::Connecting));
    showSession(w, sessionValue(SessionState::Closed));
    Line said = line(w, "cannot-connect", now());
    said.word(QStringLiteral("cannot connect:")).text("reason", shown);
    say(w, said, QStringLiteral("cannot connect: ") + shown);
    // No session began, so none ended to arm the reconnect: it is armed here.
    w.session.retryLater();
}

void Watch::onReply(Watched &w, const SessionReply &received)
{
    m_out.trace(w.name(), "<", received.shown, received.msecs);
    // The rest of a read that ended the watch is not shown.
    if (m_ended)
        return;
    if (refusesPassword(received.shown)) {
        onRefused(w);
        return;
    }
    const Reply &reply = received.reply;
    w.heard.start();
    if (w.silent) {
        w.silent = false;
        Line said = line(w, "answering", now());
        said.word(QStringLiteral("answering again"));
        say(w, said, QStringLiteral("answering again"));
    }
    if (reply.kind != Reply::Kind::None) {
        Watched::Tracked &password = w.channels[kPassword];
        if (!password.known)
            password.known = password.shown = kAccepted;
        else
            onValue(w, kPassword, kAccepted);
    }
    switch (reply.kind) {
    case Reply::Kind::AllInputs:
        onMask(w, ChannelKind::Input, reply.mask);
        // No load-error report since the last inputs reply: the error has been cleared.
        if (w.sawInputs && !w.errorSinceInputs)
            onValue(w, kLoadErrorIndex, kOff);
        w.sawInputs = true;
        w.errorSinceInputs = false;
        ++w.answers;
        w.answered = true;
        endIfAnswered();
        break;
    case Reply::Kind::AllOutputs:
        if (m_options.watch.outputs)
            onMask(w, ChannelKind::Output, reply.mask);
        break;
    case Reply::Kind::Counter:
        if (m_options.watch.counters)
            onCounter(w, reply);
        break;
    case Reply::Kind::LoadError:
        w.errorSinceInputs = true;
        onValue(w, kLoadErrorIndex, kOn);
        break;
    default:
        break;
    }
}

void Watch::onRefused(Watched &w)
{
    w.refusedOnce = true;
    onValue(w, kPassword, kRefused);
    reloadPassword();
}

void Watch::reloadPassword()
{
    // A password changed on the device may be changed in its file too; read again at most once
    // an interval. Standard input and the environment say what they say only once.
    if (!m_options.hasPasswordFile || m_options.passwordFile == u"-")
        return;
    if (m_passwordRead.isValid() && m_passwordRead.elapsed() < m_options.watch.intervalMs)
        return;
    m_passwordRead.start();
    try {
        std::string password = loadPassword(m_options);
        m_passwordUnreadable = false;
        if (password != m_password) {
            m_password = std::move(password);
            makeRequests();
        }
    } catch (const UsageError &error) {
        if (!m_passwordUnreadable)
            m_out.error(QString::fromStdString(error.what()));
        m_passwordUnreadable = true;
    }
}

void Watch::onMask(Watched &w, ChannelKind kind, std::int32_t mask)
{
    mask &= 0xfff;
    if (w.channels[static_cast<std::size_t>(indexOf(kind, 0))].known) {
        for (std::size_t i = 0; i < kChannelCount; ++i)
            onValue(w, indexOf(kind, i), channelSet(mask, i) ? kOn : kOff);
        return;
    }
    // The state first read: all channels in one line, which is each one's line of this interval.
    const qint64 msecs = now();
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        Watched::Tracked &t = w.channels[static_cast<std::size_t>(indexOf(kind, i))];
        t.known = channelSet(mask, i) ? kOn : kOff;
        t.lined = true;
        if (m_options.watch.csv)
            showValue(w, indexOf(kind, i), msecs);
        else
            t.shown = t.known;
    }
    if (!m_options.watch.csv) {
        const char *all = kind == ChannelKind::Input ? "inputs" : "outputs";
        m_out.print(line(w, all, msecs).word(QLatin1String(all)).mask(all, mask));
    }
}

void Watch::onCounter(Watched &w, const Reply &reply)
{
    const int n = counterNumber(reply);
    if (n >= 0)
        onValue(w, indexOf(ChannelKind::Counter, std::size_t(n)), reply.value);
}

void Watch::onValue(Watched &w, int index, const std::string &value)
{
    Watched::Tracked &t = w.channels[static_cast<std::size_t>(index)];
    if (t.known == value)
        return;
    t.known = value;
    if (t.lined) {
        ++t.more;
        return;
    }
    t.lined = true;
    showValue(w, index, now());
}

void Watch::showValue(Watched &w, int index, qint64 msecs)
{
    Watched::Tracked &t = w.channels[static_cast<std::size_t>(index)];
    t.shown = t.known;
    const std::string &value = t.known.value_or(kOff);
    if (index == kPassword) {
        const bool refused = value == kRefused;
        const QString message = refused ? refusalMessage(m_options)
                                        : QStringLiteral("the device takes the password again");
        Line said = line(w, refused ? "refused" : "accepted", msecs);
        said.text("reason", message);
        say(w, said, message);
        return;
    }
    const Channel channel = channelAt(index);
    if (m_options.watch.csv) {
        std::int64_t number = value == kOn ? 1 : 0;
        if (channel.kind == ChannelKind::Counter)
            number = decimalValue(value).value_or(kNoNumber);
        m_out.write(recordingLine(Sample{msecs, channel, number}));
        return;
    }
    const bool on = value == kOn;
    switch (channel.kind) {
    case ChannelKind::Input:
    case ChannelKind::Output: {
        const char *one = channel.kind == ChannelKind::Input ? "input" : "output";
        m_out.print(line(w, one, msecs)
                        .word(QLatin1String(one))
                        .number(one, channel.number)
                        .onOff("on", on));
        break;
    }
    case ChannelKind::Counter:
        m_out.print(line(w, "counter", msecs)
                        .word(QStringLiteral("counter"))
                        .number("counter", channel.number)
                        .deviceValue("value", value));
        break;
    case ChannelKind::LoadError:
        m_out.print(line(w, "load-error", msecs)
                        .word(QStringLiteral("load-error"))
                        .onOff("load_error", on));
        break;
    case ChannelKind::Session:
    case ChannelKind::Event:
        break;
    }
}

int Watch::summarize()
{
    int worst = kDone;
    for (const auto &w : m_watched) {
        int status = kDone;
        QString failure;
        if (!w->connectedOnce || (w->answers == 0 && w->unreachableOnce)) {
            status = kConnectionFailed;
            failure = QStringLiteral("never connected");
            if (!w->lastFailure.isEmpty())
                failure += QStringLiteral(" (the last attempt: %1)").arg(w->lastFailure);
        } else if (w->answers == 0) {
            status = w->refusedOnce ? kPasswordRefused : kNoAnswer;
            failure = w->refusedOnce ? refusalMessage(m_options) : QStringLiteral("never answered");
        }
        worst = std::max(worst, status);
        Line summary = m_out.line();
        summary.member("device", w->name()).word(w->name() + u':');
        if (!failure.isEmpty())
            summary.member("error", failure).word(failure + u':');
        summary.number("polls", w->polls)
            .word(QStringLiteral("polls,"))
            .number("answered", w->answers)
            .word(QStringLiteral("answered,"))
            .number("dropped", w->drops)
            .word(QStringLiteral("dropped"))
            .memberNumber("status", status);
        m_out.note(summary);
    }
    return worst;
}

} // namespace karvex::cli
