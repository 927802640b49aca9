#pragma once
// Real peers on 127.0.0.1 and a few ways to drive the window the way the operator and its
// timers do, for the polling and connection tests.

#include "karvex.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <memory>
#include <vector>

namespace conntest {

inline constexpr int kWaitMs = 5000;
// Long enough for one armed reconnect (3000 ms) on a busy machine.
inline constexpr int kReconnectWaitMs = 10000;

inline const QString kClosedLine = QStringLiteral("Message from Program: ** connection closed **");
inline const QString kReconnectLine =
    QStringLiteral("Message from Program: ** start auto reconnect **");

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
            while (socket.hasPendingDatagrams())
                datagrams.append(socket.receiveDatagram().data());
        });
    }

    QString port() const { return QString::number(socket.localPort()); }
    QByteArray all() const { return datagrams.join(); }

    QUdpSocket socket;
    QByteArrayList datagrams;
};

// A TCP port on 127.0.0.1 where nothing listens: bound, read back and closed again.
inline QString refusedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        qFatal("cannot find a free port: %s", qPrintable(probe.errorString()));
    const quint16 port = probe.serverPort();
    probe.close();
    return QString::number(port);
}

inline std::unique_ptr<karvex::TForm1> makeForm()
{
    auto form = std::make_unique<karvex::TForm1>(std::make_unique<karvex::RecordingErrorDisplay>());
    form->show();
    return form;
}

inline QStringList &errorsOf(karvex::TForm1 &form)
{
    return static_cast<karvex::RecordingErrorDisplay &>(form.errorDisplay()).messages;
}

inline QStringList reportOf(karvex::TForm1 &form)
{
    form.flushReport();
    const QString text = form.Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

// One tick of Timer1 as its timeout runs it: an error goes to the display, not to the test.
inline void tick(karvex::TForm1 &form, int times = 1)
{
    for (int i = 0; i < times; ++i)
        karvex::runGuarded(form.errorDisplay(), [&form] { form.Timer1Timer(); });
}

inline void click(QPushButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

inline QString connectedText(const karvex::TForm1 &form)
{
    return QStringLiteral("connected to: ") + form.ed_ip->text() + QStringLiteral("  port: ") +
           form.ed_port->text();
}

inline bool groupsEnabled(const karvex::TForm1 &form)
{
    return form.pa_karvex->isEnabled() && form.gb_counter->isEnabled() && form.gb_set->isEnabled();
}

inline bool groupsDisabled(const karvex::TForm1 &form)
{
    return !form.pa_karvex->isEnabled() && !form.gb_counter->isEnabled() &&
           !form.gb_set->isEnabled();
}

// The operator's TCP open; true once the session is open.
inline bool openTcp(karvex::TForm1 &form, const QString &port)
{
    form.rb_tcp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(port);
    click(form.bt_connect);
    return QTest::qWaitFor([&] { return form.link().state() == karvex::wsConnected; }, kWaitMs);
}

// The operator's UDP open from any free local port; the session is open inside the click.
inline bool openUdp(karvex::TForm1 &form, const QString &port)
{
    form.rb_udp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(port);
    form.ed_local->setText(QStringLiteral("0"));
    click(form.bt_connect);
    return form.link().state() == karvex::wsConnected;
}

} // namespace conntest
