// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The window, offscreen, against a real karvex-sim process: driven through its controls as the
// operator drives it, checked through its lamps, displays and report, and against the device's
// own state read over a second session.

#include "conn_support.h"
#include "sim_process.h"
#include "tst_sim_support.h"

#include <QCheckBox>
#include <QRegularExpression>
#include <QtTest>

using karvex::TForm1;

namespace {

using Lamps = std::array<karvex::Lamp *, karvex::kChannelCount>;

// Holds '&', which the device must still read as part of the password.
const QString kPassword = QStringLiteral("s3c&et");

// A karvex-sim process on free ports of 127.0.0.1, with kPassword as its password.
class Device : public simtest::SimProcess
{
public:
    // The password is always kPassword, the one that outputs() and, by default, connectTo use, so
    // window and checks address the same device. Tests pass only the options that shape its
    // behaviour, such as the inputs or a fault.
    bool start(const QStringList &arguments)
    {
        return SimProcess::start(QStringList{"--quiet"} + arguments,
                                 simtest::withPassword(kPassword));
    }

    // The device's first reply to a request on a session of its own, without its terminator.
    QByteArray ask(const karvex::Request &request)
    {
        // Each call opens a fresh client over TCP, even when the window talks UDP, so the reply
        // read here cannot be one meant for the window. A failure comes back as plain text, which
        // makes the caller's QCOMPARE fail and print the reason.
        simtest::TcpClient client(tcpPort);
        if (!client.connected())
            return "no session";
        client.send(simtest::wire(request));
        if (!client.waitForReplies(1))
            return "no reply";
        return client.received.left(client.received.indexOf('\0'));
    }
    // Reads with the right password whatever the window was given, so a test can prove that a
    // denied request left the outputs alone.
    QByteArray outputs() { return ask(karvex::readAllOutputs(kPassword.toStdString())); }
};

// Binding to port 0 lets the system pick an unused port. The probe is closed before the number is
// handed out, since the port has to be free again for the window's own socket.
QString freeUdpPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0))
        qFatal("cannot find a free UDP port: %s", qPrintable(probe.errorString()));
    const quint16 port = probe.localPort();
    probe.close();
    return QString::number(port);
}

void typeInto(QLineEdit *entry, const QString &text)
{
    // Key clicks insert at the cursor, so text already in the entry would otherwise be joined with
    // the new text.
    entry->clear();
    QTest::keyClicks(entry, text);
}

void click(QWidget *control)
{
    QTest::mouseClick(control, Qt::LeftButton);
}

void press(karvex::Lamp *lamp, Qt::MouseButton button = Qt::LeftButton)
{
    QTest::mousePress(lamp, button);
    QTest::mouseRelease(lamp, button);
}

// The operator's open, typed into the connection group; true once the working groups are on.
bool connectTo(TForm1 &form, const Device &device, bool udp, const QString &password = kPassword)
{
    // Only UDP is selected here: a TCP run relies on a new form starting with TCP chosen.
    if (udp)
        click(form.rb_udp);
    typeInto(form.ed_ip, QStringLiteral("127.0.0.1"));
    typeInto(form.ed_port, QString::number(udp ? device.udpPort : device.tcpPort));
    if (udp)
        typeInto(form.ed_local, freeUdpPort());
    typeInto(form.ed_password, password);
    click(form.bt_connect);
    // Waits for the groups only, not for a good password: outputLampSwitchesDevice expects true
    // here even with a wrong one. False means the wait ran out.
    return QTest::qWaitFor([&] { return conntest::groupsEnabled(form); }, conntest::kWaitMs);
}

// The lamps as the device writes a mask, "001" for channel 0 alone.
QString shown(const Lamps &lamps)
{
    // Lamp i gives bit i, so lamps 3 and 11 lit make 0x008 | 0x800 and the text "808".
    int mask = 0;
    for (std::size_t i = 0; i < lamps.size(); ++i) {
        // Unlit adds nothing to the mask. A third colour returns a text that equals no mask, so
        // the comparison fails and names the cause.
        if (lamps[i]->color() == karvex::clLime)
            mask |= 1 << i;
        else if (lamps[i]->color() != karvex::clGreen)
            return QStringLiteral("a colour other than lit or unlit");
    }
    // Three hex digits cover the twelve channels. Padding and upper case match the device's own
    // form: lamps 0, 2, 5 and 7 give "0A5", not "a5".
    return QStringLiteral("%1").arg(mask, 3, 16, QChar(u'0')).toUpper();
}

