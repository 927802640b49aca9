// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-hostile: what hostile peers cost the real window (offscreen), report on.
//   --udp-flood    four senders on 127.0.0.2 flood the window's local UDP port for --seconds S
//                  (default 3) while the simulator is the device: how long the GUI stalls (the
//                  lateness of a 10 ms timer, p99 and worst).
//   --datagrams    the device answers one request with --count N (default 20) datagrams of the
//                  largest size, 100 ms apart: GUI thread CPU time per datagram, beyond idle.
//   --stream       a TCP device sends --mib M (default 16) MiB without a zero byte: resident
//                  memory growth per MiB received, and the stalls meanwhile.
#include "harness.h"
#include "measure.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace karvex;
using namespace karvex::bench;

namespace {

// The probe takes this period off each measured gap, so a tick that comes on time counts as zero.
constexpr int kTickMs = 10;
// The largest datagrams come this far apart, so that each is the GUI's work alone.
constexpr int kSpacingMs = 100;

// Lateness of each firing of a 10 ms repeating timer, in ms: how long the GUI could not answer.
class StallProbe : public QObject
{
public:
    StallProbe()
    {
        // Qt's default coarse timer may shift its firings, and the shift would be read as a stall.
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const std::int64_t now = nowNs();
            // A tick 37 ms after the last one records 27 ms; one that comes early records 0, not a
            // negative stall. The next gap is measured from this firing, not from the schedule, so
            // one long stall isn't charged again to the ticks after it.
            stallsMs.push_back(std::max(0.0, static_cast<double>(now - m_last) / 1e6 - kTickMs));
            m_last = now;
        });
        // The start stands in for a first tick. Left at 0, the first sample would be the whole
        // reading of the monotonic clock.
        m_last = nowNs();
        m_timer.start(kTickMs);
    }

    std::vector<double> stallsMs;

private:
    QTimer m_timer;
    std::int64_t m_last = 0;
};

// Counts the calling thread alone, so it must be called on the GUI thread; the work of the peers'
// threads then stays out of the figure.
std::int64_t threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

sockaddr_in loopback(const char *address, quint16 port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &result.sin_addr);
    result.sin_port = htons(port);
    return result;
}

// Port 0 lets the kernel pick a free one, which portOf() reads back. Stream sockets also start to
// listen here. The caller closes the descriptor.
int boundSocket(int type, const char *address)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in local = loopback(address, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0))
        fatal(QStringLiteral("cannot bind a peer socket on %1").arg(QLatin1String(address)));
    return fd;
}

quint16 portOf(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

// The short timeout lets a peer's waiting loop look at its stop flag again between polls.
bool readable(int fd, int ms)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, ms) == 1;
}

// A peer's body on its own thread; set stop and join when it goes.
class Peer
{
public:
    explicit Peer(std::function<void(const std::atomic<bool> &)> body)
        : m_thread([this, body] { body(m_stop); })
    {}
    // Blocks until the body returns, so a body must keep checking the flag. Whatever it captured
    // by reference has to outlive this object.
    ~Peer()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    // Must stay declared before the thread: members are built in this order, and the body may read
    // the flag as soon as the thread starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The fields have to be filled before the click. The state is checked straight after it, without
// waiting, so opening UDP must be finished when click() returns.
void openUdp(TForm1 &form, quint16 port)
{
    form.show();
    form.rb_udp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(QString::number(port));
    form.ed_local->setText(QStringLiteral("0"));
    form.bt_connect->click();
    if (form.WSocket1.state() != wsConnected)
        fatal(QStringLiteral("the window did not open UDP"));
}

// The window asked for port 0, so the real one is read from the descriptor its socket notifier
// watches. Call it only after openUdp(), when that notifier exists.
quint16 localPortOf(TForm1 &form)
{
    return portOf(static_cast<int>(form.WSocket1.findChild<QSocketNotifier *>()->socket()));
}

void udpFlood(TForm1 &form, int seconds)
{
    SimProcess sim({});
    openUdp(form, sim.udpPort);
    const sockaddr_in to = loopback("127.0.0.1", localPortOf(form));
    std::atomic<long> sent{0};
    StallProbe probe;
    {
        // The inner scope joins all four senders before the figures are read, so the count no
        // longer moves.
        std::vector<std::unique_ptr<Peer>> senders;
        for (int i = 0; i < 4; ++i) {
            senders.push_back(std::make_unique<Peer>([&sent, to](const std::atomic<bool> &stop) {
                const int fd = boundSocket(SOCK_DGRAM, "127.0.0.2");
                while (!stop) {
                    // Ten bytes: the nine characters and the literal's closing zero, which makes
                    // each datagram a whole inputs reply.
                    if (::sendto(fd, "input;FFF", 10, 0, reinterpret_cast<const sockaddr *>(&to),
                                 sizeof to) > 0)
                        ++sent;
                }
                ::close(fd);
            }));
        }
        // The condition never holds, so the wait lasts the full time.
        waitUntil([] { return false; }, seconds * 1000);
    }
    // With 250 samples this is the 248th in ascending order; the quantile of 1.0 below is the last
    // one, the worst stall.
    figure("hostile_udpflood_stall_p99_ms", quantile(probe.stallsMs, 0.99));
    figure("hostile_udpflood_stall_max_ms", quantile(probe.stallsMs, 1.0));
    figure("hostile_udpflood_sent_per_s", static_cast<double>(sent) / seconds);
}

void largestDatagrams(TForm1 &form, int count)
{
    const int device = boundSocket(SOCK_DGRAM, "127.0.0.1");
    openUdp(form, portOf(device));
    // Automatic polling would add its own work to both spans, and the peer would take its request
    // for the one that is timed.
    form.cb_autoinp->setChecked(false);
    waitUntil([] { return false; }, 300);

    // The GUI thread's time while idle for as long as the datagrams will take, then with them.
    const int spanMs = count * kSpacingMs + 500;
    // With 20 datagrams the span is 2500 ms: 2000 ms of sending and 500 ms to spare.
    std::int64_t cpu = threadCpuNs();
    waitUntil([] { return false; }, spanMs);
    const std::int64_t idleNs = threadCpuNs() - cpu;

    int received = 0;
    QObject::connect(&form.WSocket1, &DeviceLink::dataReceived, &form,
                     [&](const QByteArray &bytes) { received += bytes.size() > 60000 ? 1 : 0; });
    const long rssBefore = rssKib();
    cpu = threadCpuNs();
    {
        Peer peer([device, count](const std::atomic<bool> &stop) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            char request[512];
            while (!stop && !readable(device, 20)) {
            }
            // The request's content doesn't matter; its source address is where the datagrams will
            // go.
            if (stop || ::recvfrom(device, request, sizeof request, 0,
                                   reinterpret_cast<sockaddr *>(&from), &size) < 0)
                return;
            const std::vector<char> datagram(DeviceLink::kMaxDatagram, 'B');
            for (int i = 0; i < count && !stop; ++i) {
                ::sendto(device, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr *>(&from), size);
                std::this_thread::sleep_for(std::chrono::milliseconds(kSpacingMs));
            }
        });
        form.bt_get->click();
        waitUntil([] { return false; }, spanMs);
    }
    // Read after the peer is joined. Waiting in that join uses next to no CPU time, so it hardly
    // touches the figure.
    const std::int64_t busyNs = threadCpuNs() - cpu;
    ::close(device);
    const double mib = static_cast<double>(received) * DeviceLink::kMaxDatagram / (1024.0 * 1024);
    // With 40 ms idle, 100 ms busy and 20 received, this gives 3 ms each. If none arrived there is
    // nothing to divide by, and the figure is NAN.
    figure("hostile_datagram64k_gui_ms",
           received > 0 ? static_cast<double>(busyNs - idleNs) / 1e6 / received : NAN);
    figure("hostile_datagram64k_lost", count - received);
    figure("hostile_datagram64k_rss_kib_per_mib",
           mib > 0 ? static_cast<double>(rssKib() - rssBefore) / mib : NAN);
}

