// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// Clocks, memory and percentiles shared by the benchmark programs. Each program prints its
// figures as "figure NAME VALUE" lines on stdout; scripts/bench gathers them into one table.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace karvex::bench {

inline std::int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// CPU time of the whole process, every thread, user and system.
inline std::int64_t processCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A figure of /proc/self/status in KiB ("VmRSS:"); -1 when /proc cannot tell.
inline long statusKib(const char *field)
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    const std::size_t size = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, size) == 0) {
            kib = std::strtol(line + size, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// Resident memory now, in KiB; -1 when /proc cannot tell.
inline long rssKib()
{
    return statusKib("VmRSS:");
}

// The most resident memory since the start or the last resetPeakRss(), in KiB.
inline long peakRssKib()
{
    return statusKib("VmHWM:");
}

inline void resetPeakRss()
{
    if (std::FILE *clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);
        std::fclose(clear);
    }
}

// The q-quantile (0 < q <= 1) by the nearest-rank rule; samples get sorted.
inline double quantile(std::vector<double> &samples, double q)
{
    if (samples.empty())
        return NAN;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

inline void figure(const std::string &name, double value)
{
    std::printf("figure %s %.6g\n", name.c_str(), value);
    std::fflush(stdout);
}

} // namespace karvex::bench
