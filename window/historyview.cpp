// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "historyview.h"

#include "channels.h"
#include "colours.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDateTime>
#include <QGestureEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPinchGesture>
#include <QPointer>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace karvex {

namespace {

// Shows a recording's channels as rows over one shared time axis and lets keys, mouse, wheel and
// pinch move that view. Its core state is a start time and a number of milliseconds per pixel; xOf
// turns a time into a position with them, and the painting functions use the same two values.
// Input handlers change them through zoom, pan, fitAll and followLive, which end in changed() to
// repaint and tell listeners. The row list is rebuilt when a history is set or grows, and
// painting, hit tests and the accessible rows index into that list.
constexpr int kInputs = 0;
// The groups lie end to end: inputs 0 to 11, outputs 12 to 23, counters 24 to 35. Tests and loops
// take a group as the half-open range up to the next constant, so the order and the spacing both
// matter.
constexpr int kOutputs = 12;
constexpr int kCounters = 24;
constexpr int kLoadError = 36;
constexpr int kSession = 37;
// Not a row of its own: updateRows leaves it out, and its entries appear as marks and span bars on
// the rows of other channels.
constexpr int kEvent = 38;
// Spans are drawn for at most this many changes in a row's view: zoomed in far enough to read.
constexpr std::size_t kMaxSpans = 256;
// A press that moves this far is a drag.
constexpr int kDragPixels = 4;

// Steps of the time axis: a label at least this often, at round local times.
constexpr std::array<qint64, 31> kTickSteps = {
    1,        2,        5,        10,        20,        50,         100,        200,
    500,      1000,     2000,     5000,      10000,     15000,      30000,      60000,
    120000,   300000,   600000,   900000,    1800000,   3600000,    7200000,    10800000,
    21600000, 43200000, 86400000, 172800000, 604800000, 2592000000, 31536000000};

// Stands outside the class because within HistoryView the member valueText(int) hides the
// two-argument function of the same name.
QString sessionText(std::int64_t value)
{
    return QString::fromLatin1(valueText({ChannelKind::Session, 0}, value));
}

// The device pixels to a pixel of what is painted on: the screen's, or a picture's of its own
// (a painter of render() names the widget as its device, its engine the picture).
qreal pixelRatio(const QPainter &painter)
{
    const QPaintEngine *engine = painter.paintEngine();
    return engine && engine->paintDevice() ? engine->paintDevice()->devicePixelRatioF()
                                           : painter.device()->devicePixelRatioF();
}

// The time comes out in the local time zone, which is why ticks() rounds its steps in local time
// too.
QString clockText(qint64 msecs, const QString &format)
{
    return QDateTime::fromMSecsSinceEpoch(msecs).toString(format);
}

// A row as assistive tools read it: its channel's name and its value at the cursor, or now.
class HistoryRowAccessible : public QAccessibleInterface
{
public:
    // Holds an index, not a channel. When a counter joins the rows and shifts those after it, the
    // same object reads out whatever channel now stands at its index.
    HistoryRowAccessible(HistoryView *view, int row) : m_view(view), m_row(row) {}

    // False once the view is destroyed, which clears the QPointer, or when the row list has become
    // shorter than this index.
    bool isValid() const override
    {
        return m_view && m_row < static_cast<int>(m_view->rows().size());
    }
    // A row is painted, not a widget, so there is no QObject behind it; Qt finds it through the id
    // it was registered under.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(m_view);
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    // The description is the text of a mark near the cursor, so it is empty while no cursor is set
    // or no mark is within reach.
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        if (t == QAccessible::Name)
            return channelName(channelAt(m_view->rows()[static_cast<std::size_t>(m_row)]));
        if (t == QAccessible::Value)
            return m_view->valueText(m_row);
        if (t == QAccessible::Description)
            return m_view->markText(m_row);
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        // rowRect works in the view's coordinates, while assistive tools expect those of the
        // screen.
        const QRect row = m_view->rowRect(m_row);
        return QRect(m_view->mapToGlobal(row.topLeft()), row.size());
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.focusable = true;
        state.selectable = true;
        state.readOnly = true;
        // Selection follows the view's current row; focus is reported on top of it while the view
        // itself has the keyboard.
        if (isValid() && m_view->currentRow() == m_row) {
            state.selected = true;
            state.focused = m_view->hasFocus();
        }
        return state;
    }

private:
    // Qt's accessibility cache owns this object, so its lifetime is not tied to the view's; the
    // QPointer turns null when the view goes first.
    QPointer<HistoryView> m_view;
    int m_row;
};

// Presents the view as a list whose children are its rows, made when first asked for and kept
// under their row index until this object is destroyed.
class HistoryViewAccessible : public QAccessibleWidget
{
public:
    explicit HistoryViewAccessible(HistoryView *view) : QAccessibleWidget(view, QAccessible::List)
    {}
    ~HistoryViewAccessible() override
    {
        // Registering handed the row objects to Qt's cache, so they are released by id and not
        // with a plain delete.
        for (const QAccessible::Id id : m_rows)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return static_cast<int>(view()->rows().size()); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        // Fills up to the index without leaving holes: asking for child 5 first makes rows 0 to 5.
        // That keeps m_rows[i] the interface of row i, which indexOfChild relies on.
        while (m_rows.size() <= static_cast<std::size_t>(index)) {
            m_rows.push_back(QAccessible::registerAccessibleInterface(
                new HistoryRowAccessible(view(), static_cast<int>(m_rows.size()))));
        }
        return QAccessible::accessibleInterface(m_rows[static_cast<std::size_t>(index)]);
    }
    // Looks among the rows made so far; one that child() has not yet made cannot have been handed
    // out, so -1 is right for it.
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            if (QAccessible::accessibleInterface(m_rows[i]) == child)
                return static_cast<int>(i);
        }
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QPoint at = view()->mapFromGlobal(QPoint(x, y));
        for (int row = 0; row < childCount(); ++row) {
            if (view()->rowRect(row).contains(at))
                return child(row);
        }
        return nullptr;
    }
    QAccessibleInterface *focusChild() const override
    {
        return view()->hasFocus() ? child(view()->currentRow()) : nullptr;
    }

private:
    // The cast holds because the constructor accepts nothing but a HistoryView.
    HistoryView *view() const { return static_cast<HistoryView *>(widget()); }

    // Mutable because child() is const in Qt's interface and yet adds to it. It does not shrink
    // with the view's rows; the range check in child() keeps surplus entries out of reach.
    mutable std::vector<QAccessible::Id> m_rows;
};

// Qt offers objects of other classes here as well; a null result leaves them to the other
// factories.
QAccessibleInterface *historyAccessible(const QString &, QObject *object)
{
    if (auto *view = qobject_cast<HistoryView *>(object))
        return new HistoryViewAccessible(view);
    return nullptr;
}

} // namespace

