// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "karvex.h"
#include "look_support.h"
#include "raw_peer.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHostAddress>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <csignal>
#include <memory>

using karvex::TForm1;

namespace {

// Builds the main window with a recording error display and drives it from inside: bytes go in
// through readText, and the lamps, counter captions, error marker and report are read back. A
// Panel carries the expected indicator state from the data rows to the comparison, and setPanel
// puts the window into a known state first. Report lines are buffered, so reportLines flushes them
// before it reads the text area. Other tests compare what is on the screen with a fresh drawing,
// walk the keyboard focus, work the modal error boxes and send signals to the built program.
std::unique_ptr<karvex::RecordingErrorDisplay> recorder()
{
    return std::make_unique<karvex::RecordingErrorDisplay>();
}

// A reply as the device sends it: the text and its one-byte terminator.
QByteArray reply(const char *text)
{
    // The constructor stops at the first zero byte, so the terminator has to be appended by
    // itself. Rows that test a missing terminator pass a plain QByteArray instead.
    QByteArray bytes(text);
    bytes.append('\0');
    return bytes;
}

// The report line of a text that holds no control byte but zero bytes.
QString lineOf(const QByteArray &text)
{
    // The zero byte becomes four visible characters, so "x;1" with its terminator gives x;1\x00.
    // Other control bytes pass unchanged, and rows that hold them spell out their lines.
    return QString::fromLatin1(text).replace(QChar(0), QStringLiteral("\\x00"));
}

// The lamps as a mask; -1 when a lamp holds a colour other than the two a lamp may take.
int litMask(const std::array<karvex::Lamp *, karvex::kChannelCount> &lamps)
{
    int mask = 0;
    for (std::size_t i = 0; i < lamps.size(); ++i) {
        // Bit i stands for channel i: lamps 0 and 5 lit give 0x021.
        if (lamps[i]->color() == karvex::clLime)
            mask |= 1 << i;
        else if (lamps[i]->color() != karvex::clGreen)
            return -1;
    }
    return mask;
}

QString hex(int mask)
{
    // Three upper-case digits, so 0xF0 reads 0F0 when a comparison fails. A negative mask becomes
    // words, which match no expected mask.
    return mask < 0 ? QStringLiteral("a colour other than lit or unlit")
                    : QStringLiteral("%1").arg(mask, 3, 16, QChar(u'0')).toUpper();
}

// The indicator panel: the device's state as the window shows it.
struct Panel
{
    // The starting values differ from anything a cleared window shows: inputs 4 to 7 and outputs 0
    // to 3 lit, and "-" as each caption. A reply that wrongly clears or sets something therefore
    // shows up.
    int inputs = 0x0F0;
    int outputs = 0x00F;
    QStringList counters = QStringList(12, QStringLiteral("-"));
    bool error = false;
};

void setPanel(TForm1 &form, const Panel &panel)
{
    // Sets the lamps and the captions only. The error field is not applied, so a form starts
    // without the marker and error serves as an expectation.
    for (std::size_t i = 0; i < karvex::kChannelCount; ++i) {
        form.sh_led_in[i]->setLit(panel.inputs & (1 << i));
        form.sh_led_out[i]->setLit(panel.outputs & (1 << i));
        form.pa_counter[i]->setText(panel.counters.at(qsizetype(i)));
    }
}

QStringList counterCaptions(const TForm1 &form)
{
    QStringList captions;
    for (const auto *display : form.pa_counter)
        captions.append(display->text());
    return captions;
}

QColor markerColor(const TForm1 &form)
{
    // The load error is shown by the colour of the button's text. The active colour group is named
    // outright, so the answer does not depend on whether the window is active or the button
    // enabled.
    return form.bt_clearerror->palette().color(QPalette::Active, QPalette::ButtonText);
}

QStringList reportLines(TForm1 &form)
{
    // Lines wait in a buffer until an event-loop pass, so without the flush the area would look
    // empty right after readText.
    form.flushReport();
    QStringList lines;
    for (QTextBlock block = form.Memo1->document()->begin(); block.isValid(); block = block.next())
        lines.append(block.text());
    // A report whose one line is empty reads as no lines too.
    if (lines == QStringList{QString()})
        lines.clear(); // an empty area still holds one empty block
    return lines;
}

Panel inputs(int mask)
{
    // The helpers from here to loadError each change one thing and leave the rest as primed:
    // inputs(0xFFF) still expects outputs 00F and "-" on the counters.
    Panel panel;
    panel.inputs = mask;
    return panel;
}

Panel outputs(int mask)
{
    Panel panel;
    panel.outputs = mask;
    return panel;
}

Panel counter(int channel, const QString &caption)
{
    Panel panel;
    // The channel must be 0 to 11, as the list holds twelve captions.
    panel.counters[channel] = caption;
    return panel;
}

Panel loadError()
{
    Panel panel;
    panel.error = true;
    return panel;
}

// Whether the process catches the signal yet: its handler is in place once it does.
bool catchesSignal(qint64 pid, int signal)
{
    // Reads the process's state from Linux's /proc. An unreadable file counts as "not yet", so a
    // caller can go on polling while the process starts.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The field is a hexadecimal mask in which signal n has bit n - 1: SIGTERM is 15, so its
        // bit is 14, or 0x4000.
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

QString controlText(const QWidget *control)
{
    // QAbstractButton covers push buttons, check boxes and radio buttons alike.
    if (const auto *button = qobject_cast<const QAbstractButton *>(control))
        return button->text();
    if (const auto *edit = qobject_cast<const QLineEdit *>(control))
        return edit->text();
    if (const auto *label = qobject_cast<const QLabel *>(control))
        return label->text();
    if (const auto *group = qobject_cast<const QGroupBox *>(control))
        return group->title();
    if (const auto *panel = qobject_cast<const karvex::CaptionPanel *>(control))
        return panel->caption();
    if (const auto *memo = qobject_cast<const QPlainTextEdit *>(control))
        return memo->toPlainText();
    if (const auto *status = qobject_cast<const QStatusBar *>(control))
        return status->currentMessage();
    // A control of none of these kinds has an empty text, which is what its row must then expect.
    return {};
}

} // namespace

// Lets a Panel be the type of a data column and be fetched from it. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Panel)

class tst_Window : public QObject
{
    Q_OBJECT

private slots:
    void startStates_data();
    void startStates();
    void startDetails();
    void unnamedLabels();
    void lookupByName_data();
    void lookupByName();
    void everyIndicatorResolvesByItsName();
    void replies_data();
    void replies();
    void udpStrangerLeavesNoReportLine();
    void shownLampsFollowReplies_data();
    void shownLampsFollowReplies();
    void shownGroupsFollowTheirControls();
    void reportRendering_data();
    void reportRendering();
    void reportOffStillReads();
    void reportKeepsTheNewestLines();
    void focusOrder_data();
    void focusOrder();
    void tcpUdpExclusive();
    void handlerErrorsReachTheDisplay();
    void oneMessageBoxAtATime();
    void programQuitsOnSignal_data();
    void programQuitsOnSignal();
};

// --- start states -------------------------------------------------------------------------

void tst_Window::startStates_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("usable"); // enabled, its group included
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<int>("checked"); // -1: not a check box or radio button

