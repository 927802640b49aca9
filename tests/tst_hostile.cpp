// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// Hostile and broken peers on the loopback interface against the real window, offscreen. Every
// case is bounded in time and in what it sends; after each, the window must have kept serving a
// 10 ms timer all along, its memory and its report must have stayed bounded, the password must be
// absent from the report and at most one error box must have been shown.

#include "karvex.h"
#include "leak_support.h"
#include "raw_peer.h"
#include "reportview.h"
#include "sim_process.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace karvex;

namespace {

// The window's event loop may pause this long at most while a case runs. Generous: the point is
// a window that answers, not a figure (the benchmarks time it).
constexpr qint64 kMaxGapMs = 500;
constexpr long kMaxRssGrowthKib = 64 * 1024;
// AddressSanitizer keeps freed memory in quarantine on purpose: there resident memory says
// nothing about what the window holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssTells = false;
#elif defined(__has_feature)
constexpr bool kRssTells = !__has_feature(address_sanitizer);
#else
constexpr bool kRssTells = true;
#endif
// The report area holds a few MiB of text at the most, however much arrives.
constexpr qsizetype kMaxReportChars = 8 * 1024 * 1024;
const QString kPassword = QStringLiteral("Hostile-pw-7f3k");

long rssKib()
{
    long pages = 0;
    long resident = -1;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The longest pause between two firings of a 10 ms timer.
class Liveness : public QObject
{
public:
    Liveness()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this,
                [this] { maxGapMs = std::max(maxGapMs, m_sinceLast.restart()); });
        m_sinceLast.start();
        m_timer.start(10);
    }
    qint64 lastGap() const { return m_sinceLast.elapsed(); }

    qint64 maxGapMs = 0;

private:
    QTimer m_timer;
    QElapsedTimer m_sinceLast;
};

// Runs the window's event loop for ms, or until done() holds; whether it held.
bool runFor(int ms, const std::function<bool()> &done = {})
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done && done())
            loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    check.start(5);
    loop.exec();
    return done && done();
}

int inputMask(const TForm1 &form)
{
    int mask = 0;
    for (std::size_t i = 0; i < form.sh_led_in.size(); ++i)
        mask |= form.sh_led_in[i]->isLit() ? 1 << i : 0;
    return mask;
}

void openUdp(TForm1 &form, const QString &address, quint16 port, quint16 localPort = 0)
{
    form.rb_udp->setChecked(true);
    form.ed_ip->setText(address);
    form.ed_port->setText(QString::number(port));
    form.ed_local->setText(QString::number(localPort));
    form.bt_connect->click();
}

bool openTcp(TForm1 &form, quint16 port)
{
    form.rb_tcp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(QString::number(port));
    form.bt_connect->click();
    return runFor(3000, [&] { return form.WSocket1.state() == wsConnected; });
}

// The window's own local UDP port, as its socket is bound.
quint16 localPortOf(const TForm1 &form)
{
    return rawpeer::portOf(
        static_cast<int>(form.WSocket1.findChild<QSocketNotifier *>()->socket()));
}

// Counts what the link hands the window, in texts and bytes, while it lives.
class Received : public QObject
{
public:
    explicit Received(TForm1 &form)
    {
        connect(&form.WSocket1, &DeviceLink::dataReceived, this, [this](const QByteArray &b) {
            ++texts;
            bytes += b.size();
        });
    }
    int texts = 0;
    qint64 bytes = 0;
};

// karvex-sim as the device over UDP, its inputs showing `mask` once the window has set them.
bool udpDeviceShowing(simtest::SimProcess &sim, TForm1 &form, int mask)
{
    if (!sim.start({QStringLiteral("--quiet")}, simtest::withPassword(kPassword)))
        return false;
    openUdp(form, QStringLiteral("127.0.0.1"), sim.udpPort);
    form.ed_outputs->setText(QString::number(mask, 16));
    form.bt_set->click();
    form.bt_get->click();
    return runFor(3000, [&] { return inputMask(form) == mask; });
}

// A case: sets up its peers, drives the window for a bounded time and checks what it alone must.
using HostileCase = std::function<void(TForm1 &form)>;

