// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "mqttclient.h"

#include <QMetaObject>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace karvex::bridge {

namespace {

// libmosquitto's words, without the full stop they end with: the log line goes on after them.
QString libraryText(const char *text)
{
    QString words = QString::fromUtf8(text);
    if (words.endsWith(u'.'))
        words.chop(1);
    return words;
}

QString callError(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return libraryText(mosquitto_strerror(rc));
}

bool isNumericAddress(const QString &host)
{
    const QByteArray text = host.toLatin1();
    in6_addr address{};
    return ::inet_pton(AF_INET, text.constData(), &address) == 1 ||
           ::inet_pton(AF_INET6, text.constData(), &address) == 1;
}

// The resolver's first address for a name, numeric; or the resolver's reason. Blocks.
std::pair<QString, QString> lookUpNumeric(const std::string &name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0)
        return {QString(), QString::fromLocal8Bit(::gai_strerror(rc))};
    char numeric[NI_MAXHOST] = {};
    const int rc = ::getnameinfo(found->ai_addr, found->ai_addrlen, numeric, sizeof numeric,
                                 nullptr, 0, NI_NUMERICHOST);
    ::freeaddrinfo(found);
    if (rc != 0)
        return {QString(), QString::fromLocal8Bit(::gai_strerror(rc))};
    return {QString::fromLatin1(numeric), QString()};
}

// A property list built for one call and freed after it.
struct Properties
{
    mosquitto_property *list = nullptr;
    Properties() = default;
    Properties(const Properties &) = delete;
    Properties &operator=(const Properties &) = delete;
    ~Properties() { mosquitto_property_free_all(&list); }
};

QByteArray readString(const mosquitto_property *properties, int identifier)
{
    char *value = nullptr;
    if (!mosquitto_property_read_string(properties, identifier, &value, false) || !value)
        return {};
    QByteArray text(value);
    std::free(value);
    return text;
}

QByteArray readBinary(const mosquitto_property *properties, int identifier)
{
    void *value = nullptr;
    std::uint16_t length = 0;
    if (!mosquitto_property_read_binary(properties, identifier, &value, &length, false) || !value)
        return {};
    QByteArray bytes(static_cast<const char *>(value), length);
    std::free(value);
    return bytes;
}

// The properties of a publish or a will; libmosquitto refuses what MQTT cannot carry.
int addProperties(mosquitto_property **list, const MessageProperties &properties)
{
    int rc = MOSQ_ERR_SUCCESS;
    if (!properties.responseTopic.isEmpty())
        rc = mosquitto_property_add_string(list, MQTT_PROP_RESPONSE_TOPIC,
                                           properties.responseTopic.constData());
    // MQTT's binary data is at most 65535 bytes: more is refused, not cut.
    if (rc == MOSQ_ERR_SUCCESS && !properties.correlationData.isEmpty())
        rc = properties.correlationData.size() > 0xFFFF
                 ? MOSQ_ERR_INVAL
                 : mosquitto_property_add_binary(list, MQTT_PROP_CORRELATION_DATA,
                                                 properties.correlationData.constData(),
                                                 std::uint16_t(properties.correlationData.size()));
    if (rc == MOSQ_ERR_SUCCESS && properties.expirySeconds)
        rc = mosquitto_property_add_int32(list, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                          *properties.expirySeconds);
    for (const auto &[name, value] : properties.userProperties) {
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_property_add_string_pair(list, MQTT_PROP_USER_PROPERTY, name.constData(),
                                                    value.constData());
    }
    return rc;
}

MessageProperties readProperties(const mosquitto_property *properties)
{
    MessageProperties read;
    if (!properties)
        return read;
    read.responseTopic = readString(properties, MQTT_PROP_RESPONSE_TOPIC);
    read.correlationData = readBinary(properties, MQTT_PROP_CORRELATION_DATA);
    std::uint32_t expiry = 0;
    if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry,
                                      false))
        read.expirySeconds = expiry;
    char *name = nullptr;
    char *value = nullptr;
    for (const mosquitto_property *at = mosquitto_property_read_string_pair(
             properties, MQTT_PROP_USER_PROPERTY, &name, &value, false);
         at; at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                      true)) {
        read.userProperties.emplace_back(QByteArray(name), QByteArray(value));
        std::free(name);
        std::free(value);
        name = value = nullptr;
    }
    return read;
}

} // namespace

