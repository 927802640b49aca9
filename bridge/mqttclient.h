// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace karvex::bridge {

// One MQTT connection through libmosquitto, run by this thread's event loop: its socket under two
// notifiers, a 1 s timer for the keep-alive, and the reconnect ours to schedule (1 s, doubling to
// 30 s). Every attempt gets a libmosquitto client of its own, so that nothing of a lost connection
// is carried into the next; whatever was to be published then is published again by the user on
// connected(). QoS 1 throughout.
//
// Messages wait in a queue of this client's until the broker has acknowledged enough of those
// before: libmosquitto gets at most kWindow at a time (it walks all it holds on every publish and
// acknowledgement). A retained message is the topic's state: one still waiting when the topic
// gets another is replaced by it, so that a broker slower than the devices sees their
// latest states late by at most one round of the queue, never by a backlog that grows (the newer
// state keeps the older one's place, ahead of what was published after that). A message not
// retained (an event) is never replaced. Bulk messages (discovery) go after every live one.
class MqttClient : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kFirstRetry{1};
    static constexpr std::chrono::seconds kLastRetry{30};
    // A broker that has not accepted the connection this long after the attempt began is given up.
    static constexpr std::chrono::seconds kConnectTimeout{10};
    static constexpr int kKeepAliveSeconds = 30;
    // Messages handed to libmosquitto and not yet acknowledged, at most.
    static constexpr int kWindow = 200;

    enum class Priority
    {
        Live,
        Bulk
    };

    explicit MqttClient(QObject *parent = nullptr);
    ~MqttClient() override;

    // Connects with these settings, `willTopic` getting "offline" should the connection end
    // without stop(). A connection open before is dropped first.
    void start(const MqttConfig &config, const QByteArray &willTopic);
    bool isConnected() const { return m_connected; }
    // Dropped while not connected: the user publishes everything again on connected().
    void publish(const QByteArray &topic, const QByteArray &payload, bool retain = true,
                 Priority priority = Priority::Live);
    // Forgets every message not yet handed to libmosquitto: a stop that has thousands waiting
    // sends what it must (the availabilities) first, not a backlog of states.
    void dropWaiting();
    void subscribe(const std::vector<QByteArray> &topics);
    void unsubscribe(const std::vector<QByteArray> &topics);
    // Publishes the payload retained on the topic after every live message waiting (the bulk ones
    // are dropped), waits for the broker to take it (at most `deadline`), then disconnects;
    // stopped() follows, on a later pass of the loop.
    void stop(const QByteArray &topic, const QByteArray &payload,
              std::chrono::milliseconds deadline);
    // The address the attempts go to, for the log: "host:port".
    QString brokerName() const;

signals:
    // The broker accepted the connection: subscribe and publish now.
    void connected();
    // An attempt failed or the connection ended; the next attempt follows in `retryIn`.
    void disconnected(const QString &reason, bool wasConnected, std::chrono::seconds retryIn);
    void messageReceived(const QByteArray &topic, const QByteArray &payload, bool retained);
    void stopped();

private:
    struct LookUp;
    struct Handle;

    void attempt();
    void connectTo(const QString &address);
    void afterCall(int rc);
    void lose(const QString &reason);
    void dropHandle();
    void syncWrite();
    void holdWrites();
    void releaseWrites();
    void finishStop();
    void feed();
    void clearQueue();
    void onLookedUp(const std::shared_ptr<LookUp> &lookUp, const QString &address,
                    const QString &error);

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);
    static void onPublish(mosquitto *, void *self, int mid);

    MqttConfig m_config;
    QByteArray m_willTopic;
    std::unique_ptr<Handle> m_handle;
    std::shared_ptr<LookUp> m_lookUp;
    QSocketNotifier m_readable;
    QSocketNotifier m_writable;
    QTimer m_misc;
    QTimer m_retry;
    QTimer m_connectTimeout;
    QTimer m_stopDeadline;
    std::chrono::seconds m_nextDelay = kFirstRetry;
    bool m_connected = false;
    bool m_stopping = false;
    // The stop's message: waiting in the queue (-2), handed over and not yet acknowledged (its
    // mid), or acknowledged or failed (-1).
    int m_stopMid = -1;
    QByteArray m_stopTopic;
    struct Waiting
    {
        QByteArray topic;
        QByteArray payload;
        bool retain;
    };
    // The messages waiting, in order, live and bulk; a deque keeps them in place as it grows and
    // shrinks at its ends, so that the retained ones can be found by their topic.
    std::deque<Waiting> m_queue[2];
    QHash<QByteArray, Waiting *> m_retained;
    int m_inFlight = 0;
    // Set by libmosquitto's callbacks inside a call of ours, acted on when the call returns.
    QString m_lostReason;
    bool m_lost = false;
    bool m_holding = false;
};

} // namespace karvex::bridge
