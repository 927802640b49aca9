// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <QTimer>

#include <charconv>
#include <chrono>

namespace karvex::bridge {

namespace {

enum Family
{
    Up,
    LastReply,
    Input,
    Output,
    LoadError,
    Pulses,
    Reconnects,
    ReplyDuration,
    kFamilyCount
};

struct FamilyText
{
    const char *name;
    const char *header;
};

// Each family's name and its HELP and TYPE lines, in the order of the text.
constexpr FamilyText kFamilies[kFamilyCount] = {
    {"karvex_up", "# HELP karvex_up 1 while the device answers, 0 while it does not\n"
                  "# TYPE karvex_up gauge\n"},
    {"karvex_last_reply_timestamp_seconds",
     "# HELP karvex_last_reply_timestamp_seconds When the device last replied, in seconds since "
     "the epoch\n# TYPE karvex_last_reply_timestamp_seconds gauge\n"},
    {"karvex_input", "# HELP karvex_input An input as last read: 1 on, 0 off\n"
                     "# TYPE karvex_input gauge\n"},
    {"karvex_output", "# HELP karvex_output An output as last read: 1 on, 0 off\n"
                      "# TYPE karvex_output gauge\n"},
    {"karvex_load_error", "# HELP karvex_load_error 1 while the device reports a load error\n"
                          "# TYPE karvex_load_error gauge\n"},
    {"karvex_pulses_total",
     "# HELP karvex_pulses_total A counter of the device as last read; clearing it is a reset\n"
     "# TYPE karvex_pulses_total counter\n"},
    {"karvex_reconnects_total",
     "# HELP karvex_reconnects_total Attempts to open the device's session again after it ended\n"
     "# TYPE karvex_reconnects_total counter\n"},
    {"karvex_reply_duration_seconds",
     "# HELP karvex_reply_duration_seconds From a poll of the inputs to the device's reply\n"
     "# TYPE karvex_reply_duration_seconds histogram\n"},
};

constexpr const char *kBrokerUp = "# HELP karvex_broker_up 1 while the MQTT broker is connected\n"
                                  "# TYPE karvex_broker_up gauge\nkarvex_broker_up ";

constexpr const char *kChannels[kChannelCount] = {"0", "1", "2", "3", "4",  "5",
                                                  "6", "7", "8", "9", "10", "11"};
constexpr const char *kBounds[DeviceSeries::kReplyBuckets.size() + 1] = {
    "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
    "0.1",    "0.25",  "0.5",    "1",     "2.5",  "5",     "+Inf"};

template <typename T> void appendNumber(std::string &out, T value)
{
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, error == std::errc() ? end : text);
}

// `name{device="..."` or `name{channel="N",device="..."`, labels in the order of their names as
// prometheus-cpp wrote them (device names are [a-z0-9_-]: nothing to escape).
void open(std::string &out, const char *name, const std::string &device,
          const char *channel = nullptr)
{
    out += name;
    out += '{';
    if (channel) {
        out += "channel=\"";
        out += channel;
        out += "\",";
    }
    out += "device=\"";
    out += device;
    out += '"';
}

void gaugeLine(std::string &out, const char *name, const std::string &device, const char *channel,
               std::string_view value)
{
    open(out, name, device, channel);
    out += "} ";
    out += value;
    out += '\n';
}

std::string_view bit(std::int8_t on)
{
    return on ? "1" : "0";
}

// One device's series, each to its family's part. While the device is not up, its channels are
// not shown: values from before it went away are not its state now.
void writeDevice(const DeviceSeries &s, std::array<std::string, kFamilyCount> &parts)
{
    gaugeLine(parts[Up], kFamilies[Up].name, s.device, nullptr, s.up ? "1" : "0");
    if (s.lastReply) {
        std::string &out = parts[LastReply];
        open(out, kFamilies[LastReply].name, s.device);
        out += "} ";
        appendNumber(out, *s.lastReply);
        out += '\n';
    }
    if (s.up) {
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            if (s.inputs[i] >= 0)
                gaugeLine(parts[Input], kFamilies[Input].name, s.device, kChannels[i],
                          bit(s.inputs[i]));
            if (s.outputs[i] >= 0)
                gaugeLine(parts[Output], kFamilies[Output].name, s.device, kChannels[i],
                          bit(s.outputs[i]));
            if (s.pulses[i]) {
                std::string &out = parts[Pulses];
                open(out, kFamilies[Pulses].name, s.device, kChannels[i]);
                out += "} ";
                appendNumber(out, *s.pulses[i]);
                out += '\n';
            }
        }
        if (s.loadError >= 0)
            gaugeLine(parts[LoadError], kFamilies[LoadError].name, s.device, nullptr,
                      bit(s.loadError));
    }
    std::string &reconnects = parts[Reconnects];
    open(reconnects, kFamilies[Reconnects].name, s.device);
    reconnects += "} ";
    appendNumber(reconnects, s.reconnects);
    reconnects += '\n';

    std::string &out = parts[ReplyDuration];
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < s.replies.size(); ++i) {
        count += s.replies[i];
        open(out, "karvex_reply_duration_seconds_bucket", s.device);
        out += ",le=\"";
        out += kBounds[i];
        out += "\"} ";
        appendNumber(out, count);
        out += '\n';
    }
    open(out, "karvex_reply_duration_seconds_sum", s.device);
    out += "} ";
    appendNumber(out, s.replySeconds);
    out += '\n';
    open(out, "karvex_reply_duration_seconds_count", s.device);
    out += "} ";
    appendNumber(out, count);
    out += '\n';
}

} // namespace

