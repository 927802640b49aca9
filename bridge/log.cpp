// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "log.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace karvex::bridge {

namespace {

// Writes log lines to stderr and holds back repeats. Lines from the same place about the same
// subject share a window: the first kBurst are written, the rest only counted, and a summary with
// the count and the last text follows when the window ends. LogLimiter does the counting with a
// writer and a clock handed to it; ProgramLog joins one to stderr, the steady clock and a timer.
// flushLogSummaries writes what is still pending.
constexpr qsizetype kSubjectMax = 64;

// The subject a line is about: its text before the first ": " (a device, "broker", "reload").
QStringView subjectOf(const QString &line)
{
    // For "pump: no reply" the subject is "pump". The view points into the line, which must
    // outlive it.
    const qsizetype colon = line.indexOf(QLatin1String(": "));
    return QStringView(line).left(colon < 0 || colon > kSubjectMax ? 0 : colon);
}

void writeLine(const QString &line)
{
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stderr);
}

std::chrono::milliseconds steadyNow()
{
    // The steady clock keeps a change of the system time from stretching or cutting a window.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// The program's limiter, and the timer that ends its windows on the event loop.
struct ProgramLog
{
    LogLimiter limiter{writeLine, steadyNow};
    QTimer *timer = nullptr;

    void arm()
    {
        // A running timer needs no change: all windows are equally long, so a newer one cannot end
        // before the one it waits for.
        if (timer && timer->isActive())
            return;
        // Without an event loop (the usage errors), the summaries wait for the end.
        if (!timer && QCoreApplication::instance()) {
            timer = new QTimer(QCoreApplication::instance());
            timer->setSingleShot(true);
            QObject::connect(timer, &QTimer::timeout, timer, [this] {
                if (const auto next = limiter.expire())
                    timer->start(*next);
            });
        }
        if (!timer)
            return;
        if (const auto next = limiter.expire())
            timer->start(*next);
    }
};

ProgramLog &programLog()
{
    static ProgramLog log;
    return log;
}

} // namespace

LogLimiter::LogLimiter(Writer writer, Clock clock)
    : m_writer(std::move(writer)), m_clock(std::move(clock))
{}

bool LogLimiter::line(const QString &text, const char *file, int site)
{
    const auto now = m_clock();
    const QString key =
        QLatin1String(file) + u':' + QString::number(site) + u':' + subjectOf(text).toString();
    auto found = m_windows.find(key);
    // The ended window is summarised before the new line is written, which keeps the log in order.
    if (found != m_windows.end() && now - found->start >= kWindow) {
        summarise(*found);
        m_windows.erase(found);
        found = m_windows.end();
    }
    if (found == m_windows.end())
        found = m_windows.insert(key, Window{now, 0, 0, {}});
    if (found->written < kBurst) {
        ++found->written;
        m_writer(text);
        return true;
    }
    ++found->leftOut;
    ++m_suppressed;
    found->last = text;
    return false;
}

// Returns the time until the next window ends, or nothing when none is left: with ends in 3 s and
// 8 s, 3 s.
std::optional<std::chrono::milliseconds> LogLimiter::expire(bool all)
{
    const auto now = m_clock();
    std::optional<std::chrono::milliseconds> next;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        const auto end = it->start + kWindow;
        if (all || now >= end) {
            summarise(*it);
            it = m_windows.erase(it);
            continue;
        }
        if (!next || end - now < *next)
            next = end - now;
        ++it;
    }
    return next;
}

void LogLimiter::summarise(const Window &window)
{
    if (window.leftOut == 0)
        return;
    const QStringView subject = subjectOf(window.last);
    const QString seconds =
        QString::number(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count());
    const QString count =
        QStringLiteral("%1 more line%2 of this kind in %3 s, left out; the last: ")
            .arg(window.leftOut)
            .arg(QLatin1String(window.leftOut == 1 ? "" : "s"), seconds);
    // Four lines left out, the last "pump: no reply", give "pump: 4 more lines of this kind ...
    // the last: no reply". The text is joined on, not passed through arg, so a "%1" in it stays as
    // it is.
    m_writer(subject.isEmpty() ? count + window.last
                               : subject.toString() + QLatin1String(": ") + count +
                                     window.last.sliced(subject.size() + 2));
}

void logLine(const QString &line, const char *file, int site)
{
    ProgramLog &log = programLog();
    // Only a window that left something out has a summary to wait for.
    if (!log.limiter.line(line, file, site))
        log.arm();
}

std::uint64_t logLinesSuppressed()
{
    return programLog().limiter.suppressed();
}

void flushLogSummaries()
{
    programLog().limiter.expire(true);
}

} // namespace karvex::bridge