// The error marker is the text colour of the clear button. Naming the Active group keeps the
// answer independent of whether the offscreen window is active at that moment.
bool markerRed(const TForm1 &form)
{
    return form.bt_clearerror->palette().color(QPalette::Active, QPalette::ButtonText) ==
           karvex::clRed;
}

int reportCount(TForm1 &form, const QRegularExpression &line)
{
    return int(conntest::reportOf(form).filter(line).size());
}

// Every request reported so far has had its reply, each reply being one terminated text.
bool allAnswered(TForm1 &form)
{
    // The report spells the terminator out as the four characters \x00, so the pattern below
    // escapes the backslash to match that text and not a null byte.
    static const QRegularExpression request(QStringLiteral("^GET /"));
    static const QRegularExpression reply(QStringLiteral("\\\\x00$"));
    // Also true while nothing has been asked (0 == 0), so a caller makes its request first and
    // then waits on this.
    return reportCount(form, request) == reportCount(form, reply);
}

constexpr int kWaitMs = conntest::kWaitMs;

} // namespace

// Qt Test runs each test slot once per row of its _data function. Each run starts its own device
// and form, so no output, counter or report line carries over. The device is declared before the
// form, so the form is destroyed first, while the process still exists.
class tst_e2e : public QObject
{
    Q_OBJECT

private slots:
    void connectPollAndDisconnect_data() { conntest::addProtocolRows(); }
    void connectPollAndDisconnect();
    void outputLampSwitchesDevice_data();
    void outputLampSwitchesDevice();
    void setAndGoRound_data() { conntest::addProtocolRows(); }
    void setAndGoRound();
    void counterReadAndCleared_data();
    void counterReadAndCleared();
    void loadErrorMarker_data() { conntest::addProtocolRows(); }
    void loadErrorMarker();
    void droppedSessionReopened();
    void coalescedAndSplitReplies_data();
    void coalescedAndSplitReplies();
};

void tst_e2e::connectPollAndDisconnect()
{
    QFETCH(bool, udp);
    Device device;
    // A fixed pattern gives the input lamps something to show while no output is on, so a mix-up
    // of the two lamp rows would be seen: 3C9 against 000.
    QVERIFY(device.start({"--inputs", "fixed", "--fixed-mask", "3c9"}));
    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    form.show();
    QCOMPARE(form.bt_connect->text(), QStringLiteral("connect"));
    QVERIFY(conntest::groupsDisabled(form));

    QVERIFY(connectTo(form, device, udp));
    QCOMPARE(form.bt_connect->text(), QStringLiteral("disconnect"));
    const QString port = QString::number(udp ? device.udpPort : device.tcpPort);
    QCOMPARE(form.StatusBar1->currentMessage(),
             QStringLiteral("connected to: 127.0.0.1  port: ") + port);

    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_in), QStringLiteral("3C9"), kWaitMs);
    QCOMPARE(shown(form.sh_led_out), QStringLiteral("000"));
    // The report must carry asterisks where the request carried the password.
    QVERIFY(conntest::reportOf(form).contains(QStringLiteral("GET /input?PW=******&")));

    click(form.bt_connect);
    // Compared without a retry: the operator's disconnect has to be complete when the click
    // returns.
    QCOMPARE(form.bt_connect->text(), QStringLiteral("connect"));
    QCOMPARE(form.StatusBar1->currentMessage(), QStringLiteral("no connection"));
    QVERIFY(conntest::groupsDisabled(form));
    const QStringList report = conntest::reportOf(form);
    QCOMPARE(report.last(), conntest::kClosedLine);
    // A close the operator asked for must not start the reconnect wait; droppedSessionReopened
    // covers the close that does.
    QVERIFY(!report.contains(conntest::kReconnectLine));
    // Closing leaves the lamps at the last state received; they are not cleared.
    QCOMPARE(shown(form.sh_led_in), QStringLiteral("3C9"));
    QCOMPARE(conntest::errorsOf(form), QStringList());
}

void tst_e2e::outputLampSwitchesDevice_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<bool>("rightPassword");
    QTest::newRow("tcp") << false << true;
    QTest::newRow("udp") << true << true;
    QTest::newRow("tcp, wrong password changes nothing") << false << false;
    QTest::newRow("udp, wrong password changes nothing") << true << false;
}

