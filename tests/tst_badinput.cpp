// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// Bad operator input in every entry, through the real window against real peers: each gives its
// outcome or one clear error, and the next good connect works.

#include "conn_support.h"

#include <QCheckBox>
#include <QtTest>

using namespace conntest;
using karvex::TForm1;

namespace {

const QString kPassword = QStringLiteral("pw");
const QByteArray kGoodRequest = "GET /input?PW=pw&";
// Stands for a local UDP port that another socket holds.
const QString kPortInUse = QStringLiteral("<in use>");

enum class Action
{
    Connect,   // the connection entries are read when the operator connects
    GetInputs, // the password goes out with every request
    Set,       // the outputs mask goes out with "set"
    Interval,  // the interval entry is read by "set interval to"
};

Action actionFor(const QString &entry)
{
    if (entry == u"ed_password")
        return Action::GetInputs;
    if (entry == u"ed_outputs")
        return Action::Set;
    if (entry == u"ed_goround")
        return Action::Interval;
    return Action::Connect;
}

// The window with every entry good for a session to the peers.
struct Rig
{
    explicit Rig(bool udp) : udp(udp), form(makeForm())
    {
        form->Timer1.stop(); // no polls between the requests the rows look at
        form->cb_autoreconnect->setChecked(false);
        if (udp)
            form->rb_udp->setChecked(true);
        restoreEntries();
    }

    void restoreEntries()
    {
        form->ed_ip->setText(QStringLiteral("127.0.0.1"));
        form->ed_port->setText(udp ? udpPeer.port() : tcpPeer.port());
        if (udp)
            form->ed_local->setText(QStringLiteral("0"));
        form->ed_password->setText(kPassword);
    }

    bool connect()
    {
        click(form->bt_connect);
        return QTest::qWaitFor([this] { return groupsEnabled(*form); }, kWaitMs);
    }

    // Everything the device received in the newest session (TCP) or the newest datagram (UDP).
    QByteArray lastReceived() const
    {
        if (udp)
            return udpPeer.datagrams.isEmpty() ? QByteArray() : udpPeer.datagrams.last();
        return tcpPeer.receivedOn(tcpPeer.sessions.size() - 1);
    }

    bool received(const QByteArray &bytes)
    {
        return QTest::qWaitFor([&] { return lastReceived() == bytes; }, kWaitMs);
    }

    bool udp;
    TcpPeer tcpPeer;
    UdpPeer udpPeer;
    std::unique_ptr<TForm1> form;
};

} // namespace

class tst_badinput : public QObject
{
    Q_OBJECT

private slots:
    void badEntry_data();
    void badEntry();
    void reconnectMeetsBadAddress();
};

