// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// Peers for the simulator's tests: plain sockets on 127.0.0.1 that keep every byte they receive.

#include "requests.h"
#include "simserver.h"

#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <memory>

namespace simtest {

// Test clients for a simulator running in the same process, so everything waits by running the
// event loop instead of blocking it. startServer picks the ports, a client connects or binds to
// one, and its readyRead handler gathers the bytes while waitUntil spins the loop. A reply counts
// as complete once its zero byte has arrived.
inline constexpr int kWaitMs = 5000;

// Runs the event loop until the predicate holds, waking on each emission of the signal.
template <typename Object, typename Signal, typename Predicate>
bool waitUntil(const Object *sender, Signal signal, Predicate predicate, int ms = kWaitMs)
{
    // The predicate is tested before the first wait, so a condition that already holds returns at
    // once, and again after a wait that timed out.
    QSignalSpy spy(sender, signal);
    QDeadlineTimer deadline(ms);
    while (!predicate()) {
        if (deadline.hasExpired())
            return false;
        // Never passes 0 or less, even if the deadline runs out between the check and this call.
        spy.wait(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    return true;
}

inline QByteArray wire(const karvex::Request &request)
{
    return QByteArray::fromStdString(request.wire);
}

// A server on free ports of 127.0.0.1.
inline std::unique_ptr<karvex::sim::SimServer> startServer(karvex::sim::SimOptions options)
{
    // Port 0 lets the system choose, so the caller's own port settings are overwritten.
    options.tcpPort = 0;
    options.udpPort = 0;
    auto server = std::make_unique<karvex::sim::SimServer>(options);
    QString error;
    if (!server->start(&error))
        qFatal("simulator did not start: %s", qPrintable(error));
    return server;
}

class TcpClient
{
public:
    explicit TcpClient(quint16 port)
    {
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Connected before connectToHost, so no early bytes are missed. The lambda holds this, so
        // the client must stay where it was built.
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] {
            const QByteArray chunk = socket.readAll();
            reads.push_back(chunk);
            received += chunk;
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool connected()
    {
        return socket.state() == QAbstractSocket::ConnectedState ||
               socket.waitForConnected(kWaitMs);
    }

    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // One byte per write, each sent at once.
    void sendBytewise(const QByteArray &bytes)
    {
        for (const char byte : bytes)
            send(QByteArray(1, byte));
    }
    // Counts zero bytes since the client was built, not since the last send: after two replies,
    // waiting for one more means passing 3.
    bool waitForReplies(int count, int ms = kWaitMs)
    {
        return waitUntil(
            &socket, &QIODevice::readyRead, [&] { return received.count('\0') >= count; }, ms);
    }
    bool waitForClose(int ms = kWaitMs)
    {
        return waitUntil(
            &socket, &QAbstractSocket::stateChanged,
            [&] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
    }

    QTcpSocket socket;
    QByteArray received;
    QByteArrayList reads;
};

class UdpClient
{
public:
    explicit UdpClient(quint16 port) : m_port(port)
    {
        socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            // One readyRead may stand for several datagrams, so the queue is drained. Their
            // borders survive in datagrams only, as received joins them.
            while (socket.hasPendingDatagrams()) {
                const QByteArray data = socket.receiveDatagram().data();
                datagrams.push_back(data);
                received += data;
            }
        });
    }

    void send(const QByteArray &bytes)
    {
        socket.writeDatagram(bytes, QHostAddress::LocalHost, m_port);
    }
    bool waitForReplies(int count, int ms = kWaitMs)
    {
        return waitUntil(
            &socket, &QIODevice::readyRead, [&] { return received.count('\0') >= count; }, ms);
    }

    QUdpSocket socket;
    QByteArray received;
    QByteArrayList datagrams;

private:
    quint16 m_port;
};

} // namespace simtest
