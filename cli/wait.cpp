// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "wait.h"

#include "channels.h"
#include "guard.h"
#include "requests.h"

namespace karvex::cli {

Wait::Wait(const Options &options, std::string password, Output &out)
    : DeviceCommand(options, std::move(password), out)
{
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
    poll();
    m_poll.start();
}

void Wait::poll()
{
    if (!isDone())
        send(m_request);
}

void Wait::replyRead(const Reply &reply)
{
    const DeviceModel &model = this->model();
    const WaitOptions &w = m_options.wait;
    bool isMet = false;
    switch (w.kind) {
    case WaitOptions::Kind::Input:
        // An input the device reports unasked counts as well as one read with the others.
        isMet = model.input(w.channel).known && model.input(w.channel).lit == w.on;
        break;
    case WaitOptions::Kind::Output:
        isMet = model.output(w.channel).known && model.output(w.channel).lit == w.on;
        break;
    case WaitOptions::Kind::Counter: {
        if (reply.kind == Reply::Kind::Counter && reply.channel == static_cast<int>(w.channel))
            m_counterText = reply.value;
        const DeviceModel::Counter &counter = model.counter(w.channel);
        isMet = counter.number && counter.value >= static_cast<std::uint64_t>(w.atLeast);
        break;
    }
    }
    if (isMet && !isDone())
        met();
}

std::optional<QString> Wait::reading() const
{
    const WaitOptions &w = m_options.wait;
    const DeviceModel::Digital &digital =
        w.kind == WaitOptions::Kind::Input ? model().input(w.channel) : model().output(w.channel);
    if (w.kind != WaitOptions::Kind::Counter) {
        if (!digital.known)
            return std::nullopt;
        return digital.lit ? QStringLiteral("on") : QStringLiteral("off");
    }
    const DeviceModel::Counter &counter = model().counter(w.channel);
    if (!counter.known)
        return std::nullopt;
    if (counter.number)
        return QString::number(counter.value);
    const std::string shown = reportForm(m_counterText);
    return QString::fromLatin1(shown.data(), static_cast<qsizetype>(shown.size()));
}

void Wait::met()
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
            .reading("value", model().counter(w.channel).value, {});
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
    const std::optional<QString> reads = reading();
    if (!reads) {
        fail(kNoAnswer, QStringLiteral("no answer to ") + latin1(m_request.report) + within);
        return;
    }
    fail(kNoAnswer, QStringLiteral("no %1%2: it reads %3").arg(condition(), within, *reads));
}

} // namespace karvex::cli
