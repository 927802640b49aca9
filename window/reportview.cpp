// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "reportview.h"

#include "error.h"
#include "displayguard.h"
#include "timetext.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QSettings>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>

#include <cstdlib>

namespace karvex {

namespace {

// RFC 4180: a field that holds a separator, a quote or a line break goes in quotes.
QString csvField(const QString &field)
{
    if (!field.contains(u',') && !field.contains(u'"') && !field.contains(u'\r') &&
        !field.contains(u'\n'))
        return field;
    QString quoted = field;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

// A device's text that a spreadsheet would take for a formula (=, +, -, @, or a tab or carriage
// return in front of one) goes out with an apostrophe before it, so that opening the file runs
// nothing a device sent. Only the CSV form does this; the text form is the area's text.
QString csvTextField(const QString &text)
{
    static const QString kFormulaStarts = QStringLiteral("=+-@\t\r");
    if (!text.isEmpty() && kFormulaStarts.contains(text.front()))
        return csvField(u'\'' + text);
    return csvField(text);
}

QString suffixOf(const QString &filter)
{
    return filter == ReportView::kCsvFilter ? QStringLiteral("csv") : QStringLiteral("txt");
}

ReportView::Format formatOf(const ReportFileChoice &choice)
{
    const QString suffix = QFileInfo(choice.path).suffix();
    if (suffix.compare(QLatin1String("csv"), Qt::CaseInsensitive) == 0)
        return ReportView::Format::Csv;
    if (suffix.compare(QLatin1String("txt"), Qt::CaseInsensitive) == 0)
        return ReportView::Format::Text;
    return choice.filter == ReportView::kCsvFilter ? ReportView::Format::Csv
                                                   : ReportView::Format::Text;
}

} // namespace

ReportView::ReportView(QPlainTextEdit &area, TrafficReport &report, ErrorDisplay &errors)
    : QObject(&report), m_area(area), m_report(report), m_errors(errors),
      m_copy(new QAction(QStringLiteral("Copy with times"), &area)),
      m_save(new QAction(QStringLiteral("Save report as\u2026"), &area)), m_ask(askForReportFile)
{
    m_copy->setObjectName(QStringLiteral("copyWithTimes"));
    m_save->setObjectName(QStringLiteral("saveReportAs"));
    connect(m_copy, &QAction::triggered, this,
            [this] { runGuarded(m_errors, [this] { copyWithTimes(); }); });
    connect(m_save, &QAction::triggered, this,
            [this] { runGuarded(m_errors, [this] { saveAs(); }); });
    // Mouse events reach the area through its viewport; a context menu from the keyboard
    // reaches the area itself.
    m_area.installEventFilter(this);
    m_area.viewport()->installEventFilter(this);
}

void ReportView::setSaveQuestion(SaveQuestion question)
{
    m_ask = std::move(question);
}

bool ReportView::eventFilter(QObject *watched, QEvent *event)
{
    const bool viewport = watched == m_area.viewport();
    if (event->type() == QEvent::ToolTip && viewport) {
        runGuarded(m_errors, [&] { showToolTip(*static_cast<QHelpEvent *>(event)); });
        return true;
    }
    if (event->type() == QEvent::ContextMenu && (viewport || watched == &m_area)) {
        runGuarded(m_errors, [&] { showMenu(*static_cast<QContextMenuEvent *>(event)); });
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void ReportView::showToolTip(const QHelpEvent &event)
{
    const QTextCursor at = m_area.cursorForPosition(event.pos());
    const QRect row = m_area.cursorRect(at);
    const auto time = m_report.timeOf(at.block());
    // Below the last line, or on a line the operator typed, there is nothing to tell.
    if (!time || event.pos().y() < row.top() || event.pos().y() > row.bottom()) {
        QToolTip::hideText();
        return;
    }
    QToolTip::showText(
        event.globalPos(),
        timeText(time->toMSecsSinceEpoch()) + QStringLiteral(", ") + direction(at.block()),
        m_area.viewport(), QRect(0, row.top(), m_area.viewport()->width(), row.height()));
}

void ReportView::showMenu(const QContextMenuEvent &event)
{
    // As the area's own menu: shown without waiting for it, deleted when it closes.
    QMenu *menu = m_area.createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    menu->addAction(m_copy);
    menu->addAction(m_save);
    if (!m_more.isEmpty())
        menu->addSeparator();
    menu->addActions(m_more);
    menu->popup(event.reason() == QContextMenuEvent::Mouse
                    ? event.globalPos()
                    : m_area.viewport()->mapToGlobal(m_area.cursorRect().center()));
}

QString ReportView::direction(const QTextBlock &line) const
{
    const auto kind = m_report.kindOf(line);
    if (!kind)
        return QStringLiteral("typed");
    switch (*kind) {
    case TrafficReport::Kind::Sent:
        return QStringLiteral("sent");
    case TrafficReport::Kind::Received:
        return QStringLiteral("received");
    case TrafficReport::Kind::Program:
        break;
    }
    return QStringLiteral("program");
}

QString ReportView::exported(const QTextBlock &first, const QTextBlock &last, Format format) const
{
    const bool csv = format == Format::Csv;
    const QString end = csv ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QString out;
    if (csv)
        out += QStringLiteral("time,direction,text") + end;
    for (QTextBlock line = first; line.isValid(); line = line.next()) {
        const auto time = m_report.timeOf(line);
        const QString stamp = time ? timeText(time->toMSecsSinceEpoch()) : QString();
        if (csv)
            out += csvField(stamp) + u',' + csvField(direction(line)) + u',' +
                   csvTextField(line.text());
        else
            out += stamp + u'\t' + direction(line) + u'\t' + line.text();
        out += end;
        if (line == last)
            break;
    }
    return out;
}

void ReportView::copyWithTimes()
{
    m_report.flush();
    const QTextDocument *document = m_area.document();
    const QTextCursor cursor = m_area.textCursor();
    QTextBlock first, last;
    if (cursor.hasSelection()) {
        first = document->findBlock(cursor.selectionStart());
        last = document->findBlock(cursor.selectionEnd());
        // A drag over whole lines ends where the next line begins: that line is not taken.
        if (last != first && cursor.selectionEnd() == last.position())
            last = last.previous();
    } else if (!document->isEmpty()) {
        first = document->firstBlock();
        last = document->lastBlock();
    }
    QGuiApplication::clipboard()->setText(exported(first, last, Format::Text));
}

void ReportView::saveAs()
{
    const ReportFileChoice choice = m_ask(m_area.window());
    if (choice.path.isEmpty())
        return;
    // Everything that happened up to the moment of saving, the lines still waiting too.
    m_report.flush();
    const QTextDocument *document = m_area.document();
    const QString text = document->isEmpty() ? exported({}, {}, formatOf(choice))
                                             : exported(document->firstBlock(),
                                                        document->lastBlock(), formatOf(choice));
    const QByteArray bytes = text.toUtf8();
    // Written whole or not at all: a file that was there stays as it was when writing fails.
    QSaveFile file(choice.path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return;
    throw Error(QStringLiteral("The report could not be saved to \"%1\": %2")
                    .arg(QDir::toNativeSeparators(choice.path), file.errorString())
                    .toStdString());
}

ReportView &attachReportView(QPlainTextEdit &area, TrafficReport &report, ErrorDisplay &errors)
{
    return *new ReportView(area, report, errors);
}

ReportFileChoice askForReportFile(QWidget *parent)
{
    // The file dialog writes its folders and history to the user's Qt settings file when it
    // closes. The program keeps nothing between runs: those settings go to a place that cannot
    // be written, and the dialog still remembers its last folder for the rest of the run.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
    QFileDialog dialog(parent, QStringLiteral("Save report as"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({ReportView::kTextFilter, ReportView::kCsvFilter});
    // A name typed without a suffix gets the chosen type's, before the dialog asks whether to
    // replace a file of that name.
    dialog.setDefaultSuffix(suffixOf(ReportView::kTextFilter));
    QObject::connect(
        &dialog, &QFileDialog::filterSelected, &dialog,
        [&dialog](const QString &filter) { dialog.setDefaultSuffix(suffixOf(filter)); });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return {dialog.selectedFiles().constFirst(), dialog.selectedNameFilter()};
}

} // namespace karvex
