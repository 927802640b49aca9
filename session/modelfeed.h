// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicemodel.h"
#include "devicesession.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

namespace karvex {

// Feeds a device model with what one session tells, at the moment it tells it, and checks the
// model's deadlines (a command's read-back) when nothing else happens. Every front end holds one
// beside its session and listens to the model.
class ModelFeed : public QObject
{
    Q_OBJECT

public:
    // Microseconds since the epoch (UTC).
    using Clock = std::function<qint64()>;

    ModelFeed(DeviceSession &session, DeviceModel &model, QObject *parent = nullptr);

    DeviceModel &model() { return m_model; }
    const DeviceModel &model() const { return m_model; }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    qint64 now() const { return m_clock(); }

    // Sends through the session; the command's id, which its result will carry (0 for a read).
    // Throws as the session's send does.
    std::uint64_t send(const Request &request);
    // Time has passed for the model (a front end's own timer: a poll).
    void check();

private:
    void armDeadline();

    DeviceSession &m_session;
    DeviceModel &m_model;
    Clock m_clock;
    QTimer m_deadline;
    std::uint64_t m_lastId = 0;
};

} // namespace karvex
