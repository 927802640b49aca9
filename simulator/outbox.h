// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "simoptions.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <string_view>

namespace karvex::sim {

// The replies waiting for one peer, in order, shaped by the delay, split and coalesce faults.
class Outbox : public QObject
{
    Q_OBJECT

public:
    using Writer = std::function<void(std::string_view)>;

    static constexpr int kSplitPauseMs = 30;
    static constexpr int kCoalesceHoldMs = 600;

    // faults is read at every reply, so switching faults off takes effect at once.
    Outbox(const Faults &faults, Writer writer, QObject *parent = nullptr);

    // One reply, terminator included. With no fault to shape it and nothing waiting, it goes to
    // the writer at once, uncopied.
    void push(std::string_view reply);
    // Sends a held reply now, without waiting for a partner.
    void releaseHeld();
    bool idle() const { return m_queue.empty() && m_held.isEmpty(); }

signals:
    void drained();

private:
    struct Piece
    {
        QByteArray bytes;
        qint64 due = 0;          // ms on m_clock
        bool pauseAfter = false; // the first half of a split reply
    };

    void enqueue(const QByteArray &bytes);
    void pump();

    const Faults &m_faults;
    Writer m_write;
    QElapsedTimer m_clock;
    QTimer m_timer;
    QTimer m_holdTimer;
    QByteArray m_held;
    std::deque<Piece> m_queue;
};

} // namespace karvex::sim
