// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvexd's /metrics endpoint against clients that hold its connections: idle ones that time out
// together, ones that send their headers a byte at a time, and more of them than it has room for.
// Real sockets on 127.0.0.1, karvexd's own event loop.
#include "epolldispatcher.h"
#include "metricsserver.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

using karvex::bridge::EpollDispatcher;
using karvex::bridge::MetricsServer;

namespace {

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

using Clients = std::vector<std::unique_ptr<QTcpSocket>>;

Clients connectClients(quint16 port, int count)
{
    Clients clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    return clients;
}

bool allClosed(const Clients &clients)
{
    for (const auto &client : clients) {
        if (client->state() != QAbstractSocket::UnconnectedState)
            return false;
    }
    return true;
}

// One GET /metrics of a fresh client: its reply's status line, or "" when none came in time.
QByteArray get(quint16 port, int ms = 10000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(ms))
        return {};
    socket.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    [[maybe_unused]] const bool ended = QTest::qWaitFor(
        [&] {
            reply += socket.readAll();
            return reply.contains("\r\n\r\nbody") ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        },
        ms);
    reply += socket.readAll();
    return reply.left(reply.indexOf("\r\n"));
}

} // namespace

class TestMetricsServer : public QObject
{
    Q_OBJECT

private slots:
    void servesAfterIdleClientsTimeOut();
    void slowHeadersAreCutOff();
    void aFewClientsLeaveRoom();
};

// Every slot taken by idle clients; they time out together, and the server serves again, the
// clients that waited in the listening queue meanwhile included.
void TestMetricsServer::servesAfterIdleClientsTimeOut()
{
    MetricsServer server([] { return std::string("body\n"); },
                         {std::chrono::milliseconds(1000), 4});
    const quint16 port = freePort();
    server.listen(QStringLiteral("127.0.0.1:%1").arg(port));
    Clients idle = connectClients(port, 8);
    QTRY_VERIFY_WITH_TIMEOUT(allClosed(idle), 20000);
    for (int round = 0; round < 2; ++round) {
        Clients again = connectClients(port, 4);
        QTRY_VERIFY_WITH_TIMEOUT(allClosed(again), 20000);
    }
    QCOMPARE(get(port), QByteArray("HTTP/1.1 200 OK"));
}

// Clients that send their headers a byte every 100 ms hold their slots only till the deadline.
void TestMetricsServer::slowHeadersAreCutOff()
{
    MetricsServer server([] { return std::string("body\n"); },
                         {std::chrono::milliseconds(1000), 4});
    const quint16 port = freePort();
    server.listen(QStringLiteral("127.0.0.1:%1").arg(port));
    Clients slow = connectClients(port, 4);
    const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    qsizetype sent = 0;
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, this, [&] {
        for (const auto &client : slow) {
            if (client->state() == QAbstractSocket::ConnectedState)
                client->write(sent < request.size() ? request.mid(sent, 1) : QByteArray("x"));
        }
        ++sent;
    });
    trickle.start(100);
    QTRY_VERIFY_WITH_TIMEOUT(allClosed(slow), 20000);
    QVERIFY(sent < 150);
    QCOMPARE(get(port), QByteArray("HTTP/1.1 200 OK"));
}

// A few dozen idle clients under the daemon's own limits: a scrape still gets in at once.
void TestMetricsServer::aFewClientsLeaveRoom()
{
    MetricsServer server([] { return std::string("body\n"); });
    const quint16 port = freePort();
    server.listen(QStringLiteral("127.0.0.1:%1").arg(port));
    Clients idle = connectClients(port, 64);
    QTRY_VERIFY(std::all_of(idle.begin(), idle.end(), [](const auto &client) {
        return client->state() == QAbstractSocket::ConnectedState;
    }));
    QCOMPARE(get(port, 3000), QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(!allClosed(idle));
}

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new EpollDispatcher);
    QCoreApplication app(argc, argv);
    TestMetricsServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_metricsserver.moc"
