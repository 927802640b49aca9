// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The window against the real simulator with its faults on while polling and the go-round run:
// no crash, no stuck state, every drop reopened, memory flat, and once the faults stop, lamps
// that show the device's own state. KARVEX_SOAK_SECONDS sets how long the faults last; beyond
// about 170 s run the binary itself, as CTest stops a test after 300 s.

#include "hardening_support.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>

using hardening::kWaitMs;
using karvex::TForm1;

namespace {

const QByteArray kPassword = "soak";
constexpr int kDefaultSeconds = 100;
// Longest a state may last before it counts as stuck: a drop, a refused attempt and the next
// attempt take about 3 s each, so this leaves room for a busy machine.
constexpr qint64 kStuckMs = 15000;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

int soakSeconds()
{
    return qEnvironmentVariableIsSet("KARVEX_SOAK_SECONDS")
               ? qEnvironmentVariableIntValue("KARVEX_SOAK_SECONDS")
               : kDefaultSeconds;
}

// Qt Test ends a test function after 5 minutes unless told otherwise before it starts; a longer
// soak tells it here, ahead of main.
const bool kFunctionTimeoutSet = [] {
    if (qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        return false;
    const qint64 ms = (qint64{soakSeconds()} + 120) * 1000;
    return qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(std::max<qint64>(ms, 300000)));
}();

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int litMask(const std::array<karvex::Lamp *, karvex::kChannelCount> &lamps)
{
    int mask = 0;
    for (std::size_t i = 0; i < lamps.size(); ++i) {
        if (lamps[i]->color() == karvex::clLime)
            mask |= 1 << i;
    }
    return mask;
}

// The device's inputs and outputs, asked over a session of our own.
bool askDevice(quint16 port, int &inputs, int &outputs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kWaitMs))
        return false;
    socket.write("GET /input?PW=" + kPassword + "&GET /output?PW=" + kPassword + "&");
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    while (received.count('\0') < 2 && clock.elapsed() < kWaitMs) {
        if (socket.waitForReadyRead(kWaitMs))
            received += socket.readAll();
    }
    inputs = outputs = -1;
    for (const QByteArray &reply : received.split('\0')) {
        bool ok = false;
        if (reply.startsWith("input;"))
            inputs = reply.mid(6).toInt(&ok, 16);
        else if (reply.startsWith("output;"))
            outputs = reply.mid(7).toInt(&ok, 16);
    }
    return inputs >= 0 && outputs >= 0;
}

} // namespace

class tst_soak : public QObject
{
    Q_OBJECT

private slots:
    void faultsWhilePolling();
};

