// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The window's places, sizes and look, checked on the live widgets and on pictures of them.

#include "karvex.h"
#include "look.h"
#include "look_support.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTest>

#include <cmath>
#include <memory>

using karvex::TForm1;

namespace {

// Makes a new error display for each window. The unique_ptr hands it over at construction, so two
// windows never share one, and a test keeps no pointer to it.
std::unique_ptr<karvex::RecordingErrorDisplay> recorder()
{
    return std::make_unique<karvex::RecordingErrorDisplay>();
}

// The terminating zero is appended as a counted byte, so it survives toStdString() and reaches
// readText() with the text. For example, "input;5A5" becomes ten bytes: nine characters and the
// zero.
QByteArray reply(const char *text)
{
    return QByteArray(text).append('\0');
}

// A control by its name, or an unnamed label by its parent, its text and its top.
QWidget *control(const TForm1 &form, const QString &name, const QString &parent, int top)
{
    // The leading quote selects the way of searching. A plain name goes straight to findControl(),
    // and parent and top are then ignored, so a caller who cares about the parent must check it
    // separately.
    if (!name.startsWith(u'"'))
        return form.findControl(name);
    // Strips the quotes that quoted() put on: a string of seven characters holding Port: in quotes
    // leaves the five between them.
    const QString text = name.mid(1, name.size() - 2);
    QWidget *holder = form.findControl(parent);
    if (!holder)
        return nullptr;
    // Text alone is not enough, because the lamp panel holds each channel number twice, at tops 6
    // and 158. The top must match exactly, so a label that has moved is not found and the caller's
    // null check fails. Only direct children count, so an equal text inside a nested group cannot
    // be taken by mistake.
    for (QLabel *label : holder->findChildren<QLabel *>(Qt::FindDirectChildrenOnly)) {
        if (label->objectName().isEmpty() && label->text() == text && label->y() == top)
            return label;
    }
    return nullptr;
}

QString quoted(const QString &text)
{
    return u'"' + text + u'"';
}

// Left edges of the channel numbers, indexed by channel and shared by the row above the lamps and
// the row below. The steps are uneven (20, then 18, later 17), so they are listed rather than
// calculated. captionsFit_data() also uses entry i + 1 as the limit for label i, so the order must
// stay ascending.
constexpr std::array<int, 12> kNumberLefts = {6, 26, 44, 62, 80, 98, 115, 134, 152, 170, 184, 202};

// The pixel at a point of a widget, in a picture of the whole window at any pixel ratio.
QColor pixelAt(const QImage &picture, const QWidget *widget, QPointF point)
{
    // QImage::pixel() counts device pixels and ignores the ratio, so the window position is scaled
    // here. The first input lamp starts at x = 6 in the window; its point 0.25 gives 6.25, which
    // is pixel 6 at ratio 1 and pixel 12 at ratio 2. Fractional points therefore pick a pixel
    // within a logical one.
    const QPointF device =
        (QPointF(widget->mapTo(widget->window(), QPoint())) + point) * picture.devicePixelRatio();
    return QColor::fromRgba(
        picture.pixel(int(std::floor(device.x())), int(std::floor(device.y()))));
}

// A colour as a picture holds it: 8 bits a channel, so palette colours compare with pixels.
QColor plain(const QColor &color)
{
    return QColor::fromRgba(color.rgba());
}

// The window drawn at a pixel ratio: 1 as the screen shows it, 2 as a high-DPI screen would.
QImage picture(TForm1 &form, qreal ratio)
{
    if (ratio == 1.0)
        return form.grab().toImage();
    // The image has ratio times as many pixels each way, and setting its ratio before render()
    // makes the painter scale the window's logical coordinates to fill it. A new QImage is
    // uninitialised, hence the fill; whatever the window fails to paint stays magenta, a colour
    // that none of the checks expects.
    QImage image(form.size() * ratio, QImage::Format_ARGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::magenta);
    form.render(&image);
    return image;
}

} // namespace