HistoryView::HistoryView(QWidget *parent)
    : QWidget(parent), m_now([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    // A static local is set up once a process, so a second view does not install the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(historyAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("historyView"));
    setAccessibleName(QStringLiteral("History"));
    setFocusPolicy(Qt::StrongFocus);
    // Tells Qt not to clear the background before painting, which obliges paintEvent to fill the
    // whole widget first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setBackgroundRole(QPalette::Base);
    // Without the grab no QEvent::Gesture arrives, and pinch() would not be called for touch
    // screens.
    grabGesture(Qt::PinchGesture);
    m_repaint.setInterval(kLiveRepaintMs);
    connect(&m_repaint, &QTimer::timeout, this, [this] {
        // A live recording moves on with the clock while it is followed; else only what it
        // recorded since shows anew.
        if (!m_follow && !m_grew)
            return;
        keepFollowing();
        update();
        // Reads and clears the flag in one step: however many times the recording grew since the
        // last tick, listeners hear of it once. A tick that just follows the clock repaints
        // without the signal.
        if (std::exchange(m_grew, false))
            emit viewChanged();
    });
    // Gives the view its 26 fixed rows (12 inputs, 12 outputs, load error, session) before a
    // history is set.
    updateRows();
}

// Starts afresh with another recording, or with none when the pointer is null. The view keeps the
// bare pointer and does not delete it, so the history has to stay alive until another call
// replaces it.
void HistoryView::setHistory(const History *history, bool live)
{
    m_history = history;
    m_live = live;
    m_cursor.reset();
    m_markers.clear();
    m_marks.clear();
    // Must come before collectEventMarks: a key left from the previous history would make it skip
    // events of the new one.
    m_eventsSeen.reset();
    collectEventMarks();
    updateRows();
    if (live)
        followLive();
    else
        fitAll();
    // A hidden view gets no timer; paintEvent starts it once the view is painted.
    if (live && isVisible())
        m_repaint.start();
    else
        m_repaint.stop();
}

// Replaces the source of the present time that endMsecs reads for a live recording, and moves a
// followed view to the new end at once.
void HistoryView::setClock(std::function<qint64()> now)
{
    m_now = std::move(now);
    keepFollowing();
    update();
}

// To be called after the history has taken in new entries. It mostly just sets a flag, and the
// repaint timer does the drawing, so a burst of calls costs one repaint an interval.
void HistoryView::recordingGrew()
{
    m_grew = true;
    collectEventMarks();
    const std::size_t before = m_rows.size();
    updateRows();
    // A count that differs means a counter has its first reading. The new row changes the view's
    // size hints and the layout, so this does not wait for the timer.
    if (m_rows.size() != before) {
        updateGeometry();
        update();
    }
}

// Rebuilds the rows and keeps the same channel current, not the same index. With counter 25
// current at row 26, a first reading of counter 24 takes row 26, and the current row becomes 27.
void HistoryView::updateRows()
{
    const int current = m_current < static_cast<int>(m_rows.size())
                            ? m_rows[static_cast<std::size_t>(m_current)]
                            : -1;
    m_rows.clear();
    for (int channel = kInputs; channel < kCounters; ++channel)
        m_rows.push_back(channel);
    m_rows.push_back(kLoadError);
    m_rows.push_back(kSession);
    // Counters go last although their numbers lie before the load error's, since their rows come
    // and go; those without any reading are left out.
    for (int channel = kCounters; channel < kLoadError; ++channel) {
        if (m_history && (!m_history->row(channel).empty() || m_history->valueBefore(channel)))
            m_rows.push_back(channel);
    }
    // With the former channel gone, or -1 for none, the search fails and the first row becomes
    // current.
    const auto found = std::find(m_rows.begin(), m_rows.end(), current);
    m_current = found == m_rows.end() ? 0 : static_cast<int>(found - m_rows.begin());
}

HistoryView::Metrics HistoryView::metrics() const
{
    // Text widths measured once a font: they cost microseconds, and every place asks.
    if (!m_metrics) {
        const QFontMetrics font = fontMetrics();
        m_metrics = Metrics{};
        m_metrics->axis = axisHeight();
        // The widths come from sample texts, so the columns stay put while the values in them
        // change.
        m_metrics->names = font.horizontalAdvance(QStringLiteral("output 11")) + 16;
        m_metrics->values = font.horizontalAdvance(QStringLiteral("reconnect 99999")) + 12;
    }
    // The rows' heights for the view's: as tall as they read best, shrunk to fit.
    if (m_metrics->forHeight != height() || m_metrics->forRows != m_rows.size()) {
        // rowHeightsFor and layoutHeight must not call metrics() themselves, or this would
        // recurse; they take the heights as arguments for that reason.
        const auto [band, counter] = rowHeightsFor(height());
        m_metrics->band = band;
        m_metrics->counter = counter;
        // The height and the row count are the key of this part of the cache; the text widths
        // above stay until changeEvent drops them with the font.
        m_metrics->forHeight = height();
        m_metrics->forRows = m_rows.size();
    }
    return *m_metrics;
}

std::pair<int, int> HistoryView::rowHeightsFor(int height) const
{
    // Shrunk, the counters first, from three rows high to one and a half, then every row down
    // to the text's height; smaller still, the view scrolls.
    const int text = fontMetrics().height();
    const int widest = std::max(text + 4, 14);
    const int narrowest = text;
    // Tries band heights from the tallest down and takes the first that leaves each counter one
    // and a half bands. With text 16 high, 12 counters and a height of 900: band 20 leaves 26 of
    // the 30 needed, band 19 leaves 28 of 29, band 18 leaves 30 and needs 27, giving {18, 30} and
    // a layout of 894.
    for (int band = widest; band >= narrowest; --band) {
        // The height left over after all else, shared among the counters; max(1, ...) avoids a
        // division by zero when no counter is shown.
        const int counter =
            std::clamp((height - layoutHeight(band, 0)) / std::max(1, counterRows()), 0, 3 * band);
        if (layoutHeight(band, counter) <= height && counter >= (3 * band + 1) / 2)
            return {band, counter};
    }
    // Nothing fits: the smallest sizes are returned though they come out taller than the given
    // height. The +1 rounds one and a half up, so a band of 15 gives 23.
    return {narrowest, (3 * narrowest + 1) / 2};
}

int HistoryView::axisHeight() const
{
    return 2 * fontMetrics().height() + 10;
}

int HistoryView::counterRows() const
{
    return static_cast<int>(std::count_if(m_rows.begin(), m_rows.end(), [](int channel) {
        return channel >= kCounters && channel < kLoadError;
    }));
}

// The height all rows need at these sizes. It has to agree with the walk in rowRect, gaps
// included, or the last rows would run past the bottom. The optional count stands in for the
// counters shown now, so that sizeHint can plan for all of them.
int HistoryView::layoutHeight(int band, int counter, std::optional<int> counters) const
{
    const int rows = static_cast<int>(m_rows.size()) - counterRows();
    const int shown = counters.value_or(counterRows());
    // Two gaps are there in any case, before the outputs and before the load error; the third
    // parts the counters from the session row if there are any.
    const int gaps = 2 + (shown > 0 ? 1 : 0);
    return axisHeight() + rows * band + shown * counter + gaps * (band / 3) + 6;
}

// Adds up the rows above, in the view's coordinates and over its full width, names included. With
// an axis of 42 and bands of 18, the first output, row 12, starts at 42 + 12 * 18 + 6 = 264. An
// index past the last row gives an empty rectangle below them.
QRect HistoryView::rowRect(int row) const
{
    const Metrics m = metrics();
    int top = m.axis;
    for (int i = 0; i < static_cast<int>(m_rows.size()); ++i) {
        const int channel = m_rows[static_cast<std::size_t>(i)];
        // A gap between the inputs, the outputs, the rest and the counters.
        if (channel == kOutputs || channel == kLoadError ||
            (channel >= kCounters && channel < kLoadError && i > 0 &&
             m_rows[static_cast<std::size_t>(i - 1)] == kSession))
            top += m.band / 3;
        const int height = channel >= kCounters && channel < kLoadError ? m.counter : m.band;
        if (i == row)
            return QRect(0, top, width(), height);
        top += height;
    }
    return QRect(0, top, width(), 0);
}

// What is left beside the name and value columns, with 10 pixels free at the right. The width is
// at least 1 because fitAll divides by it.
QRect HistoryView::plotRect() const
{
    const Metrics m = metrics();
    const int left = m.names + m.values;
    return QRect(left, m.axis, std::max(1, width() - left - 10), std::max(0, height() - m.axis));
}

QSize HistoryView::sizeHint() const
{
    // Room for every counter, read or not yet: a live recording reads them as it goes.
    const int band = std::max(fontMetrics().height() + 4, 14);
    return QSize(metrics().names + metrics().values + 900,
                 layoutHeight(band, 3 * band, kLoadError - kCounters));
}

// Counts just the counters shown now, so the minimum grows as counters appear; recordingGrew calls
// updateGeometry for that.
QSize HistoryView::minimumSizeHint() const
{
    const int band = fontMetrics().height();
    return QSize(metrics().names + metrics().values + 200, layoutHeight(band, (3 * band + 1) / 2));
}

// While live, the later of the clock and the last change, so that a change stamped ahead of the
// clock still lies within the recording.
qint64 HistoryView::endMsecs() const
{
    if (!m_history)
        return 0;
    return m_live ? std::max(m_now(), m_history->lastMsecs()) : m_history->lastMsecs();
}

qint64 HistoryView::firstMsecs() const
{
    return m_history ? m_history->firstMsecs() : 0;
}

// May lie outside the plot and between pixels; callers clip or round. With a start of 1000, 10 ms
// a pixel and the plot's left at 200, the time 1500 is at 250.
double HistoryView::xOf(qint64 msecs) const
{
    return plotRect().left() + (static_cast<double>(msecs) - m_start) / m_perPixel;
}

// Sets the range by hand and so ends both following and fitting; a caller that wants either state
// has to set it afterwards, as fitAll does. The scale is clamped, but the start is not held to the
// recording.
void HistoryView::showRange(double start, double msecsPerPixel)
{
    m_perPixel = std::clamp(msecsPerPixel, kFinestMsecsPerPixel, kCoarsestMsecsPerPixel);
    m_start = start;
    m_follow = false;
    m_fitted = false;
    changed();
}

// Puts the recording's end at the plot's right edge. For a recording that is not live, that is its
// last change.
void HistoryView::followLive()
{
    m_follow = true;
    m_fitted = false;
    keepFollowing();
    changed();
}

void HistoryView::keepFollowing()
{
    // The start is derived from the end: 800 pixels at 50 ms each put it 40 seconds earlier. It
    // needs a new call whenever the end, the plot's width or the scale changes.
    if (m_follow)
        m_start = static_cast<double>(endMsecs()) - plotRect().width() * m_perPixel;
}

void HistoryView::fitAll()
{
    const qint64 first = firstMsecs();
    // At least 1, so that an empty recording, or one of a single moment, still gives a scale above
    // zero.
    const qint64 span = std::max<qint64>(endMsecs() - first, 1);
    // The last change in the last column, not past the edge.
    showRange(static_cast<double>(first), static_cast<double>(span + 1) / plotRect().width());
    // Has to follow showRange, which clears it; resizeEvent reads it to fit anew.
    m_fitted = true;
}

// A factor above 1 zooms in. The anchor is the time that stays where it is on the screen.
void HistoryView::zoom(double factor, std::optional<double> anchor)
{
    // Written as a negation so that a NaN is turned away along with zero and negative factors.
    if (!(factor > 0))
        return;
    const double perPixel =
        std::clamp(m_perPixel / factor, kFinestMsecsPerPixel, kCoarsestMsecsPerPixel);
    // A followed view without an anchor zooms about its right edge and goes on following;
    // showRange would have ended that.
    if (m_follow && !anchor) {
        m_perPixel = perPixel;
        keepFollowing();
        changed();
        return;
    }
    const double right = m_start + plotRect().width() * m_perPixel;
    // Without an anchor the cursor serves if it is in sight, else the middle of the view.
    const double at = anchor.value_or(m_cursor && *m_cursor >= m_start && *m_cursor <= right
                                          ? static_cast<double>(*m_cursor)
                                          : (m_start + right) / 2);
    // Keeps the anchor on its pixel. Start 0, 10 ms a pixel and anchor 2000 is pixel 200; a factor
    // of 2 gives 5 ms a pixel and start 2000 - 2000 * 5 / 10 = 1000, again pixel 200. Since
    // perPixel is already clamped, the view does not slide when the zoom is at its limit.
    showRange(at - (at - m_start) * perPixel / m_perPixel, perPixel);
}

// Positive pixels push the picture to the right and so show earlier times: 100 pixels at 10 ms
// move the start back by one second.
void HistoryView::pan(double pixels)
{
    showRange(m_start - pixels * m_perPixel, m_perPixel);
}

void HistoryView::setCursorTime(std::optional<qint64> msecs)
{
    m_cursor = msecs;
    changed();
}

// Moves the cursor to the current row's next or previous change, and leaves it alone if there is
// none that way.
void HistoryView::cursorToChange(bool forward)
{
    if (!m_history || m_rows.empty())
        return;
    const int channel = m_rows[static_cast<std::size_t>(m_current)];
    const History::Row &changes = m_history->row(channel);
    // Without a cursor the search starts one millisecond outside the recording, so that a change
    // exactly at its first or last moment is found as well.
    const qint64 from = m_cursor.value_or(forward ? firstMsecs() - 1 : endMsecs() + 1);
    // Searching from one millisecond later skips changes at the cursor itself, and several within
    // one millisecond count as one stop. With changes at 100, 100 and 250 and the cursor at 100,
    // forward goes to 250.
    const std::size_t after = m_history->firstAtOrAfter(channel, from + 1);
    std::optional<qint64> to;
    if (forward && after < changes.size())
        to = changes[after].msecs();
    // The entry just before the first one at or after the cursor is the last one strictly earlier;
    // index 0 means there is none.
    const std::size_t before = m_history->firstAtOrAfter(channel, from);
    if (!forward && before > 0)
        to = changes[before - 1].msecs();
    if (!to)
        return;
    m_cursor = to;
    // The cursor stays in sight.
    const double x = xOf(*to);
    const QRect plot = plotRect();
    if (x < plot.left() || x > plot.right()) {
        m_start = static_cast<double>(*to) - plot.width() * m_perPixel / 2;
        // Without this the next tick of the repaint timer would pull a followed view back to the
        // end.
        m_follow = false;
    }
    changed();
}

void HistoryView::addMarker()
{
    // Markers stay in the order they were added, which paintLines numbers them by.
    m_markers.push_back(m_cursor.value_or(endMsecs()));
    changed();
}

void HistoryView::removeMarker()
{
    if (m_markers.empty())
        return;
    // The one added last, unless a cursor is set: then the nearest to it, and of two equally near
    // the one added first.
    auto nearest = m_markers.end() - 1;
    if (m_cursor) {
        nearest = std::min_element(m_markers.begin(), m_markers.end(), [this](qint64 a, qint64 b) {
            return std::llabs(a - *m_cursor) < std::llabs(b - *m_cursor);
        });
    }
    // Markers added after it move up, so their painted numbers drop by one.
    m_markers.erase(nearest);
    changed();
}

void HistoryView::setCurrentRow(int row)
{
    const int last = static_cast<int>(m_rows.size()) - 1;
    // Up on the first row and Down on the last stay where they are. The inner max keeps the upper
    // limit from falling below the lower when there are no rows.
    m_current = std::clamp(row, 0, std::max(0, last));
    announceCurrentRow();
    changed();
}

void HistoryView::announceCurrentRow()
{
    // Skips building accessible objects when no assistive tool listens, and stays silent while
    // another widget has the keyboard.
    if (!QAccessible::isActive() || !hasFocus())
        return;
    if (QAccessibleInterface *view = QAccessible::queryAccessibleInterface(this)) {
        if (QAccessibleInterface *row = view->child(m_current)) {
            QAccessibleEvent event(row, QAccessible::Focus);
            QAccessible::updateAccessibility(&event);
        }
    }
}

// The row's value at the cursor, or at the recording's end without one. An empty text means no
// history or no such row; a channel without a value at that time reads as no data.
QString HistoryView::valueText(int row) const
{
    if (!m_history || row < 0 || row >= static_cast<int>(m_rows.size()))
        return {};
    const int channel = m_rows[static_cast<std::size_t>(row)];
    const auto value = m_history->valueAt(channel, m_cursor.value_or(endMsecs()));
    if (!value)
        return QStringLiteral("no data");
    switch (channelAt(channel).kind) {
    case ChannelKind::Input:
    case ChannelKind::Output:
        return *value ? QStringLiteral("lit") : QStringLiteral("unlit");
    case ChannelKind::LoadError:
        return *value ? QStringLiteral("reported") : QStringLiteral("none");
    case ChannelKind::Counter:
        // kNoNumber marks a reading that was not a number; printed as it is, it would look like a
        // real count.
        return *value == kNoNumber ? QStringLiteral("no number") : QString::number(*value);
    case ChannelKind::Session:
        return sessionText(*value);
    case ChannelKind::Event:
        return eventDescription(*value);
    }
    return {};
}

// The common end of a change of view, cursor, marker or row: asks for a repaint and tells
// listeners once.
void HistoryView::changed()
{
    update();
    emit viewChanged();
}

// --- input --------------------------------------------------------------------------------

void HistoryView::keyPressEvent(QKeyEvent *event)
{
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool control = event->modifiers() & Qt::ControlModifier;
    const double step = plotRect().width() / 8.0;
    switch (event->key()) {
    case Qt::Key_Plus:
    // On many keyboards plus is Shift with the equals key, so the bare key zooms in too.
    case Qt::Key_Equal:
        zoom(2);
        break;
    case Qt::Key_Minus:
        zoom(0.5);
        break;
    case Qt::Key_Home:
        fitAll();
        break;
    case Qt::Key_End:
        followLive();
        break;
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const bool forward = event->key() == Qt::Key_Right;
        if (control) {
            cursorToChange(forward);
        } else if (shift) {
            // One pixel's worth of time a press, so the step gets finer as the view zooms in.
            // Without a cursor it starts from the middle of the plot.
            const double from = m_cursor ? xOf(*m_cursor) : plotRect().center().x();
            setCursorTime(std::llround(timeAt(from + (forward ? 1 : -1))));
        } else {
            // The sign is turned round: Right shows later times, for which the picture moves left.
            pan(forward ? -step : step);
        }
        break;
    }
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        pan(event->key() == Qt::Key_PageUp ? plotRect().width() : -plotRect().width());
        break;
    case Qt::Key_Up:
    case Qt::Key_Down:
        setCurrentRow(m_current + (event->key() == Qt::Key_Down ? 1 : -1));
        break;
    case Qt::Key_M:
        addMarker();
        break;
    case Qt::Key_Delete:
        removeMarker();
        break;
    case Qt::Key_Escape:
        // With no cursor to clear, Escape goes to the base class, which lets it pass on to the
        // parent, such as a dialog that closes on it.
        if (!m_cursor) {
            QWidget::keyPressEvent(event);
            return;
        }
        setCursorTime(std::nullopt);
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void HistoryView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = event->position();
    // A drag is measured from the press and not from the last move, so rounding does not add up
    // and going back to the pressed point restores the start.
    m_pressedStart = m_start;
    m_dragging = false;
}

void HistoryView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed || !(event->buttons() & Qt::LeftButton))
        return;
    const double dx = event->position().x() - m_pressed->x();
    // The threshold counts until the drag begins. Pressed at 300, a move to 303 does nothing, 304
    // starts the drag, and going back to 301 still drags.
    if (!m_dragging && std::abs(dx) < kDragPixels)
        return;
    m_dragging = true;
    showRange(m_pressedStart - dx * m_perPixel, m_perPixel);
}