void tst_badinput::badEntry_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("text");
    // Part of the one error message the row must give; empty when it gives none.
    QTest::addColumn<QString>("error");
    // The request the device must receive, for the rows whose entry goes on the wire.
    QTest::addColumn<QByteArray>("wire");
    // The interval Timer1 must run at afterwards, for the interval rows.
    QTest::addColumn<int>("interval");

    const auto refused = [](const QByteArray &name, bool udp, const char *entry,
                            const QString &text, const QString &error) {
        QTest::newRow(name.constData())
            << udp << QString::fromLatin1(entry) << text << error << QByteArray() << 500;
    };
    refused("ip empty", false, "ed_ip", {}, QStringLiteral("IP address"));
    refused("ip out of range", false, "ed_ip", QStringLiteral("999.1.1.1"),
            QStringLiteral("999.1.1.1"));
    refused("ip three parts", false, "ed_ip", QStringLiteral("127.0.1"), QStringLiteral("127.0.1"));
    refused("ip does not resolve", false, "ed_ip", QStringLiteral("no-such-host.invalid"),
            QStringLiteral("no-such-host.invalid"));
    refused("ip leading blank", false, "ed_ip", QStringLiteral(" 127.0.0.1"),
            QStringLiteral(" 127.0.0.1"));
    refused("ip trailing blank", false, "ed_ip", QStringLiteral("127.0.0.1 "),
            QStringLiteral("127.0.0.1 "));
    refused("ip outside Latin-1", false, "ed_ip", QStringLiteral("gerät.invalid"),
            QStringLiteral("gerät.invalid"));
    refused("udp ip does not resolve", true, "ed_ip", QStringLiteral("no-such-host.invalid"),
            QStringLiteral("no-such-host.invalid"));

    for (const bool udp : {false, true}) {
        const QByteArray tag = udp ? "udp " : "tcp ";
        const auto row = [&](const char *name) { return tag + name; };
        refused(row("port empty"), udp, "ed_port", {}, QStringLiteral("port"));
        refused(row("port abc"), udp, "ed_port", QStringLiteral("abc"), QStringLiteral("'abc'"));
        refused(row("port -1"), udp, "ed_port", QStringLiteral("-1"), QStringLiteral("'-1'"));
        refused(row("port 0"), udp, "ed_port", QStringLiteral("0"), QStringLiteral("'0'"));
        refused(row("port 65536"), udp, "ed_port", QStringLiteral("65536"),
                QStringLiteral("'65536'"));
        refused(row("port beyond 32 bits"), udp, "ed_port", QStringLiteral("99999999999"),
                QStringLiteral("'99999999999'"));
        refused(row("port blank"), udp, "ed_port", QStringLiteral(" 80"), QStringLiteral("' 80'"));
    }
    // A service name is known per protocol: "http" is one for TCP only.
    refused("udp port tcp-only service", true, "ed_port", QStringLiteral("http"),
            QStringLiteral("'http'"));
    QTest::newRow("tcp port service name")
        << false << QStringLiteral("ed_port") << QStringLiteral("http") << QString() << QByteArray()
        << 500;

    refused("local port empty", true, "ed_local", {}, QStringLiteral("local port"));
    refused("local port abc", true, "ed_local", QStringLiteral("abc"), QStringLiteral("'abc'"));
    refused("local port -1", true, "ed_local", QStringLiteral("-1"), QStringLiteral("'-1'"));
    refused("local port 65536", true, "ed_local", QStringLiteral("65536"),
            QStringLiteral("'65536'"));
    refused("local port in use", true, "ed_local", kPortInUse, QStringLiteral("local UDP port"));

    // The password and the mask go out as typed; a character outside Latin-1 is refused, and the
    // request is not sent.
    const auto sent = [](const char *name, bool udp, const char *entry, const QString &text,
                         const QByteArray &wire) {
        QTest::newRow(name) << udp << QString::fromLatin1(entry) << text << QString() << wire
                            << 500;
    };
    const QString longPassword(10000, u'x');
    sent("password 10000 characters", false, "ed_password", longPassword,
         "GET /input?PW=" + longPassword.toLatin1() + "&");
    sent("udp password 10000 characters", true, "ed_password", longPassword,
         "GET /input?PW=" + longPassword.toLatin1() + "&");
    sent("password ampersand", false, "ed_password", QStringLiteral("&"), "GET /input?PW=&&");
    sent("password question mark", false, "ed_password", QStringLiteral("?"), "GET /input?PW=?&");
    refused("password outside Latin-1", false, "ed_password", QStringLiteral("pä€😀€"),
            QStringLiteral("The password contains characters that cannot be sent: €, 😀"));
    refused("udp password outside Latin-1", true, "ed_password", QStringLiteral("€"),
            QStringLiteral("The password contains characters that cannot be sent: €"));
    sent("password empty", true, "ed_password", {}, "GET /input?PW=&");
    sent("mask letters", false, "ed_outputs", QStringLiteral("xyz"),
         "GET /outputaccess?PW=pw&State=0xyz&");
    sent("mask blanks", false, "ed_outputs", QStringLiteral(" 1 "),
         "GET /outputaccess?PW=pw&State=0 1 &");
    sent("mask empty", true, "ed_outputs", {}, "GET /outputaccess?PW=pw&State=0&");
    sent("mask beyond the entry's 8", false, "ed_outputs", QStringLiteral("123456789"),
         "GET /outputaccess?PW=pw&State=012345678&");
    sent("mask Latin-1", false, "ed_outputs", QStringLiteral("ÿ"),
         "GET /outputaccess?PW=pw&State=0\xff&");
    refused("mask outside Latin-1", false, "ed_outputs", QStringLiteral("ÿ€"),
            QStringLiteral("The outputs mask contains characters that cannot be sent: €"));

    const auto interval = [](const char *name, const QString &text, const QString &error, int ms) {
        QTest::newRow(name) << false << QStringLiteral("ed_goround") << text << error
                            << QByteArray() << ms;
    };
    interval("interval empty", {}, QStringLiteral("''"), 500);
    interval("interval abc", QStringLiteral("abc"), QStringLiteral("'abc'"), 500);
    interval("interval beyond 32 bits", QStringLiteral("99999999999"),
             QStringLiteral("'99999999999'"), 500);
    interval("interval negative", QStringLiteral("-5"), QString(), 150);
    interval("interval lowest 32-bit", QStringLiteral("-2147483648"), QString(), 150);
}

