// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "metrics.h"

#include "bridgeddevice.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <limits>

namespace karvex::bridge {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

const char *const kChannel[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};

// One family, filled at scrape time.
class Family
{
public:
    Family(std::vector<MetricFamily> &all, const char *name, MetricType type, const char *help)
        : m_all(all), m_index(all.size())
    {
        MetricFamily &family = all.emplace_back();
        family.name = name;
        family.help = help;
        family.type = type;
    }

    ClientMetric &series(std::vector<ClientMetric::Label> labels, double value)
    {
        ClientMetric &metric = m_all[m_index].metric.emplace_back();
        metric.label = std::move(labels);
        metric.gauge.value = value;
        metric.counter.value = value;
        return metric;
    }

private:
    std::vector<MetricFamily> &m_all;
    std::size_t m_index;
};

} // namespace

Metrics::Metrics() : m_server([this] { return text(); }) {}

Metrics::~Metrics() = default;

void Metrics::listen(const QString &address)
{
    m_server.listen(address);
}

void Metrics::deviceAdded(BridgedDevice &device)
{
    m_devices[device.config().name] = &device;
}

void Metrics::deviceRemoved(BridgedDevice &device)
{
    m_devices.erase(device.config().name);
}

std::string Metrics::text() const
{
    std::vector<MetricFamily> families;
    families.reserve(20);
    using Labels = std::vector<ClientMetric::Label>;
    const auto device = [](const BridgedDevice *d) {
        return Labels{{"device", d->config().name.toStdString()}};
    };
    const auto channel = [](const BridgedDevice *d, std::size_t n) {
        return Labels{{"channel", kChannel[n]}, {"device", d->config().name.toStdString()}};
    };
    const auto bit = [](bool on) { return on ? 1.0 : 0.0; };

    Family(families, "karvex_build_info", MetricType::Gauge, "The version of karvexd, always 1")
        .series({{"version", KARVEX_VERSION}}, 1);
    Family(families, "karvex_broker_up", MetricType::Gauge, "1 while the MQTT broker is connected")
        .series({}, bit(m_brokerUp));

    Family up(families, "karvex_up", MetricType::Gauge,
              "1 while the device answers and accepts the password, 0 while it does not");
    Family refused(families, "karvex_device_refused", MetricType::Gauge,
                   "1 while the device refuses the password");
    Family lastReply(families, "karvex_last_reply_timestamp_seconds", MetricType::Gauge,
                     "When the device last replied, in seconds since the epoch");
    Family input(families, "karvex_input", MetricType::Gauge, "An input as last read: 1 on, 0 off");
    Family output(families, "karvex_output", MetricType::Gauge,
                  "An output as last read: 1 on, 0 off");
    Family loadError(families, "karvex_load_error", MetricType::Gauge,
                     "1 while the device reports a load error");
    Family pulses(families, "karvex_pulses_total", MetricType::Counter,
                  "A counter of the device as last read; a clear or a restart resets it");
    Family reconnects(families, "karvex_reconnects_total", MetricType::Counter,
                      "Attempts to open the device's session again after it ended");
    Family discrepancies(families, "karvex_output_discrepancies_total", MetricType::Counter,
                         "Commands whose read-back showed other outputs than they asked for");
    Family restarts(families, "karvex_device_restarts_total", MetricType::Counter,
                    "Restarts of the device, told by its counters or its outputs");
    Family missed(families, "karvex_missed_pulses_total", MetricType::Counter,
                  "Pulses a counter counted that the polls of its input never saw");
    Family commands(families, "karvex_commands_total", MetricType::Counter,
                    "Commands sent, by their result");
    Family replies(families, "karvex_reply_duration_seconds", MetricType::Histogram,
                   "From a poll of the inputs to the device's reply");

    for (const auto &[name, d] : m_devices) {
        const DeviceModel &m = d->model();
        const DeviceConfig &config = d->config();
        up.series(device(d), bit(m.isUp()));
        refused.series(device(d), bit(m.state() == DeviceState::Refused));
        if (m.lastReplyUs() != 0)
            lastReply.series(device(d), double(m.lastReplyUs()) / 1e6);
        // Channel values only while the device is up, as this session read them: a value not
        // read now is no value.
        const auto current = [&m](qint64 seenUs) {
            return m.isUp() && seenUs != 0 && seenUs >= m.sessionStartUs();
        };
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            if (current(m.input(i).seenUs))
                input.series(channel(d, i), bit(m.input(i).lit));
            if (config.outputs && current(m.output(i).seenUs))
                output.series(channel(d, i), bit(m.output(i).lit));
        }
        if (current(m.loadError().seenUs))
            loadError.series(device(d), bit(m.loadError().lit));
        for (const unsigned n : config.counters) {
            const DeviceModel::Counter &c = m.counter(n);
            if (c.number && current(c.seenUs))
                pulses.series(channel(d, n), double(c.value));
            if (config.countsInputEdges)
                missed.series(channel(d, n), double(m.totals().missedPulses[n]));
        }
        reconnects.series(device(d), double(d->reconnects()));
        discrepancies.series(device(d), double(m.totals().discrepancies));
        restarts.series(device(d), double(m.totals().restarts));
        const auto &outcomes = m.totals().outcomes;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            Labels labels = device(d);
            labels.push_back({"result", outcomeName(static_cast<CommandResult::Outcome>(i))});
            commands.series(std::move(labels), double(outcomes[i]));
        }
        const ReplyHistogram &h = d->replyDurations();
        ClientMetric &histogram = replies.series(device(d), 0);
        histogram.histogram.sample_count = h.count;
        histogram.histogram.sample_sum = h.sum;
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < ReplyHistogram::kBounds.size(); ++i) {
            cumulative += h.counts[i];
            histogram.histogram.bucket.push_back({cumulative, ReplyHistogram::kBounds[i]});
        }
        histogram.histogram.bucket.push_back({h.count, std::numeric_limits<double>::infinity()});
    }
    return prometheus::TextSerializer().Serialize(families);
}

} // namespace karvex::bridge
