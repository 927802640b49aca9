// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "recorder.h"

#include <QDateTime>

#include <algorithm>

namespace karvex {

namespace {

// Turns the session's signals and the model's calls into samples. They wait in m_samples, in the
// order they came, until flush moves them into the history and signals once for the whole batch. A
// channel's change or a model state is only queued; a session state, an event or the end of a
// reply flushes, together with what was queued before it.
qint64 msecsOf(qint64 us)
{
    return us / 1000;
}

} // namespace

Recorder::Recorder(DeviceSession &session, DeviceModel &model, std::size_t bound, QObject *parent)
    : QObject(parent), m_model(model), m_history(bound)
{
    model.addListener(this);
    // The session tells of every open before its connect, over UDP as over TCP.
    connect(&session, &DeviceSession::opening, this,
            [this] { this->session(sessionValue(SessionState::Connecting)); });
    connect(&session, &DeviceSession::connected, this,
            [this] { this->session(sessionValue(SessionState::Connected)); });
    connect(&session, &DeviceSession::closed, this,
            [this] { this->session(sessionValue(SessionState::Closed)); });
    // No session began; the state is closed again.
    connect(&session, &DeviceSession::openFailed, this,
            [this] { this->session(sessionValue(SessionState::Closed)); });
    connect(&session, &DeviceSession::reconnecting, this, [this](std::int32_t count) {
        // A count is never negative; were it, it would read as another state.
        this->session(std::max<std::int64_t>(count, 0));
    });
}

Recorder::~Recorder()
{
    // The model calls this object as a listener and is held by reference, so it must still exist
    // here.
    m_model.removeListener(this);
}

void Recorder::session(std::int64_t value)
{
    append({QDateTime::currentMSecsSinceEpoch(), {ChannelKind::Session, 0}, value});
    flush();
}

void Recorder::append(const Sample &sample)
{
    m_samples.push_back(sample);
}

void Recorder::stateChanged(const DeviceModel &, const StateChange &change)
{
    // What the session cannot tell: whether the device answers, and whether it takes the password.
    SessionState state;
    switch (change.state) {
    case DeviceState::Online:
        state = SessionState::Online;
        break;
    case DeviceState::Silent:
        state = SessionState::Silent;
        break;
    case DeviceState::Refused:
        state = SessionState::Refused;
        break;
    default:
        return;
    }
    // The time is when the state began, not the present one. Nothing is flushed here; the sample
    // waits for the next flush.
    append({msecsOf(change.sinceUs), {ChannelKind::Session, 0}, sessionValue(state)});
}

void Recorder::span(qint64 msecs, qint64 afterUs)
{
    m_afterTime = msecs;
    m_afterOf = afterUs;
    append({msecs,
            {ChannelKind::Event, 0},
            eventValue({.kind = EventKind::After, .afterMsecs = msecsOf(afterUs)})});
}

void Recorder::changed(const DeviceModel &, const Change &change)
{
    const qint64 time = msecsOf(change.timeUs);
    // An afterUs of 0 means there is no earlier reply to name. Two changes with the same
    // millisecond and the same afterUs get one "after" line.
    if (change.afterUs != 0 && (time != m_afterTime || change.afterUs != m_afterOf))
        span(time, change.afterUs);
    std::int64_t value = change.value != 0 ? 1 : 0;
    if (change.channel.kind == ChannelKind::Counter)
        value = change.number ? counterValue(change.value) : kNoNumber;
    append({time, change.channel, value});
}

void Recorder::eventFound(const DeviceModel &, const Event &event)
{
    const EventFields fields = recordedEvent(event);
    const qint64 time = msecsOf(event.timeUs);
    // Written without comparing to the last span, so an "after" line stands directly before the
    // event it belongs to.
    if (event.afterUs != 0)
        span(time, event.afterUs);
    append({time, {ChannelKind::Event, 0}, eventValue(fields)});
    flush();
}

void Recorder::flush()
{
    if (m_samples.empty())
        return;
    for (const Sample &sample : m_samples)
        m_history.append(sample);
    // Emptied before the signal, so that a slot which leads back into flush cannot record the same
    // samples twice.
    m_samples.clear();
    emit recorded();
}

} // namespace karvex
