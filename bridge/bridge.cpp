// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "bridge.h"

#include "homeassistant.h"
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
    // Static, so that a reload with as many devices does not repeat the line.
    static bool told = false;
    constexpr rlim_t kOwn = MetricsServer::Limits{}.connections + 64;
    rlimit limit{};
    const rlim_t needed = rlim_t(devices) + kOwn;
    // A limit that cannot be read is passed over in silence. The soft limit is what counts here,
    // as it is the one at which opening a descriptor fails.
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
    // The signals are connected before anything starts, so no broker or standby event can go
    // unheard. The metrics are the first consumer; startParts may append others, and all are held
    // as plain pointers to parts the bridge owns.
    connect(&m_mqtt, &MqttClient::connected, this, &Bridge::onBrokerConnected);
    connect(&m_mqtt, &MqttClient::disconnected, this, &Bridge::onBrokerDisconnected);
    connect(&m_mqtt, &MqttClient::messageReceived, this, &Bridge::onMessage);
    connect(&m_mqtt, &MqttClient::stopped, this, &Bridge::onStopped);
    connect(&m_standby, &Standby::activeChanged, this, &Bridge::setActive);
    m_consumers.push_back(&m_metrics);
}

Bridge::~Bridge() = default;

void Bridge::start()
{
    // Nothing is caught here: a bad file or an address that cannot be had reaches the caller, and
    // the configuration counts as read only once apply has gone through.
    apply(loadConfig(m_path, m_credentialsDir), true);
    m_metrics.configRead(true);
}

void Bridge::reload()
{
    // Once stop has begun, a reload would make devices again that stop has just removed.
    if (m_stopping)
        return;
    try {
        // The file is read into a separate value first, so a ConfigError leaves m_config and the
        // running devices as they were.
        BridgeConfig next = loadConfig(m_path, m_credentialsDir);
        logLine(QStringLiteral("reload: %1 read").arg(m_path));
        apply(std::move(next), false);
        m_metrics.configRead(true);
    } catch (const ConfigError &error) {
        m_metrics.configRead(false);
        logLine(QStringLiteral("reload: %1; the configuration in use stays")
                    .arg(QString::fromUtf8(error.what())));
    }
}

// Moves the bridge from m_config to next. Both are needed side by side for most of the way, to
// find what changed and which retained topics go, so m_config and m_topics are replaced only after
// the devices are done. The metrics come first because at the first start their failure must end
// it before any device is made.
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
            // m_config then records the address the metrics report instead of the one refused, so
            // a later reload that still asks for the refused one sees a difference and tries
            // again.
            next.metricsListen = m_metrics.address();
        }
    }
    if (initial)
        startParts(next);
    else if (next.modbus != m_config.modbus || next.sparkplug != m_config.sparkplug) {
        // These parts are made only at the first start. Keeping their old settings in next lets
        // m_config go on describing what runs, and the next reload compares with that.
        logLine(QStringLiteral("reload: [modbus] and [sparkplug] change at the next start"));
        next.modbus = m_config.modbus;
        next.sparkplug = m_config.sparkplug;
    }
    // Compared while m_topics still holds the old topics: bridge discovery kept under a topic that
    // the new configuration no longer uses is removed from the broker.
    const BridgeTopics nextTopics = bridgeTopics(next);
    if (!initial)
        clearRetained(goneFrom(bridgeRetained(m_topics), bridgeRetained(nextTopics)));
    // startBroker hands these values to the connection when it begins, so a change in one of them
    // takes a new connection; other changes are made on the open one.
    const bool brokerChanged =
        initial || next.mqtt != m_config.mqtt || nextTopics.bridgeState != m_topics.bridgeState ||
        next.standby != m_config.standby || next.instance != m_config.instance;
    // A standby instance has no devices: they are made when it becomes active.
    if (!next.standby.enabled || m_standby.isActive())
        applyDevices(next, nextTopics, initial);
    // Taken before m_config and m_topics are replaced, because the goodbye belongs on the topic of
    // the connection that is still open.
    const QByteArray oldStopTopic = standbyOn() ? m_standby.stopTopic() : m_topics.bridgeState;
    // Has to come before the move below, which takes the device list out of next.
    checkOpenFiles(next.devices.size());
    m_config = std::move(next);
    m_topics = nextTopics;
    if (standbyOn()) {
        const QByteArray bridgeTopic = m_topics.base + "/bridge/" + m_config.bridgeId.toUtf8();
        // Silent one keep-alive: an active instance stops before its will can hand over.
        m_standby.configure({.state = m_topics.bridgeState,
                             .owner = bridgeTopic + "/owner",
                             .heartbeat = bridgeTopic + "/instance/" + m_config.instance.toUtf8()},
                            m_config.instance,
                            std::chrono::seconds(m_config.mqtt.keepAliveSeconds));
    }
    // Set at each apply, so that a reload which turns standby off also takes the limit back to 0.
    m_mqtt.setSilenceLimit(standbyOn() ? std::chrono::seconds(m_config.mqtt.keepAliveSeconds)
                                       : std::chrono::seconds(0));
    if (initial) {
        startBroker();
    } else if (brokerChanged) {
        // The old connection ends in order, offline on its own topic; the new one follows.
        logLine(QStringLiteral("broker: settings changed; connecting anew"));
        // The restart happens in two steps: stop ends the old connection, and onStopped finds this
        // value and calls startBroker with the new configuration. It is set before stop so that it
        // is in place whenever the signal comes.
        m_afterStop = AfterStop::Restart;
        m_mqtt.stop(oldStopTopic, "offline", kStopDeadline,
                    standbyOn() ? m_standby.identity() : MessageProperties());
    } else if (m_mqtt.isConnected() && m_topics.discovery && mayDrive()) {
        // The connection stays, so goLive will not run: the status topic and the bridge's
        // discovery, which may have changed, are sent from here.
        m_mqtt.subscribe({m_topics.haStatus});
        publishBridgeDiscovery();
    }
}

