// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-simsite: one karvex-sim serving a site of many devices (1000 by default), their
// inputs walking: its resident memory and CPU (per cent of one core) idle, and while a client
// per device polls its inputs every --interval ms over TCP, then over UDP, the polls spread
// evenly over the interval. The clients run here on one epoll set, so that the figures of the
// replies' latency are the simulator's and the loopback's.
#include "measure.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvex::bench;

namespace {

// Starts the simulator as a child process, reads its ports from its ready line and measures it
// from outside through /proc. It is measured idle first, then under poll over TCP and again over
// UDP, each run printed by report before the next step. poll keeps at most one request waiting per
// client, sends by due time and matches a reply to its client by the epoll tag. Any failure of a
// socket or of the simulator ends the benchmark through fatal, as figures from part of the site
// would mislead.
constexpr std::string_view kRequest = "GET /input?PW=&";

[[noreturn]] void fatal(const std::string &message)
{
    std::fprintf(stderr, "karvex-bench-simsite: %s\n", message.c_str());
    std::exit(1);
}

// The fallback stands in only for a missing option or value. Text that is no number gives 0, which
// the callers' lower bounds then raise.
int argInt(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

// CPU time of another process so far, user and system, in milliseconds.
double cpuMsOf(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return -1;
    char text[1024];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    // After the command name, which may hold blanks: utime and stime are the 12th and 13th.
    const char *at = std::strrchr(text, ')');
    if (!at)
        return -1;
    // Steps over the bracket and the blank to the state field; passing 11 blanks from there lands
    // on utime.
    at += 2;
    for (int field = 0; field < 11 && at; ++field) {
        at = std::strchr(at, ' ');
        if (at)
            ++at;
    }
    if (!at)
        return -1;
    char *end = nullptr;
    const double user = std::strtod(at, &end);
    const double system = std::strtod(end, nullptr);
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2500 ms, and nothing
    // finer than 10 ms shows.
    return (user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rssMibOf(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return -1;
    char line[256];
    double kib = -1;
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::strtod(line + 6, nullptr);
    }
    std::fclose(file);
    return kib / 1024;
}

// One polling client with at most one request under way, so a reply needs no number to be matched
// to its request.
struct Client
{
    int fd = -1;
    std::int64_t sentNs = 0; // 0: no poll waiting for its reply
    std::int64_t dueNs = 0;
};

struct PollFigures
{
    double cpuPct = 0;
    double rssMib = 0;
    std::vector<double> latencyUs;
    long sent = 0;
    long answered = 0;
    long skipped = 0; // a poll due while the last one still waited
};

// Connects while the socket still blocks, so the result is known here, and only then makes it
// non-blocking. Over UDP the connect just fixes the peer, which lets the same send and recv serve
// both transports.
int connectedSocket(bool udp, int port)
{
    const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0)
        fatal(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fatal("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    const int one = 1;
    if (!udp)
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// A client per device, each polling every interval, for the given time once all are connected.
PollFigures poll(pid_t sim, bool udp, int firstPort, int devices, int intervalMs, int seconds)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> clients(static_cast<std::size_t>(devices));
    const std::int64_t intervalNs = std::int64_t{intervalMs} * 1'000'000;
    std::int64_t start = nowNs() + 500'000'000; // the connections settle first
    for (int k = 0; k < devices; ++k) {
        Client &client = clients[static_cast<std::size_t>(k)];
        client.fd = connectedSocket(udp, firstPort + k);
        // Multiplied before dividing, so the fraction is kept: with 1000 devices and 500 ms the
        // clients are 0.5 ms apart, and client 250 is first due 125 ms after the start.
        client.dueNs = start + intervalNs * k / devices;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<std::uint32_t>(k);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, client.fd, &event);
    }
    PollFigures figures;
    const std::int64_t end = start + std::int64_t{seconds} * 1'000'000'000;
    double cpu0 = -1;
    char buffer[4096];
    epoll_event ready[256];
    // After the end, a last 200 ms for the replies on their way: no more polls then.
    const std::int64_t drained = end + 200'000'000;
    double cpu = -1;
    for (std::int64_t now = nowNs(); now < drained; now = nowNs()) {
        // The CPU time is read at the first pass after the start and again after the end, so
        // neither connecting nor the drain is counted.
        if (cpu0 < 0 && now >= start)
            cpu0 = cpuMsOf(sim);
        if (cpu < 0 && now >= end)
            cpu = cpuMsOf(sim) - cpu0;
        for (Client &client : clients) {
            if (client.dueNs > now || now >= end)
                continue;
            // Moves on by whole intervals from the planned time, not from now, so that delays do
            // not shift the spread. It also moves for a skipped poll.
            client.dueNs += intervalNs;
            // A client whose reply never comes, such as a lost datagram, stays here to the end: it
            // counts once as unanswered and then as skipped at each due time.
            if (client.sentNs != 0) {
                ++figures.skipped;
                continue;
            }
            if (::send(client.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(kRequest.size()))
                fatal(std::string("send: ") + std::strerror(errno));
            // Taken once send has returned, so the latency leaves out the cost of the call itself.
            client.sentNs = nowNs();
            ++figures.sent;
        }
        // The wait of at most 1 ms bounds how late the next due poll can go out. Sockets beyond
        // the 256 reported stay ready for the next pass.
        const int n = ::epoll_wait(epoll, ready, 256, 1);
        for (int i = 0; i < n; ++i) {
            Client &client = clients[ready[i].data.u32];
            const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                fatal("device " + std::to_string(ready[i].data.u32) + " closed or failed");
            // A reply ends with a NUL byte, so a part without one leaves the client waiting. Bytes
            // that come with no request under way are read and dropped.
            if (client.sentNs != 0 && std::memchr(buffer, '\0', static_cast<std::size_t>(got))) {
                figures.latencyUs.push_back(static_cast<double>(nowNs() - client.sentNs) / 1000);
                client.sentNs = 0;
                ++figures.answered;
            }
        }
    }
    // Per cent of one core: 1500 ms of CPU over 10 seconds is 15. A simulator with several busy
    // threads could pass 100.
    figures.cpuPct = 100.0 * cpu / (seconds * 1000.0);
    // Read while the clients are still connected, so the memory the simulator holds for their
    // connections is in the figure.
    figures.rssMib = rssMibOf(sim);
    for (const Client &client : clients)
        ::close(client.fd);
    ::close(epoll);
    return figures;
}

void report(const std::string &name, PollFigures &figures)
{
    figure("simsite_" + name + "_cpu_pct", figures.cpuPct);
    figure("simsite_" + name + "_rss_mib", figures.rssMib);
    figure("simsite_" + name + "_p50_us", quantile(figures.latencyUs, 0.5));
    figure("simsite_" + name + "_p99_us", quantile(figures.latencyUs, 0.99));
    figure("simsite_" + name + "_unanswered", static_cast<double>(figures.sent - figures.answered));
    figure("simsite_" + name + "_skipped", static_cast<double>(figures.skipped));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int devices = std::clamp(argInt(args, QStringLiteral("--devices"), 1000), 1, 10000);
    const int interval = std::max(10, argInt(args, QStringLiteral("--interval"), 500));
    const int seconds = std::clamp(argInt(args, QStringLiteral("--seconds"), 10), 1, 600);
    const QString simPath = args.contains(QStringLiteral("--sim"))
                                ? args[args.indexOf(QStringLiteral("--sim")) + 1]
                                : QStringLiteral(KARVEX_SIM_PATH);

    // This side holds a socket per device too.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raised before the simulator is started, since a child process inherits the limit.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    QProcess sim;
    // Discarded, so the simulator's messages neither mix with the figures nor fill a pipe that is
    // not being read.
    sim.setStandardErrorFile(QProcess::nullDevice());
    sim.start(simPath, {"--devices", QString::number(devices), "--tcp-port", "0", "--udp-port", "0",
                        "--quiet", "--inputs", "walk"});
    if (!sim.waitForReadyRead(10000))
        fatal("karvex-sim did not start");
    // Captures the first TCP and the first UDP port; the end of a port range is matched but not
    // kept, as poll counts up from the first port by device.
    static const QRegularExpression ready(
        QStringLiteral(R"(^karvex-sim: tcp 127\.0\.0\.1:(\d+)(?:-\d+)? udp 127\.0\.0\.1:(\d+))"));
    const auto match = ready.match(QString::fromLatin1(sim.readLine()));
    if (!match.hasMatch())
        fatal("karvex-sim said no ready line");
    const auto pid = static_cast<pid_t>(sim.processId());

    ::usleep(1'000'000);
    // Read after a second's rest, so that the simulator's start-up work is not charged to the idle
    // figure.
    const double idle0 = cpuMsOf(pid);
    const std::int64_t idleStart = nowNs();
    ::usleep(static_cast<useconds_t>(seconds) * 1'000'000);
    const double idleCpu = cpuMsOf(pid) - idle0;
    // The measured time and not the nominal seconds, as a sleep may last longer than asked.
    const double idleMs = static_cast<double>(nowNs() - idleStart) / 1e6;
    figure("simsite_devices", devices);
    figure("simsite_idle_rss_mib", rssMibOf(pid));
    figure("simsite_idle_cpu_pct", 100.0 * idleCpu / idleMs);

    PollFigures tcp = poll(pid, false, match.captured(1).toInt(), devices, interval, seconds);
    report("tcp", tcp);
    PollFigures udp = poll(pid, true, match.captured(2).toInt(), devices, interval, seconds);
    report("udp", udp);

    sim.terminate();
    // The figures are already printed by now; a simulator that hangs for 5 s or exits with an
    // error still makes the run fail.
    if (!sim.waitForFinished(5000) || sim.exitCode() != 0)
        fatal("karvex-sim did not end cleanly on SIGTERM");
    return 0;
}
