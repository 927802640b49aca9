// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "trafficreport.h"

#include <QObject>
#include <QString>

#include <functional>

class QAction;
class QContextMenuEvent;
class QHelpEvent;
class QPlainTextEdit;
class QTextBlock;
class QWidget;

namespace karvex {

class ErrorDisplay;

// The file the operator chose to keep the report in, and the file type chosen with it; an empty
// path when the operator cancelled.
struct ReportFileChoice
{
    QString path;
    QString filter;
};

// The report area as the operator reads and keeps it: hovering a line tells when it happened and
// which way it went, and the area's context menu copies or saves its lines with those. The lines
// go out as the area shows them, nothing more: the password is masked there already.
//
// Copy with times takes the lines a selection touches, or the whole report without one; saving
// always takes the whole report, in the form the file's suffix names (.txt, .csv), or else the
// file type chosen. Both go in one of two forms, UTF-8 without a byte-order mark, a line each:
// - text: TIME <tab> DIRECTION <tab> TEXT, each line ended by LF;
// - CSV (RFC 4180): a header "time,direction,text", records ended by CRLF, a field holding a
//   comma, a quote, CR or LF in quotes with its quotes doubled; a TEXT that starts like a
//   spreadsheet formula (=, +, -, @, tab, CR) gets an apostrophe in front.
// TIME is local ISO-8601 to the millisecond with the offset from UTC
// (2026-12-22T08:10:00.123+01:00); DIRECTION is "sent", "received" or "program". A line the
// operator typed has no time: its TIME is empty and its DIRECTION "typed".
class ReportView : public QObject
{
    Q_OBJECT

public:
    enum class Format
    {
        Text,
        Csv
    };

    // The question for the file to save to; by default the desktop's file dialog.
    using SaveQuestion = std::function<ReportFileChoice(QWidget *parent)>;

    static inline const QString kTextFilter = QStringLiteral("Text (*.txt)");
    static inline const QString kCsvFilter = QStringLiteral("CSV (*.csv)");

    // Lives as long as the report; its two menu actions belong to the area, under the object
    // names "copyWithTimes" and "saveReportAs".
    ReportView(QPlainTextEdit &area, TrafficReport &report, ErrorDisplay &errors);

    void setSaveQuestion(SaveQuestion question);
    // One more entry for the area's menu, after its own.
    void addMenuAction(QAction *action) { m_more.append(action); }

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showToolTip(const QHelpEvent &event);
    void showMenu(const QContextMenuEvent &event);
    void copyWithTimes();
    void saveAs();
    // The lines from first to last, as the chosen form has them; none when first is not valid.
    QString exported(const QTextBlock &first, const QTextBlock &last, Format format) const;
    QString direction(const QTextBlock &line) const;

    QPlainTextEdit &m_area;
    TrafficReport &m_report;
    ErrorDisplay &m_errors;
    QAction *m_copy = nullptr;
    QAction *m_save = nullptr;
    SaveQuestion m_ask;
    QList<QAction *> m_more;
};

// Gives the report area its times and its menu; the view is owned by the report.
ReportView &attachReportView(QPlainTextEdit &area, TrafficReport &report, ErrorDisplay &errors);

// The save dialog; its folders and history are forgotten with the run, like everything else.
ReportFileChoice askForReportFile(QWidget *parent);

} // namespace karvex
