// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "historyview.h"

#include "colours.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDateTime>
#include <QGestureEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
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

constexpr int kInputs = 0;
constexpr int kOutputs = 12;
constexpr int kCounters = 24;
constexpr int kLoadError = 36;
constexpr int kSession = 37;
// A press that moves this far is a drag.
constexpr int kDragPixels = 4;

// Steps of the time axis: a label at least this often, at round local times.
constexpr std::array<qint64, 31> kTickSteps = {
    1,        2,        5,        10,        20,        50,         100,        200,
    500,      1000,     2000,     5000,      10000,     15000,      30000,      60000,
    120000,   300000,   600000,   900000,    1800000,   3600000,    7200000,    10800000,
    21600000, 43200000, 86400000, 172800000, 604800000, 2592000000, 31536000000};

QString sessionText(std::int64_t value)
{
    return QString::fromLatin1(valueText({ChannelKind::Session, 0}, value));
}

QString clockText(qint64 msecs, const QString &format)
{
    return QDateTime::fromMSecsSinceEpoch(msecs).toString(format);
}

// A row as assistive tools read it: its channel's name and its value at the cursor, or now.
class HistoryRowAccessible : public QAccessibleInterface
{
public:
    HistoryRowAccessible(HistoryView *view, int row) : m_view(view), m_row(row) {}

    bool isValid() const override
    {
        return m_view && m_row < static_cast<int>(m_view->rows().size());
    }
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
    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        if (t == QAccessible::Name)
            return channelName(channelAt(m_view->rows()[static_cast<std::size_t>(m_row)]));
        if (t == QAccessible::Value)
            return m_view->valueText(m_row);
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect row = m_view->rowRect(m_row);
        return QRect(m_view->mapToGlobal(row.topLeft()), row.size());
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.focusable = true;
        state.selectable = true;
        state.readOnly = true;
        if (isValid() && m_view->currentRow() == m_row) {
            state.selected = true;
            state.focused = m_view->hasFocus();
        }
        return state;
    }

private:
    QPointer<HistoryView> m_view;
    int m_row;
};

class HistoryViewAccessible : public QAccessibleWidget
{
public:
    explicit HistoryViewAccessible(HistoryView *view) : QAccessibleWidget(view, QAccessible::List)
    {}
    ~HistoryViewAccessible() override
    {
        for (const QAccessible::Id id : m_rows)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return static_cast<int>(view()->rows().size()); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        while (m_rows.size() <= static_cast<std::size_t>(index)) {
            m_rows.push_back(QAccessible::registerAccessibleInterface(
                new HistoryRowAccessible(view(), static_cast<int>(m_rows.size()))));
        }
        return QAccessible::accessibleInterface(m_rows[static_cast<std::size_t>(index)]);
    }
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
    HistoryView *view() const { return static_cast<HistoryView *>(widget()); }

