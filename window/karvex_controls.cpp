#include "karvex.h"
#include "look.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QIcon>
#include <QIconEngine>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

// The window's controls: their names, captions, start states, places and look.

namespace karvex {

// Stands in for "MS Sans Serif": an outline font, so it scales, in which every caption fits its
// control at the sizes below (Arial's metrics, narrower than DejaVu Sans).
const QString kWindowFontFamily = QStringLiteral("Liberation Sans");

namespace {

// The classic 8-point dialog font is 11 pixels high at 96 dots per inch.
constexpr int kWindowFontPixels = 11;

QFont pixelFont(const QFont &base, int pixels, bool bold)
{
    QFont font(base);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

template <typename Control>
Control *place(Control *control, const QString &name, int left, int top, int width, int height)
{
    if (!name.isEmpty())
        control->setObjectName(name);
    control->setGeometry(left, top, width, height);
    return control;
}

// A label sized to its text.
QLabel *textLabel(QWidget *parent, const QString &text, int left, int top, const QString &name = {})
{
    auto *label = new QLabel(text, parent);
    if (!name.isEmpty())
        label->setObjectName(name);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QLineEdit *entry(QWidget *parent, const QString &name, const QString &text, int left, int top,
                 int width, const QString &accessibleName)
{
    auto *edit = place(new QLineEdit(text, parent), name, left, top, width, 21);
    edit->setAccessibleName(accessibleName);
    return edit;
}

QPushButton *button(QWidget *parent, const QString &name, const QString &text, int left, int top,
                    int width)
{
    return place(new QPushButton(text, parent), name, left, top, width, 21);
}

QCheckBox *checkBox(QWidget *parent, const QString &name, const QString &text, bool checked,
                    int left, int top, int width, int height)
{
    auto *box = place(new QCheckBox(text, parent), name, left, top, width, height);
    box->setChecked(checked);
    return box;
}

// A band of one fixed colour: its texts are black in every theme so that they stay readable.
void setFixedBand(QWidget *widget, const QColor &background)
{
    QPalette palette;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, background);
        palette.setColor(group, QPalette::WindowText, Qt::black);
    }
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

} // namespace

namespace {

// Loads the SVG icon engine (a plugin and its library) only when a size is first asked for:
// many platforms never ask, and the engine then draws each size on demand.
class DeferredIconEngine : public QIconEngine
{
public:
    explicit DeferredIconEngine(const QString &file) : m_file(file) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override
    {
        return icon().pixmap(size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    // Asked as the window takes the icon: the picture's being there answers without the engine.
    bool isNull() override { return m_loaded ? m_icon.isNull() : !QFile::exists(m_file); }
    QString key() const override { return QStringLiteral("karvex-deferred"); }
    QIconEngine *clone() const override { return new DeferredIconEngine(m_file); }

private:
    QIcon &icon()
    {
        if (!m_loaded) {
            m_icon = QIcon(m_file);
            m_loaded = true;
        }
        return m_icon;
    }

    QString m_file;
    QIcon m_icon;
    bool m_loaded = false;
};

} // namespace

QIcon applicationIcon()
{
    return QIcon(new DeferredIconEngine(QStringLiteral(":/karvex/karvex12.svg")));
}

void TForm1::createControls()
{
    setWindowTitle(QStringLiteral("Client for Karvex Digital"));
    setWindowIcon(applicationIcon());
    // Minimise and maximise are asked for; the fixed size keeps the client area as it is, so
    // window managers offer maximise greyed out or not at all.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(581, 524);
    move(192, 107);
    QFont base(kWindowFontFamily);
    base.setStyleHint(QFont::SansSerif);
    base.setPixelSize(kWindowFontPixels);
    setFont(base);

    createLampPanel();

    StatusBar1 = new StatusLine(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setGeometry(0, height() - 21, width(), 21);
    // The desktop's status-bar font whole, nothing of it taken from the window's font.
    QFont statusFont = QApplication::font(StatusBar1);
    statusFont.setResolveMask(QFont::AllPropertiesResolved);
    StatusBar1->setFont(statusFont);
    StatusBar1->setAccessibleName(QStringLiteral("Status"));

    createConnectionGroup();
    createCounterGroup();

    Memo1 = place(new QPlainTextEdit(this), QStringLiteral("Memo1"), 308, 4, 269, 333);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setMaximumBlockCount(kReportLineLimit);
    // Tab moves on to the next control, as everywhere else in the window.
    Memo1->setTabChangesFocus(true);
    Memo1->setAccessibleName(QStringLiteral("Report"));

    createSetGroup();

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(500);
    Timer1.setTimerType(Qt::PreciseTimer); // ticks neither early nor drifting
    WSocket1.setObjectName(QStringLiteral("WSocket1"));
    m_reportFlush.setSingleShot(true);
    m_reportFlush.setInterval(kReportInterval);
}

void TForm1::createLampPanel()
{
    pa_karvex = place(new CaptionPanel(QStringLiteral("Karvex 12x Digital"), this),
                      QStringLiteral("pa_karvex"), 2, 4, 220, 181);
    pa_karvex->setFont(pixelFont(font(), 24, true));
    // The desktop's background colour: the palette's dark shade, in light and dark themes.
    pa_karvex->setBackgroundRole(QPalette::Dark);
    // Closed, the panel takes no input but looks the same: it shows the last state reported.
    keepActiveColour(pa_karvex, QPalette::Dark);
    keepActiveColour(pa_karvex, QPalette::WindowText);
    pa_karvex->setAccessibleName(QStringLiteral("Inputs and outputs"));

    static constexpr std::array<int, kChannelCount> numberLefts = {6,   26,  44,  62,  80,  98,
                                                                   115, 134, 152, 170, 184, 202};
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const int left = 4 + 18 * static_cast<int>(i);
        sh_led_in[i] =
            place(new Lamp(pa_karvex), QStringLiteral("sh_led_in%1").arg(i), left, 24, 13, 13);
        sh_led_in[i]->setAccessibleName(QStringLiteral("Input %1").arg(i));
    }
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const int left = i == 6 ? 114 : 4 + 18 * static_cast<int>(i);
        sh_led_out[i] =
            place(new Lamp(pa_karvex), QStringLiteral("sh_led_out%1").arg(i), left, 140, 13, 13);
        sh_led_out[i]->setCursor(Qt::PointingHandCursor);
        sh_led_out[i]->setAccessibleName(QStringLiteral("Output %1").arg(i));
    }
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        for (const int top : {6, 158}) {
            QLabel *number = textLabel(pa_karvex, QString::number(i), numberLefts[i], top);
            number->setFont(pixelFont(font(), 11, true));
            // Not the light text Qt picks for a dark background: the window's text colour.
            number->setForegroundRole(QPalette::WindowText);
            number->adjustSize();
        }
    }

