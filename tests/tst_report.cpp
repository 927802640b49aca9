// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The traffic report as the window writes it: long texts cut, an echoed password masked, the area
// kept under its size, and the time and kind of every line it holds.

#include "conn_support.h"

#include <QCheckBox>
#include <QDateTime>
#include <QPaintEvent>
#include <QRegion>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>

#include <memory>

using conntest::makeForm;
using karvex::TForm1;
using karvex::TrafficReport;
using Kind = karvex::TrafficReport::Kind;

namespace {

constexpr auto kTextLimit = static_cast<qsizetype>(TrafficReport::kTextLimit);

void receive(TForm1 &form, const QByteArray &text)
{
    form.readText(text.toStdString());
}

// The part of a widget its paint events covered since it was made.
class PaintedRegion : public QObject
{
public:
    explicit PaintedRegion(QWidget *widget) { widget->installEventFilter(this); }
    QRegion region;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            region += static_cast<QPaintEvent *>(event)->region();
        return false;
    }
};

} // namespace

class tst_Report : public QObject
{
    Q_OBJECT

private slots:
    void longTextsAreCut_data();
    void longTextsAreCut();
    void echoedPasswordIsMasked_data();
    void echoedPasswordIsMasked();
    void areaStaysUnderItsSize();
    void linesKeepTheirTimeAndKind();
    void timesFollowTheLinesTheAreaKeeps();
    void fewLinesRepaintLittle();
};

void tst_Report::longTextsAreCut_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("line");

    const QByteArray datagram = "input;" + QByteArray(65536 - 6, 'A');
    QTest::newRow("a 64 KiB datagram")
        << datagram
        << QString::fromLatin1(datagram.left(kTextLimit)) + QStringLiteral("\u2026[+61440 bytes]");
    const QByteArray full(kTextLimit, 'x');
    QTest::newRow("just at the limit") << full << QString::fromLatin1(full);
    QTest::newRow("one byte over")
        << full + 'y' << QString::fromLatin1(full) + QStringLiteral("\u2026[+1 bytes]");
    // A byte that does not print takes four characters of the line.
    QTest::newRow("control bytes")
        << QByteArray(2000, '\x01')
        << QStringLiteral("\\x01").repeated(kTextLimit / 4) + QStringLiteral("\u2026[+976 bytes]");
    QTest::newRow("an escape is not split")
        << QByteArray(kTextLimit - 2, 'x') + "\n"
        << QString(kTextLimit - 2, u'x') + QStringLiteral("\u2026[+1 bytes]");
}

void tst_Report::longTextsAreCut()
{
    QFETCH(QByteArray, received);
    QFETCH(QString, line);
    auto form = makeForm();
    receive(*form, received);
    QCOMPARE(conntest::reportOf(*form), QStringList{line});
}

void tst_Report::echoedPasswordIsMasked_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("line");

    QTest::newRow("an echoed request")
        << "secret" << QByteArray("GET /input?PW=secret&\0", 22) << "GET /input?PW=******&\\x00";
    QTest::newRow("in a reply's leading field")
        << "pw" << QByteArray("PW=pw;input;FFF\0", 16) << "PW=**;input;FFF\\x00";
    QTest::newRow("the password alone stays") << "secret" << QByteArray("secret;1") << "secret;1";
    QTest::newRow("empty password") << "" << QByteArray("GET /input?PW=&") << "GET /input?PW=&";
    // Masked whole before the text is cut: no character of it shows.
    QTest::newRow("across the cut")
        << "secret" << QByteArray(kTextLimit - 6, 'a') + "PW=secret"
        << QString(kTextLimit - 6, u'a') + QStringLiteral("PW=***\u2026[+3 bytes]");
    QTest::newRow("Latin-1 password")
        << QStringLiteral("p\u00e4") << QByteArray("PW=p\xe4&") << "PW=**&";
}

void tst_Report::echoedPasswordIsMasked()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, received);
    QFETCH(QString, line);
    auto form = makeForm();
    form->ed_password->setText(password);
    receive(*form, received);
    QCOMPARE(conntest::reportOf(*form), QStringList{line});
    // The password typed since does not reach back to the lines already waiting.
    receive(*form, received);
    form->ed_password->setText(QStringLiteral("other"));
    QCOMPARE(conntest::reportOf(*form), QStringList(2, line));
}

