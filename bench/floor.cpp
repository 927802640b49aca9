// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-floor: the best this machine does for one request and its reply on 127.0.0.1.
// A blocking POSIX ping-pong with the client's own request and reply sizes; the answering side
// runs in a child process, as the simulator does for the client. The rhythm is the client
// benchmark's: an untimed "set" exchange, a pause, the timed "get all inputs" exchange, a pause.
#include "measure.h"

#include "channels.h"
#include "requests.h"

#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace karvex;
using namespace karvex::bench;

namespace {

struct Options
{
    bool udp = false;
    int rounds = 3000;
    int warmup = 200;
    int gapUs = 1000;
    int serverPort = 0;     // answer from a server already running there, not from a child
    bool serveOnly = false; // be the answering side for the client benchmark, nothing else
};

// The texts the client benchmark sends, and the sizes of the replies they get.
struct Texts
{
    std::string get = readAllInputs("").wire;
    std::string setHigh = setAllOutputs("", "fff").wire;
    std::string setLow = setAllOutputs("", "000").wire;
    std::size_t getReply = ("input;" + mask_text(0xFFF)).size() + 1;
    std::size_t setReply = ("output;" + mask_text(0xFFF)).size() + 1;
};

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(1);
}

void setTimeout(int fd, int seconds)
{
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

std::uint16_t boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        die("getsockname");
    return ntohs(address.sin_port);
}

// The answering side: a reply for every request, until the peer goes or falls silent. Like the
// simulator's default device, its inputs follow its outputs, so a "set" flips the next inputs.
[[noreturn]] void serve(int fd, bool udp, long maxRequests)
{
    char buffer[512];
    int peer = fd;
    if (!udp) {
        peer = accept(fd, nullptr, nullptr);
        if (peer < 0)
            _exit(1);
        const int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // as the simulator does
    }
    setTimeout(peer, 30);
    std::string inputs = "input;000";
    inputs += '\0';
    std::string outputs = "output;000";
    outputs += '\0';
    for (long i = 0; i < maxRequests; ++i) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = udp ? recvfrom(peer, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr *>(&from), &fromLength)
                              : read(peer, buffer, sizeof buffer);
        if (n <= 0)
            _exit(0);
        const std::string_view request(buffer, static_cast<std::size_t>(n));
        const std::string *reply = &inputs;
        if (request.starts_with("GET /outputaccess?")) {
            const char *mask = request.find("State=0fff") != std::string_view::npos ? "FFF" : "000";
            outputs.replace(7, 3, mask);
            inputs.replace(6, 3, mask);
            reply = &outputs;
        }
        const ssize_t sent = udp ? sendto(peer, reply->data(), reply->size(), 0,
                                          reinterpret_cast<sockaddr *>(&from), fromLength)
                                 : write(peer, reply->data(), reply->size());
        if (sent != static_cast<ssize_t>(reply->size()))
            _exit(1);
    }
    _exit(0);
}

// One request out, its whole reply in; false on a time-out or a closed peer.
bool exchange(int fd, bool udp, const sockaddr_in &server, const std::string &request,
              std::size_t replySize)
{
    const ssize_t sent = udp ? sendto(fd, request.data(), request.size(), 0,
                                      reinterpret_cast<const sockaddr *>(&server), sizeof server)
                             : write(fd, request.data(), request.size());
    if (sent != static_cast<ssize_t>(request.size()))
        return false;
    char buffer[512];
    std::size_t got = 0;
    for (int reads = 0; got < replySize && reads < 64; ++reads) {
        const ssize_t n = udp ? recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr)
                              : read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return got == replySize;
}

void pause(int us)
{
    const timespec ts{0, static_cast<long>(us) * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> int {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return std::atoi(argv[++i]);
        };
        if (arg == "--udp")
            options.udp = true;
        else if (arg == "--tcp")
            options.udp = false;
        else if (arg == "--rounds")
            options.rounds = std::max(1, next());
        else if (arg == "--gap-us")
            options.gapUs = std::clamp(next(), 0, 999'999);
        else if (arg == "--server-port")
            options.serverPort = std::clamp(next(), 1, 65535);
        else if (arg == "--serve")
            options.serveOnly = true;
        else {
            std::fprintf(stderr, "usage: karvex-bench-floor [--tcp|--udp] [--rounds N] "
                                 "[--gap-us US] [--server-port PORT | --serve]\n");
            std::exit(2);
        }
    }
    return options;
}

int listenOn(bool udp)
{
    const int listener = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (listener < 0)
        die("socket");
    const sockaddr_in any = loopback(0);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0)
        die("bind");
    if (!udp && listen(listener, 1) != 0)
        die("listen");
    return listener;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    const Texts texts;
    const char *proto = options.udp ? "udp" : "tcp";
    const long totalRounds = options.warmup + options.rounds;

    if (options.serveOnly) {
        // The simulator's ready line, so the client benchmark starts either the same way.
        const int listener = listenOn(options.udp);
        const unsigned port = boundPort(listener);
        std::printf("karvex-sim: tcp 127.0.0.1:%u udp 127.0.0.1:%u\n", port, port);
        std::fflush(stdout);
        serve(listener, options.udp, 1'000'000);
    }

    sockaddr_in server = loopback(static_cast<std::uint16_t>(options.serverPort));
    pid_t child = -1;
    if (options.serverPort == 0) {
        const int listener = listenOn(options.udp);
        server = loopback(boundPort(listener));
        child = fork();
        if (child < 0)
            die("fork");
        if (child == 0)
            serve(listener, options.udp, 2 * totalRounds + 16);
        close(listener);
    }

    const int fd = socket(AF_INET, options.udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0)
        die("socket");
    setTimeout(fd, 2);
    const sockaddr_in any = loopback(0);
    if (options.udp) {
        if (bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0)
            die("bind");
    } else if (connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
        die("connect");
    }

    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(options.rounds));
    int lost = 0;
    for (long round = 0; round < totalRounds && lost < 10; ++round) {
        const std::string &set = round % 2 == 0 ? texts.setHigh : texts.setLow;
        if (!exchange(fd, options.udp, server, set, texts.setReply))
            ++lost;
        pause(options.gapUs);
        const std::int64_t start = nowNs();
        const bool ok = exchange(fd, options.udp, server, texts.get, texts.getReply);
        const std::int64_t end = nowNs();
        if (!ok)
            ++lost;
        else if (round >= options.warmup)
            us.push_back(static_cast<double>(end - start) / 1000.0);
        pause(options.gapUs);
    }
    close(fd);
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }

    if (lost > 0 || us.empty()) {
        std::fprintf(stderr, "karvex-bench-floor: %d exchanges lost\n", lost);
        return 1;
    }
    const std::string name = std::string(options.serverPort ? "floorsim_" : "floor_") + proto;
    figure(name + "_median_us", quantile(us, 0.5));
    figure(name + "_p99_us", quantile(us, 0.99));
    return 0;
}
