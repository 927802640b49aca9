// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "karvex.h"

#include "captionpanel.h"
#include "colourrules.h"
#include "counterdisplay.h"
#include "groupbox.h"
#include "lamp.h"
#include "look.h"
#include "statusline.h"

#include <QApplication>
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

template <typename Control>
Control *placeControl(Control *control, const QString &name, int left, int top, int width,
                      int height)
{
    if (!name.isEmpty())
        control->setObjectName(name);
    control->setGeometry(left, top, width, height);
    return control;
}

// A label sized to its text, in its parent's font or the one given.
QLabel *makeLabel(QWidget *parent, const QString &text, int left, int top, const QString &name = {},
                  const QFont *font = nullptr)
{
    auto *label = new QLabel(text, parent);
    if (!name.isEmpty())
        label->setObjectName(name);
    // Sized once, in the font it shows: each layout of a text costs.
    if (font)
        label->setFont(*font);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QLineEdit *makeEntry(QWidget *parent, const QString &name, const QString &text, int left, int top,
                     int width, const QString &accessibleName)
{
    // The text comes once the entry has the window's font: one given to the constructor is laid
    // out (shaped, its glyphs measured) in the application's font first, which never shows.
    auto *edit = placeControl(new QLineEdit(parent), name, left, top, width, 21);
    edit->setText(text);
    edit->setAccessibleName(accessibleName);
    return edit;
}

QPushButton *makeButton(QWidget *parent, const QString &name, const QString &text, int left,
                        int top, int width)
{
    return placeControl(new QPushButton(text, parent), name, left, top, width, 21);
}

QCheckBox *makeCheckBox(QWidget *parent, const QString &name, const QString &text, bool checked,
                        int left, int top, int width, int height)
{
    auto *box = placeControl(new QCheckBox(text, parent), name, left, top, width, height);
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
    setFont(windowFont());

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

    Memo1 = placeControl(new QPlainTextEdit(this), QStringLiteral("Memo1"), 308, 4, 269, 333);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Both scroll bars, always: the area's place is the same with a short report and a long one.
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next control, as everywhere else in the window.
    Memo1->setTabChangesFocus(true);
    Memo1->setAccessibleName(QStringLiteral("Report"));

    createSetGroup();

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(500);
    Timer1.setTimerType(Qt::PreciseTimer); // ticks neither early nor drifting
    WSocket1.setObjectName(QStringLiteral("WSocket1"));
}

void TForm1::createLampPanel()
{
    pa_karvex = placeControl(new CaptionPanel(QStringLiteral("Karvex 12x Digital"), this),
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
        sh_led_in[i] = placeControl(new Lamp(pa_karvex), QStringLiteral("sh_led_in%1").arg(i), left,
                                    24, 13, 13);
        sh_led_in[i]->setAccessibleName(QStringLiteral("Input %1").arg(i));
    }
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const int left = i == 6 ? 114 : 4 + 18 * static_cast<int>(i);
        sh_led_out[i] = placeControl(new Lamp(pa_karvex), QStringLiteral("sh_led_out%1").arg(i),
                                     left, 140, 13, 13);
        sh_led_out[i]->setCursor(Qt::PointingHandCursor);
        sh_led_out[i]->setAccessibleName(QStringLiteral("Output %1").arg(i));
    }
    const QFont numberFont = pixelFont(font(), 11, true);
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const QString text = QString::number(i);
        QLabel *above = makeLabel(pa_karvex, text, numberLefts[i], 6, {}, &numberFont);
        // The same text in the same font: the size of the number above, without laying it out
        // once more.
        auto *below = new QLabel(text, pa_karvex);
        below->setFont(numberFont);
        below->setGeometry(QRect(QPoint(numberLefts[i], 158), above->size()));
        for (QLabel *number : {above, below}) {
            // Not the light text Qt picks for a dark background: the window's text colour.
            number->setForegroundRole(QPalette::WindowText);
        }
    }

    Panel2 = placeControl(new CaptionPanel(QStringLiteral("Karvex 12xDigital"), pa_karvex),
                          QStringLiteral("Panel2"), 2, 48, 218, 81);
    Panel2->setBackgroundRole(QPalette::Window); // not the lamp panel's, which it would inherit
    setFixedBand(Panel2, clWhite);
    const QFont bandFont = pixelFont(font(), 13, true);
    Label25 =
        makeLabel(Panel2, QStringLiteral("Inputs"), 92, 0, QStringLiteral("Label25"), &bandFont);
    Label26 =
        makeLabel(Panel2, QStringLiteral("Outputs"), 90, 61, QStringLiteral("Label26"), &bandFont);
}