std::vector<QByteArray> Bridge::bridgeRetained(const BridgeTopics &topics)
{
    // With discovery off the list is empty, so turning it off in a reload makes goneFrom return
    // every topic published before.
    return topics.discovery ? bridgeDiscoveryTopics(topics, topics.discoveryForm)
                            : std::vector<QByteArray>();
}

std::vector<QByteArray> Bridge::goneFrom(const std::vector<QByteArray> &before,
                                         const std::vector<QByteArray> &after)
{
    // Keeps the order of before: {a, b, c} against {b} gives {a, c}.
    std::vector<QByteArray> gone;
    std::copy_if(before.begin(), before.end(), std::back_inserter(gone),
                 [&after](const QByteArray &topic) {
                     return std::find(after.begin(), after.end(), topic) == after.end();
                 });
    return gone;
}

void Bridge::publishBridgeDiscovery()
{
    if (!m_topics.discovery)
        return;
    // A broker may still keep discovery in the other form, from a run configured that way. It is
    // cleared at the first publication only; a change of form in a reload is handled by the
    // comparison in apply.
    if (!m_bridgeFormCleared) {
        m_bridgeFormCleared = true;
        clearRetained(bridgeDiscoveryTopics(m_topics, otherForm(m_topics.discoveryForm)));
    }
    for (const Retained &message : bridgeDiscoveryMessages(m_topics, m_topics.discoveryForm))
        m_mqtt.publish(message.topic, message.payload);
}

// Has to run before applyDevices, since addDevice tells only the consumers already in the list.
// The unique pointers own the parts, and m_consumers borrows them.
void Bridge::startParts(const BridgeConfig &config)
{
    if (!config.modbus.listen.empty())
        m_consumers.push_back((m_modbus = std::make_unique<ModbusServer>(config.modbus)).get());
    if (config.sparkplug.enabled())
        m_consumers.push_back(
            (m_sparkplug = std::make_unique<SparkplugNode>(config.sparkplug, config.mqtt)).get());
}

