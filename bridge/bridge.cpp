// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "bridge.h"

#include "log.h"

#include <QRandomGenerator>

#include <sys/resource.h>

#include <algorithm>
#include <set>

namespace karvex::bridge {

namespace {

// Says once, in the life of the process, when the devices need more open files than the limit
// allows: a descriptor a device, the metrics endpoint's connections, and a few of the daemon's own.
void checkOpenFiles(std::size_t devices)
{
    static bool told = false;
    constexpr rlim_t kOwn = MetricsServer::Limits{}.connections + 64;
    rlimit limit{};
    const rlim_t needed = rlim_t(devices) + kOwn;
    if (told || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed)
        return;
    told = true;
    logLine(QStringLiteral("open files: %1 devices need about %2, but the limit is %3 (the hard "
                           "limit, LimitNOFILE= of the unit): devices past it cannot connect")
                .arg(devices)
                .arg(needed)
                .arg(limit.rlim_cur));
}

} // namespace

Bridge::Bridge(QString configPath, QString credentialsDir, QObject *parent)
    : QObject(parent), m_path(std::move(configPath)), m_credentialsDir(std::move(credentialsDir))
{
    connect(&m_mqtt, &MqttClient::connected, this, &Bridge::onBrokerConnected);
    connect(&m_mqtt, &MqttClient::disconnected, this, &Bridge::onBrokerDisconnected);
    connect(&m_mqtt, &MqttClient::messageReceived, this, &Bridge::onMessage);
    connect(&m_mqtt, &MqttClient::stopped, this, &Bridge::onStopped);
    m_consumers.push_back(&m_metrics);
}

Bridge::~Bridge() = default;

void Bridge::start()
{
    apply(loadConfig(m_path, m_credentialsDir), true);
}

void Bridge::reload()
{
    if (m_stopping)
        return;
    try {
        BridgeConfig next = loadConfig(m_path, m_credentialsDir);
        logLine(QStringLiteral("reload: %1 read").arg(m_path));
        apply(std::move(next), false);
    } catch (const ConfigError &error) {
        logLine(QStringLiteral("reload: %1; the configuration in use stays")
                    .arg(QString::fromUtf8(error.what())));
    }
}

void Bridge::apply(BridgeConfig next, bool initial)
{
    if (initial || next.metricsListen != m_config.metricsListen) {
        try {
            m_metrics.listen(next.metricsListen);
            if (!initial)
                logLine(next.metricsListen.isEmpty()
                            ? QStringLiteral("metrics: no longer served")
                            : QStringLiteral("metrics: served on %1").arg(next.metricsListen));
        } catch (const std::runtime_error &error) {
            if (initial)
                throw;
            logLine(QStringLiteral("metrics: %1; still served as before")
                        .arg(QString::fromUtf8(error.what())));
            next.metricsListen = m_metrics.address();
        }
    }
    const BridgeTopics nextTopics = bridgeTopics(next);
    const bool brokerChanged =
        initial || next.mqtt != m_config.mqtt || nextTopics.bridgeState != m_topics.bridgeState;
    applyDevices(next, nextTopics, initial);
    checkOpenFiles(next.devices.size());
    const QByteArray oldBridgeState = m_topics.bridgeState;
    m_config = std::move(next);
    m_topics = nextTopics;
    if (initial) {
        m_mqtt.start(m_config.mqtt, m_topics.bridgeState);
    } else if (brokerChanged) {
        // The old connection ends in order, offline on its own topic; the new one follows.
        logLine(QStringLiteral("broker: settings changed; connecting anew"));
        m_afterStop = AfterStop::Restart;
        m_mqtt.stop(oldBridgeState, "offline", kStopDeadline);
    } else if (m_mqtt.isConnected() && m_topics.discovery) {
        m_mqtt.subscribe({m_topics.haStatus});
    }
}

void Bridge::applyDevices(const BridgeConfig &next, const BridgeTopics &nextTopics, bool initial)
{
    std::map<QByteArray, const DeviceConfig *> wanted;
    for (const DeviceConfig &device : next.devices)
        wanted.emplace(device.name.toUtf8(), &device);

    const bool topicsChanged = nextTopics != m_topics;
    std::set<QByteArray> changed;
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        const DeviceConfig &old = it->second.device->config();
        const auto found = wanted.find(it->first);
        if (found != wanted.end() && *found->second == old && !topicsChanged) {
            wanted.erase(found);
            ++it;
            continue;
        }
        // What the device no longer publishes is cleared from the broker's retained store.
        const std::vector<QByteArray> before = retainedTopics(m_topics, old);
        std::vector<QByteArray> after;
        if (found != wanted.end())
            after = retainedTopics(nextTopics, *found->second);
        std::vector<QByteArray> gone;
        std::copy_if(before.begin(), before.end(), std::back_inserter(gone),
                     [&after](const QByteArray &topic) {
                         return std::find(after.begin(), after.end(), topic) == after.end();
                     });
        clearRetained(gone);
        m_mqtt.unsubscribe(it->second.mqtt->topics().commandFilters);
        logLine(QString::fromUtf8(it->first) + (found != wanted.end()
                                                    ? QStringLiteral(": changed")
                                                    : QStringLiteral(": removed")));
        if (found != wanted.end())
            changed.insert(it->first);
        removeDevice(it->second);
        it = m_devices.erase(it);
    }

