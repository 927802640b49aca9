/*
 * Keeps a session to each configured device going and prints what changes in it. The constructor
 * builds the requests once and wires each device's signals; run() opens the devices and enters the
 * loop. Each tick polls the connected devices, and onReply() compares their answers with the state
 * held per device in Watched. Failed and dropped sessions meet in onEnded(), which prints a line
 * and asks for a later retry. Every way to stop goes through end(), whose m_ended flag keeps late
 * signals from printing or retrying.
 */
#include "watch.h"

#include "channels.h"
#include "error.h"
#include "quitsignals.h"

#include <QDateTime>
#include <QEventLoop>

#include <array>
#include <optional>

namespace karvex::cli {

struct Watch::Watched
{
    Watched(const Endpoint &endpoint, const Options &options, Output &out)
        : device(endpoint, options, out)
    {}

    Device device;
    // Empty until the first reply of its kind, which is what makes onMask() print the whole mask
    // once and single channels after that.
    std::optional<std::int32_t> inputs;
    std::optional<std::int32_t> outputs;
    std::array<std::optional<std::string>, kChannelCount> counters;
    // The load-error state last printed.
    bool loadError = false;
    // The device follows every inputs reply with its load-error report while the error stands.
    bool errorSinceInputs = false;
    bool sawInputs = false;
    bool answered = false; // an inputs reply since the last poll
    // Set once the no-answer line is out, cleared by the next reply or a new connection, so one
    // silence gives one line.
    bool silent = false;
    // Time since the connection was made or since the last reply of whatever kind.
    QElapsedTimer heard;
};

Watch::Watch(const Options &options, const std::string &password, Output &out)
    : m_options(options), m_out(out), m_readInputs(readAllInputs(password)),
      m_readOutputs(readAllOutputs(password))
{
    // Without the counters option the loop body never runs, and poll() finds an empty list.
    for (unsigned i = 0; i < kChannelCount && options.watch.counters; ++i)
        m_readCounters.push_back(readCounter(i, password));
    const auto failed = [](const QString &message) { Output::error(message); };
    for (const Endpoint &endpoint : options.hosts) {
        // The handlers below hold a reference to this object. It lives on the heap, so the
        // reference stays good while the vector grows.
        m_watched.push_back(std::make_unique<Watched>(endpoint, options, out));
        Watched &w = *m_watched.back();
        const auto guarded = [failed](auto handler) { return guardedSlot(handler, failed); };
        connect(&w.device, &Device::connected, this, guarded([this, &w] { onConnected(w); }));
        connect(&w.device, &Device::connectFailed, this, guarded([this, &w](const QString &reason) {
            onEnded(w, "cannot-connect", QStringLiteral("cannot connect:"), reason);
        }));
        connect(&w.device, &Device::dropped, this, guarded([this, &w](const QString &reason) {
            onEnded(w, "dropped", QStringLiteral("dropped:"), reason);
        }));
        connect(&w.device, &Device::replied, this,
                guarded([this, &w](const Reply &reply, std::string_view) { onReply(w, reply); }));
    }
    m_poll.setInterval(options.watch.intervalMs);
    connect(&m_poll, &QTimer::timeout, this, guardedSlot([this] { onTick(); }, failed));
    m_duration.setSingleShot(true);
    m_duration.setTimerType(Qt::PreciseTimer);
    connect(&m_duration, &QTimer::timeout, this, &Watch::end);
    m_lastAnswers.setSingleShot(true);
    connect(&m_lastAnswers, &QTimer::timeout, this, &Watch::end);
}

Watch::~Watch() = default;

int Watch::run()
{
    // Signals are taken from the descriptor only while run() is active, because this object ends
    // with it.
    QuitSignals signalsEnd([this] { end(); });
    QEventLoop loop;
    m_loop = &loop;
    m_poll.start();
    if (m_options.watch.durationMs > 0)
        m_duration.start(m_options.watch.durationMs);
    for (const auto &w : m_watched)
        open(*w);
    // end() may already have run while the devices were being opened. Quitting a loop that has not
    // started has no effect, so exec() would then wait with nothing left to stop it.
    if (!m_ended)
        loop.exec();
    m_loop = nullptr;
    return 0;
}

void Watch::end()
{
    if (m_ended)
        return;
    // Set before the devices are closed: a drop reported from inside close() then finds the flag
    // in onEnded() and is neither printed nor retried.
    m_ended = true;
    m_poll.stop();
    for (const auto &w : m_watched)
        w->device.close();
    if (m_loop)
        m_loop->quit();
}

Line Watch::line(const Watched &w, const char *event) const
{
    const QString now =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    Line line = m_out.line();
    line.text("time", now).text("device", w.device.name()).member("event", QLatin1String(event));
    return line;
}

void Watch::open(Watched &w)
{
    // An exception from open() takes the same path as a connectFailed signal, so the device is
    // still tried again and the other devices are opened as well.
    try {
        w.device.open();
    } catch (const Error &error) {
        onEnded(w, "cannot-connect", QStringLiteral("cannot connect:"),
                QString::fromUtf8(error.what()));
    }
}

void Watch::poll(Watched &w)
{
    // Cleared before sending, so only an inputs reply that comes after this point counts as the
    // answer to this round.
    w.answered = false;
    try {
        w.device.send(m_readInputs);
        if (m_options.watch.outputs)
            w.device.send(m_readOutputs);
        for (const Request &request : m_readCounters)
            w.device.send(request);
    } catch (const Error &error) {
        // A datagram the system refuses ends the session as a TCP send error does.
        if (w.device.isConnected())
            w.device.giveUp(QString::fromUtf8(error.what()));
    }
}

void Watch::onTick()
{
    const int timeout = m_options.timeoutMs;
    for (const auto &w : m_watched) {
        if (w->device.isConnecting() && w->device.connectingMs() > timeout) {
            w->device.giveUp(QStringLiteral("no connection within %1 ms").arg(timeout));
        } else if (w->device.isConnected()) {
            // Checked on ticks only, so the line can come later than the timeout. With an interval
            // of 1000 ms, a timeout of 1500 ms and the last reply at one tick, it is printed two
            // ticks later, at about 2000 ms. Polling goes on during the silence, which gives the
            // device the chance to answer again.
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
    // Ticks are counted, not requests: the extra poll that onConnected() sends does not count.
    // With a count of 3, the third tick sends its polls and then begins the last round. A count of
    // 0 sets no limit.
    if (m_options.watch.count > 0 && ++m_polls >= m_options.watch.count) {
        m_poll.stop();
        m_lastRound = true;
        // Bounds the wait for the last answers, so a device that stays silent cannot hold the
        // watch open.
        m_lastAnswers.start(timeout);
        // Ends the watch at once when no device is connected, as there is no answer to wait for.
        endIfAnswered();
    }
}

void Watch::endIfAnswered()
{
    if (!m_lastRound)
        return;
    // Only connected devices are waited for, and only their inputs reply counts; outputs and
    // counters still on their way do not delay the end.
    for (const auto &w : m_watched) {
        if (w->device.isConnected() && !w->answered)
            return;
    }
    end();
}

void Watch::onConnected(Watched &w)
{
    // The known inputs, outputs and counters are kept over a drop. After a reconnect the first
    // replies therefore print only what differs from the state before it.
    if (w.device.attempts() > 0)
        m_out.print(line(w, "reconnected")
                        .word(QStringLiteral("reconnected on attempt"))
                        .number("attempt", w.device.attempts()));
    w.heard.start();
    w.silent = false;
    // Asks for the state right away instead of waiting for the next tick.
    poll(w);
}

void Watch::onEnded(Watched &w, const char *event, const QString &what, const QString &reason)
{
    if (m_ended)
        return;
    m_out.print(line(w, event).word(what).text("reason", reason));
    w.device.retryLater();
}

void Watch::onReply(Watched &w, const Reply &reply)
{
    // The rest of a read that ended the watch is not shown.
    if (m_ended)
        return;
    // A reply of whatever kind shows that the device is alive, even one that the switch below
    // ignores.
    w.heard.start();
    if (w.silent) {
        w.silent = false;
        m_out.print(line(w, "answering").word(QStringLiteral("answering again")));
    }
    switch (reply.kind) {
    case Reply::Kind::AllInputs:
        // The order matters here. The cleared-error test needs errorSinceInputs as it was before
        // this reply, and answered must be set before endIfAnswered() looks at it. For example,
        // the replies inputs, error, inputs leave the error standing; one more inputs reply with
        // no error report before it prints the error as off.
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
        // The report is repeated while the error stands, so only the first one prints a line.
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
    // Keeps the twelve channel bits, so higher bits in a reply are neither printed nor stored.
    mask &= 0xfff;
    if (!known) {
        m_out.print(line(w, all).word(QLatin1String(all)).mask(all, mask));
    } else {
        // Prints one line for each channel that changed. From 0x001 to 0x003 only channel 1
        // differs, so a single "on" line comes out.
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
    // A negative number means there is no counter to store the value under; it must not reach the
    // array index below.
    if (n < 0)
        return;
    std::optional<std::string> &known = w.counters[static_cast<std::size_t>(n)];
    // An empty optional never equals a string, so the first value of a counter is printed even
    // when it is an empty text.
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
