// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvexd's poll scheduler on a clock the test sets, run a millisecond at a time as its timer would
// at the latest: each poll on the first 25 ms slot at or after its own time, the first one `slot`
// slots from the add, the next an interval after the last one's own time.
#include "pollscheduler.h"

#include <QTest>

#include <map>

using namespace karvex::bridge;

class TestPollScheduler : public QObject
{
    Q_OBJECT

private slots:
    void times_data();
    void times();
    void stallKeepsTheSpread();
    void remove_data();
    void remove();
    void addAgain_data();
    void addAgain();
    void manyInOneSlot();
};

namespace {

constexpr int kSlotMs = 25;
// Not on a round time: slots count from the scheduler's start, not from the clock's zero.
constexpr std::int64_t kOriginNs = 7'000'123'457;

struct Rig
{
    std::int64_t nowMs = 0;
    PollScheduler scheduler{nullptr, [this] { return kOriginNs + nowMs * 1'000'000; }};
    std::map<int, QList<int>> polled; // the times each tag's poll ran
    QList<int> order;                 // the tags in the order they were polled

    static PollScheduler::Key key(int index)
    {
        static const char keys[4096]{};
        return keys + index;
    }

    // Adds key `index` with a poll that records `tag` and then does `then`.
    void add(int index, int intervalMs, int slot, int tag, std::function<void()> then = {})
    {
        scheduler.add(key(index), intervalMs, slot, [this, tag, then] {
            polled[tag] << int(nowMs);
            order << tag;
            if (then)
                then();
        });
    }

    // Runs what is due at every millisecond from now up to `untilMs`, both included.
    void runTo(std::int64_t untilMs)
    {
        for (;; ++nowMs) {
            scheduler.runDue();
            if (nowMs >= untilMs)
                return;
        }
    }
};

} // namespace

void TestPollScheduler::times_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("slot");
    QTest::addColumn<int>("addAt");
    QTest::addColumn<int>("stallFrom"); // -1: the clock never jumps
    QTest::addColumn<int>("stallTo");
    QTest::addColumn<int>("until");
    QTest::addColumn<QList<int>>("expected");

    QTest::newRow("500 ms, slot 0")
        << 500 << 0 << 0 << -1 << -1 << 1600 << QList<int>{0, 500, 1000, 1500};
    QTest::newRow("500 ms, slot 7")
        << 500 << 7 << 0 << -1 << -1 << 1700 << QList<int>{175, 675, 1175, 1675};
    // 10 ms is inside the slot from 0 to 25: slot 0 is the one at 25, slot 2 two on.
    QTest::newRow("500 ms, slot 2, added between slots")
        << 500 << 2 << 10 << -1 << -1 << 1100 << QList<int>{75, 575, 1075};
    QTest::newRow("150 ms, slot 0")
        << 150 << 0 << 0 << -1 << -1 << 900 << QList<int>{0, 150, 300, 450, 600, 750, 900};
    // Own times 0, 130, 260 ... 1300, each on the slot at or after it: 130 ms apart on average.
    QTest::newRow("130 ms, 130 on average")
        << 130 << 0 << 0 << -1 << -1 << 1300
        << QList<int>{0, 150, 275, 400, 525, 650, 800, 925, 1050, 1175, 1300};
    QTest::newRow("10 ms: every slot")
        << 10 << 0 << 0 << -1 << -1 << 100 << QList<int>{0, 25, 50, 75, 100};
    QTest::newRow("0 ms: every slot, no endless slot")
        << 0 << 0 << 0 << -1 << -1 << 100 << QList<int>{0, 25, 50, 75, 100};

    // The clock jumps: the slots in between are missed and run at once when it is read next.
    QTest::newRow("late by less than an interval: once, then on its times")
        << 500 << 0 << 0 << 990 << 1060 << 2000 << QList<int>{0, 500, 1060, 1500, 2000};
    QTest::newRow("late past one more of its times: polled once, not twice")
        << 500 << 0 << 0 << 990 << 1510 << 2500 << QList<int>{0, 500, 1510, 2000, 2500};
    QTest::newRow("late to the very time of a later poll: once")
        << 500 << 0 << 0 << 990 << 1500 << 2500 << QList<int>{0, 500, 1500, 2000, 2500};
    // Own times 390, 520 and 650 missed; 780, 910, 1040 on the slots after them.
    QTest::newRow("130 ms, three times missed")
        << 130 << 0 << 0 << 290 << 700 << 1050 << QList<int>{0, 150, 275, 700, 800, 925, 1050};
}

void TestPollScheduler::times()
{
    QFETCH(int, interval);
    QFETCH(int, slot);
    QFETCH(int, addAt);
    QFETCH(int, stallFrom);
    QFETCH(int, stallTo);
    QFETCH(int, until);
    QFETCH(QList<int>, expected);

    Rig rig;
    rig.nowMs = addAt;
    rig.add(0, interval, slot, 0);
    if (stallFrom >= 0) {
        rig.runTo(stallFrom);
        rig.nowMs = stallTo;
    }
    rig.runTo(until);
    QCOMPARE(rig.polled[0], expected);
}

