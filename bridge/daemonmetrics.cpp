// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "daemonmetrics.h"

#include "log.h"

#include <QDateTime>

namespace karvex::bridge {

namespace {

// Builds the daemon's own Prometheus series from two remembered facts, whether the last read of
// the configuration was taken and when one last was, and from the log's count of left-out lines.
// configRead stores the facts, and collect turns them into fresh families at each call, each
// holding one metric made by the helper here.
prometheus::MetricFamily family(const char *name, const char *help, prometheus::MetricType type,
                                double value,
                                std::vector<prometheus::ClientMetric::Label> labels = {})
{
    prometheus::ClientMetric metric;
    metric.label = std::move(labels);
    if (type == prometheus::MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    return {name, help, type, {metric}};
}

} // namespace

void DaemonMetrics::configRead(bool good)
{
    m_lastGood = good;
    // A refused read leaves the time alone, so it still tells when a configuration was last taken;
    // until one is, it stays 0. Milliseconds become seconds with a fraction: 1500 gives 1.5.
    if (good)
        m_lastGoodSeconds = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
}

std::vector<prometheus::MetricFamily> DaemonMetrics::collect() const
{
    using prometheus::MetricType;
    return {
        family("karvex_build_info", "The version of karvexd that runs, as a label; always 1",
               MetricType::Gauge, 1, {{"version", KARVEX_VERSION}}),
        family("karvex_config_last_reload_successful",
               "1 when the last read of the configuration was taken, 0 when it was refused",
               MetricType::Gauge, m_lastGood ? 1 : 0),
        family("karvex_config_last_reload_success_timestamp_seconds",
               "When a configuration was last taken, in seconds since the epoch", MetricType::Gauge,
               m_lastGoodSeconds),
        family("karvex_log_lines_suppressed_total",
               "Log lines left out as repeats of their kind (each kind's count is logged when "
               "its window ends)",
               MetricType::Counter, double(logLinesSuppressed())),
    };
}

} // namespace karvex::bridge
