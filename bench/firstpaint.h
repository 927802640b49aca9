// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// For the start-up programs: once the shown window has painted its first frame, prints when
// (CLOCK_MONOTONIC, so the launcher can subtract its own start time) and the resident memory,
// then leaves at once.

#include "measure.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace karvex::bench {

class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QWidget &window) : m_window(window) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_seen && event->type() == QEvent::Paint && watched == &m_window) {
            m_seen = true;
            // The children paint in the same pass: the frame is done when the loop comes back.
            QTimer::singleShot(0, [] {
                std::printf("paint_ns %lld rss_kib %ld\n", static_cast<long long>(nowNs()),
                            rssKib());
                std::fflush(stdout);
                std::_Exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget &m_window;
    bool m_seen = false;
};

} // namespace karvex::bench