// A press without a drag is a click: it picks the row under it and, inside the plot, sets the
// cursor. The end of a drag does neither.
void HistoryView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed)
        return;
    const QPointF at = event->position();
    m_pressed.reset();
    if (m_dragging)
        return;
    // Row rectangles span the full width, so a click on a name or value picks the row too, without
    // moving the cursor.
    for (int row = 0; row < static_cast<int>(m_rows.size()); ++row) {
        if (rowRect(row).contains(at.toPoint()))
            m_current = row;
    }
    if (plotRect().contains(at.toPoint()))
        setCursorTime(std::llround(timeAt(at.x())));
    else
        changed();
}

void HistoryView::wheelEvent(QWheelEvent *event)
{
    const QPoint delta = event->angleDelta();
    // A wheel turned sideways, or with Shift, pans; else it zooms about the pointer.
    if (delta.x() != 0 || event->modifiers() & Qt::ShiftModifier) {
        // A usual wheel notch is 120 units, which pans 60 pixels.
        pan((delta.x() != 0 ? delta.x() : delta.y()) / 2.0);
    } else if (delta.y() != 0) {
        // One notch zooms by 1.2 and two by 1.44. The power makes small steps of a fine wheel add
        // up to the same zoom as one large step, and a turn back undoes it.
        zoom(std::pow(1.2, delta.y() / 120.0), timeAt(event->position().x()));
    }
    event->accept();
}

