// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The operator's actions: every button, lamp, counter display and protocol button, driven with
// the mouse on the real window, against a real TCP peer on 127.0.0.1.

#include "karvex.h"

#include <QAccessible>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBlock>

#include <memory>

using karvex::TForm1;

namespace {

// An upper bound in milliseconds, not a delay: each wait ends as soon as its condition holds, so a
// passing run seldom comes near it.
constexpr int kWaitMs = 5000;

// A reply as the device sends it: the text and its one-byte terminator.
QByteArray reply(const char *text)
{
    // The constructor stops at the first zero byte, so the terminator has to be appended as a
    // counted byte: "input;001" becomes 10 bytes, not 9.
    return QByteArray(text).append('\0');
}

// The window connected, through its connect button, to a peer that keeps what arrives.
class Session
{
public:
    Session()
    {
        // Port 0 lets the system pick a free port, so runs side by side do not collide. A
        // constructor cannot report failure, hence the abort.
        if (!server.listen(QHostAddress::LocalHost, 0))
            qFatal("peer cannot listen: %s", qPrintable(server.errorString()));
        // No input polls between the requests under test.
        form.cb_autoinp->setChecked(false);
        form.ed_ip->setText(QStringLiteral("127.0.0.1"));
        // Known only after listen() has succeeded, which is why the entries are filled in last.
        form.ed_port->setText(QString::number(server.serverPort()));
        // The expected requests in the tests below spell this password out, so the two must change
        // together.
        form.ed_password->setText(QStringLiteral("pw1"));
    }

    // Clicks connect, then waits for both ends: first the peer accepts, then the window enables
    // its groups. Only then do clicks on the session's buttons count. False means one of the two
    // waits ran out.
    bool open()
    {
        QSignalSpy accepted(&server, &QTcpServer::newConnection);
        QTest::mouseClick(form.bt_connect, Qt::LeftButton);
        if (!accepted.wait(kWaitMs))
            return false;
        // The server stays the socket's parent and deletes it, so nothing here may.
        device = server.nextPendingConnection();
        // TCP may deliver one request in pieces or several at once, so the bytes are appended and
        // the tests compare the whole run of them.
        QObject::connect(device, &QTcpSocket::readyRead, device,
                         [this] { received += device->readAll(); });
        return QTest::qWaitFor([this] { return form.gb_set->isEnabled(); }, kWaitMs);
    }

    // The device answers, and the window has read the answer.
    bool answer(const char *text)
    {
        // The spy has to exist before the write, since it counts only signals emitted after it was
        // made.
        QSignalSpy data(&form.WSocket1, &karvex::DeviceLink::dataReceived);
        device->write(reply(text));
        return data.wait(kWaitMs);
    }

    // Gives the report as a list of lines, one per text block of Memo1, including those the window
    // has not written there yet.
    QStringList report()
    {
        // Without this, a line still queued for the next pass of the event loop would be missing.
        form.flushReport();
        QStringList lines;
        for (QTextBlock b = form.Memo1->document()->begin(); b.isValid(); b = b.next())
            lines.append(b.text());
        // An empty document still holds one empty block, which would read as one blank line; it is
        // turned into an empty list so that tests can compare with QStringList{}.
        if (lines == QStringList{QString()})
            lines.clear();
        return lines;
    }

    QStringList errors() { return recorder->messages; }

    // Ownership goes to the unique_ptr handed to form; this pointer is kept only to read the
    // messages and must not be deleted here. It must stay declared above form, because members are
    // initialised in declaration order.
    karvex::RecordingErrorDisplay *recorder = new karvex::RecordingErrorDisplay;
    TForm1 form{std::unique_ptr<karvex::ErrorDisplay>(recorder)};
    QTcpServer server;
    // Null until open() has seen the connection, so answer() may be called only after that.
    QTcpSocket *device = nullptr;
    QByteArray received;
};

// A click on a button or counter display, a press on a lamp: what the operator does.
void operate(QWidget *control, Qt::MouseButton button)
{
    // The press alone has to trigger a lamp, so no release is sent; the other controls get a full
    // press and release.
    if (qobject_cast<karvex::Lamp *>(control))
        QTest::mousePress(control, button);
    else
        QTest::mouseClick(control, button);
}

} // namespace

