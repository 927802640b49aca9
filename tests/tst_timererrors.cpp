// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// A timer job that fails the same way on every tick shows its error once, not a box per tick.

#include "conn_support.h"
#include "error.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>

#include <stdexcept>

using conntest::UdpPeer;
using karvex::TForm1;

namespace {

// An address of this host's own broadcast route, which a socket may send to only with
// SO_BROADCAST: the link sets that for 255.255.255.255 alone, so every send fails.
const QString kLocalBroadcast = QStringLiteral("127.255.255.255");

// Opens UDP to the local broadcast address; false when the link refuses the open itself.
bool openToBroadcast(TForm1 &form, const UdpPeer &peer)
{
    form.rb_udp->setChecked(true);
    form.ed_ip->setText(kLocalBroadcast);
    form.ed_port->setText(peer.port());
    form.ed_local->setText(QStringLiteral("0"));
    conntest::click(form.bt_connect);
    return form.link().state() == karvex::wsConnected;
}

} // namespace

class tst_TimerErrors : public QObject
{
    Q_OBJECT

private slots:
    void sequences_data();
    void sequences();
    void persistentSendError();
    void noBoxAfterTheOk();
};

void tst_TimerErrors::sequences_data()
{
    // Steps: "t:<text>" a timer job throws the text, "t" one succeeds, "t?" one throws no
    // std::exception, "o:<text>" an operator's handler throws, "c" connect or disconnect.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("shown");

    const auto row = [](const char *name, const char *steps, QStringList shown) {
        QTest::newRow(name) << QString::fromLatin1(steps).split(u' ') << shown;
    };
    row("the same error on every tick: one box", "t:a t:a t:a t:a", {"a"});
    row("a new text shows", "t:a t:b t:b t:a", {"a", "b", "a"});
    row("a tick without error does not start over", "t:a t t:a", {"a"});
    row("connect or disconnect starts over", "t:a c t:a t:a c c t:a", {"a", "a", "a"});
    row("the operator's errors always show", "t:a o:a o:a t:a", {"a", "a", "a"});
    row("nor does an operator's error start over", "t:a o:b t:a", {"a", "b"});
    row("unknown exceptions too", "t? t? c t?",
        {"An unexpected error occurred.", "An unexpected error occurred."});
}

void tst_TimerErrors::sequences()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, shown);

    karvex::RecordingErrorDisplay display;
    karvex::TimerJobErrors errors;
    for (const QString &step : steps) {
        const std::string text = step.mid(2).toStdString();
        if (step == u'c')
            errors.startOver();
        else if (step == u't')
            karvex::runTimerJob(display, errors, [] {});
        else if (step == QLatin1String("t?"))
            karvex::runTimerJob(display, errors, [] { throw 42; });
        else if (step.startsWith(u't'))
            karvex::runTimerJob(display, errors, [&] { throw karvex::Error(text); });
        else
            karvex::runGuarded(display, [&] { throw std::runtime_error(text); });
    }
    QCOMPARE(display.messages, shown);
}

// A real send error on every tick of Timer1: one box until the operator starts over, while
// the operator's own sends still report each failure.
void tst_TimerErrors::persistentSendError()
{
    UdpPeer peer;
    auto form = conntest::makeForm();
    QStringList &errors = conntest::errorsOf(*form);
    if (!openToBroadcast(*form, peer))
        QSKIP(qPrintable("the link refuses the open itself: " + errors.join(u'|')));
    QVERIFY(form->cb_autoinp->isChecked());
    form->Timer1.setInterval(10);

    QTRY_COMPARE(errors.size(), 1);
    const QString first = errors.first();
    QVERIFY2(first.startsWith(QStringLiteral("Cannot send")), qPrintable(first));
    QTest::qWait(200); // twenty more ticks, each failing
    QCOMPARE(errors, QStringList{first});
    QCOMPARE(form->link().state(), karvex::wsConnected);

    conntest::click(form->bt_get);
    conntest::click(form->bt_get);
    QCOMPARE(errors, QStringList(3, first));

    // Disconnect, connect: the session's first failing tick shows its box again.
    conntest::click(form->bt_connect);
    QVERIFY(openToBroadcast(*form, peer));
    QTRY_COMPARE(errors.size(), 4);
    QTest::qWait(100);
    QCOMPARE(errors, QStringList(4, first));
}

// The program's own modal box. The tick whose job failed waits for the box to close, so the
// storm came right after each OK: here the ticks after the OK open no box, nor queue one.
void tst_TimerErrors::noBoxAfterTheOk()
{
    UdpPeer peer;
    TForm1 form; // errors in modal message boxes
    form.show();
    auto &display = static_cast<karvex::MessageBoxErrorDisplay &>(form.errorDisplay());
    form.Timer1.setInterval(10);

    QStringList shown;
    int ticksSinceOk = 0;
    QObject context;
    connect(&form.Timer1, &QTimer::timeout, &context, [&] { ++ticksSinceOk; });
    // Closes each box with OK once it has been open a while.
    QElapsedTimer open;
    QTimer closer;
    connect(&closer, &QTimer::timeout, &context, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            open.invalidate();
            return;
        }
        if (!open.isValid())
            open.start();
        if (open.elapsed() < 30)
            return;
        shown.append(box->text());
        open.invalidate();
        ticksSinceOk = 0;
        box->done(QMessageBox::Ok);
    });
    closer.start(5);

    if (!openToBroadcast(form, peer))
        QSKIP("the link refuses the open itself");
    QTRY_COMPARE(shown.size(), 1);
    QTRY_VERIFY(ticksSinceOk >= 20);
    QCOMPARE(shown.size(), 1);
    QCOMPARE(display.waiting(), std::size_t{0});
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY2(shown.first().startsWith(QStringLiteral("Cannot send")), qPrintable(shown.first()));
}

QTEST_MAIN(tst_TimerErrors)
#include "tst_timererrors.moc"
