// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "timetext.h"

#include <QDateTime>

#include <array>
#include <ctime>
#include <limits>

namespace karvex {

namespace {

constexpr qint64 kMsecsPerDay = 86'400'000;

struct Civil
{
    qint64 year;
    int month;
    int day;
};

// The inverse of daysFromCivil(). Years are counted from 1 March, which puts the leap day at the
// end of the year and keeps the month lengths before it regular.
constexpr Civil civilFromDays(qint64 days)
{
    // Moves day 0 from 1970-01-01 to 0000-03-01. Day 0 becomes 719468: era 4, day 135080 of it,
    // year 369, day 306 of that year, which comes out as 1 January 1970.
    days += 719468;
    // An era is 400 years or 146097 days. The adjustment rounds negative days down, so that
    // dayOfEra stays in 0 ... 146096.
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const qint64 dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999 still gives year 399, not 400.
    const qint64 yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months from March = 0; five of them in a row last 153 days. 10 and 11 are January and
    // February, which belong to the next calendar year.
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Writes at least width digits, from the last to the first: 5 at width 3 is "005", and a longer
// value is not cut. The value must not be negative.
void appendDigits(QByteArray &out, qint64 value, int width)
{
    std::array<char, 24> digits{};
    int at = static_cast<int>(digits.size());
    do {
        digits[static_cast<std::size_t>(--at)] = static_cast<char>('0' + value % 10);
        value /= 10;
        --width;
    } while (value > 0 || width > 0);
    out.append(digits.data() + at, static_cast<qsizetype>(digits.size()) - at);
}

} // namespace

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back (the civil
// calendar algorithms of H. Hinnant, "chrono-Compatible Low-Level Date Algorithms").
qint64 daysFromCivil(qint64 year, int month, int day)
{
    // January and February count as months 10 and 11 of the year before. 1970-01-01 becomes year
    // 1969, day 306, and the sum ends at 0.
    year -= month <= 2 ? 1 : 0;
    const qint64 era = (year >= 0 ? year : year - 399) / 400;
    const qint64 yearOfEra = year - era * 400;
    const qint64 dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

qint64 floorDiv(qint64 a, qint64 b)
{
    // C++ division rounds towards zero, so one is taken off when there is a remainder and the
    // signs differ: -1 by 1000 gives -1, not 0.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

void appendTimeText(QByteArray &out, qint64 msecs, int offsetSeconds)
{
    // The offset is added before the split into days, so the date is the local one too. One
    // millisecond before the epoch at offset 0 is day -1 with 86399999 ms, written
    // 1969-12-31T23:59:59.999.
    const qint64 local = msecs + qint64{offsetSeconds} * 1000;
    const qint64 days = floorDiv(local, kMsecsPerDay);
    const qint64 inDay = local - days * kMsecsPerDay;
    const Civil date = civilFromDays(days);
    appendDigits(out, date.year, 4);
    out.append('-');
    appendDigits(out, date.month, 2);
    out.append('-');
    appendDigits(out, date.day, 2);
    out.append('T');
    appendDigits(out, inDay / 3'600'000, 2);
    out.append(':');
    appendDigits(out, inDay / 60'000 % 60, 2);
    out.append(':');
    appendDigits(out, inDay / 1000 % 60, 2);
    out.append('.');
    appendDigits(out, inDay % 1000, 3);
    // The sign is written apart from the figures, which appendDigits() needs non-negative: -5400
    // gives "-01:30".
    const int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
    out.append(offsetSeconds < 0 ? '-' : '+');
    appendDigits(out, minutes / 60, 2);
    out.append(':');
    appendDigits(out, minutes % 60, 2);
}

int localOffset(qint64 msecs)
{
    // Offsets change on a minute's start: the system is asked once a minute of the times given.
    thread_local qint64 minute = std::numeric_limits<qint64>::min();
    thread_local int offset = 0;
    const qint64 now = floorDiv(msecs, 60'000);
    // The starting value is no possible result of the division by 60'000, so the first call on a
    // thread asks the system too. Each thread has its own pair and needs no lock.
    if (now != minute) {
        minute = now;
        offset = QDateTime::fromMSecsSinceEpoch(minute * 60'000).offsetFromUtc();
    }
    return offset;
}

QString timeText(qint64 msecsSinceEpoch)
{
    QByteArray text;
    text.reserve(29);
    appendTimeText(text, msecsSinceEpoch, localOffset(msecsSinceEpoch));
    return QString::fromLatin1(text);
}

void appendTimeTextUs(QByteArray &out, qint64 usecsSinceEpoch)
{
    // Floor division: a time before the epoch keeps its digits in order.
    const qint64 msecs = floorDiv(usecsSinceEpoch, 1000);
    const qint64 micros = usecsSinceEpoch - msecs * 1000;
    // The buffer may already hold text with a '.' in it; the search below must start at this
    // time's own first character.
    const qsizetype start = out.size();
    appendTimeText(out, msecs, localOffset(msecs));
    // The microseconds after the milliseconds.
    const char digits[3] = {char('0' + micros / 100), char('0' + micros / 10 % 10),
                            char('0' + micros % 10)};
    // 4 steps over the point and the three millisecond digits, to just before the offset's sign.
    out.insert(out.indexOf('.', start) + 4, QByteArrayView(digits, 3));
}

QString timeTextUs(qint64 usecsSinceEpoch)
{
    QByteArray text;
    text.reserve(40);
    appendTimeTextUs(text, usecsSinceEpoch);
    return QString::fromLatin1(text);
}

qint64 realTimeUs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace karvex
