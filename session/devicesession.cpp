// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "devicesession.h"

#include "timetext.h"

#include "error.h"
#include "guard.h"

#include <QDateTime>
#include <QScopeGuard>

#include <utility>

namespace karvex {

int intervalWithFloor(int requested)
{
    return requested < kIntervalFloorMs ? kIntervalFloorMs : requested;
}

DeviceSession::DeviceSession(const SessionSettings &settings, QObject *parent)
    : QObject(parent), m_settings(settings)
{
    m_link.setObjectName(QStringLiteral("WSocket1"));
    m_reconnectTimer.setObjectName(QStringLiteral("Timer2"));
    m_reconnectTimer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the reconnect is due 3000 ms after the close.
    m_reconnectTimer.setTimerType(Qt::PreciseTimer);
    m_reconnectTimer.setInterval(kReconnectDelay);

    connect(&m_link, &DeviceLink::sessionConnected, this, &DeviceSession::onConnected);
    connect(&m_link, &DeviceLink::sessionClosed, this, &DeviceSession::onClosed);
    connect(&m_link, &DeviceLink::dataReceived, this, &DeviceSession::onData);
    connect(&m_link, &DeviceLink::openFailed, this, &DeviceSession::openFailed);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &DeviceSession::onReconnectTimer);
}

DeviceSession::~DeviceSession()
{
    m_link.blockSignals(true);
    m_reconnectTimer.stop();
}

void DeviceSession::openLink(bool udp)
{
    m_link.setProto(udp ? QStringLiteral("udp") : QStringLiteral("tcp"));
    m_link.setAddr(m_settings.address());
    if (udp)
        m_link.setLocalPort(m_settings.localPort());
    m_link.setPort(m_settings.port());
    // An open refused because a session is in use leaves that session as it was.
    if (m_link.state() == wsClosed) {
        m_sessionUdp = udp;
        m_connected = false;
        m_dropReason.clear();
        m_framer.reset();
    }
    m_connectedInOpen = false;
    m_openingLink = true;
    const auto opened = qScopeGuard([this] { m_openingLink = false; });
    m_link.open();
}

void DeviceSession::announceOpening()
{
    emit opening();
    // A datagram session connects inside the open; its front end hears of the open first.
    if (std::exchange(m_connectedInOpen, false) && isConnected())
        emit connected();
}

void DeviceSession::openByUser()
{
    m_reconnectTimer.stop();
    if (m_settings.udp()) {
        openLink(true);
    } else {
        m_reconnect.user_closed = false;
        openLink(false);
        m_reconnect.reconnect_count = 0;
    }
    m_goRound.reset();
    announceOpening();
}

void DeviceSession::closeByUser()
{
    m_reconnectTimer.stop();
    m_reconnect.user_closed = true;
    m_closingByUser = true;
    const auto done = qScopeGuard([this] { m_closingByUser = false; });
    m_link.close();
}

void DeviceSession::drop(const QString &reason)
{
    if (m_link.state() == wsClosed)
        return;
    m_dropReason = reason;
    m_link.close();
}

bool DeviceSession::retryLater()
{
    return armReconnect();
}

bool DeviceSession::armReconnect()
{
    if (m_reconnect.user_closed || !m_settings.autoReconnect())
        return false;
    // The window's reconnect speaks TCP, and would dial the UDP port: a UDP session stays closed.
    if (m_sessionUdp && !m_reconnectsUdp)
        return false;
    if (!m_reconnectTimer.isActive())
        m_reconnectTimer.start();
    return true;
}

void DeviceSession::send(const Request &request)
{
    m_link.sendText(request.wire);
    sent(request);
}

void DeviceSession::send(std::span<const Request> requests)
{
    if (m_link.udp()) {
        for (const Request &request : requests)
            send(request);
        return;
    }
    m_joined.resize(0);
    for (const Request &request : requests)
        m_joined.append(request.wire.data(), qsizetype(request.wire.size()));
    m_link.sendText(m_joined);
    for (const Request &request : requests)
        sent(request);
}

void DeviceSession::sent(const Request &request)
{
    // The request carries the password the settings give now: echoes of it are masked.
    if (request.report != request.wire)
        rememberPassword();
    if (m_feed)
        m_feed->requestSent(request);
    emit requestSent(request);
}

bool DeviceSession::tickSends() const
{
    const TickJobs jobs = m_settings.tickJobs();
    return (jobs.goRound || jobs.pollInputs) && m_link.state() == wsConnected;
}

void DeviceSession::tick()
{
    if (!tickSends())
        return;
    const TickJobs jobs = m_settings.tickJobs();
    const std::string password = m_settings.password();
    if (jobs.goRound && m_link.state() == wsConnected) {
        send(goRoundStep(password, m_goRound.maskText()));
        m_goRound.advance();
    }
    if (jobs.pollInputs && m_link.state() == wsConnected)
        send(readAllInputs(password));
}

void DeviceSession::onConnected(quint16 error)
{
    // A failed connect is no connection: the closed event follows at once and says so.
    if (error != socket_error::kNone) {
        emit connectFailed(m_link.errorString());
        return;
    }
    m_connected = true;
    if (m_openingLink)
        m_connectedInOpen = true;
    else
        emit connected();
}

void DeviceSession::onData(const QByteArray &bytes)
{
    const qint64 usecs = realTimeUs();
    const std::string_view received(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // A datagram is always one text; a TCP reply cut over two reads is read whole.
    if (m_sessionUdp) {
        deliver(received, usecs);
    } else {
        const std::string framed = m_framer.feed(received);
        deliver(framed, usecs);
    }
}

void DeviceSession::rememberPassword()
{
    // A password that cannot be sent has not been: there is nothing of it to mask.
    runGuarded([](const QString &) {}, [this] { m_mask.addPassword(m_settings.password()); });
}

void DeviceSession::receive(std::string_view text)
{
    deliver(text, realTimeUs());
}

void DeviceSession::deliver(std::string_view text, qint64 usecs)
{
    // An echo of the password being typed, not yet sent, shows no more than one that was.
    rememberPassword();
    for (const ReadReply &read : readReplies(text))
        tell(SessionReply{m_mask.feed(read.text), read.reply, usecs / 1000, usecs});
}

void DeviceSession::tell(const SessionReply &reply)
{
    if (m_feed)
        m_feed->replied(reply);
    emit replied(reply);
}

void DeviceSession::onClosed(quint16 error)
{
    // A reply cut off by the end of the session is read by nobody, but shown as received.
    std::string tail = m_mask.feed(m_framer.takeKept());
    tail += m_mask.flush();
    if (!tail.empty()) {
        const qint64 usecs = realTimeUs();
        tell(SessionReply{std::move(tail), Reply{}, usecs / 1000, usecs});
    }

    SessionEnd end;
    end.error = error;
    end.reason = m_dropReason.isEmpty() ? m_link.errorString() : m_dropReason;
    end.wasConnected = m_connected;
    end.byUser = m_closingByUser;
    m_connected = false;
    m_dropReason.clear();
    end.reconnectArmed = !end.byUser && armReconnect();
    emit closed(end);
}

void DeviceSession::onReconnectTimer()
{
    m_reconnectTimer.stop();
    emit reconnecting(m_reconnect.countAttempt());
    runGuarded([this](const QString &message) { emit openFailed(message); },
               [this] {
                   if (m_sessionUdp && m_reconnectsUdp) {
                       openLink(true);
                       m_goRound.reset();
                   } else {
                       openLink(false);
                   }
                   announceOpening();
               });
}

} // namespace karvex