void tst_e2e::outputLampSwitchesDevice()
{
    QFETCH(bool, udp);
    QFETCH(bool, rightPassword);
    Device device;
    QVERIFY(device.start({"--inputs", "mirror"}));
    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    form.show();
    // "s3c" is kPassword up to its '&'. A password cut at that sign on both sides would make these
    // rows behave like the right one, so they also guard the escaping.
    QVERIFY(connectTo(form, device, udp, rightPassword ? kPassword : QStringLiteral("s3c")));

    press(form.sh_led_out[3]);
    if (!rightPassword) {
        // The lamps already read 000 before the press, so checking them at once would prove
        // nothing. The test waits for the refusal to arrive, then checks that nothing changed.
        QTRY_VERIFY_WITH_TIMEOUT(allAnswered(form), kWaitMs);
        QVERIFY(conntest::reportOf(form).contains(QStringLiteral("auth;denied\\x00")));
        QCOMPARE(shown(form.sh_led_out), QStringLiteral("000"));
        QCOMPARE(shown(form.sh_led_in), QStringLiteral("000"));
        QCOMPARE(device.outputs(), QByteArray("output;000"));
        return;
    }
    // The lamp waits for the device: it lights from the reply, and the mirrored inputs follow.
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_out), QStringLiteral("008"), kWaitMs);
    QCOMPARE(device.outputs(), QByteArray("output;008"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_in), QStringLiteral("008"), kWaitMs);

    press(form.sh_led_out[11]);
    // The first output stays on when the second is switched: 008 | 800 = 808.
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_out), QStringLiteral("808"), kWaitMs);
    // A lit lamp asks for off, whichever button presses it.
    press(form.sh_led_out[3], Qt::RightButton);
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_out), QStringLiteral("800"), kWaitMs);
    QCOMPARE(device.outputs(), QByteArray("output;800"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_in), QStringLiteral("800"), kWaitMs);
    QCOMPARE(conntest::errorsOf(form), QStringList());
}

void tst_e2e::setAndGoRound()
{
    QFETCH(bool, udp);
    Device device;
    QVERIFY(device.start({"--inputs", "mirror"}));
    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    form.show();
    QVERIFY(connectTo(form, device, udp));

    typeInto(form.ed_outputs, QStringLiteral("a5"));
    click(form.bt_set);
    // Two lower-case digits go in and three upper-case ones come back: a5 becomes 0A5.
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_out), QStringLiteral("0A5"), kWaitMs);
    QCOMPARE(device.outputs(), QByteArray("output;0A5"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_in), QStringLiteral("0A5"), kWaitMs);

    // The device's answers to the steps, one report line each however the reads fell.
    static const QRegularExpression oneOn(
        QStringLiteral("^output;(001|002|004|008|010|020|040|080|100|200|400|800)\\\\x00$"));
    // Reads the report afresh on each call. Only masks with a single bit match, so the 0A5 reply
    // from the set above is not taken for a step.
    const auto steps = [&] { return conntest::reportOf(form).filter(oneOn); };

    typeInto(form.ed_goround, QStringLiteral("100"));
    click(form.bt_applyinterval);
    // Applying rewrites the entry: 100 is too short an interval and comes back as 150.
    QCOMPARE(form.ed_goround->text(), QStringLiteral("150"));
    click(form.cb_goround);
    QTRY_VERIFY_WITH_TIMEOUT(steps().size() >= 5, kWaitMs);
    click(form.cb_goround);
    // A step may still be on its way when going round is switched off. Its reply must be in before
    // the list is read, or the lamps and the device could be one step ahead of it.
    QTRY_VERIFY_WITH_TIMEOUT(allAnswered(form), kWaitMs);

    // One output at a time, each step the next channel, and the lamps show the last one.
    const QStringList seen = steps();
    for (qsizetype i = 1; i < seen.size(); ++i) {
        // "output;" is seven characters long, so the mask starts at index 7.
        const uint before = seen.at(i - 1).mid(7, 3).toUInt(nullptr, 16);
        const uint after = seen.at(i).mid(7, 3).toUInt(nullptr, 16);
        // Doubling the mask moves to the next channel, 008 to 010, and 800 wraps to 001. The
        // starting channel is left open.
        QVERIFY2(after == (before == 0x800 ? 1u : before << 1), qPrintable(seen.join(u' ')));
    }
    const QString last = seen.last().mid(7, 3);
    QCOMPARE(shown(form.sh_led_out), last);
    QCOMPARE(device.outputs(), "output;" + last.toLatin1());
    QCOMPARE(conntest::errorsOf(form), QStringList());
}

void tst_e2e::counterReadAndCleared_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<int>("channel");
    QTest::newRow("tcp, counter 3") << false << 3;
    QTest::newRow("udp, counter 11") << true << 11;
}

