// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The connect button, the session events and the automatic reconnect, against real peers.

#include "conn_support.h"
#include "raw_peer.h"

#include <QCheckBox>
#include <QtTest>

using namespace conntest;
using karvex::TForm1;

namespace {

// One window and its own TCP device, for the tests that watch several windows wait at once.
struct Rig
{
    explicit Rig(const char *name) : name(name), form(makeForm()) { form->Timer1.stop(); }

    bool open() { return openTcp(*form, peer.port()); }
    // The device ends the session; true once the window has armed the reconnect.
    bool dropAndArm()
    {
        peer.dropSession();
        return QTest::qWaitFor(
            [this] { return form->bt_connect->text() == u"connect" && form->Timer2.isActive(); },
            kWaitMs);
    }

    const char *name;
    TcpPeer peer;
    std::unique_ptr<TForm1> form;
};

} // namespace

class tst_connection : public QObject
{
    Q_OBJECT

private slots:
    void connectButtonStates_data();
    void connectButtonStates();
    void operatorClosesWhileOpening();
    void failedOperatorOpen_data();
    void failedOperatorOpen();
    void serverCloseBringsReconnect();
    void refusedPortRetriesCounted();
    void openFailingLater();
    void whatTheWaitBrings();
};

void tst_connection::connectButtonStates_data()
{
    addProtocolRows();
}

// idle -> (opening) -> open -> closed -> (opening) -> open, through the operator's clicks.
void tst_connection::connectButtonStates()
{
    QFETCH(bool, udp);
    TcpPeer tcpPeer;
    UdpPeer udpPeer;
    auto form = makeForm();
    form->Timer1.stop();
    const auto checkIdleOrClosed = [&](const QString &status) {
        QCOMPARE(form->bt_connect->text(), QStringLiteral("connect"));
        QCOMPARE(form->StatusBar1->currentMessage(), status);
        QVERIFY(groupsDisabled(*form));
        QVERIFY(form->gb_connection->isEnabled());
    };

    checkIdleOrClosed(QString());

    for (const QString &statusBefore : {QString(), QStringLiteral("no connection")}) {
        form->Memo1->setPlainText(QStringLiteral("typed by the operator"));
        if (udp) {
            form->rb_udp->setChecked(true);
            form->ed_local->setText(QStringLiteral("0"));
        }
        form->ed_ip->setText(QStringLiteral("127.0.0.1"));
        form->ed_port->setText(udp ? udpPeer.port() : tcpPeer.port());
        click(form->bt_connect);

        QCOMPARE(form->bt_connect->text(), QStringLiteral("disconnect"));
        QCOMPARE(reportOf(*form), QStringList());
        if (!udp) {
            // Opening: nothing is shown until the connect completes.
            QCOMPARE(form->link().state(), karvex::wsConnecting);
            QCOMPARE(form->StatusBar1->currentMessage(), statusBefore);
            QVERIFY(groupsDisabled(*form));
        }
        QTRY_COMPARE_WITH_TIMEOUT(
            form->StatusBar1->currentMessage(),
            QStringLiteral("connected to: 127.0.0.1  port: ") + form->ed_port->text(), kWaitMs);
        QCOMPARE(form->link().state(), karvex::wsConnected);
        QVERIFY(groupsEnabled(*form));
        QVERIFY(form->gb_connection->isEnabled());
        QCOMPARE(form->bt_connect->text(), QStringLiteral("disconnect"));
        QCOMPARE(reportOf(*form), QStringList());

        click(form->bt_connect);

        checkIdleOrClosed(QStringLiteral("no connection"));
        QCOMPARE(form->link().state(), karvex::wsClosed);
        QCOMPARE(reportOf(*form), QStringList{kClosedLine});
        QVERIFY(!form->Timer2.isActive());
    }
    QCOMPARE(errorsOf(*form), QStringList());
}

void tst_connection::operatorClosesWhileOpening()
{
    TcpPeer peer;
    auto form = makeForm();
    form->Timer1.stop();
    form->ed_ip->setText(QStringLiteral("127.0.0.1"));
    form->ed_port->setText(peer.port());
    click(form->bt_connect);
    QCOMPARE(form->link().state(), karvex::wsConnecting);

    click(form->bt_connect);

    QCOMPARE(form->bt_connect->text(), QStringLiteral("connect"));
    QCOMPARE(form->StatusBar1->currentMessage(), QStringLiteral("no connection"));
    QCOMPARE(reportOf(*form), QStringList{kClosedLine});
    QVERIFY(!form->Timer2.isActive());
    // The kernel finishes the handshake anyway; the abandoned connect must stay silent.
    QTRY_COMPARE_WITH_TIMEOUT(peer.accepted(), 1, kWaitMs);
    QCoreApplication::processEvents();
    QCOMPARE(form->StatusBar1->currentMessage(), QStringLiteral("no connection"));
    QVERIFY(groupsDisabled(*form));
    QCOMPARE(form->link().state(), karvex::wsClosed);
    QCOMPARE(errorsOf(*form), QStringList());
}

