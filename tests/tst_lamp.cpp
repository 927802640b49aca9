// A lamp's colour and its lit flag after any sequence of writes: the two lamp colours by flag,
// any other colour as written.

#include "widgets.h"

#include <QTest>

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

class tst_Lamp : public QObject
{
    Q_OBJECT

private slots:
    void writes_data();
    void writes();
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

QTEST_MAIN(tst_Lamp)
#include "tst_lamp.moc"
