// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "history.h"

#include <QColor>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace karvex {

// The time a row of pixel columns shows: column x spans [start + x * perColumn, start + (x + 1)
// * perColumn) milliseconds.
struct ColumnSpan
{
    double start = 0;
    double perColumn = 1;
    int columns = 0;
    // Nothing is drawn outside [first, end): before the recording began, after its end.
    qint64 first = 0;
    qint64 end = 0;

    // The column a time falls in; may lie outside 0 ... columns - 1.
    std::int64_t columnOf(qint64 msecs) const
    {
        const double column = std::floor((static_cast<double>(msecs) - start) * (1.0 / perColumn));
        // Far outside the view, a column number needs no more than to stay outside it.
        return static_cast<std::int64_t>(std::clamp(column, -1e15, 1e15));
    }
};

// A run of columns of one state. A column in which the channel took more than one value is a run
// of its own, `mixed`, with the values it took: no change is lost at any zoom.
struct BandRun
{
    int from = 0;
    int to = 0; // past the last column
    std::int64_t value = 0;
    bool mixed = false;
    // Of a mixed column of a two-state channel: which of the two it showed.
    bool sawLit = false;
    bool sawUnlit = false;
};

// The runs of a state channel (inputs, outputs, load error, session) over the columns, in
// order; columns with no known state are in no run. Costs a binary search per column that holds
// a change, so that a hundred thousand changes under a thousand columns take a thousand steps.
void bandRuns(const History &history, int channel, const ColumnSpan &span,
              std::vector<BandRun> &out);

// One pixel column of a channel of two states (an input, an output, the load error): the share
// of its time the channel was lit, and whether it was lit or unlit in it at all (a pulse of no
// length counts). A column before the channel's first change or after the end is not known.
struct TraceColumn
{
    float lit = 0;
    bool known = false;
    bool sawLit = false;
    bool sawUnlit = false;
};

// The lit share of every column up to the last one drawn in. Costs two looks at the lit time
// kept with the changes and a search a column, like bandRuns, however many changes a column
// holds.
void traceColumns(const History &history, int channel, const ColumnSpan &span,
                  std::vector<TraceColumn> &out);

// The height of a column's trace in device pixels, from `baseline` (unlit all the time) to
// `full` (lit all the time) by the lit share; a column lit at all stands above the baseline, one
// unlit at all stays below the top, so that no pulse and no dip is lost at any zoom.
int traceHeight(const TraceColumn &column, int baseline, int full);

// WCAG's contrast ratio of two colours, 1 to 21.
double contrastRatio(const QColor &a, const QColor &b);

// A trace's colours on a row's background: lit filled in the lamp's lit colour (the load error
// red), its edge and the baseline in whichever lamp colour stands out most against the
// background (the load error's baseline in the text's colour: no error is no red).
struct TraceColours
{
    QColor fill;
    QColor edge;
    QColor baseline;
};
TraceColours traceColours(ChannelKind kind, const QColor &background, const QColor &text);

// One column of a counter's step line: the reading at its start, and the lowest and highest of
// the readings in it (a reading that was no number leaves a gap).
struct CounterColumn
{
    bool known = false;
    std::int64_t low = 0;
    std::int64_t high = 0;
    std::int64_t last = 0;
};

// A counter's readings over the columns, and their lowest and highest seen (none if no column
// holds a number).
struct CounterColumns
{
    std::vector<CounterColumn> columns;
    std::optional<std::int64_t> low, high;
};
void counterColumns(const History &history, int channel, const ColumnSpan &span,
                    CounterColumns &out);

} // namespace karvex