// Qt Test runs the private slots as tests; where a slot has a partner ending in _data, that one
// fills a table first and the test then runs once per row. Every test builds its own TForm1, so no
// window state passes from one to the next. Device replies are fed straight into readText(), with
// no connection. Application-wide state such as the palette and the clipboard is shared, however,
// so a slot that changes it can affect those after it.
class tst_Layout : public QObject
{
    Q_OBJECT

private slots:
    void geometry_data();
    void geometry();
    void theWindow();
    void setGroupLiesOverCounterGroup();
    void passwordNeverShows();
    void windowFont();
    void captionsFit_data();
    void captionsFit();
    void lampsInAPicture_data();
    void lampsInAPicture();
    void followsTheDesktopTheme();
    void accessibleNamesAndStates();
    void icon();
};

// --- places and sizes ---------------------------------------------------------------------

void tst_Layout::geometry_data()
{
    QTest::addColumn<QString>("control"); // a name, or an unnamed label's text in quotes
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry"); // width and height -1: sized to the text

    // The top is part of the row name because the same number label occurs twice in one parent:
    // channel 3 gives one row ending in @6 and another ending in @158.
    const auto row = [](const QString &control, const char *parent, int left, int top, int width,
                        int height) {
        QTest::newRow(
            qPrintable(control + u'@' + QLatin1String(parent) + u'@' + QString::number(top)))
            << control << QString::fromLatin1(parent) << QRect(left, top, width, height);
    };
    row("pa_karvex", "Form1", 2, 4, 220, 181);
    // Lamps stand 18 pixels apart, so the last input lamp starts at 4 + 18 * 11 = 202. Output lamp
    // 6 is the exception: it stands at 114, where the formula would give 112.
    for (int i = 0; i < 12; ++i) {
        row(QStringLiteral("sh_led_in%1").arg(i), "pa_karvex", 4 + 18 * i, 24, 13, 13);
        row(QStringLiteral("sh_led_out%1").arg(i), "pa_karvex", i == 6 ? 114 : 4 + 18 * i, 140, 13,
            13);
        row(quoted(QString::number(i)), "pa_karvex", kNumberLefts[i], 6, -1, -1);
        row(quoted(QString::number(i)), "pa_karvex", kNumberLefts[i], 158, -1, -1);
    }
    row("Panel2", "pa_karvex", 2, 48, 218, 81);
    row("Label25", "Panel2", 92, 0, -1, -1);
    row("Label26", "Panel2", 90, 61, -1, -1);
    // The status bar takes the bottom 21 pixels of the 524 pixel high window, so its top is 503.
    row("StatusBar1", "Form1", 0, 524 - 21, 581, 21);

    row("gb_connection", "Form1", 308, 344, 273, 157);
    row(quoted("Protocol:"), "gb_connection", 8, 20, -1, -1);
    row(quoted("IP address:"), "gb_connection", 10, 40, -1, -1);
    row(quoted("Port:"), "gb_connection", 10, 68, -1, -1);
    row(quoted("Password:"), "gb_connection", 10, 96, -1, -1);
    row("lb_local", "gb_connection", 126, 68, -1, -1);
    row("rb_tcp", "gb_connection", 68, 17, 45, 17);
    row("rb_udp", "gb_connection", 128, 17, 53, 17);
    row("ed_ip", "gb_connection", 70, 36, 131, 21);
    row("ed_port", "gb_connection", 70, 64, 51, 21);
    row("ed_password", "gb_connection", 70, 92, 131, 21);
    row("ed_local", "gb_connection", 158, 64, 43, 21);
    row("bt_connect", "gb_connection", 10, 124, 71, 21);
    row("cb_autoreconnect", "gb_connection", 104, 120, 97, 25);
    row("ed_reconnectcounter", "gb_connection", 214, 124, 49, 21);

    row("gb_counter", "Form1", 2, 192, 263, 309);
    // Counter rows are 24 pixels apart. The last starts at 16 + 24 * 11 = 280 and ends at 301,
    // inside the group's height of 309.
    for (int n = 0; n < 12; ++n) {
        row(QStringLiteral("bt_counter%1").arg(n), "gb_counter", 6, 16 + 24 * n, 43, 21);
        row(QStringLiteral("pa_counter%1").arg(n), "gb_counter", 54, 16 + 24 * n, 75, 21);
    }
    row("Memo1", "Form1", 308, 4, 269, 333);

    // This group starts at x = 135 while the counter group reaches to 265, so the two overlap by
    // 130 pixels. setGroupLiesOverCounterGroup() checks which of them wins there.
    row("gb_set", "Form1", 135, 192, 169, 309);
    row("bt_get", "gb_set", 8, 16, 97, 21);
    row("cb_autoinp", "gb_set", 112, 20, 49, 17);
    row("bt_getout", "gb_set", 8, 40, 153, 21);
    row("bt_set", "gb_set", 8, 64, 49, 21);
    row("ed_outputs", "gb_set", 62, 64, 99, 21);
    row("cb_goround", "gb_set", 8, 88, 65, 21);
    row("bt_applyinterval", "gb_set", 8, 112, 81, 21);
    row("ed_goround", "gb_set", 94, 112, 43, 21);
    row("Label31", "gb_set", 140, 116, -1, -1);
    row("bt_clearerror", "gb_set", 6, 136, 155, 21);
    row("bt_clearreport", "gb_set", 8, 280, 81, 21);
    row("cb_report", "gb_set", 96, 278, 57, 25);
}

