// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// Every request, byte for byte, as the window's controls send it over TCP and UDP to a device on
// the loopback interface, and the report line each one leaves.
#include "error.h"
#include "karvex.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <poll.h>
#include <sys/socket.h>

#include <memory>

using namespace karvex;

namespace {

// Names the control that onTheWire() operates for a row of its table. The enum stands outside the
// test class, so that the metatype declaration below can make it a column type.
enum class Action
{
    GetInputs,
    GetOutputs,
    SwitchOn,
    SwitchOff,
    Set,
    GoRound,
    GetCounter,
    ClearCounter,
    ClearError
};

// The device's end: what arrived, as one TCP stream or as separate datagrams.
class Device : public QObject
{
public:
    // Port 0 lets the system pick a free port, which port() then reads back for the form to
    // connect to. Only the socket of the chosen transport is bound and watched.
    explicit Device(bool udp) : m_udp(udp)
    {
        if (udp) {
            datagrams.bind(QHostAddress::LocalHost, 0);
            // Each datagram becomes an entry of its own. The loop drains the queue, because Qt
            // does not signal the next datagram while an earlier one stays unread.
            connect(&datagrams, &QUdpSocket::readyRead, this, [this] {
                while (datagrams.hasPendingDatagrams())
                    m_received << datagrams.receiveDatagram().data();
            });
            return;
        }
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *next = server.nextPendingConnection()) {
                stream = next;
                connect(next, &QTcpSocket::readyRead, this, [this, next] {
                    // TCP may deliver one request in several pieces, so they are joined into a
                    // single entry. That entry is made only when bytes arrive, which leaves the
                    // list empty after clear() until something is sent.
                    if (m_received.isEmpty())
                        m_received << QByteArray();
                    m_received.last() += next->readAll();
                });
            }
        });
    }

    quint16 port() const { return m_udp ? datagrams.localPort() : server.serverPort(); }
    // TCP: the whole stream since the last clear(), as one entry.
    QByteArrayList received() const { return m_received; }
    // Counts request starts rather than entries, as several TCP requests share one entry. A
    // password "GET" adds nothing: in "GET /input?PW=GET&" only the first GET is followed by a
    // space and a slash.
    qsizetype requestCount() const
    {
        qsizetype count = 0;
        for (const QByteArray &bytes : m_received)
            count += bytes.count("GET /");
        return count;
    }
    void clear() { m_received.clear(); }

    QTcpServer server;
    QUdpSocket datagrams;
    // The connection accepted last. Null until the server has handled a connection, and null again
    // once that socket is deleted.
    QPointer<QTcpSocket> stream;

private:
    bool m_udp;
    QByteArrayList m_received;
};

QStringList errorsOf(TForm1 &form)
{
    // The cast is unchecked, so the form must have been built with a RecordingErrorDisplay, as the
    // tests below do.
    return static_cast<RecordingErrorDisplay &>(form.errorDisplay()).messages;
}

QString reportOf(TForm1 &form)
{
    // Lines may still be waiting to be shown, so they are flushed before the area is read. The
    // text has a line break between lines but none after the last.
    form.flushReport();
    return form.Memo1->toPlainText();
}

} // namespace

// Lets QTest keep an Action in a table column and QFETCH take it out again. The macro specializes
// a Qt template and so has to stand at global scope.
Q_DECLARE_METATYPE(Action)

class tst_Requests : public QObject
{
    Q_OBJECT

private slots:
    void onTheWire_data();
    void onTheWire();
    void failedSendIsNotReported_data();
    void failedSendIsNotReported();
    void closeBySendIsReportedFirst();

private:
    // Connects the window to the device through its own controls; no timer sends meanwhile.
    void connectForm(TForm1 &form, Device &device, bool udp);
};

