// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "mqttclient.h"

#include <QMetaObject>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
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
        afterCall(mosquitto_loop_read(m_handle->mosq, 1));
        // The acknowledgements just read make room for more.
        feed();
    });
    connect(&m_writable, &QSocketNotifier::activated, this, [this] {
        if (m_handle)
            afterCall(mosquitto_loop_write(m_handle->mosq, 1));
    });
    m_misc.setInterval(std::chrono::seconds(1));
    connect(&m_misc, &QTimer::timeout, this, [this] {
        if (m_handle)
            afterCall(mosquitto_loop_misc(m_handle->mosq));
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

void MqttClient::start(const MqttConfig &config, const QByteArray &willTopic)
{
    dropHandle();
    m_connected = false;
    m_stopping = false;
    m_config = config;
    m_willTopic = willTopic;
    m_nextDelay = kFirstRetry;
    attempt();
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
    m_lostReason.clear();
    auto handle = std::make_unique<Handle>();
    handle->mosq = mosquitto_new(m_config.clientId.toUtf8().constData(), true, this);
    if (!handle->mosq) {
        lose(QStringLiteral("cannot make an MQTT client: %1")
                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    mosquitto *mosq = handle->mosq;
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Every state change is one small message: none waits for the one before to be acknowledged.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // A wider window than libmosquitto's 20: a slot of polls publishes a hundred messages at once,
    // and one beyond the window waits for an acknowledgement. Not unbounded: libmosquitto walks
    // all its messages on every publish and acknowledgement, and the first connect publishes
    // tens of thousands (bench/README.md).
    mosquitto_max_inflight_messages_set(mosq, kWindow);
    mosquitto_connect_callback_set(mosq, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(mosq, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(mosq, &MqttClient::onMessage);
    mosquitto_publish_callback_set(mosq, &MqttClient::onPublish);
    static constexpr char kOffline[] = "offline";
    int rc = mosquitto_will_set(mosq, m_willTopic.constData(), int(sizeof kOffline - 1), kOffline,
                                1, true);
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
    rc = mosquitto_connect_async(mosq, address.toUtf8().constData(), m_config.port,
                                 kKeepAliveSeconds);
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
    if (wasConnected)
        m_nextDelay = kFirstRetry;
    const std::chrono::seconds delay = m_nextDelay;
    m_nextDelay = std::min(m_nextDelay * 2, kLastRetry);
    m_retry.start(delay);
    emit disconnected(reason, wasConnected, delay);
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
                         Priority priority)
{
    if (!m_connected || m_stopping)
        return;
    if (retain) {
        if (Waiting *waiting = m_retained.value(topic)) {
            // Still waiting: the newer state takes its place in the queue.
            waiting->payload = payload;
            return;
        }
    }
    std::deque<Waiting> &queue = m_queue[priority == Priority::Live ? 0 : 1];
    queue.push_back(Waiting{topic, payload, retain});
    if (retain)
        m_retained.insert(topic, &queue.back());
    feed();
}

void MqttClient::feed()
{
    while (m_handle && m_connected && m_inFlight < kWindow) {
        std::deque<Waiting> &queue = !m_queue[0].empty() ? m_queue[0] : m_queue[1];
        if (queue.empty())
            return;
        if (queue.front().retain)
            m_retained.remove(queue.front().topic);
        const Waiting message = std::move(queue.front());
        queue.pop_front();
        const QByteArray &topic = message.topic;
        holdWrites();
        int mid = -1;
        const int rc =
            mosquitto_publish(m_handle->mosq, &mid, topic.constData(), int(message.payload.size()),
                              message.payload.constData(), 1, message.retain);
        if (rc == MOSQ_ERR_SUCCESS)
            ++m_inFlight;
        if (m_stopping && m_stopMid == -2 && topic == m_stopTopic)
            m_stopMid = rc == MOSQ_ERR_SUCCESS ? mid : -1;
        afterCall(rc);
    }
    // A full window goes out now, not at the end of the pass: the acknowledgements that make
    // room for the rest come back the sooner.
    if (m_inFlight >= kWindow)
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
    m_retained.clear();
    m_queue[0].clear();
    m_queue[1].clear();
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
    if (!m_connected || topics.empty())
        return;
    const std::vector<char *> pointers = topicPointers(topics);
    afterCall(mosquitto_subscribe_multiple(m_handle->mosq, nullptr, int(pointers.size()),
                                           pointers.data(), 1, 0, nullptr));
}

void MqttClient::unsubscribe(const std::vector<QByteArray> &topics)
{
    if (!m_connected || topics.empty())
        return;
    const std::vector<char *> pointers = topicPointers(topics);
    afterCall(mosquitto_unsubscribe_multiple(m_handle->mosq, nullptr, int(pointers.size()),
                                             pointers.data(), nullptr));
}

void MqttClient::stop(const QByteArray &topic, const QByteArray &payload,
                      std::chrono::milliseconds deadline)
{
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
    // Discovery not yet sent waits for the next start.
    for (const Waiting &bulk : std::exchange(m_queue[1], {})) {
        if (bulk.retain)
            m_retained.remove(bulk.topic);
    }
    publish(topic, payload, true);
    m_stopping = true;
    m_stopTopic = topic;
    m_stopMid = -2;
    m_stopDeadline.start(deadline);
    feed();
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

void MqttClient::onConnect(mosquitto *, void *self, int rc)
{
    auto *client = static_cast<MqttClient *>(self);
    if (rc != 0) {
        client->m_lost = true;
        client->m_lostReason = libraryText(mosquitto_connack_string(rc));
        return;
    }
    client->m_connectTimeout.stop();
    client->m_connected = true;
    client->m_nextDelay = kFirstRetry;
    emit client->connected();
}

void MqttClient::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *client = static_cast<MqttClient *>(self);
    client->m_lost = true;
    if (client->m_lostReason.isEmpty())
        client->m_lostReason = rc == 0 ? QStringLiteral("disconnected")
                                       : QStringLiteral("the connection was lost (%1)")
                                             .arg(libraryText(mosquitto_strerror(rc)));
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *client = static_cast<MqttClient *>(self);
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    emit client->messageReceived(QByteArray(message->topic), payload, message->retain);
}

void MqttClient::onPublish(mosquitto *, void *self, int mid)
{
    auto *client = static_cast<MqttClient *>(self);
    client->m_inFlight = std::max(0, client->m_inFlight - 1);
    if (client->m_stopping && mid == client->m_stopMid)
        client->m_stopMid = -1;
}

} // namespace karvex::bridge
