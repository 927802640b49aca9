// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "mqttdevice.h"

#include "bridgeddevice.h"
#include "channels.h"
#include "homeassistant.h"
#include "log.h"
#include "mqttclient.h"
#include "timetext.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace karvex::bridge {

namespace {

// Translates between one device's model and its MQTT topics. As a listener on the model, it gets
// changes, replies, events and command results as callbacks and turns each into messages for the
// client. A change goes out at once on its channel's topic and is also gathered for the JSON state
// message that the end of the same reply may send. Commands run the other way: parsed, checked,
// sent to the device, then answered on the result topic once the outcome is known, matched by
// request id. Readings count as current when seen since the present session began, which the state
// message, the republishing and a toggle all rely on.
const QByteArray kOn = QByteArrayLiteral("ON");
const QByteArray kOff = QByteArrayLiteral("OFF");

const QByteArray &onOff(bool on)
{
    return on ? kOn : kOff;
}

// A time of 0 means "none" and becomes JSON null, so the key stays in the message and readers
// needn't tell a missing key from an unset time.
QJsonValue timeValue(qint64 us)
{
    return us == 0 ? QJsonValue() : QJsonValue(timeTextUs(us));
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The state message is written as it goes, a few a device a second: its keys in the order
// QJsonObject gives the other messages (by name), so that all of them read alike.
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed along because a view need not end in a zero byte.
void writeText(JsonWriter &json, QByteArrayView text)
{
    json.String(text.data(), rapidjson::SizeType(text.size()));
}

void writeTime(JsonWriter &json, qint64 us)
{
    if (us == 0) {
        json.Null();
        return;
    }
    QByteArray text;
    text.reserve(40);
    appendTimeTextUs(text, us);
    writeText(json, text);
}

// The recording's names of the channels a change can be on ("input 3", "load error").
QByteArrayView changeName(Channel channel)
{
    // Built on the first call and kept for the life of the program, which is what lets the
    // function return a view: the bytes behind it never move or go away.
    static const auto names = [] {
        std::array<std::array<QByteArray, kChannelCount>, 3> table;
        for (std::size_t n = 0; n < kChannelCount; ++n) {
            const auto number = static_cast<std::uint8_t>(n);
            table[0][n] = channelName({ChannelKind::Input, number}).toLatin1();
            table[1][n] = channelName({ChannelKind::Output, number}).toLatin1();
            table[2][n] = channelName({ChannelKind::Counter, number}).toLatin1();
        }
        return table;
    }();
    static const QByteArray loadError = channelName({ChannelKind::LoadError, 0}).toLatin1();
    // Clamped so that a number past the table reads the last entry instead of memory beyond it.
    const auto n = std::min<std::size_t>(channel.number, kChannelCount - 1);
    switch (channel.kind) {
    case ChannelKind::Input:
        return names[0][n];
    case ChannelKind::Output:
        return names[1][n];
    case ChannelKind::Counter:
        return names[2][n];
    case ChannelKind::LoadError:
    case ChannelKind::Session:
    case ChannelKind::Event:
        break;
    }
    return loadError;
}

// Counter numbers in the order of their names as text: 0, 1, 10, 11, 2, ...
constexpr std::array<unsigned, kChannelCount> kCountersByName{0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9};

} // namespace

// The topics are worked out once here from the device's configuration. Registering as a listener
// means the model holds a pointer to this object until the destructor takes it back, so the device
// has to outlive it.
MqttDevice::MqttDevice(BridgedDevice &device, const BridgeTopics &bridge, MqttClient &mqtt)
    : m_device(device), m_bridge(bridge), m_topics(deviceTopics(bridge, device.config())),
      m_mqtt(mqtt)
{
    m_device.model().addListener(this);
}

MqttDevice::~MqttDevice()
{
    m_device.model().removeListener(this);
}

void MqttDevice::log(const QString &text, const char *file, int site) const
{
    logLine(m_device.config().name + QStringLiteral(": ") + text, file, site);
}

// Goes into the client's live queue, ahead of bulk messages. The client drops it while
// disconnected; publishAll() makes up for that after the next connection.
void MqttDevice::publish(const QByteArray &topic, const QByteArray &payload, bool retain)
{
    m_mqtt.publish(topic, payload, retain);
}

// Availability is sent just when the device enters or leaves Online; a move between two other
// states changes the status alone. Leaving the up state also withdraws m_stateComplete, so that
// the next session has to read everything again before a state message goes out.
void MqttDevice::stateChanged(const DeviceModel &model, const StateChange &change)
{
    if ((change.state == DeviceState::Online) != (change.previous == DeviceState::Online))
        publish(m_topics.availability, model.isUp() ? "online" : "offline");
    if (!model.isUp())
        m_stateComplete = false;
    publishStatus();
}

void MqttDevice::publishStatus()
{
    const DeviceModel &model = m_device.model();
    const ReplyHistogram &replies = m_device.replyDurations();
    // The last duration is scaled to milliseconds with one decimal: 0.01234 gives 123.4, rounded
    // to 123, divided by 10 to 12.3. Before the first reply it is null rather than 0, which would
    // read as a measurement.
    QJsonObject status{
        {QStringLiteral("state"), QString::fromLatin1(stateName(model.state()))},
        {QStringLiteral("since"), timeValue(model.stateSinceUs())},
        {QStringLiteral("reconnects"), qint64(m_device.reconnects())},
        {QStringLiteral("reply_time_ms"),
         replies.count == 0 ? QJsonValue() : QJsonValue(std::round(replies.last * 1e4) / 10)}};
    if (model.lastReplyUs() != 0)
        status.insert(QStringLiteral("last_reply"), timeTextUs(model.lastReplyUs()));
    // Both values are remembered for replyRead(), which decides from them when the status is due
    // again. Any status sent, whatever the cause, therefore restarts the refresh interval.
    m_statusSentUs = realTimeUs();
    m_statusHasReplyTime = replies.count > 0;
    publish(m_topics.status, compact(status));
}

// The single channel is published at once, while the change itself is kept until replyRead() puts
// it into the state message. The model has to report a reply's changes before it reports the reply
// as read, or they would land in the next reply's message.
void MqttDevice::changed(const DeviceModel &, const Change &change)
{
    publishChannel(change.channel);
    m_changes.push_back(change);
}

// The filters live here, so callers may pass any channel: outputs and counters that the
// configuration leaves out are skipped, and so is everything when the bridge publishes no single
// channels. The number indexes the topic tables unclamped and must be below kChannelCount.
void MqttDevice::publishChannel(Channel channel)
{
    const DeviceModel &model = m_device.model();
    const auto n = static_cast<std::size_t>(channel.number);
    switch (channel.kind) {
    case ChannelKind::Input:
        if (publishesChannels(m_bridge))
            publish(m_topics.input[n], onOff(model.input(n).lit));
        break;
    case ChannelKind::Output:
        if (m_device.config().outputs && publishesChannels(m_bridge))
            publish(m_topics.output[n], onOff(model.output(n).lit));
        break;
    case ChannelKind::Counter: {
        const auto &counters = m_device.config().counters;
        const DeviceModel::Counter &counter = model.counter(n);
        // A text of the device that is no number is not published as one.
        if (counter.number && publishesChannels(m_bridge) &&
            std::find(counters.begin(), counters.end(), n) != counters.end())
            publish(m_topics.counter[n], QByteArray::number(qulonglong(counter.value)));
        break;
    }
    case ChannelKind::LoadError:
        if (publishesChannels(m_bridge))
            publish(m_topics.loadError, onOff(model.loadError().lit));
        break;
    case ChannelKind::Session:
    case ChannelKind::Event:
        break;
    }
}

// True once every reading the configuration asks for dates from the present session. Outputs and
// counters not configured are left out of the test, since waiting for them could hold back the
// state message for good.
bool MqttDevice::readAll() const
{
    const DeviceModel &model = m_device.model();
    const qint64 since = model.sessionStartUs();
    // Zero stands for never seen and needs its own test: with a session start of 0, the comparison
    // alone would let it pass.
    const auto fresh = [since](qint64 seen) { return seen != 0 && seen >= since; };
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (!fresh(model.input(i).seenUs))
            return false;
        if (m_device.config().outputs && !fresh(model.output(i).seenUs))
            return false;
    }
    for (const unsigned n : m_device.config().counters) {
        if (!fresh(model.counter(n).seenUs))
            return false;
    }
    return fresh(model.loadError().seenUs);
}