    // The control's name doubles as the row's name, so a failure says which control it was. The
    // defaults fit a visible control that cannot be checked.
    const auto row = [](const QString &name, const char *kind, const QString &text, bool usable,
                        bool hidden = false, int checked = -1) {
        QTest::newRow(qPrintable(name))
            << name << QString::fromLatin1(kind) << text << usable << hidden << checked;
    };
    row("pa_karvex", "karvex::CaptionPanel", "Karvex 12x Digital", false);
    row("StatusBar1", "QStatusBar", "", true);
    row("gb_connection", "QGroupBox", "Connection Parameter", true);
    row("gb_counter", "QGroupBox", "Counter           Reset           ", false);
    row("Memo1", "QPlainTextEdit", "", true);
    row("gb_set", "QGroupBox", "set and get", false);

    // The lamps are listed as unusable because the panel around them is disabled until a session
    // opens.
    for (int i = 0; i < 12; ++i) {
        row(QStringLiteral("sh_led_in%1").arg(i), "karvex::Lamp", "", false);
        row(QStringLiteral("sh_led_out%1").arg(i), "karvex::Lamp", "", false);
    }
    row("Panel2", "karvex::CaptionPanel", "Karvex 12xDigital", false);
    row("Label25", "QLabel", "Inputs", false);
    row("Label26", "QLabel", "Outputs", false);

    // The window starts with TCP chosen, so the label and field for the local port are present but
    // hidden.
    row("lb_local", "QLabel", "Local:", true, true);
    row("rb_tcp", "QRadioButton", "TCP", true, false, 1);
    row("rb_udp", "QRadioButton", "UDP", true, false, 0);
    row("ed_ip", "QLineEdit", "", true);
    row("ed_port", "QLineEdit", "80", true);
    row("ed_password", "QLineEdit", "", true);
    row("ed_local", "QLineEdit", "42279", true, true);
    row("bt_connect", "QPushButton", "connect", true);
    row("cb_autoreconnect", "QCheckBox", "auto reconnect", true, false, 1);
    row("ed_reconnectcounter", "QLineEdit", "", true);

    // Captions run from "get 0" to "get 11"; the counter displays start empty, not at 0.
    for (int n = 0; n < 12; ++n) {
        row(QStringLiteral("bt_counter%1").arg(n), "QPushButton", QStringLiteral("get %1").arg(n),
            false);
        row(QStringLiteral("pa_counter%1").arg(n), "karvex::CounterDisplay", "", false);
    }

    // These controls are unusable through their group gb_set, whatever their own check state:
    // cb_autoinp is checked here and still disabled.
    row("bt_get", "QPushButton", "get all inputs", false);
    row("bt_getout", "QPushButton", "get all outputs", false);
    row("cb_autoinp", "QCheckBox", "auto", false, false, 1);
    row("bt_set", "QPushButton", "set", false);
    row("ed_outputs", "QLineEdit", "fff", false);
    row("bt_clearerror", "QPushButton", "clear load error", false);
    row("cb_goround", "QCheckBox", "go round", false, false, 0);
    row("ed_goround", "QLineEdit", "500", false);
    row("bt_applyinterval", "QPushButton", "set interval to", false);
    row("bt_clearreport", "QPushButton", "clear report", false);
    row("cb_report", "QCheckBox", "report", false, false, 1);
    row("Label31", "QLabel", "ms", false);
}

void tst_Window::startStates()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(bool, usable);
    QFETCH(bool, hidden);
    QFETCH(int, checked);

    TForm1 form{recorder()};
    QWidget *control = form.findControl(name);
    QVERIFY2(control, qPrintable(name));
    QCOMPARE(control->objectName(), name);
    // Compares by class name, namespace included, and accepts a class derived from the named one.
    QVERIFY2(control->inherits(qPrintable(kind)), control->metaObject()->className());
    QCOMPARE(controlText(control), text);
    // isEnabled is false as soon as a parent is disabled, which is how a group's state reaches the
    // rows of its controls.
    QCOMPARE(control->isEnabled(), usable);
    // The form is never shown here, so isVisible would be false throughout; isHidden tells whether
    // the control was hidden on purpose.
    QCOMPARE(control->isHidden(), hidden);
    const auto *button = qobject_cast<QAbstractButton *>(control);
    // Both branches check the column: a checkable control yields 0 or 1, so a row that leaves its
    // state at -1 fails, and so does a state given for a control that has none.
    if (button && button->isCheckable())
        QCOMPARE(button->isChecked() ? 1 : 0, checked);
    else
        QCOMPARE(checked, -1);
}