bool HistoryView::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        gesture(*static_cast<QNativeGestureEvent *>(event));
        return true;
    }
    // Does not return, so the base class still handles the event; paintEvent starts the timer
    // again when the view is next shown.
    if (event->type() == QEvent::Hide)
        m_repaint.stop();
    if (event->type() == QEvent::Gesture) {
        pinch(*static_cast<QGestureEvent *>(event));
        return true;
    }
    // The arrows, Home and End are the view's own, not a move of the focus.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Accepting the override makes Qt deliver Escape as a key press instead of triggering a
        // shortcut bound to it. Without a cursor the shortcut keeps its turn.
        if (key->key() == Qt::Key_Escape && m_cursor) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void HistoryView::gesture(QNativeGestureEvent &event)
{
    // A touchpad's pinch: the value is the change of scale since the last event.
    if (event.gestureType() == Qt::ZoomNativeGesture)
        zoom(1 + event.value(), timeAt(mapFromGlobal(event.globalPosition()).x()));
}

void HistoryView::pinch(QGestureEvent &event)
{
    auto *pinch = static_cast<QPinchGesture *>(event.gesture(Qt::PinchGesture));
    // A gesture event may carry gestures other than a pinch.
    if (!pinch)
        return;
    // A pinch also reports turns and a moving centre, which must not zoom. The factor is the
    // change since the last event, as zoom expects.
    if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged)
        zoom(pinch->scaleFactor(), timeAt(mapFromGlobal(pinch->centerPoint().toPoint()).x()));
    event.accept(pinch);
}

