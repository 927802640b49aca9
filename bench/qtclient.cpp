// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-qtclient: what Qt's socket classes cost on the round trip. A bare Qt program
// (QApplication, offscreen, one shown empty window, one QTcpSocket or QUdpSocket) makes the
// client benchmark's exchanges in the same rhythm. It sends straight to the descriptor as the
// client's link does, and the clock stops in the socket's readyRead once the whole reply is read.
// No window logic, reader or lamps: the gap between this and the floor is the event loop and the
// socket classes; karvex-bench-leanqt shows how much of it the socket classes are.
//   --tcp | --udp, --rounds N, --gap-us US, --sim (the simulator answers, not the floor's answerer)
#include "exchanges.h"

#include <QApplication>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QUdpSocket>

#include <sys/socket.h>

using namespace karvex;
using namespace karvex::bench;

int main(int argc, char *argv[])
{
    offscreenByDefault();
    QApplication app(argc, argv);
    const ReferenceSetup setup(app.arguments());
    const bool udp = setup.options.udp;

    QTcpSocket tcp;
    QUdpSocket datagrams;
    QAbstractSocket &socket = udp ? static_cast<QAbstractSocket &>(datagrams) : tcp;
    socket.setProxy(QNetworkProxy::NoProxy);
    if (udp) {
        datagrams.bind(QHostAddress::LocalHost, 0);
        datagrams.connectToHost(QHostAddress::LocalHost, setup.peer->udpPort);
    } else {
        tcp.connectToHost(QHostAddress::LocalHost, setup.peer->tcpPort);
        tcp.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        fatal(QStringLiteral("no connection to the answering side"));

    Exchanges exchanges(
        [&](const std::string &text) {
            if (udp) {
                datagrams.writeDatagram(text.data(), static_cast<qint64>(text.size()),
                                        socket.peerAddress(), socket.peerPort());
                return;
            }
            const auto fd = static_cast<int>(socket.socketDescriptor());
            if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(text.size()))
                fatal(QStringLiteral("send failed"));
        },
        200, setup.options);
    QObject::connect(&socket, &QAbstractSocket::readyRead, &exchanges, [&] {
        bool whole = false;
        if (udp) {
            while (datagrams.hasPendingDatagrams())
                whole = datagrams.receiveDatagram(65507).data().endsWith('\0') || whole;
        } else {
            whole = socket.readAll().endsWith('\0');
        }
        if (whole)
            exchanges.replied();
    });
    tripFigures(std::string(setup.sim ? "qtclientsim_" : "qtclient_") + (udp ? "udp" : "tcp"),
                exchanges.run());
    return 0;
}