void MqttDevice::replyRead(const DeviceModel &model, const Reply &, bool changed)
{
    // One state message per reply at most, and none until the session has read it all.
    if (model.isUp() && (changed || !m_stateComplete) && readAll()) {
        // Set on the first complete reading, which is published even if nothing changed. From then
        // on a reply without changes sends no state message.
        m_stateComplete = true;
        publishState();
    }
    // Emptied after every reply, published or not, so that changes seen before the session was
    // complete don't turn up later as if they belonged to another reply.
    m_changes.clear();
    // The reply time in the status, kept fresh at a pace a broker of many devices bears.
    constexpr qint64 kStatusRefreshUs = 60'000'000;
    // Two reasons to refresh: the last reply is 60 s or more newer than the last status, or that
    // status went out with a null reply time and there is now one to show. With a status sent at
    // 100 s, a reply at 159 s sends nothing and one at 160 s does.
    if (model.lastReplyUs() - m_statusSentUs >= kStatusRefreshUs ||
        (!m_statusHasReplyTime && m_device.replyDurations().count > 0))
        publishStatus();
}

// Keys are written straight to the buffer, so their order in the code is their order in the
// message. A new key has to be inserted at its alphabetical place. Values not yet known are left
// out, not written as null.
void MqttDevice::publishState()
{
    if (!publishesState(m_bridge))
        return;
    const DeviceModel &model = m_device.model();
    const DeviceConfig &config = m_device.config();
    rapidjson::StringBuffer text;
    JsonWriter json(text);
    json.StartObject();
    json.Key("changes");
    json.StartArray();
    for (const Change &change : m_changes) {
        json.StartObject();
        json.Key("after");
        writeTime(json, change.afterUs);
        json.Key("channel");
        writeText(json, changeName(change.channel));
        json.Key("time");
        writeTime(json, change.timeUs);
        json.Key("value");
        // Digital channels and the load error are booleans, counters numbers. A counter text that
        // couldn't be read as a number becomes null, so the change is still reported without an
        // invented value.
        if (change.channel.kind != ChannelKind::Counter)
            json.Bool(change.value != 0);
        else if (change.number)
            json.Uint64(change.value);
        else
            json.Null();
        json.EndObject();
    }
    json.EndArray();
    if (!config.counters.empty()) {
        json.Key("counters");
        json.StartObject();
        // Walks the counters in text order, so "10" and "11" come before "2", as QJsonObject would
        // sort them.
        for (const unsigned n : kCountersByName) {
            const DeviceModel::Counter &counter = model.counter(n);
            if (!counter.known || std::find(config.counters.begin(), config.counters.end(), n) ==
                                      config.counters.end())
                continue;
            const char name[2] = {'1', char('0' + n % 10)}; // "1n" for 10 and 11, else "n"
            // For 11 the buffer holds '1','1' and both characters are used. For 7 it holds '1','7'
            // and the key starts at the second, one character long. The explicit length is needed
            // because the buffer has no terminating zero.
            json.Key(n < 10 ? name + 1 : name, n < 10 ? 1 : 2);
            if (counter.number)
                json.Uint64(counter.value);
            else
                json.Null();
        }
        json.EndObject();
    }
    if (const auto inputs = model.inputs()) {
        json.Key("inputs");
        const std::string mask = mask_text(*inputs);
        json.String(mask.data(), rapidjson::SizeType(mask.size()));
    }
    if (model.loadError().known) {
        json.Key("load_error");
        json.Bool(model.loadError().lit);
    }
    if (config.outputs) {
        if (const auto outputs = model.outputs()) {
            json.Key("outputs");
            const std::string mask = mask_text(*outputs);
            json.String(mask.data(), rapidjson::SizeType(mask.size()));
        }
    }
    json.Key("time");
    writeTime(json, model.lastReplyUs());
    json.EndObject();
    publish(m_topics.state, QByteArray(text.GetString(), qsizetype(text.GetSize())));
}