// Each test slot builds its own window, so no entry, colour or session carries over from one row
// to the next. A slot ending in _data supplies the rows for the slot it is named after.
class tst_Actions : public QObject
{
    Q_OBJECT

private slots:
    void sendsAndReports_data();
    void sendsAndReports();
    void lampPressedTwiceBeforeAnyReply();
    void lampFromAssistiveTools();
    void counterDisplayClickKeepsCaption();
    void clearLoadError_data();
    void clearLoadError();
    void clearReport();
    void protocolDefaults_data();
    void protocolDefaults();
    void protocolChoiceLeavesSessionAlone();
};

void tst_Actions::sendsAndReports_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("lit"); // the lamp's colour before the press
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("line");

    const auto row = [](const char *name, const char *control, Qt::MouseButton button, bool lit,
                        const char *wire) {
        // The report must show the request with the password masked, so the expected line is
        // derived from the wire bytes: "GET /input?PW=pw1&" gives "GET /input?PW=***&".
        QString line =
            QString::fromLatin1(wire).replace(QStringLiteral("PW=pw1"), QStringLiteral("PW=***"));
        QTest::newRow(name) << QString::fromLatin1(control) << button << lit << QByteArray(wire)
                            << line;
    };
    const auto L = Qt::LeftButton;
    row("get all inputs", "bt_get", L, false, "GET /input?PW=pw1&");
    row("get all outputs", "bt_getout", L, false, "GET /output?PW=pw1&");
    // Session leaves the mask entry alone, so this row also pins the value the window starts with.
    row("set with the start mask", "bt_set", L, false, "GET /outputaccess?PW=pw1&State=0fff&");
    row("get 0", "bt_counter0", L, false, "GET /counter0?PW=pw1&");
    row("get 11: two digits", "bt_counter11", L, false, "GET /counter11?PW=pw1&");
    row("clear counter 0", "pa_counter0", L, false, "GET /counterclear0?PW=pw1&");
    row("clear counter 11", "pa_counter11", L, false, "GET /counterclear11?PW=pw1&");
    row("clear load error", "bt_clearerror", L, false, "GET /errorclear?PW=pw1&");
    // A lamp asks for the opposite of what it shows: unlit sends State=ON, lit sends State=OFF,
    // whichever mouse button is used.
    row("unlit lamp 3, left button", "sh_led_out3", L, false,
        "GET /outputaccess3?PW=pw1&State=ON&");
    row("unlit lamp 0, right button", "sh_led_out0", Qt::RightButton, false,
        "GET /outputaccess0?PW=pw1&State=ON&");
    row("lit lamp 11, left button", "sh_led_out11", L, true,
        "GET /outputaccess11?PW=pw1&State=OFF&");
    row("lit lamp 6, right button", "sh_led_out6", Qt::RightButton, true,
        "GET /outputaccess6?PW=pw1&State=OFF&");
    row("lit lamp 5, middle button", "sh_led_out5", Qt::MiddleButton, true,
        "GET /outputaccess5?PW=pw1&State=OFF&");
}

