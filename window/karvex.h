// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "accessibility.h"
#include "captionpanel.h"
#include "channels.h"
#include "counterdisplay.h"
#include "devicelink.h"
#include "devicesession.h"
#include "displayguard.h"
#include "errordisplay.h"
#include "formsettings.h"
#include "historywindow.h"
#include "lamp.h"
#include "modelfeed.h"
#include "recorder.h"
#include "replyreader.h"
#include "requests.h"
#include "trafficreport.h"

#include <QHash>
#include <QTimer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;

namespace karvex {

// The program's one window: the device's state on its lamps and displays, the operator's
// settings in its entries, and a handler for every action, timer tick and link event. The
// handlers read the controls, call the session or the report, and write the controls.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kReportLineLimit = TrafficReport::kLineLimit;

    // Without a display, errors are shown in modal message boxes.
    explicit TForm1(std::unique_ptr<ErrorDisplay> errors = nullptr, QWidget *parent = nullptr);
    ~TForm1() override;

    // Any control by its name, compared without regard to case, at any depth; null if none.
    QWidget *findControl(const QString &name) const;

    // Appends a line to the report when "report" is checked: a message of the program, or a
    // request sent or a text received. Lines reach the area in batches, TrafficReport::kInterval
    // after the first of them; flushReport() writes them all at once.
    void report_line(const QString &text);
    void report_line(TrafficReport::Kind kind, std::string_view text);
    void flushReport();
    TrafficReport &report() { return *m_report; }

    // One received text, read as the session reads what the link receives: every reply in it
    // goes to the report and to the indicators.
    void readText(std::string_view text);

    ErrorDisplay &errorDisplay() { return *m_errors; }
    DeviceLink &link() { return WSocket1; }
    DeviceSession &session() { return m_session; }
    const Recorder &recorder() const { return m_recorder; }
    // The History window of the recorder, shown (Ctrl+H, "Show history").
    HistoryWindow &showHistory();

    // The handlers, each named after its control and event.
    void FormCreate();
    void bt_connectClick();
    void WSocket1SessionConnected();
    void WSocket1ConnectFailed(const QString &reason);
    void WSocket1SessionClosed(const SessionEnd &end);
    void WSocket1DataAvailable(const SessionReply &reply);
    void WSocket1OpenFailed(const QString &message);
    void Timer1Timer();
    void Timer2Timer(std::int32_t count);
    void bt_applyintervalClick();
    void sh_led_outMouseDown(QObject *Sender, Qt::MouseButton button);
    void bt_counterClick(QObject *Sender);
    void pa_counterClick(QObject *Sender);
    void bt_getClick();
    void bt_getoutClick();
    void bt_setClick();
    void bt_clearerrorClick();
    void bt_clearreportClick();
    void rb_tcpClick();
    void rb_udpClick();

    // The controls, under the names the operator's tools and tests know them by, kind by kind
    // in the group that holds them.
    CaptionPanel *pa_karvex = nullptr;
    QStatusBar *StatusBar1 = nullptr;
    QGroupBox *gb_connection = nullptr, *gb_counter = nullptr, *gb_set = nullptr;
    QPlainTextEdit *Memo1 = nullptr;

    // In the lamp panel.
    std::array<Lamp *, kChannelCount> sh_led_in{}, sh_led_out{};
    CaptionPanel *Panel2 = nullptr;
    QLabel *Label25 = nullptr, *Label26 = nullptr;

    // In the connection group.
    QLabel *lb_local = nullptr;
    QRadioButton *rb_tcp = nullptr, *rb_udp = nullptr;
    QLineEdit *ed_ip = nullptr, *ed_port = nullptr, *ed_password = nullptr, *ed_local = nullptr,
              *ed_reconnectcounter = nullptr;
    QPushButton *bt_connect = nullptr;
    QCheckBox *cb_autoreconnect = nullptr;

    // In the counter group.
    std::array<QPushButton *, kChannelCount> bt_counter{};
    std::array<CounterDisplay *, kChannelCount> pa_counter{};

    // In the set group.
    QPushButton *bt_get = nullptr, *bt_getout = nullptr, *bt_set = nullptr,
                *bt_applyinterval = nullptr, *bt_clearerror = nullptr, *bt_clearreport = nullptr;
    QCheckBox *cb_autoinp = nullptr, *cb_goround = nullptr, *cb_report = nullptr;
    QLineEdit *ed_outputs = nullptr, *ed_goround = nullptr;
    QLabel *Label31 = nullptr;

    QTimer Timer1;

private:
    FormSettings m_settings{*this};
    DeviceSession m_session{m_settings};

public:
    // The link and the reconnect timer, which the session owns.
    DeviceLink &WSocket1 = m_session.link();
    QTimer &Timer2 = m_session.reconnectTimer();

private:
    // What the device did, as its replies tell, recorded from the start.
    DeviceModel m_model;
    ModelFeed m_feed{m_session, m_model};
    Recorder m_recorder{m_session, m_model};

    void createControls();
    void createLampPanel();
    void createConnectionGroup();
    void createCounterGroup();
    void createSetGroup();
    void wireHandlers();
    void indexControls();
    void attachHistory();

    // The send-and-report step: the request goes to the link whole, then (requestSent) to the
    // report.
    void sendRequest(const Request &request);
    // The texts of the entries as the wire carries them; throw when one cannot be sent.
    std::string password() const;
    std::string outputsMask() const;
    void setWorkingGroupsEnabled(bool enabled);
    void setLoadErrorMarker(bool error);
    void applyReply(const Reply &reply);
    int channelOf(QObject *control, const char *prefix) const;

    // Wraps a handler for connect(): no exception leaves it, and it takes what the signal
    // passes when it wants it. The choice rests on Handler alone, as clang checks a discarded
    // branch that does not depend on the signal's arguments.
    template <typename Handler> auto guarded(Handler handler)
    {
        if constexpr (std::is_invocable_v<Handler>) {
            return [this, handler](auto &&...) { runGuarded(*m_errors, handler); };
        } else {
            return [this, handler](auto &&...args) {
                runGuarded(*m_errors, [&] { handler(std::forward<decltype(args)>(args)...); });
            };
        }
    }

    std::unique_ptr<ErrorDisplay> m_errors;
    TimerJobErrors m_timerJobErrors;
    QHash<QString, QWidget *> m_byName;
    std::unique_ptr<TrafficReport> m_report;
    std::unique_ptr<HistoryWindow> m_historyWindow;
    // A tick whose password cannot be sent says so once, not on every tick, until it is edited.
};

// An entry's text as bytes of the wire's code page, Latin-1; nothing when a character has no
// place in it.
std::optional<std::string> latin1Of(const QString &text);
// The same for a text that is to be sent: a character outside Latin-1 throws karvex::Error
// that names the entry (`what`, "The password") and the characters.
std::string wireText(const QString &text, const QString &what);

} // namespace karvex
