// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The report as the operator reads and keeps it: a line's time and direction on hover, and the
// lines with their times copied or saved as text or CSV, as the area shows them.

#include "conn_support.h"
#include "reportview.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cstdlib>
#include <optional>

using conntest::errorsOf;
using conntest::makeForm;
using karvex::ReportFileChoice;
using karvex::ReportView;
using karvex::TForm1;
using Kind = karvex::TrafficReport::Kind;

namespace {

// A zone with minutes in its offset, so that the offset is seen written whole; and a settings
// folder of the test's own, to see that saving leaves nothing behind. Both before the
// application starts.
constexpr int kOffsetSecs = 5 * 3600 + 30 * 60;
// The one instance below is a namespace-scope constant, so its constructor runs before main, where
// QTEST_MAIN creates the application. Values set later could miss code that has already read the
// zone or the settings path.
struct Environment
{
    Environment()
    {
        // POSIX writes the offset with the sign turned round: -5:30 in TZ is a zone 5 h 30 min
        // ahead of UTC, so times in it end in +05:30. It must agree with kOffsetSecs, 19800.
        setenv("TZ", "KVX-5:30", 1);
        setenv("XDG_CONFIG_HOME", qPrintable(configHome.path()), 1);
    }
    // Members are made before the constructor's body runs, so the path is ready for setenv there.
    // The folder is deleted with the object, which therefore has to last as long as the tests.
    QTemporaryDir configHome;
};
const Environment environment;

// The line's time as ISO-8601 writes it in the zone above.
QString isoTime(TForm1 &form, const QTextBlock &line)
{
    const auto time = form.report().timeOf(line);
    // A typed line has no time. The empty string returned here becomes the empty first field that
    // textForm expects for it.
    if (!time)
        return {};
    // A fixed offset is used because Qt's ISO format writes the offset for such a time but leaves
    // it out for a plain local one.
    return QDateTime::fromMSecsSinceEpoch(time->toMSecsSinceEpoch(), Qt::OffsetFromUTC, kOffsetSecs)
        .toString(Qt::ISODateWithMs);
}

QTextBlock lineAt(const TForm1 &form, int number)
{
    return form.Memo1->document()->findBlockByNumber(number);
}

// One line of each kind, an echoed password among them, and a line the operator typed.
std::unique_ptr<TForm1> formWithLines()
{
    auto form = makeForm();
    // The password has to be set before the texts are read: they are masked with the password of
    // that moment, and one typed later does not change lines already waiting.
    form->ed_password->setText(QStringLiteral("secret"));
    form->report_line(Kind::Sent, karvex::readAllInputs("secret").report);
    // The length is given because the text ends in a NUL that belongs to it: 21 characters and the
    // NUL make 22. Without it the view would stop before the NUL, and the \x00 that kTexts expects
    // would be lost.
    form->readText(std::string_view("GET /input?PW=secret&\0", 22));
    form->readText(std::string_view("a,b\"c\x01;\xe9\0", 9));
    form->report_line(QStringLiteral("Message from Program: ** connection closed **"));
    form->flushReport();
    form->Memo1->moveCursor(QTextCursor::End);
    QTest::keyClick(form->Memo1, Qt::Key_Return);
    QTest::keyClicks(form->Memo1, QStringLiteral("note, \"mine\""));
    return form;
}

// Both lists are indexed by line number and follow the order in which formWithLines writes. A line
// added there needs an entry in each, and the csvForm text changed as well.
const QStringList kDirections{"sent", "received", "received", "program", "typed"};
const QStringList kTexts{"GET /input?PW=******&", "GET /input?PW=******&\\x00",
                         QStringLiteral("a,b\"c\\x01;\u00e9\\x00"),
                         "Message from Program: ** connection closed **", "note, \"mine\""};

QString textForm(TForm1 &form, const QList<int> &lines)
{
    QString text;
    for (const int i : lines)
        text += isoTime(form, lineAt(form, i)) + '\t' + kDirections[i] + '\t' + kTexts[i] + '\n';
    return text;
}

// Spelled out by hand, not built by quoting rules that could repeat a mistake of the code under
// test. Lines end in CRLF, only fields with a comma or a quote are quoted, and inner quotes are
// doubled: a,b"c becomes "a,b""c". The typed line starts with a comma, its time being empty.
QByteArray csvForm(TForm1 &form)
{
    const auto time = [&form](int i) { return isoTime(form, lineAt(form, i)).toUtf8(); };
    return "time,direction,text\r\n" + time(0) + ",sent,GET /input?PW=******&\r\n" + time(1) +
           ",received,GET /input?PW=******&\\x00\r\n" + time(2) +
           ",received,\"a,b\"\"c\\x01;\xc3\xa9\\x00\"\r\n" + time(3) +
           ",program,Message from Program: ** connection closed **\r\n"
           ",typed,\"note, \"\"mine\"\"\"\r\n";
}

// Reached through the object tree, so the view has to stay a descendant of the report object for
// these tests to find it.
ReportView &viewOf(TForm1 &form)
{
    return *form.report().findChild<ReportView *>();
}

// Finds the action by its object name, not its text, so renaming the object breaks the tests while
// rewording the menu does not. QVERIFY returns from this helper only; the caller goes on with the
// failure recorded.
void trigger(TForm1 &form, const char *action)
{
    QAction *found = form.Memo1->findChild<QAction *>(QLatin1String(action));
    QVERIFY(found);
    found->trigger();
}

void saveTo(TForm1 &form, const QString &path, const QString &filter)
{
    // Takes the place of the file dialog. The path and filter are captured by copy because the
    // view keeps the question after this function has returned.
    viewOf(form).setSaveQuestion([=](QWidget *) { return ReportFileChoice{path, filter}; });
    trigger(form, "saveReportAs");
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that is missing or cannot be opened apart from an empty one, so a
    // comparison shows which it was.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

// A point in the middle of a line of the area, in the viewport's coordinates.
QPoint pointOn(const TForm1 &form, int number)
{
    QTextCursor cursor(lineAt(form, number));
    // The cursor stands at the start of the line, so the point is halfway down the line's height
    // but at its left end.
    return form.Memo1->cursorRect(cursor).center();
}

// The file dialog on the screen, if one is open.
QFileDialog *shownFileDialog()
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *dialog = qobject_cast<QFileDialog *>(window);
        if (dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Sends the help event straight to the viewport, which spares the wait for the tooltip delay. It
// is handled before sendEvent returns, so the tip's text can be read at once.
void hover(TForm1 &form, QPoint at)
{
    QWidget *viewport = form.Memo1->viewport();
    QHelpEvent event(QEvent::ToolTip, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
}

} // namespace

class tst_ReportExport : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void hoverTellsTimeAndDirection_data();
    void hoverTellsTimeAndDirection();
    void menuHoldsTheAreasActionsAndTheReports_data();
    void menuHoldsTheAreasActionsAndTheReports();
    void copyWithTimes_data();
    void copyWithTimes();
    void csvKeepsFormulasInert();
    void saveWritesTheChosenForm_data();
    void saveWritesTheChosenForm();
    void failedSaveSaysWhyAndWritesNothing();
    void cancelledSaveWritesNothing();
    void fileDialogKeepsNoSettings();
};

// Runs before each data row. The tooltip is shared by the whole application and may take a moment
// to go, so a tip left from one row could otherwise be read as the next row's.
void tst_ReportExport::init()
{
    QToolTip::hideText();
    QTRY_VERIFY(QToolTip::text().isEmpty());
}

void tst_ReportExport::hoverTellsTimeAndDirection_data()
{
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("direction");

    QTest::newRow("sent") << 0 << "sent";
    QTest::newRow("received") << 1 << "received";
    QTest::newRow("program") << 3 << "program";
    QTest::newRow("typed: nothing to tell") << 4 << "";
    QTest::newRow("below the last line") << 40 << "";
}

void tst_ReportExport::hoverTellsTimeAndDirection()
{
    QFETCH(int, line);
    QFETCH(QString, direction);
    auto form = formWithLines();
    // Row 40 has no such line; min makes it 4 so that the lookup stays on a real one, and the
    // point is replaced below.
    QPoint at = pointOn(*form, std::min(line, 4));
    if (line > 4) {
        // Far below a last line that has a time.
        form->report_line(QStringLiteral("last"));
        // With the typed line last, an empty tip would prove nothing, since that line has no time
        // to tell. After this one, a lookup that settles for the nearest line would show its time
        // and fail the row.
        form->flushReport();
        at = QPoint(20, form->Memo1->viewport()->height() - 5);
    }
    hover(*form, at);
    if (direction.isEmpty()) {
        QCOMPARE(QToolTip::text(), QString());
        return;
    }
    const QString time = isoTime(*form, lineAt(*form, line));
    QVERIFY(time.endsWith(QLatin1String("+05:30")));
    // Date, T and time with milliseconds take 23 characters and the offset +05:30 takes 6.
    QCOMPARE(time.size(), 29);
    QCOMPARE(QToolTip::text(), time + ", " + direction);
}

void tst_ReportExport::menuHoldsTheAreasActionsAndTheReports_data()
{
    QTest::addColumn<bool>("keyboard");
    QTest::newRow("by the mouse") << false;
    QTest::newRow("by the keyboard") << true;
}

void tst_ReportExport::menuHoldsTheAreasActionsAndTheReports()
{
    QFETCH(bool, keyboard);
    auto form = formWithLines();
    QWidget *target = keyboard ? static_cast<QWidget *>(form->Memo1) : form->Memo1->viewport();
    const QPoint at = keyboard ? QPoint() : pointOn(*form, 1);
    QContextMenuEvent event(keyboard ? QContextMenuEvent::Keyboard : QContextMenuEvent::Mouse, at,
                            target->mapToGlobal(at));
    QApplication::sendEvent(target, &event);
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    const auto textsOf = [](const QMenu &shown) {
        QStringList texts;
        for (const QAction *action : shown.actions())
            texts << action->text();
        return texts;
    };
    // The area's own menu first, then a separator and the report's two, then the way to the
    // History window.
    const std::unique_ptr<QMenu> standard(form->Memo1->createStandardContextMenu());
    QStringList expected = textsOf(*standard);
    QVERIFY(expected.size() > 4);
    expected << QString() << "Copy with times" << QStringLiteral("Save report as\u2026")
             << QString() << "Show history";
    QCOMPARE(textsOf(*menu), expected);
    menu->close();
    QTRY_VERIFY(!QApplication::activePopupWidget());
}

void tst_ReportExport::copyWithTimes_data()
{
    QTest::addColumn<int>("from"); // a line and a place in it: -1 for no selection
    QTest::addColumn<int>("fromColumn");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("toColumn");
    QTest::addColumn<QList<int>>("lines");

    QTest::newRow("no selection: the whole report")
        << -1 << 0 << 0 << 0 << QList<int>{0, 1, 2, 3, 4};
    QTest::newRow("within one line") << 2 << 1 << 2 << 3 << QList<int>{2};
    QTest::newRow("the lines a selection touches") << 1 << 5 << 3 << 2 << QList<int>{1, 2, 3};
    QTest::newRow("whole lines, to where the next begins") << 0 << 0 << 2 << 0 << QList<int>{0, 1};
}

void tst_ReportExport::copyWithTimes()
{
    QFETCH(int, from);
    QFETCH(int, fromColumn);
    QFETCH(int, to);
    QFETCH(int, toColumn);
    QFETCH(QList<int>, lines);
    auto form = formWithLines();
    QTextCursor cursor(form->Memo1->document());
    if (from >= 0) {
        cursor.setPosition(lineAt(*form, from).position() + fromColumn);
        // KeepAnchor leaves the anchor at the first position, which makes the span between them
        // the selection. With from at -1 neither call is made and nothing is selected.
        cursor.setPosition(lineAt(*form, to).position() + toColumn, QTextCursor::KeepAnchor);
    }
    form->Memo1->setTextCursor(cursor);
    // Emptied first, so that text copied by an earlier row cannot pass for this one's.
    QGuiApplication::clipboard()->clear();
    trigger(*form, "copyWithTimes");
    const QString copied = QGuiApplication::clipboard()->text();
    QCOMPARE(copied, textForm(*form, lines));
    QVERIFY(!copied.contains(QLatin1String("secret")));
    QVERIFY(errorsOf(*form).isEmpty());
}

// A spreadsheet opening the CSV form runs no formula a device sent; the text form stays as shown.
void tst_ReportExport::csvKeepsFormulasInert()
{
    auto form = makeForm();
    form->readText(std::string_view("=HYPERLINK(\"http://x\");1\0", 25));
    form->readText(std::string_view("-2+3\0", 5));
    form->readText(std::string_view("@SUM(A1)\0", 9));
    form->flushReport();
    QTemporaryDir folder;
    saveTo(*form, folder.filePath(QStringLiteral("r.csv")), ReportView::kCsvFilter);
    const QByteArrayList csv = contentOf(folder.filePath(QStringLiteral("r.csv"))).split('\n');
    // The header, three records and the empty piece after the last line break make 5. Splitting at
    // \n leaves the \r on each line, which is why the endings below include it.
    QCOMPARE(csv.size(), 5);
    // The apostrophe comes first in the field, inside the quotes. This field is quoted for the
    // quotes it holds; the two after it have none and stay bare.
    QVERIFY2(csv[1].endsWith(",received,\"'=HYPERLINK(\"\"http://x\"\");1\\x00\"\r"), csv[1]);
    QVERIFY2(csv[2].endsWith(",received,'-2+3\\x00\r"), csv[2]);
    QVERIFY2(csv[3].endsWith(",received,'@SUM(A1)\\x00\r"), csv[3]);
    saveTo(*form, folder.filePath(QStringLiteral("r.txt")), ReportView::kTextFilter);
    const QByteArray text = contentOf(folder.filePath(QStringLiteral("r.txt")));
    QVERIFY2(text.contains("\treceived\t=HYPERLINK(\"http://x\");1\\x00\n"), text);
}

void tst_ReportExport::saveWritesTheChosenForm_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("csv");

    QTest::newRow("text") << "report.txt" << ReportView::kTextFilter << false;
    QTest::newRow("CSV") << "report.csv" << ReportView::kCsvFilter << true;
    // The suffix wins over the chosen type, whatever its case; a suffix that names neither form,
    // as .log in the next row, leaves the choice to the type.
    QTest::newRow("the suffix decides") << "report.CSV" << ReportView::kTextFilter << true;
    QTest::newRow("else the file type chosen") << "report.log" << ReportView::kCsvFilter << true;
    QTest::newRow("no suffix, text") << "report" << ReportView::kTextFilter << false;
}

void tst_ReportExport::saveWritesTheChosenForm()
{
    QFETCH(QString, name);
    QFETCH(QString, filter);
    QFETCH(bool, csv);
    auto form = formWithLines();
    // A line still waiting when the operator saves goes into the file too.
    form->report_line(Kind::Received, "late");
    const QTemporaryDir folder;
    const QString path = folder.filePath(name);
    saveTo(*form, path, filter);
    QVERIFY(errorsOf(*form).isEmpty());

    QByteArray late = isoTime(*form, lineAt(*form, 5)).toUtf8() + "\treceived\tlate";
    // The late line is built with tabs and turned into CSV by swapping them for commas, which
    // works because none of its three fields needs quoting.
    const QByteArray expected = csv ? csvForm(*form) + late.replace('\t', ',') + "\r\n"
                                    : textForm(*form, {0, 1, 2, 3, 4}).toUtf8() + late + "\n";
    const QByteArray saved = contentOf(path);
    QCOMPARE(saved, expected);
    QVERIFY(!saved.contains("secret"));
    // The area is as it was: times are added in the file only.
    QCOMPARE(lineAt(*form, 0).text(), kTexts[0]);
    // The file asked for is the only one in the folder, so a temporary file left by the saving
    // would fail here.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{name});
}

void tst_ReportExport::failedSaveSaysWhyAndWritesNothing()
{
    auto form = formWithLines();
    const QTemporaryDir folder;
    // The folder "missing" is never made, so the file cannot be created there, whatever rights the
    // user running the tests has.
    const QString path = folder.filePath(QStringLiteral("missing/report.csv"));
    saveTo(*form, path, ReportView::kCsvFilter);
    QCOMPARE(errorsOf(*form).size(), 1);
    const QString error = errorsOf(*form).constFirst();
    // The fixed words around the path take 37 characters, so a size above the path's plus 40 needs
    // a reason of at least 4 after the colon.
    QVERIFY2(error.startsWith("The report could not be saved to \"" + path + "\": ") &&
                 error.size() > path.size() + 40,
             qPrintable(error));
    QVERIFY(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

void tst_ReportExport::cancelledSaveWritesNothing()
{
    auto form = formWithLines();
    QList<QWidget *> askedOver;
    viewOf(*form).setSaveQuestion([&askedOver](QWidget *parent) {
        askedOver << parent;
        return ReportFileChoice{};
    });
    // A file written under an empty or relative name would land in the working folder, so its
    // contents are compared before and after.
    const QStringList before = QDir::current().entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    trigger(*form, "saveReportAs");
    // Asked over the window, so that the question is modal to it.
    QCOMPARE(askedOver, QList<QWidget *>{form.get()});
    QVERIFY(errorsOf(*form).isEmpty());
    QCOMPARE(QDir::current().entryList(QDir::NoDotAndDotDot | QDir::AllEntries), before);
}

// The desktop's file dialog, answered as the operator would: a name without a suffix and the
// CSV type give a CSV file of that name with .csv, and no settings file is left behind.
void tst_ReportExport::fileDialogKeepsNoSettings()
{
    auto form = formWithLines();
    const QTemporaryDir folder;
    // The dialog runs an event loop of its own: it is answered from a timer, and what the answer
    // saw is checked once the dialog is closed.
    bool asked = false;
    bool typesFound = false;
    QString picked;
    QTimer answer;
    answer.setInterval(10);
    connect(&answer, &QTimer::timeout, this, [&] {
        QFileDialog *dialog = shownFileDialog();
        if (!dialog)
            return;
        answer.stop();
        asked = true;
        dialog->setDirectory(folder.path());
        // The file type as the operator picks it, the entry below the first.
        auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
        typesFound = types != nullptr;
        if (types)
            QTest::keyClick(types, Qt::Key_Down);
        picked = dialog->selectedNameFilter();
        // The name as the operator types it: selectFile() leaves the name field alone while it
        // has the focus, and an accept with no name keeps the dialog open.
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(QStringLiteral("kept"));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    // A dialog still open by then is closed, and the test fails instead of waiting for ever.
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, [&] {
        if (QFileDialog *dialog = shownFileDialog()) {
            timedOut = true;
            dialog->reject();
        }
    });
    answer.start();
    deadline.start(10000);
    trigger(*form, "saveReportAs");
    answer.stop();
    deadline.stop();
    QVERIFY2(!timedOut, "the file dialog took no answer in 10 s");
    QVERIFY(asked);
    QVERIFY(typesFound);
    QCOMPARE(picked, ReportView::kCsvFilter);
    QVERIFY(errorsOf(*form).isEmpty());
    QCOMPARE(contentOf(folder.filePath(QStringLiteral("kept.csv"))), csvForm(*form));
    QCOMPARE(QDir(environment.configHome.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList());
}

QTEST_MAIN(tst_ReportExport)
#include "tst_reportexport.moc"
