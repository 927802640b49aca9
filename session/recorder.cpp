// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "recorder.h"

#include <QDateTime>

#include <algorithm>

namespace karvex {

Recorder::Recorder(DeviceSession &session, std::size_t bound, QObject *parent)
    : QObject(parent), m_history(bound)
{
    const auto now = [] { return QDateTime::currentMSecsSinceEpoch(); };
    // The session tells of every open before its connect, over UDP as over TCP.
    connect(&session, &DeviceSession::opening, this,
            [this] { this->session(SessionState::Connecting); });
    connect(&session, &DeviceSession::connected, this,
            [this] { this->session(SessionState::Connected); });
    connect(&session, &DeviceSession::closed, this,
            [this] { this->session(SessionState::Closed); });
    // No session began; the state is closed again.
    connect(&session, &DeviceSession::openFailed, this,
            [this] { this->session(SessionState::Closed); });
    connect(&session, &DeviceSession::reconnecting, this, [this, now](std::int32_t count) {
        // A count is never negative; were it, it would read as another state.
        m_samples.push_back({now(), {ChannelKind::Session, 0}, std::max<std::int64_t>(count, 0)});
        flush();
    });
    connect(&session, &DeviceSession::replied, this, [this](const SessionReply &reply) {
        m_tracker.reply(reply.reply, reply.msecs, m_samples);
        flush();
    });
    connect(&session, &DeviceSession::requestSent, this, [this, now](const Request &request) {
        m_tracker.requestSent(request, now(), m_samples);
        flush();
    });
}

void Recorder::session(SessionState state)
{
    m_state = state;
    m_samples.push_back(
        {QDateTime::currentMSecsSinceEpoch(), {ChannelKind::Session, 0}, sessionValue(state)});
    flush();
}

void Recorder::flush()
{
    if (m_samples.empty())
        return;
    for (const Sample &sample : m_samples)
        m_history.append(sample);
    m_samples.clear();
    emit recorded();
}

} // namespace karvex