    mutable std::vector<QAccessible::Id> m_rows;
};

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
    static const bool installed = [] {
        QAccessible::installFactory(historyAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("historyView"));
    setAccessibleName(QStringLiteral("History"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setBackgroundRole(QPalette::Base);
    grabGesture(Qt::PinchGesture);
    m_repaint.setInterval(kLiveRepaintMs);
    connect(&m_repaint, &QTimer::timeout, this, [this] {
        // A live recording moves on with the clock while it is followed; else only what it
        // recorded since shows anew.
        if (!m_follow && !m_grew)
            return;
        keepFollowing();
        update();
        if (std::exchange(m_grew, false))
            emit viewChanged();
    });
    updateRows();
}

void HistoryView::setHistory(const History *history, bool live)
{
    m_history = history;
    m_live = live;
    m_cursor.reset();
    m_markers.clear();
    updateRows();
    if (live)
        followLive();
    else
        fitAll();
    if (live && isVisible())
        m_repaint.start();
    else
        m_repaint.stop();
}

void HistoryView::setClock(std::function<qint64()> now)
{
    m_now = std::move(now);
    keepFollowing();
    update();
}

void HistoryView::recordingGrew()
{
    m_grew = true;
    const std::size_t before = m_rows.size();
    updateRows();
    if (m_rows.size() != before) {
        updateGeometry();
        update();
    }
}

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
    for (int channel = kCounters; channel < kLoadError; ++channel) {
        if (m_history && (!m_history->row(channel).empty() || m_history->valueBefore(channel)))
            m_rows.push_back(channel);
    }
    const auto found = std::find(m_rows.begin(), m_rows.end(), current);
    m_current = found == m_rows.end() ? 0 : static_cast<int>(found - m_rows.begin());
}

HistoryView::Metrics HistoryView::metrics() const
{
    // Measured once a font: text widths cost microseconds, and every place asks.
    if (m_metrics)
        return *m_metrics;
    const QFontMetrics font = fontMetrics();
    m_metrics = Metrics{};
    Metrics &m = *m_metrics;
    m.band = std::max(font.height() + 4, 14);
    m.counter = 3 * m.band;
    m.axis = 2 * font.height() + 10;
    m.names = font.horizontalAdvance(QStringLiteral("output 11")) + 16;
    m.values = font.horizontalAdvance(QStringLiteral("reconnect 99999")) + 12;
    return m;
}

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

QRect HistoryView::plotRect() const
{
    const Metrics m = metrics();
    const int left = m.names + m.values;
    return QRect(left, m.axis, std::max(1, width() - left - 10), std::max(0, height() - m.axis));
}

QSize HistoryView::sizeHint() const
{
    return QSize(metrics().names + metrics().values + 900, minimumSizeHint().height());
}

QSize HistoryView::minimumSizeHint() const
{
    const QRect last = rowRect(static_cast<int>(m_rows.size()) - 1);
    return QSize(metrics().names + metrics().values + 200, last.bottom() + 6);
}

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

double HistoryView::xOf(qint64 msecs) const
{
    return plotRect().left() + (static_cast<double>(msecs) - m_start) / m_perPixel;
}

void HistoryView::showRange(double start, double msecsPerPixel)
{
    m_perPixel = std::clamp(msecsPerPixel, kFinestMsecsPerPixel, kCoarsestMsecsPerPixel);
    m_start = start;
    m_follow = false;
    m_fitted = false;
    changed();
}

void HistoryView::followLive()
{
    m_follow = true;
    m_fitted = false;
    keepFollowing();
    changed();
}

void HistoryView::keepFollowing()
{
    if (m_follow)
        m_start = static_cast<double>(endMsecs()) - plotRect().width() * m_perPixel;
}

void HistoryView::fitAll()
{
    const qint64 first = firstMsecs();
    const qint64 span = std::max<qint64>(endMsecs() - first, 1);
    // The last change in the last column, not past the edge.
    showRange(static_cast<double>(first), static_cast<double>(span + 1) / plotRect().width());
    m_fitted = true;
}

void HistoryView::zoom(double factor, std::optional<double> anchor)
{
    if (!(factor > 0))
        return;
    const double perPixel =
        std::clamp(m_perPixel / factor, kFinestMsecsPerPixel, kCoarsestMsecsPerPixel);
    if (m_follow && !anchor) {
        m_perPixel = perPixel;
        keepFollowing();
        changed();
        return;
    }
    const double right = m_start + plotRect().width() * m_perPixel;
    const double at = anchor.value_or(m_cursor && *m_cursor >= m_start && *m_cursor <= right
                                          ? static_cast<double>(*m_cursor)
                                          : (m_start + right) / 2);
    showRange(at - (at - m_start) * perPixel / m_perPixel, perPixel);
}

void HistoryView::pan(double pixels)
{
    showRange(m_start - pixels * m_perPixel, m_perPixel);
}

void HistoryView::setCursorTime(std::optional<qint64> msecs)
{
    m_cursor = msecs;
    changed();
}

void HistoryView::cursorToChange(bool forward)
{
    if (!m_history || m_rows.empty())
        return;
    const int channel = m_rows[static_cast<std::size_t>(m_current)];
    const History::Row &changes = m_history->row(channel);
    const qint64 from = m_cursor.value_or(forward ? firstMsecs() - 1 : endMsecs() + 1);
    const std::size_t after = m_history->firstAtOrAfter(channel, from + 1);
    std::optional<qint64> to;
    if (forward && after < changes.size())
        to = changes[after].msecs();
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
        m_follow = false;
    }
    changed();
}

void HistoryView::addMarker()
{
    m_markers.push_back(m_cursor.value_or(endMsecs()));
    changed();
}

void HistoryView::removeMarker()
{
    if (m_markers.empty())
        return;
    auto nearest = m_markers.end() - 1;
    if (m_cursor) {
        nearest = std::min_element(m_markers.begin(), m_markers.end(), [this](qint64 a, qint64 b) {
            return std::llabs(a - *m_cursor) < std::llabs(b - *m_cursor);
        });
    }
    m_markers.erase(nearest);
    changed();
}

