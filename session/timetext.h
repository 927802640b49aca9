// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace karvex {

// A moment as every program of the project writes it: RFC 3339, local time with its offset, to
// the millisecond ("2027-01-02T21:03:37.200+01:00").
QString timeText(qint64 msecsSinceEpoch);
// The same to the microsecond ("2027-01-02T21:03:37.200417+01:00"): for the bridge's messages,
// whose age on a broker is a matter of tenths of a millisecond.
QString timeTextUs(qint64 usecsSinceEpoch);

// The time now, in microseconds since the epoch (UTC).
qint64 realTimeUs();

} // namespace karvex
