// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicesession.h"
#include "history.h"
#include "sampletracker.h"

#include <QObject>

#include <vector>

namespace karvex {

// Records what a session does, from its creation on: every reply it reads as the indicators
// take it, at the reply's arrival, and the session's states at the moment they come. In memory
// only, within the history's bound.
class Recorder : public QObject
{
    Q_OBJECT

public:
    explicit Recorder(DeviceSession &session, std::size_t bound = History::kDefaultBound,
                      QObject *parent = nullptr);

    const History &history() const { return m_history; }

signals:
    // Changes were appended.
    void recorded();

private:
    void session(SessionState state);
    void flush();

    History m_history;
    SampleTracker m_tracker;
    std::vector<Sample> m_samples;
    SessionState m_state = SessionState::Closed;
};

} // namespace karvex