void tst_Window::startDetails()
{
    TForm1 form{recorder()};
    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(int(karvex::max_io), 11);

    QCOMPARE(litMask(form.sh_led_in), 0);
    QCOMPARE(litMask(form.sh_led_out), 0);
    QCOMPARE(counterCaptions(form), QStringList(12, QString()));
    // Without an error the marker takes the window's ordinary text colour.
    QCOMPARE(markerColor(form), form.palette().color(QPalette::Active, QPalette::WindowText));
    // Guards the reply tests, which detect the error by this red: a palette whose normal text had
    // the same colour would make them meaningless.
    QVERIFY(markerColor(form) != karvex::clRed);

    QCOMPARE(form.ed_password->echoMode(), QLineEdit::Password);
    QCOMPARE(form.ed_outputs->maxLength(), 8);
    QVERIFY(!form.ed_reconnectcounter->isReadOnly());
    QVERIFY(!form.Memo1->isReadOnly());

    // Timer1 runs from the start, before any session, at the 500 that ed_goround also shows.
    // Timer2 has its interval ready but does not run yet.
    QCOMPARE(form.Timer1.interval(), 500);
    QVERIFY(form.Timer1.isActive());
    QCOMPARE(form.Timer2.interval(), 3000);
    QVERIFY(!form.Timer2.isActive());
    QCOMPARE(form.WSocket1.state(), karvex::wsClosed);
}

void tst_Window::unnamedLabels()
{
    TForm1 form{recorder()};
    QStringList connectionLabels;
    // These labels cannot be found by name, so the test looks for their texts among the labels at
    // any depth inside the group.
    for (const QLabel *label : form.gb_connection->findChildren<QLabel *>())
        connectionLabels.append(label->text());
    for (const char *text : {"Protocol:", "IP address:", "Port:", "Password:"})
        QVERIFY2(connectionLabels.contains(QLatin1String(text)), text);

    // One number above each input lamp and one below each output lamp.
    QStringList numbers;
    // Only labels placed directly on the panel count, so the ones nested in another widget cannot
    // upset the numbers.
    for (const QLabel *label : form.pa_karvex->findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
        numbers.append(label->text());
    // Two of each number: a missing one in either row gives 1, a doubled one gives 3.
    for (int i = 0; i < 12; ++i)
        QCOMPARE(numbers.count(QString::number(i)), 2);
}

// --- lookup by name -----------------------------------------------------------------------

void tst_Window::lookupByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("found"); // the control's own name; empty for none

    const auto row = [](const char *what, const QString &name, const char *found) {
        QTest::newRow(what) << name << QString::fromLatin1(found);
    };
    // Hits: ASCII case is ignored, and nesting, a disabled group or a hidden control do not
    // matter. The found name is the control's own spelling, not the one asked for.
    row("exact", "sh_led_in7", "sh_led_in7");
    row("upper case", "SH_LED_IN7", "sh_led_in7");
    row("mixed case, two digits", "Sh_Led_Out11", "sh_led_out11");
    row("counter 0", "pa_counter0", "pa_counter0");
    row("counter 11, upper case", "PA_COUNTER11", "pa_counter11");
    row("lower case of Memo1", "memo1", "Memo1");
    row("three levels down", "label25", "Label25");
    row("inside a disabled group", "LABEL31", "Label31");
    row("hidden control", "ed_local", "ed_local");
    row("status line", "statusbar1", "StatusBar1");

    // Misses from here on: apart from letter case a name must match in full, so channel 12, a bare
    // prefix, 07 for 7 and stray blanks all find nothing.
    row("counter 12", "pa_counter12", "");
    row("input lamp 12", "sh_led_in12", "");
    row("get button 12", "bt_counter12", "");
    row("prefix alone", "sh_led_in", "");
    row("prefix and a non-digit", "sh_led_inx", "");
    row("leading zero", "sh_led_in07", "");
    row("negative channel", "sh_led_in-1", "");
    row("leading blank", " sh_led_in1", "");
    row("trailing blank", "sh_led_in1 ", "");
    row("trailing zero byte", QStringLiteral("sh_led_in1") + QChar(0), "");
    row("empty", "", "");
    // Only ASCII letters fold: the Kelvin sign is no 'k'.
    row("Kelvin sign", QStringLiteral("pa_\u212Aarvex"), "");
    // The viewport inside a scroll area, such as the report's, carries this name by itself; the
    // lookup must not hand it out as one of the window's controls.
    row("the toolkit's own inner widget", "qt_scrollarea_viewport", "");
}

void tst_Window::lookupByName()
{
    QFETCH(QString, name);
    QFETCH(QString, found);
    TForm1 form{recorder()};
    QWidget *control = form.findControl(name);
    if (found.isEmpty()) {
        // A miss is a null pointer, so callers of findControl have to test the result.
        QCOMPARE(control, nullptr);
    } else {
        QVERIFY(control);
        QCOMPARE(control->objectName(), found);
    }
}

void tst_Window::everyIndicatorResolvesByItsName()
{
    TForm1 form{recorder()};
    // Compares pointers, not names: an array filled in the wrong order would pass a check by name
    // alone, yet light the wrong lamp for a reply.
    for (std::size_t i = 0; i < karvex::kChannelCount; ++i) {
        const QString n = QString::number(i);
        QCOMPARE(form.findControl("sh_led_in" + n), form.sh_led_in[i]);
        QCOMPARE(form.findControl("sh_led_out" + n), form.sh_led_out[i]);
        QCOMPARE(form.findControl("pa_counter" + n), form.pa_counter[i]);
        QCOMPARE(form.findControl("bt_counter" + n), form.bt_counter[i]);
    }
}