// Brings m_devices in line with next. Unchanged devices are struck from wanted and run on; changed
// ones are taken down and made anew, never altered in place. With A and B running and a file
// holding A as before, B changed and C new, A is left alone, B is removed, and then B and C are
// made.
void Bridge::applyDevices(const BridgeConfig &next, const BridgeTopics &nextTopics, bool initial)
{
    std::map<QByteArray, const DeviceConfig *> wanted;
    // The map points into next.devices, which must not change during this call. Of two devices
    // with the same name, emplace keeps the first.
    for (const DeviceConfig &device : next.devices)
        wanted.emplace(device.name.toUtf8(), &device);

    // Topics hold for all devices, so a change in them makes every device anew, even one whose own
    // settings are the same.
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
        clearRetained(goneFrom(before, after));
        m_mqtt.unsubscribe(it->second.mqtt->topics().commandFilters);
        logLine(QString::fromUtf8(it->first) + (found != wanted.end()
                                                    ? QStringLiteral(": changed")
                                                    : QStringLiteral(": removed")));
        if (found != wanted.end())
            changed.insert(it->first);
        // Both old and the command filters live inside this entry, so everything above has to use
        // them before the device goes. The erase that follows gives the next valid iterator.
        removeDevice(it->second);
        it = m_devices.erase(it);
    }

    // A first start spreads the devices evenly over the slots of their interval; a device added
    // later goes into any slot.
    std::size_t index = 0;
    for (const auto &[name, config] : wanted) {
        const qint64 slotCount =
            std::max<qint64>(1, config->intervalMs / PollScheduler::kSlot.count());
        // With 4 devices and an interval of 20 slots, the first start gives slots 0, 5, 10 and 15.
        // An interval shorter than a slot still counts as one slot.
        const qint64 slot = initial ? qint64(index++) * slotCount / qint64(wanted.size())
                                    : QRandomGenerator::global()->bounded(slotCount);
        if (!initial && !changed.contains(name))
            logLine(QString::fromUtf8(name) + QStringLiteral(": added"));
        BridgedDevice *device = addDevice(*config, nextTopics);
        // The callback holds a plain pointer, which is valid because removeDevice takes the device
        // out of m_polls before deleting it. Whether this instance may drive is asked at each
        // poll, as it can change between two.
        m_polls.add(device, config->intervalMs, slot, [this, device] {
            if (mayDrive())
                device->poll();
        });
    }
}

BridgedDevice *Bridge::addDevice(const DeviceConfig &config, const BridgeTopics &topics)
{
    Bridged bridged;
    bridged.device = std::make_unique<BridgedDevice>(config, this);
    bridged.mqtt = std::make_unique<MqttDevice>(*bridged.device, topics, m_mqtt);
    // The references stay good after the move below: only the unique pointers move into the map,
    // not the objects they own.
    BridgedDevice &added = *bridged.device;
    MqttDevice &mqtt = *bridged.mqtt;
    m_devices[config.name.toUtf8()] = std::move(bridged);
    // Consumers are told before open, so they are in place for the first change of the device's
    // state.
    for (Consumer *consumer : m_consumers)
        consumer->deviceAdded(added);
    added.open();
    // Without a broker connection both steps are left out here; goLive does them for each device
    // once connected.
    if (m_mqtt.isConnected()) {
        m_mqtt.subscribe(mqtt.topics().commandFilters);
        mqtt.publishAll();
    }
    return &added;
}

