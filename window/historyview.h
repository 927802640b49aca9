// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "history.h"
#include "historypaint.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QNativeGestureEvent;
class QGestureEvent;

namespace karvex {

// A recording drawn as it happened: a trace each input, output and the load error (lit filled in
// the lamp's colour, unlit a baseline, a busy column filled by its lit share), a band the
// session, a step line each counter that was read,
// under a time axis in local time. The operator zooms, pans, follows the live end, sets a
// cursor that reads every value under it, and sets markers; all of it by keyboard too.
class HistoryView : public QWidget
{
    Q_OBJECT

public:
    // The narrowest and the widest a pixel may be.
    static constexpr double kFinestMsecsPerPixel = 1.0 / 64;
    static constexpr double kCoarsestMsecsPerPixel = 366.0 * 86'400'000 / 100;
    // How often a live recording is drawn again at most.
    static constexpr int kLiveRepaintMs = 100;

    explicit HistoryView(QWidget *parent = nullptr);

    // The recording shown, which outlives the view; a live one still grows and ends now.
    void setHistory(const History *history, bool live);
    const History *history() const { return m_history; }
    bool isLive() const { return m_live; }
    // The time a live recording ends at; by default the clock's.
    void setClock(std::function<qint64()> now);

    // The rows, top to bottom, by channel index: inputs, outputs, load error, session, then the
    // counters that were read.
    const std::vector<int> &rows() const { return m_rows; }
    int currentRow() const { return m_current; }
    void setCurrentRow(int row);
    // A row's value at the cursor, or at the end without one: "lit", "17", "connected".
    QString valueText(int row) const;
    QRect rowRect(int row) const;
    // Where the recording is drawn, and the pixel column (of the widget) a time falls in.
    QRect plotRect() const;
    double xOf(qint64 msecs) const;

    // What is shown: the time at the plot's left edge and the milliseconds a pixel spans.
    double startMsecs() const { return m_start; }
    double msecsPerPixel() const { return m_perPixel; }
    void showRange(double start, double msecsPerPixel);
    // The end of the recording at the plot's right edge, as the recording grows (End).
    void followLive();
    bool following() const { return m_follow; }
    // The whole recording across the plot (Home).
    void fitAll();
    // Zooms in by `factor` (out below 1), keeping `anchor` where it is; the cursor, else the
    // plot's middle, without one.
    void zoom(double factor, std::optional<double> anchor = std::nullopt);
    // Moves the picture right by `pixels` (earlier times come into view).
    void pan(double pixels);

    std::optional<qint64> cursorTime() const { return m_cursor; }
    void setCursorTime(std::optional<qint64> msecs);
    // Moves the cursor to the current row's next (or previous) change.
    void cursorToChange(bool forward);
    // The markers, in the order they were set.
    const std::vector<qint64> &markers() const { return m_markers; }
    // A marker at the cursor, else at the end (M).
    void addMarker();
    // Removes the marker nearest the cursor, else the last one (Delete).
    void removeMarker();
    // The time shown at the right edge: the end of a recording, the clock of a live one.
    qint64 endMsecs() const;

    // Something to point out on a row at a time (a device's event): a small triangle at the
    // row's top edge, its text in the value column while the cursor is on it.
    struct Mark
    {
        qint64 msecs = 0;
        int channel = 0; // a row's channel index
        QString text;
    };
    static constexpr double kMarkReachPixels = 4;
    void setMarks(std::vector<Mark> marks);
    // Oldest first.
    const std::vector<Mark> &marks() const { return m_marks; }
    // The text of the row's mark nearest the cursor, within kMarkReachPixels of it; empty
    // without one.
    QString markText(int row) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

public slots:
    // The recording grew: drawn again soon if it shows.
    void recordingGrew();

signals:
    // What is shown, the cursor, the markers or the current row changed, or a live recording
    // grew (told at most every kLiveRepaintMs).
    void viewChanged();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Metrics
    {
        int axis = 0;
        int band = 0;
        int counter = 0;
        int names = 0;
        int values = 0;
        // What the rows' heights were worked out for.
        int forHeight = -1;
        std::size_t forRows = 0;
    };
    Metrics metrics() const;
    // A band's and a counter's height for the view's height, and the height rows of those take.
    std::pair<int, int> rowHeightsFor(int height) const;
    // With `counters` counter rows, else with those there are.
    int layoutHeight(int band, int counter, std::optional<int> counters = std::nullopt) const;
    int counterRows() const;
    int axisHeight() const;
    void updateRows();
    void keepFollowing();
    void changed();
    void announceCurrentRow();
    void gesture(QNativeGestureEvent &event);
    void pinch(QGestureEvent &event);
    double timeAt(double x) const { return m_start + (x - plotRect().left()) * m_perPixel; }
    qint64 firstMsecs() const;

    // The grid's times and the form of their labels.
    struct Ticks
    {
        QString format;
        std::vector<qint64> at;
    };
    Ticks ticks(const QRect &plot) const;
    void paintAxis(QPainter &painter, const QRect &plot, const Ticks &ticks) const;
    void paintRows(QPainter &painter, const QRect &plot, const Ticks &ticks) const;
    void paintBand(QPainter &painter, int channel, const QRect &row, const ColumnSpan &span) const;
    void paintTrace(QPainter &painter, int channel, const QRect &row, const ColumnSpan &span,
                    const QColor &background) const;
    void paintCounter(QPainter &painter, int channel, const QRect &row,
                      const ColumnSpan &span) const;
    void paintLines(QPainter &painter, const QRect &plot) const;
    void paintMarks(QPainter &painter, int channel, const QRect &row, const QRect &plot) const;

    const History *m_history = nullptr;
    bool m_live = false;
    std::function<qint64()> m_now;
    std::vector<int> m_rows;
    int m_current = 0;
    double m_start = 0;
    double m_perPixel = 100;
    bool m_follow = true;
    bool m_fitted = false;
    std::optional<qint64> m_cursor;
    std::vector<qint64> m_markers;
    std::vector<Mark> m_marks;
    QTimer m_repaint;
    bool m_grew = false;
    // A press that moves more than a few pixels pans; else it sets the cursor on release.
    std::optional<QPointF> m_pressed;
    double m_pressedStart = 0;
    bool m_dragging = false;
    double m_pinchStart = 1;
    mutable std::optional<Metrics> m_metrics;
    mutable std::vector<BandRun> m_runs;
    mutable std::vector<TraceColumn> m_trace;
    mutable std::vector<int> m_heights;
    mutable std::vector<int> m_sides;
    mutable QImage m_strip;
    mutable CounterColumns m_counter;
};

} // namespace karvex