void streamWithoutZero(TForm1 &form, int mib)
{
    // Widened before multiplying, since 2048 MiB would already overflow an int.
    const std::int64_t total = std::int64_t{mib} * 1024 * 1024;
    const int listener = boundSocket(SOCK_STREAM, "127.0.0.1");
    std::int64_t received = 0;
    QObject::connect(&form.WSocket1, &DeviceLink::dataReceived, &form,
                     [&](const QByteArray &bytes) { received += bytes.size(); });
    form.show();
    form.rb_tcp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(QString::number(portOf(listener)));
    const long rssBefore = rssKib();
    StallProbe probe;
    {
        Peer peer([listener, total](const std::atomic<bool> &stop) {
            while (!stop && !readable(listener, 20)) {
            }
            // When stopped before a connection came, -1 skips both the sending and the close.
            const int session = stop ? -1 : ::accept(listener, nullptr, nullptr);
            const std::vector<char> block(64 * 1024, 'A');
            for (std::int64_t sent = 0; session >= 0 && sent < total && !stop;) {
                // The socket blocks, so once the buffers are full the sender goes at the window's
                // reading pace. MSG_NOSIGNAL turns a closed connection into an error return
                // instead of a SIGPIPE that would end the program.
                const ssize_t n = ::send(session, block.data(), block.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
            // Keeps the connection open until the measurement ends, so that the window doesn't
            // handle a disconnect meanwhile.
            while (!stop)
                readable(listener, 20);
            if (session >= 0)
                ::close(session);
        });
        form.bt_connect->click();
        // A partial send can make the peer overshoot the total by less than one block, hence "at
        // least" and not "equal".
        if (!waitUntil([&] { return received >= total; }, 120'000))
            fatal(QStringLiteral("the stream was not read in time"));
        waitUntil([] { return false; }, 1000); // what the report does with it, as it does it
    }
    ::close(listener);
    // Growth of 32768 KiB over 16 MiB gives 2048 here and 32 in the next figure.
    figure("hostile_stream_rss_kib_per_mib", static_cast<double>(rssKib() - rssBefore) / mib);
    figure("hostile_stream_rss_growth_mib", static_cast<double>(rssKib() - rssBefore) / 1024);
    figure("hostile_stream_stall_p99_ms", quantile(probe.stallsMs, 0.99));
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to come before QApplication, which picks its platform when it is constructed.
    offscreenByDefault();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto errors = std::make_unique<RecordingErrorDisplay>();
    TForm1 form(std::move(errors));
    form.ed_password->setText(QStringLiteral("bench"));
    // One scenario runs per process, the first flag in this order winning. Each number is raised
    // to at least 1, so the divisions by seconds and MiB never meet a zero.
    if (argFlag(args, QStringLiteral("--udp-flood")))
        udpFlood(form, std::max(1, argInt(args, QStringLiteral("--seconds"), 3)));
    else if (argFlag(args, QStringLiteral("--datagrams")))
        largestDatagrams(form, std::max(1, argInt(args, QStringLiteral("--count"), 20)));
    else if (argFlag(args, QStringLiteral("--stream")))
        streamWithoutZero(form, std::max(1, argInt(args, QStringLiteral("--mib"), 16)));
    else
        fatal(QStringLiteral("say --udp-flood, --datagrams or --stream"));
    return 0;
}
