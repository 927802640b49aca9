// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The event loop of karvexd and karvex-sim under Qt's own classes: timers that stay in step, timers
// and notifiers stopped or deleted by another handler of the same pass, a descriptor number used
// again, posted events and wake-ups from another thread.
#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using karvex::EpollDispatcher;

namespace {

// A connected pair of local sockets, closed at the end.
struct Pair
{
    int fd[2] = {-1, -1};
    Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~Pair()
    {
        for (const int end : fd) {
            if (end >= 0)
                ::close(end);
        }
    }
    void send() const { QCOMPARE(::write(fd[1], "x", 1), ssize_t(1)); }
};

int passes = 0;

// Runs the loop until a timer started now has fired: whatever was due before has had its turn.
bool runPast(int ms)
{
    bool done = false;
    QTimer::singleShot(ms, Qt::PreciseTimer, [&done] { done = true; });
    return QTest::qWaitFor([&done] { return done; }, 5000);
}

} // namespace

class TestEpollDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void timersStartedTogetherStayInStep();
    void timerStoppedByAnotherOfThePass();
    void singleShotOnce();
    void timersInTheOrderTheyFallDue();
    void timerStartedAgainOrWaitingInItsOwnHandler();
    void notifierDeletedByAnotherOfThePass();
    void disabledNotifierIsQuiet();
    void descriptorNumberUsedAgain();
    void postedAndWokenFromAnotherThread();
};

void TestEpollDispatcher::initTestCase()
{
    auto *dispatcher = QCoreApplication::eventDispatcher();
    QVERIFY(dynamic_cast<EpollDispatcher *>(dispatcher));
    connect(dispatcher, &QAbstractEventDispatcher::awake, this, [] { ++passes; });
}

void TestEpollDispatcher::timersStartedTogetherStayInStep()
{
    // The bridge's poll slots: timers of one interval started in one pass fire in one pass.
    QTimer a;
    QTimer b;
    for (QTimer *timer : {&a, &b}) {
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(15);
    }
    std::vector<int> passesA;
    std::vector<int> passesB;
    connect(&a, &QTimer::timeout, this, [&] { passesA.push_back(passes); });
    connect(&b, &QTimer::timeout, this, [&] { passesB.push_back(passes); });
    a.start();
    b.start();
    QTRY_VERIFY(passesA.size() >= 6 && passesB.size() >= 6);
    a.stop();
    b.stop();
    const std::size_t both = std::min(passesA.size(), passesB.size());
    for (std::size_t i = 0; i < both; ++i)
        QCOMPARE(passesB[i], passesA[i]);
}

void TestEpollDispatcher::timerStoppedByAnotherOfThePass()
{
    QTimer first;
    QTimer second;
    first.setSingleShot(true);
    second.setSingleShot(true);
    int secondFired = 0;
    bool firstFired = false;
    connect(&first, &QTimer::timeout, this, [&] {
        firstFired = true;
        second.stop();
    });
    connect(&second, &QTimer::timeout, this, [&] { ++secondFired; });
    first.start(5);
    second.start(5);
    QTRY_VERIFY(firstFired);
    // Due in the same pass, or already gone when its turn came: it never fires.
    QVERIFY(runPast(30));
    QCOMPARE(secondFired, 0);
}

void TestEpollDispatcher::singleShotOnce()
{
    int fired = 0;
    QTimer::singleShot(5, Qt::PreciseTimer, this, [&] { ++fired; });
    QTRY_COMPARE(fired, 1);
    QVERIFY(runPast(30));
    QCOMPARE(fired, 1);
}