void Bridge::removeDevice(Bridged &bridged)
{
    // Polling ends first, so that no callback meets a deleted device. The map entry stays behind
    // with empty pointers, and the callers erase it, which lets them call this while they walk
    // through the map.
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

void Bridge::startBroker()
{
    // Reads m_config and m_topics, so both must be up to date before the call. The delay of the
    // will and the identity apply only with standby on.
    m_mqtt.start(m_config.mqtt, m_topics.bridgeState,
                 standbyOn() ? std::chrono::seconds(m_config.standby.willDelaySeconds)
                             : std::chrono::seconds(0),
                 standbyOn() ? m_standby.identity() : MessageProperties());
}

bool Bridge::mayDrive()
{
    return !standbyOn() || m_standby.mayDrive();
}

void Bridge::setActive(bool active)
{
    if (m_stopping)
        return;
    if (active) {
        logLine(QStringLiteral("standby: instance %1 is active").arg(m_config.instance));
        // Each device subscribes and publishes as it is made.
        applyDevices(m_config, m_topics, true);
        if (m_topics.discovery)
            m_mqtt.subscribe({m_topics.haStatus});
        m_mqtt.publish(m_topics.bridgeState, "online");
        return;
    }
    logLine(
        QStringLiteral("standby: instance %1 stands by; devices let go of").arg(m_config.instance));
    // Retained topics are neither cleared nor set offline here: they now belong to the instance
    // that takes over, and clearing them would drop its entities from Home Assistant.
    for (auto &[name, bridged] : m_devices) {
        m_mqtt.unsubscribe(bridged.mqtt->topics().commandFilters);
        removeDevice(bridged);
    }
    m_devices.clear();
    if (m_topics.discovery)
        m_mqtt.unsubscribe({m_topics.haStatus});
}

void Bridge::onBrokerConnected()
{
    logLine(QStringLiteral("broker: connected to %1").arg(m_mqtt.brokerName()));
    m_metrics.setBrokerUp(true);
    // With standby on, a connection alone does not make this instance drive: Standby decides, and
    // its activeChanged signal leads to setActive.
    if (standbyOn())
        m_standby.connected();
    else
        goLive();
}

// Runs at each connection without standby, so subscriptions and states are renewed after a loss
// too. The bridge says it is online last, after the devices have published.
void Bridge::goLive()
{
    if (m_topics.discovery)
        m_mqtt.subscribe({m_topics.haStatus});
    publishBridgeDiscovery();
    for (const auto &[name, bridged] : m_devices) {
        m_mqtt.subscribe(bridged.mqtt->topics().commandFilters);
        bridged.mqtt->publishAll();
    }
    m_mqtt.publish(m_topics.bridgeState, "online");
}

void Bridge::onBrokerDisconnected(const QString &reason, bool wasConnected,
                                  std::chrono::seconds retryIn)
{
    // The devices are kept and nothing is started here; the next attempt is the client's own, and
    // retryIn is only reported.
    m_metrics.setBrokerUp(false);
    if (standbyOn())
        m_standby.disconnected();
    logLine(QStringLiteral("broker: %1 %2: %3; trying again in %4 s")
                .arg(wasConnected ? QStringLiteral("connection lost to")
                                  : QStringLiteral("cannot connect to"),
                     m_mqtt.brokerName(), reason)
                .arg(retryIn.count()));
}

void Bridge::onMessage(const QByteArray &topic, const QByteArray &payload, bool retained,
                       const MessageProperties &properties)
{
    // Standby sees each message first, even on an instance that is not active, as it needs them to
    // learn when to take over.
    if (standbyOn() && m_standby.take(topic, payload, properties))
        return;
    // Commands and Home Assistant's birth are the active instance's only.
    if (!mayDrive())
        return;
    if (topic == m_topics.haStatus) {
        // A retained "online" is one Home Assistant said before this connection, which has just
        // published everything anyway.
        if (payload == "online" && !retained && m_topics.discovery) {
            logLine(QStringLiteral("Home Assistant is online: discovery published again"));
            publishBridgeDiscovery();
            for (const auto &[name, bridged] : m_devices)
                bridged.mqtt->publishDiscovery();
        }
        return;
    }
    const QByteArray prefix = m_topics.base + '/';
    if (!topic.startsWith(prefix))
        return;
    // For base "site" and topic "site/hall/output/set", rest is "hall/output/set", the device is
    // "hall" and its command gets "output/set". The views point into topic and hold no copy of
    // their own.
    const QByteArrayView rest = QByteArrayView(topic).sliced(prefix.size());
    const qsizetype slash = rest.indexOf('/');
    if (slash < 0)
        return;
    const auto found = m_devices.find(rest.first(slash).toByteArray());
    // A message for a name not in the map, such as one arriving just after its device was removed,
    // is dropped.
    if (found != m_devices.end())
        found->second.mqtt->command(rest.sliced(slash + 1), topic, payload, retained, properties);
}

void Bridge::stop()
{
    if (m_stopping)
        return;
    // Set before all else: from here on reload and setActive do nothing, and onStopped starts no
    // new connection.
    m_stopping = true;
    logLine(QStringLiteral("stopping"));
    // The states still waiting are newer than those the broker keeps, but every device is about
    // to be offline: the stop does not wait for them.
    m_mqtt.dropWaiting();
    // Decided once, before the parts are taken down, and used again for the bridge's own topic
    // below. The waiting messages are dropped earlier, so the "offline" ones that follow are not
    // lost with them.
    const bool active = !standbyOn() || m_standby.isActive();
    if (m_mqtt.isConnected() && active) {
        for (const auto &[name, bridged] : m_devices)
            m_mqtt.publish(bridged.mqtt->topics().availability, "offline");
    }
    // Consumers hear of the stop while all devices still exist, and then of each removal.
    for (Consumer *consumer : m_consumers)
        consumer->stopping();
    for (auto &[name, bridged] : m_devices)
        removeDevice(bridged);
    m_devices.clear();
    // Replaces a Restart that may still be pending from a reload, so a stop during a change of
    // broker settings ends in finished.
    m_afterStop = AfterStop::Finish;
    // A standby says nothing: the bridge's state is the active instance's.
    m_mqtt.stop(active ? m_topics.bridgeState : QByteArray(), "offline", kStopDeadline,
                standbyOn() ? m_standby.identity() : MessageProperties());
}

void Bridge::onStopped()
{
    m_metrics.setBrokerUp(false);
    // The exchange resets the value, so a further stopped signal neither restarts the broker nor
    // emits finished a second time.
    const AfterStop next = std::exchange(m_afterStop, AfterStop::Nothing);
    if (next == AfterStop::Restart && !m_stopping) {
        if (standbyOn())
            m_standby.disconnected();
        startBroker();
    } else if (next == AfterStop::Finish) {
        logLine(QStringLiteral("stopped"));
        emit finished();
    }
}

} // namespace karvex::bridge
