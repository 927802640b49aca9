// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-cliwatch: `karvexctl watch` of many simulated devices at once (50 by default),
// polling every 150 ms: whether every change of their walking inputs is seen, the CPU the
// karvexctl process takes (per cent of one core) and its resident memory. Every device is a
// karvex-sim of its own whose one lit input steps along every --step ms; a missed step shows as
// a jump of more than one channel.
#include "measure.h"
#include "procbench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <memory>
#include <unistd.h>
#include <vector>

using namespace karvex::bench;

namespace {

[[noreturn]] void fatal(const QString &message)
{
    std::fprintf(stderr, "karvex-bench-cliwatch: %s\n", qPrintable(message));
    std::exit(1);
}

// CPU time of a process so far, user and system, in milliseconds.
double cpuMsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold blanks: state is field 3, utime 14.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Seen
{
    bool first = false;
    int lastOn = -1;
    int steps = 0;
    int missed = 0;
    int trouble = 0; // drops, failed connects, silences
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int devices = std::clamp(argInt(args, QStringLiteral("--devices"), 50), 1, 200);
    const int interval = std::max(150, argInt(args, QStringLiteral("--interval"), 150));
    const int seconds = std::clamp(argInt(args, QStringLiteral("--seconds"), 10), 1, 600);
    const int step = std::max(interval + 50, argInt(args, QStringLiteral("--step"), 500));

    std::vector<std::unique_ptr<QProcess>> sims;
    QStringList watchArgs{"watch", "--json", "--interval", QString::number(interval)};
    for (int i = 0; i < devices; ++i) {
        auto sim = std::make_unique<QProcess>();
        sim->setStandardErrorFile(QProcess::nullDevice());
        sim->start(QStringLiteral(KARVEX_SIM_PATH),
                   {"--tcp-port", "0", "--udp-port", "0", "--quiet", "--inputs", "walk", "--step",
                    QString::number(step)});
        sims.push_back(std::move(sim));
    }
    static const QRegularExpression ready(QStringLiteral(R"(tcp (127\.0\.0\.1:\d+) )"));
    for (const auto &sim : sims) {
        if (!sim->waitForReadyRead(5000))
            fatal(QStringLiteral("a karvex-sim did not start"));
        const auto match = ready.match(QString::fromLatin1(sim->readLine()));
        if (!match.hasMatch())
            fatal(QStringLiteral("a karvex-sim said no ready line"));
        watchArgs << "-H" << match.captured(1);
    }

    QProcess watch;
    watch.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QMap<QString, Seen> seen;
    int lines = 0;
    QObject::connect(&watch, &QProcess::readyReadStandardOutput, &watch, [&] {
        while (watch.canReadLine()) {
            const QJsonObject line = QJsonDocument::fromJson(watch.readLine()).object();
            ++lines;
            Seen &device = seen[line.value("device").toString()];
            const QString event = line.value("event").toString();
            if (event == u"inputs") {
                device.first = true;
                device.lastOn = -1;
            } else if (event == u"input" && line.value("on").toBool()) {
                const int on = line.value("input").toInt();
                if (device.lastOn >= 0)
                    device.missed += (on - device.lastOn + 12) % 12 - 1;
                device.lastOn = on;
                ++device.steps;
            } else if (event != u"input") {
                ++device.trouble;
            }
        }
    });
    watch.start(QStringLiteral(KARVEXCTL_PATH), watchArgs);
    if (!watch.waitForStarted(5000))
        fatal(QStringLiteral("cannot start karvexctl"));
    runFor(2000); // the sessions open and the first states are read: no steady polling yet
    const double cpu0 = cpuMsOf(watch.processId());
    QElapsedTimer wall;
    wall.start();
    runFor(seconds * 1000);
    const double cpu = cpuMsOf(watch.processId()) - cpu0;
    const double elapsed = static_cast<double>(wall.elapsed());
    const double rss = statusMibOf(watch.processId(), "VmRSS:");
    const double hwm = statusMibOf(watch.processId(), "VmHWM:");
    watch.terminate();
    if (!watch.waitForFinished(5000) || watch.exitStatus() != QProcess::NormalExit ||
        watch.exitCode() != 0)
        fatal(QStringLiteral("karvexctl did not end cleanly on SIGTERM"));
    for (const auto &sim : sims)
        sim->terminate();
    for (const auto &sim : sims)
        sim->waitForFinished(3000);

    int steps = 0, missed = 0, trouble = 0, started = 0;
    for (const Seen &device : seen) {
        steps += device.steps;
        missed += device.missed;
        trouble += device.trouble;
        started += device.first ? 1 : 0;
    }
    if (started != devices)
        fatal(QStringLiteral("only %1 of %2 devices were read").arg(started).arg(devices));
    figure("cliwatch_devices", devices);
    figure("cliwatch_interval_ms", interval);
    figure("cliwatch_cpu_pct", 100.0 * cpu / elapsed);
    figure("cliwatch_rss_mib", rss);
    figure("cliwatch_hwm_mib", hwm);
    figure("cliwatch_steps_seen", steps);
    // The walks' steps over the whole watch; the first is its first state, not a step.
    figure("cliwatch_steps_expected", devices * ((2000.0 + elapsed) / step - 1));
    figure("cliwatch_steps_missed", missed);
    figure("cliwatch_trouble_lines", trouble);
    figure("cliwatch_lines", lines);
    return 0;
}
