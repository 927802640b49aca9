/*
 * Turns the events of one device link into the signals connected, replied, dropped and
 * connectFailed. Opening, retrying and closing go through the connection control, whose reconnect
 * timer leads to reopen(). Received bytes are framed there, split into replies, traced and sent
 * out parsed. The slots connected here are guarded, so an exception becomes a message.
 * m_connected, m_closing and m_givenUp together decide how the end of a session is reported.
 */
#include "device.h"

#include "channels.h"
#include "error.h"
#include "numbers.h"

namespace karvex::cli {

// Being noexcept, it would end the program if anything escaped, which is why the failure handler
// has a try block of its own.
void runGuarded(const std::function<void()> &handler,
                const std::function<void(const QString &)> &failed) noexcept
{
    QString message;
    try {
        handler();
        return;
    } catch (const std::exception &error) {
        message = QString::fromUtf8(error.what());
    } catch (...) {
        message = QStringLiteral("an unexpected error occurred");
    }
    try {
        failed(message);
    } catch (...) {
        // Telling of the failure failed too (no memory): nothing is left to tell it with.
    }
}

// With twelve channels, "pa_counter11" gives 11, while "pa_counter12" is out of range and
// "pa_counter03" has a leading zero, so both give -1.
int counterNumber(const Reply &reply)
{
    constexpr std::string_view prefix = "pa_counter";
    if (reply.kind != Reply::Kind::Counter || !reply.target.starts_with(prefix))
        return -1;
    // The device names its counters "counter3", "counter11": no sign, no leading zero.
    const std::string_view digits = std::string_view(reply.target).substr(prefix.size());
    if (digits.empty() || digits[0] < '0' || digits[0] > '9' ||
        (digits.size() > 1 && digits[0] == '0'))
        return -1;
    const auto number = parseInt32(digits);
    return number && *number < static_cast<int>(kChannelCount) ? *number : -1;
}

Device::Device(const Endpoint &endpoint, const Options &options, Output &out, QObject *parent)
    : QObject(parent), m_endpoint(endpoint), m_name(endpoint.name()),
      m_port(QString::number(endpoint.port)), m_localPort(QString::number(options.localPort)),
      m_udp(options.udp), m_out(out), m_control(m_link)
{
    const auto guarded = [this](auto handler) {
        return guardedSlot(
            handler, [this](const QString &message) { Output::error(m_name + ": " + message); });
    };
    connect(&m_link, &DeviceLink::sessionConnected, this,
            guarded([this](quint16 error) { onSessionConnected(error); }));
    connect(&m_link, &DeviceLink::sessionClosed, this,
            guarded([this](quint16) { onSessionClosed(); }));
    connect(&m_link, &DeviceLink::dataReceived, this,
            guarded([this](const QByteArray &bytes) { onData(bytes); }));
    connect(&m_link, &DeviceLink::openFailed, this,
            guarded([this](const QString &message) { emit connectFailed(message); }));
    connect(&m_control.reconnectTimer(), &QTimer::timeout, this, guarded([this] { reopen(); }));
}

// Clears the reason of an earlier giveUp(), which endReason() would otherwise report for the new
// session too. Exceptions go to the caller, unlike in reopen().
void Device::open()
{
    m_givenUp.clear();
    m_openClock.start();
    if (m_udp)
        m_control.openUdpByUser(m_endpoint.address, m_localPort, m_port);
    else
        m_control.openTcpByUser(m_endpoint.address, m_port);
}

// Opens nothing itself; the attempt is made when the control's timer fires and calls reopen().
void Device::retryLater()
{
    if (m_udp)
        m_control.udpSessionEnded();
    else
        m_control.sessionEnded(true);
}

void Device::reopen()
{
    // Counted before the open, so an attempt that throws counts as well.
    m_control.countReconnectAttempt();
    m_givenUp.clear();
    m_openClock.start();
    try {
        if (m_udp)
            m_control.reopenUdp(m_endpoint.address, m_localPort, m_port);
        else
            m_control.reopenTcp(m_endpoint.address, m_port);
    } catch (const Error &error) {
        // No caller waits on a timer, so a failed open is told through the signal instead of an
        // exception.
        emit connectFailed(QString::fromUtf8(error.what()));
    }
}

void Device::send(const Request &request)
{
    // Sent first: if this throws, the trace does not show a request that was never handed on.
    m_link.sendText(request.wire);
    report(">", request.report);
}

void Device::giveUp(const QString &reason)
{
    m_givenUp = reason;
    // Not the user's close: the reconnect rule still holds for this device.
    m_link.close();
}

void Device::close()
{
    // Silences a closed event raised inside closeByUser(): onSessionClosed() still takes the held
    // tail and resets m_connected, but emits nothing.
    m_closing = true;
    m_control.closeByUser();
    m_closing = false;
}

void Device::report(const char *direction, std::string_view text)
{
    m_out.trace(m_name, direction, text);
}

void Device::onSessionConnected(quint16 error)
{
    // A failed connect is no session: the closed event follows at once and says why.
    if (error != socket_error::kNone)
        return;
    m_connected = true;
    emit connected();
}

// A reason given to giveUp() comes before the link's error text, and the general wording is used
// only when both are empty.
QString Device::endReason() const
{
    if (!m_givenUp.isEmpty())
        return m_givenUp;
    const QString reason = m_link.errorString();
    if (!reason.isEmpty())
        return reason;
    return m_connected ? QStringLiteral("the device closed the connection")
                       : QStringLiteral("the connection failed");
}

void Device::onSessionClosed()
{
    // A reply cut off by the end of the session is answered by nothing, but shown as received.
    if (const std::string tail = m_control.takeHeldTail(); !tail.empty())
        report("<", tail);
    // endReason() reads m_connected, so both values are taken before the reset. The reset precedes
    // the signals so that a listener already sees the device as disconnected.
    const bool wasConnected = m_connected;
    const QString reason = endReason();
    m_connected = false;
    if (m_closing)
        return;
    if (wasConnected)
        emit dropped(reason);
    else
        emit connectFailed(reason);
}

void Device::onData(const QByteArray &bytes)
{
    // Keep this string alive for the whole loop: the pieces are views, and a receiver of replied()
    // that wants the text later must copy it.
    const std::string text = m_control.frame(bytes);
    for (const std::string_view piece : splitReplies(text)) {
        report("<", piece);
        emit replied(parseReply(piece), piece);
    }
}

} // namespace karvex::cli