void udpFloodFromAnotherHost(TForm1 &form)
{
    simtest::SimProcess sim;
    QVERIFY(udpDeviceShowing(sim, form, 0x5A5));
    const sockaddr_in to = rawpeer::ipv4("127.0.0.1", localPortOf(form));
    std::vector<std::unique_ptr<rawpeer::PeerThread>> flooders;
    std::atomic<long> sent{0};
    for (int i = 0; i < 4; ++i) {
        flooders.push_back(
            std::make_unique<rawpeer::PeerThread>([&sent, to](const std::atomic<bool> &stop) {
                const int fd = rawpeer::boundSocket(SOCK_DGRAM, "127.0.0.2");
                while (!stop) {
                    if (::sendto(fd, "input;FFF", 10, 0, reinterpret_cast<const sockaddr *>(&to),
                                 sizeof to) > 0)
                        ++sent;
                }
                ::close(fd);
            }));
    }
    runFor(1500);
    flooders.clear();
    QVERIFY2(sent > 10000, qPrintable(QString::number(sent)));
    // The flood set nothing; the device is still heard.
    QCOMPARE(inputMask(form), 0x5A5);
    form.ed_outputs->setText(QStringLiteral("3c3"));
    form.bt_set->click();
    form.bt_get->click();
    QVERIFY(runFor(3000, [&] { return inputMask(form) == 0x3C3; }));
}

