// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "command.h"

#include "channels.h"
#include "guard.h"
#include "requests.h"

#include <QTimer>

namespace karvex::cli {

namespace {

// Limits how much of a passed-over reply the timeout message quotes, counted before reportForm()
// is applied.
constexpr std::size_t kShownIgnored = 60;

// Looks at the kind alone, not at the mask. A change and the read after it are matched by this
// same predicate, so only the order of the replies tells their answers apart.
bool allOutputs(const Reply &reply)
{
    return reply.kind == Reply::Kind::AllOutputs;
}

// Latin-1 gives every byte a character, so no byte from the device can fail to decode. The length
// is passed because a view need not be terminated.
QString fromLatin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

OneShot::OneShot(const Options &options, std::string password, Output &out)
    : DeviceCommand(options, std::move(password), out)
{
    plan();
}

OneShot::~OneShot() = default;

void OneShot::plan()
{
    const std::string_view pw = m_password;
    const unsigned n = m_options.channel;
    const auto counterN = [n](const Reply &reply) {
        return reply.kind == Reply::Kind::Counter && reply.channel == static_cast<int>(n);
    };
    switch (m_options.command) {
    case Command::Inputs:
        m_steps.push_back({readAllInputs(pw), [](const Reply &reply) {
                               return reply.kind == Reply::Kind::AllInputs;
                           }});
        // The device follows an inputs answer with its load-error report while the error
        // stands. The answer to one more read comes after that report, so it is seen for sure.
        m_steps.push_back({readAllOutputs(pw), allOutputs});
        break;
    case Command::Outputs:
        m_steps.push_back({readAllOutputs(pw), allOutputs});
        break;
    case Command::Set:
        m_steps.push_back({setAllOutputs(pw, mask_text(m_options.mask)), allOutputs});
        m_steps.push_back({readAllOutputs(pw), allOutputs});
        m_shown = 1;
        break;
    case Command::On:
    case Command::Off:
        m_steps.push_back({switchOutput(n, m_options.command == Command::On, pw), allOutputs});
        m_steps.push_back({readAllOutputs(pw), allOutputs});
        m_shown = 1;
        break;
    case Command::Counter:
        m_steps.push_back({readCounter(n, pw), counterN});
        break;
    case Command::ClearCounter:
        m_steps.push_back({clearCounter(n, pw), counterN});
        break;
    case Command::ClearError:
        // Read back as a change is: a load error that still stands is reported before it.
        m_steps.push_back({clearLoadError(pw), allOutputs});
        m_steps.push_back({readAllOutputs(pw), allOutputs});
        m_shown = 1;
        break;
    case Command::Watch:
    case Command::Wait:
        break;
    }
}

void OneShot::sendStep()
{
    if (isDone())
        return;
    m_deadline.start();
    const std::uint64_t id = send(m_steps[m_step].request);
    if (m_steps[m_step].request.intent.kind == Intent::Kind::SetOutputs)
        m_command = id;
}

void OneShot::onReply(const SessionReply &received)
{
    const Reply &reply = received.reply;
    if (reply.kind == Reply::Kind::LoadError)
        return; // the model's to read
    if (m_concluding || !m_steps[m_step].answers(reply)) {
        ++m_ignored;
        // Shown without its terminator, which is no part of what the device says; a text held
        // back (empty) leaves the last one shown.
        std::string_view said = received.shown;
        if (said.ends_with('\0'))
            said.remove_suffix(1);
        if (!said.empty())
            m_lastIgnored = reportForm(said.substr(0, kShownIgnored));
        return;
    }
    m_answers.push_back(reply);
    if (++m_step < m_steps.size()) {
        sendStep();
        return;
    }
    // What has come in with the last answer is read before the command concludes.
    m_concluding = true;
    m_deadline.stop();
    QTimer::singleShot(0, this, [this] {
        runGuarded([this](const QString &message) { fail(kNoAnswer, message); },
                   [this] { conclude(); });
    });
}

void OneShot::onDropped(const QString &reason)
{
    // Once every answer is in, the end of the session takes nothing away.
    if (!m_concluding)
        DeviceCommand::onDropped(reason);
}

void OneShot::onDeadline()
{
    fail(kNoAnswer, timeoutMessage());
}

QString OneShot::timeoutMessage() const
{
    QString message = QStringLiteral("no answer to ") + fromLatin1(m_steps[m_step].request.report) +
                      QStringLiteral(" within %1 ms").arg(m_options.timeoutMs);
    if (m_ignored > 0)
        message += QStringLiteral(" (%1 other %2 passed over, the last: %3)")
                       .arg(m_ignored)
                       .arg(m_ignored == 1 ? QStringLiteral("reply") : QStringLiteral("replies"))
                       .arg(fromLatin1(m_lastIgnored));
    return message;
}

void OneShot::modelEvent(const Event &event)
{
    if (event.kind == Event::Kind::Discrepancy)
        m_discrepancy = QString::fromStdString(eventText(event));
}

void OneShot::commandDone(const CommandResult &result)
{
    if (result.id != m_command || m_command == 0)
        return;
    m_result = result;
    // A refusal and an end of the session are the command's own to tell.
    if (result.outcome == CommandResult::Outcome::Timeout)
        fail(kNoAnswer, timeoutMessage());
}

void OneShot::conclude()
{
    if (isDone())
        return;
    const DeviceModel &device = model();
    int status = kDone;
    Line line = m_out.line();
    switch (m_options.command) {
    case Command::Inputs:
        line.word(QStringLiteral("inputs")).mask("inputs", device.inputs().value_or(0));
        break;
    case Command::Counter:
    case Command::ClearCounter: {
        const DeviceModel::Counter &counter = device.counter(m_options.channel);
        line.word(QStringLiteral("counter"))
            .number("counter", m_options.channel)
            .reading("value", counter.number ? std::optional(counter.value) : std::nullopt,
                     m_answers[m_shown].value);
        break;
    }
    default:
        line.word(QStringLiteral("outputs")).mask("outputs", device.outputs().value_or(0));
        break;
    }
    const bool loadError = device.loadError().known && device.loadError().lit;
    // One object per command: the load error is a member of it, a line of its own in words.
    if (loadError && m_out.json())
        line.onOff("load_error", true);
    m_out.print(line);
    if (loadError && !m_out.json())
        m_out.print(m_out.line().word(QStringLiteral("load-error")).onOff("load_error", true));

    if (m_command != 0) {
        const auto outcome = m_result ? m_result->outcome : CommandResult::Outcome::Timeout;
        if (outcome == CommandResult::Outcome::Discrepancy) {
            error(m_discrepancy);
            status = kNoAnswer;
        } else if (outcome != CommandResult::Outcome::Done) {
            error(QStringLiteral("no read-back of the outputs proved the switch"));
            status = kNoAnswer;
        }
    }
    if (loadError) {
        error(QStringLiteral("the device reports a load error"));
        status = kNoAnswer;
    }
    finish(status);
}

} // namespace karvex::cli
