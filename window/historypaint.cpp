// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "historypaint.h"

#include "colours.h"

#include <algorithm>
#include <cmath>

namespace karvex {

namespace {

// A channel's changes with the value it had when the recording was cut in front, as a change at
// the cut.
class Changes
{
public:
    Changes(const History &history, int channel)
        : m_row(history.row(channel)), m_before(history.valueBefore(channel)),
          m_cut(history.cutMsecs().value_or(0)), m_offset(m_before ? 1 : 0)
    {}

    std::size_t size() const { return m_row.size() + m_offset; }
    qint64 msecs(std::size_t i) const { return i < m_offset ? m_cut : m_row[i - m_offset].msecs(); }
    std::int64_t value(std::size_t i) const
    {
        return i < m_offset ? *m_before : m_row.value(i - m_offset);
    }
    // The lit time kept with a two-state channel's changes (see History::Row::litMsecs).
    std::uint32_t litMsecs(std::size_t i) const
    {
        if (i >= m_offset)
            return m_row.litMsecs(i - m_offset);
        if (m_row.empty())
            return 0;
        const auto since = static_cast<std::uint64_t>(m_row.msecs(0) - m_cut);
        return m_row.litMsecs(0) - (*m_before != 0 ? static_cast<std::uint32_t>(since) : 0);
    }
    std::int64_t columnOf(std::size_t i, const ColumnSpan &span) const
    {
        return span.columnOf(msecs(i));
    }
    // The first change from `from` on that lies after column `column`, looked for first where
    // `guess` changes on from `from` would put it (columns of a busy channel hold about as many
    // changes as the one before), then by steps that double from there, then halve: the few
    // looks at memory lie close together, and a long channel is never searched whole.
    std::size_t firstAfter(std::size_t from, std::int64_t column, const ColumnSpan &span,
                           std::size_t guess = 0) const
    {
        const std::size_t end = size();
        const auto after = [&](std::size_t i) { return span.columnOf(msecs(i)) > column; };
        // [low, high): the answer lies in (low, high], low itself not after the column.
        std::size_t low = from, high = end;
        if (from >= end || after(from))
            return from;
        std::size_t probe = std::min(end - 1, from + std::max<std::size_t>(guess, 1));
        std::size_t step = 1;
        if (after(probe)) {
            high = probe;
            // Back from the guess until a change not after the column.
            while (step < high - low && after(high - step)) {
                high -= step;
                step *= 2;
            }
            low = step < high - low ? high - step : low;
        } else {
            low = probe;
            while (low + step < end && !after(low + step)) {
                low += step;
                step *= 2;
            }
            high = std::min(end, low + step);
        }
        // Now !after(low) and (high == end or after(high)).
        ++low;
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (after(middle))
                high = middle;
            else
                low = middle + 1;
        }
        return low;
    }

private:
    const History::Row &m_row;
    std::optional<std::int64_t> m_before;
    qint64 m_cut;
    std::size_t m_offset;
};

// The last column anything is drawn in, or -1.
int lastColumn(const ColumnSpan &span)
{
    if (span.columns <= 0 || span.end < span.first)
        return -1;
    return static_cast<int>(
        std::clamp<std::int64_t>(span.columnOf(span.end), -1, span.columns - 1));
}

} // namespace

void bandRuns(const History &history, int channel, const ColumnSpan &span,
              std::vector<BandRun> &out)
{
    out.clear();
    const int last = lastColumn(span);
    if (last < 0)
        return;
    const Changes changes(history, channel);
    const bool twoStates = channelAt(channel).kind != ChannelKind::Session;
    const auto addRun = [&out](int from, int to, std::int64_t value) {
        if (!out.empty() && !out.back().mixed && out.back().to == from &&
            out.back().value == value) {
            out.back().to = to;
            return;
        }
        out.push_back({from, to, value, false, false, false});
    };
    std::size_t i = changes.firstAfter(0, -1, span);
    bool known = i > 0;
    std::int64_t state = known ? changes.value(i - 1) : 0;
    int x = 0;
    std::size_t guess = 0;
    while (x <= last) {
        const std::int64_t next = i < changes.size() ? changes.columnOf(i, span) : last + 1;
        if (next > last) {
            if (known)
                addRun(x, last + 1, state);
            break;
        }
        if (next > x) {
            if (known)
                addRun(x, static_cast<int>(next), state);
            x = static_cast<int>(next);
        }
        // Column x holds the changes [i, end): every value it took, the one before them too.
        const std::size_t end = changes.firstAfter(i, x, span, guess);
        guess = end - i;
        BandRun column{x, x + 1, changes.value(end - 1), false, false, false};
        bool distinct = false;
        const auto see = [&](std::int64_t value) {
            column.sawLit |= value != 0;
            column.sawUnlit |= value == 0;
            distinct |= value != column.value;
        };
        if (known)
            see(state);
        for (std::size_t j = i; j < end && !(distinct && column.sawLit && column.sawUnlit); ++j)
            see(changes.value(j));
        column.mixed = twoStates ? column.sawLit && column.sawUnlit : distinct;
        // Busy columns side by side draw as one.
        if (column.mixed && !out.empty() && out.back().mixed && out.back().to == x &&
            out.back().sawLit == column.sawLit && out.back().sawUnlit == column.sawUnlit)
            out.back().to = x + 1;
        else if (column.mixed)
            out.push_back(column);
        else
            addRun(x, x + 1, column.value);
        state = column.value;
        known = true;
        i = end;
        ++x;
    }
}

