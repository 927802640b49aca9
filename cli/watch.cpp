// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "watch.h"

#include "channels.h"
#include "devicecommand.h"
#include "devicesettings.h"
#include "error.h"
#include "guard.h"
#include "modelfeed.h"
#include "password.h"
#include "replies.h"
#include "signalevents.h"
#include "timetext.h"

#include <QDateTime>
#include <QEventLoop>

#include <algorithm>
#include <array>
#include <optional>

namespace karvex::cli {

namespace {

// The password's channel: refused or not.
constexpr std::uint64_t kRefused = 1;
constexpr std::uint64_t kAccepted = 0;

int indexOf(ChannelKind kind, std::size_t number)
{
    return channelIndex(Channel{kind, static_cast<std::uint8_t>(number)});
}

// Used both to give the channel its starting value and to name it in the lines of closeInterval().
const int kLoadErrorIndex = indexOf(ChannelKind::LoadError, 0);

QString fromLatin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// One device of the watch with its session, its model and what has been said about it. The
// overrides hand the model's calls on to Watch together with this object, so one set of handlers
// serves all devices. The handlers of the constructor of Watch keep references to it, so it must
// stay at one address. The members are built in the order of their declaration: the session needs
// the settings, and the feed, made last, is destroyed before the session and the model it refers
// to.
struct Watch::Watched final : ModelListener
{
    Watched(Watch &watch, const Endpoint &endpoint, const Options &options,
            const std::string &password)
        : watch(watch), settings(endpoint, options, password, true), session(settings),
          model(ModelSettings{std::chrono::milliseconds(options.timeoutMs),
                              options.watch.countsInputEdges})
    {
        // A drop never ends the watch: UDP sessions are tried again as TCP ones are.
        session.setReconnectsUdp(true);
        session.link().setHearsUnreachable(true);
        // The load error starts as known and already said to be 0, so onValue() drops a first
        // reading of 0 as no change, and a line comes when it turns 1.
        Tracked &error = channels[static_cast<std::size_t>(kLoadErrorIndex)];
        error.known = error.shown = Reading{true, 0};
        model.addListener(this);
    }

    QString name() const { return settings.name(); }
    // The state in which onTick() holds the device to the timeout instead of polling it.
    bool isConnecting() const { return session.isOpen() && !session.isConnected(); }

    void stateChanged(const DeviceModel &, const StateChange &change) override
    {
        watch.onState(*this, change);
    }
    void changed(const DeviceModel &, const Change &change) override
    {
        watch.onChange(*this, change);
    }
    void eventFound(const DeviceModel &, const Event &event) override
    {
        watch.onEvent(*this, event);
    }
    void replyRead(const DeviceModel &, const Reply &reply, bool) override
    {
        watch.onReplyRead(*this, reply);
    }

    // When number is false the value is no measure of the counter, and its text is in
    // counterTexts. The comparison takes in both members, so a counter that turns from a number 0
    // into a text counts as changed.
    struct Reading
    {
        bool number = true;
        std::uint64_t value = 0;
        friend bool operator==(const Reading &, const Reading &) = default;
    };
    // One channel as the model reads it and as the lines have said it.
    struct Tracked
    {
        std::optional<Reading> known; // the value now
        std::optional<Reading> shown; // the value the last line said
        qint64 us = 0;                // the reply that showed the value now
        qint64 afterUs = 0;           // the reply before it that still showed the old one
        bool lined = false;           // a line about it in this poll interval
        qint64 more = 0;              // the changes in this interval beyond that line
    };