void tst_Layout::geometry()
{
    QFETCH(QString, control);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);

    TForm1 form{recorder()};
    form.show(); // the places must hold once the window is laid out and shown
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The fetched variable hides the helper function of the same name, so the call needs the
    // leading colons.
    QWidget *widget = ::control(form, control, parent, geometry.top());
    QVERIFY2(widget, qPrintable(control));
    // For a named control the lookup did not use the parent, so this is where a control placed in
    // the wrong group is caught.
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    QCOMPARE(widget->pos(), geometry.topLeft());
    if (geometry.width() >= 0) {
        QCOMPARE(widget->size(), geometry.size());
    } else if (auto *label = qobject_cast<QLabel *>(widget)) {
        QCOMPARE(label->size(), label->sizeHint()); // sized to its text
    }
    // Nothing is cut off by the edge of its parent.
    QVERIFY2(widget->parentWidget()->rect().contains(widget->geometry()),
             qPrintable(QStringLiteral("%1 reaches outside %2").arg(control, parent)));
}

void tst_Layout::theWindow()
{
    TForm1 form{recorder()};
    QCOMPARE(form.windowTitle(), QStringLiteral("Client for Karvex Digital"));
    // The position is compared before show(), since a window manager may place the window
    // elsewhere once it appears.
    QCOMPARE(form.pos(), QPoint(192, 107));
    QCOMPARE(form.size(), QSize(581, 524));
    // Equal minimum and maximum sizes are what fix the window's size: the resize to 800 by 600
    // below is clamped back to 581 by 524.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QVERIFY(form.isWindow());
    const Qt::WindowFlags flags = form.windowFlags();
    for (const auto hint : {Qt::WindowTitleHint, Qt::WindowSystemMenuHint,
                            Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint})
        QVERIFY(flags.testFlag(hint));

    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(800, 600);
    QCOMPARE(form.size(), QSize(581, 524));
    // The working groups stay in their places when the window is maximised too.
    form.showMaximized();
    QCOMPARE(form.size(), QSize(581, 524));
    QCOMPARE(form.gb_set->geometry(), QRect(135, 192, 169, 309));
}

