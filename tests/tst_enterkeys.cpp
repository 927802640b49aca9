// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// Enter in an entry clicks the button the entry serves, and nothing else.

#include "conn_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QSignalSpy>
#include <QTest>

using conntest::TcpPeer;
using karvex::TForm1;

// Presses Return or keypad Enter in the form's entries and counts the clicks of three buttons. The
// table names the one button a key may click, or none, for a state built before the key is
// pressed; clicks() watches all three, so a click on a wrong one fails too. The last test follows
// the keys through to their effect: a connection, the bytes a TCP peer receives and the timer's
// interval. Both tests wait for an active window first, since keyboard focus depends on it.
class tst_EnterKeys : public QObject
{
    Q_OBJECT

private slots:
    void clicks_data();
    void clicks();
    void actsAsTheClickWould();
};

void tst_EnterKeys::clicks_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("clicked"); // the button clicked; empty: none

    const auto row = [](const char *name, const char *entry, Qt::Key key, bool connected, bool udp,
                        const char *clicked) {
        QTest::newRow(name) << QString::fromLatin1(entry) << int(key) << connected << udp
                            << QString::fromLatin1(clicked);
    };
    row("ip, Return", "ed_ip", Qt::Key_Return, false, false, "bt_connect");
    row("port, keypad Enter", "ed_port", Qt::Key_Enter, false, false, "bt_connect");
    row("password", "ed_password", Qt::Key_Return, false, false, "bt_connect");
    row("local port, UDP", "ed_local", Qt::Key_Return, false, true, "bt_connect");
    // Connected, bt_connect would end the session, so Enter here must click nothing.
    row("ip while the caption is disconnect", "ed_ip", Qt::Key_Return, true, false, "");
    row("password while the caption is disconnect", "ed_password", Qt::Key_Enter, true, false, "");
    row("outputs mask", "ed_outputs", Qt::Key_Return, true, false, "bt_set");
    row("outputs mask, group disabled", "ed_outputs", Qt::Key_Return, false, false, "");
    row("interval", "ed_goround", Qt::Key_Enter, true, false, "bt_applyinterval");
    row("reconnect counter", "ed_reconnectcounter", Qt::Key_Return, false, false, "");
    row("report area", "Memo1", Qt::Key_Return, true, false, "");
}

void tst_EnterKeys::clicks()
{
    QFETCH(QString, entry);
    QFETCH(int, key);
    QFETCH(bool, connected);
    QFETCH(bool, udp);
    QFETCH(QString, clicked);

    // Declared before the form, so it is destroyed after it and outlasts the form's connection.
    TcpPeer peer;
    auto form = conntest::makeForm();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    if (udp)
        form->rb_udp->setChecked(true);
    if (connected)
        QVERIFY(conntest::openTcp(*form, peer.port()));
    QWidget *widget = form->findControl(entry);
    QVERIFY(widget);
    // A disabled widget cannot take the focus; its key is sent to it directly all the same.
    if (widget->isEnabled()) {
        widget->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), widget);
    }
    const QList<QPushButton *> buttons{form->bt_connect, form->bt_set, form->bt_applyinterval};
    // QSignalSpy cannot be copied, hence the pointers. The spies start after openTcp, so no click
    // made while connecting is counted.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (QPushButton *button : buttons)
        spies.push_back(std::make_unique<QSignalSpy>(button, &QPushButton::clicked));

    QTest::keyClick(widget, Qt::Key(key));
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        const QString name = buttons[i]->objectName();
        QVERIFY2(spies[std::size_t(i)]->size() == (name == clicked ? 1 : 0), qPrintable(name));
    }
    // The keyboard focus stays in the entry.
    if (widget->isEnabled())
        QCOMPARE(QApplication::focusWidget(), widget);
}

void tst_EnterKeys::actsAsTheClickWould()
{
    TcpPeer peer;
    auto form = conntest::makeForm();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));

    form->ed_ip->setText(QStringLiteral("127.0.0.1"));
    form->ed_port->setFocus();
    // Selected first so that the keys replace the old port instead of adding to it.
    form->ed_port->selectAll();
    QTest::keyClicks(form->ed_port, peer.port());
    QTest::keyClick(form->ed_port, Qt::Key_Return);
    QTRY_VERIFY(form->link().state() == karvex::wsConnected);
    QCOMPARE(form->bt_connect->text(), QStringLiteral("disconnect"));
    QTRY_COMPARE(peer.accepted(), 1);
    // Enter again leaves the session alone.
    QTest::keyClick(form->ed_port, Qt::Key_Return);
    QCOMPARE(form->link().state(), karvex::wsConnected);

    // The peer's bytes are compared whole below, so a further request on this connection would
    // fail the test.
    form->cb_autoinp->setChecked(false);
    form->ed_outputs->setFocus();
    form->ed_outputs->selectAll();
    QTest::keyClicks(form->ed_outputs, QStringLiteral("a5"));
    QTest::keyClick(form->ed_outputs, Qt::Key_Return);
    // Two digits typed, three sent: "a5" goes out as "0a5". PW is empty, as this test enters no
    // password.
    QTRY_COMPARE(peer.receivedOn(0), QByteArray("GET /outputaccess?PW=&State=0a5&"));

    // The interval's floor applies as it does on a click.
    form->ed_goround->setFocus();
    form->ed_goround->selectAll();
    // The 20 is replaced by the floor in the entry as well as in the timer.
    QTest::keyClicks(form->ed_goround, QStringLiteral("20"));
    QTest::keyClick(form->ed_goround, Qt::Key_Enter);
    QCOMPARE(form->ed_goround->text(), QString::number(karvex::kIntervalFloorMs));
    QCOMPARE(form->Timer1.interval(), karvex::kIntervalFloorMs);
    QCOMPARE(conntest::errorsOf(*form), QStringList{});
}

QTEST_MAIN(tst_EnterKeys)
#include "tst_enterkeys.moc"
