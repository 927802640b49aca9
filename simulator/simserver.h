// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "simdevice.h"
#include "simoptions.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace karvex::sim {

// "ADDR:PORT", an IPv6 address in brackets.
QString peerText(const QHostAddress &address, quint16 port);

class TcpSession;
class Watch;
struct UdpPeer;

// One simulated device, served to any number of TCP sessions and UDP peers at once. It reads
// and writes its sockets' descriptors itself, one read per readiness into one buffer, and sends
// straight to the descriptor: Qt's socket classes cost more than the answer does. Qt still listens
// and binds, for its checks and its messages; a notifier a descriptor tells of its readiness.
class SimServer : public QObject
{
    Q_OBJECT

public:
    using Log = std::function<void(const QString &line)>;

    static constexpr int kStallMs = 1000; // an unfinished request is read as it is after this
    static constexpr int kMaxUdpPeers = 16;
    static constexpr int kUdpPeerQuietMs = 30000; // unasked replies go to peers heard from lately
    static constexpr int kAcceptsAtOnce = 16;
    static constexpr int kAcceptPauseMs = 100; // out of descriptors: the next accept after this

    explicit SimServer(const SimOptions &options, QObject *parent = nullptr);
    ~SimServer() override;

    // Without a log the server is silent. A device name, when given, begins each line after the
    // time: one process may serve many devices.
    void setLog(Log log, QString device = {});

    // Listens on both ports; on failure gives a message for the operator and listens on neither.
    bool start(QString *error);
    // The steps of start, for a site that picks the ports of many devices: listening on each port
    // (a message on failure), closing both again, and then the faults' timers from the start.
    bool listenTcp(quint16 port, QString *error);
    bool bindUdp(quint16 port, QString *error);
    void closeTcp();
    void closeUdp();
    void closeListeners();
    void begin();

    QHostAddress address() const { return m_options.listen; }
    quint16 tcpPort() const { return m_tcpPort; }
    quint16 udpPort() const { return m_udpPort; }
    bool acceptingTcp() const { return m_listenFd >= 0; }
    const SimDevice &device() const { return m_device; }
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
    void acceptSession(int fd);
    void readSession(TcpSession &session);
    void sessionWritable(TcpSession &session);
    void write(TcpSession &session, std::string_view bytes);
    void pumpFlood(TcpSession &session);
    void serve(TcpSession &session, std::span<const RequestFramer::Item> items);
    std::string_view answer(const ParsedRequest &request, const QString &who);
    void dropped(TcpSession &session);
    void lost(TcpSession &session);
    void sessionEnded(TcpSession *session);
    void refuseFor(int ms);
    void listenAgain();
    void readDatagram();
    bool serveDatagram(UdpPeer &peer, std::span<const RequestFramer::Item> items);
    UdpPeer &udpPeer(const sockaddr_storage &address, socklen_t length);
    bool sendDatagram(const UdpPeer &peer, std::string_view bytes);
    void floodUdp();
    void sendUnasked();
    void sendGarbage();
    void log(const QString &line) const;

    SimOptions m_options;
    Faults m_faults;
    SimDevice m_device;
    Log m_log;
    QString m_logName; // "dev7 ", or empty
    int m_listenFd = -1;
    std::unique_ptr<Watch> m_listenWatch;
    int m_udpFd = -1;
    std::unique_ptr<Watch> m_udpWatch;
    RequestFramer m_udpFramer; // each datagram is read whole, so nothing is kept between them
    std::string m_replies;     // the replies to the request in hand
    std::string m_flood;       // the flood replies being sent
    quint16 m_tcpPort = 0;
    quint16 m_udpPort = 0;
    QTimer m_stepTimer;
    QTimer m_refuseTimer;
    QTimer m_unaskedTimer;
    QTimer m_garbageTimer;
    QTimer m_pulseTimer;
    QTimer m_faultsTimer;
    QTimer m_udpFloodTimer;
    std::mt19937 m_garbageRandom;
    std::vector<TcpSession *> m_sessions;
    std::vector<std::unique_ptr<UdpPeer>> m_udpPeers;
    int m_nextSessionId = 1;
};

} // namespace karvex::sim