void tst_Layout::setGroupLiesOverCounterGroup()
{
    TForm1 form{recorder()};
    const QObjectList &children = form.children();
    // Qt paints sibling widgets in the order of the child list, later ones on top, so the set
    // group must come after the counter group.
    QVERIFY(children.indexOf(form.gb_set) > children.indexOf(form.gb_counter));

    // The overlap belongs to the set group: a point in it finds the set group's controls.
    const QPoint overlap = form.gb_counter->geometry().topRight() + QPoint(-2, 200);
    // With the places from geometry_data() the point is (264 - 2, 192 + 200) = (262, 392), which
    // lies in both groups.
    QVERIFY(form.gb_set->geometry().contains(overlap));
    QWidget *found = form.childAt(overlap);
    // childAt() returns the deepest child at the point, which is the group itself on bare ground
    // or one of its controls, so both answers are accepted.
    QVERIFY(found == form.gb_set || form.gb_set->isAncestorOf(found));

    // The counter group's two headings stay clear of it: "Reset" stands over the displays.
    auto *counters = qobject_cast<karvex::GroupBox *>(form.gb_counter);
    QVERIFY(counters);
    const QFontMetrics metrics(counters->font());
    // The end of the title text in the counter group's own coordinates. The title is trimmed
    // because surrounding spaces would add to the measured width without showing as text.
    const int headingsEnd =
        counters->titleRect().left() + metrics.horizontalAdvance(counters->title().trimmed());
    // The difference of the two left edges, 135 - 2 = 133, is where the set group begins to cover
    // the counter group.
    QVERIFY(headingsEnd < form.gb_set->x() - form.gb_counter->x());
    // Taking the width of the last word from the end gives the place where that word starts, which
    // must not be left of the first display at x = 54.
    QVERIFY(headingsEnd - metrics.horizontalAdvance(QStringLiteral("Reset")) >=
            form.pa_counter[0]->x());

    // And in a picture: the counter group's right frame line does not show through.
    const QImage shot = form.grab().toImage();
    // A bare spot of the set group serves as the reference: no control lies between the error
    // button, which ends at 157, and the report controls, which start at 278. The points compared
    // with it, x = 262 and 263, are just inside the counter group's last column at 264.
    const QColor gbSetFace = pixelAt(shot, form.gb_set, QPointF(60, 200));
    QCOMPARE(pixelAt(shot, &form, overlap + QPoint(1, 0)), gbSetFace);
    QCOMPARE(pixelAt(shot, &form, overlap), gbSetFace);
}

void tst_Layout::passwordNeverShows()
{
    TForm1 form{recorder()};
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.ed_password->setFocus();
    QTest::keyClicks(form.ed_password, QStringLiteral("s3cret"));
    // Shows that the keys arrived. Without this, the checks for a hidden password would also pass
    // on an empty entry.
    QCOMPARE(form.ed_password->text(), QStringLiteral("s3cret"));

    QCOMPARE(form.ed_password->echoMode(), QLineEdit::Password);
    QCOMPARE(form.ed_password->displayText(), QStringLiteral("******"));
    // Not through the clipboard, nor through a screen reader.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // The clipboard was given a known text first, so an unchanged clipboard proves that copy() did
    // nothing. QLineEdit copies a selection only in its normal echo mode.
    form.ed_password->selectAll();
    form.ed_password->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    // The interface belongs to Qt's accessibility cache and must not be deleted here.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(form.ed_password);
    QVERIFY(!face->text(QAccessible::Value).contains(QStringLiteral("s3cret")));
    QVERIFY(face->state().passwordEdit);
}

// --- fonts and captions -------------------------------------------------------------------

void tst_Layout::windowFont()
{
    TForm1 form{recorder()};
    // The setup installs the family; a fallback would not fit the captions.
    QCOMPARE(QFontInfo(form.font()).family(), karvex::kWindowFontFamily);
    QVERIFY(QFontDatabase::isSmoothlyScalable(karvex::kWindowFontFamily));
    // pixelSize() returns -1 for a font set in points, so this also proves that the size is given
    // in pixels and does not grow with the screen's DPI, which the fixed places rely on.
    QCOMPARE(form.font().pixelSize(), 11);
    QCOMPARE(form.bt_get->font(), form.font());
    QCOMPARE(form.Memo1->font(), form.font());
    QCOMPARE(form.pa_karvex->font().pixelSize(), 24);
    QVERIFY(form.pa_karvex->font().bold());
    QCOMPARE(form.Panel2->font(), form.pa_karvex->font());
    QCOMPARE(form.Label25->font().pixelSize(), 13);
    QVERIFY(form.Label26->font().bold());
    // The status bar is the exception: it keeps the application's font for its class, not the
    // window's.
    QCOMPARE(form.StatusBar1->font(), QApplication::font("QStatusBar"));
}

