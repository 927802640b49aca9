// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicemodel.h"
#include "devicesession.h"

#include <QObject>
#include <QTimer>

#include <cstdint>

namespace karvex {

// Feeds a device model with what one session tells, at the moment it tells it, and checks the
// model's deadlines (a command's read-back) when nothing else happens. Every front end holds one
// beside its session and listens to the model.
class ModelFeed : public QObject, private SessionFeed
{
    Q_OBJECT

public:
    // When the model hears a request or a reply: in turn among the session's signals, in the
    // order of their connections (for a front end that reads a reply before the model does, or
    // after), or first, called directly (karvexd: no slot of its own minds the order, and with
    // thousands of sessions a signal's delivery cost more than the model's work).
    enum class Order
    {
        InTurn,
        First
    };

    ModelFeed(DeviceSession &session, DeviceModel &model, QObject *parent = nullptr,
              Order order = Order::InTurn);
    ~ModelFeed() override;

    // Microseconds since the epoch (UTC).
    static qint64 now();

    // Sends through the session; the command's id, which its result will carry (0 for a read).
    // Throws as the session's send does.
    std::uint64_t send(const Request &request);
    // Time has passed for the model (a front end's own timer: a poll).
    void check();

private:
    void requestSent(const Request &request) override;
    void replied(const SessionReply &reply) override;
    void armDeadline();

    DeviceSession &m_session;
    DeviceModel &m_model;
    QTimer m_deadline;
    std::uint64_t m_lastId = 0;
};

} // namespace karvex