void HistoryView::setCurrentRow(int row)
{
    const int last = static_cast<int>(m_rows.size()) - 1;
    m_current = std::clamp(row, 0, std::max(0, last));
    announceCurrentRow();
    changed();
}

void HistoryView::announceCurrentRow()
{
    if (!QAccessible::isActive() || !hasFocus())
        return;
    if (QAccessibleInterface *view = QAccessible::queryAccessibleInterface(this)) {
        if (QAccessibleInterface *row = view->child(m_current)) {
            QAccessibleEvent event(row, QAccessible::Focus);
            QAccessible::updateAccessibility(&event);
        }
    }
}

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
        return *value == kNoNumber ? QStringLiteral("no number") : QString::number(*value);
    case ChannelKind::Session:
        return sessionText(*value);
    case ChannelKind::Event:
        return eventDescription(*value);
    }
    return {};
}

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
            const double from = m_cursor ? xOf(*m_cursor) : plotRect().center().x();
            setCursorTime(std::llround(timeAt(from + (forward ? 1 : -1))));
        } else {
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
    m_pressedStart = m_start;
    m_dragging = false;
}

void HistoryView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed || !(event->buttons() & Qt::LeftButton))
        return;
    const double dx = event->position().x() - m_pressed->x();
    if (!m_dragging && std::abs(dx) < kDragPixels)
        return;
    m_dragging = true;
    showRange(m_pressedStart - dx * m_perPixel, m_perPixel);
}

void HistoryView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed)
        return;
    const QPointF at = event->position();
    m_pressed.reset();
    if (m_dragging)
        return;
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
        pan((delta.x() != 0 ? delta.x() : delta.y()) / 2.0);
    } else if (delta.y() != 0) {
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
    if (event->type() == QEvent::Hide)
        m_repaint.stop();
    if (event->type() == QEvent::Gesture) {
        pinch(*static_cast<QGestureEvent *>(event));
        return true;
    }
    // The arrows, Home and End are the view's own, not a move of the focus.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto *key = static_cast<QKeyEvent *>(event);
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
    if (!pinch)
        return;
    if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged)
        zoom(pinch->scaleFactor(), timeAt(mapFromGlobal(pinch->centerPoint().toPoint()).x()));
    event.accept(pinch);
}

void HistoryView::resizeEvent(QResizeEvent *event)
{
    // A fit to the whole recording stays one as the window changes its size.
    if (m_fitted)
        fitAll();
    keepFollowing();
    QWidget::resizeEvent(event);
}

void HistoryView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    announceCurrentRow();
    update();
}

void HistoryView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_metrics.reset();
        updateGeometry();
    }
}

// --- painting -----------------------------------------------------------------------------

void HistoryView::paintEvent(QPaintEvent *)
{
    if (m_live && !m_repaint.isActive())
        m_repaint.start();
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QRect plot = plotRect();
    paintRows(painter, plot);
    paintAxis(painter, plot);
    paintLines(painter, plot);
}