void TestEpollDispatcher::timersInTheOrderTheyFallDue()
{
    // Started last to first: when each is due decides, even when a slow pass finds all due.
    std::vector<int> order;
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 5; i >= 0; --i) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer.get(), &QTimer::timeout, this, [&order, i] { order.push_back(i); });
        timer->start(5 + 3 * i);
        timers.push_back(std::move(timer));
    }
    QTRY_COMPARE(order.size(), std::size_t(6));
    QCOMPARE(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

void TestEpollDispatcher::timerStartedAgainOrWaitingInItsOwnHandler()
{
    // One handler starts its own timer again (its number may come back at once), another runs a
    // loop of its own until the first has fired: each fires on afterwards.
    QTimer again;
    again.setTimerType(Qt::PreciseTimer);
    int agains = 0;
    connect(&again, &QTimer::timeout, this, [&] {
        ++agains;
        again.start(5);
    });
    QTimer waiting;
    waiting.setTimerType(Qt::PreciseTimer);
    int waits = 0;
    bool firedMeanwhile = false;
    connect(&waiting, &QTimer::timeout, this, [&] {
        if (++waits != 1)
            return;
        const int before = agains;
        firedMeanwhile = QTest::qWaitFor([&] { return agains > before; }, 5000);
    });
    again.start(5);
    waiting.start(5);
    QTRY_VERIFY(waits >= 3 && agains >= 3);
    QVERIFY(firedMeanwhile);
}

void TestEpollDispatcher::notifierDeletedByAnotherOfThePass()
{
    Pair one;
    Pair two;
    auto *first = new QSocketNotifier(one.fd[0], QSocketNotifier::Read);
    auto *second = new QSocketNotifier(two.fd[0], QSocketNotifier::Read);
    int called = 0;
    // Whichever comes first deletes the other; both descriptors are ready in the same pass.
    connect(first, &QSocketNotifier::activated, this, [&] {
        ++called;
        delete second;
        second = nullptr;
        first->setEnabled(false);
    });
    connect(second, &QSocketNotifier::activated, this, [&] {
        ++called;
        delete first;
        first = nullptr;
        second->setEnabled(false);
    });
    one.send();
    two.send();
    QTRY_COMPARE(called, 1);
    QVERIFY(runPast(20));
    QCOMPARE(called, 1);
    delete first;
    delete second;
}

void TestEpollDispatcher::disabledNotifierIsQuiet()
{
    Pair pair;
    QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
    int called = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&] { ++called; });
    notifier.setEnabled(false);
    pair.send();
    QVERIFY(runPast(20));
    QCOMPARE(called, 0);
    // Level-triggered, as Qt's own loop: the unread byte is told of once it is enabled again.
    notifier.setEnabled(true);
    QTRY_VERIFY(called > 0);
}

void TestEpollDispatcher::descriptorNumberUsedAgain()
{
    // A descriptor closed while its notifier still watches it leaves the epoll set by itself; the
    // number then comes back for another socket, which another notifier watches.
    Pair old;
    const int number = old.fd[0];
    QSocketNotifier stale(number, QSocketNotifier::Read);
    ::close(old.fd[0]);
    old.fd[0] = -1;
    Pair fresh;
    QVERIFY(fresh.fd[0] == number || fresh.fd[1] == number);
    QSocketNotifier writable(number, QSocketNotifier::Write);
    bool called = false;
    connect(&writable, &QSocketNotifier::activated, this, [&] {
        called = true;
        writable.setEnabled(false);
    });
    QTRY_VERIFY(called);
    stale.setEnabled(false);
}

void TestEpollDispatcher::postedAndWokenFromAnotherThread()
{
    bool posted = false;
    QMetaObject::invokeMethod(
        this, [&] { posted = true; }, Qt::QueuedConnection);
    auto *doomed = new QObject;
    bool deleted = false;
    connect(doomed, &QObject::destroyed, this, [&] { deleted = true; });
    doomed->deleteLater();
    QTRY_VERIFY(posted && deleted);

    // A wait with nothing due ends when another thread posts.
    bool fromThread = false;
    std::thread([this, &fromThread] {
        QMetaObject::invokeMethod(
            this, [&] { fromThread = true; }, Qt::QueuedConnection);
    }).join();
    QTRY_VERIFY(fromThread);
}

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new EpollDispatcher);
    QCoreApplication app(argc, argv);
    TestEpollDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epolldispatcher.moc"
