// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The window's fixed places hold under any desktop style and palette: no caption is cut, no
// entry scrolls its first character away, and the desktop's colours stay.

#include "karvex.h"
#include "look_support.h"
#include "windowstyle.h"

#include <QApplication>
#include <QProcess>
#include <QProxyStyle>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStyleFactory>
#include <QTest>

#include <memory>

using karvex::TForm1;

namespace {

// Wider paddings than the window's places allow, and dark colours given the way a dark desktop
// style gives them (its palette polish): a style such as Adwaita-Dark.
class RoomyDarkStyle : public QProxyStyle
{
public:
    RoomyDarkStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int pixelMetric(PixelMetric metric, const QStyleOption *option,
                    const QWidget *widget) const override
    {
        switch (metric) {
        case PM_IndicatorWidth:
        case PM_IndicatorHeight:
        case PM_ExclusiveIndicatorWidth:
        case PM_ExclusiveIndicatorHeight:
            return 20;
        case PM_CheckBoxLabelSpacing:
        case PM_RadioButtonLabelSpacing:
            return 10;
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
        }
    }

    QRect subElementRect(SubElement element, const QStyleOption *option,
                         const QWidget *widget) const override
    {
        QRect rect = QProxyStyle::subElementRect(element, option, widget);
        if (element == SE_LineEditContents || element == SE_PushButtonContents)
            rect.adjust(8, 0, -8, 0);
        return rect;
    }

    QPalette standardPalette() const override { return darkPalette(); }
    using QProxyStyle::polish;
    void polish(QPalette &palette) override { palette = darkPalette(); }
};

QStyle *makeStyle(const QString &name)
{
    return name == QLatin1String("roomy dark") ? new RoomyDarkStyle : QStyleFactory::create(name);
}

// The longest text each entry shows.
const QList<std::pair<const char *, const char *>> kLongestEntries = {
    {"ed_ip", "255.255.255.255"}, {"ed_port", "42279"},   {"ed_local", "42279"},
    {"ed_outputs", "FFFFFFFF"},   {"ed_goround", "1000"}, {"ed_reconnectcounter", "99999"},
    {"ed_password", "********"}};

// The captions a style lays out: every named button, check box and radio button, with the
// connect button's two captions.
QList<std::pair<QAbstractButton *, QString>> captions(const TForm1 &form)
{
    QList<std::pair<QAbstractButton *, QString>> all;
    for (QAbstractButton *button : form.findChildren<QAbstractButton *>()) {
        if (!button->objectName().isEmpty() && form.findControl(button->objectName()))
            all.append({button, button->text()});
    }
    all.append({form.bt_connect, QStringLiteral("disconnect")});
    return all;
}

int needed(const QWidget *widget, const QString &text)
{
    return QFontMetrics(widget->font()).horizontalAdvance(text);
}

// A control drawn where it stands, and drawn again 200 pixels wider (then put back): what the
// room it has cuts off shows as a difference between the two.
std::pair<QImage, QImage> drawnAndWider(QWidget *control)
{
    const QRect place = control->geometry();
    const QImage drawn = control->grab().toImage();
    control->resize(place.width() + 200, place.height());
    const QImage wider = control->grab().toImage();
    control->setGeometry(place);
    return {drawn, wider};
}

// An entry shows its whole text when the wider one draws it in the same place: scrolled, the
// text would stand further left in the narrower one. The right frame edge is left out.
bool showsWholeText(QLineEdit *edit)
{
    const auto [drawn, wider] = drawnAndWider(edit);
    const QRect text(0, 0, drawn.width() - 4, drawn.height());
    return drawn.copy(text) == wider.copy(text);
}

// A check box or radio button shows its whole caption when, given more room, it draws
// nothing past its own right edge.
bool showsWholeCaption(QAbstractButton *button)
{
    const auto [drawn, wider] = drawnAndWider(button);
    const QRgb background = wider.pixel(wider.width() - 1, 0);
    for (int y = 0; y < wider.height(); ++y) {
        for (int x = drawn.width(); x < wider.width(); ++x) {
            if (wider.pixel(x, y) != background)
                return false;
        }
    }
    return true;
}

constexpr char kChildVariable[] = "KARVEX_STYLE_CHILD";

} // namespace

class tst_Look : public QObject
{
    Q_OBJECT

private slots:
    void fitsUnderEveryStyle_data();
    void fitsUnderEveryStyle();
    void styleNamedOnTheCommandLine_data();
    void styleNamedOnTheCommandLine();
    void styleAsStarted_data();
    void styleAsStarted();
};

void tst_Look::fitsUnderEveryStyle_data()
{
    QTest::addColumn<QString>("style");
    QTest::addColumn<bool>("darkTheme"); // the desktop's theme sets a dark palette

    QStringList styles = QStyleFactory::keys();
    styles.append(QStringLiteral("roomy dark"));
    for (const QString &style : styles) {
        QTest::newRow(qPrintable(style)) << style << false;
        QTest::newRow(qPrintable(style + QStringLiteral(", dark theme"))) << style << true;
    }
}

