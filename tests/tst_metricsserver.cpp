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

#include <zlib.h>

#include <memory>
#include <vector>

using karvex::EpollDispatcher;
using karvex::bridge::MetricsServer;

namespace {

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A body made at once.
MetricsServer::Build fixedBody(std::string text = "body\n")
{
    return [text](const MetricsServer::Done &done) {
        done(std::make_shared<std::vector<std::string>>(1, text));
    };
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

// The body of one HTTP/1.1 reply read whole from `socket` (Content-Length, or to the close), and
// its headers.
std::pair<QByteArray, QByteArray> readReply(QTcpSocket &socket)
{
    QByteArray all;
    [[maybe_unused]] const bool done = QTest::qWaitFor(
        [&] {
            all += socket.readAll();
            const qsizetype end = all.indexOf("\r\n\r\n");
            if (end < 0)
                return socket.state() == QAbstractSocket::UnconnectedState;
            const QByteArray headers = all.left(end).toLower();
            const qsizetype at = headers.indexOf("content-length: ");
            const qsizetype length =
                at < 0 ? -1
                       : headers.mid(at + 16, headers.indexOf("\r", at) - at - 16).toLongLong();
            return (length >= 0 && all.size() - end - 4 >= length) ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        },
        20000);
    const qsizetype end = all.indexOf("\r\n\r\n");
    return {all.left(end), end < 0 ? QByteArray() : all.mid(end + 4)};
}

QByteArray gunzip(const QByteArray &data)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return {};
    QByteArray out;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = uInt(data.size());
    int rc = Z_OK;
    char buffer[65536];
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    return rc == Z_STREAM_END ? out : QByteArray("not gzip");
}

} // namespace

class TestMetricsServer : public QObject
{
    Q_OBJECT

private slots:
    void servesAfterIdleClientsTimeOut();
    void slowHeadersAreCutOff();
    void aFewClientsLeaveRoom();
    void oneBodyForAllWhoAsked();
};

// Every slot taken by idle clients; they time out together, and the server serves again, the
// clients that waited in the listening queue meanwhile included.
void TestMetricsServer::servesAfterIdleClientsTimeOut()
{
    MetricsServer server(fixedBody(), {std::chrono::milliseconds(1000), 4});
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
    MetricsServer server(fixedBody(), {std::chrono::milliseconds(1000), 4});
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
    MetricsServer server(fixedBody());
    const quint16 port = freePort();
    server.listen(QStringLiteral("127.0.0.1:%1").arg(port));
    Clients idle = connectClients(port, 64);
    QTRY_VERIFY(std::all_of(idle.begin(), idle.end(), [](const auto &client) {
        return client->state() == QAbstractSocket::ConnectedState;
    }));
    QCOMPARE(get(port, 3000), QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(!allClosed(idle));
}

// A body made over several passes of the loop goes, once made, to every client that asked
// meanwhile: gzip-compressed (in slices of its own) to those that take it, plain to the others.
void TestMetricsServer::oneBodyForAllWhoAsked()
{
    // Several MiB in many pieces, none alike: the compression runs over many slices.
    auto pieces = std::make_shared<std::vector<std::string>>();
    QByteArray whole;
    for (int i = 0; i < 3000; ++i) {
        std::string piece;
        for (int j = 0; j < 40; ++j)
            piece += "karvex_series{device=\"d" + std::to_string(i) + "\",n=\"" +
                     std::to_string(j * 7919 % 1013) + "\"} " + std::to_string(i * j) + "\n";
        whole += QByteArray::fromStdString(piece);
        pieces->push_back(std::move(piece));
    }
    int builds = 0;
    MetricsServer server([&](MetricsServer::Done done) {
        ++builds;
        QTimer::singleShot(300, [pieces, done] { done(pieces); });
    });
    const quint16 port = freePort();
    server.listen(QStringLiteral("127.0.0.1:%1").arg(port));
    QTcpSocket plain, gzipped, refuses;
    for (QTcpSocket *socket : {&plain, &gzipped, &refuses})
        socket->connectToHost(QHostAddress::LocalHost, port);
    const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    plain.write(request + "\r\n");
    gzipped.write(request + "Accept-Encoding: deflate, gzip;q=0.8\r\n\r\n");
    refuses.write(request + "Accept-Encoding: gzip;q=0\r\n\r\n");

    const auto [plainHeaders, plainBody] = readReply(plain);
    QVERIFY2(plainHeaders.startsWith("HTTP/1.1 200 OK"), plainHeaders.constData());
    QVERIFY(!plainHeaders.toLower().contains("content-encoding"));
    QCOMPARE(plainBody.size(), whole.size());
    QVERIFY(plainBody == whole);
    const auto [gzipHeaders, gzipBody] = readReply(gzipped);
    QVERIFY(gzipHeaders.toLower().contains("content-encoding: gzip"));
    QVERIFY(gzipBody.size() < whole.size() / 4);
    QVERIFY(gunzip(gzipBody) == whole);
    const auto [refusedHeaders, refusedBody] = readReply(refuses);
    QVERIFY(!refusedHeaders.toLower().contains("content-encoding"));
    QVERIFY(refusedBody == whole);
    QCOMPARE(builds, 1);

    // The next scrape gets a body made anew.
    QTcpSocket next;
    next.connectToHost(QHostAddress::LocalHost, port);
    next.write(request + "Accept-Encoding: gzip\r\n\r\n");
    QVERIFY(gunzip(readReply(next).second) == whole);
    QCOMPARE(builds, 2);
}

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new EpollDispatcher);
    QCoreApplication app(argc, argv);
    TestMetricsServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_metricsserver.moc"
