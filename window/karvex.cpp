// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "karvex.h"

#include "channels.h"
#include "enterkeys.h"
#include "error.h"
#include "numbers.h"
#include "reportview.h"
#include "windowstyle.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

#include <utility>

namespace karvex {

namespace {

// This text is compared as well as displayed: bt_connectClick tests the caption against it, and
// installEnterKeys tests the same word as its own literal, so a change here must be made there
// too.
const QString kConnect = QStringLiteral("connect");
const QString kDisconnect = QStringLiteral("disconnect");

// Folds A to Z only, so the result does not depend on the locale and letters outside ASCII stay as
// they are. Index and lookup both use it, which makes "Memo1" and "MEMO1" the same key, "memo1".
QString asciiLower(const QString &text)
{
    QString lower = text;
    for (QChar &ch : lower) {
        if (ch >= u'A' && ch <= u'Z')
            ch = QChar(ch.unicode() + ('a' - 'A'));
    }
    return lower;
}

} // namespace

// Works because Latin-1 bytes equal the first 256 Unicode values: U+00E9 becomes byte 0xE9, while
// U+20AC is above 0xff and gives nullopt. Halves of a surrogate pair are above 0xff too. An empty
// text gives an empty string, not nullopt.
std::optional<std::string> latin1Of(const QString &text)
{
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    for (const QChar ch : text) {
        if (ch.unicode() > 0xff)
            return std::nullopt;
        bytes.push_back(static_cast<char>(ch.unicode()));
    }
    return bytes;
}

std::string wireText(const QString &text, const QString &what)
{
    if (auto bytes = latin1Of(text))
        return std::move(*bytes);
    QStringList refused;
    // Going through UCS-4 joins surrogate pairs, so a character outside the basic plane is named
    // whole rather than as two halves. A character that occurs twice is listed once.
    for (const char32_t code : text.toUcs4()) {
        const QString ch = QString::fromUcs4(&code, 1);
        if (code > 0xff && !refused.contains(ch))
            refused.append(ch);
    }
    // toStdString writes UTF-8, the encoding runCaught assumes for what(), so the refused
    // characters reach the error box intact.
    throw Error(QStringLiteral("%1 contains characters that cannot be sent: %2")
                    .arg(what, refused.join(QStringLiteral(", ")))
                    .toStdString());
}

TForm1::TForm1(std::unique_ptr<ErrorDisplay> errors, QWidget *parent)
    : QWidget(parent), m_errors(std::move(errors))
{
    if (!m_errors)
        m_errors = std::make_unique<MessageBoxErrorDisplay>(this);
    setObjectName(QStringLiteral("Form1"));
    useWindowStyle(); // before any control takes its metrics from the style
    createControls();
    indexControls();
    m_report = std::make_unique<TrafficReport>(*Memo1);
    attachReportView(*Memo1, *m_report, *m_errors);
    wireHandlers();
    attachHistory();
    installEnterKeys(*this);
    runGuarded(*m_errors, [this] { FormCreate(); });
}

TForm1::~TForm1()
{
    // The link closes with the window, without its closed event.
    m_session.blockSignals(true);
    Timer1.stop();
    Timer2.stop();
}

void TForm1::indexControls()
{
    // The toolkit names some inner parts of its widgets ("qt_..."); those are no controls.
    const auto controls = findChildren<QWidget *>();
    for (QWidget *control : controls) {
        const QString name = control->objectName();
        if (!name.isEmpty() && !name.startsWith(QLatin1String("qt_")))
            m_byName.insert(asciiLower(name), control);
    }
}

// The map holds plain pointers and owns nothing; the widgets belong to their Qt parents.
QWidget *TForm1::findControl(const QString &name) const
{
    return m_byName.value(asciiLower(name), nullptr);
}

void TForm1::wireHandlers()
{
    connect(bt_connect, &QPushButton::clicked, this, guarded([this] { bt_connectClick(); }));
    connect(&m_session, &DeviceSession::connected, this,
            guarded([this] { WSocket1SessionConnected(); }));
    connect(&m_session, &DeviceSession::connectFailed, this,
            guarded([this](const QString &reason) { WSocket1ConnectFailed(reason); }));
    connect(&m_session, &DeviceSession::closed, this,
            guarded([this](const SessionEnd &end) { WSocket1SessionClosed(end); }));
    connect(&m_session, &DeviceSession::openFailed, this,
            guarded([this](const QString &message) { WSocket1OpenFailed(message); }));
    // A failed read ends that round of data events without a message.
    connect(&m_session, &DeviceSession::replied, this, [this](const SessionReply &reply) {
        runGuarded([](const QString &) {}, [&] { WSocket1DataAvailable(reply); });
    });
    connect(&m_session, &DeviceSession::requestSent, this, [this](const Request &request) {
        report_line(TrafficReport::Kind::Sent, request.report);
    });
    // An attempt that opened shows as a session being opened.
    connect(&m_session, &DeviceSession::opening, this,
            [this] { bt_connect->setText(kDisconnect); });
    // A click on connect or disconnect lets a timer job's repeated error show once more.
    connect(bt_connect, &QPushButton::clicked, this, [this] { m_timerJobErrors.startOver(); });
    connect(&Timer1, &QTimer::timeout, this,
            [this] { runTimerJob(*m_errors, m_timerJobErrors, [this] { Timer1Timer(); }); });
    connect(&m_session, &DeviceSession::reconnecting, this, [this](std::int32_t count) {
        runTimerJob(*m_errors, m_timerJobErrors, [this, count] { Timer2Timer(count); });
    });
    connect(bt_applyinterval, &QPushButton::clicked, this,
            guarded([this] { bt_applyintervalClick(); }));
    for (Lamp *lamp : sh_led_out) {
        connect(lamp, &Lamp::pressed, this, guarded([this, lamp](Qt::MouseButton button) {
                    sh_led_outMouseDown(lamp, button);
                }));
    }
    for (QPushButton *get : bt_counter)
        connect(get, &QPushButton::clicked, this, guarded([this, get] { bt_counterClick(get); }));
    for (CounterDisplay *display : pa_counter) {
        connect(display, &CounterDisplay::clicked, this,
                guarded([this, display] { pa_counterClick(display); }));
    }
    connect(bt_get, &QPushButton::clicked, this, guarded([this] { bt_getClick(); }));
    connect(bt_getout, &QPushButton::clicked, this, guarded([this] { bt_getoutClick(); }));
    connect(bt_set, &QPushButton::clicked, this, guarded([this] { bt_setClick(); }));
    connect(bt_clearerror, &QPushButton::clicked, this, guarded([this] { bt_clearerrorClick(); }));
    connect(bt_clearreport, &QPushButton::clicked, this,
            guarded([this] { bt_clearreportClick(); }));
    // A protocol button acts when it becomes chosen, not on a click on the chosen one.
    connect(rb_tcp, &QRadioButton::toggled, this, guarded([this](bool checked) {
                if (checked)
                    rb_tcpClick();
            }));
    connect(rb_udp, &QRadioButton::toggled, this, guarded([this](bool checked) {
                if (checked)
                    rb_udpClick();
            }));
}

void TForm1::FormCreate()
{
    max_io = 11;
    // start() without an argument uses the interval the timer already holds. The timer runs with
    // or without a connection; Timer1Timer decides on each tick whether there is anything to send.
    Timer1.start();
}

// --- the traffic report -------------------------------------------------------------------

void TForm1::report_line(const QString &text)
{
    if (cb_report->isChecked())
        m_report->addMessage(text);
}

void TForm1::report_line(TrafficReport::Kind kind, std::string_view text)
{
    // The box is read as each line arrives, so lines that come while it is unchecked are lost, not
    // kept for later.
    if (cb_report->isChecked())
        m_report->add(kind, text);
}

void TForm1::flushReport()
{
    m_report->flush();
}

void TForm1::bt_clearreportClick()
{
    m_report->clear();
}

// --- replies ------------------------------------------------------------------------------

void TForm1::WSocket1DataAvailable(const SessionReply &reply)
{
    if (!reply.shown.empty())
        report_line(TrafficReport::Kind::Received, reply.shown);
    applyReply(reply.reply);
}

void TForm1::readText(std::string_view text)
{
    m_session.receive(text);
}

void TForm1::applyReply(const Reply &reply)
{
    const auto latin1 = [](const std::string &text) {
        return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    };
    // The reader gives the channel; the indicator is found by its name, as every control is.
    const auto named = [&reply](const char *prefix) {
        return QLatin1String(prefix) + QString::number(reply.channel);
    };
    switch (reply.kind) {
    case Reply::Kind::AllInputs:
    case Reply::Kind::AllOutputs: {
        const auto &lamps = reply.kind == Reply::Kind::AllInputs ? sh_led_in : sh_led_out;
        for (std::size_t i = 0; i < channelCount(); ++i)
            lamps[i]->setLit(channelSet(reply.mask, i));
        break;
    }
    case Reply::Kind::OneInput:
        if (auto *lamp =
                reply.channel < 0 ? nullptr : qobject_cast<Lamp *>(findControl(named("sh_led_in"))))
            lamp->setLit(reply.lit);
        break;
    case Reply::Kind::Counter:
        if (auto *display = reply.channel < 0 ? nullptr
                                              : qobject_cast<CounterDisplay *>(
                                                    findControl(named("pa_counter")))) {
            const std::string caption = reportForm(reply.value);
            display->setText(latin1(caption));
        }
        break;
    case Reply::Kind::LoadError:
        setLoadErrorMarker(true);
        break;
    case Reply::Kind::None:
    case Reply::Kind::Refused:
        break;
    }
}

// --- requests -----------------------------------------------------------------------------

std::string TForm1::password() const
{
    return m_settings.password();
}

std::string TForm1::outputsMask() const
{
    return wireText(ed_outputs->text(), QStringLiteral("The outputs mask"));
}

void TForm1::sendRequest(const Request &request)
{
    m_session.send(request);
}

// Rebuilds each name and compares the control found with the sender: prefix "bt_counter" and i = 3
// give "bt_counter3", and a match returns 3. Callers treat -1 as a sender without a channel and
// send nothing.
int TForm1::channelOf(QObject *control, const char *prefix) const
{
    for (std::size_t i = 0; i < channelCount(); ++i) {
        if (findControl(QLatin1String(prefix) + QString::number(i)) == control)
            return static_cast<int>(i);
    }
    return -1;
}

void TForm1::sh_led_outMouseDown(QObject *Sender, Qt::MouseButton)
{
    const int channel = channelOf(Sender, "sh_led_out");
    if (channel < 0)
        return;
    // The lamp's colour stands for the output's state: green passes true to switchOutput, another
    // colour false. The lamp is not changed here; it follows a later reply from the device.
    const bool unlit = sh_led_out[static_cast<std::size_t>(channel)]->color() == clGreen;
    sendRequest(switchOutput(static_cast<unsigned>(channel), unlit, password()));
}

void TForm1::bt_counterClick(QObject *Sender)
{
    const int channel = channelOf(Sender, "bt_counter");
    if (channel >= 0)
        sendRequest(readCounter(static_cast<unsigned>(channel), password()));
}

void TForm1::pa_counterClick(QObject *Sender)
{
    const int channel = channelOf(Sender, "pa_counter");
    if (channel >= 0)
        sendRequest(clearCounter(static_cast<unsigned>(channel), password()));
}

void TForm1::bt_getClick()
{
    sendRequest(readAllInputs(password()));
}

void TForm1::bt_getoutClick()
{
    sendRequest(readAllOutputs(password()));
}

void TForm1::bt_setClick()
{
    // Both texts are read before anything is sent, so one that cannot be encoded stops the whole
    // request. If both are bad, one error appears, and the language leaves open which.
    sendRequest(setAllOutputs(password(), outputsMask()));
}

void TForm1::bt_clearerrorClick()
{
    sendRequest(clearLoadError(password()));
    // Cleared without waiting for an answer, but only after sending, so an exception above leaves
    // the marker red. A later LoadError reply sets it again.
    setLoadErrorMarker(false);
}

void TForm1::setLoadErrorMarker(bool error)
{
    // Red colours the enabled button only; a disabled one keeps the disabled look. Without an
    // error the button has no colour of its own and follows the desktop's theme.
    QPalette palette;
    if (error) {
        // Inactive is set as well, so the red stays when the window loses focus.
        for (const auto group : {QPalette::Active, QPalette::Inactive})
            palette.setColor(group, QPalette::ButtonText, clRed);
    }
    bt_clearerror->setPalette(palette);
    announceLoadError(bt_clearerror, error);
}

void TForm1::rb_tcpClick()
{
    // Choosing a protocol overwrites the port entries, including what the operator typed there.
    ed_local->setText({});
    ed_port->setText(QStringLiteral("80"));
    lb_local->hide();
    ed_local->hide();
    cb_autoreconnect->show();
}

void TForm1::rb_udpClick()
{
    ed_local->setText(QStringLiteral("42279"));
    ed_port->setText(QStringLiteral("42279"));
    lb_local->show();
    ed_local->show();
    cb_autoreconnect->hide();
}

// --- polling and go-round -----------------------------------------------------------------

void TForm1::Timer1Timer()
{
    m_session.tick();
}

void TForm1::bt_applyintervalClick()
{
    const auto read = [this] {
        const QString text = ed_goround->text();
        const auto bytes = latin1Of(text);
        const auto value = bytes ? parseInt32(*bytes) : std::nullopt;
        if (!value)
            throw Error(
                QStringLiteral("'%1' is not a valid integer value.").arg(text).toStdString());
        return *value;
    };
    // Text that is not a number throws here, before the entry or the timer is touched.
    const int requested = read();
    if (intervalWithFloor(requested) != requested)
        ed_goround->setText(QString::number(intervalWithFloor(requested)));
    // Read again because the entry may just have been rewritten; the timer takes the number the
    // operator now sees.
    const int interval = read();
    // Setting the interval of a running timer restarts its wait, so an unchanged value is not
    // applied again.
    if (interval != Timer1.interval())
        Timer1.setInterval(interval);
}

// --- connection control -------------------------------------------------------------------

void TForm1::setWorkingGroupsEnabled(bool enabled)
{
    // The connection group is left out, so the connect button keeps working without a session.
    pa_karvex->setEnabled(enabled);
    gb_counter->setEnabled(enabled);
    gb_set->setEnabled(enabled);
}

void TForm1::bt_connectClick()
{
    if (bt_connect->text() != kConnect) {
        m_session.closeByUser();
        bt_connect->setText(kConnect);
        return;
    }
    m_session.openByUser();
    bt_connect->setText(kDisconnect);
    bt_clearreportClick();
}

void TForm1::WSocket1SessionConnected()
{
    StatusBar1->showMessage(QStringLiteral("connected to: ") + ed_ip->text() +
                            QStringLiteral("  port: ") + ed_port->text());
    setWorkingGroupsEnabled(true);
}

void TForm1::WSocket1ConnectFailed(const QString &reason)
{
    // A failed connect is no connection: the closed event that follows says so.
    report_line(QStringLiteral("Message from Program: ** connect failed: %1 **").arg(reason));
}

void TForm1::WSocket1SessionClosed(const SessionEnd &end)
{
    report_line(QStringLiteral("Message from Program: ** connection closed **"));
    StatusBar1->showMessage(QStringLiteral("no connection"));
    bt_connect->setText(kConnect);
    setWorkingGroupsEnabled(false);
    if (end.reconnectArmed)
        report_line(QStringLiteral("Message from Program: ** start auto reconnect **"));
}

void TForm1::WSocket1OpenFailed(const QString &message)
{
    // As an open that throws: no session began, so nothing is reported and nothing rearms.
    bt_connect->setText(kConnect);
    throw Error(message.toStdString());
}

void TForm1::Timer2Timer(std::int32_t count)
{
    // The session opens the attempt once this has run; an open that went through shows as
    // "disconnect".
    ed_reconnectcounter->setText(QString::number(count));
}

} // namespace karvex