// --- replies ------------------------------------------------------------------------------

void tst_Window::replies_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<Panel>("start");
    QTest::addColumn<Panel>("expected");
    QTest::addColumn<QStringList>("lines");

    // Every row starts from inputs 0F0, outputs 00F and "-" on every counter display, so that
    // a reply that changes nothing shows it.
    const auto row = [](const char *name, const QByteArray &received, const Panel &expected,
                        const Panel &start = {}, QStringList lines = {}) {
        // Without given lines a row expects its bytes as a single report line. Rows with several
        // replies, or with control bytes other than zero, must list their lines.
        if (lines.isEmpty())
            lines = QStringList{lineOf(received)};
        QTest::newRow(name) << received << start << expected << lines;
    };
    // Equal to the default start, so expecting it means that the reply changed no indicator.
    const Panel primed;

    // All inputs, all outputs.
    row("input;FFF", reply("input;FFF"), inputs(0xFFF));
    row("input;fff, lower case", reply("input;fff"), inputs(0xFFF));
    row("input;001", reply("input;001"), inputs(0x001));
    row("input;F0F", reply("input;F0F"), inputs(0xF0F));
    row("input;0", reply("input;0"), inputs(0));
    // An empty value counts as 0 and clears the lamps, unlike a value that is not a number, which
    // leaves them as they were.
    row("input, empty value", reply("input;"), inputs(0));
    row("input;FFFFFF, high bits unused", reply("input;FFFFFF"), inputs(0xFFF));
    // The digits kept are 23456789, and of those the low 12 bits, 789, reach the lamps.
    row("input, nine digits keep the lowest eight", reply("input;123456789"), inputs(0x789));
    // One bad digit spoils the whole value: the 12 in front of the G is not used.
    row("input, not a number", reply("input;12G"), primed);
    row("input, value on", reply("input;on"), primed);
    row("output;800", reply("output;800"), outputs(0x800));
    row("output;00a, lower case", reply("output;00a"), outputs(0x00A));
    // The first letter decides for outputs; 040 lights output 6 alone.
    row("any name beginning with o", reply("o;040"), outputs(0x040));
    row("output, not a number", reply("output;8 0"), primed);

    // One input.
    row("input5;on", reply("input5;on"), inputs(0x020), inputs(0));
    // Starts with the inputs dark, because lamp 5 is already lit in the default 0F0 and the reply
    // would change nothing.
    row("input5;On", reply("input5;On"), inputs(0x020), inputs(0));
    // Lamp 5 is bit 020, so 0F0 becomes 0D0 and the other lamps keep their state.
    row("input5;off", reply("input5;off"), inputs(0x0D0));
    // Only "on", in any letter case, lights the lamp; another value, 1 and the empty one included,
    // turns it off.
    row("input5, any other value", reply("input5;1"), inputs(0x0D0));
    row("input4, empty value", reply("input4;"), inputs(0x0E0));
    // Two digits are read as one channel: 800 is added to 0F0, giving 8F0.
    row("input11;ON", reply("input11;ON"), inputs(0x8F0));
    row("input0;on", reply("input0;on"), inputs(0x0F1));

    // Counters.
    row("counter3;123", reply("counter3;123"), counter(3, "123"));
    row("counter11;7", reply("counter11;7"), counter(11, "7"));
    // Captions are shown in upper case and need not be numbers.
    row("counter1;abc", reply("counter1;abc"), counter(1, "ABC"));
    row("counter0, empty value", reply("counter0;"), counter(0, ""));
    // The name needs only the c, the length of "counter5" and a digit at its end; the letters
    // between are not compared.
    row("any c name of length 8", reply("cxxxxxx5;9"), counter(5, "9"));

    // Load error.
    row("error;1", reply("error;1"), loadError());
    row("bare e, empty value", reply("e;"), loadError());
    row("e name, any value", reply("err;anything"), loadError());

    // Fields and terminator.
    row("leading fields ignored", reply("10.0.0.5;input;0F"), inputs(0x00F));
    // Of these nine fields only "output" and "0F0" are used, whatever stands before them.
    row("more than five ; take the last two", reply("a;b;c;d;e;f;g;output;0F0"), outputs(0x0F0));
    // The last character is dropped as the terminator without a look at what it is, so FFF is read
    // as FF and gives 0FF.
    row("no terminator loses a value character", QByteArray("input;FFF"), inputs(0x0FF));

    // Misses that change nothing but the report.
    for (const char *miss :
         {"counter12;5", "counter99;5", "counter;5",  "counterX;5", "counter03;5", "counter 3;5",
          "inputX;on",   "input12;on",  "input05;on", "input 5;on", "input123;on", ";FFF",
          "a;;FFF",      "INPUT;FFF",   "OUTPUT;FFF", "Counter3;1", "ERROR;1",     "inputFFF",
          "x;FFF",       "status;ok",   "5;FFF"})
        row(miss, reply(miss), primed);

    // Several replies in one read: cut after every zero byte, each its own line.
    const QByteArray z(1, '\0');
    Panel allOff;
    // Lamp 5 starts lit, so a row can tell whether "input5;off" was carried out as a reply of its
    // own.
    allOff.inputs = 0x020;
    allOff.outputs = 0;
    Panel allInputs = allOff;
    allInputs.inputs = 0xFFF;
    row("input5;off, input;FFF lights the inputs", "input5;off" + z + "input;FFF" + z, allInputs,
        allOff, {"input5;off\\x00", "input;FFF\\x00"});
    Panel both = inputs(0x001);
    both.outputs = 0x800;
    row("inputs and outputs", "input;001" + z + "output;800" + z, both, primed,
        {"input;001\\x00", "output;800\\x00"});
    Panel counters = counter(1, "5");
    counters.counters[2] = "6";
    row("two counters", "counter1;5" + z + "counter2;6" + z, counters, primed,
        {"counter1;5\\x00", "counter2;6\\x00"});
    // A first piece whose name is a digit matches nothing, and the reply after it is still read on
    // its own.
    row("a value beginning with a digit", "5;1" + z + "input;00F" + z, inputs(0x00F), primed,
        {"5;1\\x00", "input;00F\\x00"});
    // An unknown reply in the middle changes no indicator and does not stop the ones behind it.
    row("a miss between two replies", "input;FFF" + z + "x;1" + z + "counter4;2" + z,
        [] {
            Panel p = inputs(0xFFF);
            p.counters[4] = "2";
            return p;
        }(),
        primed, {"input;FFF\\x00", "x;1\\x00", "counter4;2\\x00"});
    // The first reply turns lamp 5 off; the unterminated one then loses its last F and sets 0FF.
    // The report still shows the piece in full.
    row("last piece without terminator", "input5;off" + z + "input;FFF", inputs(0x0FF), primed,
        {"input5;off\\x00", "input;FFF"});
    // The extra zero byte is a piece of its own: it changes nothing but gets its report line.
    row("stray zero byte", "counter1;9" + z + z, counter(1, "9"), primed,
        {"counter1;9\\x00", "\\x00"});
    // Other terminators leave one text, read as one reply: its name is "off\ninput".
    Panel allOutputs = allOff;
    allOutputs.outputs = 0xFFF;
    // The last two fields are "off\ninput" and "FFF", the final line feed being dropped as
    // terminator. That name begins with o, so the outputs become FFF while input 5 stays lit.
    row("no zero byte inside: one text", "input5;off\ninput;FFF\n", allOutputs, allOff,
        {"input5;off\\x0Ainput;FFF\\x0A"});
}

