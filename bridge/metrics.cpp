// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <stdexcept>

namespace karvex::bridge {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// From a reply on loopback (well under a millisecond) to a device that barely answers in time.
const Histogram::BucketBoundaries kReplyBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                0.1,    0.25,  0.5,    1,     2.5,  5};

Family<Gauge> &gauges(prometheus::Registry &registry, const char *name, const char *help)
{
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

Family<Counter> &counters(prometheus::Registry &registry, const char *name, const char *help)
{
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

} // namespace

Metrics::Metrics()
    : m_registry(std::make_shared<prometheus::Registry>()),
      m_up(gauges(*m_registry, "karvex_up", "1 while the device answers, 0 while it does not")),
      m_input(gauges(*m_registry, "karvex_input", "An input as last read: 1 on, 0 off")),
      m_output(gauges(*m_registry, "karvex_output", "An output as last read: 1 on, 0 off")),
      m_loadError(
          gauges(*m_registry, "karvex_load_error", "1 while the device reports a load error")),
      m_pulses(counters(*m_registry, "karvex_pulses_total",
                        "A counter of the device as last read; clearing it is a reset")),
      m_reconnects(counters(*m_registry, "karvex_reconnects_total",
                            "Attempts to open the device's session again after it ended")),
      m_replyDuration(prometheus::BuildHistogram()
                          .Name("karvex_reply_duration_seconds")
                          .Help("From a poll of the inputs to the device's reply")
                          .Register(*m_registry)),
      m_lastReply(gauges(*m_registry, "karvex_last_reply_timestamp_seconds",
                         "When the device last replied, in seconds since the epoch")),
      m_brokerUp(
          gauges(*m_registry, "karvex_broker_up", "1 while the MQTT broker is connected").Add({})),
      m_server([this] { return text(); })
{}

Metrics::~Metrics() = default;

void Metrics::listen(const QString &address)
{
    m_server.listen(address);
}

void Metrics::setBrokerUp(bool up)
{
    m_brokerUp.Set(up ? 1 : 0);
}

std::string Metrics::text() const
{
    std::vector<prometheus::MetricFamily> families = m_registry->Collect();
    for (prometheus::MetricFamily &family : m_daemon.collect())
        families.push_back(std::move(family));
    return prometheus::TextSerializer().Serialize(families);
}

DeviceMetrics::DeviceMetrics(Metrics &metrics, const QString &device)
    : m_metrics(metrics), m_device(device.toStdString()),
      m_up(&metrics.m_up.Add({{"device", m_device}})),
      m_reconnects(&metrics.m_reconnects.Add({{"device", m_device}})),
      m_replyDuration(&metrics.m_replyDuration.Add({{"device", m_device}}, kReplyBuckets))
{
    m_up->Set(0);
}

DeviceMetrics::~DeviceMetrics()
{
    m_metrics.m_up.Remove(m_up);
    m_metrics.m_reconnects.Remove(m_reconnects);
    m_metrics.m_replyDuration.Remove(m_replyDuration);
    if (m_lastReply)
        m_metrics.m_lastReply.Remove(m_lastReply);
    if (m_loadError)
        m_metrics.m_loadError.Remove(m_loadError);
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (m_inputs[i])
            m_metrics.m_input.Remove(m_inputs[i]);
        if (m_outputs[i])
            m_metrics.m_output.Remove(m_outputs[i]);
        if (m_pulses[i])
            m_metrics.m_pulses.Remove(m_pulses[i]);
    }
}

Gauge &DeviceMetrics::lazyGauge(Gauge *&gauge, Family<Gauge> &family, const char *channel)
{
    // A series appears once its value is known, not as a 0 nobody read.
    if (!gauge) {
        prometheus::Labels labels{{"device", m_device}};
        if (channel)
            labels.emplace("channel", channel);
        gauge = &family.Add(labels);
    }
    return *gauge;
}

namespace {

const char *channelName(std::size_t channel)
{
    static constexpr const char *kNames[kChannelCount] = {"0", "1", "2", "3", "4",  "5",
                                                          "6", "7", "8", "9", "10", "11"};
    return kNames[channel];
}

} // namespace

void DeviceMetrics::setUp(bool up)
{
    m_up->Set(up ? 1 : 0);
}

void DeviceMetrics::setInput(std::size_t channel, bool on)
{
    lazyGauge(m_inputs[channel], m_metrics.m_input, channelName(channel)).Set(on ? 1 : 0);
}

void DeviceMetrics::setOutput(std::size_t channel, bool on)
{
    lazyGauge(m_outputs[channel], m_metrics.m_output, channelName(channel)).Set(on ? 1 : 0);
}

void DeviceMetrics::setLoadError(bool on)
{
    lazyGauge(m_loadError, m_metrics.m_loadError, nullptr).Set(on ? 1 : 0);
}

void DeviceMetrics::setPulses(std::size_t channel, std::uint64_t count)
{
    Counter *&counter = m_pulses[channel];
    // A Prometheus counter only grows: a lower count starts the series afresh, as a restart does.
    if (counter && count < m_pulseCounts[channel]) {
        m_metrics.m_pulses.Remove(counter);
        counter = nullptr;
    }
    if (!counter) {
        counter =
            &m_metrics.m_pulses.Add({{"device", m_device}, {"channel", channelName(channel)}});
        m_pulseCounts[channel] = 0;
    }
    counter->Increment(double(count - m_pulseCounts[channel]));
    m_pulseCounts[channel] = count;
}

void DeviceMetrics::countReconnect()
{
    m_reconnects->Increment();
}

void DeviceMetrics::observeReply(double seconds)
{
    m_replyDuration->Observe(seconds);
}

void DeviceMetrics::setLastReply(double secondsSinceEpoch)
{
    lazyGauge(m_lastReply, m_metrics.m_lastReply, nullptr).Set(secondsSinceEpoch);
}

} // namespace karvex::bridge