void tst_Layout::captionsFit_data()
{
    QTest::addColumn<QString>("control"); // a name, or an unnamed label's text in quotes
    QTest::addColumn<QString>("parent");
    QTest::addColumn<int>("top");
    QTest::addColumn<QString>("text"); // the longest text the control shows
    QTest::addColumn<int>("limit");    // where the next control begins; 0: none

    const auto row = [](const QString &control, const char *parent, int top, const QString &text,
                        int limit) {
        QTest::newRow(qPrintable(text.isEmpty() ? control : control + QStringLiteral(": ") + text))
            << control << QString::fromLatin1(parent) << top << text << limit;
    };
    // An empty text makes captionsFit() measure the control's own caption. These controls are
    // found by name, so parent and top are left blank.
    for (const char *name :
         {"bt_get", "bt_getout", "bt_set", "bt_applyinterval", "bt_clearerror", "bt_clearreport",
          "cb_autoinp", "cb_goround", "cb_report", "cb_autoreconnect", "rb_tcp", "rb_udp"})
        row(QLatin1String(name), "", 0, {}, 0);
    // The button shows one of its two captions at a time, so both are given as text rather than
    // read from the button.
    row("bt_connect", "", 0, "connect", 0);
    row("bt_connect", "", 0, "disconnect", 0);
    row("bt_counter10", "", 0, {}, 0);
    row("bt_counter11", "", 0, {}, 0);
    // The largest 32-bit unsigned number, ten digits wide.
    row("pa_counter11", "", 0, "4294967295", 0);
    row("ed_port", "", 0, "42279", 0);
    row("ed_local", "", 0, "42279", 0);
    row("ed_outputs", "", 0, "FFFFFFFF", 0);
    row("ed_goround", "", 0, "1000", 0);
    row("ed_reconnectcounter", "", 0, "99999", 0);
    row("ed_ip", "", 0, "255.255.255.255", 0);
    row("gb_connection", "", 0, {}, 0);
    row("gb_set", "", 0, {}, 0);
    row("Panel2", "", 0, "Karvex 12xDigital", 0);
    // Labels sized to their text end before the control to their right.
    row(quoted("Protocol:"), "gb_connection", 20, {}, 68);
    row(quoted("IP address:"), "gb_connection", 40, {}, 70);
    row(quoted("Port:"), "gb_connection", 68, {}, 70);
    row(quoted("Password:"), "gb_connection", 96, {}, 70);
    row("lb_local", "", 0, {}, 158);
    // Nothing stands to the right of these labels, so the limit is the width of the parent: 169
    // for the set group, 218 for Panel2.
    row("Label31", "", 0, {}, 169);
    row("Label25", "", 0, {}, 218);
    row("Label26", "", 0, {}, 218);
    for (int i = 0; i < 12; ++i) {
        // Each number must end before the next begins, so label 0 has the limit 26. The last one
        // has no neighbour and is held to the panel's width of 220.
        const int next = i < 11 ? kNumberLefts[std::size_t(i) + 1] : 220;
        row(quoted(QString::number(i)), "pa_karvex", 6, {}, next);
        row(quoted(QString::number(i)), "pa_karvex", 158, {}, next);
    }
}

void tst_Layout::captionsFit()
{
    QFETCH(QString, control);
    QFETCH(QString, parent);
    QFETCH(int, top);
    QFETCH(QString, text);
    QFETCH(int, limit);

    TForm1 form{recorder()};
    QWidget *widget = ::control(form, control, parent, top);
    QVERIFY2(widget, qPrintable(control));
    if (text.isEmpty()) {
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            text = button->text();
        else if (auto *label = qobject_cast<QLabel *>(widget))
            text = label->text();
        else if (auto *group = qobject_cast<QGroupBox *>(widget))
            text = group->title();
    }
    const int needed = QFontMetrics(widget->font()).horizontalAdvance(text);
    if (limit > 0) {
        QVERIFY2(widget->width() >= needed, qPrintable(text));
        // right() is the last column inside the label, so a label may touch its neighbour but not
        // cover it. "Protocol:" starts at 8 with limit 68: a width of 60 ends at column 67 and
        // passes, 61 ends at 68 and fails.
        QVERIFY2(widget->geometry().right() < limit,
                 qPrintable(QStringLiteral("'%1' ends at %2, the next control begins at %3")
                                .arg(text)
                                .arg(widget->geometry().right())
                                .arg(limit)));
    } else {
        QVERIFY2(roomForText(widget) >= needed,
                 qPrintable(QStringLiteral("'%1' needs %2 pixels, %3 has %4")
                                .arg(text)
                                .arg(needed)
                                .arg(control)
                                .arg(roomForText(widget))));
    }
}

// --- lamps and colours --------------------------------------------------------------------

void tst_Layout::lampsInAPicture_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("screen") << 1.0;
    QTest::newRow("high-DPI screen, twice the pixels") << 2.0;
}