void HistoryView::resizeEvent(QResizeEvent *event)
{
    // A fit to the whole recording stays one as the window changes its size.
    if (m_fitted)
        fitAll();
    // Holds a followed view's right edge at the recording's end. A view neither fitted nor
    // followed keeps its start and shows more or less time at the right.
    keepFollowing();
    QWidget::resizeEvent(event);
}

void HistoryView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    announceCurrentRow();
    // The current row is marked more strongly with focus, so it has to be painted anew.
    update();
}

void HistoryView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        // The measured widths belong to the old font; metrics() measures again when next asked.
        m_metrics.reset();
        updateGeometry();
    }
}

// --- painting -----------------------------------------------------------------------------

void HistoryView::paintEvent(QPaintEvent *)
{
    // Being painted means being visible, so this takes up the timer that a Hide event stopped.
    if (m_live && !m_repaint.isActive())
        m_repaint.start();
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QRect plot = plotRect();
    // Worked out once a frame, so that the grid lines in the rows and the labels on the axis share
    // the same times.
    const Ticks grid = ticks(plot);
    paintRows(painter, plot, grid);
    paintAxis(painter, plot, grid);
    // Last, so that cuts, markers and the cursor lie over the rows and the cursor's label covers
    // the tick labels.
    paintLines(painter, plot);
}

HistoryView::Ticks HistoryView::ticks(const QRect &plot) const
{
    const QFontMetrics font = fontMetrics();
    const double minimum = font.horizontalAdvance(QStringLiteral("00:00:00.000")) + 24;
    // The finest step whose labels do not touch. If a label needs 100 pixels and a pixel is 100
    // ms, the step must be at least 10000 ms, which is in the table.
    const auto step = std::find_if(kTickSteps.begin(), kTickSteps.end(),
                                   [this, minimum](qint64 s) { return s / m_perPixel >= minimum; });
    Ticks ticks;
    // Zoomed out beyond what the table covers, its longest step is used.
    const qint64 every = step == kTickSteps.end() ? kTickSteps.back() : *step;
    ticks.format = every < 1000       ? QStringLiteral("HH:mm:ss.zzz")
                   : every < 60000    ? QStringLiteral("HH:mm:ss")
                   : every < 86400000 ? QStringLiteral("HH:mm")
                                      : QStringLiteral("yyyy-MM-dd");
    const double right = m_start + plot.width() * m_perPixel;
    // localOffset is in seconds, hence the factor. Adding the offset before rounding and taking it
    // off afterwards puts ticks at round local times: at two hours ahead of UTC with six-hour
    // steps, a view from 07:00 local has its first tick at 12:00 local, 10:00 UTC.
    const qint64 offset = qint64{localOffset(std::llround(m_start))} * 1000;
    // The % operator keeps the sign of its left side, so the second step makes the remainder
    // positive for times before 1970: -3 with a step of 10 goes to -10, not to 0.
    const auto floorTo = [every](qint64 t) { return t - ((t % every) + every) % every; };
    for (qint64 tick = floorTo(std::llround(m_start) + offset) - offset + every;
         static_cast<double>(tick) <= right; tick += every)
        ticks.at.push_back(tick);
    return ticks;
}

void HistoryView::paintAxis(QPainter &painter, const QRect &plot, const Ticks &ticks) const
{
    const QFontMetrics font = fontMetrics();
    const QColor text = palette().color(QPalette::Text);
    const int labelsTop = 4 + font.height();
    const double right = m_start + plot.width() * m_perPixel;
    painter.setFont(this->font());
    painter.setPen(text);
    for (const qint64 tick : ticks.at) {
        const int x = static_cast<int>(std::lround(xOf(tick)));
        painter.drawLine(x, plot.top() - 4, x, plot.top() - 1);
        const QString label = clockText(tick, ticks.format);
        const int width = font.horizontalAdvance(label);
        // A label that would run into the value column or past the right edge is left out; its
        // tick is still drawn.
        if (x - width / 2 >= plot.left() - 4 && x + width / 2 <= this->width())
            painter.drawText(x - width / 2, labelsTop + font.ascent(), label);
    }
    // The day on the top line, and what the value column reads.
    painter.setPen(text);
    // Both days are named when the view runs over midnight, as the tick labels at finer steps give
    // just the time.
    const QString day = clockText(std::llround(m_start), QStringLiteral("yyyy-MM-dd"));
    const QString lastDay = clockText(std::llround(right), QStringLiteral("yyyy-MM-dd"));
    painter.drawText(plot.left(), 2 + font.ascent(),
                     day == lastDay ? day : day + QStringLiteral(" \u2013 ") + lastDay);
    const Metrics m = metrics();
    painter.drawText(m.names, labelsTop + font.ascent(),
                     m_cursor ? QStringLiteral("at cursor")
                              : (m_live ? QStringLiteral("now") : QStringLiteral("at end")));
    painter.drawLine(plot.left(), plot.top() - 1, plot.right(), plot.top() - 1);
}