void tst_e2e::counterReadAndCleared()
{
    QFETCH(bool, udp);
    QFETCH(int, channel);
    const auto n = std::size_t(channel);
    // The mask with only this channel on: 3 gives "008" and 11 gives "800".
    const QString on = QStringLiteral("%1").arg(1 << channel, 3, 16, QChar(u'0'));
    Device device;
    QVERIFY(device.start({"--inputs", "mirror"}));
    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    form.show();
    QVERIFY(connectTo(form, device, udp));

    // With the inputs mirroring the outputs, each switch-on is a rising edge of the input.
    const auto edges = [&](int count) {
        // Switching everything off first makes the following switch-on an edge even when the
        // output was left on, as it is before the later edges(1). A count of 2 sends 0, on, 0, on.
        for (int i = 0; i < count; ++i) {
            for (const QString &mask : {QStringLiteral("0"), on}) {
                typeInto(form.ed_outputs, mask);
                click(form.bt_set);
            }
        }
    };
    edges(2);
    click(form.bt_counter[n]);
    QTRY_COMPARE_WITH_TIMEOUT(form.pa_counter[n]->text(), QStringLiteral("2"), kWaitMs);
    // The reply must fill its own panel only. The remainder makes channel 0 the neighbour of
    // channel 11.
    QCOMPARE(form.pa_counter[(n + 1) % karvex::kChannelCount]->text(), QString());

    click(form.pa_counter[n]);
    QTRY_COMPARE_WITH_TIMEOUT(form.pa_counter[n]->text(), QStringLiteral("0"), kWaitMs);
    // Asking the device shows that its counter was cleared, not just the text in the panel.
    QCOMPARE(device.ask(karvex::readCounter(unsigned(channel), kPassword.toStdString())),
             QByteArrayLiteral("counter") + QByteArray::number(channel) + ";0");

    edges(1);
    click(form.bt_counter[n]);
    // Counting resumes from zero: a counter that had kept its two edges would show 3.
    QTRY_COMPARE_WITH_TIMEOUT(form.pa_counter[n]->text(), QStringLiteral("1"), kWaitMs);
    QCOMPARE(conntest::errorsOf(form), QStringList());
}

void tst_e2e::loadErrorMarker()
{
    QFETCH(bool, udp);
    Device device;
    // Two outputs may be on together; the third brings the load error.
    QVERIFY(device.start({"--inputs", "mirror", "--max-on", "2"}));
    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    form.show();
    QVERIFY(connectTo(form, device, udp));

    press(form.sh_led_out[0]);
    press(form.sh_led_out[1]);
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_out), QStringLiteral("003"), kWaitMs);
    QVERIFY(!markerRed(form));
    press(form.sh_led_out[2]);
    QTRY_VERIFY_WITH_TIMEOUT(markerRed(form), kWaitMs);
    // The error does not undo the switch: all three lamps are lit, and already so when the marker
    // turns red.
    QCOMPARE(shown(form.sh_led_out), QStringLiteral("007"));

    // The marker turns back at once; the device's clear switches every output off.
    click(form.bt_clearerror);
    QVERIFY(!markerRed(form));
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_out), QStringLiteral("000"), kWaitMs);
    QCOMPARE(device.outputs(), QByteArray("output;000"));

    // Polls answered after the clear bring no error with them.
    static const QRegularExpression clearInputs(QStringLiteral("^input;000\\\\x00$"));
    QTRY_VERIFY_WITH_TIMEOUT(reportCount(form, clearInputs) >= 2, kWaitMs);
    QVERIFY(!markerRed(form));
    QCOMPARE(shown(form.sh_led_in), QStringLiteral("000"));
    QCOMPARE(conntest::errorsOf(form), QStringList());
}