void tst_Layout::lampsInAPicture()
{
    QFETCH(qreal, ratio);
    TForm1 form{recorder()};
    // The two rows get different patterns, so lamps wired to the wrong row would show. 5A5 lights
    // inputs 0, 2, 5, 7, 8 and 10, and 00F lights outputs 0 to 3.
    form.readText(reply("input;5A5").toStdString());
    form.readText(reply("output;00F").toStdString());
    const QImage shot = picture(form, ratio);

    for (std::size_t i = 0; i < karvex::kChannelCount; ++i) {
        for (karvex::Lamp *lamp : {form.sh_led_in[i], form.sh_led_out[i]}) {
            // The lowest bit is channel 0. For input 5, 0x5A5 >> 5 is 45, which is odd, so the
            // lamp is lit; output 5 is dark because 0x00F >> 5 is 0.
            const bool lit = lamp == form.sh_led_in[i] ? (0x5A5 >> i) & 1 : (0x00F >> i) & 1;
            // QRectF gives the true middle, 6.5 for a lamp 13 pixels wide, where the integer QRect
            // would round it to 6.
            const QPointF centre = QRectF(lamp->rect()).center();
            QCOMPARE(pixelAt(shot, lamp, centre), lit ? karvex::clLime : karvex::clGreen);
            // A round lamp with a dark outline: the left edge is dark, the corner is panel.
            const QColor edge = pixelAt(shot, lamp, QPointF(0.5, centre.y()));
            QVERIFY2(edge.red() < 90 && edge.green() < 90 && edge.blue() < 90,
                     qPrintable(edge.name()));
            // A quarter pixel in from the corner stays in the lamp's very first device pixel at
            // both ratios, outside the circle.
            QCOMPARE(pixelAt(shot, lamp, QPointF(0.25, 0.25)),
                     plain(form.pa_karvex->palette().color(QPalette::Dark)));
        }
    }
    // The white band, the counter displays' face, the hand over output lamps only.
    QCOMPARE(pixelAt(shot, form.Panel2, QPointF(3, 3)), karvex::clWhite);
    // Panel2 starts at x = 2, so column 1 beside it is the lamp panel's own face.
    QCOMPARE(pixelAt(shot, form.pa_karvex, QPointF(1, 90)),
             plain(form.palette().color(QPalette::Dark)));
    QCOMPARE(form.sh_led_out[4]->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(form.sh_led_in[4]->cursor().shape(), Qt::ArrowCursor);
}

void tst_Layout::followsTheDesktopTheme()
{
    // Kept before any change, since it is both the first theme tried and the palette put back
    // after each pass.
    const QPalette light = QApplication::palette();
    const QPalette dark = darkPalette();
    for (const QPalette &theme : {light, dark}) {
        TForm1 form{recorder()};
        form.readText(reply("counter2;5").toStdString());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QApplication::setPalette(theme); // the theme changes while the window is open
        // The new palette reaches the window through events, so the test waits for it. Processing
        // the remaining events afterwards lets handlers that derive colours from the palette
        // finish before the picture is taken.
        QTRY_COMPARE(form.palette().color(QPalette::Window), theme.color(QPalette::Window));
        QCoreApplication::processEvents();
        const QImage shot = form.grab().toImage();

        // This point is bare window: below the lamp panel, which ends at y = 185, above the groups
        // at 192, and left of the report at x = 308.
        QCOMPARE(pixelAt(shot, &form, QPointF(300, 188)), plain(theme.color(QPalette::Window)));
        QCOMPARE(pixelAt(shot, form.pa_karvex, QPointF(1, 90)), plain(theme.color(QPalette::Dark)));
        QCOMPARE(pixelAt(shot, form.pa_counter[2], QPointF(6, 10)),
                 plain(theme.color(QPalette::Disabled, QPalette::Base)));
        // This entry does not use the theme's usual entry colour: its background follows the
        // button colour.
        QCOMPARE(form.ed_reconnectcounter->palette().color(QPalette::Active, QPalette::Base),
                 theme.color(QPalette::Active, QPalette::Button));
        QCOMPARE(form.bt_clearerror->palette().color(QPalette::Active, QPalette::ButtonText),
                 theme.color(QPalette::Active, QPalette::ButtonText));
        // Fixed colours stay: the white band with black text, the lamps.
        QCOMPARE(pixelAt(shot, form.Panel2, QPointF(3, 3)), karvex::clWhite);
        QCOMPARE(form.Label25->palette().color(QPalette::WindowText), QColor(Qt::black));
        QCOMPARE(pixelAt(shot, form.sh_led_in[0], QPointF(6.5, 6.5)), karvex::clGreen);
        // The closed lamp panel keeps its numbers in the text colour.
        QCOMPARE(form.pa_karvex->palette().color(QPalette::Disabled, QPalette::WindowText),
                 theme.color(QPalette::Active, QPalette::WindowText));

        form.readText(reply("error;1").toStdString());
        // The same button had the theme's text colour a few lines above, so the red comes from the
        // error reply alone.
        QCOMPARE(form.bt_clearerror->palette().color(QPalette::Active, QPalette::ButtonText),
                 karvex::clRed);
        QApplication::setPalette(light);
    }
}

// --- for screen readers and desktops -------------------------------------------------------

void tst_Layout::accessibleNamesAndStates()
{
    TForm1 form{recorder()};
    const auto face = [](QWidget *widget) { return QAccessible::queryAccessibleInterface(widget); };

    // Every control the logic names has a name a screen reader can speak.
    for (QWidget *widget : form.findChildren<QWidget *>()) {
        const QString name = widget->objectName();
        // Leaves out unnamed widgets, the helper widgets Qt creates inside its own controls under
        // names starting with qt_, and anything findControl() does not know.
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || !form.findControl(name))
            continue;
        QVERIFY2(!face(widget)->text(QAccessible::Name).trimmed().isEmpty(), qPrintable(name));
    }

    QCOMPARE(face(form.sh_led_in[5])->text(QAccessible::Name), QStringLiteral("Input 5"));
    QCOMPARE(face(form.sh_led_out[11])->text(QAccessible::Name), QStringLiteral("Output 11"));
    QCOMPARE(face(form.sh_led_in[5])->role(), QAccessible::CheckBox);
    QCOMPARE(face(form.sh_led_in[5])->text(QAccessible::Value), QStringLiteral("off"));
    form.readText(reply("input5;on").toStdString());
    // 0x800 has only bit 11 set, so output 11 must read as checked and its neighbour 10 as
    // unchecked.
    form.readText(reply("output;800").toStdString());
    QCOMPARE(face(form.sh_led_in[5])->text(QAccessible::Value), QStringLiteral("on"));
    QVERIFY(face(form.sh_led_out[11])->state().checked);
    QVERIFY(!face(form.sh_led_out[10])->state().checked);

    QCOMPARE(face(form.pa_counter[3])->text(QAccessible::Name), QStringLiteral("Counter 3"));
    form.readText(reply("counter3;1234").toStdString());
    // A counter keeps a fixed name and gives its changing count as the description.
    QCOMPARE(face(form.pa_counter[3])->text(QAccessible::Description), QStringLiteral("1234"));

    QCOMPARE(face(form.ed_ip)->text(QAccessible::Name), QStringLiteral("IP address"));
    QCOMPARE(face(form.Memo1)->text(QAccessible::Name), QStringLiteral("Report"));
    QVERIFY(face(form.cb_report)->state().checked);
    QVERIFY(face(form.bt_get)->state().disabled);
}

void tst_Layout::icon()
{
    TForm1 form{recorder()};
    QVERIFY(!form.windowIcon().isNull());
    for (const int size : {16, 48, 256}) {
        const QImage image = form.windowIcon().pixmap(size).toImage();
        // An icon made of pictures is not scaled up beyond its largest one, so this fails at 256
        // if no picture that big is supplied.
        QCOMPARE(image.size(), QSize(size, size));
        int green = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Each comparison adds 0 or 1. Only fully opaque, strongly green pixels count, so
                // blended edges and darker greens do not pass for a lit lamp.
                green += c.green() > 200 && c.red() < 80 && c.blue() < 80 && c.alpha() == 255;
            }
        }
        QVERIFY2(green > 0, "the icon shows lit lamps");
    }
}

// Creates the QApplication that widgets, fonts, palettes and the clipboard need before the first
// slot runs.
QTEST_MAIN(tst_Layout)
#include "tst_layout.moc"