void tst_connection::failedOperatorOpen_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("local");
    QTest::newRow("tcp, empty address") << false << ""
                                        << "80"
                                        << "";
    QTest::newRow("tcp, port not a number") << false << "127.0.0.1"
                                            << "no-such-port"
                                            << "";
    QTest::newRow("udp, empty address") << true << ""
                                        << "42279"
                                        << "0";
    QTest::newRow("udp, empty local port") << true << "127.0.0.1"
                                           << "42279"
                                           << "";
}

void tst_connection::failedOperatorOpen()
{
    QFETCH(bool, udp);
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, local);
    auto form = makeForm();
    form->Timer1.stop();
    if (udp)
        form->rb_udp->setChecked(true);
    form->ed_ip->setText(address);
    form->ed_port->setText(port);
    form->ed_local->setText(local);
    form->Memo1->setPlainText(QStringLiteral("kept"));

    click(form->bt_connect);

    QCOMPARE(errorsOf(*form).size(), 1);
    QCOMPARE(form->bt_connect->text(), QStringLiteral("connect"));
    QCOMPARE(reportOf(*form), QStringList{QStringLiteral("kept")});
    QCOMPARE(form->link().state(), karvex::wsClosed);
    QCOMPARE(form->StatusBar1->currentMessage(), QString());
    QVERIFY(groupsDisabled(*form));
    QVERIFY(!form->Timer2.isActive());
}

// The device ends the session: closed, armed, and about 3 s later a new TCP session that
// carries on where the old one was.
void tst_connection::serverCloseBringsReconnect()
{
    TcpPeer peer;
    auto form = makeForm();
    form->Timer1.stop();
    form->cb_autoinp->setChecked(false);
    form->cb_goround->setChecked(true);
    QVERIFY(openTcp(*form, peer.port()));
    QTRY_COMPARE_WITH_TIMEOUT(peer.accepted(), 1, kWaitMs);
    tick(*form, 3); // 000, 001, 002

    peer.dropSession();

    QTRY_COMPARE_WITH_TIMEOUT(form->bt_connect->text(), QStringLiteral("connect"), kWaitMs);
    QCOMPARE(reportOf(*form).mid(3), QStringList({kClosedLine, kReconnectLine}));
    QCOMPARE(form->StatusBar1->currentMessage(), QStringLiteral("no connection"));
    QVERIFY(groupsDisabled(*form));
    QVERIFY(form->Timer2.isActive());
    QCOMPARE(form->Timer2.interval(), 3000);
    QCOMPARE(form->ed_reconnectcounter->text(), QString());
    QCOMPARE(peer.accepted(), 1);

    QTRY_COMPARE_WITH_TIMEOUT(peer.accepted(), 2, kReconnectWaitMs);
    QCOMPARE(form->ed_reconnectcounter->text(), QStringLiteral("1"));
    QCOMPARE(form->session().reconnectState().reconnect_count, 1);
    QCOMPARE(form->bt_connect->text(), QStringLiteral("disconnect"));
    QTRY_COMPARE_WITH_TIMEOUT(form->StatusBar1->currentMessage(), connectedText(*form), kWaitMs);
    QVERIFY(groupsEnabled(*form));
    QVERIFY(!form->Timer2.isActive());
    // The reconnect neither clears the report nor restarts the go-round.
    QCOMPARE(reportOf(*form).mid(3), QStringList({kClosedLine, kReconnectLine}));
    tick(*form);
    QTRY_COMPARE_WITH_TIMEOUT(peer.receivedOn(1),
                              QByteArrayLiteral("GET /outputaccess?PW=&State=004&"), kWaitMs);

    // A UDP open leaves the count alone; a TCP open resets it, and the entry keeps showing the
    // last attempt's number.
    click(form->bt_connect);
    UdpPeer udpPeer;
    QVERIFY(openUdp(*form, udpPeer.port()));
    QCOMPARE(form->session().reconnectState().reconnect_count, 1);
    click(form->bt_connect);
    QVERIFY(openTcp(*form, peer.port()));
    QCOMPARE(form->session().reconnectState().reconnect_count, 0);
    QCOMPARE(form->ed_reconnectcounter->text(), QStringLiteral("1"));
    QCOMPARE(reportOf(*form), QStringList());
    click(form->bt_connect);
    QCOMPARE(errorsOf(*form), QStringList());
}

