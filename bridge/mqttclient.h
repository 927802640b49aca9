// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace karvex::bridge {

// What MQTT 5 carries beside a message for a request and its answer; empty under 3.1.1.
struct MessageProperties
{
    QByteArray responseTopic;
    QByteArray correlationData;
    // Of a received message: the seconds it has left; of a sent one: the seconds it may live.
    std::optional<std::uint32_t> expirySeconds;
    // Name and value pairs, in their order.
    std::vector<std::pair<QByteArray, QByteArray>> userProperties;

    friend bool operator==(const MessageProperties &, const MessageProperties &) = default;
};

// One MQTT connection through libmosquitto, run by this thread's event loop: its socket under two
// notifiers, a 1 s timer for the keep-alive, and the reconnect ours to schedule (1 s, doubling to
// 30 s). Every attempt gets a libmosquitto client of its own, so that nothing of a lost connection
// is carried into the next; whatever was to be published then is published again by the user on
// connected(). QoS 1 throughout. A broker that hands the session to another client of the same id
// is told of by name and given a long pause (30 s, doubling to 5 min) rather than fought over.
//
// Messages wait in a queue of this client's until the broker has acknowledged enough of those
// before: libmosquitto gets at most kWindow at a time (it walks all it holds on every publish and
// acknowledgement). A retained message is the topic's state: one still waiting when the topic
// gets another is replaced by it, so that a broker slower than the devices sees their
// latest states late by at most one round of the queue, never by a backlog that grows (the newer
// state keeps the older one's place, ahead of what was published after that). A message not
// retained (an event, a result) is never replaced. Bulk messages (discovery) go after every live
// one.
class MqttClient : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kFirstRetry{1};
    static constexpr std::chrono::seconds kLastRetry{30};
    // A broker that has not accepted the connection this long after the attempt began is given up.
    static constexpr std::chrono::seconds kConnectTimeout{10};
    static constexpr std::chrono::seconds kClashFirstRetry{30};
    static constexpr std::chrono::seconds kClashLastRetry{300};
    // Under 3.1.1 a clash shows only as connections the broker ends this soon, this many in a row.
    static constexpr std::chrono::seconds kShortLived{5};
    static constexpr int kShortLivedClash = 3;
    // Messages handed to libmosquitto and not yet acknowledged, at most.
    static constexpr int kWindow = 200;

    struct Will
    {
        QByteArray topic;
        QByteArray payload = "offline";
        bool retain = true;
    };

    explicit MqttClient(QObject *parent = nullptr);
    ~MqttClient() override;

    // Connects with these settings, `willTopic` getting "offline" should the connection end
    // without stop(), `willDelay` after its end (MQTT 5). A connection open before is dropped
    // first.
    void start(const MqttConfig &config, const QByteArray &willTopic,
               std::chrono::seconds willDelay = {}, const MessageProperties &willProperties = {});
    // A will asked for anew at every attempt, in place of "offline" on the will topic: for a
    // will that differs from one connection to the next. Set before start().
    void setWillSource(std::function<Will()> source) { m_willSource = std::move(source); }
    bool isConnected() const { return m_connected; }
    // Dropped while not connected: the user publishes everything again on connected(). The
    // properties go out under MQTT 5 only.
    void publish(const QByteArray &topic, const QByteArray &payload, bool retain = true,
                 const MessageProperties &properties = {}, int qos = 1);
    // Retained at QoS 1, after every live message waiting: what is published in bulk (discovery).
    void publishBulk(const QByteArray &topic, const QByteArray &payload);
    // Forgets every message not yet handed to libmosquitto: a stop that has thousands waiting
    // sends what it must (the availabilities) first, not a backlog of states.
    void dropWaiting();
    // How long since the broker last sent anything; a connection idle longer is not trusted.
    std::chrono::milliseconds sinceHeard() const;
    // A connection silent longer than this (0: no limit) is ended before anything more is read
    // from it.
    void setSilenceLimit(std::chrono::milliseconds limit);
    // Ends the connection as lost (the next attempt by the usual rule); safe inside a signal of
    // this client.
    void drop(const QString &reason);
    void subscribe(const std::vector<QByteArray> &topics);
    void unsubscribe(const std::vector<QByteArray> &topics);
    // Publishes the payload retained on the topic after every live message waiting (the bulk ones
    // are dropped), waits for the broker to take it (at most `deadline`), then disconnects;
    // stopped() follows, on a later pass of the loop.
    void stop(const QByteArray &topic, const QByteArray &payload,
              std::chrono::milliseconds deadline, const MessageProperties &properties = {},
              bool retain = true);
    // The address the attempts go to, for the log: "host:port".
    QString brokerName() const;

