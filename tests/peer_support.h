// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// Real peers on 127.0.0.1 for the session and window tests, and the row table that runs a test
// once over TCP and once over UDP. Widget-free.

#include <QByteArrayList>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <vector>

namespace conntest {

inline constexpr int kWaitMs = 5000;
// Long enough for one armed reconnect (3000 ms) on a busy machine.
inline constexpr int kReconnectWaitMs = 10000;

// A TCP server that keeps what each session sent and can end a session from its side.
class TcpPeer
{
public:
    TcpPeer()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            qFatal("TCP peer cannot listen: %s", qPrintable(server.errorString()));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                const std::size_t index = sessions.size();
                sessions.push_back(socket);
                received.emplace_back();
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket, index] { received[index] += socket->readAll(); });
            }
        });
    }

    QString port() const { return QString::number(server.serverPort()); }
    int accepted() const { return static_cast<int>(sessions.size()); }
    QByteArray receivedOn(std::size_t session) const
    {
        return session < received.size() ? received[session] : QByteArray();
    }
    // What every session sent, one after another.
    QByteArray all() const
    {
        QByteArray bytes;
        for (const QByteArray &session : received)
            bytes += session;
        return bytes;
    }
    // The newest session ends from the server's side.
    void dropSession() { sessions.back()->disconnectFromHost(); }

    QTcpServer server;
    std::vector<QTcpSocket *> sessions;
    std::vector<QByteArray> received;
};

// A UDP peer that keeps every datagram it receives.
class UdpPeer
{
public:
    UdpPeer()
    {
        if (!socket.bind(QHostAddress::LocalHost, 0))
            qFatal("UDP peer cannot bind: %s", qPrintable(socket.errorString()));
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                datagrams.append(datagram.data());
                senderPort = static_cast<quint16>(datagram.senderPort());
            }
        });
    }

    QString port() const { return QString::number(socket.localPort()); }
    QByteArray all() const { return datagrams.join(); }
    // One datagram to whoever sent the last one.
    void answer(const QByteArray &bytes)
    {
        socket.writeDatagram(bytes, QHostAddress::LocalHost, senderPort);
    }

    QUdpSocket socket;
    QByteArrayList datagrams;
    quint16 senderPort = 0;
};

// The rows of a test that runs once over each protocol: a bool column "udp".
inline void addProtocolRows()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

} // namespace conntest