void tst_Requests::connectForm(TForm1 &form, Device &device, bool udp)
{
    // Done before connecting, so that a request of the form's own making cannot mix with those the
    // tests count and compare.
    form.Timer1.stop();
    form.cb_autoinp->setChecked(false);
    form.show();
    (udp ? form.rb_udp : form.rb_tcp)->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(QString::number(device.port()));
    if (udp)
        form.ed_local->setText(QStringLiteral("0"));
    form.bt_connect->click();
    QTRY_VERIFY(form.gb_set->isEnabled());
    // The form can see the connection as open before the server object has accepted it. Without
    // this wait device.stream could still be null when a test uses it. UDP has no connection to
    // wait for.
    if (!udp)
        QTRY_VERIFY(device.stream);
    QCOMPARE(errorsOf(form), QStringList());
}

// Fifteen single rows and four for each of three channels make 27, and each runs over TCP and UDP,
// giving 54 tests.
void tst_Requests::onTheWire_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("steps");
    QTest::addColumn<bool>("reportOn");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("report");

    struct Row
    {
        QString name;
        Action action;
        QString password;
        int channel;
        // Read for Action::Set only, where it is the text put into the outputs field.
        QString typed;
        // Go-round timer calls in total, of which the last is the one compared. The first call
        // sends 000 and call s after it sends the bit of channel s - 2: call 13 gives channel 11,
        // which is 800 in hexadecimal.
        int steps;
        QByteArray wire;
        QString report;
        bool reportOn = true;
    };
    const QString pw = QStringLiteral("pw");
    // The wire form carries password and mask unescaped, even with & or ? in them. The report form
    // has one asterisk for each password character, so "a&b?c" shows as five. The Latin-1 row
    // sends one byte for each character, three in all, where UTF-8 would take five. A typed mask
    // gets a 0 in front: "fff" goes out as 0fff, and an empty one as 0.
    QList<Row> rows = {
        {"inputs, empty password", Action::GetInputs, "", 0, "", 0, "GET /input?PW=&",
         "GET /input?PW=&"},
        {"inputs, plain password", Action::GetInputs, "secret", 0, "", 0, "GET /input?PW=secret&",
         "GET /input?PW=******&"},
        {"inputs, password holding & and ?", Action::GetInputs, "a&b?c", 0, "", 0,
         "GET /input?PW=a&b?c&", "GET /input?PW=*****&"},
        {"inputs, password of request characters", Action::GetInputs, "GET", 0, "", 0,
         "GET /input?PW=GET&", "GET /input?PW=***&"},
        {"inputs, Latin-1 password", Action::GetInputs, QString::fromUtf8("p\u00e4\u00ff"), 0, "",
         0, "GET /input?PW=p\xe4\xff&", "GET /input?PW=***&"},
        {"inputs, report off", Action::GetInputs, pw, 0, "", 0, "GET /input?PW=pw&", "", false},
        {"outputs", Action::GetOutputs, pw, 0, "", 0, "GET /output?PW=pw&", "GET /output?PW=**&"},
        {"outputs, empty password", Action::GetOutputs, "", 0, "", 0, "GET /output?PW=&",
         "GET /output?PW=&"},
        {"set, mask at start", Action::Set, pw, 0, "fff", 0, "GET /outputaccess?PW=pw&State=0fff&",
         "GET /outputaccess?PW=**&State=0fff&"},
        {"set, mask emptied", Action::Set, pw, 0, "", 0, "GET /outputaccess?PW=pw&State=0&",
         "GET /outputaccess?PW=**&State=0&"},
        {"set, eight characters as typed", Action::Set, "&?", 0, "12Ab&?zz", 0,
         "GET /outputaccess?PW=&?&State=012Ab&?zz&", "GET /outputaccess?PW=**&State=012Ab&?zz&"},
        {"go-round, all off first", Action::GoRound, pw, 0, "", 1,
         "GET /outputaccess?PW=pw&State=000&", "GET /outputaccess?PW=**&State=000&"},
        {"go-round, channel 0", Action::GoRound, pw, 0, "", 2, "GET /outputaccess?PW=pw&State=001&",
         "GET /outputaccess?PW=**&State=001&"},
        {"go-round, channel 11", Action::GoRound, "&?", 0, "", 13,
         "GET /outputaccess?PW=&?&State=800&", "GET /outputaccess?PW=**&State=800&"},
        {"clear load error", Action::ClearError, pw, 0, "", 0, "GET /errorclear?PW=pw&",
         "GET /errorclear?PW=**&"},
    };
    // Covers channel numbers of one and of two digits, as the number is written straight after the
    // path.
    for (const int channel : {0, 7, 11}) {
        const QByteArray n = QByteArray::number(channel);
        const QString suffix = QStringLiteral(", channel %1").arg(channel);
        rows.append({"switch on" + suffix, Action::SwitchOn, pw, channel, "", 0,
                     "GET /outputaccess" + n + "?PW=pw&State=ON&",
                     "GET /outputaccess" + n + "?PW=**&State=ON&"});
        rows.append({"switch off" + suffix, Action::SwitchOff, "&?", channel, "", 0,
                     "GET /outputaccess" + n + "?PW=&?&State=OFF&",
                     "GET /outputaccess" + n + "?PW=**&State=OFF&"});
        rows.append({"counter" + suffix, Action::GetCounter, pw, channel, "", 0,
                     "GET /counter" + n + "?PW=pw&", "GET /counter" + n + "?PW=**&"});
        rows.append({"clear counter" + suffix, Action::ClearCounter, "", channel, "", 0,
                     "GET /counterclear" + n + "?PW=&", "GET /counterclear" + n + "?PW=&"});
    }
    for (const bool udp : {false, true}) {
        for (const Row &row : rows) {
            // The prefix keeps the row names of the two transports apart.
            const QString name =
                (udp ? QStringLiteral("udp: ") : QStringLiteral("tcp: ")) + row.name;
            QTest::newRow(qPrintable(name))
                << udp << row.action << row.password << row.channel << row.typed << row.steps
                << row.reportOn << row.wire << row.report;
        }
    }
}

