// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "throttledlog.h"

#include "bridgeddevice.h"
#include "log.h"
#include "serveddevice.h"

#include <QDateTime>

namespace karvex::bridge {

namespace {

constexpr qint64 kLogEveryMs = 60'000;

} // namespace

// The count includes the line being logged. With notes at 0, 10, 20 and 61 seconds, the first is
// logged alone, the next two are held back, and the last goes out with a count of 3.
void ThrottledLog::note(const QString &line)
{
    ++m_total;
    ++m_unlogged;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A negative m_lastMs means nothing was logged yet, so the first note passes.
    if (m_lastMs >= 0 && now - m_lastMs < kLogEveryMs)
        return;
    logLine(m_unlogged > 1 ? QStringLiteral("%1 (%2 %3 in the last minute; one line a minute "
                                            "at most)")
                                 .arg(line)
                                 .arg(m_unlogged)
                                 .arg(m_what)
                           : line);
    m_lastMs = now;
    m_unlogged = 0;
}

// The result points into the device and its command function captures it by reference, so it must
// not outlive the device.
ServedDevice servedDevice(BridgedDevice &device)
{
    return {&device.config(), &device.model(),
            [&device](const Request &request) { return device.command(request); }};
}

} // namespace karvex::bridge
