// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvexd's log limit, on a clock the test sets: the first lines of a kind are written, the rest
// counted and summed up once when the window ends, each kind on its own.
#include "log.h"

#include <QTest>

using namespace karvex::bridge;
using namespace std::chrono_literals;

class TestLogLimiter : public QObject
{
    Q_OBJECT

private slots:
    void kinds_data();
    void kinds();
    void windowEnds();
    void flushAtTheEnd();
};

namespace {

struct Rig
{
    QStringList written;
    std::chrono::milliseconds now{1000};
    LogLimiter limiter{[this](const QString &line) { written << line; }, [this] { return now; }};
};

constexpr int kSite = 10;

} // namespace

void TestLogLimiter::kinds_data()
{
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<int>("secondSite");
    QTest::addColumn<int>("written");

    const QStringList a{"a: command refused 1", "a: command refused 2"};
    // Each of the two kinds gets its share, or one kind gets one share for both.
    QTest::newRow("one place, one subject")
        << a << QStringList{"a: command refused 3"} << kSite << LogLimiter::kBurst;
    QTest::newRow("one place, two devices")
        << a << QStringList{"b: command refused 3"} << kSite << 2 * LogLimiter::kBurst;
    QTest::newRow("two places, one device")
        << a << QStringList{"a: offline"} << kSite + 1 << 2 * LogLimiter::kBurst;
    // A subject is the text before ": " only: a line without one is of its place alone.
    QTest::newRow("no subject") << QStringList{"stopping"} << QStringList{"stopped"} << kSite
                                << LogLimiter::kBurst;
}

void TestLogLimiter::kinds()
{
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    QFETCH(int, secondSite);
    QFETCH(int, written);

    Rig rig;
    for (int i = 0; i < 100; ++i) {
        rig.limiter.line(first[i % first.size()], "here.cpp", kSite);
        rig.limiter.line(second[i % second.size()], "here.cpp", secondSite);
    }
    QCOMPARE(rig.written.size(), written);
    QCOMPARE(rig.limiter.suppressed(), std::uint64_t(200 - written));
}

void TestLogLimiter::windowEnds()
{
    Rig rig;
    for (int i = 0; i < 25; ++i)
        QCOMPARE(rig.limiter.line(QStringLiteral("dev: bad %1").arg(i), "f", kSite),
                 i < LogLimiter::kBurst);
    QCOMPARE(rig.written.size(), LogLimiter::kBurst);
    QCOMPARE(rig.written.last(), QStringLiteral("dev: bad %1").arg(LogLimiter::kBurst - 1));

    // Before its end the window stays; the timer is told how long till then.
    rig.now += LogLimiter::kWindow - 1ms;
    QCOMPARE(rig.limiter.expire(), std::optional(1ms));
    QCOMPARE(rig.written.size(), LogLimiter::kBurst);
    rig.now += 1ms;
    QCOMPARE(rig.limiter.expire(), std::nullopt);
    QCOMPARE(rig.written.size(), LogLimiter::kBurst + 1);
    QCOMPARE(rig.written.last(), QStringLiteral("dev: %1 more lines of this kind in 300 s, left "
                                                "out; the last: bad 24")
                                     .arg(25 - LogLimiter::kBurst));
    // A new window: written again, and a window without a line left out ends without a word.
    QVERIFY(rig.limiter.line(QStringLiteral("dev: bad 25"), "f", kSite));
    rig.now += LogLimiter::kWindow;
    QCOMPARE(rig.limiter.expire(), std::nullopt);
    QCOMPARE(rig.written.size(), LogLimiter::kBurst + 2);
    QCOMPARE(rig.limiter.suppressed(), std::uint64_t(25 - LogLimiter::kBurst));
}

void TestLogLimiter::flushAtTheEnd()
{
    Rig rig;
    for (int i = 0; i <= LogLimiter::kBurst; ++i)
        rig.limiter.line(QStringLiteral("stopping"), "f", kSite);
    // A line of a kind whose window ended without the timer: the summary comes first.
    rig.now += LogLimiter::kWindow;
    rig.limiter.line(QStringLiteral("stopping"), "f", kSite);
    QCOMPARE(rig.written.mid(LogLimiter::kBurst),
             QStringList(
                 {"1 more line of this kind in 300 s, left out; the last: stopping", "stopping"}));
    for (int i = 0; i < LogLimiter::kBurst; ++i)
        rig.limiter.line(QStringLiteral("stopping"), "f", kSite);
    rig.limiter.expire(true);
    QCOMPARE(rig.written.last(),
             QStringLiteral("1 more line of this kind in 300 s, left out; the last: stopping"));
}

QTEST_APPLESS_MAIN(TestLogLimiter)
#include "tst_loglimiter.moc"