void HistoryView::paintRows(QPainter &painter, const QRect &plot, const Ticks &ticks) const
{
    const Metrics m = metrics();
    const QFontMetrics font = fontMetrics();
    const qreal ratio = pixelRatio(painter);
    // Columns are device pixels, not the widget's: at a ratio of 2, a plot of 800 pixels at 10 ms
    // becomes 1600 columns of 5 ms.
    ColumnSpan span{m_start, m_perPixel / ratio,
                    static_cast<int>(std::lround(plot.width() * ratio)), firstMsecs(), endMsecs()};
    // An end before the first moment makes the drawn range empty, so an empty history shows no
    // state at all.
    if (m_history && m_history->empty())
        span.end = span.first - 1;
    const QPalette &colours = palette();
    QColor grid = colours.color(QPalette::Mid);
    grid.setAlpha(90);
    for (int row = 0; row < static_cast<int>(m_rows.size()); ++row) {
        const QRect area = rowRect(row);
        const QColor background =
            colours.color(row % 2 == 1 ? QPalette::AlternateBase : QPalette::Base);
        if (row % 2 == 1)
            painter.fillRect(area, background);
        // The grid behind what is drawn, row by row: Qt hands a fill of more than 96 lines to
        // its thread pool, and one line down the whole view then costs 0.3 ms.
        for (const qint64 tick : ticks.at)
            painter.fillRect(
                QRect(static_cast<int>(std::lround(xOf(tick))), area.top(), 1, area.height()),
                grid);
        if (row == m_current) {
            QColor mark = colours.color(QPalette::Highlight);
            mark.setAlpha(hasFocus() ? 70 : 35);
            // Covers just the names and values and stops at the plot, so the traces keep their own
            // colours.
            painter.fillRect(QRect(0, area.top(), plot.left(), area.height()), mark);
        }
        const int channel = m_rows[static_cast<std::size_t>(row)];
        painter.setPen(colours.color(QPalette::Text));
        // Centred within one band and not within the row, so a tall counter row has its name at
        // its top.
        const int baseline = area.top() + (m.band + font.ascent() - font.descent()) / 2;
        painter.drawText(6, baseline, channelName(channelAt(channel)));
        // At a mark the cursor reads the mark's text; else the value.
        const QString mark = markText(row);
        const QRect value(m.names, area.top(), m.values - 8, m.band);
        painter.drawText(value, Qt::AlignRight | Qt::AlignVCenter,
                         mark.isEmpty() ? valueText(row)
                                        : font.elidedText(mark, Qt::ElideRight, value.width()));
        // Without a history the rows still show their names, but there is nothing to plot.
        if (!m_history)
            continue;
        const QRect inner(plot.left(), area.top() + 2, plot.width(), area.height() - 4);
        if (channel >= kCounters && channel < kLoadError)
            paintCounter(painter, channel, inner, span);
        else if (channel == kSession)
            paintBand(painter, channel, inner, span);
        else
            paintTrace(painter, channel, inner, span, background);
        if (channel != kSession)
            paintSpans(painter, channel, inner);
        // After the trace and the spans, so that the triangles are not painted over.
        paintMarks(painter, channel, area, plot);
    }
}

void HistoryView::paintMarks(QPainter &painter, int channel, const QRect &row,
                             const QRect &plot) const
{
    // The search needs m_marks in order of time, which collectEventMarks and setMarks both see to.
    // It starts 8 pixels early for triangles that reach in from the left.
    const auto first = std::lower_bound(m_marks.begin(), m_marks.end(), timeAt(plot.left() - 8),
                                        [](const Mark &mark, double t) { return mark.msecs < t; });
    const int size = std::max(4, row.height() / 3);
    painter.save();
    painter.setClipRect(QRect(plot.left(), row.top(), plot.width(), row.height()));
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Link));
    for (auto mark = first; mark != m_marks.end() && xOf(mark->msecs) <= plot.right() + size;
         ++mark) {
        // Marks of all channels share one list, so those of other rows are passed over here.
        if (mark->channel != channel)
            continue;
        // A small triangle down from the row's top edge, its tip at the mark's time.
        const int x = static_cast<int>(std::floor(xOf(mark->msecs)));
        const std::array<QPoint, 3> corners = {QPoint(x - size / 2, row.top()),
                                               QPoint(x + size / 2, row.top()),
                                               QPoint(x, row.top() + size / 2)};
        painter.drawPolygon(corners.data(), static_cast<int>(corners.size()));
    }
    painter.restore();
}

// Draws for each change in sight a bar from the time named by its After event up to the change
// itself. Changes without such an event get none.
void HistoryView::paintSpans(QPainter &painter, int channel, const QRect &row) const
{
    const History::Row &events = m_history->row(kEvent);
    if (events.empty())
        return;
    const History::Row &changes = m_history->row(channel);
    std::size_t i = m_history->firstAtOrAfter(channel, static_cast<qint64>(timeAt(row.left())));
    // One millisecond past the right edge, so that a change at the edge itself is included.
    const std::size_t end =
        m_history->firstAtOrAfter(channel, static_cast<qint64>(timeAt(row.right())) + 1);
    if (end - i > kMaxSpans)
        return;
    // A bar along the row's foot, under the trace, so that what it shows keeps its colours.
    const QColor bar = palette().color(QPalette::Highlight);
    painter.save();
    painter.setClipRect(row);
    for (; i < end; ++i) {
        // The span line of a reply's changes comes just before them, at their millisecond.
        const qint64 msecs = changes.msecs(i);
        std::optional<qint64> after;
        // Within one millisecond the keys tell the order, so just events recorded before this
        // change are looked at; if several are of kind After, the last one counts.
        for (std::size_t j = m_history->firstAtOrAfter(kEvent, msecs);
             j < events.size() && events.msecs(j) == msecs && events.key(j) < changes.key(i); ++j) {
            const EventFields fields = eventFields(events.value(j));
            if (fields.kind == EventKind::After)
                after = fields.afterMsecs;
        }
        if (!after)
            continue;
        const double from = xOf(*after), to = xOf(msecs);
        // A bar under two pixels would be no more than a speck at the foot of the step.
        if (to - from >= 2)
            painter.fillRect(QRectF(from, row.bottom() - 1, to - from, 2), bar);
    }
    painter.restore();
}

// Turns new events into marks on the rows they concern. It can be called as often as the history
// grows, since m_eventsSeen remembers how far it came.
void HistoryView::collectEventMarks()
{
    if (!m_history)
        return;
    const History::Row &events = m_history->row(kEvent);
    // Only the events since the last look: the row is searched by key.
    std::size_t i = 0;
    // Finds the first event whose key is above the last one seen. With keys 10, 20, 30 and 20
    // seen, it ends at index 2. If nothing is new it ends at the size, and the loop below does not
    // run.
    if (m_eventsSeen) {
        std::size_t high = events.size();
        while (i < high) {
            const std::size_t middle = i + (high - i) / 2;
            if (events.key(middle) <= *m_eventsSeen)
                i = middle + 1;
            else
                high = middle;
        }
    }
    bool added = false;
    for (; i < events.size(); ++i) {
        // Set before the switch, so that events that leave no mark are not looked at again either.
        m_eventsSeen = events.key(i);
        const std::int64_t value = events.value(i);
        const EventFields fields = eventFields(value);
        const qint64 msecs = events.msecs(i);
        const QString text = eventDescription(value);
        switch (fields.kind) {
        case EventKind::After:
            // Goes on with the next event without setting added: these become bars in paintSpans,
            // not marks.
            continue;
        case EventKind::Discrepancy:
            for (std::size_t n = 0; n < kChannelCount; ++n) {
                // One event may name several outputs as failed; each of them gets a mark with the
                // same text.
                if (channelSet(fields.failed, n))
                    m_marks.push_back({msecs, kOutputs + static_cast<int>(n), text});
            }
            break;
        case EventKind::Restart:
            m_marks.push_back({msecs, kSession, text});
            // A negative channel means that no counter is tied to the restart, so just the session
            // row is marked.
            if (fields.channel >= 0)
                m_marks.push_back({msecs, kCounters + fields.channel, text});
            break;
        case EventKind::MissedPulses:
            // The counter and the input of the same number are both marked, so the event is found
            // from either row.
            m_marks.push_back({msecs, kCounters + fields.channel, text});
            m_marks.push_back({msecs, kInputs + fields.channel, text});
            break;
        }
        added = true;
    }
    // New marks are appended and may be out of order, while the searches by time need them sorted.
    // A stable sort keeps marks of one millisecond in the order they came.
    if (added)
        std::stable_sort(m_marks.begin(), m_marks.end(),
                         [](const Mark &a, const Mark &b) { return a.msecs < b.msecs; });
}