void tst_Requests::onTheWire()
{
    QFETCH(bool, udp);
    QFETCH(Action, action);
    QFETCH(QString, password);
    QFETCH(int, channel);
    QFETCH(QString, typed);
    QFETCH(int, steps);
    QFETCH(bool, reportOn);
    QFETCH(QByteArray, wire);
    QFETCH(QString, report);

    Device device(udp);
    TForm1 form{std::make_unique<RecordingErrorDisplay>()};
    connectForm(form, device, udp);
    form.ed_password->setText(password);
    form.cb_report->setChecked(reportOn);
    const auto n = static_cast<std::size_t>(channel);

    // The go-round's earlier steps go out first and are not looked at.
    form.cb_goround->setChecked(action == Action::GoRound);
    // Sends steps - 1 requests, so rows with 0 or 1 steps send none here.
    for (int step = 1; step < steps; ++step)
        form.Timer1Timer();
    // The earlier requests must have arrived before the record is cleared, or a late one would be
    // taken for the request under test. qMax() turns the -1 of rows without steps into 0.
    QTRY_COMPARE(device.requestCount(), qMax(steps - 1, 0));
    device.clear();
    // Removes the report lines of the earlier steps, so that the comparison below sees the line of
    // this action alone.
    form.bt_clearreportClick();
    QCOMPARE(device.received(), QByteArrayList());

    switch (action) {
    case Action::GetInputs:
        form.bt_get->click();
        break;
    case Action::GetOutputs:
        form.bt_getout->click();
        break;
    case Action::SwitchOff:
        // A press on a lit lamp asks for OFF and on an unlit one for ON. The lamp is therefore lit
        // first, and the same press then serves both cases.
        form.sh_led_out[n]->setLit(true);
        [[fallthrough]];
    case Action::SwitchOn:
        QTest::mousePress(form.sh_led_out[n], Qt::LeftButton);
        break;
    case Action::Set:
        form.ed_outputs->setText(typed);
        form.bt_set->click();
        break;
    case Action::GoRound:
        form.Timer1Timer();
        break;
    case Action::GetCounter:
        form.bt_counter[n]->click();
        break;
    case Action::ClearCounter:
        QTest::mouseClick(form.pa_counter[n], Qt::LeftButton);
        break;
    case Action::ClearError:
        form.bt_clearerror->click();
        break;
    }
    // Reported inside the handler, after the send.
    QCOMPARE(reportOf(form), report);
    // Waits until the whole request has come in. Over UDP it must also have been sent as one
    // datagram, since each datagram is an entry.
    QTRY_COMPARE(device.received(), QByteArrayList({wire}));
    QCOMPARE(errorsOf(form), QStringList());
}