void tst_Window::replies()
{
    QFETCH(QByteArray, received);
    QFETCH(Panel, start);
    QFETCH(Panel, expected);
    QFETCH(QStringList, lines);

    TForm1 form{recorder()};
    setPanel(form, start);
    // The conversion keeps zero bytes inside the text, which the rows with several replies depend
    // on.
    form.readText(received.toStdString());

    // Compared as text, so that a failure prints masks such as 0F0 instead of decimal numbers.
    QCOMPARE(hex(litMask(form.sh_led_in)), hex(expected.inputs));
    QCOMPARE(hex(litMask(form.sh_led_out)), hex(expected.outputs));
    QCOMPARE(counterCaptions(form), expected.counters);
    QCOMPARE(markerColor(form) == karvex::clRed, expected.error);
    QCOMPARE(reportLines(form), lines);
}

// A datagram from anyone but the device is no reply: it reaches neither the lamps nor the report.
void tst_Window::udpStrangerLeavesNoReportLine()
{
    QUdpSocket device;
    QUdpSocket other;
    QVERIFY(device.bind(QHostAddress::LocalHost, 0));
    // On Linux the whole 127 block is loopback, so this socket reaches the window from an address
    // other than the device's.
    QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));

    TForm1 form{recorder()};
    // Keeps the timer's jobs out of the exchange, so the two datagrams below are the only traffic
    // the test causes.
    form.Timer1.stop();
    form.rb_udp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(QString::number(device.localPort()));
    form.ed_local->setText(QStringLiteral("0"));
    form.bt_connectClick();
    QCOMPARE(form.WSocket1.state(), karvex::wsConnected);
    // Local port "0" lets the system choose, so the number in use is read back from the socket
    // itself, whose descriptor is reached through the link's notifier.
    const quint16 local =
        rawpeer::portOf(static_cast<int>(form.WSocket1.findChild<QSocketNotifier *>()->socket()));

    // The stranger sends first: once the device's output lamp is lit, the earlier datagram has had
    // its turn, and its absence from the report means something. The sizes 10 and 11 take in the
    // zero terminators.
    other.writeDatagram(QByteArray("input;FFF\0", 10), QHostAddress::LocalHost, local);
    device.writeDatagram(QByteArray("output;001\0", 11), QHostAddress::LocalHost, local);
    QTRY_VERIFY(form.sh_led_out[0]->isLit());
    form.flushReport();
    // The whole report is this one line, so a line from the stranger would fail here even if no
    // lamp had changed.
    QCOMPARE(form.Memo1->toPlainText(), QStringLiteral("output;001\\x00"));
    QVERIFY(!form.sh_led_in[0]->isLit());
}

// Whether the screen shows the lamp panel as a fresh picture draws it, and each lamp there in
// the colour its state names.
QString shownLampFaults(TForm1 &form)
{
    // One picture serves all the checks, so they judge the same moment.
    const QImage screen = onScreen(&form);
    QStringList faults;
    if (!shownAsDrawn(screen, form.pa_karvex))
        faults.append(QStringLiteral("the panel differs from a fresh picture of it"));
    for (const auto *lamps : {&form.sh_led_in, &form.sh_led_out}) {
        for (const karvex::Lamp *lamp : *lamps) {
            // The centre is taken because pixels at the lamp's edge may be blended with the
            // panel's colour. The picture covers the form, so the point is mapped to the form's
            // coordinates.
            const QPoint centre = lamp->mapTo(&form, lamp->rect().center());
            if (QColor(screen.pixel(centre)) != lamp->color())
                faults.append(lamp->objectName());
        }
    }
    // An empty text means no fault; otherwise it names the lamps, so a timeout in QTRY_COMPARE
    // says which ones were wrong.
    return faults.join(QStringLiteral(", "));
}

