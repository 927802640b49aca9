#include "karvex.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

// The window's controls: their names, captions, start states, places and look.

namespace karvex {

namespace {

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
                 int width)
{
    auto *edit = place(new QLineEdit(text, parent), name, left, top, width, 21);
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

void setBackground(QWidget *widget, QPalette::ColorRole role, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(role, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

} // namespace

void TForm1::createControls()
{
    setWindowTitle(QStringLiteral("Client for Karvex Digital"));
    setFixedSize(581, 524);
    move(192, 107);
    QFont base(QStringLiteral("Liberation Sans"));
    base.setPixelSize(11);
    setFont(base);

    createLampPanel();

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setGeometry(0, height() - 21, width(), 21);

    createConnectionGroup();
    createCounterGroup();

    Memo1 = place(new QPlainTextEdit(this), QStringLiteral("Memo1"), 308, 4, 269, 333);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setMaximumBlockCount(kReportLineLimit);
    // Tab moves the focus on, as in every other entry, instead of typing into the report.
    Memo1->setTabChangesFocus(true);

    createSetGroup();

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(500);
    Timer2.setObjectName(QStringLiteral("Timer2"));
    Timer2.setInterval(3000);
    WSocket1.setObjectName(QStringLiteral("WSocket1"));
    m_reportFlush.setSingleShot(true);
    m_reportFlush.setInterval(0);
}

void TForm1::createLampPanel()
{
    pa_karvex = place(new CaptionPanel(QStringLiteral("Karvex 12x Digital"), this),
                      QStringLiteral("pa_karvex"), 2, 4, 220, 181);
    pa_karvex->setFont(pixelFont(font(), 24, true));
    setBackground(pa_karvex, QPalette::Window, palette().color(QPalette::Dark));

    static constexpr std::array<int, kChannelCount> numberLefts = {6,   26,  44,  62,  80,  98,
                                                                   115, 134, 152, 170, 184, 202};
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const int left = 4 + 18 * static_cast<int>(i);
        sh_led_in[i] =
            place(new Lamp(pa_karvex), QStringLiteral("sh_led_in%1").arg(i), left, 24, 13, 13);
    }
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const int left = i == 6 ? 114 : 4 + 18 * static_cast<int>(i);
        sh_led_out[i] =
            place(new Lamp(pa_karvex), QStringLiteral("sh_led_out%1").arg(i), left, 140, 13, 13);
        sh_led_out[i]->setCursor(Qt::PointingHandCursor);
    }
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        for (const int top : {6, 158}) {
            QLabel *number = textLabel(pa_karvex, QString::number(i), numberLefts[i], top);
            number->setFont(pixelFont(font(), 11, true));
            number->adjustSize();
        }
    }

    Panel2 = place(new CaptionPanel(QStringLiteral("Karvex 12xDigital"), pa_karvex),
                   QStringLiteral("Panel2"), 2, 48, 218, 81);
    setBackground(Panel2, QPalette::Window, clWhite);
    Label25 = textLabel(Panel2, QStringLiteral("Inputs"), 92, 0, QStringLiteral("Label25"));
    Label26 = textLabel(Panel2, QStringLiteral("Outputs"), 90, 61, QStringLiteral("Label26"));
    for (QLabel *label : {Label25, Label26}) {
        label->setFont(pixelFont(font(), 13, true));
        label->adjustSize();
    }
}