void tst_Report::areaStaysUnderItsSize()
{
    auto form = makeForm();
    QTextDocument *area = form->Memo1->document();
    // More than the area holds, in 64 KiB datagrams, one batch after another.
    const QByteArray datagram(65536, 'd');
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 300; ++i)
            receive(*form, datagram);
        form->flushReport();
        QVERIFY2(area->characterCount() <= TrafficReport::kCharLimit,
                 qPrintable(QString::number(area->characterCount())));
    }
    const QString line = QString(kTextLimit, u'd') + QStringLiteral("\u2026[+61440 bytes]");
    QVERIFY(area->characterCount() > TrafficReport::kCharLimit - 2 * line.size());
    QCOMPARE(area->lastBlock().text(), line);
    QCOMPARE(area->firstBlock().text(), line);

    // A short line after them stays, and the oldest long ones make room for it.
    form->report_line(QStringLiteral("last"));
    form->flushReport();
    QCOMPARE(area->lastBlock().text(), QStringLiteral("last"));
    QVERIFY(area->characterCount() <= TrafficReport::kCharLimit);
}

void tst_Report::linesKeepTheirTimeAndKind()
{
    auto form = makeForm();
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    form->report_line(QStringLiteral("Message from Program: ** connection closed **"));
    form->report_line(Kind::Sent, "GET /input?PW=**&");
    receive(*form, QByteArray("input;FFF\0", 10));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // The area shows them later; each keeps when it happened.
    QThread::msleep(30);
    form->flushReport();
    // Typed by the operator: no time of its own.
    form->Memo1->appendPlainText(QStringLiteral("typed"));

    const QList<Kind> kinds{Kind::Program, Kind::Sent, Kind::Received};
    QTextBlock block = form->Memo1->document()->firstBlock();
    for (const Kind kind : kinds) {
        const auto time = form->report().timeOf(block);
        QVERIFY2(time, qPrintable(block.text()));
        QVERIFY2(time->toMSecsSinceEpoch() >= before && time->toMSecsSinceEpoch() <= after,
                 qPrintable(time->toString(Qt::ISODateWithMs)));
        QCOMPARE(form->report().kindOf(block), kind);
        block = block.next();
    }
    QCOMPARE(block.text(), QStringLiteral("typed"));
    QVERIFY(!form->report().timeOf(block));
    QVERIFY(!form->report().kindOf(block));
}

// Lines dropped at the top take their times with them; the rest keep theirs, after a clear too.
void tst_Report::timesFollowTheLinesTheAreaKeeps()
{
    auto form = makeForm();
    const int limit = TForm1::kReportLineLimit;
    for (int i = 0; i < limit; ++i)
        form->report_line(QStringLiteral("old"));
    form->flushReport();
    const qint64 newer = QDateTime::currentMSecsSinceEpoch() + 1;
    QThread::msleep(5);
    for (int i = 0; i < 100; ++i)
        form->report_line(Kind::Sent, "new");
    form->flushReport();

    const QTextDocument *area = form->Memo1->document();
    QCOMPARE(area->blockCount(), limit);
    const QTextBlock first = area->firstBlock();
    QCOMPARE(first.text(), QStringLiteral("old"));
    QCOMPARE(form->report().kindOf(first), Kind::Program);
    QVERIFY(form->report().timeOf(first)->toMSecsSinceEpoch() < newer);
    const QTextBlock last = area->lastBlock();
    QCOMPARE(form->report().kindOf(last), Kind::Sent);
    QVERIFY(form->report().timeOf(last)->toMSecsSinceEpoch() >= newer);

    form->bt_clearreportClick();
    form->report_line(QStringLiteral("after"));
    form->flushReport();
    QCOMPARE(form->report().kindOf(area->firstBlock()), Kind::Program);
    QVERIFY(form->report().timeOf(area->firstBlock())->toMSecsSinceEpoch() >= newer);
}

// Once the area is full, the line or two of a poll scroll what it shows and have only what
// comes into view painted: a repaint of the whole area for each costs many times more.
void tst_Report::fewLinesRepaintLittle()
{
    auto form = makeForm();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    for (int i = 0; i < 200; ++i)
        form->report_line(QStringLiteral("line %1").arg(i));
    form->flushReport();
    QCoreApplication::processEvents();
    QWidget *view = form->Memo1->viewport();
    const PaintedRegion painted(view);
    form->report_line(QStringLiteral("request"));
    form->report_line(QStringLiteral("reply"));
    form->flushReport();
    QTRY_VERIFY(!painted.region.isEmpty());
    QVERIFY2(painted.region.boundingRect().height() < view->height() / 2,
             qPrintable(QStringLiteral("painted %1 of %2 rows")
                            .arg(painted.region.boundingRect().height())
                            .arg(view->height())));
    QCOMPARE(form->Memo1->document()->lastBlock().text(), QStringLiteral("reply"));
}

QTEST_MAIN(tst_Report)
#include "tst_report.moc"