void tst_Window::shownLampsFollowReplies_data()
{
    // The inputs column is the final mask, counted from the primed 0F0.
    QTest::addColumn<QList<QByteArray>>("texts"); // each read on a pass of its own
    QTest::addColumn<bool>("enabled");            // the panel, as while a session is open
    QTest::addColumn<int>("inputs");

    const QByteArray z(1, '\0');
    QTest::newRow("all inputs") << QList{reply("input;A5A")} << true << 0xA5A;
    // A disabled panel must repaint its lamps just as an enabled one does.
    QTest::newRow("all inputs, panel closed") << QList{reply("input;A5A")} << false << 0xA5A;
    // Bit 7 is already lit in 0F0, so this reply must leave the picture as it is.
    QTest::newRow("one input") << QList{reply("input7;on")} << true << 0x0F0;
    QTest::newRow("one input, panel closed") << QList{reply("input0;on")} << false << 0x0F1;
    QTest::newRow("a row, then one input before the repaint")
        << QList{"input;FFF" + z + "input3;off" + z} << true << 0xFF7;
    QTest::newRow("one input, then a row before the repaint")
        << QList{"input3;on" + z + "input;000" + z} << true << 0x000;
    // The lamps end where they began; the screen must then show the first picture again, with
    // nothing left from the changes between.
    QTest::newRow("two rows, then back before the repaint")
        << QList{"input;FFF" + z + "output;FFF" + z + "input;0F0" + z + "output;00F" + z} << true
        << 0x0F0;
    QTest::newRow("rows on passes of their own")
        << QList{reply("input;FFF"), reply("output;FFF"), reply("input;123"), reply("output;000")}
        << true << 0x123;
}

void tst_Window::shownLampsFollowReplies()
{
    QFETCH(QList<QByteArray>, texts);
    QFETCH(bool, enabled);
    QFETCH(int, inputs);

    TForm1 form{recorder()};
    setPanel(form, Panel{});
    form.pa_karvex->setEnabled(enabled);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The first picture has to be complete before a reply is read. Otherwise the window's initial
    // paint could still be due and would hide a repaint that a reply failed to ask for.
    QTRY_COMPARE(shownLampFaults(form), QString());
    for (const QByteArray &text : texts) {
        form.readText(text.toStdString());
        // One pass for each text lets its repaint happen before the next text; replies inside one
        // text share a pass.
        QCoreApplication::processEvents();
    }
    QCOMPARE(hex(litMask(form.sh_led_in)), hex(inputs));
    // A repaint that was never made shows here at any wait.
    QTRY_COMPARE(shownLampFaults(form), QString());
    // A picture of one lamp alone shows it too, and the panel shows each lamp as the lamp draws
    // itself over the panel's colour, edge pixels and all.
    karvex::Lamp *lamp = form.sh_led_in[0];
    QCOMPARE(QColor(lamp->grab().toImage().pixel(lamp->rect().center())), lamp->color());
    const QImage screen = onScreen(&form);
    // The colour under the lamps, used to fill the comparison picture so that half-covered edge
    // pixels blend the same way as on the panel.
    const QColor ground = form.pa_karvex->palette().color(form.pa_karvex->backgroundRole());
    for (const auto *lamps : {&form.sh_led_in, &form.sh_led_out}) {
        for (karvex::Lamp *each : *lamps) {
            // QImage compares the format along with the pixels, so this one has to match the
            // format of the screen picture.
            QImage alone(each->size(), QImage::Format_RGB32);
            alone.fill(ground);
            // The empty flags leave out the window background and children, so just the lamp's own
            // painting lands on the filled ground.
            each->render(&alone, QPoint(), QRegion(), {});
            QCOMPARE(screen.copy(QRect(each->mapTo(&form, QPoint()), each->size())), alone);
        }
    }
}

// A control that repaints has the group box beneath it repaint that part: the box's frame and
// title must still show as a whole picture draws them.
void tst_Window::shownGroupsFollowTheirControls()
{
    TForm1 form{recorder()};
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const auto groupsShownAsDrawn = [&form] {
        // Taken inside the lambda, so every retry of QTRY_VERIFY looks at a new picture.
        const QImage screen = onScreen(&form);
        return shownAsDrawn(screen, form.gb_set) && shownAsDrawn(screen, form.gb_counter) &&
               shownAsDrawn(screen, form.gb_connection);
    };
    // Waiting here, and after each change below, ties a fault to the step that caused it.
    QTRY_VERIFY(groupsShownAsDrawn());
    form.gb_set->setEnabled(true);
    QTRY_VERIFY(groupsShownAsDrawn());
    // These changes fall into one pass and touch all three groups, so each box has parts to
    // repaint beneath its controls.
    form.ed_outputs->setText(QStringLiteral("0"));
    form.ed_goround->setText(QStringLiteral("1500"));
    form.cb_goround->setChecked(true);
    form.pa_counter[11]->setText(QStringLiteral("123456789"));
    form.ed_port->setText(QStringLiteral("8080"));
    QTRY_VERIFY(groupsShownAsDrawn());
    form.gb_set->setTitle(QStringLiteral("set"));
    QTRY_VERIFY(groupsShownAsDrawn());
}

// --- the traffic report -------------------------------------------------------------------

void tst_Window::reportRendering_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("line");

    QTest::newRow("zero terminator") << reply("x;1") << "x;1\\x00";
    // Line breaks are escaped like any control byte, as two upper-case hex digits, so the text
    // cannot split into several lines.
    QTest::newRow("CR LF inside") << QByteArray("a;1\r\nb;2\r\n") << "a;1\\x0D\\x0Ab;2\\x0D\\x0A";
    QTest::newRow("line breaks only") << QByteArray("\n\n\n") << "\\x0A\\x0A\\x0A";
    QTest::newRow("other control bytes") << QByteArray("\x01\t\x1b\x7f") << "\\x01\\x09\\x1B\\x7F";
    // Bytes such as 85 and 9F are control characters in Latin-1 too and would be invisible if
    // written as they are.
    QTest::newRow("C1 controls") << QByteArray("\x85\x9f") << "\\x85\\x9F";
    // Printable bytes above 7F stay letters: E9 is shown as é and FF as ÿ.
    QTest::newRow("Latin-1 letters")
        << QByteArray("caf\xe9;\xff") << QStringLiteral("caf\u00e9;\u00ff");
}