signals:
    // The broker accepted the connection: subscribe and publish now.
    void connected();
    // An attempt failed or the connection ended; the next attempt follows in `retryIn`.
    void disconnected(const QString &reason, bool wasConnected, std::chrono::seconds retryIn);
    void messageReceived(const QByteArray &topic, const QByteArray &payload, bool retained,
                         const karvex::bridge::MessageProperties &properties);
    void stopped();

private:
    // A message for the broker, waiting its turn.
    struct Waiting
    {
        QByteArray topic;
        QByteArray payload;
        bool retain = true;
        MessageProperties properties;
        int qos = 1;
    };
    struct LookUp;
    struct Handle;

    void attempt();
    void connectTo(const QString &address);
    void afterCall(int rc);
    template <typename Call> int inLibrary(Call call)
    {
        ++m_inLibrary;
        const int rc = call();
        --m_inLibrary;
        return rc;
    }
    void lose(const QString &reason);
    void dropHandle();
    void syncWrite();
    void holdWrites();
    void releaseWrites();
    void finishStop();
    // Queue 0 live, 1 bulk.
    void enqueue(Waiting message, int queueIndex);
    // Hands one message to libmosquitto.
    int send(const Waiting &message, int *mid);
    // To libmosquitto, counted in the window.
    void handOver(const Waiting &message);
    void feed();
    void clearQueue();
    void onLookedUp(const std::shared_ptr<LookUp> &lookUp, const QString &address,
                    const QString &error);

    void retryAfter(bool wasConnected);

    static void onConnect(mosquitto *, void *self, int rc, int flags, const mqtt5__property *);
    static void onDisconnect(mosquitto *, void *self, int rc, const mqtt5__property *);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message,
                          const mqtt5__property *properties);
    static void onPublish(mosquitto *, void *self, int mid);

    MqttConfig m_config;
    QByteArray m_willTopic;
    std::function<Will()> m_willSource;
    std::chrono::seconds m_willDelay{0};
    MessageProperties m_willProperties;
    std::unique_ptr<Handle> m_handle;
    std::shared_ptr<LookUp> m_lookUp;
    QSocketNotifier m_readable;
    QSocketNotifier m_writable;
    QTimer m_misc;
    QTimer m_retry;
    QTimer m_connectTimeout;
    QTimer m_stopDeadline;
    std::chrono::seconds m_nextDelay = kFirstRetry;
    std::chrono::seconds m_nextClashDelay = kClashFirstRetry;
    QElapsedTimer m_heard;
    std::chrono::milliseconds m_silenceLimit{0};
    QElapsedTimer m_connectedFor;
    int m_shortLived = 0;
    // The broker said it gave the session to another client (MQTT 5).
    bool m_takenOver = false;
    bool m_connected = false;
    bool m_stopping = false;
    // The stop's message: waiting in the queue (-2), handed over and not yet acknowledged (its
    // mid), or acknowledged or failed (-1).
    int m_stopMid = -1;
    QByteArray m_stopTopic;
    // The messages waiting, in order, live and bulk; a deque keeps them in place as it grows and
    // shrinks at its ends, so that the retained ones can be found by their topic.
    std::deque<Waiting> m_queue[2];
    QHash<QByteArray, Waiting *> m_retained;
    int m_inFlight = 0;
    // kWindow, or less when the broker takes fewer unacknowledged messages.
    int m_window = kWindow;
    // Set by libmosquitto's callbacks inside a call of ours, acted on when the call returns.
    QString m_lostReason;
    bool m_lost = false;
    bool m_holding = false;
    // Inside a loop call of libmosquitto, whose callbacks may call us.
    int m_inLibrary = 0;
};

} // namespace karvex::bridge
