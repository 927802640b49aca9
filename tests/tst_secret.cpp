// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The password goes to the device in the requests and nowhere else: not to the report, the
// status line, an error message, any other text of the window, the clipboard, this process's
// output or the simulator's.

#include "hardening_support.h"
#include "leak_support.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QtTest>

using hardening::kWaitMs;
using karvex::TForm1;

namespace {

// Holds '&' and '?', where a reader that cuts requests would cut it.
const QString kSecret = QStringLiteral("Qz7&x?Kw9");
// One character off: a mistyped password is no less private.
const QString kMistyped = QStringLiteral("Qz7&x?Kw8");

// The first place among `texts` that holds a piece of a secret, or an empty text.
QString leakIn(const QString &where, const QStringList &texts)
{
    for (const QString &text : texts) {
        if (!leaktest::pieceIn(text, {kSecret, kMistyped}).isEmpty())
            return where + QStringLiteral(": '") + text.left(200) + u'\'';
    }
    return {};
}

QString reportOf(TForm1 &form)
{
    form.flushReport();
    return form.Memo1->toPlainText();
}

// What the operator does in a session: every device action, the timer's jobs, one bad entry.
void workTheSession(TForm1 &form, QStringList &problems)
{
    const auto check = [&](bool ok, const char *what) {
        if (!ok)
            problems << QString::fromLatin1(what);
    };
    QTest::mouseClick(form.bt_get, Qt::LeftButton);
    QTest::mouseClick(form.bt_getout, Qt::LeftButton);
    QTest::mouseClick(form.bt_set, Qt::LeftButton);
    QTest::mouseClick(form.sh_led_out[3], Qt::LeftButton);
    QTest::mouseClick(form.bt_counter[5], Qt::LeftButton);
    QTest::mouseClick(form.pa_counter[5], Qt::LeftButton);
    QTest::mouseClick(form.bt_clearerror, Qt::LeftButton);
    form.cb_goround->setChecked(true);
    form.ed_goround->setText(QStringLiteral("150"));
    QTest::mouseClick(form.bt_applyinterval, Qt::LeftButton);
    // The device drops the session after a few requests; the reconnect sends the password again.
    check(QTest::qWaitFor(
              [&] {
                  const QString report = reportOf(form);
                  return report.contains(u"start auto reconnect") && form.gb_set->isEnabled() &&
                         report.count(u"input;") >= 4;
              },
              3 * kWaitMs),
          "the device answered, dropped the session and was reconnected");
    form.ed_goround->setText(QStringLiteral("fast"));
    QTest::mouseClick(form.bt_applyinterval, Qt::LeftButton);
    form.cb_goround->setChecked(false);
    if (form.bt_connect->text() == u"disconnect")
        QTest::mouseClick(form.bt_connect, Qt::LeftButton);
}

} // namespace

class tst_secret : public QObject
{
    Q_OBJECT

private slots:
    void passwordStaysOnTheWire();
};

void tst_secret::passwordStaysOnTheWire()
{
    simtest::SimProcess sim;
    // The log on, with ignored bytes to log and a drop to reconnect after.
    QVERIFY(sim.start({"--garbage", "300", "--drop-after", "12", "--max-on", "2"},
                      simtest::withPassword(kSecret)));
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    QStringList problems;
    QStringList statusLines;
    QString report;
    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    form.show();
    connect(form.StatusBar1, &QStatusBar::messageChanged, this,
            [&](const QString &text) { statusLines << text; });

    hardening::OutputCapture capture;
    QVERIFY(capture.active());
    {
        // Typed as the operator types it, then tried on the clipboard.
        QTest::keyClicks(form.ed_password, kSecret);
        form.ed_password->selectAll();
        form.ed_password->copy();
        if (form.ed_password->text() != kSecret)
            problems << QStringLiteral("the password entry holds what was typed");

        form.ed_ip->setText(QStringLiteral("127.0.0.1"));
        form.ed_port->setText(QString::number(sim.tcpPort));
        QTest::mouseClick(form.bt_connect, Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return form.gb_set->isEnabled(); }, kWaitMs))
            problems << QStringLiteral("the TCP session opened");
        workTheSession(form, problems);
        report += reportOf(form);

        // The same over UDP, then once more with the password mistyped.
        for (const QString &password : {kSecret, kMistyped}) {
            form.ed_password->setText(password);
            form.rb_udp->setChecked(true);
            form.ed_ip->setText(QStringLiteral("127.0.0.1"));
            form.ed_port->setText(QString::number(sim.udpPort));
            form.ed_local->setText(QStringLiteral("0"));
            QTest::mouseClick(form.bt_connect, Qt::LeftButton);
            if (!form.gb_set->isEnabled())
                problems << QStringLiteral("the UDP session opened");
            const QString answer =
                password == kSecret ? QStringLiteral("output;") : QStringLiteral("auth;denied");
            QTest::mouseClick(form.bt_getout, Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return reportOf(form).contains(answer); }, kWaitMs))
                problems << QStringLiteral("the device answered ") + answer;
            QTest::mouseClick(form.bt_connect, Qt::LeftButton);
            report += reportOf(form); // the next open clears it
        }
    }
    const QString processOutput = QString::fromLatin1(capture.finish());
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    QVERIFY(sim.stop());
    const QString simOutput = QString::fromLatin1(sim.output());

    // The device heard the password: it answered the requests and never denied them.
    QVERIFY(report.contains(u"input;"));
    QCOMPARE(report.count(u"auth;denied"), 1);
    // Every request is reported with the password as asterisks, and the simulator logs it so.
    const QString masked = QStringLiteral("PW=") + QString(kSecret.size(), u'*') + u'&';
    QVERIFY(report.count(masked) >= 8);
    QVERIFY(simOutput.contains(masked));
    QVERIFY(simOutput.contains(u"dropped"));

    const auto &errors = static_cast<karvex::RecordingErrorDisplay &>(form.errorDisplay()).messages;
    QCOMPARE(errors.size(), 1); // the interval "fast"
    for (const QString &leak :
         {leakIn(QStringLiteral("report"), {report, reportOf(form)}),
          leakIn(QStringLiteral("status line"), statusLines),
          leakIn(QStringLiteral("error message"), errors),
          leakIn(QStringLiteral("window text"), hardening::shownTexts(form)),
          leakIn(QStringLiteral("clipboard"), {QGuiApplication::clipboard()->text()}),
          leakIn(QStringLiteral("this process's output"), {processOutput}),
          leakIn(QStringLiteral("simulator output"), {simOutput})})
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    QVERIFY(!statusLines.isEmpty());
}

QTEST_MAIN(tst_secret)
#include "tst_secret.moc"