void tst_Actions::sendsAndReports()
{
    QFETCH(QString, control);
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, lit);
    QFETCH(QByteArray, wire);
    QFETCH(QString, line);

    Session s;
    QVERIFY(s.open());
    // The cast gives null for buttons and counter displays, and then the row's lit value plays no
    // part.
    auto *lamp = qobject_cast<karvex::Lamp *>(s.form.findControl(control));
    if (lamp)
        lamp->setLit(lit);
    QWidget *widget = s.form.findControl(control);
    // Catches a control name that the window does not know, before the null pointer is used.
    QVERIFY(widget);

    operate(widget, button);
    // The peer reads only while the event loop runs, so the comparison is retried until the bytes
    // match.
    QTRY_COMPARE_WITH_TIMEOUT(s.received, wire, kWaitMs);
    QCOMPARE(s.report(), QStringList{line});
    QCOMPARE(s.errors(), QStringList{});
    if (lamp) // the lamp waits for the device's answer
        QCOMPARE(lamp->color(), lit ? karvex::clLime : karvex::clGreen);
}

// The request follows the lamp's colour, and a press does not change that colour. A second press
// before any answer therefore asks for ON again, not OFF.
void tst_Actions::lampPressedTwiceBeforeAnyReply()
{
    Session s;
    QVERIFY(s.open());
    karvex::Lamp *lamp = s.form.sh_led_out[3];
    const QByteArray on("GET /outputaccess3?PW=pw1&State=ON&");

    QTest::mousePress(lamp, Qt::LeftButton);
    QTest::mousePress(lamp, Qt::RightButton);
    QTRY_COMPARE_WITH_TIMEOUT(s.received, on + on, kWaitMs);
    QCOMPARE(lamp->color(), karvex::clGreen);
    QCOMPARE(s.report(), (QStringList{QStringLiteral("GET /outputaccess3?PW=***&State=ON&"),
                                      QStringLiteral("GET /outputaccess3?PW=***&State=ON&")}));

    // The device's answer lights the lamp; the next press asks for off.
    QVERIFY(s.answer("output;008"));
    // 008 has only bit 3 set (8 = 1 << 3), which is the lamp pressed above.
    QCOMPARE(lamp->color(), karvex::clLime);
    // Drops the two ON requests so that the next comparison sees only the new one.
    s.received.clear();
    QTest::mousePress(lamp, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(s.received, QByteArray("GET /outputaccess3?PW=pw1&State=OFF&"),
                              kWaitMs);
    QCOMPARE(lamp->color(), karvex::clLime);
}

// A screen reader's "press" on an output lamp acts as a click; a closed panel offers none.
void tst_Actions::lampFromAssistiveTools()
{
    Session s;
    // A lamp without an accessible interface, or without an action interface, yields an empty
    // list, so "offers no press" covers those cases too.
    const auto actions = [&](karvex::Lamp *lamp) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(lamp);
        return face && face->actionInterface() ? face->actionInterface()->actionNames()
                                               : QStringList{};
    };
    const QString press = QAccessibleActionInterface::pressAction();
    // Has to run before open(), while the output panel is still disabled.
    QVERIFY(!actions(s.form.sh_led_out[2]).contains(press));

    QVERIFY(s.open());
    QVERIFY(actions(s.form.sh_led_out[2]).contains(press));
    // Input lamps only display, so they offer no press even within a session.
    QVERIFY(!actions(s.form.sh_led_in[2]).contains(press));
    // The pointers need no check here: the list held the press action two lines up, which it could
    // not without both interfaces.
    QAccessible::queryAccessibleInterface(s.form.sh_led_out[2])->actionInterface()->doAction(press);
    QTRY_COMPARE_WITH_TIMEOUT(s.received, QByteArray("GET /outputaccess2?PW=pw1&State=ON&"),
                              kWaitMs);
}

