#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <optional>

class QTcpSocket;
class QUdpSocket;

namespace karvex {

// The link's states; only wsClosed, wsConnecting and wsConnected are ever taken.
enum SocketState
{
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed
};

// Socket error codes carried by the link's events, in the numbering device tools report.
namespace socket_error {
inline constexpr quint16 kNone = 0;
inline constexpr quint16 kConnectionAborted = 10053;
inline constexpr quint16 kConnectionReset = 10054;
inline constexpr quint16 kNotConnected = 10057;
inline constexpr quint16 kTimedOut = 10060;
inline constexpr quint16 kConnectionRefused = 10061;
inline constexpr quint16 kHostUnreachable = 10065;
inline constexpr quint16 kHostNotFound = 11001;
} // namespace socket_error

// The program's one connection to the device, over TCP or UDP. Settings are texts, set before
// every open; every close returns them to their start values. Refusals and failures of the calls
// throw karvex::Error; what happens on the wire later arrives as the three signals.
class DeviceLink : public QObject
{
    Q_OBJECT

public:
    // The largest text one UDP datagram carries over IPv4.
    static constexpr qsizetype kMaxDatagram = 65507;

    explicit DeviceLink(QObject *parent = nullptr);
    // Closes the socket without the closed event.
    ~DeviceLink() override;

    QString proto() const { return m_proto; }
    QString addr() const { return m_addr; }
    QString port() const { return m_port; }
    QString localPort() const { return m_localPort; }
    void setProto(const QString &text);
    void setAddr(const QString &text);
    void setPort(const QString &text);
    void setLocalPort(const QString &text);

    SocketState state() const { return m_state; }

    void open();
    void close();
    // Sends the bytes unchanged, at once; an empty text sends nothing.
    void sendText(const QByteArray &bytes);
    // Why the last session failed to connect or ended with an error, in plain words; empty when
    // the last session ended in order.
    QString errorString() const { return m_errorString; }

signals:
    void sessionConnected(quint16 error);
    void sessionClosed(quint16 error);
    // Bytes as they came off the socket: a TCP read, or one datagram from the device. Nothing is
    // joined or cut here; framing is the reader's side.
    void dataReceived(const QByteArray &bytes);
    // An open that had returned failed later (a name look-up): the link is closed again and no
    // session event follows. The message is the one the open would have thrown.
    void openFailed(const QString &message);

private:
    void openTcp(const QHostAddress &address, quint16 port);
    void openUdp(const QHostAddress &address, quint16 port, quint16 localPort);
    void onTcpConnected();
    void onTcpError();
    // Runs a socket outcome on the next event-loop pass, unless the session has ended by then.
    void deferOutcome(void (DeviceLink::*outcome)());
    void onReadyRead();
    // One read: a slice of the TCP stream, or the next datagram from the device. Empty when
    // nothing (more) can be read now.
    QByteArray readOnce();
    // Ends the session: raises the closed event once, then drops the socket.
    void endSession(quint16 error, bool peerClosed);
    void dropSocket();
    void resetSettings();
    void refuseWhileOpen(const char *what, const QString &current, const QString &text) const;

    QString m_proto;
    QString m_addr;
    QString m_port;
    QString m_localPort;
    SocketState m_state = wsClosed;
    bool m_ending = false;
    QString m_errorString;
    // Counts ended sessions, so that a deferred outcome knows whether its session still runs.
    quint64 m_ended = 0;
    bool m_connecting = false; // inside the socket's connect call
    bool m_sending = false;    // inside the socket's write and flush
    std::optional<QAbstractSocket::SocketError> m_sendError;

    QTcpSocket *m_tcp = nullptr;
    QUdpSocket *m_udp = nullptr;
    QHostAddress m_remote;
    quint16 m_remotePort = 0;
    bool m_acceptAnySender = false;
};

// Resolves the texts of the settings; each throws karvex::Error with a clear message.
QHostAddress resolveAddress(const QString &text);
quint16 resolvePort(const QString &text, const char *protocol, bool allowZero);

} // namespace karvex