void HistoryView::setMarks(std::vector<Mark> marks)
{
    std::stable_sort(marks.begin(), marks.end(),
                     [](const Mark &a, const Mark &b) { return a.msecs < b.msecs; });
    // Replaces the marks taken from events so far; later events still add theirs to the new list.
    m_marks = std::move(marks);
    changed();
}

QString HistoryView::markText(int row) const
{
    if (!m_cursor || row < 0 || row >= static_cast<int>(m_rows.size()))
        return {};
    const int channel = m_rows[static_cast<std::size_t>(row)];
    // The nearest mark of the row within a few pixels of the cursor.
    const double reach = kMarkReachPixels * m_perPixel;
    const auto first =
        std::lower_bound(m_marks.begin(), m_marks.end(), static_cast<double>(*m_cursor) - reach,
                         [](const Mark &mark, double t) { return mark.msecs < t; });
    const Mark *nearest = nullptr;
    for (auto mark = first;
         mark != m_marks.end() && static_cast<double>(mark->msecs) <= *m_cursor + reach; ++mark) {
        // Strictly nearer, so of two marks equally far the earlier wins: with the cursor at 1000,
        // a mark at 990 is taken over one at 1010.
        if (mark->channel == channel && (!nearest || std::llabs(mark->msecs - *m_cursor) <
                                                         std::llabs(nearest->msecs - *m_cursor)))
            nearest = &*mark;
    }
    return nearest ? nearest->text : QString();
}

void HistoryView::paintBand(QPainter &painter, int channel, const QRect &row,
                            const ColumnSpan &span) const
{
    // m_runs is a buffer kept between paints to save allocations; it is filled anew for each band,
    // so nothing may rely on it afterwards.
    bandRuns(*m_history, channel, span, m_runs);
    if (m_runs.empty())
        return;
    const QPalette &colours = palette();
    const QColor mixed = colours.color(QPalette::Text);
    const auto colourOf = [&](std::int64_t value) -> QColor {
        if (value == sessionValue(SessionState::Connected) ||
            value == sessionValue(SessionState::Online))
            return colours.color(QPalette::Highlight);
        if (value == sessionValue(SessionState::Silent) ||
            value == sessionValue(SessionState::Refused))
            return clRed;
        if (value == sessionValue(SessionState::Closed))
            return colours.color(QPalette::Mid);
        if (value == sessionValue(SessionState::Cut))
            return Qt::transparent;
        return QColor(230, 170, 0); // opening, or a reconnect attempt
    };
    const qreal ratio = pixelRatio(painter);
    const int left = static_cast<int>(std::lround(row.left() * ratio));
    const int top = static_cast<int>(std::lround(row.top() * ratio));
    const int height = static_cast<int>(std::lround(row.height() * ratio));
    painter.save();
    // The painter now counts device pixels, so one column is exactly one pixel wide and
    // neighbouring runs meet without a blurred seam.
    painter.scale(1 / ratio, 1 / ratio);
    for (const BandRun &run : m_runs) {
        const QRect cells(left + run.from, top, run.to - run.from, height);
        painter.fillRect(cells, run.mixed ? mixed : colourOf(run.value));
    }
    painter.restore();
    // The session's words where they fit.
    const QFontMetrics font = fontMetrics();
    painter.setPen(colours.color(QPalette::Text));
    for (const BandRun &run : m_runs) {
        // A mixed column went through several states, so no one word would be right for it.
        if (run.mixed)
            continue;
        // The scaling has been undone by now, so the run's columns are turned back into the
        // widget's pixels for the text.
        const QRect cells(static_cast<int>(row.left() + run.from / ratio), row.top(),
                          static_cast<int>((run.to - run.from) / ratio), row.height());
        const QString word = sessionText(run.value);
        if (font.horizontalAdvance(word) + 8 <= cells.width())
            painter.drawText(cells.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, word);
    }
}

void HistoryView::paintTrace(QPainter &painter, int channel, const QRect &row,
                             const ColumnSpan &span, const QColor &background) const
{
    // Fills a shared buffer of one entry a column; the heights and sides below are worked out from
    // it in step.
    traceColumns(*m_history, channel, span, m_trace);
    if (m_trace.empty())
        return;
    const TraceColours colours =
        traceColours(channelAt(channel).kind, background, palette().color(QPalette::Text));
    const qreal ratio = pixelRatio(painter);
    const int left = static_cast<int>(std::lround(row.left() * ratio));
    const int top = static_cast<int>(std::lround(row.top() * ratio));
    const int full = static_cast<int>(std::lround(row.height() * ratio));
    // Edge and baseline are about one of the widget's pixels thick, and at least one device pixel.
    const int line = std::max(1, static_cast<int>(std::lround(ratio)));
    const int columns = static_cast<int>(m_trace.size());
    if (full <= 0)
        return;
    m_heights.resize(m_trace.size());
    for (std::size_t x = 0; x < m_trace.size(); ++x)
        m_heights[x] = traceHeight(m_trace[x], line, full);
    // The side of a step: a column drawn in the edge colour down to its lower neighbours.
    m_sides.resize(m_trace.size());
    for (int x = 0; x < columns; ++x) {
        int lowest = m_heights[static_cast<std::size_t>(x)];
        for (int k = 1; k <= line; ++k) {
            // Beyond either end the height counts as 0, which closes the trace with an upright
            // edge. With a line of 1, heights 1, 1, 10, 10 give sides 0, 1, 1, 0, so the third
            // column is edge from 1 upward.
            lowest = std::min(lowest, x - k >= 0 ? m_heights[static_cast<std::size_t>(x - k)] : 0);
            lowest =
                std::min(lowest, x + k < columns ? m_heights[static_cast<std::size_t>(x + k)] : 0);
        }
        m_sides[static_cast<std::size_t>(x)] = lowest;
    }
    // Drawn as pixels of a picture of its own: a frame of a thousand columns each of another
    // height would be thousands of fills.
    if (m_strip.width() < columns || m_strip.height() < full)
        m_strip = QImage(std::max(columns, m_strip.width()), std::max(full, m_strip.height()),
                         QImage::Format_ARGB32_Premultiplied);
    // Written straight into a premultiplied picture, which is right for opaque colours; a
    // translucent one would have to be premultiplied first.
    const QRgb fill = colours.fill.rgba(), edge = colours.edge.rgba(),
               baseline = colours.baseline.rgba();
    for (int y = 0; y < full; ++y) {
        auto *pixels = reinterpret_cast<QRgb *>(m_strip.scanLine(y));
        // Counts from the foot of the row, as the heights do, while the picture's lines count from
        // its top.
        const int above = full - 1 - y; // rows below this one
        for (int x = 0; x < columns; ++x) {
            const int height = m_heights[static_cast<std::size_t>(x)];
            QRgb pixel = 0;
            // The lowest lines are the baseline, the topmost of a column and those beside a lower
            // neighbour are edge, the rest is fill. A height of 10 with a line of 1 and equal
            // neighbours gives baseline at 0, fill at 1 to 8, edge at 9. A height of 0 stays
            // clear.
            if (above < line)
                pixel = height > 0 ? baseline : 0;
            else if (above < height)
                pixel = above >= height - line || above >= m_sides[static_cast<std::size_t>(x)]
                            ? edge
                            : fill;
            // Clear pixels are written too: the picture is reused by rows and frames and still
            // holds what was drawn before.
            pixels[x] = pixel;
        }
    }
    painter.save();
    painter.scale(1 / ratio, 1 / ratio);
    // The picture grows but does not shrink, so just the part filled for this row is copied.
    painter.drawImage(QPoint(left, top), m_strip, QRect(0, 0, columns, full));
    painter.restore();
}

