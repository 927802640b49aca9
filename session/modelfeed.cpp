// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "modelfeed.h"

#include "timetext.h"

namespace karvex {

ModelFeed::ModelFeed(DeviceSession &session, DeviceModel &model, QObject *parent, Order order)
    : QObject(parent), m_session(session), m_model(model)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &ModelFeed::check);
    connect(&session, &DeviceSession::opening, this, [this] { m_model.opening(now()); });
    connect(&session, &DeviceSession::connected, this, [this] { m_model.connected(now()); });
    connect(&session, &DeviceSession::openFailed, this,
            [this](const QString &message) { m_model.openFailed(now(), message.toStdString()); });
    connect(&session, &DeviceSession::closed, this, [this](const SessionEnd &end) {
        m_model.closed(now(), end.reason.toStdString(), end.byUser);
        armDeadline();
    });
    if (order == Order::First) {
        session.setFeed(this);
        return;
    }
    connect(&session, &DeviceSession::requestSent, this,
            [this](const Request &request) { requestSent(request); });
    connect(&session, &DeviceSession::replied, this,
            [this](const SessionReply &reply) { replied(reply); });
}

ModelFeed::~ModelFeed()
{
    if (m_session.feed() == this)
        m_session.setFeed(nullptr);
}

void ModelFeed::requestSent(const Request &request)
{
    const qint64 at = now();
    m_lastId = m_model.requestSent(request, at);
    m_model.check(at);
    armDeadline();
}

void ModelFeed::replied(const SessionReply &reply)
{
    // The rest of a reply cut off by the session's end says nothing of the device now.
    if (!m_session.isConnected())
        return;
    m_model.replied(reply.reply, reply.usecs);
    armDeadline();
}

qint64 ModelFeed::now()
{
    return realTimeUs();
}

std::uint64_t ModelFeed::send(const Request &request)
{
    m_lastId = 0;
    m_session.send(request);
    return m_lastId;
}

void ModelFeed::check()
{
    m_model.check(now());
    armDeadline();
}

void ModelFeed::armDeadline()
{
    // Only a command waits on a clock of its own; a poll's silence is checked as polls go out.
    // A timer left running past the last command just finds nothing: arming it anew for every
    // command would cost each click's round trip more than the check it saves.
    if (m_model.pendingCommands() == 0)
        return;
    const auto next = m_model.nextDeadline();
    const qint64 wait = next ? std::max<qint64>(0, (*next - now() + 999) / 1000) : 0;
    if (!m_deadline.isActive() || m_deadline.remainingTime() > wait)
        m_deadline.start(static_cast<int>(std::min<qint64>(wait, 3'600'000)));
}

} // namespace karvex
