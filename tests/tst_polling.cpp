// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// Timer1's two jobs (input poll and go-round) and the interval entry, against real peers.

#include "conn_support.h"

#include <QCheckBox>
#include <QtTest>

using namespace conntest;

namespace {

// Checks what a form sends on the ticks of Timer1 and how the interval entry sets that timer. The
// tests open a TCP or UDP session to a local peer, tick the form and compare three things: the
// bytes the peer received, the form's report and its errors. Most of them use makeQuietForm(),
// whose timer is stopped, so the number of ticks is exact; the timer and interval tests keep it
// running. The expected requests are built here with the password pw, which the report shows as
// two asterisks.
QByteArray inputsRequest()
{
    return QByteArrayLiteral("GET /input?PW=pw&");
}

QByteArray goRoundRequest(const char *mask)
{
    return QByteArrayLiteral("GET /outputaccess?PW=pw&State=") + mask + '&';
}

// What the go-round sends from the first step after an operator's open, one mask per tick.
const QList<const char *> kRoundFromOpen = {"000", "001", "002", "004", "008", "010", "020", "040",
                                            "080", "100", "200", "400", "800", "001", "002"};

// A window whose ticks are driven by the test.
std::unique_ptr<karvex::TForm1> makeQuietForm()
{
    auto form = makeForm();
    // makeForm() leaves the timer running, as timerDrivesThePoll() checks; a stray tick of its own
    // would add requests to the exact counts.
    form->Timer1.stop();
    form->ed_password->setText(QStringLiteral("pw"));
    return form;
}

} // namespace

class tst_polling : public QObject
{
    Q_OBJECT

private slots:
    void ticksSendNothingWithoutSession_data();
    void ticksSendNothingWithoutSession();
    void autoAloneSendsOneInputsRequestPerTick_data();
    void autoAloneSendsOneInputsRequestPerTick();
    void timerDrivesThePoll();
    void bothJobsGoRoundFirst_data();
    void bothJobsGoRoundFirst();
    void goRoundResumesWhereItStopped();
    void unsendablePasswordSaidOnce();
    void intervalFloor_data();
    void intervalFloor();
    void badIntervalText_data();
    void badIntervalText();
};

void tst_polling::ticksSendNothingWithoutSession_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("idle") << QStringLiteral("idle");
    QTest::newRow("tcp opening") << QStringLiteral("opening");
    QTest::newRow("tcp closed by the operator") << QStringLiteral("tcp closed");
    QTest::newRow("udp closed by the operator") << QStringLiteral("udp closed");
}

