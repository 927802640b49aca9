// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

namespace karvex {

// A moment as every program of the project writes it: RFC 3339, local time with its offset, to
// the millisecond ("2027-01-02T21:03:37.200+01:00").
QString timeText(qint64 msecsSinceEpoch);
// The same to the microsecond ("2027-01-02T21:03:37.200417+01:00"): for the bridge's messages,
// whose age on a broker is a matter of tenths of a millisecond.
QString timeTextUs(qint64 usecsSinceEpoch);

// timeTextUs() appended: for messages written many a second.
void appendTimeTextUs(QByteArray &out, qint64 usecsSinceEpoch);
// The form of timeText() at a given offset from UTC in seconds, appended: for many at once.
void appendTimeText(QByteArray &out, qint64 msecsSinceEpoch, int offsetSeconds);
// The offset from UTC of local time at a moment, in seconds.
int localOffset(qint64 msecsSinceEpoch);
// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
qint64 daysFromCivil(qint64 year, int month, int day);
// Division rounded down, for times before the epoch too.
qint64 floorDiv(qint64 a, qint64 b);

// The time now, in microseconds since the epoch (UTC).
qint64 realTimeUs();

} // namespace karvex
