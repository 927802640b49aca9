#pragma once

#include "channels.h"
#include "connectioncontrol.h"
#include "devicelink.h"
#include "errordisplay.h"
#include "goround.h"
#include "guard.h"
#include "replyreader.h"
#include "requests.h"
#include "widgets.h"

#include <QElapsedTimer>
#include <QHash>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <array>
#include <chrono>
#include <memory>
#include <type_traits>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;

namespace karvex {

// The program's one window: the device's state on its lamps and displays, the operator's
// settings in its entries, and a handler for every action, timer tick and link event.
class TForm1 : public QWidget, private ReplySink
{
    Q_OBJECT

public:
    // The report area keeps at most this many of the newest lines.
    static constexpr int kReportLineLimit = 20000;
    // Report lines reach the area in batches, at most this often: appending and repainting
    // the area after every request would hold up the reply that follows it.
    static constexpr std::chrono::milliseconds kReportInterval{50};

    // Without a display, errors are shown in modal message boxes.
    explicit TForm1(std::unique_ptr<ErrorDisplay> errors = nullptr, QWidget *parent = nullptr);
    ~TForm1() override;

    // Any control by its name, compared without regard to case, at any depth; null if none.
    QWidget *findControl(const QString &name) const;

    // Appends a line to the report when "report" is checked. Lines reach the area in batches,
    // kReportInterval after the first of them; flushReport() writes them all at once.
    void report_line(const QString &text);
    void flushReport();

    // A received text: every reply in it goes to the report and to the indicators.
    void readReceived(const QByteArray &text);

    ErrorDisplay &errorDisplay() { return *m_errors; }
    DeviceLink &link() { return WSocket1; }
    ConnectionControl &session() { return m_session; }
    const ReconnectState &reconnectState() const { return m_session.reconnectState(); }
    const GoRound &goRound() const { return m_session.goRound(); }

    // The handlers, each named after its control and event.
    void FormCreate();
    void bt_connectClick();
    void WSocket1SessionConnected(quint16 error);
    void WSocket1SessionClosed(quint16 error);
    void WSocket1DataAvailable(const QByteArray &bytes);
    void Timer1Timer();
    void Timer2Timer();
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

    // The controls, under the names the operator's tools and tests know them by.
    CaptionPanel *pa_karvex = nullptr;
    QStatusBar *StatusBar1 = nullptr;
    QGroupBox *gb_connection = nullptr;
    QGroupBox *gb_counter = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QGroupBox *gb_set = nullptr;

    std::array<Lamp *, kChannelCount> sh_led_in{};
    std::array<Lamp *, kChannelCount> sh_led_out{};
    CaptionPanel *Panel2 = nullptr;
    QLabel *Label25 = nullptr;
    QLabel *Label26 = nullptr;

    QLabel *lb_local = nullptr;
    QRadioButton *rb_tcp = nullptr;
    QRadioButton *rb_udp = nullptr;
    QLineEdit *ed_ip = nullptr;
    QLineEdit *ed_port = nullptr;
    QLineEdit *ed_password = nullptr;
    QLineEdit *ed_local = nullptr;
    QPushButton *bt_connect = nullptr;
    QCheckBox *cb_autoreconnect = nullptr;
    QLineEdit *ed_reconnectcounter = nullptr;

    std::array<QPushButton *, kChannelCount> bt_counter{};
    std::array<CounterDisplay *, kChannelCount> pa_counter{};

    QPushButton *bt_get = nullptr;
    QCheckBox *cb_autoinp = nullptr;
    QPushButton *bt_getout = nullptr;
    QPushButton *bt_set = nullptr;
    QLineEdit *ed_outputs = nullptr;
    QCheckBox *cb_goround = nullptr;
    QPushButton *bt_applyinterval = nullptr;
    QLineEdit *ed_goround = nullptr;
    QLabel *Label31 = nullptr;
    QPushButton *bt_clearerror = nullptr;
    QPushButton *bt_clearreport = nullptr;
    QCheckBox *cb_report = nullptr;

    DeviceLink WSocket1;
    QTimer Timer1;

private:
    ConnectionControl m_session{WSocket1};

public:
    // The reconnect timer, which the session owns.
    QTimer &Timer2 = m_session.reconnectTimer();

private:
    void createControls();
    void createLampPanel();
    void createConnectionGroup();
    void createCounterGroup();
    void createSetGroup();
    void wireHandlers();
    void indexControls();

    // The send-and-report step: the request goes to the link whole, then to the report.
    void sendRequest(const Request &request);
    std::string password() const;
    void setWorkingGroupsEnabled(bool enabled);
    void setLoadErrorMarker(bool error);
    int channelOf(QObject *control, const char *prefix) const;

    // A tick of the report timer: a time-bounded share of the waiting lines.
    void reportTick();
    void appendReport(qsizetype lines);
    void reportReceived(std::string_view text) override;
    void applyReply(const Reply &reply) override;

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
    QStringList m_pendingReport;
    QTimer m_reportFlush;
    QElapsedTimer m_reportWaiting; // since the oldest line the area has not shown yet
    QElapsedTimer m_lastSend;
};

// Entry texts to bytes as the device reads them: Latin-1, '?' for any other character.
std::string toWire(const QString &text);

} // namespace karvex