    Panel2 = place(new CaptionPanel(QStringLiteral("Karvex 12xDigital"), pa_karvex),
                   QStringLiteral("Panel2"), 2, 48, 218, 81);
    Panel2->setBackgroundRole(QPalette::Window); // not the lamp panel's, which it would inherit
    setFixedBand(Panel2, clWhite);
    Label25 = textLabel(Panel2, QStringLiteral("Inputs"), 92, 0, QStringLiteral("Label25"));
    Label26 = textLabel(Panel2, QStringLiteral("Outputs"), 90, 61, QStringLiteral("Label26"));
    for (QLabel *label : {Label25, Label26}) {
        label->setFont(pixelFont(font(), 13, true));
        label->adjustSize();
    }
}

void TForm1::createConnectionGroup()
{
    gb_connection = place(new GroupBox(QStringLiteral("Connection Parameter"), this),
                          QStringLiteral("gb_connection"), 308, 344, 273, 157);
    QWidget *g = gb_connection;
    textLabel(g, QStringLiteral("Protocol:"), 8, 20);
    QLabel *ipLabel = textLabel(g, QStringLiteral("IP address:"), 10, 40);
    QLabel *portLabel = textLabel(g, QStringLiteral("Port:"), 10, 68);
    QLabel *passwordLabel = textLabel(g, QStringLiteral("Password:"), 10, 96);
    lb_local = textLabel(g, QStringLiteral("Local:"), 126, 68, QStringLiteral("lb_local"));
    lb_local->hide();

    rb_tcp =
        place(new QRadioButton(QStringLiteral("TCP"), g), QStringLiteral("rb_tcp"), 68, 17, 45, 17);
    rb_udp = place(new QRadioButton(QStringLiteral("UDP"), g), QStringLiteral("rb_udp"), 128, 17,
                   53, 17);
    rb_tcp->setChecked(true);
    rb_tcp->setAccessibleDescription(QStringLiteral("Protocol"));
    rb_udp->setAccessibleDescription(QStringLiteral("Protocol"));

    ed_ip = entry(g, QStringLiteral("ed_ip"), {}, 70, 36, 131, QStringLiteral("IP address"));
    ed_port = entry(g, QStringLiteral("ed_port"), QStringLiteral("80"), 70, 64, 51,
                    QStringLiteral("Port"));
    ed_password =
        entry(g, QStringLiteral("ed_password"), {}, 70, 92, 131, QStringLiteral("Password"));
    ed_password->setEchoMode(QLineEdit::Password);
    // One asterisk for each character typed, not the style's dot.
    ed_password->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    ed_local = entry(g, QStringLiteral("ed_local"), QStringLiteral("42279"), 158, 64, 43,
                     QStringLiteral("Local port"));
    ed_local->hide();
    ipLabel->setBuddy(ed_ip);
    portLabel->setBuddy(ed_port);
    passwordLabel->setBuddy(ed_password);
    lb_local->setBuddy(ed_local);
    bt_connect = button(g, QStringLiteral("bt_connect"), QStringLiteral("connect"), 10, 124, 71);
    cb_autoreconnect = checkBox(g, QStringLiteral("cb_autoreconnect"),
                                QStringLiteral("auto reconnect"), true, 104, 120, 97, 25);
    ed_reconnectcounter = entry(g, QStringLiteral("ed_reconnectcounter"), {}, 214, 124, 49,
                                QStringLiteral("Reconnect attempts"));
    // The menu colour: the buttons' face, so the count reads as a display beside the entries.
    borrowColour(ed_reconnectcounter, QPalette::Base, QPalette::Button);
}

void TForm1::createCounterGroup()
{
    gb_counter = place(new GroupBox(QStringLiteral("Counter           Reset           "), this),
                       QStringLiteral("gb_counter"), 2, 192, 263, 309);
    gb_counter->setAccessibleName(QStringLiteral("Counters"));
    gb_counter->setEnabled(false);
    for (std::size_t n = 0; n < kChannelCount; ++n) {
        const int top = 16 + 24 * static_cast<int>(n);
        bt_counter[n] = button(gb_counter, QStringLiteral("bt_counter%1").arg(n),
                               QStringLiteral("get %1").arg(n), 6, top, 43);
        bt_counter[n]->setAccessibleDescription(QStringLiteral("Read counter %1").arg(n));
    }
    for (std::size_t n = 0; n < kChannelCount; ++n) {
        const int top = 16 + 24 * static_cast<int>(n);
        pa_counter[n] = place(new CounterDisplay(gb_counter), QStringLiteral("pa_counter%1").arg(n),
                              54, top, 75, 21);
        // The caption text colour of the desktop: the palette's entry face, with its text.
        pa_counter[n]->setBackgroundRole(QPalette::Base);
        pa_counter[n]->setForegroundRole(QPalette::Text);
        pa_counter[n]->setAccessibleName(QStringLiteral("Counter %1").arg(n));
    }
}

void TForm1::createSetGroup()
{
    gb_set = place(new GroupBox(QStringLiteral("set and get"), this), QStringLiteral("gb_set"), 135,
                   192, 169, 309);
    gb_set->setEnabled(false);
    pa_karvex->setEnabled(false);
    QWidget *g = gb_set;
    bt_get = button(g, QStringLiteral("bt_get"), QStringLiteral("get all inputs"), 8, 16, 97);
    bt_getout =
        button(g, QStringLiteral("bt_getout"), QStringLiteral("get all outputs"), 8, 40, 153);
    cb_autoinp =
        checkBox(g, QStringLiteral("cb_autoinp"), QStringLiteral("auto"), true, 112, 20, 49, 17);
    cb_autoinp->setAccessibleDescription(QStringLiteral("Read all inputs on every tick"));
    bt_set = button(g, QStringLiteral("bt_set"), QStringLiteral("set"), 8, 64, 49);
    ed_outputs = entry(g, QStringLiteral("ed_outputs"), QStringLiteral("fff"), 62, 64, 99,
                       QStringLiteral("Outputs mask"));
    ed_outputs->setMaxLength(8);
    bt_clearerror =
        button(g, QStringLiteral("bt_clearerror"), QStringLiteral("clear load error"), 6, 136, 155);
    setLoadErrorMarker(false);
    cb_goround =
        checkBox(g, QStringLiteral("cb_goround"), QStringLiteral("go round"), false, 8, 88, 65, 21);
    ed_goround = entry(g, QStringLiteral("ed_goround"), QStringLiteral("500"), 94, 112, 43,
                       QStringLiteral("Interval in milliseconds"));
    bt_applyinterval = button(g, QStringLiteral("bt_applyinterval"),
                              QStringLiteral("set interval to"), 8, 112, 81);
    bt_clearreport =
        button(g, QStringLiteral("bt_clearreport"), QStringLiteral("clear report"), 8, 280, 81);
    cb_report =
        checkBox(g, QStringLiteral("cb_report"), QStringLiteral("report"), true, 96, 278, 57, 25);
    Label31 = textLabel(g, QStringLiteral("ms"), 140, 116, QStringLiteral("Label31"));
}

} // namespace karvex