void tst_polling::ticksSendNothingWithoutSession()
{
    QFETCH(QString, when);
    TcpPeer tcp;
    UdpPeer udp;
    auto form = makeQuietForm();
    // With the input poll checked by default, both jobs are now wanted, so the missing session is
    // what keeps the ticks silent.
    form->cb_goround->setChecked(true);
    QVERIFY(form->cb_autoinp->isChecked());

    if (when == QLatin1String("opening")) {
        form->ed_ip->setText(QStringLiteral("127.0.0.1"));
        form->ed_port->setText(tcp.port());
        click(form->bt_connect);
        // The event loop has not yet reported the connection, so the ticks below fall inside the
        // opening phase.
        QCOMPARE(form->link().state(), karvex::wsConnecting);
    } else if (when == QLatin1String("tcp closed")) {
        QVERIFY(openTcp(*form, tcp.port()));
        // The same button closes an open session.
        click(form->bt_connect);
    } else if (when == QLatin1String("udp closed")) {
        QVERIFY(openUdp(*form, udp.port()));
        click(form->bt_connect);
    }
    QVERIFY(form->link().state() != karvex::wsConnected);
    // Opening and closing may write to the report, so the ticks are judged by what they add to it.
    const QStringList reportBefore = reportOf(*form);

    tick(*form, 3);

    QCOMPARE(reportOf(*form), reportBefore);
    QCOMPARE(errorsOf(*form), QStringList());
    if (when == QLatin1String("opening")) {
        // A send during the connect would have ended the session.
        QTRY_COMPARE_WITH_TIMEOUT(form->link().state(), karvex::wsConnected, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(tcp.accepted(), 1, kWaitMs);
    }
    QCOMPARE(tcp.receivedOn(0), QByteArray());
    QCOMPARE(udp.datagrams, QByteArrayList());
}

void tst_polling::autoAloneSendsOneInputsRequestPerTick_data()
{
    addProtocolRows();
}

void tst_polling::autoAloneSendsOneInputsRequestPerTick()
{
    QFETCH(bool, udp);
    TcpPeer tcpPeer;
    UdpPeer udpPeer;
    auto form = makeQuietForm();
    QVERIFY(udp ? openUdp(*form, udpPeer.port()) : openTcp(*form, tcpPeer.port()));
    const auto received = [&] { return udp ? udpPeer.all() : tcpPeer.receivedOn(0); };

    tick(*form, 3);

    // TCP is a byte stream and may join or split requests, so the joined bytes are compared. UDP
    // keeps the boundaries, and there the count shows one datagram per request.
    QTRY_COMPARE_WITH_TIMEOUT(received(), inputsRequest().repeated(3), kWaitMs);
    if (udp)
        QCOMPARE(udpPeer.datagrams.size(), 3);
    const QString line = QStringLiteral("GET /input?PW=**&");
    QCOMPARE(reportOf(*form), QStringList({line, line, line}));

    // Neither job checked: the tick has nothing to do.
    form->cb_autoinp->setChecked(false);
    tick(*form, 2);
    QCOMPARE(reportOf(*form).size(), 3);
    QCOMPARE(errorsOf(*form), QStringList());
}

void tst_polling::timerDrivesThePoll()
{
    UdpPeer peer;
    auto form = makeForm();
    QVERIFY(form->Timer1.isActive());
    QVERIFY(openUdp(*form, peer.port()));
    // 150 ms is the lowest interval the form accepts, which keeps the wait for three real ticks
    // short.
    form->ed_goround->setText(QStringLiteral("150"));
    click(form->bt_applyinterval);
    QCOMPARE(form->Timer1.interval(), 150);

    QTRY_VERIFY_WITH_TIMEOUT(peer.datagrams.size() >= 3, kWaitMs);
    // This form was given no password, so the PW field is empty.
    for (const QByteArray &datagram : peer.datagrams)
        QCOMPARE(datagram, QByteArrayLiteral("GET /input?PW=&"));
    QCOMPARE(errorsOf(*form), QStringList());
}

void tst_polling::bothJobsGoRoundFirst_data()
{
    addProtocolRows();
}

void tst_polling::bothJobsGoRoundFirst()
{
    QFETCH(bool, udp);
    TcpPeer tcpPeer;
    UdpPeer udpPeer;
    auto form = makeQuietForm();
    form->cb_goround->setChecked(true);
    QVERIFY(udp ? openUdp(*form, udpPeer.port()) : openTcp(*form, tcpPeer.port()));

    QByteArray expected;
    QStringList expectedReport;
    // A tick sends the mask first and the inputs request second. The round opens with 000, moves
    // one bit from 001 up to 800, then wraps to 001 without a second 000. Its 15 masks give 30
    // requests.
    for (const char *mask : kRoundFromOpen) {
        expected += goRoundRequest(mask) + inputsRequest();
        expectedReport
            << QStringLiteral("GET /outputaccess?PW=**&State=%1&").arg(QLatin1String(mask))
            << QStringLiteral("GET /input?PW=**&");
    }
    tick(*form, static_cast<int>(kRoundFromOpen.size()));

    // The report is compared without a wait: its lines are there when the ticks return, while the
    // peer's side needs time to arrive.
    QCOMPARE(reportOf(*form), expectedReport);
    if (udp) {
        QTRY_COMPARE_WITH_TIMEOUT(udpPeer.datagrams.size(), 2 * kRoundFromOpen.size(), kWaitMs);
        QCOMPARE(udpPeer.datagrams.first(), goRoundRequest("000"));
        QCOMPARE(udpPeer.datagrams.at(1), inputsRequest());
        QCOMPARE(udpPeer.all(), expected);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(tcpPeer.receivedOn(0), expected, kWaitMs);
    }
    QCOMPARE(errorsOf(*form), QStringList());
}

void tst_polling::goRoundResumesWhereItStopped()
{
    UdpPeer peer;
    auto form = makeQuietForm();
    // With the input poll off, a datagram here is a step of the round, so the counts are steps.
    form->cb_autoinp->setChecked(false);
    form->cb_goround->setChecked(true);
    QVERIFY(openUdp(*form, peer.port()));

    tick(*form, 3); // 000, 001, 002
    form->cb_goround->setChecked(false);
    tick(*form, 2); // paused: nothing goes out
    form->cb_goround->setChecked(true);
    tick(*form);
    QTRY_COMPARE_WITH_TIMEOUT(peer.datagrams.size(), 4, kWaitMs);
    // The round stopped after 002, and the two paused ticks neither sent nor skipped a mask, so
    // the fourth datagram carries 004.
    QCOMPARE(peer.datagrams.last(), goRoundRequest("004"));

    // Only the operator's open starts the round again.
    click(form->bt_connect);
    // The click above closed the session and this opens it anew. The fifth datagram is 000 and not
    // 008, so the position was reset.
    QVERIFY(openUdp(*form, peer.port()));
    tick(*form);
    QTRY_COMPARE_WITH_TIMEOUT(peer.datagrams.size(), 5, kWaitMs);
    QCOMPARE(peer.datagrams.last(), goRoundRequest("000"));
}

// A password the wire cannot carry stops the tick's requests; the refusal shows once, not on
// every tick, until the password is edited.
void tst_polling::unsendablePasswordSaidOnce()
{
    UdpPeer peer;
    auto form = makeQuietForm();
    QVERIFY(openUdp(*form, peer.port()));
    // Through the timer's own connection, as a real tick comes.
    const auto timerTicks = [&form](int times) {
        for (int i = 0; i < times; ++i)
            QMetaObject::invokeMethod(&form->Timer1, "timeout", Qt::DirectConnection);
    };
    form->ed_password->setText(QStringLiteral("pw\u20ac"));
    timerTicks(3);
    const QString refusal =
        QStringLiteral("The password contains characters that cannot be sent: \u20ac");
    QCOMPARE(errorsOf(*form), QStringList{refusal});

    // The same refusal again stays quiet; another one is said.
    form->ed_password->setText(QStringLiteral("\u20acpw"));
    // The text has changed but the character it is refused for has not, so the message would read
    // the same and the count stays at one.
    timerTicks(2);
    QCOMPARE(errorsOf(*form), QStringList{refusal});
    // U+00A4 is within Latin-1 and U+0100 is not. The message names just the second, so it differs
    // from the one before and is shown once for the two ticks.
    form->ed_password->setText(QStringLiteral("pw\u00a4\u0100"));
    timerTicks(2);
    QCOMPARE(errorsOf(*form).size(), 2);
    QCOMPARE(errorsOf(*form).last(),
             QStringLiteral("The password contains characters that cannot be sent: \u0100"));
    // The operator's own request says so each time.
    click(form->bt_get);
    QCOMPARE(errorsOf(*form).size(), 3);
    // Neither the ticks nor the button got a request out, so the report is still empty.
    QCOMPARE(reportOf(*form), QStringList());
}

void tst_polling::intervalFloor_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("entryAfter");
    QTest::addColumn<int>("interval");
    QTest::newRow("100 raised to the floor") << "100"
                                             << "150" << 150;
    QTest::newRow("149 raised to the floor") << "149"
                                             << "150" << 150;
    QTest::newRow("150 is the floor itself") << "150"
                                             << "150" << 150;
    QTest::newRow("negative raised to the floor") << "-5"
                                                  << "150" << 150;
    QTest::newRow("zero raised to the floor") << "0"
                                              << "150" << 150;
    QTest::newRow("above the floor unchanged") << "1000"
                                               << "1000" << 1000;
}