// Devices spread over the slots stay spread after a stall of several intervals: each comes back
// to its own times, not all of them to one slot an interval after the stall.
void TestPollScheduler::stallKeepsTheSpread()
{
    constexpr int kKeys = 20;
    Rig rig;
    for (int i = 0; i < kKeys; ++i)
        rig.add(i, 500, i, i);
    rig.runTo(480);
    rig.nowMs = 2000;
    rig.runTo(3000);
    for (int i = 0; i < kKeys; ++i) {
        QList<int> expected{i * kSlotMs, 2000};
        for (int t = i * kSlotMs; t <= 3000; t += 500) {
            if (t > 2000)
                expected << t;
        }
        QCOMPARE(rig.polled[i], expected);
    }
}

void TestPollScheduler::remove_data()
{
    QTest::addColumn<int>("remover"); // whose first poll removes; -1: removed from outside
    QTest::addColumn<int>("removed"); // 3: a key never added
    QTest::addColumn<int>("at");      // the time of an outside removal, after what ran then
    QTest::addColumn<QList<int>>("counts");

    QTest::newRow("outside, between its polls") << -1 << 1 << 250 << QList<int>{3, 1, 3};
    QTest::newRow("outside, right after its slot ran") << -1 << 1 << 500 << QList<int>{3, 2, 3};
    QTest::newRow("outside, a key never added") << -1 << 3 << 250 << QList<int>{3, 3, 3};
    QTest::newRow("inside, itself") << 1 << 1 << 0 << QList<int>{3, 1, 3};
    // A slot's keys are polled in the order they came onto it: A, B, C.
    QTest::newRow("inside, one polled later in the same slot")
        << 0 << 2 << 0 << QList<int>{3, 3, 0};
    QTest::newRow("inside, one polled earlier in the same slot")
        << 2 << 0 << 0 << QList<int>{1, 3, 3};
}

void TestPollScheduler::remove()
{
    QFETCH(int, remover);
    QFETCH(int, removed);
    QFETCH(int, at);
    QFETCH(QList<int>, counts);

    Rig rig;
    for (int i = 0; i < 3; ++i) {
        rig.add(i, 500, 0, i, [&rig, i, remover, removed] {
            if (i == remover && rig.polled[i].size() == 1)
                rig.scheduler.remove(Rig::key(removed));
        });
    }
    if (remover < 0) {
        rig.runTo(at);
        rig.scheduler.remove(Rig::key(removed));
    }
    rig.runTo(1000);
    const QList<int> got{int(rig.polled[0].size()), int(rig.polled[1].size()),
                         int(rig.polled[2].size())};
    QCOMPARE(got, counts);
}

void TestPollScheduler::addAgain_data()
{
    QTest::addColumn<int>("adder"); // whose first poll adds B again; -1: added from outside
    QTest::addColumn<int>("at");    // the time of an outside add, after what ran then
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("slot");
    QTest::addColumn<QList<int>>("first"); // B's first poll
    QTest::addColumn<QList<int>>("latest");

    QTest::newRow("outside, between its polls")
        << -1 << 250 << 300 << 2 << QList<int>{0} << QList<int>{300, 600, 900, 1200};
    QTest::newRow("outside, the same interval, slot 0: on the slot it is added on")
        << -1 << 250 << 500 << 0 << QList<int>{0} << QList<int>{250, 750};
    QTest::newRow("outside, inside a slot: slot 0 is the next")
        << -1 << 10 << 500 << 0 << QList<int>{0} << QList<int>{25, 525, 1025};
    QTest::newRow("inside its own poll")
        << 1 << 0 << 300 << 4 << QList<int>{0} << QList<int>{100, 400, 700, 1000};
    // A polls before B in their slot: B's first poll never runs, nor the latest before its slot.
    QTest::newRow("inside an earlier poll of the same slot")
        << 0 << 0 << 300 << 4 << QList<int>{} << QList<int>{100, 400, 700, 1000};
}

void TestPollScheduler::addAgain()
{
    QFETCH(int, adder);
    QFETCH(int, at);
    QFETCH(int, interval);
    QFETCH(int, slot);
    QFETCH(QList<int>, first);
    QFETCH(QList<int>, latest);

    Rig rig;
    const auto addAgain = [&rig, interval, slot] { rig.add(1, interval, slot, 2); };
    for (int i = 0; i < 2; ++i) {
        rig.add(i, 500, 0, i, [&rig, i, adder, addAgain] {
            if (i == adder && rig.polled[i].size() == 1)
                addAgain();
        });
    }
    if (adder < 0) {
        rig.runTo(at);
        addAgain();
    }
    rig.runTo(1200);
    QCOMPARE(rig.polled[0], (QList<int>{0, 500, 1000}));
    QCOMPARE(rig.polled[1], first);
    QCOMPARE(rig.polled[2], latest);
}

// A thousand keys on each of two neighbouring slots: each slot's keys all polled at its time,
// once each, in the order they were added, none of the other slot's among them.
void TestPollScheduler::manyInOneSlot()
{
    constexpr int kKeys = 2000;
    Rig rig;
    for (int i = 0; i < kKeys; ++i)
        rig.add(i, 500, 3 + i % 2, i);
    rig.runTo(1100);

    QList<int> expectedOrder;
    for (int round = 0; round < 3; ++round) {
        for (int parity = 0; parity < 2; ++parity) {
            for (int i = parity; i < kKeys; i += 2)
                expectedOrder << i;
        }
    }
    QCOMPARE(rig.order, expectedOrder);
    for (int i = 0; i < kKeys; ++i) {
        const int first = (3 + i % 2) * kSlotMs;
        QCOMPARE(rig.polled[i], (QList<int>{first, first + 500, first + 1000}));
    }
}

QTEST_GUILESS_MAIN(TestPollScheduler)
#include "tst_pollscheduler.moc"
