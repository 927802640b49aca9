// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "outbox.h"

namespace karvex::sim {

Outbox::Outbox(const Faults &faults, Writer writer, QObject *parent)
    : QObject(parent), m_faults(faults), m_write(std::move(writer))
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_holdTimer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Outbox::pump);
    connect(&m_holdTimer, &QTimer::timeout, this, &Outbox::releaseHeld);
}

void Outbox::push(std::string_view reply)
{
    if (!m_faults.coalesce && m_held.isEmpty() && m_queue.empty() && m_faults.delayMs <= 0 &&
        !m_faults.split) {
        m_write(reply);
        return;
    }
    const QByteArray bytes(reply.data(), static_cast<qsizetype>(reply.size()));
    if (!m_faults.coalesce) {
        releaseHeld();
        enqueue(bytes);
        return;
    }
    if (m_held.isEmpty()) {
        m_held = bytes;
        m_holdTimer.start(kCoalesceHoldMs);
        return;
    }
    m_holdTimer.stop();
    enqueue(std::exchange(m_held, {}) + bytes);
}

void Outbox::releaseHeld()
{
    m_holdTimer.stop();
    if (!m_held.isEmpty())
        enqueue(std::exchange(m_held, {}));
}

void Outbox::enqueue(const QByteArray &bytes)
{
    const qint64 due = m_clock.elapsed() + m_faults.delayMs;
    if (m_faults.split && bytes.size() > 1) {
        // The cut falls in the middle of the last reply, so that a write of two replies ends in
        // the middle of the second: a reader that keeps the bytes after the last terminator can
        // join the halves; a lone reply's first half holds no terminator at all.
        const qsizetype lastStart = bytes.lastIndexOf('\0', bytes.size() - 2) + 1;
        const qsizetype cut = lastStart + (bytes.size() - lastStart) / 2;
        m_queue.push_back({bytes.left(cut), due, true});
        m_queue.push_back({bytes.mid(cut), due, false});
    } else {
        m_queue.push_back({bytes, due, false});
    }
    pump();
}

void Outbox::pump()
{
    while (!m_queue.empty()) {
        const qint64 now = m_clock.elapsed();
        if (m_queue.front().due > now) {
            m_timer.start(static_cast<int>(m_queue.front().due - now));
            return;
        }
        const Piece piece = std::move(m_queue.front());
        m_queue.pop_front();
        m_write(std::string_view(piece.bytes.constData(),
                                 static_cast<std::size_t>(piece.bytes.size())));
        if (piece.pauseAfter && !m_queue.empty()) {
            m_queue.front().due = std::max(m_queue.front().due, now + kSplitPauseMs);
        }
    }
    if (m_held.isEmpty())
        emit drained();
}

} // namespace karvex::sim