// Sent without retain: an event is a moment, and a subscriber that connects later must not take an
// old one for new. The client also never replaces a waiting message of this kind, so two events in
// a row both go out.
void MqttDevice::eventFound(const DeviceModel &, const Event &event)
{
    QJsonObject message{{QStringLiteral("event"), QString::fromLatin1(eventName(event.kind))},
                        {QStringLiteral("text"), QString::fromStdString(eventText(event))},
                        {QStringLiteral("time"), timeValue(event.timeUs)},
                        {QStringLiteral("after"), timeValue(event.afterUs)}};
    switch (event.kind) {
    case Event::Kind::Discrepancy:
        message.insert(QStringLiteral("outputs"), QString::fromStdString(mask_text(event.outputs)));
        message.insert(QStringLiteral("asked"), QString::fromStdString(mask_text(event.expected)));
        message.insert(QStringLiteral("read"), QString::fromStdString(mask_text(event.actual)));
        break;
    case Event::Kind::Restart:
        // A negative channel means the restart isn't tied to one counter, and the key is then
        // omitted.
        if (event.channel >= 0)
            message.insert(QStringLiteral("counter"), event.channel);
        message.insert(QStringLiteral("outputs_before"),
                       QString::fromStdString(mask_text(event.outputs)));
        break;
    case Event::Kind::MissedPulses:
        message.insert(QStringLiteral("counter"), event.channel);
        message.insert(QStringLiteral("count"), qint64(event.count));
        break;
    }
    publish(m_topics.event, compact(message), false);
}

