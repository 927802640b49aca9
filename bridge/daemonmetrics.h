// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <prometheus/metric_family.h>

#include <vector>

namespace karvex::bridge {

// The daemon's own series, beside the devices': made at each scrape from what is known then.
class DaemonMetrics
{
public:
    // A read of the configuration, at the start or on SIGHUP, and whether it was taken.
    void configRead(bool good);
    std::vector<prometheus::MetricFamily> collect() const;

private:
    bool m_lastGood = false;
    double m_lastGoodSeconds = 0;
};

} // namespace karvex::bridge
