// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicemodel.h"
#include "devicesession.h"
#include "history.h"

#include <QObject>

#include <vector>

namespace karvex {

// Records what a device did, from the session's creation on: every change its model tells, with
// the reply before it, the model's events, and the session's states at the moment they come. In
// memory only, within the history's bound.
class Recorder : public QObject, private ModelListener
{
    Q_OBJECT

public:
    Recorder(DeviceSession &session, DeviceModel &model, std::size_t bound = History::kDefaultBound,
             QObject *parent = nullptr);
    ~Recorder() override;

    const History &history() const { return m_history; }

signals:
    // Changes were appended.
    void recorded();

private:
    void session(std::int64_t value);
    void append(const Sample &sample);
    // The line that says the changes of `msecs` that follow happened after the reply at afterUs.
    void span(qint64 msecs, qint64 afterUs);
    void flush();

    void stateChanged(const DeviceModel &, const StateChange &change) override;
    void changed(const DeviceModel &, const Change &change) override;
    void eventFound(const DeviceModel &, const Event &event) override;
    void replyRead(const DeviceModel &, const Reply &, bool) override { flush(); }

    DeviceModel &m_model;
    History m_history;
    std::vector<Sample> m_samples;
    // The span last written, so that the changes of one reply share one "after" line.
    qint64 m_afterTime = -1;
    qint64 m_afterOf = -1;
};

} // namespace karvex