void MqttDevice::publishDiscovery()
{
    if (!m_bridge.discovery)
        return;
    // After every state waiting: a site's discovery is tens of thousands of messages.
    for (const Retained &message :
         discoveryMessages(m_bridge, m_device.config(), m_bridge.discoveryForm))
        m_mqtt.publishBulk(message.topic, message.payload);
}

// Done once in this object's life, not at every reconnect. An empty retained payload makes the
// broker forget the topic's message. These go out as live messages while discovery is bulk, so the
// client sends the removals first.
void MqttDevice::clearOtherForm()
{
    if (!m_bridge.discovery || m_otherFormCleared)
        return;
    m_otherFormCleared = true;
    // Emptied before the new form comes: Home Assistant refuses a unique id it already has.
    for (const QByteArray &topic :
         discoveryTopics(m_bridge, m_device.config(), otherForm(m_bridge.discoveryForm)))
        publish(topic, QByteArray());
}

// Brings a fresh connection up to date, since nothing published while disconnected was kept.
// Availability and status go out in any case; readings follow only for a device that is up, and
// only those seen in this session, so that values from before an outage aren't presented as
// current.
void MqttDevice::publishAll()
{
    const DeviceModel &model = m_device.model();
    clearOtherForm();
    publishDiscovery();
    publish(m_topics.availability, model.isUp() ? "online" : "offline");
    publishStatus();
    if (!model.isUp())
        return;
    const qint64 since = model.sessionStartUs();
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const auto n = static_cast<std::uint8_t>(i);
        if (model.input(i).known && model.input(i).seenUs >= since)
            publishChannel({ChannelKind::Input, n});
        if (model.output(i).known && model.output(i).seenUs >= since)
            publishChannel({ChannelKind::Output, n});
        if (model.counter(i).known && model.counter(i).seenUs >= since)
            publishChannel({ChannelKind::Counter, n});
    }
    if (model.loadError().known && model.loadError().seenUs >= since)
        publishChannel({ChannelKind::LoadError, 0});
    // A session still being read is skipped here; replyRead() sends its state when the last
    // reading arrives.
    if (m_stateComplete)
        publishState();
}

void MqttDevice::answer(const Asked &asked, const char *result, const QString &reason)
{
    // The payload as it came when it is text, else as the log shows it.
    const QString payload = QString::fromUtf8(asked.payload);
    // Bytes that aren't valid UTF-8 don't survive the round trip: a lone 0xFF decodes to the
    // replacement character, which encodes to three other bytes, so the comparison fails. Zero
    // bytes are valid UTF-8 and need the separate check.
    const bool text =
        asked.payload.size() <= kMaxCommandPayload && payload.toUtf8() == asked.payload &&
        std::none_of(asked.payload.begin(), asked.payload.end(), [](char ch) { return ch == 0; });
    QJsonObject message{{QStringLiteral("command"), QString::fromUtf8(asked.command)},
                        {QStringLiteral("payload"), text ? payload : shownPayload(asked.payload)},
                        {QStringLiteral("result"), QString::fromLatin1(result)}};
    if (!reason.isEmpty())
        message.insert(QStringLiteral("reason"), reason);
    if (!asked.id.isNull())
        message.insert(QStringLiteral("id"), asked.id);
    const QByteArray json = compact(message);
    publish(m_topics.result, json, false);
    // MQTT 5's request and response: answered where the command asked too, with its correlation.
    if (!asked.responseTopic.isEmpty()) {
        // Carries the correlation data alone, by which the asker matches the answer to its
        // request. The payload is the same JSON as on the result topic.
        MessageProperties response;
        response.correlationData = asked.correlationData;
        m_mqtt.publish(asked.responseTopic, json, false, response);
    }
}