    // A first start spreads the devices evenly over the slots of their interval; a device added
    // later goes into any slot.
    std::size_t index = 0;
    for (const auto &[name, config] : wanted) {
        const qint64 slotCount =
            std::max<qint64>(1, config->intervalMs / PollScheduler::kSlot.count());
        const qint64 slot = initial ? qint64(index++) * slotCount / qint64(wanted.size())
                                    : QRandomGenerator::global()->bounded(slotCount);
        if (!initial && !changed.contains(name))
            logLine(QString::fromUtf8(name) + QStringLiteral(": added"));
        BridgedDevice *device = addDevice(*config, nextTopics);
        m_polls.add(device, config->intervalMs, slot, [device] { device->poll(); });
    }
}

BridgedDevice *Bridge::addDevice(const DeviceConfig &config, const BridgeTopics &topics)
{
    Bridged bridged;
    bridged.device = std::make_unique<BridgedDevice>(config, this);
    bridged.mqtt = std::make_unique<MqttDevice>(*bridged.device, topics, m_mqtt);
    BridgedDevice &added = *bridged.device;
    MqttDevice &mqtt = *bridged.mqtt;
    m_devices[config.name.toUtf8()] = std::move(bridged);
    for (Consumer *consumer : m_consumers)
        consumer->deviceAdded(added);
    added.open();
    if (m_mqtt.isConnected()) {
        m_mqtt.subscribe(mqtt.topics().commandFilters);
        mqtt.publishAll();
    }
    return &added;
}

void Bridge::removeDevice(Bridged &bridged)
{
    m_polls.remove(bridged.device.get());
    for (Consumer *consumer : m_consumers)
        consumer->deviceRemoved(*bridged.device);
    // The device's listeners go before its model does.
    bridged.mqtt.reset();
    bridged.device.reset();
}

void Bridge::clearRetained(const std::vector<QByteArray> &topics)
{
    // An empty retained message removes the one kept; Home Assistant drops the entity with it.
    for (const QByteArray &topic : topics)
        m_mqtt.publish(topic, QByteArray());
}

void Bridge::onBrokerConnected()
{
    logLine(QStringLiteral("broker: connected to %1").arg(m_mqtt.brokerName()));
    m_metrics.setBrokerUp(true);
    if (m_topics.discovery)
        m_mqtt.subscribe({m_topics.haStatus});
    for (const auto &[name, bridged] : m_devices) {
        m_mqtt.subscribe(bridged.mqtt->topics().commandFilters);
        bridged.mqtt->publishAll();
    }
    m_mqtt.publish(m_topics.bridgeState, "online");
}

void Bridge::onBrokerDisconnected(const QString &reason, bool wasConnected,
                                  std::chrono::seconds retryIn)
{
    m_metrics.setBrokerUp(false);
    logLine(QStringLiteral("broker: %1 %2: %3; trying again in %4 s")
                .arg(wasConnected ? QStringLiteral("connection lost to")
                                  : QStringLiteral("cannot connect to"),
                     m_mqtt.brokerName(), reason)
                .arg(retryIn.count()));
}

void Bridge::onMessage(const QByteArray &topic, const QByteArray &payload, bool retained)
{
    if (topic == m_topics.haStatus) {
        // A retained "online" is one Home Assistant said before this connection, which has just
        // published everything anyway.
        if (payload == "online" && !retained && m_topics.discovery) {
            logLine(QStringLiteral("Home Assistant is online: discovery published again"));
            for (const auto &[name, bridged] : m_devices)
                bridged.mqtt->publishDiscovery();
        }
        return;
    }
    const QByteArray prefix = m_topics.base + '/';
    if (!topic.startsWith(prefix))
        return;
    const QByteArrayView rest = QByteArrayView(topic).sliced(prefix.size());
    const qsizetype slash = rest.indexOf('/');
    if (slash < 0)
        return;
    const auto found = m_devices.find(rest.first(slash).toByteArray());
    if (found != m_devices.end())
        found->second.mqtt->command(rest.sliced(slash + 1), topic, payload, retained);
}

void Bridge::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    logLine(QStringLiteral("stopping"));
    // The states still waiting are newer than those the broker keeps, but every device is about
    // to be offline: the stop does not wait for them.
    m_mqtt.dropWaiting();
    if (m_mqtt.isConnected()) {
        for (const auto &[name, bridged] : m_devices)
            m_mqtt.publish(bridged.mqtt->topics().availability, "offline");
    }
    for (Consumer *consumer : m_consumers)
        consumer->stopping();
    for (auto &[name, bridged] : m_devices)
        removeDevice(bridged);
    m_devices.clear();
    m_afterStop = AfterStop::Finish;
    m_mqtt.stop(m_topics.bridgeState, "offline", kStopDeadline);
}

void Bridge::onStopped()
{
    m_metrics.setBrokerUp(false);
    const AfterStop next = std::exchange(m_afterStop, AfterStop::Nothing);
    if (next == AfterStop::Restart && !m_stopping) {
        m_mqtt.start(m_config.mqtt, m_topics.bridgeState);
    } else if (next == AfterStop::Finish) {
        logLine(QStringLiteral("stopped"));
        emit finished();
    }
}

} // namespace karvex::bridge