// A look-up on a thread of its own: it hands its answer over only while `client` is set, which
// the client clears under the lock once it no longer waits.
struct MqttClient::LookUp
{
    std::mutex mutex;
    MqttClient *client = nullptr;
};

struct MqttClient::Handle
{
    mosquitto *mosq = nullptr;
    ~Handle()
    {
        if (mosq)
            mosquitto_destroy(mosq);
    }
};

MqttClient::MqttClient(QObject *parent)
    : QObject(parent), m_readable(QSocketNotifier::Read, this),
      m_writable(QSocketNotifier::Write, this)
{
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    connect(&m_readable, &QSocketNotifier::activated, this, [this] {
        if (!m_handle)
            return;
        // A process stopped long enough for the broker to give it up reads the past on waking.
        if (m_connected && m_silenceLimit.count() > 0 && sinceHeard() > m_silenceLimit) {
            lose(QStringLiteral("no word from the broker for %1 ms").arg(sinceHeard().count()));
            return;
        }
        const int rc = inLibrary([this] { return mosquitto_loop_read(m_handle->mosq, 1); });
        m_heard.start();
        afterCall(rc);
        // The acknowledgements just read make room for more, which go out at once: held to the
        // end of the pass, a full window's worth waits behind every device read in it, and a
        // site of 10 000 devices saw its states 60 ms late in place of 18 (bench/README.md).
        feed();
        releaseWrites();
    });
    connect(&m_writable, &QSocketNotifier::activated, this, [this] {
        if (m_handle)
            afterCall(inLibrary([this] { return mosquitto_loop_write(m_handle->mosq, 1); }));
    });
    m_misc.setInterval(std::chrono::seconds(1));
    connect(&m_misc, &QTimer::timeout, this, [this] {
        if (m_handle)
            afterCall(inLibrary([this] { return mosquitto_loop_misc(m_handle->mosq); }));
    });
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &MqttClient::attempt);
    m_connectTimeout.setSingleShot(true);
    m_connectTimeout.setInterval(kConnectTimeout);
    connect(&m_connectTimeout, &QTimer::timeout, this, [this] {
        lose(QStringLiteral("no answer from the broker within %1 s")
                 .arg(std::chrono::seconds(kConnectTimeout).count()));
    });
    m_stopDeadline.setSingleShot(true);
    connect(&m_stopDeadline, &QTimer::timeout, this, &MqttClient::finishStop);
}

MqttClient::~MqttClient()
{
    if (m_lookUp) {
        const std::lock_guard lock(m_lookUp->mutex);
        m_lookUp->client = nullptr;
    }
    dropHandle();
}

QString MqttClient::brokerName() const
{
    const QString host = m_config.host.contains(u':') ? u'[' + m_config.host + u']' : m_config.host;
    return host + u':' + QString::number(m_config.port);
}

void MqttClient::start(const MqttConfig &config, const QByteArray &willTopic,
                       std::chrono::seconds willDelay, const MessageProperties &willProperties)
{
    m_willProperties = willProperties;
    dropHandle();
    m_connected = false;
    m_stopping = false;
    m_config = config;
    m_willTopic = willTopic;
    m_willDelay = willDelay;
    m_nextDelay = kFirstRetry;
    m_nextClashDelay = kClashFirstRetry;
    m_shortLived = 0;
    attempt();
}

std::chrono::milliseconds MqttClient::sinceHeard() const
{
    return std::chrono::milliseconds(m_heard.isValid() ? m_heard.elapsed() : 0);
}

void MqttClient::setSilenceLimit(std::chrono::milliseconds limit)
{
    m_silenceLimit = limit;
}

void MqttClient::drop(const QString &reason)
{
    if (!m_handle)
        return;
    // Inside libmosquitto's call the handle must outlive it: afterCall ends the connection.
    m_lost = true;
    m_lostReason = reason;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_handle && m_lost)
                lose(m_lostReason);
        },
        Qt::QueuedConnection);
}

