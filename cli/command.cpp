/*
 * Carries out one command against one device as a list of request steps, each with a predicate
 * that recognises its answer. The constructor builds the list; run() opens the device and waits in
 * a local event loop, where the connected signal sends the first step and each accepted reply
 * sends the next. After the last answer, conclude() prints the chosen one and works out the exit
 * status. A single deadline timer, restarted with each request, bounds the waiting. Success and
 * failure both end in finish(), and m_done makes the first ending the one that counts.
 */
#include "command.h"

#include "channels.h"
#include "error.h"
#include "requests.h"

#include <QEventLoop>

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

// Needs at least one host, since front() of an empty list is undefined. The options and the output
// are kept by reference and must outlive this object.
OneShot::OneShot(const Options &options, std::string password, Output &out)
    : m_options(options), m_password(std::move(password)), m_out(out),
      m_device(options.hosts.front(), options, out)
{
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(options.timeoutMs);
    // Anything thrown in a slot ends the command with a message and kNoAnswer, instead of passing
    // through Qt's event loop.
    const auto failed = [this](const QString &message) { fail(kNoAnswer, message); };
    connect(&m_deadline, &QTimer::timeout, this, guardedSlot([this] { onDeadline(); }, failed));
    connect(&m_device, &Device::connected, this, guardedSlot([this] { sendStep(); }, failed));
    connect(&m_device, &Device::replied, this,
            guardedSlot([this](const Reply &reply, std::string_view text) { onReply(reply, text); },
                        failed));
    connect(&m_device, &Device::connectFailed, this,
            guardedSlot(
                [this](const QString &reason) {
                    fail(kConnectionFailed, QStringLiteral("cannot connect: ") + reason);
                },
                failed));
    connect(&m_device, &Device::dropped, this,
            guardedSlot(
                [this](const QString &reason) {
                    // Once every answer is in, the end of the session takes nothing away.
                    if (!m_concluding)
                        fail(kConnectionFailed,
                             QStringLiteral("the connection ended before the answer: ") + reason);
                },
                failed));
    plan();
}

OneShot::~OneShot() = default;

// Fills m_steps and sets m_shown, the index of the answer to print. A change is followed by a read
// and shows answer 1, the read-back; Inputs also has two steps but keeps index 0, because its
// second read is there only to draw out a load error. Watch gets no steps, and sendStep() indexes
// the list unchecked, so this class must not be run with it.
void OneShot::plan()
{
    const std::string_view pw = m_password;
    const unsigned n = m_options.channel;
    const auto counterN = [n](const Reply &reply) {
        return counterNumber(reply) == static_cast<int>(n);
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
        break;
    }
}

