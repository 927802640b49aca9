// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// Signals told on the loop: each watched one that came, several in one read, none that is not
// watched, and a descriptor that cannot be had said so rather than a watch that never tells.

#include "signalevents.h"

#include <QTest>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <sys/resource.h>

using karvex::SignalEvents;

namespace {

constexpr int kWaitMs = 10000;

bool pending(int number)
{
    sigset_t set;
    sigemptyset(&set);
    return ::sigpending(&set) == 0 && sigismember(&set, number) == 1;
}

// What a row left pending, taken so that the next row starts clean.
void drain(const QList<int> &numbers)
{
    for (const int number : numbers) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, number);
        const timespec now{};
        while (pending(number) && ::sigtimedwait(&set, nullptr, &now) == number) {
        }
    }
}

} // namespace

class tst_SignalEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void tells_data();
    void tells();
    void noDescriptor();
};

void tst_SignalEvents::initTestCase()
{
    // raise() sends to this thread, so Qt Test's own threads need not hold them back.
    SignalEvents::block({SIGHUP, SIGTERM, SIGUSR1});
}

void tst_SignalEvents::tells_data()
{
    QTest::addColumn<QList<int>>("raised");
    QTest::addColumn<QList<int>>("told");

    QTest::newRow("one") << QList<int>{SIGTERM} << QList<int>{SIGTERM};
    QTest::newRow("two in one read") << QList<int>{SIGTERM, SIGHUP} << QList<int>{SIGHUP, SIGTERM};
    QTest::newRow("unwatched left pending") << QList<int>{SIGUSR1, SIGTERM} << QList<int>{SIGTERM};
}

void tst_SignalEvents::tells()
{
    QFETCH(QList<int>, raised);
    QFETCH(QList<int>, told);

    SignalEvents events({SIGHUP, SIGTERM});
    QVERIFY2(events.isValid(), qPrintable(events.errorString()));
    QList<int> caught;
    connect(&events, &SignalEvents::caught, this, [&caught](int number) { caught << number; });

    // All raised before the loop runs: one wake-up, one read of them all.
    for (const int number : raised)
        QCOMPARE(::raise(number), 0);
    QTRY_COMPARE_WITH_TIMEOUT(caught.size(), told.size(), kWaitMs);
    std::sort(caught.begin(), caught.end());
    QCOMPARE(caught, told);
    for (const int number : raised) {
        if (!told.contains(number))
            QVERIFY2(pending(number), "an unwatched signal was taken");
    }
    drain(raised);
}

// A program decides what to do without the descriptor, so it must be told.
void tst_SignalEvents::noDescriptor()
{
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit none = before;
    none.rlim_cur = 0;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
    SignalEvents events({SIGTERM});
    ::setrlimit(RLIMIT_NOFILE, &before);
    QVERIFY(!events.isValid());
    QVERIFY(!events.errorString().isEmpty());
}

QTEST_GUILESS_MAIN(tst_SignalEvents)
#include "tst_signalevents.moc"