void TForm1::createConnectionGroup()
{
    gb_connection = placeControl(new GroupBox(QStringLiteral("Connection Parameter"), this),
                                 QStringLiteral("gb_connection"), 308, 344, 273, 157);
    QWidget *g = gb_connection;
    makeLabel(g, QStringLiteral("Protocol:"), 8, 20);
    QLabel *ipLabel = makeLabel(g, QStringLiteral("IP address:"), 10, 40);
    QLabel *portLabel = makeLabel(g, QStringLiteral("Port:"), 10, 68);
    QLabel *passwordLabel = makeLabel(g, QStringLiteral("Password:"), 10, 96);
    lb_local = makeLabel(g, QStringLiteral("Local:"), 126, 68, QStringLiteral("lb_local"));
    lb_local->hide();

    rb_tcp = placeControl(new QRadioButton(QStringLiteral("TCP"), g), QStringLiteral("rb_tcp"), 68,
                          17, 45, 17);
    rb_udp = placeControl(new QRadioButton(QStringLiteral("UDP"), g), QStringLiteral("rb_udp"), 128,
                          17, 53, 17);
    rb_tcp->setChecked(true);
    rb_tcp->setAccessibleDescription(QStringLiteral("Protocol"));
    rb_udp->setAccessibleDescription(QStringLiteral("Protocol"));

    ed_ip = makeEntry(g, QStringLiteral("ed_ip"), {}, 70, 36, 131, QStringLiteral("IP address"));
    ed_port = makeEntry(g, QStringLiteral("ed_port"), QStringLiteral("80"), 70, 64, 51,
                        QStringLiteral("Port"));
    ed_password =
        makeEntry(g, QStringLiteral("ed_password"), {}, 70, 92, 131, QStringLiteral("Password"));
    ed_password->setEchoMode(QLineEdit::Password);
    // One asterisk for each character typed, not the style's dot.
    ed_password->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    ed_local = makeEntry(g, QStringLiteral("ed_local"), QStringLiteral("42279"), 158, 64, 43,
                         QStringLiteral("Local port"));
    ed_local->hide();
    ipLabel->setBuddy(ed_ip);
    portLabel->setBuddy(ed_port);
    passwordLabel->setBuddy(ed_password);
    lb_local->setBuddy(ed_local);
    bt_connect =
        makeButton(g, QStringLiteral("bt_connect"), QStringLiteral("connect"), 10, 124, 71);
    cb_autoreconnect = makeCheckBox(g, QStringLiteral("cb_autoreconnect"),
                                    QStringLiteral("auto reconnect"), true, 104, 120, 97, 25);
    ed_reconnectcounter = makeEntry(g, QStringLiteral("ed_reconnectcounter"), {}, 214, 124, 49,
                                    QStringLiteral("Reconnect attempts"));
    // The menu colour: the buttons' face, so the count reads as a display beside the entries.
    borrowColour(ed_reconnectcounter, QPalette::Base, QPalette::Button);
}

void TForm1::createCounterGroup()
{
    gb_counter =
        placeControl(new GroupBox(QStringLiteral("Counter           Reset           "), this),
                     QStringLiteral("gb_counter"), 2, 192, 263, 309);
    gb_counter->setAccessibleName(QStringLiteral("Counters"));
    gb_counter->setEnabled(false);
    for (std::size_t n = 0; n < kChannelCount; ++n) {
        const int top = 16 + 24 * static_cast<int>(n);
        bt_counter[n] = makeButton(gb_counter, QStringLiteral("bt_counter%1").arg(n),
                                   QStringLiteral("get %1").arg(n), 6, top, 43);
        bt_counter[n]->setAccessibleDescription(QStringLiteral("Read counter %1").arg(n));
    }
    for (std::size_t n = 0; n < kChannelCount; ++n) {
        const int top = 16 + 24 * static_cast<int>(n);
        pa_counter[n] = placeControl(new CounterDisplay(gb_counter),
                                     QStringLiteral("pa_counter%1").arg(n), 54, top, 75, 21);
        // The caption text colour of the desktop: the palette's entry face, with its text.
        pa_counter[n]->setBackgroundRole(QPalette::Base);
        pa_counter[n]->setForegroundRole(QPalette::Text);
        pa_counter[n]->setAccessibleName(QStringLiteral("Counter %1").arg(n));
    }
}

void TForm1::createSetGroup()
{
    gb_set = placeControl(new GroupBox(QStringLiteral("set and get"), this),
                          QStringLiteral("gb_set"), 135, 192, 169, 309);
    gb_set->setEnabled(false);
    pa_karvex->setEnabled(false);
    QWidget *g = gb_set;
    bt_get = makeButton(g, QStringLiteral("bt_get"), QStringLiteral("get all inputs"), 8, 16, 97);
    bt_getout =
        makeButton(g, QStringLiteral("bt_getout"), QStringLiteral("get all outputs"), 8, 40, 153);
    cb_autoinp = makeCheckBox(g, QStringLiteral("cb_autoinp"), QStringLiteral("auto"), true, 112,
                              20, 49, 17);
    cb_autoinp->setAccessibleDescription(QStringLiteral("Read all inputs on every tick"));
    bt_set = makeButton(g, QStringLiteral("bt_set"), QStringLiteral("set"), 8, 64, 49);
    ed_outputs = makeEntry(g, QStringLiteral("ed_outputs"), QStringLiteral("fff"), 62, 64, 99,
                           QStringLiteral("Outputs mask"));
    ed_outputs->setMaxLength(8);
    bt_clearerror = makeButton(g, QStringLiteral("bt_clearerror"),
                               QStringLiteral("clear load error"), 6, 136, 155);
    setLoadErrorMarker(false);
    cb_goround = makeCheckBox(g, QStringLiteral("cb_goround"), QStringLiteral("go round"), false, 8,
                              88, 65, 21);
    ed_goround = makeEntry(g, QStringLiteral("ed_goround"), QStringLiteral("500"), 94, 112, 43,
                           QStringLiteral("Interval in milliseconds"));
    bt_applyinterval = makeButton(g, QStringLiteral("bt_applyinterval"),
                                  QStringLiteral("set interval to"), 8, 112, 81);
    bt_clearreport =
        makeButton(g, QStringLiteral("bt_clearreport"), QStringLiteral("clear report"), 8, 280, 81);
    cb_report = makeCheckBox(g, QStringLiteral("cb_report"), QStringLiteral("report"), true, 96,
                             278, 57, 25);
    Label31 = makeLabel(g, QStringLiteral("ms"), 140, 116, QStringLiteral("Label31"));
}

} // namespace karvex
