// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicelink.h"
#include "echomask.h"
#include "goround.h"
#include "replyreader.h"
#include "requests.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace karvex {

// The interval timer never runs faster than this.
inline constexpr int kIntervalFloorMs = 150;

// The interval the periodic jobs run at when `requested` is asked for: never below the floor.
int intervalWithFloor(int requested);

// What a tick of the interval timer runs.
struct TickJobs
{
    bool goRound = false;
    bool pollInputs = false;
};

// The operator's settings, read at the moment of use: the front end keeps them (the window in
// its entries, karvexctl and karvexd in their options), the session asks. A reading that cannot
// be sent (a password outside the wire's code page) throws karvex::Error.
class SessionSettings
{
public:
    virtual ~SessionSettings() = default;
    virtual bool udp() const = 0;
    virtual QString address() const = 0;
    virtual QString port() const = 0;
    virtual QString localPort() const = 0;
    // The password as the wire carries it.
    virtual std::string password() const = 0;
    virtual bool autoReconnect() const = 0;
    virtual TickJobs tickJobs() const = 0;
};

// One reply of the device, as it arrived.
struct SessionReply
{
    // The text the reply came in, as a front end may show it: every password sent in this
    // session masked. Empty while the end of the text could still be the start of a password;
    // the rest then comes with the next text.
    std::string shown;
    // What the reply asks of the indicators, read from the bytes as the device sent them.
    Reply reply;
    // When it arrived, in milliseconds since the epoch (UTC), and the same in microseconds.
    qint64 msecs = 0;
    qint64 usecs = 0;
};

// How a session ended.
struct SessionEnd
{
    quint16 error = socket_error::kNone;
    // Why, in plain words: the link's reason, or the one given to drop(); empty when the session
    // ended in order.
    QString reason;
    // False when the session never connected (a failed connect).
    bool wasConnected = false;
    bool byUser = false;
    // The reconnect is armed: an attempt follows kReconnectDelay after this.
    bool reconnectArmed = false;
};

// The one listener a session calls directly, before its signals: the feed of the device's
// model. A daemon's thousand sessions send and read thousands of times a second, and a signal's
// delivery cost more than the model's work with it (bench/README.md).
class SessionFeed
{
public:
    virtual void requestSent(const Request &request) = 0;
    virtual void replied(const SessionReply &reply) = 0;

protected:
    ~SessionFeed() = default;
};

// One session with one device, for every front end: the link, the reading of what it receives,
// the reconnect rule with its timer, the go-round and what a tick of the interval timer sends.
// The front end listens to the signals and shows what they say; the session never reads a
// control. Refusals of the link throw karvex::Error out of these calls, as the link's own do.
class DeviceSession : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kReconnectDelay{3000};

    explicit DeviceSession(const SessionSettings &settings, QObject *parent = nullptr);
    // Closes the link without any signal.
    ~DeviceSession() override;

    // The operator opens a session with the settings as they are now. TCP: the reconnect starts
    // afresh (user_closed false, reconnect_count 0). Both: the go-round from its start. A UDP
    // session's connected signal comes inside this call, after opening. Refused (it throws)
    // while a session is open: that session goes on as it was.
    void openByUser();
    // The operator closes the session; its closed signal comes inside this call. The reconnect
    // is disarmed and not armed again until the operator opens.
    void closeByUser();
    // Ends the session as the device or the network would (the reconnect rule holds), with
    // `reason` as what the closed signal says.
    void drop(const QString &reason);
    // Arms the reconnect by the rule, as a session end does: for a front end that keeps trying
    // after an open that failed before any session began. False when the rule says no.
    bool retryLater();

    // Hands the request to the link whole, then tells of it (requestSent). Throws when the link
    // refuses it (not connected); a send that finds the connection gone ends the session.
    void send(const Request &request);
    // Several requests at once, each told of in turn. Over TCP they go out in one write: the
    // stream carries the same bytes, as the network may join them anyway; over UDP each is a
    // datagram of its own, as the device reads one request a datagram.
    void send(std::span<const Request> requests);
    // One tick of the interval timer, with the jobs the settings give now: the go-round step
    // first, then the poll of all inputs, each only while connected. A send that throws ends the
    // tick there; the go-round moves on only once its step has been sent.
    void tick();
    // Whether a tick sends anything now.
    bool tickSends() const;
    // Reads one text as if the link had received it whole: for a front end's own texts and
    // tests.
    void receive(std::string_view text);

    // UDP sessions that end without the user are reopened as well (karvexctl and karvexd; the
    // window's reconnect speaks TCP only).
    void setReconnectsUdp(bool on) { m_reconnectsUdp = on; }
    // Told of every request and reply before the signals are (nullptr: nobody).
    void setFeed(SessionFeed *feed) { m_feed = feed; }
    const SessionFeed *feed() const { return m_feed; }

    bool isConnected() const { return m_link.state() == wsConnected && m_connected; }
    bool isOpen() const { return m_link.state() != wsClosed; }
    const SessionSettings &settings() const { return m_settings; }
    DeviceLink &link() { return m_link; }
    const DeviceLink &link() const { return m_link; }
    // Timer2: armed when a session ends, fires once.
    QTimer &reconnectTimer() { return m_reconnectTimer; }
    const ReconnectState &reconnectState() const { return m_reconnect; }
    const GoRound &goRound() const { return m_goRound; }

signals:
    // An open has started (the operator's or a reconnect attempt's).
    void opening();
    void connected();
    // A connect that had started failed; closed follows at once.
    void connectFailed(const QString &reason);
    // An open that had returned failed later (a name look-up): no session began and nothing is
    // armed. The message is the one the open would have thrown.
    void openFailed(const QString &message);
    // A request went to the link; its report form masks the password.
    void requestSent(const karvex::Request &request);
    void replied(const karvex::SessionReply &reply);
    void closed(const karvex::SessionEnd &end);
    // The reconnect timer fired: attempt `count` opens now. An open that throws then comes as
    // openFailed.
    void reconnecting(std::int32_t count);

private:
    // Sets the link up from the settings as they are now and opens it.
    void openLink(bool udp);
    // Tells of the open that has started, then of a connect made inside it.
    void announceOpening();
    void onConnected(quint16 error);
    void onClosed(quint16 error);
    void onData(const QByteArray &bytes);
    void onReconnectTimer();
    void deliver(std::string_view text, qint64 usecs);
    void tell(const SessionReply &reply);
    // Tells of a request handed to the link.
    void sent(const Request &request);
    bool armReconnect();
    // The password the settings give now joins those masked in what the device sends.
    void rememberPassword();

    const SessionSettings &m_settings;
    DeviceLink m_link;
    QTimer m_reconnectTimer;
    ReconnectState m_reconnect;
    GoRound m_goRound;
    ReplyFramer m_framer;
    EchoMask m_mask;
    bool m_sessionUdp = false;
    bool m_connected = false;
    bool m_closingByUser = false;
    bool m_openingLink = false;
    bool m_connectedInOpen = false;
    bool m_reconnectsUdp = false;
    SessionFeed *m_feed = nullptr;
    QByteArray m_joined; // the requests of one send, kept for its capacity
    QString m_dropReason;
};

} // namespace karvex