void tst_Actions::counterDisplayClickKeepsCaption()
{
    Session s;
    QVERIFY(s.open());
    QVERIFY(s.answer("counter3;17"));
    karvex::CounterDisplay *display = s.form.pa_counter[3];
    QCOMPARE(display->text(), QStringLiteral("17"));

    // Only a left click clears: a right click on the display sends nothing.
    QTest::mouseClick(display, Qt::RightButton);
    // Coming second, this click exposes the first: had the right click sent anything, its bytes
    // would precede this request and the comparison would fail.
    QTest::mouseClick(display, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(s.received, QByteArray("GET /counterclear3?PW=pw1&"), kWaitMs);
    // The display changes only on the device's word: it stays at 17 after the request and drops to
    // 0 with the answer below.
    QCOMPARE(display->text(), QStringLiteral("17"));

    QVERIFY(s.answer("counter3;0"));
    QCOMPARE(display->text(), QStringLiteral("0"));
}

void tst_Actions::clearLoadError_data()
{
    QTest::addColumn<bool>("linkClosed");
    QTest::newRow("sent") << false;
    QTest::newRow("the send raises") << true;
}

void tst_Actions::clearLoadError()
{
    QFETCH(bool, linkClosed);
    Session s;
    QVERIFY(s.open());
    const auto marker = [&](QPalette::ColorGroup group) {
        return s.form.bt_clearerror->palette().color(group, QPalette::ButtonText);
    };
    // Taken before the error arrives, so the later checks compare with the button's own colour
    // instead of a fixed one.
    const QColor normal = marker(QPalette::Active);
    QVERIFY(normal != karvex::clRed);
    QVERIFY(s.answer("error;1"));
    QCOMPARE(marker(QPalette::Active), karvex::clRed);
    QCOMPARE(marker(QPalette::Inactive), karvex::clRed);
    // Flushing first writes out any line still queued for the error answer; otherwise it could
    // turn up after the clear and spoil the checks below.
    s.form.flushReport();
    s.form.Memo1->clear();

    if (linkClosed) {
        // The link ends under the window before it hears of it: the groups are still enabled.
        const QSignalBlocker quiet(&s.form.WSocket1);
        // With its signals blocked the link cannot tell the window it has closed. The blocker ends
        // with this block, so the click runs with signals restored.
        s.form.WSocket1.close();
    }
    QTest::mouseClick(s.form.bt_clearerror, Qt::LeftButton);

    if (linkClosed) {
        // A failed send gives one error, leaves the marker red and adds no report line, so the
        // operator still sees the load error as pending.
        QCOMPARE(s.errors().size(), 1);
        QCOMPARE(marker(QPalette::Active), karvex::clRed);
        QCOMPARE(s.report(), QStringList{});
    } else {
        // Back at once, before the device has said anything.
        QCOMPARE(marker(QPalette::Active), normal);
        QCOMPARE(marker(QPalette::Inactive), normal);
        QCOMPARE(s.report(), QStringList{QStringLiteral("GET /errorclear?PW=***&")});
        QTRY_COMPARE_WITH_TIMEOUT(s.received, QByteArray("GET /errorclear?PW=pw1&"), kWaitMs);
        QCOMPARE(s.errors(), QStringList{});
    }
}

void tst_Actions::clearReport()
{
    Session s;
    QVERIFY(s.open());
    QVERIFY(s.answer("input;001"));
    // Reads Memo1 without flushing, so there is text on display, as well as a queued line, for the
    // clear to remove.
    QTRY_VERIFY_WITH_TIMEOUT(!s.form.Memo1->toPlainText().isEmpty(), kWaitMs);
    // The request's line still waits for the next pass of the event loop: it goes too.
    QTest::mouseClick(s.form.bt_get, Qt::LeftButton);
    QTest::mouseClick(s.form.bt_clearreport, Qt::LeftButton);
    QCOMPARE(s.report(), QStringList{});

    // The session goes on as before.
    QCOMPARE(s.form.WSocket1.state(), karvex::wsConnected);
    QTest::mouseClick(s.form.bt_getout, Qt::LeftButton);
    // The first request is here too: clearing the report drops its line, not the request.
    QTRY_COMPARE_WITH_TIMEOUT(s.received, QByteArray("GET /input?PW=pw1&GET /output?PW=pw1&"),
                              kWaitMs);
    QCOMPARE(s.report(), QStringList{QStringLiteral("GET /output?PW=***&")});
}

void tst_Actions::protocolDefaults_data()
{
    QTest::addColumn<QStringList>("before"); // buttons clicked before the entries are typed in
    QTest::addColumn<QString>("click");
    QTest::addColumn<bool>("autoReconnect"); // its checked state before the clicks
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("local");
    QTest::addColumn<bool>("udpShown"); // lb_local and ed_local shown, cb_autoreconnect hidden

    // Every row types port 1234 and local port 555 before the last click.
    QTest::newRow("choose UDP") << QStringList{} << "rb_udp" << true << "42279"
                                << "42279" << true;
    // A real change of protocol overwrites both typed ports: TCP sets 80 and an empty local port,
    // UDP sets 42279 for both. The next two rows click the protocol already chosen, and 1234 and
    // 555 must survive.
    QTest::newRow("UDP, then TCP again") << QStringList{"rb_udp"} << "rb_tcp" << true << "80"
                                         << "" << false;
    QTest::newRow("TCP clicked while chosen") << QStringList{} << "rb_tcp" << true << "1234"
                                              << "555" << false;
    QTest::newRow("UDP clicked while chosen") << QStringList{"rb_udp"} << "rb_udp" << true << "1234"
                                              << "555" << true;
    QTest::newRow("unchecked auto reconnect, hidden by UDP")
        << QStringList{} << "rb_udp" << false << "42279"
        << "42279" << true;
    QTest::newRow("unchecked auto reconnect, shown by TCP again")
        << QStringList{"rb_udp"} << "rb_tcp" << false << "80"
        << "" << false;
}

void tst_Actions::protocolDefaults()
{
    QFETCH(QStringList, before);
    QFETCH(QString, click);
    QFETCH(bool, autoReconnect);
    QFETCH(QString, port);
    QFETCH(QString, local);
    QFETCH(bool, udpShown);

    // No peer is needed, since these clicks only change entries and never connect.
    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    form.cb_autoreconnect->setChecked(autoReconnect);
    for (const QString &name : before)
        QTest::mouseClick(form.findControl(name), Qt::LeftButton);
    // Typed after the earlier clicks, which set ports of their own, so that only the last click
    // can account for what the entries hold at the end.
    form.ed_port->setText(QStringLiteral("1234"));
    form.ed_local->setText(QStringLiteral("555"));
    QTest::mouseClick(form.findControl(click), Qt::LeftButton);

    QCOMPARE(form.ed_port->text(), port);
    QCOMPARE(form.ed_local->text(), local);
    QCOMPARE(form.rb_udp->isChecked(), click == QLatin1String("rb_udp"));
    QCOMPARE(form.rb_tcp->isChecked(), click == QLatin1String("rb_tcp"));
    // isHidden() reads the widget's own flag, whereas isVisible() would also depend on whether the
    // window itself is shown.
    QCOMPARE(!form.lb_local->isHidden(), udpShown);
    QCOMPARE(!form.ed_local->isHidden(), udpShown);
    QCOMPARE(form.cb_autoreconnect->isHidden(), udpShown);
    QCOMPARE(form.cb_autoreconnect->isChecked(), autoReconnect);
}

// Choosing UDP during a TCP session only affects the entries: the link stays connected, the button
// still offers to disconnect, and the next request reaches the same TCP peer.
void tst_Actions::protocolChoiceLeavesSessionAlone()
{
    Session s;
    QVERIFY(s.open());
    QTest::mouseClick(s.form.rb_udp, Qt::LeftButton);
    QCOMPARE(s.form.WSocket1.state(), karvex::wsConnected);
    QCOMPARE(s.form.bt_connect->text(), QStringLiteral("disconnect"));
    QTest::mouseClick(s.form.bt_get, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(s.received, QByteArray("GET /input?PW=pw1&"), kWaitMs);
}

QTEST_MAIN(tst_Actions)
#include "tst_actions.moc"