// A scrape under way: the devices as they were when it began, and each family's text so far,
// a piece a slice.
struct Metrics::Scrape
{
    std::vector<std::shared_ptr<DeviceSeries>> devices;
    std::size_t next = 0;
    std::array<std::vector<std::string>, kFamilyCount> parts;
    MetricsServer::Done done;
};

Metrics::Metrics() : m_server([this](MetricsServer::Done done) { build(std::move(done)); }) {}

Metrics::~Metrics() = default;

void Metrics::listen(const QString &address)
{
    m_server.listen(address);
}

void Metrics::setBrokerUp(bool up)
{
    m_brokerUp = up;
}

void Metrics::add(const std::shared_ptr<DeviceSeries> &series)
{
    series->index = m_devices.size();
    m_devices.push_back(series);
}

void Metrics::remove(DeviceSeries &series)
{
    // The last in the list takes the place of the one removed: the order is nobody's concern.
    series.gone = true;
    const std::size_t at = series.index;
    if (at + 1 != m_devices.size()) {
        m_devices[at] = std::move(m_devices.back());
        m_devices[at]->index = at;
    }
    m_devices.pop_back();
}

std::string Metrics::text() const
{
    Scrape scrape{m_devices, m_devices.size(), {}, {}};
    std::array<std::string, kFamilyCount> parts;
    for (const auto &series : m_devices)
        writeDevice(*series, parts);
    for (std::size_t f = 0; f < kFamilyCount; ++f)
        scrape.parts[f].push_back(std::move(parts[f]));
    std::string text;
    for (const std::string &piece : *body(scrape))
        text += piece;
    return text;
}

void Metrics::build(MetricsServer::Done done)
{
    auto scrape = std::make_shared<Scrape>();
    scrape->devices = m_devices;
    scrape->done = std::move(done);
    slice(scrape);
}

void Metrics::slice(const std::shared_ptr<Scrape> &scrape)
{
    // At most 500 devices or 2 ms a slice, whichever comes first; the loop runs between them.
    constexpr std::size_t kDevices = 500;
    constexpr auto kBudget = std::chrono::milliseconds(2);
    const auto start = std::chrono::steady_clock::now();
    std::array<std::string, kFamilyCount> parts;
    const std::size_t end = std::min(scrape->devices.size(), scrape->next + kDevices);
    while (scrape->next < end) {
        const DeviceSeries &series = *scrape->devices[scrape->next++];
        if (!series.gone)
            writeDevice(series, parts);
        if (scrape->next % 50 == 0 && std::chrono::steady_clock::now() - start > kBudget)
            break;
    }
    for (std::size_t f = 0; f < kFamilyCount; ++f)
        scrape->parts[f].push_back(std::move(parts[f]));
    if (scrape->next < scrape->devices.size()) {
        QTimer::singleShot(0, &m_server, [this, scrape] { slice(scrape); });
        return;
    }
    scrape->done(body(*scrape));
}

MetricsServer::Body Metrics::body(Scrape &scrape) const
{
    auto pieces = std::make_shared<std::vector<std::string>>();
    pieces->emplace_back(kBrokerUp).append(m_brokerUp ? "1\n" : "0\n");
    for (std::size_t f = 0; f < kFamilyCount; ++f) {
        // A family without a series shows nothing, not even its header.
        const auto &parts = scrape.parts[f];
        if (std::all_of(parts.begin(), parts.end(), [](const auto &p) { return p.empty(); }))
            continue;
        pieces->emplace_back(kFamilies[f].header);
        for (std::string &part : scrape.parts[f]) {
            if (!part.empty())
                pieces->push_back(std::move(part));
        }
    }
    return pieces;
}

DeviceMetrics::DeviceMetrics(Metrics &metrics, const QString &device)
    : m_metrics(metrics), m_series(std::make_shared<DeviceSeries>())
{
    m_series->device = device.toStdString();
    m_metrics.add(m_series);
}

DeviceMetrics::~DeviceMetrics()
{
    m_metrics.remove(*m_series);
}

void DeviceMetrics::setUp(bool up)
{
    m_series->up = up;
}

void DeviceMetrics::setInput(std::size_t channel, bool on)
{
    m_series->inputs[channel] = on;
}

void DeviceMetrics::setOutput(std::size_t channel, bool on)
{
    m_series->outputs[channel] = on;
}

void DeviceMetrics::setLoadError(bool on)
{
    m_series->loadError = on;
}

void DeviceMetrics::setPulses(std::size_t channel, std::uint64_t count)
{
    // A Prometheus counter only grows: a count lower than before shows as a reset, which the
    // series as read is.
    m_series->pulses[channel] = count;
}

void DeviceMetrics::countReconnect()
{
    ++m_series->reconnects;
}

void DeviceMetrics::observeReply(double seconds)
{
    const auto &bounds = DeviceSeries::kReplyBuckets;
    const auto bucket =
        std::size_t(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
    ++m_series->replies[bucket];
    m_series->replySeconds += seconds;
}

void DeviceMetrics::setLastReply(double secondsSinceEpoch)
{
    m_series->lastReply = secondsSinceEpoch;
}

} // namespace karvex::bridge
