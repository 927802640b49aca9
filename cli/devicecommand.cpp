// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "devicecommand.h"

#include "error.h"
#include "guard.h"
#include "replies.h"

#include <QDateTime>
#include <QEventLoop>

namespace karvex::cli {

// Carries one command from connecting to exit status, leaving what is asked and when it is done to
// the derived command. The constructor wires the session, the model and the deadline timer to
// handlers; run() then opens the session and waits in an event loop. Each reply is traced, fed to
// the model and only then passed to the derived command. Whichever handler ends the command does
// so through fail() or finish(), and m_done makes the first ending count: later ones change
// nothing.
QString refusalMessage(const Options &options)
{
    QString message = QStringLiteral("the device refused the password");
    // The hint is added only when the password came from nowhere: a variable that is set and not
    // empty leaves the plain message.
    if (!options.hasPasswordFile) {
        if (!qEnvironmentVariableIsSet("KARVEX_PASSWORD"))
            message += QStringLiteral(" (KARVEX_PASSWORD is not set and no --password-file "
                                      "was given)");
        else if (qEnvironmentVariableIsEmpty("KARVEX_PASSWORD"))
            message += QStringLiteral(" (KARVEX_PASSWORD is empty and no --password-file "
                                      "was given)");
    }
    return message;
}

// The command's ear on its model.
class DeviceCommand::Hearing final : public ModelListener
{
public:
    explicit Hearing(DeviceCommand &command) : m_command(command) {}

    void stateChanged(const DeviceModel &, const StateChange &change) override
    {
        m_command.stateChanged(change);
    }
    void eventFound(const DeviceModel &, const Event &event) override
    {
        m_command.modelEvent(event);
    }
    void commandDone(const DeviceModel &, const CommandResult &result) override
    {
        m_command.commandDone(result);
    }
    void replyRead(const DeviceModel &, const Reply &reply, bool) override
    {
        m_command.replyRead(reply);
    }

private:
    DeviceCommand &m_command;
};

// Options are held by reference and must outlive the command, with at least one host in them. The
// settings refer to m_password, not to the constructor's argument, which has been moved from by
// then.
DeviceCommand::DeviceCommand(const Options &options, std::string password, Output &out)
    : m_options(options), m_password(std::move(password)), m_out(out),
      m_settings(options.hosts.front(), options, m_password, false), m_session(m_settings),
      m_model(ModelSettings{std::chrono::milliseconds(options.timeoutMs), false})
{
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(options.timeoutMs);
    // Whatever a guarded handler throws ends the command with status 1.
    const auto failed = [this](const QString &message) { fail(kNoAnswer, message); };
    const auto cannotConnect = [this](const QString &reason) {
        fail(kConnectionFailed, QStringLiteral("cannot connect: ") + reason);
    };
    connect(&m_deadline, &QTimer::timeout, this,
            [this, failed] { runGuarded(failed, [this] { deadlinePassed(); }); });
    connect(&m_session, &DeviceSession::requestSent, this, [this](const Request &request) {
        m_out.trace(name(), ">", request.report, QDateTime::currentMSecsSinceEpoch());
    });
    // What the end of the session still brings is shown too, and read by nothing.
    connect(&m_session, &DeviceSession::replied, this, [this](const SessionReply &reply) {
        m_out.trace(name(), "<", reply.shown, reply.msecs);
    });
    // The model hears each reply before the command does: a refusal ends it first.
    m_feed = std::make_unique<ModelFeed>(m_session, m_model);
    m_hearing = std::make_unique<Hearing>(*this);
    m_model.addListener(m_hearing.get());
    // Qt calls slots in the order they were connected, so this must stay below the creation of the
    // feed.
    connect(&m_session, &DeviceSession::replied, this, [this, failed](const SessionReply &reply) {
        runGuarded(failed, [&] { replied(reply); });
    });
    connect(&m_session, &DeviceSession::connected, this,
            [this, failed] { runGuarded(failed, [this] { begin(); }); });
    connect(&m_session, &DeviceSession::openFailed, this, cannotConnect);
    // Over UDP the device's host may say at once that nothing listens: no need to wait.
    m_session.link().setHearsUnreachable(true);
    connect(&m_session.link(), &DeviceLink::unreachable, this, cannotConnect);
    connect(&m_session, &DeviceSession::closed, this,
            [this, failed, cannotConnect](const SessionEnd &end) {
                // Closing the session in run() comes after the command is over, and must not be
                // told as a failure.
                if (m_done)
                    return;
                if (!end.wasConnected)
                    cannotConnect(endReason(end));
                else
                    runGuarded(failed, [&] { onDropped(endReason(end)); });
            });
}

DeviceCommand::~DeviceCommand() = default;

int DeviceCommand::run()
{
    // Started before the open, so that the time to connect counts against the timeout too.
    m_deadline.start();
    runGuarded(
        [this](const QString &message) {
            fail(kConnectionFailed,
                 QStringLiteral("cannot connect: ") + openFailure(message, m_options));
        },
        [this] { m_session.openByUser(); });
    // A UDP session opens inside openByUser(): the command may be over already.
    if (!m_done) {
        // Entered only while the command is not over: finish() quits the loop just once, so a loop
        // started after it would not be ended by it.
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
    // Here, not where the command finished: that may be inside a call of the model's, which
    // the session's end must not feed.
    m_session.closeByUser();
    m_out.end(m_status);
    return m_status;
}

void DeviceCommand::replied(const SessionReply &reply)
{
    // The model may have ended the command on this very reply, as it does on a refused password.
    if (!m_done)
        onReply(reply);
}

void DeviceCommand::stateChanged(const StateChange &change)
{
    // This runs inside a call of the model's, so it only records the end; run() closes the session
    // later.
    if (change.state == DeviceState::Refused)
        fail(kPasswordRefused, refusalMessage(m_options));
}

void DeviceCommand::deadlinePassed()
{
    if (m_done)
        return;
    // The same timer covers both phases: without a connection the status is 3, with one the
    // derived command decides.
    if (!m_session.isConnected()) {
        fail(kConnectionFailed,
             QStringLiteral("cannot connect: no connection within %1 ms").arg(m_options.timeoutMs));
        return;
    }
    onDeadline();
}

void DeviceCommand::onDropped(const QString &reason)
{
    fail(kConnectionFailed, QStringLiteral("the connection ended before the answer: ") + reason);
}

std::uint64_t DeviceCommand::send(const Request &request)
{
    try {
        // Other exceptions pass through to the guarded caller and end the command with status 1
        // instead of 3.
        return m_feed->send(request);
    } catch (const Error &error) {
        // The link could not hand the request on: the connection is what failed.
        fail(kConnectionFailed, QString::fromUtf8(error.what()));
    }
    // A read gives 0 as well, so a caller tells a failed send by isDone().
    return 0;
}

void DeviceCommand::error(const QString &message)
{
    m_out.error(name() + QStringLiteral(": ") + message);
}

void DeviceCommand::fail(int status, const QString &message)
{
    // Checked before printing, so that a second failure adds no message to the first.
    if (m_done)
        return;
    error(message);
    finish(status);
}

void DeviceCommand::finish(int status)
{
    // The first status stands: after a refusal (4), a dropped connection (3) does not replace it.
    if (m_done)
        return;
    m_done = true;
    m_status = status;
    m_deadline.stop();
    // There is no loop yet when the command ends while the session is still being opened; run()
    // then sees m_done.
    if (m_loop)
        m_loop->quit();
}

} // namespace karvex::cli
