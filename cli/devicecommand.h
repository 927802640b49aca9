// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicemodel.h"
#include "devicesession.h"
#include "devicesettings.h"
#include "modelfeed.h"
#include "options.h"
#include "output.h"

#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

class QEventLoop;

namespace karvex::cli {

// Exit statuses, as scripts read them.
enum Status
{
    kDone = 0,
    kNoAnswer = 1, // no answer in time, a read-back that differs, or a load error
    kUsage = 2,
    kConnectionFailed = 3,
    kPasswordRefused = 4
};

// What the device is told when it refuses the password: the reason, and where the password
// was to come from when it came from nowhere.
QString refusalMessage(const Options &options);

// One command against the one device of the command line: one session without reconnect, the
// device model it feeds, a deadline, and the event loop until the command is over. A failed
// connect, a session that ends early and a refused password (the model's state) end it here;
// what it asks, what it reads of the model and when it is done is the kind's (OneShot, Wait).
class DeviceCommand : public QObject
{
    Q_OBJECT

public:
    DeviceCommand(const Options &options, std::string password, Output &out);
    ~DeviceCommand() override;

    // Runs the command to its end and gives the exit status.
    int run();

protected:
    // The session is connected.
    virtual void begin() = 0;
    virtual void onReply(const SessionReply &reply) = 0;
    // The deadline passed with the session connected.
    virtual void onDeadline() = 0;
    // The session ended before the command was done.
    virtual void onDropped(const QString &reason);

    // Hands the request to the session; a link that refuses it ends the command (status 3).
    // The id of the command's result (0 for a read).
    std::uint64_t send(const Request &request);
    const DeviceModel &model() const { return m_model; }
    // What the model tells, as it tells it; the calls must not feed it (no send, no close).
    virtual void modelEvent(const Event &) {}
    virtual void commandDone(const CommandResult &) {}
    virtual void replyRead(const Reply &) {}
    // "<device>: <message>" on standard error.
    void error(const QString &message);
    void fail(int status, const QString &message);
    void finish(int status);
    bool isDone() const { return m_done; }
    QString name() const { return m_settings.name(); }

    const Options &m_options;
    const std::string m_password;
    Output &m_out;
    // Started with the command; runs out when --timeout has passed.
    QTimer m_deadline;

private:
    class Hearing;
    void stateChanged(const StateChange &change);
    void deadlinePassed();
    void replied(const SessionReply &reply);

    DeviceSettings m_settings;
    DeviceSession m_session;
    DeviceModel m_model;
    std::unique_ptr<ModelFeed> m_feed;
    std::unique_ptr<ModelListener> m_hearing;
    QEventLoop *m_loop = nullptr;
    bool m_done = false;
    int m_status = kDone;
};

} // namespace karvex::cli