void tst_polling::intervalFloor()
{
    QFETCH(QString, text);
    QFETCH(QString, entryAfter);
    QFETCH(int, interval);
    UdpPeer peer;
    auto form = makeForm();
    // The timer stays active in this test; with the poll off its ticks send nothing.
    form->cb_autoinp->setChecked(false);
    QVERIFY(openUdp(*form, peer.port())); // the button lives in a working group

    form->ed_goround->setText(text);
    click(form->bt_applyinterval);

    // The entry is rewritten along with the timer: 149 becomes 150 in both, so the operator sees
    // the interval in force.
    QCOMPARE(form->ed_goround->text(), entryAfter);
    QCOMPARE(form->Timer1.interval(), interval);
    QVERIFY(form->Timer1.isActive());
    QCOMPARE(errorsOf(*form), QStringList());
}

void tst_polling::badIntervalText_data()
{
    // The entry has to be a whole number with nothing around it: blanks are refused, not trimmed.
    // The last two rows are one step outside the 32-bit range, whose ends are 2147483647 and
    // -2147483648. A number that parses but is too low, such as -5, is raised by intervalFloor()
    // instead.
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("letters") << "abc";
    QTest::newRow("leading blank") << " 5";
    QTest::newRow("trailing blank") << "200 ";
    QTest::newRow("digits then letters") << "200ms";
    QTest::newRow("decimal point") << "1.5";
    QTest::newRow("beyond 32 bits") << "99999999999";
    QTest::newRow("just beyond int32") << "2147483648";
    QTest::newRow("below int32") << "-2147483649";
}

void tst_polling::badIntervalText()
{
    QFETCH(QString, text);
    UdpPeer peer;
    auto form = makeForm();
    form->cb_autoinp->setChecked(false);
    QVERIFY(openUdp(*form, peer.port()));
    // An interval applied earlier must survive the bad text.
    form->ed_goround->setText(QStringLiteral("700"));
    click(form->bt_applyinterval);
    QCOMPARE(form->Timer1.interval(), 700);

    form->ed_goround->setText(text);
    click(form->bt_applyinterval);

    QCOMPARE(errorsOf(*form).size(), 1);
    // The message quotes the entry as typed, blanks included; for the empty row that is two quotes
    // side by side.
    QVERIFY2(errorsOf(*form).first().contains(u'\'' + text + u'\''),
             qPrintable(errorsOf(*form).first()));
    // Unlike a value below the floor, bad text is left in the entry for the operator to correct,
    // and the timer keeps running at 700.
    QCOMPARE(form->ed_goround->text(), text);
    QCOMPARE(form->Timer1.interval(), 700);
    QVERIFY(form->Timer1.isActive());
}

QTEST_MAIN(tst_polling)
#include "tst_polling.moc"
