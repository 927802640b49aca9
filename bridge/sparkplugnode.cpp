// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "sparkplugnode.h"

#include "bridgeddevice.h"
#include "channels.h"
#include "guard.h"
#include "log.h"

#include <QDateTime>

namespace karvex::bridge {

namespace sparkplug {

namespace {

// Presents the bridge's devices to an MQTT broker as one Sparkplug B edge node. Free functions
// turn a device model into birth and change metrics, and command metrics into requests;
// SparkplugNode listens to the models and publishes. A new connection brings the subscriptions,
// the node's birth and then the birth of each device that is up. Later changes gather per device
// and leave as one DDATA once the reply is read. Node births, device births, data and device
// deaths share one sequence number, which the node's birth sets back to 0.
std::uint64_t nowMs()
{
    return std::uint64_t(QDateTime::currentMSecsSinceEpoch());
}

std::string indexed(const char *group, std::size_t n)
{
    return std::string(group) + '/' + std::to_string(n);
}

// A value read in this session, or null.
Metric digital(const DeviceModel &model, const DeviceModel::Digital &value, std::string name,
               std::uint64_t alias)
{
    // Model times are microseconds and metric times milliseconds. A negative time is raised to 0
    // first, as it would turn into a huge unsigned number.
    Metric metric{std::move(name),
                  alias,
                  std::uint64_t(std::max<qint64>(0, value.seenUs / 1000)),
                  Boolean,
                  {}};
    // A value last seen before this session began is left null, but the metric is still listed, so
    // that the birth gives its name, alias and type.
    if (value.known && value.seenUs >= model.sessionStartUs())
        metric.value = value.lit;
    return metric;
}

std::optional<std::int32_t> currentOutputs(const DeviceModel &model)
{
    // One output not read in this session is enough to withhold the mask, which would otherwise
    // mix an old bit with fresh ones.
    for (std::size_t n = 0; n < kChannelCount; ++n) {
        if (model.output(n).seenUs < model.sessionStartUs())
            return std::nullopt;
    }
    return model.outputs();
}

} // namespace

// Ties each metric's name to its alias, the device's base plus a fixed index: Outputs/3 gets
// aliasBase + kOutputsIndex + 3. Changes are sent later with the alias alone, so both functions
// must use the same indexes.
std::vector<Metric> birthMetrics(const DeviceModel &model, const DeviceConfig &config,
                                 std::uint64_t aliasBase)
{
    std::vector<Metric> metrics;
    for (std::size_t n = 0; n < kChannelCount; ++n)
        metrics.push_back(
            digital(model, model.input(n), indexed("Inputs", n), aliasBase + kInputsIndex + n));
    for (std::size_t n = 0; n < kChannelCount; ++n)
        metrics.push_back(
            digital(model, model.output(n), indexed("Outputs", n), aliasBase + kOutputsIndex + n));
    Metric mask{"Outputs/Mask", aliasBase + kMaskIndex, nowMs(), UInt32, {}};
    if (const auto outputs = currentOutputs(model))
        mask.value = std::uint64_t(*outputs);
    metrics.push_back(mask);
    for (const unsigned n : config.counters) {
        const DeviceModel::Counter &counter = model.counter(n);
        Metric metric{indexed("Counters", n),
                      aliasBase + kCountersIndex + n,
                      std::uint64_t(std::max<qint64>(0, counter.seenUs / 1000)),
                      UInt64,
                      {}};
        // A counter whose reading is not a number stays null, as does one not read in this
        // session.
        if (counter.known && counter.number && counter.seenUs >= model.sessionStartUs())
            metric.value = counter.value;
        metrics.push_back(metric);
    }
    metrics.push_back(digital(model, model.loadError(), "Load Error", aliasBase + kLoadErrorIndex));
    metrics.push_back({"Status", aliasBase + kStatusIndex,
                       std::uint64_t(std::max<qint64>(0, model.stateSinceUs() / 1000)), String,
                       std::string(stateName(model.state()))});
    return metrics;
}

std::vector<Metric> changeMetrics(const DeviceModel &model, const Change &change,
                                  std::uint64_t aliasBase)
{
    const std::uint64_t at = std::uint64_t(std::max<qint64>(0, change.timeUs / 1000));
    // A number past the last channel counts as the last one, which keeps the index within its
    // group.
    const std::size_t n = std::min<std::size_t>(change.channel.number, kChannelCount - 1);
    switch (change.channel.kind) {
    case ChannelKind::Input:
        return {{{}, aliasBase + kInputsIndex + n, at, Boolean, change.value != 0}};
    case ChannelKind::Output: {
        std::vector<Metric> metrics{
            {{}, aliasBase + kOutputsIndex + n, at, Boolean, change.value != 0}};
        // An output's change alters the mask too, so the mask goes with it. Two outputs changed by
        // one reply bring two mask metrics.
        if (const auto outputs = currentOutputs(model))
            metrics.push_back({{}, aliasBase + kMaskIndex, at, UInt32, std::uint64_t(*outputs)});
        return metrics;
    }
    case ChannelKind::Counter: {
        Metric metric{{}, aliasBase + kCountersIndex + n, at, UInt64, {}};
        // Without a number the metric is sent as null, not as 0.
        if (change.number)
            metric.value = change.value;
        return {metric};
    }
    case ChannelKind::LoadError:
        return {{{}, aliasBase + kLoadErrorIndex, at, Boolean, change.value != 0}};
    case ChannelKind::Session:
    case ChannelKind::Event:
        break;
    }
    // Session and event changes have no metric; the empty list adds nothing to what is pending.
    return {};
}

// Gives nothing for a metric that cannot be written, such as an input or a counter, and for a
// value of the wrong type or range. When a name is present, it decides and the alias is not looked
// at.
std::optional<Request> commandRequest(const Metric &metric, const DeviceConfig &config,
                                      std::uint64_t aliasBase)
{
    // By name, or by the alias of the birth.
    std::optional<std::uint64_t> index;
    if (!metric.name.empty()) {
        if (metric.name == "Outputs/Mask")
            index = kMaskIndex;
        for (std::size_t n = 0; n < kChannelCount; ++n) {
            if (metric.name == indexed("Outputs", n))
                index = kOutputsIndex + n;
        }
    } else if (metric.alias && *metric.alias >= aliasBase &&
               *metric.alias < aliasBase + kAliasStride) {
        // With a base of 1000, alias 1000 + kMaskIndex gives kMaskIndex. An alias from another
        // device's range fails the test above and leaves the index empty.
        index = *metric.alias - aliasBase;
    }
    if (!index)
        return std::nullopt;
    if (*index >= kOutputsIndex && *index < kOutputsIndex + kChannelCount) {
        // Only a Boolean will do here; a value held as the number 1 is refused.
        const bool *on = std::get_if<bool>(&metric.value);
        if (!on)
            return std::nullopt;
        return switchOutput(unsigned(*index - kOutputsIndex), *on, config.password);
    }
    if (*index == kMaskIndex) {
        const auto *mask = std::get_if<std::uint64_t>(&metric.value);
        // Twelve bits at most: 4095 is taken, while 4096 is refused rather than cut down to 0.
        if (!mask || *mask > 0xFFF)
            return std::nullopt;
        return setAllOutputs(config.password, mask_text(std::int32_t(*mask)));
    }
    return std::nullopt;
}

} // namespace sparkplug

using namespace sparkplug;

SparkplugNode::SparkplugNode(SparkplugConfig config, const MqttConfig &broker, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_broker(broker)
{
    // A broker drops a client when another connects under the same id, so this connection needs
    // one of its own.
    m_broker.clientId += QStringLiteral("-sparkplug");
    // The protocol Sparkplug B hosts expect: 3.1.1, a clean session.
    m_broker.v5 = false;
    // A restart of karvexd begins a new run of bdSeq that a host can tell from the last one: the
    // time in seconds, modulo 256. Only two starts within one second, or 256 s apart to the
    // second, begin alike; no state is kept on disk for it.
    m_bdSeq = std::uint64_t(QDateTime::currentSecsSinceEpoch()) % 256;
    // A function and not a fixed payload, since m_bdSeq changes between connections and the will
    // has to carry the same number as the NBIRTH.
    m_mqtt.setWillSource([this] {
        return MqttClient::Will{topic("NDEATH"), deathPayload(), false};
    });
    connect(&m_mqtt, &MqttClient::connected, this, &SparkplugNode::onConnected);
    connect(&m_mqtt, &MqttClient::disconnected, this, &SparkplugNode::onDisconnected);
    connect(&m_mqtt, &MqttClient::messageReceived, this, &SparkplugNode::onMessage);
    // Started last, with the will and the handlers in place.
    m_mqtt.start(m_broker, topic("NDEATH"));
}

SparkplugNode::~SparkplugNode()
{
    // The models must still exist here; without this they would go on calling a listener that is
    // gone.
    for (const auto &[model, device] : m_devices)
        device.served.model->removeListener(this);
}

QByteArray SparkplugNode::topic(const char *type, const QString &device) const
{
    // For group "plant" and node "hall", device "io1" has its data on
    // spBv1.0/plant/DDATA/hall/io1; the node's own messages end at "hall".
    QByteArray name =
        "spBv1.0/" + m_config.groupId.toUtf8() + '/' + type + '/' + m_config.edgeNodeId.toUtf8();
    if (!device.isEmpty())
        name += '/' + device.toUtf8();
    return name;
}

void SparkplugNode::deviceAdded(BridgedDevice &device)
{
    addDevice(servedDevice(device));
}

void SparkplugNode::deviceRemoved(BridgedDevice &device)
{
    removeDevice(device.model());
}

void SparkplugNode::addDevice(ServedDevice served)
{
    DeviceModel *model = served.model;
    Device &device = m_devices[model];
    device.served = std::move(served);
    // Aliases are never reused within a run: a device added by a reload gets a new range.
    device.aliasBase = m_nextAliasBase;
    m_nextAliasBase += kAliasStride;
    model->addListener(this);
    // A device already up may tell no further change to Online, so its birth is sent now. Without
    // a connection deviceBirth() does nothing, and birth() makes up for it later.
    if (model->isUp())
        deviceBirth(device);
}

void SparkplugNode::removeDevice(const DeviceModel &model)
{
    const auto found = m_devices.find(&model);
    if (found == m_devices.end())
        return;
    found->second.served.model->removeListener(this);
    // Sent before the entry is erased, because the topic takes the device's name from the entry's
    // config.
    if (found->second.born)
        deviceDeath(found->second);
    m_devices.erase(found);
}

void SparkplugNode::stopping()
{
    // A broker discards the will on a clean disconnect, so the death message is handed over here
    // for a wanted stop.
    m_mqtt.stop(topic("NDEATH"), deathPayload(), std::chrono::seconds(1), {}, false);
}

QByteArray SparkplugNode::deathPayload() const
{
    // The death has no sequence number; a host matches it to its NBIRTH by bdSeq.
    return encode({nowMs(), std::nullopt, {{"bdSeq", std::nullopt, nowMs(), Int64, m_bdSeq}}});
}

void SparkplugNode::onConnected()
{
    m_hadSession = true;
    // Subscribed before the births, so that a host can answer them with a command at once. The
    // wildcard stands for the device name and so covers devices added later.
    m_mqtt.subscribe({topic("NCMD"), topic("DCMD") + "/+"});
    birth();
}

void SparkplugNode::onDisconnected()
{
    // The births belonged to the lost connection. Pending changes are dropped as well, since the
    // next birth gives the current values.
    for (auto &[model, device] : m_devices) {
        device.born = false;
        device.pending.clear();
    }
    // The next connection's will and birth carry the next bdSeq.
    if (std::exchange(m_hadSession, false))
        m_bdSeq = (m_bdSeq + 1) % 256;
}

void SparkplugNode::birth()
{
    // The NBIRTH goes out as 0 and the device births after it as 1, 2 and so on.
    m_seq = 0;
    send(topic("NBIRTH"), {{"bdSeq", std::nullopt, nowMs(), Int64, m_bdSeq},
                           {"Node Control/Rebirth", kRebirthAlias, nowMs(), Boolean, false}});
    for (auto &[model, device] : m_devices) {
        // A rebirth comes here with devices still marked born. One that is not up now must lose
        // the mark, or its changes would be sent without a birth.
        device.born = false;
        device.pending.clear();
        if (model->isUp())
            deviceBirth(device);
    }
}

void SparkplugNode::deviceBirth(Device &device)
{
    if (!m_mqtt.isConnected())
        return;
    device.born = true;
    // The birth already holds these changes' outcome; kept, they would be repeated in the next
    // DDATA.
    device.pending.clear();
    send(topic("DBIRTH", device.served.config->name),
         birthMetrics(*device.served.model, *device.served.config, device.aliasBase));
}

void SparkplugNode::deviceDeath(Device &device)
{
    device.born = false;
    device.pending.clear();
    send(topic("DDEATH", device.served.config->name), {});
}

void SparkplugNode::send(const QByteArray &topic, std::vector<Metric> metrics)
{
    if (!m_mqtt.isConnected())
        return;
    Payload payload{nowMs(), m_seq, std::move(metrics)};
    // Counted only for messages handed to the client, as the return above comes first. The number
    // fits one byte, so 255 is followed by 0.
    m_seq = (m_seq + 1) % 256;
    m_mqtt.publish(topic, encode(payload), false, {}, 0);
}

void SparkplugNode::stateChanged(const DeviceModel &model, const StateChange &change)
{
    const auto found = m_devices.find(&model);
    if (found == m_devices.end())
        return;
    Device &device = found->second;
    // The born mark keeps a second birth from following the one addDevice() or birth() sent, and a
    // move between two states other than Online from sending a second death.
    if (change.state == DeviceState::Online && !device.born)
        deviceBirth(device);
    else if (change.state != DeviceState::Online && device.born)
        deviceDeath(device);
}

void SparkplugNode::changed(const DeviceModel &model, const Change &change)
{
    const auto found = m_devices.find(&model);
    // Before its birth a device's aliases mean nothing to a host, so changes are dropped; the
    // birth will give the values.
    if (found == m_devices.end() || !found->second.born)
        return;
    std::vector<Metric> metrics = changeMetrics(model, change, found->second.aliasBase);
    auto &pending = found->second.pending;
    pending.insert(pending.end(), metrics.begin(), metrics.end());
}

void SparkplugNode::replyRead(const DeviceModel &model, const Reply &, bool)
{
    const auto found = m_devices.find(&model);
    // A reply that changed nothing sends nothing. Unborn devices end here too, as their pending
    // list is empty.
    if (found == m_devices.end() || found->second.pending.empty())
        return;
    send(topic("DDATA", found->second.served.config->name),
         std::exchange(found->second.pending, {}));
}

void SparkplugNode::onMessage(const QByteArray &name, const QByteArray &payload, bool)
{
    runGuarded([](const QString &error) { logLine(QStringLiteral("sparkplug: %1").arg(error)); },
               [&] {
                   const std::optional<Payload> decoded = decode(payload);
                   if (!decoded) {
                       m_badCommands.note(QStringLiteral("sparkplug: %1: not a Sparkplug B "
                                                         "payload; ignored")
                                              .arg(QString::fromUtf8(name)));
                       return;
                   }
                   if (name == topic("NCMD")) {
                       for (const Metric &metric : decoded->metrics) {
                           // The alias counts only when the metric has no name, the same rule as
                           // in commandRequest().
                           const bool rebirth =
                               metric.name == "Node Control/Rebirth" ||
                               (metric.name.empty() && metric.alias == kRebirthAlias);
                           if (rebirth && metric.value == decltype(metric.value)(true)) {
                               logLine(QStringLiteral("sparkplug: rebirth asked for"));
                               birth();
                               // One rebirth announces everything, so the message's other metrics
                               // are passed over.
                               return;
                           }
                       }
                       return;
                   }
                   const QByteArray prefix = topic("DCMD") + '/';
                   if (!name.startsWith(prefix))
                       return;
                   const QString device = QString::fromUtf8(name.mid(prefix.size()));
                   for (auto &[model, entry] : m_devices) {
                       if (entry.served.config->name == device) {
                           command(entry, *decoded);
                           return;
                       }
                   }
                   m_badCommands.note(
                       QStringLiteral("sparkplug: DCMD for '%1', no such device").arg(device));
               });
}

void SparkplugNode::command(Device &device, const Payload &payload)
{
    const DeviceConfig &config = *device.served.config;
    // Each metric becomes a command of its own, in the order of the payload; one that is refused
    // does not hold back those after it.
    for (const Metric &metric : payload.metrics) {
        const std::optional<Request> request = commandRequest(metric, config, device.aliasBase);
        if (!request) {
            m_badCommands.note(QStringLiteral("sparkplug: %1: DCMD metric '%2' is none this "
                                              "device takes")
                                   .arg(config.name, QString::fromStdString(metric.name)));
            continue;
        }
        if (config.readOnly) {
            m_badCommands.note(
                QStringLiteral("sparkplug: %1: read-only, DCMD ignored").arg(config.name));
            // Ends the whole message, as no later metric could be carried out either; one note is
            // enough.
            return;
        }
        // Nothing is queued here for a device without a session: the command is logged and
        // dropped.
        if (!device.served.command(*request))
            logLine(QStringLiteral("sparkplug: %1: offline, DCMD not sent").arg(config.name));
    }
}

} // namespace karvex::bridge
