// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-leanqt: the lean Qt reference, what a Qt program can do on the round trip. It
// keeps what the client cannot do without (QApplication offscreen, one shown 581x524 window,
// Qt's event loop) but reads a raw non-blocking socket through a QSocketNotifier, one recv per
// readiness into one buffer, and sends straight to the descriptor. The same exchanges in the
// same rhythm as the client benchmark; the clock stops once the whole reply is read. Beside
// karvex-bench-qtclient it shows what Qt's socket classes cost; beside the client, what is ours.
// With --paint it also shows what the client shows of a round, as plainly as Qt draws it: a panel
// of the client's size and place with its two rows of twelve lamps, each row repainted from
// ready-made pictures when a reply changes it, and an entry (without a frame) that the untimed
// "set" types into, as the client benchmark types the mask; the lamps' paint is timed from the
// send of the "get".
//   --tcp | --udp, --rounds N, --gap-us US, --paint,
//   --sim (the simulator answers, not the floor's answerer)
#include "exchanges.h"

#include <QApplication>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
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

// Two rows of twelve 13-pixel lamps on the panel's dark ground, where the client has them.
class LampRows : public QWidget
{
public:
    explicit LampRows(QWidget *parent) : QWidget(parent)
    {
        setGeometry(2, 4, 220, 181);
        setBackgroundRole(QPalette::Dark);
        setAutoFillBackground(true);
        // A row's repaint draws only its lamps, which cover it but for the ground between them.
        setAttribute(Qt::WA_OpaquePaintEvent);
        const QColor ground = palette().color(QPalette::Dark);
        for (const bool lit : {false, true}) {
            QImage image(13, 13, QImage::Format_RGB32);
            image.fill(ground);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(Qt::black, 1));
            painter.setBrush(lit ? QColor(0, 255, 0) : QColor(0, 128, 0));
            painter.drawEllipse(QRectF(0.5, 0.5, 12, 12));
            painter.end();
            m_picture[lit] = QPixmap::fromImage(image);
        }
    }

    // Sets a row (0 the inputs, 1 the outputs) to all lit or all dark; repaints it if it changed.
    void setRow(int row, bool lit)
    {
        if (m_lit[row] == lit)
            return;
        m_lit[row] = lit;
        update(rowRect(row));
    }

    std::int64_t inputsPainted = 0;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        for (int row = 0; row < 2; ++row) {
            if (!event->rect().intersects(rowRect(row)))
                continue;
            for (int i = 0; i < 12; ++i)
                painter.drawPixmap(4 + 18 * i, top(row), m_picture[m_lit[row]]);
            if (row == 0)
                inputsPainted = nowNs();
        }
    }

private:
    static int top(int row) { return row == 0 ? 24 : 140; }
    static QRect rowRect(int row) { return QRect(4, top(row), 18 * 11 + 13, 13); }

    QPixmap m_picture[2];
    bool m_lit[2] = {false, false};
};

} // namespace

int main(int argc, char *argv[])
{
    offscreenByDefault();
    QApplication app(argc, argv);
    ReferenceSetup setup(app.arguments());
    const bool udp = setup.options.udp;

    const sockaddr_in to = loopback(udp ? setup.peer->udpPort : setup.peer->tcpPort);
    const int fd = openSocket(udp, to);

    const bool paint = argFlag(app.arguments(), QStringLiteral("--paint"));
    std::unique_ptr<LampRows> lamps;
    std::unique_ptr<QLineEdit> entry;
    if (paint) {
        lamps = std::make_unique<LampRows>(&setup.window);
        lamps->show();
        entry = std::make_unique<QLineEdit>(&setup.window);
        entry->setGeometry(300, 100, 99, 21);
        entry->setFrame(false); // its text, without the style's frame drawn around it each time
        entry->show();
    }
    std::int64_t getSent = 0;
    std::vector<double> painted;
    painted.reserve(static_cast<std::size_t>(setup.options.rounds) + 200);

    Exchanges exchanges(
        [&](const std::string &text) {
            if (paint) {
                const bool get = text.find("State=") == std::string::npos;
                if (get) {
                    // The lamps of the round before have painted in its pause.
                    if (getSent != 0 && lamps->inputsPainted > getSent)
                        painted.push_back(static_cast<double>(lamps->inputsPainted - getSent) /
                                          1000.0);
                    getSent = nowNs();
                } else {
                    entry->setText(QString::fromLatin1(
                        text.find("State=0fff") != std::string::npos ? "fff" : "000"));
                }
            }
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
        if (n > 0 && buffer[n - 1] == '\0') {
            if (paint) {
                // "input;FFF" or "output;000": the row, and whether it is all lit.
                const char *semicolon = static_cast<const char *>(std::memchr(buffer, ';', n));
                if (semicolon && semicolon + 1 < buffer + n)
                    lamps->setRow(buffer[0] == 'i' ? 0 : 1, semicolon[1] == 'F');
            }
            exchanges.replied();
        }
    });
    const std::string name = std::string(setup.sim ? "leanqtsim" : "leanqt") +
                             (paint ? "paint_" : "_") + (udp ? "udp" : "tcp");
    tripFigures(name, exchanges.run());
    if (paint && painted.size() > 200) {
        painted.erase(painted.begin(), painted.begin() + 200); // the warm-up's rounds
        figure(name + "_paint_median_us", quantile(painted, 0.5));
    }
    ::close(fd);
    return 0;
}