void tst_soak::faultsWhilePolling()
{
    const int seconds = soakSeconds();
    QVERIFY(seconds > 0);
    const qint64 faultsMs = qint64{seconds} * 1000;

    simtest::SimProcess sim;
    // Drops every few seconds, each followed by refusals that outlast the first reconnect.
    QVERIFY(sim.start({"--drop-after", "60", "--refuse-for", "3500", "--split", "--coalesce",
                       "--delay", "20", "--unasked", "700", "--garbage", "400", "--flood", "300",
                       "--faults-for", QString::number(seconds), "--quiet"},
                      simtest::withPassword(QString::fromLatin1(kPassword))));
    QElapsedTimer clock;
    clock.start();

    TForm1 form{std::make_unique<karvex::RecordingErrorDisplay>()};
    form.show();
    const auto &errors = static_cast<karvex::RecordingErrorDisplay &>(form.errorDisplay()).messages;

    // What the link does, with the time it was last seen doing it.
    int opened = 0;
    int dropped = 0; // sessions that were open and closed without the operator
    int refused = 0; // attempts that never opened
    bool open = false;
    qint64 lastData = 0;
    qint64 lastChange = 0;
    connect(&form.link(), &karvex::DeviceLink::sessionConnected, this, [&](quint16 error) {
        if (error == 0) {
            ++opened;
            open = true;
        }
        lastChange = clock.elapsed();
    });
    connect(&form.link(), &karvex::DeviceLink::sessionClosed, this, [&] {
        ++(open ? dropped : refused);
        open = false;
        lastChange = clock.elapsed();
    });
    connect(&form.link(), &karvex::DeviceLink::dataReceived, this,
            [&] { lastData = clock.elapsed(); });

    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(QString::number(sim.tcpPort));
    form.ed_password->setText(QString::fromLatin1(kPassword));
    QTest::mouseClick(form.bt_connect, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(form.gb_set->isEnabled(), kWaitMs);
    form.ed_goround->setText(QStringLiteral("150"));
    QTest::mouseClick(form.bt_applyinterval, Qt::LeftButton);
    QCOMPARE(form.Timer1.interval(), 150);
    form.cb_goround->setChecked(true);
    QVERIFY(form.cb_autoinp->isChecked());
    QVERIFY(form.cb_autoreconnect->isChecked());

    // Watched twice a second until the faults end.
    QString stuck;
    QList<qint64> memory;
    QTimer watch;
    watch.setInterval(500);
    connect(&watch, &QTimer::timeout, this, [&] {
        const qint64 now = clock.elapsed();
        const bool connected = form.link().state() == karvex::wsConnected;
        const bool waiting = form.Timer2.isActive() || form.link().state() == karvex::wsConnecting;
        if (connected && now - std::max(lastData, lastChange) > kStuckMs)
            stuck = QStringLiteral("open without data for %1 ms").arg(now - lastData);
        else if (!connected && !waiting)
            stuck = QStringLiteral("closed with no reconnect coming");
        else if (!connected && now - lastChange > kStuckMs)
            stuck = QStringLiteral("not open for %1 ms").arg(now - lastChange);
        else if (!sim.running())
            stuck = QStringLiteral("the simulator ended");
        memory << residentKiB();
        form.bt_clearreportClick(); // as an operator does now and then; the report is capped
    });
    watch.start();
    QVERIFY(QTest::qWaitFor([&] { return !stuck.isEmpty() || clock.elapsed() > faultsMs; },
                            static_cast<int>(faultsMs + kStuckMs)));
    watch.stop();
    QVERIFY2(stuck.isEmpty(), qPrintable(stuck));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
    // The faults did their work: sessions dropped, and attempts were refused.
    QVERIFY2(dropped >= std::max(2, seconds / 20), qPrintable(QString::number(dropped)));
    QVERIFY(refused >= 1);

    // Memory flat: the second half of the run holds no more than the first half did, give or
    // take what allocators keep. ASan's quarantine keeps freed memory on purpose.
    if (!kAddressSanitizer && memory.size() >= 8) {
        const auto half = memory.begin() + memory.size() / 2;
        const qint64 firstHalf = *std::max_element(memory.begin(), half);
        const qint64 secondHalf = *std::max_element(half, memory.end());
        QVERIFY2(secondHalf - firstHalf < 8 * 1024,
                 qPrintable(QStringLiteral("%1 KiB, then %2 KiB").arg(firstHalf).arg(secondHalf)));
    }

    // Calm: the jobs stop, the link settles, and a final poll shows what the device holds.
    form.cb_goround->setChecked(false);
    form.cb_autoinp->setChecked(false);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return form.link().state() == karvex::wsConnected && form.gb_set->isEnabled() &&
                   clock.elapsed() - std::max(lastData, lastChange) > 1000;
        },
        static_cast<int>(kStuckMs)));
    QCOMPARE(opened, dropped + 1); // every drop was opened again
    int inputs = -1;
    int outputs = -1;
    QVERIFY(askDevice(sim.tcpPort, inputs, outputs));
    QTest::mouseClick(form.bt_get, Qt::LeftButton);
    QTest::mouseClick(form.bt_getout, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(litMask(form.sh_led_in), inputs, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(litMask(form.sh_led_out), outputs, kWaitMs);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
    QVERIFY(sim.stop());
    qInfo("%d s of faults: %d sessions dropped and opened again, %d attempts refused; "
          "resident %lld KiB after the first second, %lld KiB at the end",
          seconds, dropped, refused, memory.value(1), memory.value(memory.size() - 1));
}

QTEST_MAIN(tst_soak)
#include "tst_soak.moc"