void tst_badinput::badEntry()
{
    QFETCH(bool, udp);
    QFETCH(QString, entry);
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QByteArray, wire);
    QFETCH(int, interval);

    Rig rig(udp);
    TForm1 &form = *rig.form;
    QUdpSocket holder;
    if (text == kPortInUse) {
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
        text = QString::number(holder.localPort());
    }
    const Action action = actionFor(entry);
    const bool refusedSend =
        (action == Action::GetInputs || action == Action::Set) && !error.isEmpty();
    if (action != Action::Connect)
        QVERIFY(rig.connect()); // the other entries' buttons work only in a session

    auto *edit = qobject_cast<QLineEdit *>(form.findControl(entry));
    QVERIFY(edit);
    edit->setText(text);
    form.Memo1->setPlainText(QStringLiteral("kept"));
    QSignalSpy openFailed(&form.link(), &karvex::DeviceLink::openFailed);
    switch (action) {
    case Action::Connect:
        click(form.bt_connect);
        break;
    case Action::GetInputs:
        click(form.bt_get);
        break;
    case Action::Set:
        click(form.bt_set);
        break;
    case Action::Interval:
        click(form.bt_applyinterval);
        break;
    }

    // A host name is looked up off the GUI thread: its failure comes after the click returned.
    const bool lookedUp = QByteArray(QTest::currentDataTag()).contains("does not resolve");
    if (error.isEmpty()) {
        QCOMPARE(errorsOf(form), QStringList());
    } else {
        if (lookedUp)
            QVERIFY(openFailed.wait(kWaitMs));
        QCOMPARE(errorsOf(form).size(), 1);
        QVERIFY2(errorsOf(form).first().contains(error), qPrintable(errorsOf(form).first()));
    }
    if (!wire.isEmpty())
        QVERIFY2(rig.received(wire), rig.lastReceived().left(80).constData());
    if (refusedSend)
        QCOMPARE(reportOf(form), QStringList{QStringLiteral("kept")});
    if (action == Action::Interval) {
        QCOMPARE(form.Timer1.interval(), interval);
        if (error.isEmpty())
            QCOMPARE(form.ed_goround->text(), QString::number(interval));
    }
    if (action == Action::Connect && !error.isEmpty()) {
        // A refused open changes nothing the operator sees and leaves the link closed.
        QCOMPARE(form.link().state(), karvex::wsClosed);
        QCOMPARE(form.bt_connect->text(), QStringLiteral("connect"));
        QVERIFY(groupsDisabled(form));
        // The open had gone ahead, and cleared the report, before its look-up failed.
        QCOMPARE(reportOf(form), lookedUp ? QStringList() : QStringList{QStringLiteral("kept")});
        QVERIFY(!form.Timer2.isActive());
    }
    if (action == Action::Connect && error.isEmpty()) {
        // The open went ahead: to port 80, where something may listen or nothing does.
        QVERIFY(form.link().state() != karvex::wsClosed || reportOf(form).contains(kClosedLine));
    }

    // Whatever went before, a good connect works and the device hears the next request.
    const int errorsBefore = static_cast<int>(errorsOf(form).size());
    if (form.link().state() != karvex::wsClosed)
        click(form.bt_connect);
    QCOMPARE(form.link().state(), karvex::wsClosed);
    holder.close();
    rig.restoreEntries();
    QVERIFY(rig.connect());
    click(form.bt_get);
    QVERIFY2(rig.received(kGoodRequest), rig.lastReceived().left(80).constData());
    QCOMPARE(errorsOf(form).size(), errorsBefore);
    if (refusedSend) {
        // Nothing of the refused request reached the device, in the first session or after.
        QCOMPARE(udp ? rig.udpPeer.all() : rig.tcpPeer.receivedOn(0) + rig.tcpPeer.receivedOn(1),
                 kGoodRequest);
    }
}

// The reconnect reads the entries when it fires: an address edited into nonsense meanwhile gives
// one error and leaves the window idle, not retrying; the operator's next good connect works.
void tst_badinput::reconnectMeetsBadAddress()
{
    Rig rig(false);
    TForm1 &form = *rig.form;
    form.cb_autoreconnect->setChecked(true);
    QVERIFY(rig.connect());
    form.ed_ip->setText(QStringLiteral("999.1.1.1"));
    rig.tcpPeer.dropSession();
    QTRY_VERIFY_WITH_TIMEOUT(form.Timer2.isActive(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(errorsOf(form).size(), 1, kReconnectWaitMs);
    QVERIFY(errorsOf(form).first().contains(u"999.1.1.1"));
    QCOMPARE(form.ed_reconnectcounter->text(), QStringLiteral("1"));
    QCOMPARE(form.link().state(), karvex::wsClosed);
    QCOMPARE(form.bt_connect->text(), QStringLiteral("connect"));
    QVERIFY(!form.Timer2.isActive());

    rig.restoreEntries();
    QVERIFY(rig.connect());
    click(form.bt_get);
    QVERIFY(rig.received(kGoodRequest));
    QCOMPARE(errorsOf(form).size(), 1);
}

QTEST_MAIN(tst_badinput)
#include "tst_badinput.moc"