void tst_Requests::failedSendIsNotReported_data()
{
    QTest::addColumn<bool>("connecting");
    QTest::addColumn<QString>("report");

    // The form was not connected at all, so no closed event adds lines either.
    QTest::newRow("link closed") << false << "";
    // Closed by the send itself: the closed event's lines, but none for the request.
    QTest::newRow("link still connecting") << true
                                           << "Message from Program: ** connection closed **\n"
                                              "Message from Program: ** start auto reconnect **";
}

void tst_Requests::failedSendIsNotReported()
{
    QFETCH(bool, connecting);
    QFETCH(QString, report);

    Device device(false);
    TForm1 form{std::make_unique<RecordingErrorDisplay>()};
    form.Timer1.stop();
    if (connecting) {
        form.ed_ip->setText(QStringLiteral("127.0.0.1"));
        form.ed_port->setText(QString::number(device.port()));
        // The state is checked with no event loop run in between, so the form cannot yet have
        // learned that the connection succeeded.
        form.bt_connectClick();
        QCOMPARE(form.WSocket1.state(), wsConnecting);
    }
    // The handler is called directly, because Qt does not support exceptions passing through its
    // signal delivery, as they would with click().
    QVERIFY_THROWS_EXCEPTION(Error, form.bt_getClick());
    // Holds for both rows: one link was closed from the start, the other is closed by the failing
    // send.
    QCOMPARE(form.WSocket1.state(), wsClosed);
    QCOMPARE(reportOf(form), report);
}

void tst_Requests::closeBySendIsReportedFirst()
{
    Device device(false);
    TForm1 form{std::make_unique<RecordingErrorDisplay>()};
    connectForm(form, device, false);

    // The device resets the connection before the window has heard of it.
    const linger reset{1, 0};
    ::setsockopt(static_cast<int>(device.stream->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                 sizeof reset);
    // With lingering on and a time of zero, closing the socket sends a reset instead of an orderly
    // end. The option has to be set first, while the descriptor is still valid.
    device.stream->abort();
    // The form's own descriptor, taken from the notifier that watches it.
    pollfd entry{static_cast<int>(form.WSocket1.findChild<QSocketNotifier *>()->socket()), POLLIN,
                 0};
    // Waits up to five seconds for the reset to reach the form's socket. Polling runs no Qt
    // events, so the form still believes it is connected when the button is clicked.
    QCOMPARE(::poll(&entry, 1, 5000), 1);

    form.bt_get->click();
    // The send itself discovers the closed link, so the closed event's lines precede the
    // request's. Unlike the failed sends above, this one raises no error and is reported. The
    // password field was left alone, hence the empty PW.
    QCOMPARE(reportOf(form), QStringLiteral("Message from Program: ** connection closed **\n"
                                            "Message from Program: ** start auto reconnect **\n"
                                            "GET /input?PW=&"));
    QCOMPARE(errorsOf(form), QStringList());
    QCOMPARE(form.WSocket1.state(), wsClosed);
    QCOMPARE(form.bt_connect->text(), QStringLiteral("connect"));
}

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(tst_Requests)
#include "tst_requests.moc"
