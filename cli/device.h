#pragma once

#include "connectioncontrol.h"
#include "devicelink.h"
#include "options.h"
#include "output.h"
#include "replyreader.h"

#include <QElapsedTimer>
#include <QObject>

#include <concepts>
#include <functional>
#include <string_view>

namespace karvex::cli {

// Runs a handler of a Qt signal so that nothing it throws reaches the event loop: the message
// of what it threw goes to `failed` instead.
void runGuarded(const std::function<void()> &handler,
                const std::function<void(const QString &)> &failed) noexcept;

// A handler made fit for connect(): every call runs guarded. Its call operator is constrained,
// so that connect() sees how many of the signal's arguments the handler takes.
template <typename Handler> class GuardedSlot
{
public:
    GuardedSlot(Handler handler, std::function<void(const QString &)> failed)
        : m_handler(std::move(handler)), m_failed(std::move(failed))
    {}

    template <typename... Args>
    requires std::invocable<const Handler &, Args &...>
    void operator()(Args &&...args) const
    {
        runGuarded([&] { m_handler(args...); }, m_failed);
    }

private:
    Handler m_handler;
    std::function<void(const QString &)> m_failed;
};

template <typename Handler>
GuardedSlot<Handler> guardedSlot(Handler handler, std::function<void(const QString &)> failed)
{
    return GuardedSlot<Handler>(std::move(handler), std::move(failed));
}

// The counter a reply names (0 .. 11), or -1.
int counterNumber(const Reply &reply);

// One device of the command line: its link and connection control, its bytes made into replies,
// and the traffic shown on standard error when --verbose asks. What happens to the session comes
// out as signals: connected, then replies, then dropped; or connectFailed.
class Device : public QObject
{
    Q_OBJECT

public:
    Device(const Endpoint &endpoint, const Options &options, Output &out,
           QObject *parent = nullptr);

    QString name() const { return m_name; }
    bool isConnected() const { return m_connected; }
    bool isConnecting() const { return !m_connected && m_link.state() != wsClosed; }
    // How long the open now in progress has run.
    qint64 connectingMs() const { return m_openClock.elapsed(); }
    // How many reconnect attempts this device has made.
    std::int32_t attempts() const { return m_control.reconnectState().reconnect_count; }

    // The first session. Throws karvex::Error when the open fails at once.
    void open();
    // Tries again kReconnectDelay from now, by the reconnect rule: the attempt is counted, and
    // its outcome comes out as the signals do for open().
    void retryLater();
    // Hands the request to the link, then shows its report form. Throws when the send does.
    void send(const Request &request);
    // Ends the session here, with `reason` as what the signal that follows names.
    void giveUp(const QString &reason);
    // Ends the session for good: no signal, no retry.
    void close();

signals:
    void connected();
    void connectFailed(const QString &reason);
    void dropped(const QString &reason);
    // A reply and the text it was read from, as received.
    void replied(const karvex::Reply &reply, std::string_view text);

private:
    void reopen();
    void onSessionConnected(quint16 error);
    void onSessionClosed();
    void onData(const QByteArray &bytes);
    QString endReason() const;
    void report(const char *direction, std::string_view text);

    Endpoint m_endpoint;
    QString m_name;
    QString m_port;
    QString m_localPort;
    bool m_udp;
    Output &m_out;
    DeviceLink m_link;
    ConnectionControl m_control;
    QElapsedTimer m_openClock;
    bool m_connected = false;
    bool m_closing = false;
    QString m_givenUp;
};

} // namespace karvex::cli
