// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "timetext.h"

#include <QDateTime>

#include <ctime>

namespace karvex {

QString timeText(qint64 msecsSinceEpoch)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch);
    const int offset = local.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString timeTextUs(qint64 usecsSinceEpoch)
{
    // Floor division: a time before the epoch keeps its digits in order.
    qint64 msecs = usecsSinceEpoch / 1000;
    qint64 micros = usecsSinceEpoch % 1000;
    if (micros < 0) {
        micros += 1000;
        --msecs;
    }
    QString text = timeText(msecs);
    text.insert(text.indexOf(u'.') + 4, QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0')));
    return text;
}

qint64 realTimeUs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace karvex