// Nothing listens: every attempt fails, is never shown as a connection, and is counted.
void tst_connection::refusedPortRetriesCounted()
{
    auto form = makeForm();
    form->Timer1.stop();
    QStringList statuses;
    connect(form->StatusBar1, &QStatusBar::messageChanged, this,
            [&statuses](const QString &text) { statuses << text; });
    QList<quint16> codes;
    int shownAsOpen = 0;
    // Runs after the window's own handler of the same event.
    connect(&form->link(), &karvex::DeviceLink::sessionConnected, this, [&](quint16 code) {
        codes << code;
        if (!groupsDisabled(*form) || form->StatusBar1->currentMessage().startsWith(u"connected"))
            ++shownAsOpen;
    });

    form->ed_ip->setText(QStringLiteral("127.0.0.1"));
    const rawpeer::RefusedPort refused;
    form->ed_port->setText(QString::number(refused.port()));
    click(form->bt_connect);
    QTRY_VERIFY_WITH_TIMEOUT(form->Timer2.isActive(), kWaitMs);
    QCOMPARE(form->bt_connect->text(), QStringLiteral("connect"));
    // The failed connect is named, in the socket layer's words, before the close.
    const QString failed =
        QStringLiteral("Message from Program: ** connect failed: Connection refused **");
    const QStringList attempt{failed, kClosedLine, kReconnectLine};
    QCOMPARE(reportOf(*form), attempt);

    QTRY_COMPARE_WITH_TIMEOUT(form->ed_reconnectcounter->text(), QStringLiteral("1"),
                              kReconnectWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(form->ed_reconnectcounter->text(), QStringLiteral("2"),
                              kReconnectWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(form->Timer2.isActive(), kWaitMs);

    QCOMPARE(codes.size(), 3);
    QVERIFY(!codes.contains(karvex::socket_error::kNone));
    QCOMPARE(shownAsOpen, 0);
    for (const QString &status : std::as_const(statuses))
        QVERIFY2(!status.startsWith(u"connected to: "), qPrintable(status));
    QVERIFY(groupsDisabled(*form));
    QCOMPARE(reportOf(*form), attempt + attempt + attempt);
    QCOMPARE(errorsOf(*form), QStringList());
}

// An open that had returned fails afterwards (a name look-up): as an open that throws, the
// message is shown, the caption is back at "connect", nothing is reported and nothing rearms.
void tst_connection::openFailingLater()
{
    TcpPeer peer;
    auto form = makeForm();
    form->Timer1.stop();
    // As after the operator's open: the link has returned from it and fails it later.
    form->ed_ip->setText(QStringLiteral("device.invalid"));
    form->ed_port->setText(peer.port());
    form->bt_connect->setText(QStringLiteral("disconnect"));
    form->Memo1->setPlainText(QStringLiteral("kept"));
    const QString message = QStringLiteral("The IP address 'device.invalid' cannot be resolved.");

    emit form->link().openFailed(message);

    QCOMPARE(errorsOf(*form), QStringList{message});
    QCOMPARE(form->bt_connect->text(), QStringLiteral("connect"));
    QCOMPARE(reportOf(*form), QStringList{QStringLiteral("kept")});
    QCOMPARE(form->StatusBar1->currentMessage(), QString());
    QVERIFY(groupsDisabled(*form));
    QVERIFY(!form->Timer2.isActive());
    QCOMPARE(form->link().state(), karvex::wsClosed);

    // The operator's next open goes ahead as ever.
    form->ed_ip->setText(QStringLiteral("127.0.0.1"));
    click(form->bt_connect);
    QTRY_COMPARE_WITH_TIMEOUT(peer.accepted(), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(groupsEnabled(*form), kWaitMs);
    QCOMPARE(errorsOf(*form).size(), 1);
}

// Several windows wait through the same 3 s: the ones that must not reconnect are checked once
// the ones that must have done so.
void tst_connection::whatTheWaitBrings()
{
    // The operator closes: no reconnect, TCP or UDP.
    Rig tcpClosed("tcpClosed");
    QVERIFY(tcpClosed.open());
    click(tcpClosed.form->bt_connect);
    Rig udpClosed("udpClosed");
    UdpPeer udpPeer;
    QVERIFY(openUdp(*udpClosed.form, udpPeer.port()));
    click(udpClosed.form->bt_connect);

    // "auto reconnect" unchecked: a dropped session stays closed.
    Rig unchecked("unchecked");
    QVERIFY(unchecked.open());
    unchecked.form->cb_autoreconnect->setChecked(false);
    unchecked.peer.dropSession();
    QTRY_COMPARE_WITH_TIMEOUT(unchecked.form->bt_connect->text(), QStringLiteral("connect"),
                              kWaitMs);

    // A UDP session ended by the link, not by the operator: the reconnect would dial TCP.
    Rig udpEnded("udpEnded");
    UdpPeer udpEndedPeer;
    QVERIFY(openUdp(*udpEnded.form, udpEndedPeer.port()));
    udpEnded.form->link().close();

    // The operator connects during the wait, and in another window disconnects again.
    Rig connectDuringWait("connectDuringWait");
    QVERIFY(connectDuringWait.open());
    QVERIFY(connectDuringWait.dropAndArm());
    QVERIFY(connectDuringWait.open());
    Rig disconnectDuringWait("disconnectDuringWait");
    QVERIFY(disconnectDuringWait.open());
    QVERIFY(disconnectDuringWait.dropAndArm());
    QVERIFY(disconnectDuringWait.open());
    click(disconnectDuringWait.form->bt_connect);

    // Armed, then: "auto reconnect" unchecked, or the address emptied, before the tick.
    Rig uncheckedDuringWait("uncheckedDuringWait");
    QVERIFY(uncheckedDuringWait.open());
    QVERIFY(uncheckedDuringWait.dropAndArm());
    uncheckedDuringWait.form->cb_autoreconnect->setChecked(false);
    Rig addressEmptied("addressEmptied");
    QVERIFY(addressEmptied.open());
    QVERIFY(addressEmptied.dropAndArm());
    addressEmptied.form->ed_ip->clear();

    for (Rig *rig : {&tcpClosed, &udpClosed, &unchecked, &udpEnded, &connectDuringWait,
                     &disconnectDuringWait}) {
        QVERIFY2(!rig->form->Timer2.isActive(), rig->name);
        QVERIFY2(!reportOf(*rig->form).contains(kReconnectLine), rig->name);
    }
    QCOMPARE(reportOf(*unchecked.form).last(), kClosedLine);
    QCOMPARE(reportOf(*udpEnded.form), QStringList{kClosedLine});

    // The armed attempts go ahead.
    QTRY_COMPARE_WITH_TIMEOUT(uncheckedDuringWait.peer.accepted(), 2, kReconnectWaitMs);
    QCOMPARE(uncheckedDuringWait.form->ed_reconnectcounter->text(), QStringLiteral("1"));
    QTRY_COMPARE_WITH_TIMEOUT(addressEmptied.form->ed_reconnectcounter->text(), QStringLiteral("1"),
                              kReconnectWaitMs);
    QCOMPARE(errorsOf(*addressEmptied.form).size(), 1);
    QCOMPARE(addressEmptied.form->bt_connect->text(), QStringLiteral("connect"));
    QVERIFY(!addressEmptied.form->Timer2.isActive());
    QCOMPARE(addressEmptied.peer.accepted(), 1);

    // ... and the next drop, now unchecked, arms nothing.
    QTRY_COMPARE_WITH_TIMEOUT(uncheckedDuringWait.form->StatusBar1->currentMessage(),
                              connectedText(*uncheckedDuringWait.form), kWaitMs);
    uncheckedDuringWait.peer.dropSession();
    QTRY_COMPARE_WITH_TIMEOUT(uncheckedDuringWait.form->bt_connect->text(),
                              QStringLiteral("connect"), kWaitMs);
    QCOMPARE(reportOf(*uncheckedDuringWait.form).last(), kClosedLine);
    QVERIFY(!uncheckedDuringWait.form->Timer2.isActive());

    // The windows that were not to reconnect did not.
    for (Rig *rig : {&tcpClosed, &udpClosed, &unchecked, &udpEnded, &connectDuringWait,
                     &disconnectDuringWait}) {
        QVERIFY2(rig->form->ed_reconnectcounter->text().isEmpty(), rig->name);
        QVERIFY2(errorsOf(*rig->form).isEmpty(),
                 qPrintable(QString::fromLatin1(rig->name) + QStringLiteral(": ") +
                            errorsOf(*rig->form).join(u"; ")));
    }
    QCOMPARE(tcpClosed.peer.accepted(), 1);
    QCOMPARE(unchecked.peer.accepted(), 1);
    QCOMPARE(disconnectDuringWait.peer.accepted(), 2);
    QCOMPARE(disconnectDuringWait.form->link().state(), karvex::wsClosed);
    QCOMPARE(disconnectDuringWait.form->bt_connect->text(), QStringLiteral("connect"));
    QCOMPARE(connectDuringWait.peer.accepted(), 2);
    QCOMPARE(connectDuringWait.form->link().state(), karvex::wsConnected);
    QCOMPARE(connectDuringWait.form->StatusBar1->currentMessage(),
             connectedText(*connectDuringWait.form));
    for (Rig *rig : {&udpClosed, &udpEnded})
        QVERIFY2(rig->form->link().state() == karvex::wsClosed, rig->name);
}

QTEST_MAIN(tst_connection)
#include "tst_connection.moc"
