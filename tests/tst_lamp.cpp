// A lamp's colour and its lit flag after any sequence of writes: the two lamp colours by flag,
// any other colour as written. Lamps on a panel as the screen shows them after each change.

#include "widgets.h"

#include <QEvent>
#include <QScreen>
#include <QTest>

#include <functional>

using karvex::clGreen;
using karvex::clLime;
using karvex::Lamp;

namespace {

// One write: a colour, or a lit flag when the colour is invalid.
struct Write
{
    QColor color;
    bool lit = false;
};

Write colour(const QColor &color)
{
    return {color, false};
}

Write flag(bool lit)
{
    return {QColor(), lit};
}

} // namespace

Q_DECLARE_METATYPE(Write)
Q_DECLARE_METATYPE(QList<Write>)

namespace {

// A shown panel with three lamps on it, which counts the paint events the lamps get.
struct LampPanel : QObject
{
    karvex::CaptionPanel panel{QStringLiteral("panel")};
    QList<Lamp *> lamps;
    int lampPaints = 0;

    LampPanel()
    {
        QPalette palette = panel.palette();
        palette.setColor(panel.backgroundRole(), QColor(0, 0, 160));
        panel.setPalette(palette);
        panel.resize(120, 60);
        for (int i = 0; i < 3; ++i) {
            auto *lamp = new Lamp(&panel);
            lamp->setGeometry(10 + 30 * i, 10, 13, 13);
            lamp->installEventFilter(this);
            lamps.append(lamp);
        }
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++lampPaints;
        return false;
    }

    // Whether the screen shows the panel as a fresh picture of it draws it.
    bool shownAsDrawn()
    {
        const QImage screen = panel.screen()->grabWindow(panel.winId()).toImage();
        return screen.convertToFormat(QImage::Format_RGB32) ==
               panel.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    QColor shownAt(QPoint point)
    {
        return panel.screen()->grabWindow(panel.winId()).toImage().pixelColor(point);
    }
};

} // namespace

using Change = std::function<void(LampPanel &)>;
Q_DECLARE_METATYPE(Change)

class tst_Lamp : public QObject
{
    Q_OBJECT

private slots:
    void writes_data();
    void writes();
    void onPanel_data();
    void onPanel();
};

void tst_Lamp::writes_data()
{
    QTest::addColumn<QList<Write>>("writes");
    QTest::addColumn<QList<bool>>("changed"); // what each write returned
    QTest::addColumn<QColor>("color");
    QTest::addColumn<bool>("lit");

    const QColor red(255, 0, 0);
    const QColor nearlyGreen(0, 129, 0);
    QTest::newRow("fresh lamp, lit again off")
        << QList{flag(false)} << QList{false} << clGreen << false;
    QTest::newRow("flag on, then the same colour")
        << QList{flag(true), colour(clLime)} << QList{true, false} << clLime << true;
    QTest::newRow("colour green after lime")
        << QList{colour(clLime), colour(clGreen)} << QList{true, true} << clGreen << false;
    QTest::newRow("another colour counts as lit")
        << QList{colour(red)} << QList{true} << red << true;
    QTest::newRow("nearly green is no green")
        << QList{colour(nearlyGreen)} << QList{true} << nearlyGreen << true;
    QTest::newRow("the same other colour twice")
        << QList{colour(red), colour(red)} << QList{true, false} << red << true;
    // The flag was already up: the colour must still become the lamp's lime.
    QTest::newRow("flag on after another colour")
        << QList{colour(red), flag(true)} << QList{true, true} << clLime << true;
    QTest::newRow("flag off after another colour")
        << QList{colour(red), flag(false)} << QList{true, true} << clGreen << false;
}

void tst_Lamp::writes()
{
    QFETCH(QList<Write>, writes);
    QFETCH(QList<bool>, changed);
    QFETCH(QColor, color);
    QFETCH(bool, lit);

    Lamp lamp;
    QList<bool> returned;
    for (const Write &write : writes)
        returned.append(write.color.isValid() ? lamp.changeColor(write.color)
                                              : lamp.changeLit(write.lit));
    QCOMPARE(returned, changed);
    QCOMPARE(lamp.color(), color);
    QCOMPARE(lamp.isLit(), lit);
}

void tst_Lamp::onPanel_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QPoint>("place"); // a point on the panel and the colour shown there after
    QTest::addColumn<QColor>("shown");

    const QColor ground(0, 0, 160);
    const QColor red(255, 0, 0);
    QTest::newRow("a row changed, one repaint") << Change([](LampPanel &p) {
        QRect changed;
        for (Lamp *lamp : p.lamps) {
            lamp->changeLit(true);
            changed |= lamp->geometry();
        }
        p.panel.repaintSoon(changed);
    }) << QPoint(76, 16) << clLime;
    QTest::newRow("a row of three looks, one repaint") << Change([red](LampPanel &p) {
        p.lamps[0]->changeLit(true);
        p.lamps[2]->changeColor(red);
        p.panel.repaintSoon(p.lamps[0]->geometry() | p.lamps[2]->geometry());
    }) << QPoint(76, 16) << red;
    QTest::newRow("one lamp lit") << Change([](LampPanel &p) { p.lamps[1]->setLit(true); })
                                  << QPoint(46, 16) << clLime;
    QTest::newRow("another colour")
        << Change([red](LampPanel &p) { p.lamps[2]->setColor(red); }) << QPoint(76, 16) << red;
    QTest::newRow("lamp hidden") << Change([](LampPanel &p) { p.lamps[0]->hide(); })
                                 << QPoint(16, 16) << ground;
    QTest::newRow("lamp hidden and shown again") << Change([](LampPanel &p) {
        p.lamps[0]->setLit(true);
        p.lamps[0]->hide();
        QCoreApplication::processEvents();
        p.lamps[0]->show();
    }) << QPoint(16, 16) << clLime;
    QTest::newRow("lamp moved") << Change([](LampPanel &p) { p.lamps[0]->move(10, 40); })
                                << QPoint(16, 16) << ground;
    QTest::newRow("lamp moved, its new place") << Change([](LampPanel &p) {
        p.lamps[0]->setLit(true);
        p.lamps[0]->move(10, 40);
    }) << QPoint(16, 46) << clLime;
    QTest::newRow("lamp made smaller")
        << Change([](LampPanel &p) { p.lamps[1]->resize(5, 5); }) << QPoint(46, 20) << ground;
    QTest::newRow("lamp taken off the panel")
        << Change([](LampPanel &p) { p.lamps[2]->setParent(nullptr); }) << QPoint(76, 16) << ground;
}

void tst_Lamp::onPanel()
{
    QFETCH(Change, change);
    QFETCH(QPoint, place);
    QFETCH(QColor, shown);

    LampPanel p;
    p.panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.panel));
    QTRY_VERIFY(p.shownAsDrawn());
    p.lampPaints = 0;
    change(p);
    QTRY_COMPARE(p.shownAt(place), shown);
    QTRY_VERIFY(p.shownAsDrawn());
    // The panel drew its lamps: none of them was sent a paint event of its own.
    QCOMPARE(p.lampPaints, 0);
    // A lamp that sits on no panel draws itself again.
    Lamp *off = p.lamps[2];
    if (!off->parent()) {
        off->show();
        QVERIFY(QTest::qWaitForWindowExposed(off));
        QTRY_VERIFY(p.lampPaints > 0);
        delete off;
    }
}

QTEST_MAIN(tst_Lamp)
#include "tst_lamp.moc"