int OneShot::run()
{
    // Started before the open, so that the time limit covers connecting too.
    m_deadline.start();
    try {
        m_device.open();
    } catch (const Error &error) {
        fail(kConnectionFailed,
             QStringLiteral("cannot connect: ") + QString::fromUtf8(error.what()));
    }
    // A UDP session opens inside open(): the command may be over already.
    if (!m_done) {
        // The loop lives on the stack, so m_loop is valid only while exec() runs. finish() quits
        // it through that pointer and skips the quit when it is null.
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
    return m_status;
}

void OneShot::sendStep()
{
    if (m_done)
        return;
    // Each request gets the full time again. With a limit of 2000 ms, a command of two steps may
    // take about 6000 ms: connecting, the first answer and the second.
    m_deadline.start();
    try {
        m_device.send(m_steps[m_step].request);
    } catch (const Error &error) {
        // The link could not hand the request on: the connection is what failed.
        fail(kConnectionFailed, QString::fromUtf8(error.what()));
    }
}

void OneShot::onReply(const Reply &reply, std::string_view text)
{
    if (m_done)
        return;
    // Checked before the steps and even while concluding, so that a load error arriving just after
    // the last answer still counts. It neither answers a step nor adds to the ignored replies.
    if (reply.kind == Reply::Kind::LoadError) {
        m_loadError = true;
        return;
    }
    // m_concluding has to be tested first: by then m_step equals m_steps.size(), and indexing with
    // it would read past the end.
    if (m_concluding || !m_steps[m_step].answers(reply)) {
        ++m_ignored;
        // Shown without its terminator, which is no part of what the device says.
        const std::string_view said = text.ends_with('\0') ? text.substr(0, text.size() - 1) : text;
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
    // The zero timer fires only once control is back in the event loop. Further replies from the
    // same chunk, which Device::onData() is still going through, therefore reach onReply() before
    // conclude() runs.
    QTimer::singleShot(
        0, this,
        guardedSlot([this] { conclude(); }, [this](const QString &m) { fail(kNoAnswer, m); }));
}

void OneShot::onDeadline()
{
    if (m_done)
        return;
    const QString within = QStringLiteral(" within %1 ms").arg(m_options.timeoutMs);
    if (!m_device.isConnected()) {
        // Hard-closed here, so the link's closed event names the wait, not a socket error.
        m_device.giveUp(QStringLiteral("no connection") + within);
        // If giveUp() has already raised connectFailed, the command has failed with this same text
        // and the call does nothing; otherwise it ends the command here.
        fail(kConnectionFailed, QStringLiteral("cannot connect: no connection") + within);
        return;
    }
    QString message =
        QStringLiteral("no answer to ") + fromLatin1(m_steps[m_step].request.report) + within;
    if (m_ignored > 0)
        message += QStringLiteral(" (%1 other %2 passed over, the last: %3)")
                       .arg(m_ignored)
                       .arg(m_ignored == 1 ? QStringLiteral("reply") : QStringLiteral("replies"))
                       .arg(fromLatin1(m_lastIgnored));
    fail(kNoAnswer, message);
}

void OneShot::conclude()
{
    if (m_done)
        return;
    // In range because conclude() is scheduled only after every step has added its answer.
    const Reply &last = m_answers[m_shown];
    int status = kDone;
    QString problem;
    Line line = m_out.line();
    switch (m_options.command) {
    case Command::Inputs:
        line.word(QStringLiteral("inputs")).mask("inputs", last.mask);
        break;
    case Command::Counter:
    case Command::ClearCounter:
        line.word(QStringLiteral("counter"))
            .number("counter", m_options.channel)
            .deviceValue("value", last.value);
        break;
    default:
        line.word(QStringLiteral("outputs")).mask("outputs", last.mask);
        break;
    }
    m_out.print(line);

    // Only the twelve output bits are compared: a reply mask of 0x1005 becomes 0x005 and matches a
    // requested 0x005.
    const std::int32_t got = last.mask & 0xfff;
    if (m_options.command == Command::Set && got != m_options.mask) {
        problem = QStringLiteral("the outputs read back as %1, not %2")
                      .arg(fromLatin1(mask_text(got)), fromLatin1(mask_text(m_options.mask)));
    } else if (m_options.command == Command::On || m_options.command == Command::Off) {
        const bool wanted = m_options.command == Command::On;
        if (channelSet(got, m_options.channel) != wanted)
            problem = QStringLiteral("output %1 reads back %2, not %3")
                          .arg(m_options.channel)
                          .arg(wanted ? QStringLiteral("off") : QStringLiteral("on"),
                               wanted ? QStringLiteral("on") : QStringLiteral("off"));
    }
    // The line with the real values is already printed, so a mismatch adds an error and a failing
    // status without hiding what the device said.
    if (!problem.isEmpty()) {
        Output::error(m_device.name() + QStringLiteral(": ") + problem);
        status = kNoAnswer;
    }
    // Overrides even a correct read-back: the values are printed, but the status becomes
    // kNoAnswer.
    if (m_loadError) {
        m_out.print(m_out.line().word(QStringLiteral("load-error")).onOff("load_error", true));
        Output::error(m_device.name() + QStringLiteral(": the device reports a load error"));
        status = kNoAnswer;
    }
    finish(status);
}

// Silent once the command is over, so a failure that sets off several signals is reported once.
void OneShot::fail(int status, const QString &message)
{
    if (m_done)
        return;
    Output::error(m_device.name() + QStringLiteral(": ") + message);
    finish(status);
}

void OneShot::finish(int status)
{
    if (m_done)
        return;
    // Set before the device is closed, so that any handler the close sets off finds the command
    // over and cannot change the status.
    m_done = true;
    m_status = status;
    m_deadline.stop();
    m_device.close();
    if (m_loop)
        m_loop->quit();
}

} // namespace karvex::cli