void traceColumns(const History &history, int channel, const ColumnSpan &span,
                  std::vector<TraceColumn> &out)
{
    out.clear();
    const int last = lastColumn(span);
    if (last < 0)
        return;
    out.resize(static_cast<std::size_t>(last) + 1);
    const Changes changes(history, channel);
    std::size_t i = changes.firstAfter(0, -1, span);
    std::size_t guess = 0;
    const double end = static_cast<double>(span.end);
    for (int x = 0; x <= last; ++x) {
        // Column x holds the changes [i, after).
        const std::size_t after = changes.firstAfter(i, x, span, guess);
        guess = after - i;
        TraceColumn &column = out[static_cast<std::size_t>(x)];
        if (after == 0)
            continue;
        column.known = true;
        if (after == i) {
            const bool lit = changes.value(i - 1) != 0;
            column = {lit ? 1.0f : 0.0f, true, lit, !lit};
            continue;
        }
        const double left = span.start + x * span.perColumn;
        const double right = std::min(left + span.perColumn, std::max(end, left));
        const auto first = static_cast<double>(changes.msecs(i));
        const auto latest = static_cast<double>(changes.msecs(after - 1));
        // Before the first change in it (if the state then is known), between the changes, after
        // the last one.
        double lit = 0, unlit = 0;
        if (i > 0)
            (changes.value(i - 1) != 0 ? lit : unlit) += std::max(0.0, first - left);
        const qint64 between = changes.msecs(after - 1) - changes.msecs(i);
        std::uint64_t litBetween = 0;
        if (between < (qint64{1} << 32)) {
            litBetween =
                static_cast<std::uint32_t>(changes.litMsecs(after - 1) - changes.litMsecs(i));
        } else {
            // Wider than the lit time kept can tell: a column far wider than the view makes.
            for (std::size_t j = i; j + 1 < after; ++j) {
                if (changes.value(j) != 0)
                    litBetween +=
                        static_cast<std::uint64_t>(changes.msecs(j + 1) - changes.msecs(j));
            }
        }
        lit += static_cast<double>(litBetween);
        unlit += static_cast<double>(static_cast<std::uint64_t>(between) - litBetween);
        (changes.value(after - 1) != 0 ? lit : unlit) += std::max(0.0, right - latest);
        column.lit = lit + unlit > 0 ? static_cast<float>(lit / (lit + unlit))
                                     : (changes.value(after - 1) != 0 ? 1.0f : 0.0f);
        column.sawLit = lit > 0;
        column.sawUnlit = unlit > 0;
        // A state held for no time at all is still seen; looked for only then.
        for (std::size_t j = i; j < after && !(column.sawLit && column.sawUnlit); ++j) {
            column.sawLit |= changes.value(j) != 0;
            column.sawUnlit |= changes.value(j) == 0;
        }
        i = after;
    }
}

int traceHeight(const TraceColumn &column, int baseline, int full)
{
    if (!column.known)
        return 0;
    const int span = std::max(0, full - baseline);
    int height = baseline + static_cast<int>(std::lround(column.lit * span));
    if (column.sawLit && span > 0)
        height = std::max(height, baseline + 1);
    if (column.sawUnlit && span > 1)
        height = std::min(height, full - 1);
    return height;
}

double contrastRatio(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &colour) {
        const auto linear = [](double c) {
            return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
               0.0722 * linear(colour.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TraceColours traceColours(ChannelKind kind, const QColor &background, const QColor &text)
{
    if (kind == ChannelKind::LoadError)
        return {clRed, clRed, text};
    const QColor edge =
        contrastRatio(clGreen, background) >= contrastRatio(clLime, background) ? clGreen : clLime;
    return {clLime, edge, edge};
}

void counterColumns(const History &history, int channel, const ColumnSpan &span,
                    CounterColumns &out)
{
    out.columns.clear();
    out.low.reset();
    out.high.reset();
    const int last = lastColumn(span);
    if (last < 0)
        return;
    out.columns.resize(static_cast<std::size_t>(last) + 1);
    const Changes changes(history, channel);
    std::size_t i = changes.firstAfter(0, -1, span);
    std::optional<std::int64_t> state;
    if (i > 0 && changes.value(i - 1) != kNoNumber)
        state = changes.value(i - 1);
    const auto note = [&out](std::int64_t value) {
        out.low = std::min(out.low.value_or(value), value);
        out.high = std::max(out.high.value_or(value), value);
    };
    for (int x = 0; x <= last; ++x) {
        CounterColumn &column = out.columns[static_cast<std::size_t>(x)];
        if (state)
            column = {true, *state, *state, *state};
        for (; i < changes.size() && changes.columnOf(i, span) <= x; ++i) {
            const std::int64_t value = changes.value(i);
            state = value == kNoNumber ? std::nullopt : std::optional{value};
            if (!state)
                continue;
            column.low = column.known ? std::min(column.low, value) : value;
            column.high = column.known ? std::max(column.high, value) : value;
            column.known = true;
        }
        // The reading the column ends with; a gap once the last reading was no number.
        if (column.known) {
            column.last = state.value_or(column.high);
            note(column.low);
            note(column.high);
        }
    }
}

} // namespace karvex