void HistoryView::paintAxis(QPainter &painter, const QRect &plot) const
{
    const QFontMetrics font = fontMetrics();
    const QColor text = palette().color(QPalette::Text);
    const int lineHeight = font.height();
    const int labelsTop = 4 + lineHeight;
    const double minimum = font.horizontalAdvance(QStringLiteral("00:00:00.000")) + 24;
    const auto step = std::find_if(kTickSteps.begin(), kTickSteps.end(),
                                   [this, minimum](qint64 s) { return s / m_perPixel >= minimum; });
    const qint64 every = step == kTickSteps.end() ? kTickSteps.back() : *step;
    const QString format = every < 1000       ? QStringLiteral("HH:mm:ss.zzz")
                           : every < 60000    ? QStringLiteral("HH:mm:ss")
                           : every < 86400000 ? QStringLiteral("HH:mm")
                                              : QStringLiteral("yyyy-MM-dd");
    const double right = m_start + plot.width() * m_perPixel;
    LocalOffset local;
    const qint64 offset = qint64{local.at(std::llround(m_start))} * 1000;
    const auto floorTo = [every](qint64 t) { return t - ((t % every) + every) % every; };
    QColor grid = palette().color(QPalette::Mid);
    grid.setAlpha(90);
    std::vector<QRect> rows;
    for (int row = 0; row < static_cast<int>(m_rows.size()); ++row)
        rows.push_back(rowRect(row));
    painter.setFont(this->font());
    for (qint64 tick = floorTo(std::llround(m_start) + offset) - offset + every;
         static_cast<double>(tick) <= right; tick += every) {
        const int x = static_cast<int>(std::lround(xOf(tick)));
        // Row by row: Qt hands a fill of more than 96 lines to its thread pool, and one line
        // down the whole view then costs 0.3 ms (12 of them 3.5 ms of a 9 ms frame).
        for (const QRect &area : rows)
            painter.fillRect(QRect(x, area.top(), 1, area.height()), grid);
        painter.setPen(text);
        painter.drawLine(x, plot.top() - 4, x, plot.top() - 1);
        const QString label = clockText(tick, format);
        const int width = font.horizontalAdvance(label);
        if (x - width / 2 >= plot.left() - 4 && x + width / 2 <= this->width())
            painter.drawText(x - width / 2, labelsTop + font.ascent(), label);
    }
    // The day on the top line, and what the value column reads.
    painter.setPen(text);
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

void HistoryView::paintRows(QPainter &painter, const QRect &plot) const
{
    const Metrics m = metrics();
    const QFontMetrics font = fontMetrics();
    // The pixels of what is painted on: the screen's, or a picture's of its own.
    const qreal ratio = painter.device()->devicePixelRatioF();
    ColumnSpan span{m_start, m_perPixel / ratio,
                    static_cast<int>(std::lround(plot.width() * ratio)), firstMsecs(), endMsecs()};
    if (m_history && m_history->empty())
        span.end = span.first - 1;
    const QPalette &colours = palette();
    for (int row = 0; row < static_cast<int>(m_rows.size()); ++row) {
        const QRect area = rowRect(row);
        if (row % 2 == 1)
            painter.fillRect(area, colours.color(QPalette::AlternateBase));
        if (row == m_current) {
            QColor mark = colours.color(QPalette::Highlight);
            mark.setAlpha(hasFocus() ? 70 : 35);
            painter.fillRect(QRect(0, area.top(), plot.left(), area.height()), mark);
        }
        const int channel = m_rows[static_cast<std::size_t>(row)];
        painter.setPen(colours.color(QPalette::Text));
        const int baseline = area.top() + (m.band + font.ascent() - font.descent()) / 2;
        painter.drawText(6, baseline, channelName(channelAt(channel)));
        painter.drawText(QRect(m.names, area.top(), m.values - 8, m.band),
                         Qt::AlignRight | Qt::AlignVCenter, valueText(row));
        if (!m_history)
            continue;
        const QRect inner(plot.left(), area.top() + 2, plot.width(), area.height() - 4);
        if (channel >= kCounters && channel < kLoadError)
            paintCounter(painter, channel, inner, span);
        else
            paintBand(painter, channel, inner, span);
    }
}

void HistoryView::paintBand(QPainter &painter, int channel, const QRect &row,
                            const ColumnSpan &span) const
{
    bandRuns(*m_history, channel, span, m_runs);
    if (m_runs.empty())
        return;
    const QPalette &colours = palette();
    const ChannelKind kind = channelAt(channel).kind;
    const QColor mixed = colours.color(QPalette::Text);
    const auto colourOf = [&](std::int64_t value) -> QColor {
        switch (kind) {
        case ChannelKind::LoadError:
            return value ? clRed : colours.color(QPalette::Mid);
        case ChannelKind::Session:
            if (value == sessionValue(SessionState::Connected))
                return colours.color(QPalette::Highlight);
            if (value == sessionValue(SessionState::Closed))
                return colours.color(QPalette::Mid);
            if (value == sessionValue(SessionState::Cut))
                return Qt::transparent;
            return QColor(230, 170, 0); // opening, or a reconnect attempt
        default:
            return value ? clLime : clGreen;
        }
    };
    const qreal ratio = painter.device()->devicePixelRatioF();
    const int left = static_cast<int>(std::lround(row.left() * ratio));
    const int top = static_cast<int>(std::lround(row.top() * ratio));
    const int height = static_cast<int>(std::lround(row.height() * ratio));
    painter.save();
    painter.scale(1 / ratio, 1 / ratio);
    for (const BandRun &run : m_runs) {
        const QRect cells(left + run.from, top, run.to - run.from, height);
        if (!run.mixed) {
            painter.fillRect(cells, colourOf(run.value));
        } else if (kind == ChannelKind::Session) {
            painter.fillRect(cells, mixed);
        } else {
            // Both states in one column: the lit one above, the unlit one below, so that a
            // pulse shows against either.
            const QRect upper(cells.left(), top, cells.width(), height / 2);
            painter.fillRect(upper, colourOf(1));
            painter.fillRect(
                QRect(cells.left(), upper.bottom() + 1, cells.width(), height - upper.height()),
                colourOf(0));
        }
    }
    painter.restore();
    if (kind != ChannelKind::Session)
        return;
    // The session's words where they fit.
    const QFontMetrics font = fontMetrics();
    painter.setPen(colours.color(QPalette::Text));
    for (const BandRun &run : m_runs) {
        if (run.mixed)
            continue;
        const QRect cells(static_cast<int>(row.left() + run.from / ratio), row.top(),
                          static_cast<int>((run.to - run.from) / ratio), row.height());
        const QString word = sessionText(run.value);
        if (font.horizontalAdvance(word) + 8 <= cells.width())
            painter.drawText(cells.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, word);
    }
}

void HistoryView::paintCounter(QPainter &painter, int channel, const QRect &row,
                               const ColumnSpan &span) const
{
    counterColumns(*m_history, channel, span, m_counter);
    if (!m_counter.low)
        return;
    const qreal ratio = painter.device()->devicePixelRatioF();
    const int left = static_cast<int>(std::lround(row.left() * ratio));
    const int top = static_cast<int>(std::lround(row.top() * ratio));
    const int bottom = static_cast<int>(std::lround(row.bottom() * ratio));
    const double low = static_cast<double>(*m_counter.low);
    const double range = static_cast<double>(*m_counter.high) - low;
    const auto yOf = [&](std::int64_t value) {
        if (range <= 0)
            return (top + bottom) / 2;
        return bottom - static_cast<int>(std::lround((static_cast<double>(value) - low) / range *
                                                     (bottom - top)));
    };
    QList<QLine> lines;
    // The y the line reached at the end of the last column, once there was one.
    bool reached = false;
    int previous = 0;
    int flatFrom = 0;
    const auto flush = [&](int to) {
        if (reached && to > flatFrom)
            lines.append(QLine(left + flatFrom, previous, left + to - 1, previous));
    };
    for (int x = 0; x < static_cast<int>(m_counter.columns.size()); ++x) {
        const CounterColumn &column = m_counter.columns[static_cast<std::size_t>(x)];
        if (!column.known) {
            flush(x);
            reached = false;
            continue;
        }
        const int high = yOf(column.high), low = yOf(column.low), end = yOf(column.last);
        if (reached && high == low && high == previous)
            continue;
        flush(x);
        const int from = reached ? std::min(previous, high) : high;
        const int to = reached ? std::max(previous, low) : low;
        if (from != to)
            lines.append(QLine(left + x, from, left + x, to));
        reached = true;
        previous = end;
        flatFrom = x;
    }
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
    if (range > 0)
        painter.drawText(row.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignBottom,
                         QString::number(*m_counter.low));
}

void HistoryView::paintLines(QPainter &painter, const QRect &plot) const
{
    const QFontMetrics font = fontMetrics();
    const int labelsTop = 4 + font.height();
    const auto inPlot = [&plot](double x) { return x >= plot.left() && x <= plot.right(); };
    painter.save();
    painter.setClipRect(QRect(plot.left(), 0, plot.width(), height()));
    const QColor text = palette().color(QPalette::Text);
    // Where the recording was cut: a dashed line, in the file's session row too.
    std::vector<qint64> cuts;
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
        painter.drawText(QPointF(x + 3, 2 + font.ascent()),
                         QStringLiteral("M%1 %2").arg(i + 1).arg(
                             clockText(m_markers[i], QStringLiteral("HH:mm:ss.zzz"))));
    }
    if (m_cursor && inPlot(xOf(*m_cursor))) {
        const double x = xOf(*m_cursor);
        painter.setPen(QPen(text, 1));
        painter.drawLine(QPointF(x, labelsTop), QPointF(x, height()));
        const QString label = clockText(*m_cursor, QStringLiteral("HH:mm:ss.zzz"));
        const QRect box(static_cast<int>(x) + 1, labelsTop, font.horizontalAdvance(label) + 8,
                        font.height());
        painter.fillRect(box, palette().color(QPalette::ToolTipBase));
        painter.setPen(palette().color(QPalette::ToolTipText));
        painter.drawText(box, Qt::AlignCenter, label);
    }
    painter.restore();
}

} // namespace karvex