void HistoryView::paintCounter(QPainter &painter, int channel, const QRect &row,
                               const ColumnSpan &span) const
{
    counterColumns(*m_history, channel, span, m_counter);
    // No column holds a number, so there is neither a line nor a scale to draw.
    if (!m_counter.low)
        return;
    const qreal ratio = pixelRatio(painter);
    const int left = static_cast<int>(std::lround(row.left() * ratio));
    const int top = static_cast<int>(std::lround(row.top() * ratio));
    const int bottom = static_cast<int>(std::lround(row.bottom() * ratio));
    const double low = static_cast<double>(*m_counter.low);
    const double range = static_cast<double>(*m_counter.high) - low;
    const auto yOf = [&](std::int64_t value) {
        // A counter that did not change has no range to divide by, so its line runs through the
        // middle of the row.
        if (range <= 0)
            return (top + bottom) / 2;
        // Scales the readings shown to the row's full height: from low 10 to high 20 between top 0
        // and bottom 40, the value 15 is at 20. The line's scale therefore changes as the view
        // moves.
        return bottom - static_cast<int>(std::lround((static_cast<double>(value) - low) / range *
                                                     (bottom - top)));
    };
    QList<QLine> lines;
    // The y the line reached at the end of the last column, once there was one.
    bool reached = false;
    int previous = 0;
    int flatFrom = 0;
    // Draws the level stretch from flatFrom up to, but without, column `to`. Joining equal columns
    // into one line keeps the list short when little changes.
    const auto flush = [&](int to) {
        if (reached && to > flatFrom)
            lines.append(QLine(left + flatFrom, previous, left + to - 1, previous));
    };
    for (int x = 0; x < static_cast<int>(m_counter.columns.size()); ++x) {
        const CounterColumn &column = m_counter.columns[static_cast<std::size_t>(x)];
        if (!column.known) {
            // Ends the line before a gap; with reached cleared, the next known column starts a new
            // one and is not joined across it.
            flush(x);
            reached = false;
            continue;
        }
        const int high = yOf(column.high), low = yOf(column.low), end = yOf(column.last);
        // Nothing moved in this column, so the level stretch simply grows.
        if (reached && high == low && high == previous)
            continue;
        flush(x);
        // The upright covers the column's readings and the step from the level before. With y 30,
        // 30, 10 this gives a level line at 30 over columns 0 and 1, an upright from 10 to 30 in
        // column 2, and a level line at 10 from there. A higher reading has the smaller y.
        const int from = reached ? std::min(previous, high) : high;
        const int to = reached ? std::max(previous, low) : low;
        if (from != to)
            lines.append(QLine(left + x, from, left + x, to));
        reached = true;
        // The next stretch goes on from the column's last reading, not from its highest or lowest.
        previous = end;
        flatFrom = x;
    }
    // The last stretch has no later column to end it.
    flush(static_cast<int>(m_counter.columns.size()));
    painter.save();
    painter.scale(1 / ratio, 1 / ratio);
    painter.setPen(
        QPen(palette().color(QPalette::Highlight), std::max<qreal>(1, std::round(ratio))));
    painter.drawLines(lines);
    painter.restore();
    // The scale: the highest reading shown at the top, the lowest at the bottom.
    QColor scale = palette().color(QPalette::Text);
    scale.setAlpha(160);
    painter.setPen(scale);
    painter.drawText(row.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                     QString::number(*m_counter.high));
    // A row shrunk to fit has room for the highest alone.
    if (range > 0 && row.height() >= 2 * fontMetrics().height())
        painter.drawText(row.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignBottom,
                         QString::number(*m_counter.low));
}

void HistoryView::paintLines(QPainter &painter, const QRect &plot) const
{
    const QFontMetrics font = fontMetrics();
    const int labelsTop = 4 + font.height();
    const auto inPlot = [&plot](double x) { return x >= plot.left() && x <= plot.right(); };
    painter.save();
    // Starts at the widget's top and not the plot's, since the labels stand in the axis; at the
    // left it keeps them out of the value column.
    painter.setClipRect(QRect(plot.left(), 0, plot.width(), height()));
    const QColor text = palette().color(QPalette::Text);
    // Where the recording was cut: a dashed line, in the file's session row too.
    std::vector<qint64> cuts;
    // A cut can be known from the history itself or from a session change to Cut; both are
    // gathered so that they are drawn alike.
    if (m_history && m_history->cutMsecs())
        cuts.push_back(*m_history->cutMsecs());
    if (m_history) {
        for (const History::Change &change : m_history->row(kSession)) {
            if (change.value == sessionValue(SessionState::Cut))
                cuts.push_back(change.msecs());
        }
    }
    for (const qint64 cut : cuts) {
        const double x = xOf(cut);
        if (!inPlot(x))
            continue;
        painter.setPen(QPen(text, 1, Qt::DashLine));
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, height()));
        painter.drawText(QPointF(x + 3, plot.top() - 4 - font.descent()), QStringLiteral("cut"));
    }
    const QColor marker = palette().color(QPalette::Link);
    for (std::size_t i = 0; i < m_markers.size(); ++i) {
        const double x = xOf(m_markers[i]);
        if (!inPlot(x))
            continue;
        painter.setPen(QPen(marker, 1));
        painter.drawLine(QPointF(x, 2), QPointF(x, height()));
        // The number is the place in the list plus one, so it changes when an earlier marker is
        // removed.
        painter.drawText(QPointF(x + 3, 2 + font.ascent()),
                         QStringLiteral("M%1 %2").arg(i + 1).arg(
                             clockText(m_markers[i], QStringLiteral("HH:mm:ss.zzz"))));
    }
    if (m_cursor && inPlot(xOf(*m_cursor))) {
        const double x = xOf(*m_cursor);
        painter.setPen(QPen(text, 1));
        painter.drawLine(QPointF(x, labelsTop), QPointF(x, height()));
        const QString label = clockText(*m_cursor, QStringLiteral("HH:mm:ss.zzz"));
        // The label stands to the right of the line, on the row of the tick labels, and its filled
        // box keeps it readable over them.
        const QRect box(static_cast<int>(x) + 1, labelsTop, font.horizontalAdvance(label) + 8,
                        font.height());
        painter.fillRect(box, palette().color(QPalette::ToolTipBase));
        painter.setPen(palette().color(QPalette::ToolTipText));
        painter.drawText(box, Qt::AlignCenter, label);
    }
    painter.restore();
}

} // namespace karvex
