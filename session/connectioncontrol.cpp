#include "connectioncontrol.h"

namespace karvex {

ConnectionControl::ConnectionControl(DeviceLink &link, QObject *parent)
    : QObject(parent), m_link(link)
{
    m_reconnectTimer.setObjectName(QStringLiteral("Timer2"));
    m_reconnectTimer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the reconnect is due 3000 ms after the close.
    m_reconnectTimer.setTimerType(Qt::PreciseTimer);
    m_reconnectTimer.setInterval(kReconnectDelay);
}

void ConnectionControl::openTcp(const QString &address, const QString &port)
{
    m_link.setProto(QStringLiteral("tcp"));
    m_link.setAddr(address);
    m_link.setPort(port);
    m_sessionUdp = false;
    // Bytes kept from the last session must not end up in front of the first reply of this one. A
    // caller that wants them has to call takeHeldTail() before opening again.
    m_framer.reset();
    m_link.open();
}

void ConnectionControl::openTcpByUser(const QString &address, const QString &port)
{
    // A reconnect still pending from the last session must not fire into the one opened here.
    m_reconnectTimer.stop();
    m_reconnect.user_closed = false;
    openTcp(address, port);
    m_goRound.reset();
    m_reconnect.reconnect_count = 0;
}

void ConnectionControl::openUdpByUser(const QString &address, const QString &localPort,
                                      const QString &port)
{
    m_reconnectTimer.stop();
    m_link.setProto(QStringLiteral("udp"));
    m_link.setAddr(address);
    m_link.setLocalPort(localPort);
    m_link.setPort(port);
    m_sessionUdp = true;
    m_framer.reset();
    m_link.open();
    m_goRound.reset();
}

void ConnectionControl::closeByUser()
{
    m_reconnectTimer.stop();
    // Set before the link is closed, so that if the end of the session is reported from within
    // close(), sessionEnded() already sees it and starts no reconnect.
    m_reconnect.user_closed = true;
    m_link.close();
}

// Returns true when a reconnect is due, false when the session is to stay closed.
bool ConnectionControl::sessionEnded(bool autoReconnect)
{
    if (m_reconnect.user_closed || !autoReconnect)
        return false;
    // A UDP session is not reopened: the reconnect speaks TCP and would dial the UDP port.
    if (m_sessionUdp)
        return false;
    // A running timer is left alone, so a second report of the same end does not push the
    // reconnect back.
    if (!m_reconnectTimer.isActive())
        m_reconnectTimer.start();
    return true;
}

std::int32_t ConnectionControl::countReconnectAttempt()
{
    m_reconnectTimer.stop();
    return m_reconnect.countAttempt();
}

void ConnectionControl::reopenTcp(const QString &address, const QString &port)
{
    // Unlike openTcpByUser(), this keeps the go-round position and the reconnect count, so both
    // carry on over a drop.
    openTcp(address, port);
}

bool ConnectionControl::tickSends(TickJobs jobs) const
{
    // The same conditions as in tick(): at least one job wanted and the link connected.
    return (jobs.goRound || jobs.pollInputs) && m_link.state() == wsConnected;
}

// --- A front end that keeps UDP sessions going as well ---

bool ConnectionControl::udpSessionEnded()
{
    if (m_reconnect.user_closed)
        return false;
    if (!m_reconnectTimer.isActive())
        m_reconnectTimer.start();
    return true;
}

void ConnectionControl::reopenUdp(const QString &address, const QString &localPort,
                                  const QString &port)
{
    openUdpByUser(address, localPort, port);
}

void ConnectionControl::tick(TickJobs jobs, std::string_view password, const RequestSender &send)
{
    // The state is tested again before the second request, because the first send may have ended
    // the session. The go-round moves on only after its step was handed to send, so a tick without
    // a connection skips no step.
    if (jobs.goRound && m_link.state() == wsConnected) {
        send(goRoundStep(password, m_goRound.maskText()));
        m_goRound.advance();
    }
    if (jobs.pollInputs && m_link.state() == wsConnected)
        send(readAllInputs(password));
}

std::string ConnectionControl::frame(const QByteArray &bytes)
{
    const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // A datagram arrives as a unit, so there is nothing to join and it bypasses the framer.
    if (m_sessionUdp)
        return std::string(view);
    return m_framer.feed(view);
}

std::string ConnectionControl::takeHeldTail()
{
    return m_framer.takeKept();
}

} // namespace karvex