void MqttClient::attempt()
{
    m_retry.stop();
    if (isNumericAddress(m_config.host)) {
        connectTo(m_config.host);
        return;
    }
    // libmosquitto looks the name up inside its connect, and a resolver that does not answer
    // would hold every device's polling for as long: the name is looked up off this thread.
    auto lookUp = std::make_shared<LookUp>();
    lookUp->client = this;
    m_lookUp = lookUp;
    try {
        std::thread([lookUp, name = m_config.host.toStdString()] {
            // Not a structured binding: clang 14 cannot capture one.
            const std::pair<QString, QString> found = lookUpNumeric(name);
            const std::lock_guard lock(lookUp->mutex);
            if (MqttClient *client = lookUp->client) {
                QMetaObject::invokeMethod(
                    client,
                    [client, lookUp, found] {
                        client->onLookedUp(lookUp, found.first, found.second);
                    },
                    Qt::QueuedConnection);
            }
        }).detach();
    } catch (const std::system_error &error) {
        m_lookUp.reset();
        lose(QStringLiteral("cannot look up '%1': %2")
                 .arg(m_config.host, QString::fromLocal8Bit(error.what())));
    }
}

void MqttClient::onLookedUp(const std::shared_ptr<LookUp> &lookUp, const QString &address,
                            const QString &error)
{
    if (lookUp != m_lookUp)
        return;
    m_lookUp.reset();
    if (address.isEmpty()) {
        lose(QStringLiteral("cannot look up '%1': %2").arg(m_config.host, error));
        return;
    }
    // TLS checks the broker's certificate against the name it was asked for.
    connectTo(m_config.tls ? m_config.host : address);
}

