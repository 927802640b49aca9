// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "channels.h"
#include "metricsserver.h"

#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace karvex::bridge {

class Metrics;

// What one device's series show: the values as last read and the bridge's own counts.
struct DeviceSeries
{
    // The bounds of the reply-time histogram, in seconds: from a reply on loopback (well under a
    // millisecond) to a device that barely answers in time.
    static constexpr std::array<double, 13> kReplyBuckets{
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

    std::string device;
    bool up = false;
    std::uint64_t reconnects = 0;
    // Replies in each bucket (the last past every bound), not summed up.
    std::array<std::uint64_t, kReplyBuckets.size() + 1> replies{};
    double replySeconds = 0;
    std::optional<double> lastReply;
    // -1 while not read, else 0 or 1.
    std::int8_t loadError = -1;
    std::array<std::int8_t, kChannelCount> inputs;
    std::array<std::int8_t, kChannelCount> outputs;
    std::array<std::optional<std::uint64_t>, kChannelCount> pulses{};
    std::size_t index = 0; // in Metrics' list
    bool gone = false;     // the device was removed; a scrape under way skips it

    DeviceSeries() { inputs.fill(-1), outputs.fill(-1); }
};

// One device's series, made and set on the event loop's thread; the series go with it.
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
    Metrics &m_metrics;
    std::shared_ptr<DeviceSeries> m_series;
};

// Every device's series and the HTTP endpoint that serves them in Prometheus's text format,
// written at scrape time from the values as they stand, in slices of the devices on the event
// loop's thread (a 10 000-device site's text is 20 MiB: made at once it would hold the polls back
// for a fraction of a second).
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
    // The text a scrape gets, made at once.
    std::string text() const;

private:
    friend class DeviceMetrics;
    struct Scrape;

    void add(const std::shared_ptr<DeviceSeries> &series);
    void remove(DeviceSeries &series);
    void build(MetricsServer::Done done);
    void slice(const std::shared_ptr<Scrape> &scrape);
    MetricsServer::Body body(Scrape &scrape) const;

    std::vector<std::shared_ptr<DeviceSeries>> m_devices;
    bool m_brokerUp = false;
    MetricsServer m_server;
};

} // namespace karvex::bridge
