#pragma once

#include "devicelink.h"
#include "devicesession.h"
#include "goround.h"
#include "replyreader.h"
#include "requests.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace karvex {

// Hands one request to the link and then to the front end's report; throws when the send does.
using RequestSender = std::function<void(const Request &)>;

// Decides when the device link opens and closes, and what the periodic jobs send: who closed the
// last session, the automatic reconnect and its count, the go-round position, and the framing of
// received bytes per session. It holds no setting of its own: the front end passes what its
// controls say at the moment of use and shows what comes back. Refusals of the link throw
// karvex::Error out of these calls, as the link's own calls do.
class ConnectionControl : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kReconnectDelay{3000};

    explicit ConnectionControl(DeviceLink &link, QObject *parent = nullptr);

    DeviceLink &link() { return m_link; }
    const DeviceLink &link() const { return m_link; }

    // The operator opens a TCP session: the reconnect starts afresh, the go-round from its start.
    void openTcpByUser(const QString &address, const QString &port);
    // The operator opens a UDP session (its connected event runs inside): only the go-round
    // starts afresh.
    void openUdpByUser(const QString &address, const QString &localPort, const QString &port);
    // The operator closes the session; its closed event runs inside this call.
    void closeByUser();

    // The link's closed event, with "auto reconnect" as it stands now: true when the reconnect
    // has been armed. Only a TCP session the operator did not close is opened again.
    bool sessionEnded(bool autoReconnect);

    // The reconnect timer fired: counts the attempt and returns the new count.
    std::int32_t countReconnectAttempt();
    // The attempt itself, after it has been counted: a TCP open with the texts given.
    void reopenTcp(const QString &address, const QString &port);

    // Whether a tick with these jobs sends anything now: only while the link is connected.
    bool tickSends(TickJobs jobs) const;
    // One tick of the interval timer: the go-round step first, then the poll of all inputs, each
    // only while the link is connected. A send that throws ends the tick there; the go-round
    // moves on only once its step has been sent.
    void tick(TickJobs jobs, std::string_view password, const RequestSender &send);

    // Received bytes of the current session, made whole: what the reader takes now. A TCP
    // reply cut over two reads is read whole; a datagram is always one text.
    std::string frame(const QByteArray &bytes);
    // What the session held back waiting for the rest of a reply; empty afterwards. Called when
    // the session has ended, so that nothing received goes unreported.
    std::string takeHeldTail();

    // --- A front end that keeps UDP sessions going as well (karvexctl's watch) ---
    // A UDP session ended, or a UDP open failed: arms the reconnect as sessionEnded() does for a
    // TCP session; false once the user has closed. The timer's tick then calls reopenUdp().
    bool udpSessionEnded();
    // The attempt for a UDP session, after it has been counted: opens as the user's UDP open
    // does, go-round included.
    void reopenUdp(const QString &address, const QString &localPort, const QString &port);

    // Armed by sessionEnded(); fires once, kReconnectDelay later. The operator's open or close
    // disarms it: what the operator asks for last is what happens.
    QTimer &reconnectTimer() { return m_reconnectTimer; }
    const ReconnectState &reconnectState() const { return m_reconnect; }
    const GoRound &goRound() const { return m_goRound; }

private:
    void openTcp(const QString &address, const QString &port);

    DeviceLink &m_link;
    QTimer m_reconnectTimer;
    ReconnectState m_reconnect;
    GoRound m_goRound;
    ReplyFramer m_framer;
    bool m_sessionUdp = false;
};

} // namespace karvex