void MqttClient::connectTo(const QString &address)
{
    dropHandle();
    m_lost = false;
    m_takenOver = false;
    m_lostReason.clear();
    auto handle = std::make_unique<Handle>();
    handle->mosq = mosquitto_new(m_config.clientId.toUtf8().constData(), true, this);
    if (!handle->mosq) {
        lose(QStringLiteral("cannot make an MQTT client: %1")
                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    mosquitto *mosq = handle->mosq;
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         m_config.v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // Every state change is one small message: none waits for the one before to be acknowledged.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // A wider window than libmosquitto's 20: a slot of polls publishes a hundred messages at once,
    // and one beyond the window waits for an acknowledgement. Not unbounded: libmosquitto walks
    // all its messages on every publish and acknowledgement, and the first connect publishes
    // tens of thousands (bench/README.md).
    mosquitto_max_inflight_messages_set(mosq, kWindow);
    // The v5 callbacks serve 3.1.1 as well, without properties.
    mosquitto_connect_v5_callback_set(mosq, &MqttClient::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq, &MqttClient::onDisconnect);
    mosquitto_message_v5_callback_set(mosq, &MqttClient::onMessage);
    mosquitto_publish_callback_set(mosq, &MqttClient::onPublish);
    const Will will = m_willSource ? m_willSource() : Will{m_willTopic};
    int rc = MOSQ_ERR_SUCCESS;
    if (m_config.v5) {
        Properties properties;
        rc = addProperties(&properties.list, m_willProperties);
        if (rc == MOSQ_ERR_SUCCESS && m_willDelay.count() > 0)
            rc = mosquitto_property_add_int32(&properties.list, MQTT_PROP_WILL_DELAY_INTERVAL,
                                              std::uint32_t(m_willDelay.count()));
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_will_set_v5(mosq, will.topic.constData(), int(will.payload.size()),
                                       will.payload.constData(), 1, will.retain, properties.list);
        // Taken over by the call on success.
        if (rc == MOSQ_ERR_SUCCESS)
            properties.list = nullptr;
    } else {
        rc = mosquitto_will_set(mosq, will.topic.constData(), int(will.payload.size()),
                                will.payload.constData(), 1, will.retain);
    }
    if (rc == MOSQ_ERR_SUCCESS && !m_config.username.isEmpty()) {
        rc = mosquitto_username_pw_set(mosq, m_config.username.toUtf8().constData(),
                                       m_config.hasPassword ? m_config.password.c_str() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && m_config.tls) {
        const QByteArray cafile = m_config.cafile.toLocal8Bit();
        const QByteArray certfile = m_config.certfile.toLocal8Bit();
        const QByteArray keyfile = m_config.keyfile.toLocal8Bit();
        rc = mosquitto_tls_set(mosq, cafile.isEmpty() ? nullptr : cafile.constData(),
                               cafile.isEmpty() ? "/etc/ssl/certs" : nullptr,
                               certfile.isEmpty() ? nullptr : certfile.constData(),
                               keyfile.isEmpty() ? nullptr : keyfile.constData(), nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(QStringLiteral("cannot set up the MQTT client: %1").arg(callError(rc)));
        return;
    }
    m_handle = std::move(handle);
    // Not mosquitto_connect_bind_v5: it connects blocking, and a broker that does not answer
    // would hold the loop for minutes. The version comes from the option above; no connect
    // properties are needed (the session ends with its connection, the will delay is the will's).
    rc = mosquitto_connect_async(mosq, address.toUtf8().constData(), m_config.port,
                                 m_config.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(callError(rc));
        return;
    }
    const int fd = mosquitto_socket(mosq);
    m_readable.setSocket(fd);
    m_writable.setSocket(fd);
    m_readable.setEnabled(true);
    // A connect under way shows as writable once it is done: watched whatever libmosquitto says.
    m_writable.setEnabled(true);
    m_misc.start();
    m_connectTimeout.start();
}

void MqttClient::afterCall(int rc)
{
    if (!m_handle)
        return;
    // A call made from one of libmosquitto's callbacks: the handle must outlive the loop call
    // that runs it, whose own afterCall ends the connection.
    if (m_inLibrary > 0) {
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) {
            if (m_lostReason.isEmpty())
                m_lostReason = callError(rc);
            m_lost = true;
        }
        return;
    }
    if (m_stopping && m_stopMid == -1) {
        finishStop();
        return;
    }
    if (m_lost || (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING)) {
        lose(!m_lostReason.isEmpty() ? m_lostReason : callError(rc));
        return;
    }
    syncWrite();
}

void MqttClient::syncWrite()
{
    if (m_handle && mosquitto_socket(m_handle->mosq) >= 0)
        m_writable.setEnabled(mosquitto_want_write(m_handle->mosq));
}

void MqttClient::dropHandle()
{
    clearQueue();
    m_holding = false;
    // The notifiers let go of the descriptor before libmosquitto closes it.
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    m_misc.stop();
    m_connectTimeout.stop();
    m_handle.reset();
}

void MqttClient::lose(const QString &reason)
{
    const bool wasConnected = m_connected;
    m_connected = false;
    dropHandle();
    if (m_stopping) {
        finishStop();
        return;
    }
    // Another client with this id takes the session: 0x8E under MQTT 5; under 3.1.1 only the
    // broker ending good connections at once, again and again.
    bool clash = m_takenOver;
    if (wasConnected && !clash) {
        const bool shortLived = m_connectedFor.isValid() &&
                                m_connectedFor.elapsed() < qint64(kShortLived.count()) * 1000;
        m_shortLived = shortLived ? m_shortLived + 1 : 0;
        clash = m_shortLived >= kShortLivedClash;
    }
    QString why = reason;
    std::chrono::seconds delay;
    if (clash) {
        why = m_takenOver ? QStringLiteral("another client connected with the client id '%1' and "
                                           "the broker gave it the session")
                          : QStringLiteral("the broker ended %1 connections in a row right after "
                                           "accepting them: another client may be using the "
                                           "client id '%2'")
                                .arg(m_shortLived)
                                .arg(m_config.clientId);
        if (m_takenOver)
            why = why.arg(m_config.clientId);
        delay = m_nextClashDelay;
        m_nextClashDelay = std::min(m_nextClashDelay * 2, kClashLastRetry);
        m_shortLived = 0;
        m_nextDelay = kFirstRetry;
    } else {
        if (wasConnected)
            m_nextDelay = kFirstRetry;
        delay = m_nextDelay;
        m_nextDelay = std::min(m_nextDelay * 2, kLastRetry);
    }
    m_retry.start(delay);
    emit disconnected(why, wasConnected, delay);
}

void MqttClient::holdWrites()
{
    // libmosquitto writes every message at once, each its own segment on the wire: held back
    // until this pass of the event loop is done, the messages of a pass go out together, which
    // costs the broker and this process one delivery in place of many.
    if (m_holding)
        return;
    const int fd = mosquitto_socket(m_handle->mosq);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0)
        return;
    m_holding = true;
    QMetaObject::invokeMethod(this, &MqttClient::releaseWrites, Qt::QueuedConnection);
}

void MqttClient::releaseWrites()
{
    if (!m_holding)
        return;
    m_holding = false;
    const int off = 0;
    if (m_handle && mosquitto_socket(m_handle->mosq) >= 0)
        ::setsockopt(mosquitto_socket(m_handle->mosq), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

void MqttClient::publish(const QByteArray &topic, const QByteArray &payload, bool retain,
                         const MessageProperties &properties, int qos)
{
    if (!m_connected || m_stopping || m_lost)
        return;
    enqueue(Waiting{topic, payload, retain, properties, qos}, 0);
}

void MqttClient::publishBulk(const QByteArray &topic, const QByteArray &payload)
{
    if (!m_connected || m_stopping)
        return;
    enqueue(Waiting{topic, payload, true, {}, 1}, 1);
}

void MqttClient::enqueue(Waiting message, int queueIndex)
{
    // A retained message is the topic's state: one still waiting is replaced by the newer one,
    // which keeps its place. One with properties is an answer to somebody: never replaced.
    const bool replaceable = message.retain && message.properties == MessageProperties();
    // Nothing waiting and room in the window, as almost always: handed over at once.
    if (queueIndex == 0 && m_queue[0].empty() && m_queue[1].empty() && m_handle && m_connected &&
        m_inFlight < m_window) {
        handOver(message);
        return;
    }
    if (replaceable) {
        if (Waiting *waiting = m_retained.value(message.topic)) {
            waiting->payload = std::move(message.payload);
            return;
        }
    }
    std::deque<Waiting> &queue = m_queue[queueIndex];
    queue.push_back(std::move(message));
    if (replaceable)
        m_retained.insert(queue.back().topic, &queue.back());
    feed();
}

int MqttClient::send(const Waiting &message, int *mid)
{
    if (!m_config.v5)
        return mosquitto_publish(m_handle->mosq, mid, message.topic.constData(),
                                 int(message.payload.size()), message.payload.constData(),
                                 message.qos, message.retain);
    Properties list;
    if (message.properties != MessageProperties()) {
        if (const int rc = addProperties(&list.list, message.properties); rc != MOSQ_ERR_SUCCESS)
            return rc;
    }
    return mosquitto_publish_v5(m_handle->mosq, mid, message.topic.constData(),
                                int(message.payload.size()), message.payload.constData(),
                                message.qos, message.retain, list.list);
}

void MqttClient::feed()
{
    while (m_handle && m_connected && m_inFlight < m_window) {
        std::deque<Waiting> &queue = !m_queue[0].empty() ? m_queue[0] : m_queue[1];
        if (queue.empty())
            return;
        const Waiting message = std::move(queue.front());
        if (m_retained.value(message.topic) == &queue.front())
            m_retained.remove(message.topic);
        queue.pop_front();
        handOver(message);
    }
}

void MqttClient::handOver(const Waiting &message)
{
    holdWrites();
    int mid = -1;
    const int rc = send(message, &mid);
    if (rc == MOSQ_ERR_SUCCESS)
        ++m_inFlight;
    if (m_stopping && m_stopMid == -2 && message.topic == m_stopTopic)
        m_stopMid = rc == MOSQ_ERR_SUCCESS ? mid : -1;
    afterCall(rc);
    // A full window goes out now, not at the end of the pass: the acknowledgements that make
    // room for the rest come back the sooner.
    if (m_inFlight >= m_window)
        releaseWrites();
}

void MqttClient::dropWaiting()
{
    m_retained.clear();
    m_queue[0].clear();
    m_queue[1].clear();
}

void MqttClient::clearQueue()
{
    dropWaiting();
    m_inFlight = 0;
}

namespace {

// libmosquitto takes a list of topics as char pointers.
std::vector<char *> topicPointers(const std::vector<QByteArray> &topics)
{
    std::vector<char *> pointers;
    pointers.reserve(topics.size());
    for (const QByteArray &topic : topics)
        pointers.push_back(const_cast<char *>(topic.constData()));
    return pointers;
}

} // namespace

void MqttClient::subscribe(const std::vector<QByteArray> &topics)
{
    if (!m_connected || m_lost || topics.empty())
        return;
    const std::vector<char *> pointers = topicPointers(topics);
    afterCall(mosquitto_subscribe_multiple(m_handle->mosq, nullptr, int(pointers.size()),
                                           pointers.data(), 1, 0, nullptr));
}

void MqttClient::unsubscribe(const std::vector<QByteArray> &topics)
{
    if (!m_connected || m_lost || topics.empty())
        return;
    const std::vector<char *> pointers = topicPointers(topics);
    afterCall(mosquitto_unsubscribe_multiple(m_handle->mosq, nullptr, int(pointers.size()),
                                             pointers.data(), nullptr));
}

void MqttClient::stop(const QByteArray &topic, const QByteArray &payload,
                      std::chrono::milliseconds deadline, const MessageProperties &properties,
                      bool retain)
{
    // No last word (an empty topic): a clean disconnect at once.
    if (m_stopping)
        return;
    m_retry.stop();
    if (m_lookUp) {
        const std::lock_guard lock(m_lookUp->mutex);
        m_lookUp->client = nullptr;
        m_lookUp.reset();
    }
    if (!m_connected) {
        dropHandle();
        QTimer::singleShot(0, this, &MqttClient::stopped);
        return;
    }
    if (topic.isEmpty()) {
        m_stopping = true;
        m_stopMid = -1;
        QTimer::singleShot(0, this, &MqttClient::finishStop);
        return;
    }
    // Discovery not yet sent waits for the next start; the last word goes after the live
    // messages waiting, and the stop ends once the broker has it.
    for (const Waiting &bulk : m_queue[1]) {
        if (m_retained.value(bulk.topic) == &bulk)
            m_retained.remove(bulk.topic);
    }
    m_queue[1].clear();
    m_stopping = true;
    m_stopTopic = topic;
    m_stopMid = -2;
    m_stopDeadline.start(deadline);
    enqueue(Waiting{topic, payload, retain, properties, 1}, 0);
}

void MqttClient::finishStop()
{
    m_stopDeadline.stop();
    releaseWrites();
    if (m_handle && m_connected) {
        // A clean disconnect: the broker drops the will instead of publishing it.
        mosquitto_disconnect(m_handle->mosq);
        for (int i = 0; i < 8 && mosquitto_want_write(m_handle->mosq); ++i) {
            if (mosquitto_loop_write(m_handle->mosq, 1) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    m_connected = false;
    const bool wasStopping = m_stopping;
    m_stopping = false;
    m_stopMid = -1;
    dropHandle();
    if (wasStopping)
        emit stopped();
}

void MqttClient::onConnect(mosquitto *, void *self, int rc, int, const mqtt5__property *properties)
{
    auto *client = static_cast<MqttClient *>(self);
    if (rc != 0) {
        client->m_lost = true;
        client->m_lostReason = libraryText(client->m_config.v5 ? mosquitto_reason_string(rc)
                                                               : mosquitto_connack_string(rc));
        return;
    }
    // An MQTT 5 broker says how many unacknowledged messages it takes (mosquitto: 20 unless
    // max_inflight_messages says otherwise). Beyond that libmosquitto would keep the rest in a
    // queue of its own, which it walks on every publish and acknowledgement; ours is cheaper.
    client->m_window = kWindow;
    std::uint16_t receiveMaximum = 0;
    if (properties &&
        mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum,
                                      false) &&
        receiveMaximum > 0)
        client->m_window = std::min<int>(kWindow, receiveMaximum);
    client->m_connectTimeout.stop();
    client->m_connected = true;
    client->m_nextDelay = kFirstRetry;
    client->m_connectedFor.start();
    client->m_heard.start();
    emit client->connected();
}

void MqttClient::onDisconnect(mosquitto *, void *self, int rc, const mqtt5__property *)
{
    auto *client = static_cast<MqttClient *>(self);
    client->m_lost = true;
    if (rc == MQTT_RC_SESSION_TAKEN_OVER)
        client->m_takenOver = true;
    // A reason code of the broker's DISCONNECT (MQTT 5) is above libmosquitto's own codes.
    if (client->m_lostReason.isEmpty() && rc >= 0x80)
        client->m_lostReason = QStringLiteral("the broker ended the connection: %1")
                                   .arg(libraryText(mosquitto_reason_string(rc)));
    if (client->m_lostReason.isEmpty())
        client->m_lostReason = rc == 0 ? QStringLiteral("disconnected")
                                       : QStringLiteral("the connection was lost (%1)")
                                             .arg(libraryText(mosquitto_strerror(rc)));
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message,
                           const mqtt5__property *properties)
{
    auto *client = static_cast<MqttClient *>(self);
    // Nothing more is taken from a connection that is being ended.
    if (client->m_lost)
        return;
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    emit client->messageReceived(QByteArray(message->topic), payload, message->retain,
                                 readProperties(properties));
}

void MqttClient::onPublish(mosquitto *, void *self, int mid)
{
    auto *client = static_cast<MqttClient *>(self);
    client->m_inFlight = std::max(0, client->m_inFlight - 1);
    if (client->m_stopping && mid == client->m_stopMid)
        client->m_stopMid = -1;
}

} // namespace karvex::bridge
