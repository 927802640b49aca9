// karvex-bench-qtclient: what Qt itself costs on the round trip. A bare Qt program (QApplication,
// offscreen, one shown empty window, one socket) makes the client benchmark's exchanges in the
// same rhythm: an untimed "set", a pause, the timed "get all inputs", a pause. It sends straight
// to the descriptor as the client's link does, and the clock stops in the socket's readyRead
// once the whole reply is read. No window logic, reader or lamps: the gap between this and the
// floor is the event loop and the socket classes; the gap between the client and this is ours.
//   --tcp | --udp, --rounds N, --gap-us US, --sim (the simulator answers, not the floor's answerer)
#include "harness.h"
#include "measure.h"
#include "requests.h"

#include <QApplication>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QWidget>

#include <sys/socket.h>

using namespace karvex;
using namespace karvex::bench;

namespace {

class Exchanges : public QObject
{
public:
    Exchanges(QAbstractSocket &socket, Waiter &waiter, int warmup, int rounds, int pauseMs)
        : m_socket(socket), m_waiter(waiter), m_warmup(warmup), m_rounds(rounds), m_gapMs(pauseMs)
    {
        m_rtt.reserve(static_cast<std::size_t>(rounds));
        m_pause.setSingleShot(true);
        m_pause.setTimerType(Qt::PreciseTimer);
        connect(&m_pause, &QTimer::timeout, this, [this] { next(); });
        connect(&m_socket, &QAbstractSocket::readyRead, this, [this] { onReadyRead(); });
    }

    void start() { send(m_high ? m_setLow : m_setHigh); }
    bool done() const { return m_done; }
    std::vector<double> &rtt() { return m_rtt; }

private:
    void send(const std::string &text)
    {
        m_timed = &text == &m_get;
        if (m_timed)
            m_start = nowNs();
        if (auto *udp = qobject_cast<QUdpSocket *>(&m_socket)) {
            udp->writeDatagram(text.data(), static_cast<qint64>(text.size()),
                               m_socket.peerAddress(), m_socket.peerPort());
            return;
        }
        const auto fd = static_cast<int>(m_socket.socketDescriptor());
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(text.size()))
            fatal(QStringLiteral("send failed"));
    }

    void onReadyRead()
    {
        bool whole = false;
        if (auto *udp = qobject_cast<QUdpSocket *>(&m_socket)) {
            while (udp->hasPendingDatagrams())
                whole = udp->receiveDatagram(65507).data().endsWith('\0') || whole;
        } else {
            whole = m_socket.readAll().endsWith('\0');
        }
        if (!whole)
            return;
        if (m_timed)
            m_end = nowNs();
        m_pause.start(m_gapMs);
    }

    void next()
    {
        if (!m_timed) {
            send(m_get);
            return;
        }
        if (m_count >= m_warmup)
            m_rtt.push_back(static_cast<double>(m_end - m_start) / 1000.0);
        if (++m_count >= m_warmup + m_rounds) {
            m_done = true;
            m_waiter.wake();
            return;
        }
        m_high = !m_high;
        start();
    }

    QAbstractSocket &m_socket;
    Waiter &m_waiter;
    const int m_warmup;
    const int m_rounds;
    const int m_gapMs;
    const std::string m_get = readAllInputs("").wire;
    const std::string m_setHigh = setAllOutputs("", "fff").wire;
    const std::string m_setLow = setAllOutputs("", "000").wire;
    QTimer m_pause;
    bool m_high = false;
    bool m_timed = false;
    bool m_done = false;
    int m_count = 0;
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
    std::vector<double> m_rtt;
};

} // namespace

int main(int argc, char *argv[])
{
    offscreenByDefault();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const TripOptions options(args);
    const bool udp = options.udp;
    const bool sim = argFlag(args, QStringLiteral("--sim"));

    const std::unique_ptr<SimProcess> peer = startPeer(!sim, udp);

    QWidget window;
    window.setFixedSize(581, 524);
    window.show();

    QTcpSocket tcp;
    QUdpSocket datagrams;
    QAbstractSocket &socket = udp ? static_cast<QAbstractSocket &>(datagrams) : tcp;
    socket.setProxy(QNetworkProxy::NoProxy);
    if (udp) {
        datagrams.bind(QHostAddress::LocalHost, 0);
        datagrams.connectToHost(QHostAddress::LocalHost, peer->udpPort);
    } else {
        tcp.connectToHost(QHostAddress::LocalHost, peer->tcpPort);
        tcp.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        fatal(QStringLiteral("no connection to the answering side"));

    Waiter waiter;
    Exchanges exchanges(socket, waiter, 200, options.rounds, options.pauseMs);
    exchanges.start();
    if (!waiter.until([&] { return exchanges.done(); }, 120'000, 60'000))
        fatal(QStringLiteral("the round trips did not finish in time"));

    const std::string name =
        std::string(sim ? "qtclientsim_" : "qtclient_") + (udp ? "udp" : "tcp");
    figure(name + "_median_us", quantile(exchanges.rtt(), 0.5));
    figure(name + "_p99_us", quantile(exchanges.rtt(), 0.99));
    return 0;
}