void tst_Look::fitsUnderEveryStyle()
{
    QFETCH(QString, style);
    QFETCH(bool, darkTheme);

    QApplication::setStyle(makeStyle(style));
    if (darkTheme)
        QApplication::setPalette(darkPalette());
    const auto restore = qScopeGuard([] { QApplication::setPalette(QPalette()); });
    const QPalette desktop = QApplication::palette();

    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    for (const auto &[name, text] : kLongestEntries)
        qobject_cast<QLineEdit *>(form.findControl(QLatin1String(name)))->setText(text);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (const auto &[button, text] : captions(form)) {
        QVERIFY2(roomForText(button) >= needed(button, text),
                 qPrintable(QStringLiteral("'%1' needs %2 pixels, %3 has %4")
                                .arg(text)
                                .arg(needed(button, text))
                                .arg(button->objectName())
                                .arg(roomForText(button))));
    }
    for (const auto &[name, text] : kLongestEntries) {
        auto *edit = qobject_cast<QLineEdit *>(form.findControl(QLatin1String(name)));
        QVERIFY2(roomForText(edit) >= needed(edit, edit->displayText()), name);
        QVERIFY2(showsWholeText(edit), name);
    }
    for (QAbstractButton *box : form.findChildren<QAbstractButton *>()) {
        if (!qobject_cast<QPushButton *>(box) && !box->isHidden())
            QVERIFY2(showsWholeCaption(box), qPrintable(box->text()));
    }

    // The desktop's colours, in the picture too.
    QCOMPARE(form.palette().color(QPalette::Window), desktop.color(QPalette::Window));
    QCOMPARE(form.ed_ip->palette().color(QPalette::Base), desktop.color(QPalette::Base));
    QCOMPARE(QColor(form.grab().toImage().pixel(300, 188)), desktop.color(QPalette::Window));

    if (style == QLatin1String("roomy dark")) {
        // The fixture does what a roomy desktop style does to the window when left to it.
        RoomyDarkStyle roomy;
        QVERIFY(roomForText(form.rb_tcp, &roomy) < needed(form.rb_tcp, "TCP"));
        QVERIFY(roomForText(form.cb_goround, &roomy) < needed(form.cb_goround, "go round"));
        QVERIFY(roomForText(form.cb_autoreconnect, &roomy) <
                needed(form.cb_autoreconnect, "auto reconnect"));
        QVERIFY(roomForText(form.ed_port, &roomy) < needed(form.ed_port, "42279"));
        // And the pictures show it: the port's first digit scrolls away, "TCP" is cut.
        QLineEdit port(QStringLiteral("42279"));
        QRadioButton tcp(QStringLiteral("TCP"));
        for (QWidget *alone : std::initializer_list<QWidget *>{&port, &tcp}) {
            alone->setStyle(&roomy);
            alone->setFont(form.font());
        }
        port.setGeometry(form.ed_port->geometry());
        tcp.setGeometry(form.rb_tcp->geometry());
        QVERIFY(!showsWholeText(&port));
        QVERIFY(!showsWholeCaption(&tcp));
        QCOMPARE(desktop.color(QPalette::Window), darkPalette().color(QPalette::Window));
    }
}

void tst_Look::styleNamedOnTheCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("names");

    const auto row = [](const char *name, const char *arguments, bool names) {
        QTest::newRow(name) << QString::fromLatin1(arguments).split(u' ') << names;
    };
    row("-style NAME", "karvex12 -style Windows", true);
    row("-style=NAME", "karvex12 -style=Windows", true);
    row("two dashes", "karvex12 --style Windows", true);
    row("two dashes and =", "karvex12 --style=windows", true);
    row("nothing", "karvex12", false);
    row("-style last, without a name", "karvex12 -style", false);
    row("-style= without a name", "karvex12 -style=", false);
    row("a style sheet", "karvex12 -stylesheet x.qss", false);
    row("the program's own name", "-style", false);
    row("a value, not an option", "karvex12 style", false);
}

void tst_Look::styleNamedOnTheCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, names);
    QCOMPARE(karvex::namesStyle(arguments), names);
}

// The program started with a style chosen: on its command line it is kept; set for the whole
// desktop session, it gives way to the window's, whose colours it still gives.
void tst_Look::styleAsStarted_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("override"); // QT_STYLE_OVERRIDE
    QTest::addColumn<bool>("kept");

    QTest::newRow("-style on the command line") << QStringList{"-style", "windows"} << "" << true;
    QTest::newRow("--style=") << QStringList{"--style=windows"} << "" << true;
    QTest::newRow("QT_STYLE_OVERRIDE") << QStringList{} << "windows" << false;
}

void tst_Look::styleAsStarted()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, override);
    QFETCH(bool, kept);

    if (!qEnvironmentVariableIsSet(kChildVariable)) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        environment.remove(QStringLiteral("QT_STYLE_OVERRIDE"));
        if (!override.isEmpty())
            environment.insert(QStringLiteral("QT_STYLE_OVERRIDE"), override);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    arguments + QStringList{"styleAsStarted:" +
                                            QString::fromLatin1(QTest::currentDataTag())});
        QVERIFY(child.waitForFinished(30000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 output.constData());
        QVERIFY2(output.contains("PASS   : tst_Look::styleAsStarted("), output.constData());
        return;
    }
    QCOMPARE(QApplication::style()->name(), QStringLiteral("windows"));
    const QPalette desktop = QApplication::palette();
    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    QCOMPARE(QApplication::style()->name() == QLatin1String("windows"), kept);
    QCOMPARE(form.palette().color(QPalette::Window), desktop.color(QPalette::Window));
    if (!kept)
        QVERIFY(roomForText(form.rb_tcp) >= needed(form.rb_tcp, "TCP"));
}

QTEST_MAIN(tst_Look)
#include "tst_look.moc"