void tst_Window::reportRendering()
{
    QFETCH(QByteArray, received);
    QFETCH(QString, line);
    TForm1 form{recorder()};
    form.readText(received.toStdString());
    // One text is one line, however many line breaks it carries.
    QCOMPARE(reportLines(form), QStringList{line});
    // Counts the blocks as well, since a line separator inside the text could otherwise pass
    // unseen.
    QCOMPARE(form.Memo1->document()->blockCount(), 1);
}

void tst_Window::reportOffStillReads()
{
    TForm1 form{recorder()};
    // The check box governs the report alone; replies still reach the lamps.
    form.cb_report->setChecked(false);
    form.readText(reply("input;FFF").toStdString());
    QCOMPARE(litMask(form.sh_led_in), 0xFFF);
    // The flush inside reportLines makes sure that no line is merely waiting.
    QCOMPARE(reportLines(form), QStringList{});

    // Lines reach the area by themselves within an event-loop pass.
    form.cb_report->setChecked(true);
    form.readText(reply("input;001").toStdString());
    form.readText(reply("counter2;5").toStdString());
    // Deliberately read without flushReport: the lines must arrive through the event loop, in the
    // order they were read.
    QTRY_COMPARE(form.Memo1->toPlainText(), QStringLiteral("input;001\\x00\ncounter2;5\\x00"));
}

void tst_Window::reportKeepsTheNewestLines()
{
    TForm1 form{recorder()};
    // Taken from the class, so the numbers below follow if the limit is changed.
    const int limit = TForm1::kReportLineLimit;

    // More lines in one pass than the area keeps.
    for (int i = 0; i < limit + 5; ++i)
        form.report_line(QString::number(i));
    form.flushReport();
    const QTextDocument *report = form.Memo1->document();
    QCOMPARE(report->blockCount(), limit);
    QCOMPARE(report->firstBlock().text(), QStringLiteral("5"));
    QCOMPARE(report->lastBlock().text(), QString::number(limit + 4));

    // And a full area that goes on growing.
    for (int i = limit + 5; i < limit + 8; ++i)
        form.report_line(QString::number(i));
    form.flushReport();
    QCOMPARE(report->blockCount(), limit);
    // Three more lines push out 5, 6 and 7.
    QCOMPARE(report->firstBlock().text(), QStringLiteral("8"));
    QCOMPARE(report->lastBlock().text(), QString::number(limit + 7));
}

// --- keyboard focus -----------------------------------------------------------------------

void tst_Window::focusOrder_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("udp");
    QTest::addColumn<QStringList>("order");

    const auto names = [](const char *list) { return QString::fromLatin1(list).split(u' '); };
    // Of the two radio buttons only the chosen one is a stop for Tab, so rb_udp is missing here.
    const QStringList connection =
        names("rb_tcp ed_ip ed_port ed_password bt_connect cb_autoreconnect ed_reconnectcounter");
    QStringList counters;
    for (int n = 0; n < 12; ++n)
        counters.append(QStringLiteral("bt_counter%1").arg(n));
    const QStringList set =
        names("bt_get bt_getout cb_autoinp bt_set ed_outputs bt_clearerror "
              "cb_goround ed_goround bt_applyinterval bt_clearreport cb_report");

    // The disabled groups are skipped, leaving the connection fields and the report.
    QTest::newRow("no session") << false << false << connection + names("Memo1");
    // The report lies between the counter buttons and the set group, not at the end.
    QTest::newRow("session open") << true << false << connection + counters + names("Memo1") + set;
    // UDP chosen: the chosen radio button, the local port shown, auto reconnect hidden.
    QTest::newRow("UDP chosen") << false << true
                                << names("rb_udp ed_ip ed_port ed_password ed_local bt_connect "
                                         "ed_reconnectcounter Memo1");
}

void tst_Window::focusOrder()
{
    QFETCH(bool, connected);
    QFETCH(bool, udp);
    QFETCH(QStringList, order);

    TForm1 form{recorder()};
    if (udp)
        form.rb_udp->setChecked(true);
    // An open session enables the working groups; nothing else changes for the focus.
    form.pa_karvex->setEnabled(connected);
    form.gb_counter->setEnabled(connected);
    form.gb_set->setEnabled(connected);
    form.show();
    // Keyboard focus needs an active window; one that is merely exposed may have no focus widget
    // yet.
    QVERIFY(QTest::qWaitForWindowActive(&form));

    // Notes the focused control before each key press. With as many presses as there are stops,
    // each stop is noted once and the focus should end where it began.
    const auto walk = [&](Qt::Key key) {
        QStringList visited;
        for (qsizetype step = 0; step < order.size(); ++step) {
            QWidget *focus = QApplication::focusWidget();
            visited.append(focus ? focus->objectName() : QStringLiteral("(none)"));
            // The key goes to the focused control itself, so one that swallows Tab, as a text area
            // may, would be found out.
            QTest::keyClick(focus ? focus : &form, key);
        }
        return visited;
    };

    form.findControl(order.first())->setFocus(Qt::TabFocusReason);
    QCOMPARE(walk(Qt::Key_Tab), order);
    // Round the window and back to the start.
    QCOMPARE(QApplication::focusWidget(), form.findControl(order.first()));

    // The backward walk also starts at the first control. For A B C the reversed list is C B A,
    // and moving its last entry to the front gives A C B.
    QStringList backwards = order;
    std::reverse(backwards.begin(), backwards.end());
    backwards.prepend(backwards.takeLast());
    QCOMPARE(walk(Qt::Key_Backtab), backwards);

    // Tab typed into the report moves on; it never lands in the text.
    QVERIFY(!form.Memo1->toPlainText().contains(u'\t'));
}

