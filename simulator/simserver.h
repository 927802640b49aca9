#pragma once

#include "devicemodel.h"
#include "simoptions.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace karvex::sim {

class TcpSession;
struct UdpPeer;

// The simulator: one device, served to any number of TCP sessions and UDP peers at once.
class SimServer : public QObject
{
    Q_OBJECT

public:
    using Log = std::function<void(const QString &line)>;

    static constexpr int kStallMs = 1000; // an unfinished request is read as it is after this
    static constexpr int kMaxUdpPeers = 16;
    static constexpr int kUdpPeerQuietMs = 30000; // unasked replies go to peers heard from lately

    explicit SimServer(const SimOptions &options, QObject *parent = nullptr);
    ~SimServer() override;

    // Without a log the server is silent.
    void setLog(Log log) { m_log = std::move(log); }

    // Listens on both ports; on failure gives a message for the operator and listens on neither.
    bool start(QString *error);

    QHostAddress address() const { return m_options.listen; }
    quint16 tcpPort() const { return m_tcpPort; }
    quint16 udpPort() const { return m_udpPort; }
    bool acceptingTcp() const { return m_tcp.isListening(); }
    const DeviceModel &device() const { return m_device; }
    const Faults &faults() const { return m_faults; }
    int sessionCount() const { return static_cast<int>(m_sessions.size()); }

    // Ends every fault now, as --faults-for does when its time is up.
    void endFaults();
    // The line printed once the server listens.
    QString readyLine() const;

signals:
    void tcpSessionClosed();

private:
    friend class TcpSession;

    void acceptSessions();
    void readDatagrams();
    void serve(TcpSession &session, const std::vector<RequestFramer::Item> &items);
    QList<QByteArray> answer(const ParsedRequest &request, const QString &who);
    void dropped(TcpSession &session);
    void sessionEnded(TcpSession *session);
    void refuseFor(int ms);
    void listenAgain();
    UdpPeer &udpPeer(const QHostAddress &address, quint16 port);
    void floodUdp();
    void sendUnasked();
    void sendGarbage();
    void log(const QString &line) const;

    SimOptions m_options;
    Faults m_faults;
    DeviceModel m_device;
    Log m_log;
    QTcpServer m_tcp;
    QUdpSocket m_udp;
    quint16 m_tcpPort = 0;
    quint16 m_udpPort = 0;
    QTimer m_stepTimer;
    QTimer m_refuseTimer;
    QTimer m_unaskedTimer;
    QTimer m_garbageTimer;
    QTimer m_faultsTimer;
    QTimer m_udpFloodTimer;
    std::mt19937 m_garbageRandom;
    std::vector<TcpSession *> m_sessions;
    std::vector<std::unique_ptr<UdpPeer>> m_udpPeers;
    int m_nextSessionId = 1;
};

} // namespace karvex::sim