    Watch &watch;
    DeviceSettings settings;
    DeviceSession session;
    DeviceModel model;
    std::unique_ptr<ModelFeed> feed;
    QElapsedTimer opened; // since the open now in progress began
    std::array<Tracked, kTracked> channels;
    // The state first read of the inputs and of the outputs has had its line.
    std::array<bool, 2> firstShown{};
    // The device's text of each counter's last reading, for one that is no number.
    std::array<std::string, kChannelCount> counterTexts;
    // The reply being read, while the model tells what it showed.
    const SessionReply *reading = nullptr;
    // Cleared by poll(), set by onReplyRead(), and asked by endIfAnswered() to see whether the
    // last round is complete.
    bool answered = false; // an inputs reply since the last poll
    // Set with the "no-answer" line, so that "answering again" is said only after such a line.
    bool silentSaid = false;
    // Stays set until the model is online again, which is when the password is said to be
    // accepted.
    bool refused = false;
    bool unreachableSaid = false; // in this poll interval
    // The span the recording last said, so that the changes of one reply share one line.
    qint64 afterTime = -1;
    qint64 afterOf = -1;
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
    // Built from m_password, the copy that reloadPassword() may replace later, and sent again by
    // each poll.
    makeRequests();
    const auto failed = [this](const QString &message) { m_out.error(message); };
    for (const Endpoint &endpoint : options.hosts) {
        m_watched.push_back(std::make_unique<Watched>(*this, endpoint, options, m_password));
        // The vector holds pointers, so this reference stays good in the handlers below when the
        // vector grows.
        Watched &w = *m_watched.back();
        DeviceSession &session = w.session;
        // Wraps a handler so that it runs through runGuarded(), with a failure message going to
        // m_out.error(); the arguments of the signal are passed on unchanged.
        const auto guarded = [failed](auto handler) {
            return [failed, handler](auto &&...args) {
                runGuarded(failed, [&] { handler(args...); });
            };
        };
        // Before the model hears the reply: what it tells then is of this reply.
        connect(&session, &DeviceSession::replied, this, [this, &w](const SessionReply &reply) {
            m_out.trace(w.name(), "<", reply.shown, reply.msecs);
            w.reading = &reply;
        });
        // The place of this line matters: Qt calls directly connected slots in the order they were
        // connected. The feed sits between the handler that sets w.reading and the one that clears
        // it, so that onChange() and onReplyRead() find the reply they are told about, and no
        // pointer to it is left afterwards.
        w.feed = std::make_unique<ModelFeed>(session, w.model);
        connect(&session, &DeviceSession::replied, this, [&w] { w.reading = nullptr; });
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
        connect(&session.link(), &DeviceLink::unreachable, this,
                guarded([this, &w](const QString &reason) {
                    // Noted even when no line follows, because summarize() judges a device without
                    // answers by them.
                    w.unreachableOnce = true;
                    w.lastFailure = reason;
                    if (w.unreachableSaid || m_ended)
                        return;
                    // One line an interval is enough, as each datagram sent may bring the same
                    // report; closeInterval() clears the mark.
                    w.unreachableSaid = true;
                    Line said = line(w, "unreachable", nowUs());
                    said.word(QStringLiteral("unreachable:"))
                        .text("reason", reason)
                        .member("state", QStringLiteral("unreachable"));
                    say(w, said, reason);
                }));
    }
    m_poll.setInterval(options.watch.intervalMs);
    connect(&m_poll, &QTimer::timeout, this,
            [this, failed] { runGuarded(failed, [this] { onTick(); }); });
    // Both of these timers lead to end(): this one after the whole duration asked for,
    // m_lastAnswers when the replies to the last round stay out too long.
    m_duration.setSingleShot(true);
    m_duration.setTimerType(Qt::PreciseTimer);
    connect(&m_duration, &QTimer::timeout, this, &Watch::end);
    m_lastAnswers.setSingleShot(true);
    connect(&m_lastAnswers, &QTimer::timeout, this, &Watch::end);
}

Watch::~Watch() = default;

// Builds the requests that poll() sends. It runs again after a change of password, so the counter
// list is emptied first; otherwise each counter would be asked twice, once with the old password.
// Without the counters option the loop does not run and the list stays empty.
void Watch::makeRequests()
{
    m_readInputs = readAllInputs(m_password);
    m_readOutputs = readAllOutputs(m_password);
    m_readCounters.clear();
    for (unsigned i = 0; i < kChannelCount && m_options.watch.counters; ++i)
        m_readCounters.push_back(readCounter(i, m_password));
}

// Opens the devices and stays in an event loop of its own until end() is called. The result is the
// status from summarize() when a count or a duration was set, and kDone otherwise.
int Watch::run()
{
    SignalEvents signalsEnd(kWatchEndSignals);
    if (signalsEnd.isValid())
        connect(&signalsEnd, &SignalEvents::caught, this, [this] { end(); });
    else
        // Without the descriptor the signals end the program at once, as they would by default.
        SignalEvents::unblock(kWatchEndSignals);
    QEventLoop loop;
    // Gives end() a loop to quit; the pointer is cleared again below, before the local loop goes
    // away.
    m_loop = &loop;
    if (m_options.watch.csv)
        m_out.write(QByteArray(kRecordingHeader));
    m_poll.start();
    if (m_options.watch.durationMs > 0)
        m_duration.start(m_options.watch.durationMs);
    for (const auto &w : m_watched)
        open(*w);
    // A quit() before exec() has no effect in Qt, so an end that came while the devices were being
    // opened must be seen here, or the loop would run on.
    if (!m_ended)
        loop.exec();
    m_loop = nullptr;
    // Ended by a signal, the watch was as long as it was asked to be.
    const bool bounded = m_options.watch.count > 0 || m_options.watch.durationMs > 0;
    return bounded ? summarize() : kDone;
}

// Reached from a signal, from either single-shot timer and from endIfAnswered(), so a second call
// must do nothing.
void Watch::end()
{
    if (m_ended)
        return;
    // Set before the sessions are closed: closing makes them and their models call back, and those
    // handlers look at m_ended to keep quiet.
    m_ended = true;
    m_poll.stop();
    m_duration.stop();
    m_lastAnswers.stop();
    for (const auto &w : m_watched)
        w->session.closeByUser();
    if (m_loop)
        m_loop->quit();
}

// Keeps the times of the output from running backwards, over all devices together. After 5000 has
// been written, a reply stamped 4000 is written as 5000, and 6000 passes as it is.
qint64 Watch::stamp(qint64 us)
{
    m_lastUs = std::max(m_lastUs, us);
    return m_lastUs;
}

qint64 Watch::nowUs()
{
    return stamp(realTimeUs());
}

// Begins a line with what the lines about a device share: time, device name and event. The time
// goes through stamp(), so lines should be made in the order they are printed.
Line Watch::line(const Watched &w, const char *event, qint64 us)
{
    const qint64 at = stamp(us);
    Line line = m_out.line();
    // Words to the millisecond, as every time the programs write; JSON to the microsecond.
    if (m_out.json())
        line.member("time", timeTextUs(at));
    else
        line.word(timeText(at / 1000));
    line.text("device", w.name()).member("event", QLatin1String(event));
    return line;
}

// A CSV recording takes no free text, so there the message goes out as an error with the device's
// name before it, and the prepared line is dropped.
void Watch::say(Watched &w, Line &line, const QString &message)
{
    if (m_options.watch.csv)
        m_out.error(w.name() + QStringLiteral(": ") + message);
    else
        m_out.print(line);
}

// The state is remembered in every mode and written only to a recording. Without a time from the
// caller the present one is used; microseconds become milliseconds on the way.
void Watch::showSession(Watched &w, std::int64_t state, std::optional<qint64> us)
{
    w.sessionState = state;
    if (m_options.watch.csv)
        m_out.write(recordingLine(Sample{stamp(us.value_or(realTimeUs())) / 1000,
                                         Channel{ChannelKind::Session, 0}, state}));
}

// Writes a sample, with a line before it that says since when the change may have happened. Two
// changes of one reply at 500 ms, both with afterUs 400000, give one such line with 400 and then
// two samples, since the second finds the same pair in afterTime and afterOf. An afterUs of 0
// means there is no such span.
void Watch::record(Watched &w, const Sample &sample, qint64 afterUs)
{
    if (afterUs != 0 && (sample.msecs != w.afterTime || afterUs != w.afterOf)) {
        w.afterTime = sample.msecs;
        w.afterOf = afterUs;
        m_out.write(recordingLine(
            Sample{sample.msecs,
                   {ChannelKind::Event, 0},
                   eventValue({.kind = EventKind::After, .afterMsecs = afterUs / 1000})}));
    }
    m_out.write(recordingLine(sample));
}

void Watch::open(Watched &w)
{
    // An open that throws is treated like one that fails later, so run() goes on to the other
    // devices.
    try {
        w.session.openByUser();
    } catch (const Error &error) {
        onOpenFailed(w, QString::fromUtf8(error.what()));
    }
}

// Sends one round of requests to a device, from onConnected() and then from each tick while it is
// connected.
void Watch::poll(Watched &w)
{
    const int count = m_options.watch.count;
    if (count > 0 && w.polls >= count)
        return;
    // Counted before anything is sent, so a round that fails part of the way still uses up one of
    // the polls asked for.
    ++w.polls;
    w.answered = false;
    try {
        // The inputs are asked for in every round whatever the options, since their reply is the
        // one counted as the answer to a poll.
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

// One step of the watch. For each device the old interval is closed first, so that replies to the
// new poll find their channels free to have a line again. Then a connection that takes too long is
// dropped, or a connected device is polled.
void Watch::onTick()
{
    const int timeout = m_options.timeoutMs;
    for (const auto &w : m_watched) {
        closeInterval(*w);
        // The clock restarts with each opening signal, so the limit holds for the attempt in
        // progress and not for all attempts together.
        if (w->isConnecting() && w->opened.elapsed() > timeout) {
            w->session.drop(QStringLiteral("no connection within %1 ms").arg(timeout));
        } else if (w->session.isConnected()) {
            // The model tells a silence as the time passes, before the next poll goes out.
            w->feed->check();
            poll(*w);
        }
    }
    const int count = m_options.watch.count;
    if (count <= 0 || m_lastRound)
        return;
    // With a count of 3, a device that connects before the first tick is polled on connecting and
    // on ticks 1 and 2, so the rounds end at tick 2. A device that never connects keeps its polls
    // at 0, and the rounds end at tick 3.
    ++m_rounds;
    // Every device has had its polls, or the watch has run for as many intervals: one that
    // could not be polled all along does not hold it.
    const bool allPolled = std::all_of(m_watched.begin(), m_watched.end(),
                                       [count](const auto &w) { return w->polls >= count; });
    if (allPolled || m_rounds >= count) {
        m_poll.stop();
        m_lastRound = true;
        // The timer bounds the wait for replies still on their way; the call after it ends the
        // watch at once if no connected device owes one.
        m_lastAnswers.start(timeout);
        endIfAnswered();
    }
}

// Ends the interval in which a channel may have one line of its own. An input that went 0, 1, 0, 1
// had a line for the first 1 and gets "2 more times" here; its value is the one last said, so
// nothing follows. Had it gone 0, 1, 0, there would be "1 more times" and then a line for the 0.
void Watch::closeInterval(Watched &w)
{
    const qint64 us = nowUs();
    const bool csv = m_options.watch.csv;
    bool cut = false;
    for (int index = 0; index < kTracked; ++index) {
        Watched::Tracked &t = w.channels[static_cast<std::size_t>(index)];
        // Frees the channel for a line in the new interval, before the loop below may take that
        // line up again.
        t.lined = false;
        if (t.more == 0)
            continue;
        if (csv) {
            // A recording has no place for a number of changes, so one Cut state stands for all
            // the channels recorded; an index past them does not cause one.
            cut = cut || index < kRecordedChannels;
            continue;
        }
        const QString words = index == kPassword         ? QStringLiteral("password")
                              : index == kLoadErrorIndex ? QStringLiteral("load-error")
                                                         : channelName(channelAt(index));
        m_out.print(line(w, "more", us)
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
        // After a cut, a recorded channel with changes left out is written again even if it is
        // back at the value last written.
        if (t.more > 0 && (t.known != t.shown || (cut && index < kRecordedChannels))) {
            t.lined = true;
            // The line carries the time of this tick, not that of the change, which may lie before
            // lines already written.
            showValue(w, index, us);
        }
        t.more = 0;
    }
    w.unreachableSaid = false;
}

// Ends the watch once the last round is out and each connected device has answered its latest
// poll. Devices without a connection are passed over, as no reply can be expected from them.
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

// Runs for the first connection and for each later one, so what was said of a silence before it is
// forgotten here.
void Watch::onConnected(Watched &w)
{
    w.connectedOnce = true;
    w.silentSaid = false;
    // Puts Connecting before Connected in the recording where the opening handler left it out, and
    // avoids writing it twice where it did not.
    if (w.sessionState != sessionValue(SessionState::Connecting))
        showSession(w, sessionValue(SessionState::Connecting));
    showSession(w, sessionValue(SessionState::Connected));
    // The count is above 0 when the connection came by a retry; a plain first connection makes no
    // line.
    if (const std::int32_t attempts = w.session.reconnectState().reconnect_count;
        attempts > 0 && !m_options.watch.csv)
        m_out.print(line(w, "reconnected", nowUs())
                        .word(QStringLiteral("reconnected on attempt"))
                        .number("attempt", attempts));
    // Polled at once, so the first values need not wait for the next tick.
    poll(w);
}

void Watch::onClosed(Watched &w, const SessionEnd &end)
{
    // Stands before the return, so that a recording closes its session also when the user or end()
    // closed it.
    showSession(w, sessionValue(SessionState::Closed));
    if (m_ended || end.byUser)
        return;
    const QString reason = endReason(end);
    const char *event = end.wasConnected ? "dropped" : "cannot-connect";
    const QString what =
        end.wasConnected ? QStringLiteral("dropped:") : QStringLiteral("cannot connect:");
    // A loss after a connection counts as a drop. A failed attempt does not; its reason is kept
    // for the summary instead.
    if (end.wasConnected)
        ++w.drops;
    else
        w.lastFailure = reason;
    Line said = line(w, event, nowUs());
    said.word(what).text("reason", reason).member("state", QStringLiteral("unreachable"));
    say(w, said, what + u' ' + reason);
}

void Watch::onOpenFailed(Watched &w, const QString &reason)
{
    if (m_ended)
        return;
    const QString shown = openFailure(reason, m_options);
    w.lastFailure = shown;
    // The recording is to show an attempt even if the open failed before the session told of one,
    // so Connecting goes before Closed here as well.
    if (w.sessionState != sessionValue(SessionState::Connecting))
        showSession(w, sessionValue(SessionState::Connecting));
    showSession(w, sessionValue(SessionState::Closed));
    Line said = line(w, "cannot-connect", nowUs());
    said.word(QStringLiteral("cannot connect:"))
        .text("reason", shown)
        .member("state", QStringLiteral("unreachable"));
    say(w, said, QStringLiteral("cannot connect: ") + shown);
    // No session began, so none ended to arm the reconnect: it is armed here.
    w.session.retryLater();
}

// Turns a change of the model's state into lines. Silence and its end are said directly, while a
// refused or accepted password goes through onValue() like a channel, and so has at most one line
// an interval.
void Watch::onState(Watched &w, const StateChange &change)
{
    if (m_ended)
        return;
    const qint64 us = change.sinceUs;
    // A refusal is an answer too: a device that was silent and now refuses the password is said to
    // be answering again before the refusal is told.
    const bool answering =
        change.state == DeviceState::Online || change.state == DeviceState::Refused;
    if (answering && w.silentSaid) {
        w.silentSaid = false;
        Line said = line(w, "answering", us);
        said.word(QStringLiteral("answering again"))
            .member("state", QLatin1String(stateName(change.state)));
        say(w, said, QStringLiteral("answering again"));
    }
    // What the session cannot tell the recording: whether the device answers and takes the
    // password.
    if (m_options.watch.csv &&
        (change.state == DeviceState::Online || change.state == DeviceState::Silent ||
         change.state == DeviceState::Refused))
        showSession(w,
                    sessionValue(change.state == DeviceState::Online   ? SessionState::Online
                                 : change.state == DeviceState::Silent ? SessionState::Silent
                                                                       : SessionState::Refused),
                    us);
    switch (change.state) {
    case DeviceState::Silent: {
        w.silentSaid = true;
        const int timeout = m_options.timeoutMs;
        Line said = line(w, "no-answer", us);
        said.word(QStringLiteral("no answer within"))
            .number("ms", timeout)
            .word(QStringLiteral("ms"))
            .member("state", QStringLiteral("silent"));
        say(w, said, QStringLiteral("no answer within %1 ms").arg(timeout));
        break;
    }
    case DeviceState::Refused:
        w.refused = w.refusedOnce = true;
        onValue(w, kPassword, true, kRefused, us, 0);
        break;
    case DeviceState::Online:
        // The flag is read and cleared in one step. A device that comes online without an earlier
        // refusal therefore gets no line about its password.
        if (std::exchange(w.refused, false))
            onValue(w, kPassword, true, kAccepted, us, 0);
        break;
    case DeviceState::Closed:
    case DeviceState::Connecting:
    case DeviceState::Unreachable:
        // The silence belonged to the session now gone; left set, the flag would bring an
        // "answering again" for a new one.
        w.silentSaid = false;
        break;
    }
}

void Watch::onChange(Watched &w, const Change &change)
{
    if (m_ended)
        return;
    const Channel channel = change.channel;
    // Outputs and counters that were not asked for are left out, even if a reply happens to show
    // them.
    if ((channel.kind == ChannelKind::Output && !m_options.watch.outputs) ||
        (channel.kind == ChannelKind::Counter && !m_options.watch.counters))
        return;
    const int index = channelIndex(channel);
    if (channel.kind == ChannelKind::Input || channel.kind == ChannelKind::Output) {
        const std::size_t first = channel.kind == ChannelKind::Input ? 0 : 1;
        if (!w.firstShown[first]) {
            // The first state read has one line of its own, once every channel has been read.
            Watched::Tracked &t = w.channels[static_cast<std::size_t>(index)];
            // Stored without a line, so that showFirst() finds the value and its times ready for
            // each channel.
            t.known = Watched::Reading{true, change.value};
            t.us = change.timeUs;
            t.afterUs = change.afterUs;
            return;
        }
    }
    // The change itself carries no text, so it is taken from the reply being read, before
    // onValue() may print it.
    if (channel.kind == ChannelKind::Counter && !change.number && w.reading)
        w.counterTexts[channel.number] = w.reading->reply.value;
    onValue(w, index, change.number, change.value, change.timeUs, change.afterUs);
}

void Watch::onEvent(Watched &w, const Event &event)
{
    if (m_ended)
        return;
    if (m_options.watch.csv) {
        record(w,
               Sample{stamp(event.timeUs) / 1000,
                      {ChannelKind::Event, 0},
                      eventValue(recordedEvent(event))},
               event.afterUs);
        return;
    }
    const QString text = QString::fromStdString(eventText(event));
    const char *name = event.kind == Event::Kind::Restart       ? "restart"
                       : event.kind == Event::Kind::Discrepancy ? "discrepancy"
                                                                : "missed-pulses";
    Line said = line(w, name, event.timeUs);
    // An afterUs of 0 means no earlier reply bounds the event, and the member is left out.
    if (event.afterUs != 0)
        said.member("after", timeTextUs(event.afterUs));
    said.text("text", text);
    switch (event.kind) {
    case Event::Kind::Restart:
        // A restart comes in two forms: with a channel, a counter that went from one count to
        // another; with a negative channel, the outputs as they were.
        if (event.channel >= 0)
            said.memberNumber("counter", event.channel)
                .memberCount("from", event.from)
                .memberCount("to", event.count);
        else
            said.member("were", fromLatin1(mask_text(event.outputs)));
        break;
    case Event::Kind::Discrepancy:
        said.member("asked", fromLatin1(mask_text(event.expected)))
            .member("read", fromLatin1(mask_text(event.actual)));
        break;
    case Event::Kind::MissedPulses:
        said.memberNumber("counter", event.channel).memberCount("missed", event.count);
        break;
    }
    say(w, said, text);
}

// Comes for each reply the model has read. It keeps the count of answers, asks for the password
// again after a refusal, and writes the first state of inputs and outputs once the model has them.
void Watch::onReplyRead(Watched &w, const Reply &reply)
{
    if (m_ended)
        return;
    if (reply.kind == Reply::Kind::Refused)
        reloadPassword();
    if (reply.kind == Reply::Kind::AllInputs) {
        ++w.answers;
        w.answered = true;
        // Later, not inside the model's call: the end closes the sessions, which feeds it.
        if (m_lastRound)
            QMetaObject::invokeMethod(this, &Watch::endIfAnswered, Qt::QueuedConnection);
    }
    // The reply's own time is preferred to the present one, which would add the delay of handling
    // it.
    const qint64 us = w.reading ? w.reading->usecs : nowUs();
    if (!w.firstShown[0] && w.model.inputs())
        showFirst(w, ChannelKind::Input, us);
    if (m_options.watch.outputs && !w.firstShown[1] && w.model.outputs())
        showFirst(w, ChannelKind::Output, us);
}

void Watch::reloadPassword()
{
    // A password changed on the device may be changed in its file too; read again at most once
    // an interval. Standard input and the environment say what they say only once.
    if (!m_options.hasPasswordFile || m_options.passwordFile == u"-")
        return;
    if (m_passwordRead.isValid() && m_passwordRead.elapsed() < m_options.watch.intervalMs)
        return;
    // Started before the file is read, so that a failed read also waits an interval before the
    // next. The clock is shared, so several devices refusing at once lead to one read.
    m_passwordRead.start();
    try {
        std::string password = loadPassword(m_options);
        m_passwordUnreadable = false;
        if (password != m_password) {
            m_password = std::move(password);
            // The requests hold the password, so they must be made anew for the next poll to carry
            // the changed one; a poll already sent keeps the old.
            makeRequests();
        }
    } catch (const UsageError &error) {
        // Said once for a run of failures; the next successful read clears the mark.
        if (!m_passwordUnreadable)
            m_out.error(QString::fromStdString(error.what()));
        m_passwordUnreadable = true;
    }
}

// Writes the state first read of all inputs or all outputs: one sample for each channel in a
// recording, one line with the whole mask otherwise.
void Watch::showFirst(Watched &w, ChannelKind kind, qint64 us)
{
    const std::size_t first = kind == ChannelKind::Input ? 0 : 1;
    // From here on onChange() lets changes of this kind through to onValue().
    w.firstShown[first] = true;
    const std::int32_t mask =
        (kind == ChannelKind::Input ? w.model.inputs() : w.model.outputs()).value_or(0);
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const int index = indexOf(kind, i);
        Watched::Tracked &t = w.channels[static_cast<std::size_t>(index)];
        // The first state counts as the channel's line, so a change later in the same interval is
        // counted and told by closeInterval().
        t.lined = true;
        if (m_options.watch.csv)
            showValue(w, index, us);
        else
            t.shown = t.known;
    }
    if (!m_options.watch.csv) {
        const char *all = kind == ChannelKind::Input ? "inputs" : "outputs";
        m_out.print(line(w, all, us).word(QLatin1String(all)).mask(all, mask));
    }
}

// Takes in a new value and decides whether it is written now. The value and its times are stored
// either way, so closeInterval() can write the latest one after several changes.
void Watch::onValue(Watched &w, int index, bool number, std::uint64_t value, qint64 us,
                    qint64 afterUs)
{
    Watched::Tracked &t = w.channels[static_cast<std::size_t>(index)];
    const Watched::Reading reading{number, value};
    // The same reading again is no change, so a repeated refusal of the password does not add to
    // the count.
    if (t.known == reading)
        return;
    t.known = reading;
    t.us = us;
    t.afterUs = afterUs;
    if (t.lined) {
        ++t.more;
        return;
    }
    t.lined = true;
    showValue(w, index, us);
}

// Writes the value now known, for a change or at the end of an interval, and marks it as said.
void Watch::showValue(Watched &w, int index, qint64 us)
{
    Watched::Tracked &t = w.channels[static_cast<std::size_t>(index)];
    t.shown = t.known;
    const Watched::Reading reading = t.known.value_or(Watched::Reading{});
    // The password has an index here but no channel behind it, so it is dealt with before
    // channelAt() is asked.
    if (index == kPassword) {
        const bool refused = reading.value == kRefused;
        const QString message = refused ? refusalMessage(m_options)
                                        : QStringLiteral("the device takes the password again");
        Line said = line(w, refused ? "refused" : "accepted", us);
        said.text("reason", message)
            .member("state", refused ? QStringLiteral("refused") : QStringLiteral("online"));
        say(w, said, message);
        return;
    }
    const Channel channel = channelAt(index);
    if (m_options.watch.csv) {
        // Inputs, outputs and the load error are recorded as 0 or 1. A counter is recorded by its
        // value, or as kNoNumber when the device's text was no number.
        std::int64_t number = static_cast<std::int64_t>(reading.value != 0);
        if (channel.kind == ChannelKind::Counter)
            number = reading.number ? counterValue(reading.value) : kNoNumber;
        record(w, Sample{stamp(us) / 1000, channel, number}, t.afterUs);
        return;
    }
    const bool on = reading.value != 0;
    const char *event = channel.kind == ChannelKind::Input     ? "input"
                        : channel.kind == ChannelKind::Output  ? "output"
                        : channel.kind == ChannelKind::Counter ? "counter"
                                                               : "load-error";
    Line said = line(w, event, us);
    if (t.afterUs != 0)
        said.member("after", timeTextUs(t.afterUs));
    switch (channel.kind) {
    case ChannelKind::Input:
    case ChannelKind::Output:
        said.word(QLatin1String(event)).number(event, channel.number).onOff("on", on);
        break;
    case ChannelKind::Counter:
        // The device's text goes along with the reading, for the case that there is no number to
        // show.
        said.word(QStringLiteral("counter"))
            .number("counter", channel.number)
            .reading("value", reading.number ? std::optional(reading.value) : std::nullopt,
                     w.counterTexts[channel.number]);
        break;
    case ChannelKind::LoadError:
        said.word(QStringLiteral("load-error")).onOff("load_error", on);
        break;
    case ChannelKind::Session:
    case ChannelKind::Event:
        return;
    }
    m_out.print(said);
}

// Prints one line for each device and returns the greatest of their statuses, so the numeric order
// of the status constants decides which failure the program ends with.
int Watch::summarize()
{
    int worst = kDone;
    for (const auto &w : m_watched) {
        int status = kDone;
        QString failure;
        // A UDP session counts as connected without any reply. One that got no answers and was
        // reported unreachable is therefore put with those that never connected.
        if (!w->connectedOnce || (w->answers == 0 && w->unreachableOnce)) {
            status = kConnectionFailed;
            failure = QStringLiteral("never connected");
            if (!w->lastFailure.isEmpty())
                failure += QStringLiteral(" (the last attempt: %1)").arg(w->lastFailure);
        } else if (w->answers == 0) {
            // Connected but without a single reply about the inputs: a refusal seen at any time
            // explains it better than silence, and sets the status.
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
