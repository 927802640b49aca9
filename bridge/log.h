// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace karvex::bridge {

// One line on standard error, plain: the journal stamps it with the time and the unit. Lines of
// one kind (written from one place in the code, about one subject: the text before the first
// ": ", a device's name) are limited as journald limits a unit: the first few of a window are
// written, the rest counted and summed up in one line when the window ends.
void logLine(const QString &line, const char *file = __builtin_FILE(), int site = __builtin_LINE());

// Lines left out since the start, for the metrics.
std::uint64_t logLinesSuppressed();

// The summaries of the windows still open, written now: at the program's end.
void flushLogSummaries();

// The limit behind logLine, with a writer and a clock of the caller's.
class LogLimiter
{
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    using Writer = std::function<void(const QString &)>;

    static constexpr std::chrono::milliseconds kWindow = std::chrono::minutes(5);
    static constexpr int kBurst = 10;

    LogLimiter(Writer writer, Clock clock);

    // Writes the line, or counts it when its kind has had its share of the window. True when
    // it was written.
    bool line(const QString &text, const char *file, int site);
    // Ends every window that is over (every window, with `all`), with a summary for each that
    // left lines out. Returns how long until the next open window ends.
    std::optional<std::chrono::milliseconds> expire(bool all = false);
    std::uint64_t suppressed() const { return m_suppressed; }

private:
    struct Window
    {
        std::chrono::milliseconds start;
        int written = 0;
        std::uint64_t leftOut = 0;
        QString last;
    };

    void summarise(const Window &window);

    Writer m_writer;
    Clock m_clock;
    QHash<QString, Window> m_windows;
    std::uint64_t m_suppressed = 0;
};

} // namespace karvex::bridge
