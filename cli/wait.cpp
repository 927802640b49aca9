// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "wait.h"

#include "channels.h"
#include "guard.h"
#include "replies.h"
#include "requests.h"

namespace karvex::cli {

namespace {

// Polls one device about a single channel and finishes once a reply meets the condition. The
// constructor picks the request that suits the kind of wait, begin() sends it and starts the
// timer, and onReply() keeps the channel's value in m_seen and calls met() when it fits.
// onDeadline() looks at m_seen to tell a device that gave no usable answer from one whose value
// did not fit. Inputs and outputs are kept as these two texts, so that m_seen can hold them and
// counter texts alike.
const std::string kOn = "1";
const std::string kOff = "0";

} // namespace

Wait::Wait(const Options &options, std::string password, Output &out)
    : DeviceCommand(options, std::move(password), out)
{
    // The time met() prints counts from the construction, not from the first poll.
    m_clock.start();
    const WaitOptions &w = options.wait;
    switch (w.kind) {
    case WaitOptions::Kind::Input:
        m_request = readAllInputs(m_password);
        break;
    case WaitOptions::Kind::Output:
        m_request = readAllOutputs(m_password);
        break;
    case WaitOptions::Kind::Counter:
        m_request = readCounter(w.channel, m_password);
        break;
    }
    m_poll.setInterval(options.watch.intervalMs);
    connect(&m_poll, &QTimer::timeout, this, [this] {
        runGuarded([this](const QString &message) { fail(kNoAnswer, message); },
                   [this] { poll(); });
    });
}

Wait::~Wait() = default;

void Wait::begin()
{
    // Sent at once, since the timer would let a whole interval pass before its first poll.
    poll();
    m_poll.start();
}

void Wait::poll()
{
    if (!isDone())
        send(m_request);
}

void Wait::onReply(const SessionReply &received)
{
    const WaitOptions &w = m_options.wait;
    const Reply &reply = received.reply;
    std::string value;
    bool isMet = false;
    switch (w.kind) {
    case WaitOptions::Kind::Input:
        // An input the device reports unasked counts as well as one read with the others.
        if (reply.kind == Reply::Kind::AllInputs)
            value = channelSet(reply.mask, w.channel) ? kOn : kOff;
        else if (reply.kind == Reply::Kind::OneInput &&
                 reply.channel == static_cast<int>(w.channel))
            value = reply.lit ? kOn : kOff;
        else
            return;
        // Holds for both wishes: waiting for off, a value of "0" gives false == false, and the
        // wait is met.
        isMet = (value == kOn) == w.on;
        break;
    case WaitOptions::Kind::Output:
        if (reply.kind != Reply::Kind::AllOutputs)
            return;
        value = channelSet(reply.mask, w.channel) ? kOn : kOff;
        isMet = (value == kOn) == w.on;
        break;
    case WaitOptions::Kind::Counter:
        if (counterNumber(reply) != static_cast<int>(w.channel))
            return;
        value = reply.value;
        // Waiting for 10, "9" polls on and "10" is enough. A text that decimalValue() turns down,
        // such as "010" or one of 19 digits, counts as -1.
        isMet = decimalValue(value).value_or(-1) >= w.atLeast;
        break;
    }
    // Kept before the condition is looked at, so that onDeadline() can name the latest value that
    // fell short.
    m_seen = value;
    if (isMet)
        met(value);
}

void Wait::met(const std::string &value)
{
    m_poll.stop();
    const WaitOptions &w = m_options.wait;
    Line line = m_out.line();
    switch (w.kind) {
    case WaitOptions::Kind::Input:
        line.word(QStringLiteral("input")).number("input", w.channel).onOff("on", w.on);
        break;
    case WaitOptions::Kind::Output:
        line.word(QStringLiteral("output")).number("output", w.channel).onOff("on", w.on);
        break;
    case WaitOptions::Kind::Counter:
        line.word(QStringLiteral("counter"))
            .number("counter", w.channel)
            .deviceValue("value", value);
        break;
    }
    line.word(QStringLiteral("after")).number("ms", m_clock.elapsed()).word(QStringLiteral("ms"));
    m_out.print(line);
    finish(kDone);
}

QString Wait::condition() const
{
    const WaitOptions &w = m_options.wait;
    switch (w.kind) {
    case WaitOptions::Kind::Input:
    case WaitOptions::Kind::Output:
        return QStringLiteral("%1 %2 %3")
            .arg(w.kind == WaitOptions::Kind::Input ? QStringLiteral("input")
                                                    : QStringLiteral("output"))
            .arg(w.channel)
            .arg(w.on ? QStringLiteral("on") : QStringLiteral("off"));
    case WaitOptions::Kind::Counter:
        break;
    }
    return QStringLiteral("counter %1 >= %2").arg(w.channel).arg(w.atLeast);
}

void Wait::onDeadline()
{
    m_poll.stop();
    const QString within = QStringLiteral(" within %1 ms").arg(m_options.timeoutMs);
    const auto latin1 = [](const std::string &text) {
        return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    };
    // Replies about something else leave m_seen empty too, so they also end here as no answer.
    if (!m_seen) {
        fail(kNoAnswer, QStringLiteral("no answer to ") + latin1(m_request.report) + within);
        return;
    }
    const QString reads = m_options.wait.kind == WaitOptions::Kind::Counter
                              ? latin1(reportForm(*m_seen))
                              : (*m_seen == kOn ? QStringLiteral("on") : QStringLiteral("off"));
    fail(kNoAnswer, QStringLiteral("no %1%2: it reads %3").arg(condition(), within, reads));
}

} // namespace karvex::cli
