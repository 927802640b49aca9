// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// What the benchmarks that run programs as processes share: their arguments, the event loop run
// for a while, and what /proc says of a process.

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace karvex::bench {

[[noreturn]] inline void fatal(const char *program, const QString &message)
{
    std::fprintf(stderr, "%s: %s\n", program, qPrintable(message));
    std::exit(1);
}

inline QString argText(const QStringList &args, const QString &name, const QString &fallback)
{
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

inline int argInt(const QStringList &args, const QString &name, int fallback)
{
    const QString text = argText(args, name, QString());
    return text.isEmpty() ? fallback : text.toInt();
}

inline void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the loop until `done`, looking every `stepMs`; false when `ms` ran out first.
inline bool waitFor(const std::function<bool()> &done, int ms, int stepMs = 20)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        runFor(stepMs);
    }
    return true;
}

// CPU time of every thread of a process so far, in nanoseconds, from the scheduler's own count
// (the ticks of /proc/PID/stat are 10 ms each: too coarse for a few per cent over ten seconds).
inline double cpuNsOf(qint64 pid)
{
    double total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (stat.open(QIODevice::ReadOnly))
            total += stat.readAll().split(' ').value(0).toDouble();
    }
    return total;
}

// The CPU a process takes over the next `seconds`, in per cent of one core; the loop runs.
inline double cpuPctOver(qint64 pid, int seconds)
{
    const double before = cpuNsOf(pid);
    QElapsedTimer wall;
    wall.start();
    runFor(seconds * 1000);
    return (cpuNsOf(pid) - before) / double(wall.nsecsElapsed()) * 100;
}

// A line of /proc/PID/status in MiB ("VmRSS", "VmHWM").
inline double statusMibOf(qint64 pid, const char *name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(line.indexOf(':') + 1).trimmed().split(' ').first().toDouble() / 1024;
    }
    return -1;
}

} // namespace karvex::bench