// Each refusal is logged and answered, so the sender learns why nothing happened. The checks run
// from the device's read-only setting through retained and expired messages to the payload, and
// nothing reaches the device before all have passed. A message without an expiry has no value to
// compare with 0 and goes on.
void MqttDevice::command(QByteArrayView rest, const QByteArray &topic, const QByteArray &payload,
                         bool retained, const MessageProperties &properties)
{
    const QString where = QString::fromUtf8(topic);
    const DeviceConfig &config = m_device.config();
    const ParsedCommand parsed = parseCommand(rest, payload);
    // Filled in before any check, so that even a refused command is answered with its id and to
    // its response topic.
    Asked asked{rest.toByteArray(), payload, parsed.id, properties.responseTopic,
                properties.correlationData};
    const auto refuse = [&](const char *result, const QString &why) {
        log(QStringLiteral("%1: %2; nothing sent").arg(where, why));
        answer(asked, result, why);
    };
    if (config.readOnly)
        return refuse("read_only", QStringLiteral("the device is read-only"));
    // A retained command would run again on every reconnect of the bridge.
    if (retained) {
        log(QStringLiteral("%1: a retained command is ignored").arg(where));
        answer(asked, "refused", QStringLiteral("a retained command is not carried out"));
        return;
    }
    // The broker gives what is left of the message's life: none left, it is for nobody now.
    if (properties.expirySeconds == 0u)
        return refuse("refused", QStringLiteral("the command's message expiry has passed"));
    if (const auto *why = std::get_if<QString>(&parsed.command))
        return refuse("bad_payload", *why);
    // The parse result holds either an error text or a command. The error case has returned above,
    // so this get cannot throw.
    const Command &c = std::get<Command>(parsed.command);
    const std::string &pw = config.password;
    Request request;
    switch (c.kind) {
    case Command::Kind::SwitchOutput: {
        // A toggle is turned into a plain on or off from the last reading: a lit output is
        // switched off. That reading must come from the present session, since the output may have
        // changed while the device was away.
        bool on = c.on;
        if (c.toggle) {
            const DeviceModel &model = m_device.model();
            const DeviceModel::Digital &output = model.output(c.channel);
            if (!model.isUp() || !output.known || output.seenUs < model.sessionStartUs())
                return refuse("refused",
                              QStringLiteral("output %1 has not been read since the device came "
                                             "up: nothing to toggle from")
                                  .arg(c.channel));
            on = !output.lit;
        }
        request = switchOutput(c.channel, on, pw);
        break;
    }
    case Command::Kind::SetOutputs:
        request = setAllOutputs(pw, mask_text(c.mask));
        break;
    case Command::Kind::ClearCounter:
        request = clearCounter(c.channel, pw);
        break;
    case Command::Kind::ClearLoadError:
        request = clearLoadError(pw);
        break;
    }
    // A clear's result comes inside the send, before its id is known here.
    m_sending = true;
    // While m_sending is set, commandDone() keeps results whose id it doesn't know instead of
    // discarding them.
    const auto id = m_device.command(request);
    m_sending = false;
    // Taken out and emptied even if the send failed, so nothing is left over for the next command.
    // The list may hold results of other requests too, hence the search by id below.
    std::vector<CommandResult> early = std::exchange(m_early, {});
    if (!id)
        return refuse("offline", QStringLiteral("the device is not connected"));
    const auto done = std::find_if(early.begin(), early.end(),
                                   [&id](const CommandResult &result) { return result.id == *id; });
    if (done != early.end())
        return finished(asked, *done);
    // Moved last, because the refusal and the early finish above still need it. commandDone()
    // picks it up by the same id.
    m_asked[*id] = std::move(asked);
}

// A result with no entry here was not asked for through this object, unless a send is under way;
// otherwise it is ignored.
void MqttDevice::commandDone(const DeviceModel &, const CommandResult &result)
{
    const auto found = m_asked.find(result.id);
    if (found == m_asked.end()) {
        if (m_sending)
            m_early.push_back(result);
        return;
    }
    // Taken out of the map before answering, so that the entry is gone by then and a second result
    // with the same id gets no second answer.
    const Asked asked = std::move(found->second);
    m_asked.erase(found);
    finished(asked, result);
}

// Done leaves the reason empty, and answer() then omits the key.
void MqttDevice::finished(const Asked &asked, const CommandResult &result)
{
    QString reason;
    switch (result.outcome) {
    case CommandResult::Outcome::Done:
        break;
    case CommandResult::Outcome::Discrepancy:
        reason = QString::fromStdString(eventText(discrepancyOf(result)));
        break;
    case CommandResult::Outcome::Timeout:
        reason = QStringLiteral("no read-back within %1 ms")
                     .arg(m_device.model().settings().timeout.count());
        break;
    case CommandResult::Outcome::Offline:
        reason = QStringLiteral("the session ended before the read-back");
        break;
    case CommandResult::Outcome::Refused:
        reason = QStringLiteral("the device refused the password");
        break;
    }
    // The result topic names a discrepancy as the event does, a timeout as offline.
    const char *name =
        result.outcome == CommandResult::Outcome::Timeout ? "offline" : outcomeName(result.outcome);
    answer(asked, name, reason);
}

} // namespace karvex::bridge