void deviceAddressOtherPort(TForm1 &form)
{
    simtest::SimProcess sim;
    QVERIFY(udpDeviceShowing(sim, form, 0x00F));
    const int fd = rawpeer::boundSocket(SOCK_DGRAM, "127.0.0.1");
    const sockaddr_in to = rawpeer::ipv4("127.0.0.1", localPortOf(form));
    for (int i = 0; i < 20; ++i) {
        ::sendto(fd, "input;FFF", 10, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        runFor(10);
    }
    ::close(fd);
    runFor(100);
    QCOMPARE(inputMask(form), 0x00F);
    form.flushReport();
    QVERIFY(!form.Memo1->toPlainText().contains(QLatin1String("input;FFF")));
}

void tcpStreamWithoutZero(TForm1 &form)
{
    constexpr qint64 kStream = 8 * 1024 * 1024;
    const int listener = rawpeer::boundSocket(SOCK_STREAM, "127.0.0.1");
    rawpeer::PeerThread device([listener](const std::atomic<bool> &stop) {
        const int session = rawpeer::acceptUnless(listener, stop);
        const std::vector<char> block(64 * 1024, 'A');
        for (qint64 sent = 0; session >= 0 && sent < kStream && !stop;) {
            const ssize_t n = ::send(session, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        while (!stop)
            rawpeer::readable(listener, 20);
        ::close(session);
    });
    Received received(form);
    QVERIFY(openTcp(form, rawpeer::portOf(listener)));
    QVERIFY(runFor(20000, [&] { return received.bytes >= kStream; }));
    QCOMPARE(received.bytes, kStream);
    device.stop();
    ::close(listener);
}

void largestDatagrams(TForm1 &form)
{
    constexpr int kCount = 16;
    const int fd = rawpeer::boundSocket(SOCK_DGRAM, "127.0.0.1");
    rawpeer::PeerThread device([fd](const std::atomic<bool> &stop) {
        // Answers the first request with the largest datagrams there are.
        sockaddr_in from{};
        socklen_t size = sizeof from;
        char request[512];
        while (!stop && !rawpeer::readable(fd, 20)) {
        }
        if (stop || ::recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&from),
                               &size) < 0)
            return;
        const std::vector<char> datagram(DeviceLink::kMaxDatagram, 'B');
        for (int i = 0; i < kCount && !stop; ++i) {
            ::sendto(fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr *>(&from), size);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    Received received(form);
    openUdp(form, QStringLiteral("127.0.0.1"), rawpeer::portOf(fd));
    form.bt_get->click();
    runFor(5000, [&] { return received.texts >= kCount; });
    QCOMPARE(received.texts, kCount);
    QCOMPARE(received.bytes, qint64{kCount} * DeviceLink::kMaxDatagram);
    device.stop();
    ::close(fd);
}

void tcpDeviceEchoes(TForm1 &form)
{
    const int listener = rawpeer::boundSocket(SOCK_STREAM, "127.0.0.1");
    std::atomic<long> echoed{0};
    rawpeer::PeerThread device([listener, &echoed](const std::atomic<bool> &stop) {
        const int session = rawpeer::acceptUnless(listener, stop);
        char buffer[4096];
        while (session >= 0 && !stop) {
            if (!rawpeer::readable(session, 20))
                continue;
            const ssize_t n = ::recv(session, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            echoed += ::send(session, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        ::close(session);
    });
    QVERIFY(openTcp(form, rawpeer::portOf(listener)));
    for (int i = 0; i < 5; ++i) {
        form.bt_get->click();
        runFor(60);
    }
    QVERIFY(runFor(2000, [&] { return echoed > 0; }));
    device.stop();
    ::close(listener);
}

void udpToItsOwnPort(TForm1 &form)
{
    // The defaults 42279/42279 on one machine: every request comes back as the device's reply.
    const int probe = rawpeer::boundSocket(SOCK_DGRAM, "0.0.0.0");
    const quint16 port = rawpeer::portOf(probe);
    ::close(probe);
    Received received(form);
    openUdp(form, QStringLiteral("127.0.0.1"), port, port);
    QCOMPARE(form.WSocket1.state(), wsConnected);
    for (int i = 0; i < 5; ++i) {
        form.bt_get->click();
        runFor(60);
    }
    QVERIFY(runFor(2000, [&] { return received.texts >= 5; }));
    QCOMPARE(inputMask(form), 0);
}

void deviceStopsReading(TForm1 &form)
{
    // Takes the connection, then nothing; a long password makes every request large.
    const int listener = rawpeer::boundSocket(SOCK_STREAM, "127.0.0.1", 0, 4096);
    rawpeer::PeerThread device([listener](const std::atomic<bool> &stop) {
        const int session = rawpeer::acceptUnless(listener, stop);
        while (!stop)
            rawpeer::readable(listener, 20);
        ::close(session);
    });
    form.ed_password->setText(kPassword + QString(2000, u'x'));
    QVERIFY(openTcp(form, rawpeer::portOf(listener)));
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, &form, [&] {
        if (form.WSocket1.state() == wsConnected)
            form.bt_get->click();
    });
    clicker.start(1);
    // The unsent bound ends the session, and the window says so.
    QVERIFY(runFor(10000, [&] { return form.WSocket1.state() == wsClosed; }));
    clicker.stop();
    QCOMPARE(form.bt_connect->text(), QStringLiteral("connect"));
    form.flushReport();
    QVERIFY(form.Memo1->toPlainText().contains(
        QLatin1String("Message from Program: ** connection closed **")));
    device.stop();
    ::close(listener);
}

void nameLookUpFails(TForm1 &form)
{
    // No portable way makes a resolver hang on loopback alone; a name that cannot resolve
    // takes the same road off the GUI thread.
    form.rb_tcp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("no-such-host.invalid"));
    form.ed_port->setText(QStringLiteral("80"));
    QElapsedTimer click;
    click.start();
    form.bt_connect->click();
    QVERIFY2(click.elapsed() < kMaxGapMs, qPrintable(QString::number(click.elapsed())));
    QVERIFY(runFor(15000, [&] { return form.WSocket1.state() == wsClosed; }));
}

void persistentUdpSendError(TForm1 &form)
{
    // A broadcast address other than 255.255.255.255: every send fails, every poll tick.
    openUdp(form, QStringLiteral("127.255.255.255"), 9);
    QCOMPARE(form.WSocket1.state(), wsConnected);
    runFor(1600);
}

void acceptThenReset(TForm1 &form)
{
    const int listener = rawpeer::boundSocket(SOCK_STREAM, "127.0.0.1");
    std::atomic<int> accepted{0};
    rawpeer::PeerThread device([listener, &accepted](const std::atomic<bool> &stop) {
        for (int session; (session = rawpeer::acceptUnless(listener, stop)) >= 0;) {
            rawpeer::resetAndClose(session);
            ++accepted;
        }
    });
    form.rb_tcp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(QString::number(rawpeer::portOf(listener)));
    form.bt_connect->click();
    QVERIFY(runFor(3000, [&] { return form.WSocket1.state() == wsClosed; }));
    runFor(200);
    QCOMPARE(accepted.load(), 1);
    device.stop();
    ::close(listener);
}

// A device that echoes a password back: it answers the request numbered `answering` (from 1)
// with the pieces, one write or datagram each, `pauseMs` apart, and nothing else.
class EchoingDevice
{
public:
    EchoingDevice(bool udp, const QByteArrayList &pieces, int answering, int pauseMs)
        : m_fd(rawpeer::boundSocket(udp ? SOCK_DGRAM : SOCK_STREAM, "127.0.0.1")),
          m_thread([fd = m_fd, udp, pieces, answering, pauseMs](const std::atomic<bool> &stop) {
              udp ? answerDatagrams(fd, pieces, answering, pauseMs, stop)
                  : answerStream(fd, pieces, answering, pauseMs, stop);
          })
    {}
    ~EchoingDevice()
    {
        m_thread.stop();
        ::close(m_fd);
    }
    EchoingDevice(const EchoingDevice &) = delete;
    EchoingDevice &operator=(const EchoingDevice &) = delete;

    quint16 port() const { return rawpeer::portOf(m_fd); }

private:
    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    static void answerStream(int listener, const QByteArrayList &pieces, int answering, int pauseMs,
                             const std::atomic<bool> &stop)
    {
        const int session = rawpeer::acceptUnless(listener, stop);
        if (session < 0)
            return;
        // Each piece its own segment: no waiting for the window's acknowledgement.
        const int on = 1;
        ::setsockopt(session, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        qsizetype requests = 0;
        char buffer[4096];
        while (!stop) {
            if (!rawpeer::readable(session, 20))
                continue;
            const ssize_t n = ::recv(session, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            const qsizetype before = requests;
            requests += QByteArrayView(buffer, n).count("GET ");
            if (before < answering && requests >= answering) {
                for (qsizetype i = 0; i < pieces.size(); ++i) {
                    if (i > 0)
                        pause(pauseMs);
                    ::send(session, pieces[i].constData(), std::size_t(pieces[i].size()),
                           MSG_NOSIGNAL);
                }
            }
        }
        ::close(session);
    }

    static void answerDatagrams(int fd, const QByteArrayList &pieces, int answering, int pauseMs,
                                const std::atomic<bool> &stop)
    {
        int requests = 0;
        char buffer[4096];
        while (!stop) {
            if (!rawpeer::readable(fd, 20))
                continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            if (::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                           &size) < 0 ||
                ++requests != answering)
                continue;
            for (qsizetype i = 0; i < pieces.size(); ++i) {
                if (i > 0)
                    pause(pauseMs);
                ::sendto(fd, pieces[i].constData(), std::size_t(pieces[i].size()), 0,
                         reinterpret_cast<const sockaddr *>(&from), size);
            }
        }
    }

    const int m_fd;
    rawpeer::PeerThread m_thread;
};

const QString kEchoed = QStringLiteral("s3cr3tPW");
const QString kNewer = QStringLiteral("n3w-Secr3t");

QByteArrayList byteByByte(const QByteArray &text)
{
    QByteArrayList bytes;
    for (const char ch : text)
        bytes << QByteArray(1, ch);
    return bytes;
}

// The report as the operator keeps it: copied with its times, and saved to a file.
QStringList keptForms(TForm1 &form)
{
    ReportView &view = *form.report().findChild<ReportView *>();
    QGuiApplication::clipboard()->clear();
    form.Memo1->findChild<QAction *>(QStringLiteral("copyWithTimes"))->trigger();
    const QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("report.txt"));
    view.setSaveQuestion([&](QWidget *) {
        return ReportFileChoice{path, ReportView::kTextFilter};
    });
    form.Memo1->findChild<QAction *>(QStringLiteral("saveReportAs"))->trigger();
    QFile saved(path);
    const QString file =
        saved.open(QIODevice::ReadOnly) ? QString::fromUtf8(saved.readAll()) : QString();
    return {QGuiApplication::clipboard()->text(), file};
}

// The device echoes the password in `pieces`; with `late`, only after the operator has changed
// the password and sent with the new one. Neither the report nor what is kept of it shows a
// password or five characters of one, not even read down the lines.
void deviceEchoes(TForm1 &form, bool udp, const QByteArrayList &pieces, int pauseMs, bool late)
{
    const EchoingDevice device(udp, pieces, late ? 2 : 1, pauseMs);
    form.ed_password->setText(kEchoed);
    if (udp)
        openUdp(form, QStringLiteral("127.0.0.1"), device.port());
    else
        QVERIFY(openTcp(form, device.port()));
    form.bt_get->click();
    if (late) {
        runFor(50);
        form.ed_password->setText(kNewer);
        form.bt_get->click();
    }
    const auto lines = [&form] {
        form.flushReport();
        return form.Memo1->toPlainText();
    };
    // The last of the echo is its zero byte, after the request's end.
    QVERIFY2(runFor(5000, [&] { return lines().remove(u'\n').contains(QLatin1String("&\\x00")); }),
             qPrintable(lines()));
    const QString report = lines();
    QStringList shown{report, QString(report).remove(u'\n')};
    shown << keptForms(form);
    for (const QString &text : shown) {
        const QString leak = leaktest::pieceIn(text, {kEchoed, kNewer});
        QVERIFY2(leak.isEmpty(), qPrintable(leak + QStringLiteral(" in: ") + text));
    }
    // What was masked is there, as it was shown.
    for (const QString &text : shown)
        QVERIFY2(text.contains(QLatin1String("=********")), qPrintable(text));
}

HostileCase echoCase(bool udp, const QByteArrayList &pieces, int pauseMs, bool late = false)
{
    return [=](TForm1 &form) { deviceEchoes(form, udp, pieces, pauseMs, late); };
}

} // namespace

Q_DECLARE_METATYPE(HostileCase)

class tst_Hostile : public QObject
{
    Q_OBJECT

private slots:
    void hostilePeer_data();
    void hostilePeer();
};

void tst_Hostile::hostilePeer_data()
{
    QTest::addColumn<HostileCase>("run");

    QTest::newRow("udp flood from another host") << HostileCase(udpFloodFromAnotherHost);
    QTest::newRow("datagrams from the device's address, another port")
        << HostileCase(deviceAddressOtherPort);
    QTest::newRow("tcp stream of 8 MiB without a zero byte") << HostileCase(tcpStreamWithoutZero);
    QTest::newRow("64 KiB datagrams") << HostileCase(largestDatagrams);
    QTest::newRow("tcp device echoes the requests") << HostileCase(tcpDeviceEchoes);
    QTest::newRow("udp to its own local port") << HostileCase(udpToItsOwnPort);
    QTest::newRow("device stops reading") << HostileCase(deviceStopsReading);
    QTest::newRow("name look-up fails") << HostileCase(nameLookUpFails);
    QTest::newRow("persistent udp send error") << HostileCase(persistentUdpSendError);
    QTest::newRow("device accepts, then resets") << HostileCase(acceptThenReset);
    const QByteArray zero(1, '\0');
    const QByteArray echo = "GET /input?PW=s3cr3tPW&" + zero;
    for (const bool udp : {false, true}) {
        const QByteArray tag = udp ? "udp, " : "tcp, ";
        QTest::newRow(tag + "password echoed in two pieces")
            << echoCase(udp, {"GET /input?PW=s3", "cr3tPW&" + zero}, 50);
        QTest::newRow(tag + "password echoed byte by byte") << echoCase(udp, byteByByte(echo), 5);
        QTest::newRow(tag + "old password echoed after the new one was sent")
            << echoCase(udp, {"GET /input?PW=s3cr", "3tPW&" + zero}, 50, true);
        QTest::newRow(tag + "password echoed after a lower-case pw=")
            << echoCase(udp, {"GET /input?pw=s3cr3", "tPW&" + zero}, 50);
    }
}

void tst_Hostile::hostilePeer()
{
    QFETCH(HostileCase, run);

    auto errors = std::make_unique<RecordingErrorDisplay>();
    const RecordingErrorDisplay &shown = *errors;
    TForm1 form{std::move(errors)};
    form.ed_password->setText(kPassword);
    form.show();
    runFor(100);
    const long rssBefore = rssKib();

    Liveness liveness;
    run(form);
    if (QTest::currentTestFailed())
        return;
    runFor(300); // what the case left behind is handled too, and the report catches up
    const qint64 maxGapMs = std::max(liveness.maxGapMs, liveness.lastGap());
    const long growthKib = rssKib() - rssBefore;
    const QString report = form.Memo1->toPlainText();

    qInfo("longest pause %lld ms, RSS %+ld KiB, report %lld characters, %lld error boxes",
          static_cast<long long>(maxGapMs), growthKib, static_cast<long long>(report.size()),
          static_cast<long long>(shown.messages.size()));
    QStringList problems;
    if (maxGapMs > kMaxGapMs)
        problems << QStringLiteral("the event loop stood still for %1 ms").arg(maxGapMs);
    if (kRssTells && growthKib > kMaxRssGrowthKib)
        problems << QStringLiteral("RSS grew by %1 MiB").arg(growthKib / 1024);
    if (report.size() > kMaxReportChars)
        problems << QStringLiteral("the report holds %1 characters").arg(report.size());
    if (report.contains(kPassword))
        problems << QStringLiteral("the password is in the report");
    if (shown.messages.size() > 1)
        problems << QStringLiteral("%1 error boxes: %2")
                        .arg(shown.messages.size())
                        .arg(shown.messages.first());
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
}

QTEST_MAIN(tst_Hostile)
#include "tst_hostile.moc"
