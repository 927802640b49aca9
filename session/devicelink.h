// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <netinet/in.h>

#include <memory>
#include <optional>

class QSocketNotifier;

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

// The program's one connection to the device, over TCP or UDP, on a socket descriptor of its own.
// Settings are texts, set before every open; every close returns them to their start values.
// Refusals and failures of the calls throw karvex::Error; what happens on the wire later, and the
// end of a host-name look-up, arrive as the signals.
class DeviceLink : public QObject
{
    Q_OBJECT

public:
    // The largest text one UDP datagram carries over IPv4.
    static constexpr qsizetype kMaxDatagram = 65507;
    // A stream is read in slices that start this small and double while reads fill them, up to
    // 16 KiB: a device's replies are a few bytes, and a daemon of ten thousand sessions held
    // 16 KiB for each (bench/README.md).
    static constexpr qsizetype kFirstStreamRead = 512;
    // A TCP device that leaves more than this many bytes unsent is gone: the session ends as for
    // a send error, inside the send that went past it. The socket's send buffer is held to this
    // size too, so that all the device has not taken stays within a few times this.
    static constexpr qsizetype kMaxUnsent = 64 * 1024;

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
    // The session open now (or last) is UDP.
    bool udp() const { return m_udp; }

    // UDP: the socket is connected to the device, so that the system tells when nothing listens
    // on its port (an ICMP port unreachable) and `unreachable` follows; it then hears only the
    // device, as the link's own filter does. Off at start; kept across sessions. A broadcast
    // open never connects.
    void setHearsUnreachable(bool on) { m_hearsUnreachable = on; }

    // A dotted IPv4 address opens without any look-up (a UDP session's connected event runs
    // inside the call). A host name is looked up off this thread: open returns at once reading
    // wsConnecting, and the session goes on when the look-up is done, or openFailed follows.
    void open();
    void close();
    // Sends the bytes unchanged, at once; an empty text sends nothing. Only what the socket does
    // not take at once is copied, to wait for it.
    void sendText(QByteArrayView bytes);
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
    // UDP with setHearsUnreachable: the device's host said nothing listens on the port. The
    // session stays open; a device may start listening later.
    void unreachable(const QString &reason);

private:
    struct LookUp;

    // The socket for an address that is known (host byte order); throw before anything is kept.
    void openTcp(quint32 address);
    void openUdp(quint32 address);
    void startLookUp();
    void onLookedUp(const std::shared_ptr<LookUp> &lookUp, std::optional<quint32> address);
    // The look-up under way, if any, will not be heard of.
    void dropLookUp();
    // A socket of the session: set up the notifiers for it.
    void adopt(int fd);
    void onWritable();
    void onReadable();
    void finishConnect();
    // The connect failed with errno `error`: a connected event with its code, then the close.
    void connectFailed(int error);
    void readStream();
    void readDatagram();
    // The read buffer, `size` bytes long, not shared: recv writes into it.
    char *readBuffer(qsizetype size);
    void deliver(qsizetype size);
    // Sends what the socket takes of the unsent bytes: 0, or the errno of a failed send.
    int flushUnsent();
    // Runs a socket outcome on the next event-loop pass, unless the session has ended by then.
    template <typename Outcome> void deferOutcome(Outcome outcome);
    // Ends the session: raises the closed event once, then drops the socket.
    void endSession(quint16 error, bool peerClosed);
    void endSessionWithErrno(int error, bool peerClosed);
    void dropSocket();
    void resetSettings();
    QString unreachableText() const;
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

    bool m_udp = false;
    int m_fd = -1;
    std::shared_ptr<LookUp> m_lookUp;
    QSocketNotifier *m_readable = nullptr;
    QSocketNotifier *m_writable = nullptr;
    sockaddr_in m_remote{};
    quint16 m_remotePort = 0;
    quint16 m_localPortNumber = 0;
    bool m_acceptAnySender = false;
    bool m_hearsUnreachable = false;
    QByteArray m_buffer;
    qsizetype m_streamRead = kFirstStreamRead; // this session's slice of the stream
    // TCP bytes the socket has not taken yet, from m_unsentFrom on.
    QByteArray m_unsent;
    qsizetype m_unsentFrom = 0;
};

// Resolves the texts of the settings; each throws karvex::Error with a clear message. The address
// comes in host byte order. A host name is looked up here and now, which may take long: the link
// itself looks names up off its thread.
quint32 resolveAddress(const QString &text);
quint16 resolvePort(const QString &text, const char *protocol, bool allowZero);

} // namespace karvex