void tst_Window::tcpUdpExclusive()
{
    TForm1 form{recorder()};
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const auto chosen = [&] {
        // Joins both states, so two chosen buttons read "TCPUDP" and none reads empty; a single
        // comparison covers either case.
        return QStringLiteral("%1%2").arg(form.rb_tcp->isChecked() ? "TCP" : "",
                                          form.rb_udp->isChecked() ? "UDP" : "");
    };
    QCOMPARE(chosen(), QStringLiteral("TCP"));
    QTest::mouseClick(form.rb_udp, Qt::LeftButton);
    QCOMPARE(chosen(), QStringLiteral("UDP"));
    QTest::mouseClick(form.rb_udp, Qt::LeftButton); // a click on the chosen one keeps it
    QCOMPARE(chosen(), QStringLiteral("UDP"));
    QTest::mouseClick(form.rb_tcp, Qt::LeftButton);
    QCOMPARE(chosen(), QStringLiteral("TCP"));
}

// --- errors -------------------------------------------------------------------------------

void tst_Window::handlerErrorsReachTheDisplay()
{
    auto errors = recorder();
    // The form takes ownership of the display, so this pointer is good only as long as the form
    // lives.
    auto *recorded = errors.get();
    TForm1 form{std::move(errors)};
    // A click on a disabled button does nothing, and this group stays disabled without a session.
    form.gb_set->setEnabled(true);
    form.ed_goround->setText(QStringLiteral("fast"));
    form.bt_applyinterval->click();
    QCOMPARE(recorded->messages.size(), 1);
    // The message must quote the rejected text, so the operator sees what was wrong.
    QVERIFY2(recorded->messages.first().contains(QStringLiteral("fast")),
             qPrintable(recorded->messages.first()));
    // The interval is left as it was when the text cannot be read as a number.
    QCOMPARE(form.Timer1.interval(), 500);
}

void tst_Window::oneMessageBoxAtATime()
{
    karvex::MessageBoxErrorDisplay display;
    QStringList shown;
    QStringList looks;
    int mostOpen = 0;
    bool raised = false;
    bool raisedReturned = false;
    std::size_t waitingWhileFirstOpen = 0;

    // Closes whatever box is open, one per tick; the first box stays open until two more
    // errors have been raised behind it.
    QTimer closer;
    closer.setInterval(10);
    // Declared after the variables the handlers refer to, so it is destroyed first and no handler
    // can run on a variable that is gone.
    QObject context;
    connect(&closer, &QTimer::timeout, &context, [&] {
        // showError blocks in a modal box, whose own event loop keeps this timer ticking; that is
        // how the test can act while a box is open.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        int open = 0;
        // The active modal widget is only ever one box, so all visible top-level boxes are counted
        // to notice a second one behind it.
        for (const QWidget *widget : QApplication::topLevelWidgets())
            open += qobject_cast<const QMessageBox *>(widget) && widget->isVisible() ? 1 : 0;
        mostOpen = std::max(mostOpen, open);
        // The first tick that finds a box only schedules the two further errors and returns,
        // leaving the box open for them.
        if (!raised) {
            raised = true;
            QTimer::singleShot(0, &context, [&] {
                display.showError(QStringLiteral("second"));
                display.showError(QStringLiteral("third"));
                raisedReturned = true;
            });
            return;
        }
        // Nothing has been closed yet, so this is still the first box, and both later errors must
        // be waiting behind it.
        if (shown.isEmpty())
            waitingWhileFirstOpen = display.waiting();
        shown.append(box->text());
        // Title, icon and buttons in one text, so the three boxes can be compared with a single
        // expected look.
        looks.append(QStringLiteral("%1 %2 %3")
                         .arg(box->windowTitle())
                         .arg(int(box->icon()))
                         .arg(int(box->standardButtons())));
        box->done(QMessageBox::Ok);
    });
    closer.start();
    // Returns only after the boxes queued behind the first have been shown and closed too, so the
    // timer must run until then and is stopped afterwards.
    display.showError(QStringLiteral("first"));
    closer.stop();

    QCOMPARE(shown, (QStringList{"first", "second", "third"}));
    QCOMPARE(mostOpen, 1);
    QVERIFY(raisedReturned);
    // Both calls made while the first box was open queued their text instead of opening a box.
    QCOMPARE(waitingWhileFirstOpen, std::size_t{2});
    QCOMPARE(display.waiting(), std::size_t{0});
    // Titled with the program's name, an error sign and one OK button.
    QCOMPARE(karvex::programTitle(), QStringLiteral("Tst_window"));
    const QString look = QStringLiteral("Tst_window %1 %2")
                             .arg(int(QMessageBox::Critical))
                             .arg(int(QMessageBox::Ok));
    QCOMPARE(looks, QStringList(3, look));
}

// --- the program --------------------------------------------------------------------------

void tst_Window::programQuitsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void tst_Window::programQuitsOnSignal()
{
    QFETCH(int, signal);
    // Found relative to the directory of the test's own binary, so the build has to keep the two
    // side by side.
    const QString program = QCoreApplication::applicationDirPath() + "/../window/karvex12";
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program + " is not built"));

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The program then needs no display, so the test also runs where there is no desktop.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(program, {});
    QVERIFY(process.waitForStarted(10000));
    // A signal sent before the handler is in place would end the process by its default action,
    // and the test would fail by chance.
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(process.processId(), signal), 20000);

    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(20000));
    // QProcess reports a process killed by a signal as a crash, so a normal exit shows that the
    // program handled the signal and left by itself.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit, process.readAllStandardError());
    QCOMPARE(process.exitCode(), 0);
}

// Widgets need an application object, which this macro creates before it runs the tests.
QTEST_MAIN(tst_Window)
#include "tst_window.moc"
