// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "channels.h"
#include "daemonmetrics.h"
#include "metricsserver.h"

#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T> class Family;
} // namespace prometheus

namespace karvex::bridge {

class Metrics;

// One device's series, made, set and dropped on the event loop's thread.
class DeviceMetrics
{
public:
    DeviceMetrics(Metrics &metrics, const QString &device);
    ~DeviceMetrics();
    DeviceMetrics(const DeviceMetrics &) = delete;
    DeviceMetrics &operator=(const DeviceMetrics &) = delete;

    void setUp(bool up);
    void setInput(std::size_t channel, bool on);
    void setOutput(std::size_t channel, bool on);
    void setLoadError(bool on);
    // The device's count as read; a count lower than before is a counter cleared, a reset.
    void setPulses(std::size_t channel, std::uint64_t count);
    void countReconnect();
    void observeReply(double seconds);
    void setLastReply(double secondsSinceEpoch);

private:
    prometheus::Gauge &lazyGauge(prometheus::Gauge *&gauge,
                                 prometheus::Family<prometheus::Gauge> &family,
                                 const char *channel);

    Metrics &m_metrics;
    std::string m_device;
    prometheus::Gauge *m_up;
    prometheus::Counter *m_reconnects;
    prometheus::Histogram *m_replyDuration;
    prometheus::Gauge *m_lastReply = nullptr;
    prometheus::Gauge *m_loadError = nullptr;
    std::array<prometheus::Gauge *, kChannelCount> m_inputs{};
    std::array<prometheus::Gauge *, kChannelCount> m_outputs{};
    std::array<prometheus::Counter *, kChannelCount> m_pulses{};
    std::array<std::uint64_t, kChannelCount> m_pulseCounts{};
};

// The registry of every series (prometheus-cpp's), and the HTTP endpoint that serves it in
// Prometheus's text format. Both live on the event loop's thread: a scrape is made from the loop
// between two events, as every other thing the daemon does.
class Metrics
{
public:
    Metrics();
    ~Metrics();

    // Serves GET /metrics on "ADDRESS:PORT", in place of any address before; "" serves nothing.
    // Throws std::runtime_error when the address cannot be had, and then serves as before.
    void listen(const QString &address);
    const QString &address() const { return m_server.address(); }
    void setBrokerUp(bool up);
    DaemonMetrics &daemon() { return m_daemon; }
    // The text a scrape gets.
    std::string text() const;

private:
    friend class DeviceMetrics;

    std::shared_ptr<prometheus::Registry> m_registry;
    prometheus::Family<prometheus::Gauge> &m_up;
    prometheus::Family<prometheus::Gauge> &m_input;
    prometheus::Family<prometheus::Gauge> &m_output;
    prometheus::Family<prometheus::Gauge> &m_loadError;
    prometheus::Family<prometheus::Counter> &m_pulses;
    prometheus::Family<prometheus::Counter> &m_reconnects;
    prometheus::Family<prometheus::Histogram> &m_replyDuration;
    prometheus::Family<prometheus::Gauge> &m_lastReply;
    prometheus::Gauge &m_brokerUp;
    DaemonMetrics m_daemon;
    MetricsServer m_server;
};

} // namespace karvex::bridge
