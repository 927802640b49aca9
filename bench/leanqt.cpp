// karvex-bench-leanqt: the lean Qt reference, what a Qt program can do on the round trip. It
// keeps what the client cannot do without (QApplication offscreen, one shown 581x524 window,
// Qt's event loop) but reads a raw non-blocking socket through a QSocketNotifier, one recv per
// readiness into one buffer, and sends straight to the descriptor. The same exchanges in the
// same rhythm as the client benchmark; the clock stops once the whole reply is read. Beside
// karvex-bench-qtclient it shows what Qt's socket classes cost; beside the client, what is ours.
//   --tcp | --udp, --rounds N, --gap-us US, --sim (the simulator answers, not the floor's answerer)
#include "exchanges.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvex;
using namespace karvex::bench;

namespace {

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket to the answering side, non-blocking once set up: TCP connected with no delay, UDP
// bound to a free local port (it sends to the peer and reads whoever answers, as the link does).
int openSocket(bool udp, const sockaddr_in &peer)
{
    const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fatal(QStringLiteral("no socket"));
    if (udp) {
        const sockaddr_in any = loopback(0);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0)
            fatal(QStringLiteral("cannot bind"));
    } else {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0)
            fatal(QStringLiteral("no connection to the answering side"));
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

} // namespace

int main(int argc, char *argv[])
{
    offscreenByDefault();
    QApplication app(argc, argv);
    const ReferenceSetup setup(app.arguments());
    const bool udp = setup.options.udp;

    const sockaddr_in to = loopback(udp ? setup.peer->udpPort : setup.peer->tcpPort);
    const int fd = openSocket(udp, to);
    Exchanges exchanges(
        [&](const std::string &text) {
            const ssize_t sent = udp ? ::sendto(fd, text.data(), text.size(), 0,
                                                reinterpret_cast<const sockaddr *>(&to), sizeof to)
                                     : ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent != static_cast<ssize_t>(text.size()))
                fatal(QStringLiteral("send failed"));
        },
        200, setup.options);

    char buffer[16 * 1024];
    QSocketNotifier readable(fd, QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, &exchanges, [&] {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = udp ? ::recvfrom(fd, buffer, sizeof buffer, 0,
                                           reinterpret_cast<sockaddr *>(&from), &fromLength)
                              : ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            fatal(QStringLiteral("the answering side went away"));
        // Over UDP only the peer's datagrams count, as in the link.
        if (udp && (from.sin_port != to.sin_port || from.sin_addr.s_addr != to.sin_addr.s_addr))
            return;
        if (n > 0 && buffer[n - 1] == '\0')
            exchanges.replied();
    });
    tripFigures(std::string(setup.sim ? "leanqtsim_" : "leanqt_") + (udp ? "udp" : "tcp"),
                exchanges.run());
    ::close(fd);
    return 0;
}