void tst_e2e::droppedSessionReopened()
{
    constexpr int kDropAfter = 10;
    Device device;
    QVERIFY(device.start({"--inputs", "mirror", "--drop-after", QString::number(kDropAfter)}));
    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    form.show();
    QVERIFY(connectTo(form, device, false));

    press(form.sh_led_out[0]);
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_out), QStringLiteral("001"), kWaitMs);
    // The drop count also bounds the clicks, enough to reach it even without the poll. The loop
    // ends early once the groups go off, as the session is then gone.
    for (int i = 0; i < kDropAfter && form.gb_set->isEnabled(); ++i)
        click(form.bt_get);
    QTRY_COMPARE_WITH_TIMEOUT(form.bt_connect->text(), QStringLiteral("connect"), kWaitMs);
    QVERIFY(conntest::groupsDisabled(form));
    QCOMPARE(form.StatusBar1->currentMessage(), QStringLiteral("no connection"));
    const QStringList report = conntest::reportOf(form);
    QVERIFY(report.contains(conntest::kClosedLine));
    // Unlike a disconnect by the operator, a drop ends the report with the reconnect line.
    QCOMPARE(report.last(), conntest::kReconnectLine);
    QCOMPARE(shown(form.sh_led_in), QStringLiteral("001"));

    // The device changes while the window waits; the reopened session must show it.
    QCOMPARE(device.ask(karvex::setAllOutputs(kPassword.toStdString(), "f0")),
             QByteArray("output;0F0"));

    // The window reopens the session by itself after a pause, hence the longer limit.
    QTRY_COMPARE_WITH_TIMEOUT(form.ed_reconnectcounter->text(), QStringLiteral("1"),
                              conntest::kReconnectWaitMs);
    QCOMPARE(form.bt_connect->text(), QStringLiteral("disconnect"));
    QTRY_VERIFY_WITH_TIMEOUT(conntest::groupsEnabled(form), kWaitMs);
    QCOMPARE(form.StatusBar1->currentMessage(), conntest::connectedText(form));
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_in), QStringLiteral("0F0"), kWaitMs);
    // Only the inputs are polled, so the output lamps keep 001 from before the drop until
    // bt_getout asks for the outputs.
    QCOMPARE(shown(form.sh_led_out), QStringLiteral("001"));
    click(form.bt_getout);
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_out), QStringLiteral("0F0"), kWaitMs);
    QCOMPARE(form.ed_reconnectcounter->text(), QStringLiteral("1"));
    QCOMPARE(conntest::errorsOf(form), QStringList());
}

void tst_e2e::coalescedAndSplitReplies_data()
{
    // Splitting has TCP rows only: a stream may break a reply anywhere, while a datagram is read
    // whole.
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QStringList>("faults");
    QTest::newRow("tcp, two replies in one read") << false << QStringList{"--coalesce"};
    QTest::newRow("udp, two replies in one datagram") << true << QStringList{"--coalesce"};
    QTest::newRow("tcp, two replies split over two reads")
        << false << QStringList{"--coalesce", "--split"};
    QTest::newRow("tcp, each reply split over two reads") << false << QStringList{"--split"};
}

void tst_e2e::coalescedAndSplitReplies()
{
    QFETCH(bool, udp);
    QFETCH(QStringList, faults);
    Device device;
    QVERIFY(device.start(QStringList{"--inputs", "fixed", "--fixed-mask", "a5a"} + faults));
    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    form.show();
    QVERIFY(connectTo(form, device, udp));
    QTRY_COMPARE_WITH_TIMEOUT(shown(form.sh_led_in), QStringLiteral("A5A"), kWaitMs);

    // Without the poll the pairs are known: each output reply goes out with an inputs reply,
    // the longer one first.
    click(form.cb_autoinp);
    // Polls still open must be answered first, or one of their replies could pair with the first
    // output reply below.
    QTRY_VERIFY_WITH_TIMEOUT(allAnswered(form), kWaitMs);
    // Each pair is checked on its own: a later reply must not mend what an earlier one broke.
    for (const auto &[channel, outputs] : {std::pair{1u, "002"}, std::pair{4u, "012"}}) {
        // Channel 1 gives 002; channel 4 then adds 010, giving 012.
        press(form.sh_led_out[channel]);
        click(form.bt_get);
        QTRY_VERIFY_WITH_TIMEOUT(allAnswered(form), kWaitMs);
        QCOMPARE(shown(form.sh_led_out), QString::fromLatin1(outputs));
        QCOMPARE(shown(form.sh_led_in), QStringLiteral("A5A"));
    }
    QCOMPARE(device.outputs(), QByteArray("output;012"));
    // A counter reply cut after "count" must not read as a load error ("er3;0").
    click(form.bt_counter[3]);
    // Fixed inputs have no edges, so the count is 0. The panel starts empty, so the "0" can only
    // come from a reply read whole.
    QTRY_COMPARE_WITH_TIMEOUT(form.pa_counter[3]->text(), QStringLiteral("0"), kWaitMs);
    QVERIFY(form.bt_clearerror->palette().color(QPalette::Active, QPalette::ButtonText) !=
            karvex::clRed);
    QCOMPARE(conntest::errorsOf(form), QStringList());
}

// The test class is declared in this source file, so its moc output has to be included here for
// the slots to be found.
QTEST_MAIN(tst_e2e)
#include "tst_e2e.moc"