void TForm1::createConnectionGroup()
{
    gb_connection = place(new QGroupBox(QStringLiteral("Connection Parameter"), this),
                          QStringLiteral("gb_connection"), 308, 344, 273, 157);
    QWidget *g = gb_connection;
    textLabel(g, QStringLiteral("Protocol:"), 8, 20);
    textLabel(g, QStringLiteral("IP address:"), 10, 40);
    textLabel(g, QStringLiteral("Port:"), 10, 68);
    textLabel(g, QStringLiteral("Password:"), 10, 96);
    lb_local = textLabel(g, QStringLiteral("Local:"), 126, 68, QStringLiteral("lb_local"));
    lb_local->hide();

    rb_tcp =
        place(new QRadioButton(QStringLiteral("TCP"), g), QStringLiteral("rb_tcp"), 68, 17, 45, 17);
    rb_udp = place(new QRadioButton(QStringLiteral("UDP"), g), QStringLiteral("rb_udp"), 128, 17,
                   53, 17);
    rb_tcp->setChecked(true);

    ed_ip = entry(g, QStringLiteral("ed_ip"), {}, 70, 36, 131);
    ed_port = entry(g, QStringLiteral("ed_port"), QStringLiteral("80"), 70, 64, 51);
    ed_password = entry(g, QStringLiteral("ed_password"), {}, 70, 92, 131);
    ed_password->setEchoMode(QLineEdit::Password);
    ed_local = entry(g, QStringLiteral("ed_local"), QStringLiteral("42279"), 158, 64, 43);
    ed_local->hide();
    bt_connect = button(g, QStringLiteral("bt_connect"), QStringLiteral("connect"), 10, 124, 71);
    cb_autoreconnect = checkBox(g, QStringLiteral("cb_autoreconnect"),
                                QStringLiteral("auto reconnect"), true, 104, 120, 97, 25);
    ed_reconnectcounter = entry(g, QStringLiteral("ed_reconnectcounter"), {}, 214, 124, 49);
    setBackground(ed_reconnectcounter, QPalette::Base, palette().color(QPalette::Button));
}

void TForm1::createCounterGroup()
{
    gb_counter = place(new QGroupBox(QStringLiteral("Counter           Reset           "), this),
                       QStringLiteral("gb_counter"), 2, 192, 263, 309);
    gb_counter->setEnabled(false);
    for (std::size_t n = 0; n < kChannelCount; ++n) {
        const int top = 16 + 24 * static_cast<int>(n);
        bt_counter[n] = button(gb_counter, QStringLiteral("bt_counter%1").arg(n),
                               QStringLiteral("get %1").arg(n), 6, top, 43);
    }
    for (std::size_t n = 0; n < kChannelCount; ++n) {
        const int top = 16 + 24 * static_cast<int>(n);
        pa_counter[n] = place(new CounterDisplay(gb_counter), QStringLiteral("pa_counter%1").arg(n),
                              54, top, 75, 21);
        setBackground(pa_counter[n], QPalette::Window, palette().color(QPalette::Base));
    }
}

void TForm1::createSetGroup()
{
    gb_set = place(new QGroupBox(QStringLiteral("set and get"), this), QStringLiteral("gb_set"),
                   135, 192, 169, 309);
    gb_set->setEnabled(false);
    pa_karvex->setEnabled(false);
    QWidget *g = gb_set;
    bt_get = button(g, QStringLiteral("bt_get"), QStringLiteral("get all inputs"), 8, 16, 97);
    bt_getout =
        button(g, QStringLiteral("bt_getout"), QStringLiteral("get all outputs"), 8, 40, 153);
    cb_autoinp =
        checkBox(g, QStringLiteral("cb_autoinp"), QStringLiteral("auto"), true, 112, 20, 49, 17);
    bt_set = button(g, QStringLiteral("bt_set"), QStringLiteral("set"), 8, 64, 49);
    ed_outputs = entry(g, QStringLiteral("ed_outputs"), QStringLiteral("fff"), 62, 64, 99);
    ed_outputs->setMaxLength(8);
    bt_clearerror =
        button(g, QStringLiteral("bt_clearerror"), QStringLiteral("clear load error"), 6, 136, 155);
    setLoadErrorMarker(false);
    cb_goround =
        checkBox(g, QStringLiteral("cb_goround"), QStringLiteral("go round"), false, 8, 88, 65, 21);
    ed_goround = entry(g, QStringLiteral("ed_goround"), QStringLiteral("500"), 94, 112, 43);
    bt_applyinterval = button(g, QStringLiteral("bt_applyinterval"),
                              QStringLiteral("set interval to"), 8, 112, 81);
    bt_clearreport =
        button(g, QStringLiteral("bt_clearreport"), QStringLiteral("clear report"), 8, 280, 81);
    cb_report =
        checkBox(g, QStringLiteral("cb_report"), QStringLiteral("report"), true, 96, 278, 57, 25);
    Label31 = textLabel(g, QStringLiteral("ms"), 140, 116, QStringLiteral("Label31"));
}

} // namespace karvex
