// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-industrial: what karvexd's Modbus server and Sparkplug node cost. One karvex-sim
// --devices N (1000) walking a lit input every --step ms, polled every --interval ms, a mosquitto
// of its own; karvexd with MQTT alone, with Modbus, with Sparkplug, and with all three, in turns:
// its CPU (every thread, per cent of one core) and RSS. Then the requests a second one libmodbus
// client has answered reading all 13 discrete inputs of one device, karvexd (one device, and unit
// 1 of the whole site) beside karvex-bench-modbusfloor, libmodbus's own server answering from
// memory.
#include "measure.h"
#include "procbench.h"
#include "sitebench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <modbus/modbus.h>

#include <sched.h>

#include <algorithm>
#include <functional>

using namespace karvex::bench;

namespace {

[[noreturn]] void fatal(const QString &message)
{
    karvex::bench::fatal("karvex-bench-industrial", message);
}

enum Parts
{
    Mqtt = 0,
    Modbus = 1,
    Sparkplug = 2
};

struct Site : SiteProcesses
{
    QTemporaryDir dir;
    int devices = 0;
    int interval = 500;
    std::vector<quint16> modbusPorts;

    // karvexd's file: every device, MQTT always, the parts asked for; 247 units a listener.
    QString config(int parts, int devices) const
    {
        QString text = QStringLiteral("bridge_id = \"bench\"\n[mqtt]\nport = %1\n[metrics]\n"
                                      "listen = \"\"\n")
                           .arg(brokerPort);
        if (parts & Modbus) {
            QStringList listen;
            for (const quint16 port : modbusPorts)
                listen << QStringLiteral("\"127.0.0.1:%1\"").arg(port);
            text += QStringLiteral("[modbus]\nlisten = [%1]\n").arg(listen.join(u", "));
        }
        if (parts & Sparkplug)
            text += QStringLiteral("[sparkplug]\ngroup_id = \"bench\"\nedge_node_id = \"k\"\n");
        for (int i = 0; i < devices; ++i) {
            text += QStringLiteral("[[device]]\nname = \"d%1\"\nhost = \"127.0.0.1\"\nport = %2\n"
                                   "interval = %3\n")
                        .arg(i)
                        .arg(firstPort + i)
                        .arg(interval);
            if (parts & Modbus)
                text += QStringLiteral("modbus_unit = %1\nmodbus_listen = \"127.0.0.1:%2\"\n")
                            .arg(i % 247 + 1)
                            .arg(modbusPorts[std::size_t(i / 247)]);
        }
        const QString path =
            dir.filePath(QStringLiteral("karvexd-%1-%2.toml").arg(parts).arg(devices));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
            fatal(QStringLiteral("cannot write %1").arg(path));
        return path;
    }
};

struct Karvexd
{
    QProcess process;
    QByteArray log;

    void start(const QString &config, int devices)
    {
        QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                         [this] { log += process.readAllStandardError(); });
        process.start(QStringLiteral(KARVEXD_PATH), {"--config", config});
        if (!process.waitForStarted(5000))
            fatal(QStringLiteral("cannot start karvexd"));
        if (!waitFor([&] { return log.count(": online\n") >= devices; }, 30000))
            fatal(QStringLiteral("not every device came online: %1")
                      .arg(QString::fromUtf8(log.right(400))));
        // The first burst of every part long published.
        runFor(3000);
    }
    ~Karvexd() { stop(process); }
};

// Requests a second one libmodbus client has answered over `seconds`, reading 13 discrete inputs.
double requestsPerSecond(quint16 port, int unit, int seconds)
{
    modbus_t *client = modbus_new_tcp("127.0.0.1", port);
    if (!client || modbus_set_slave(client, unit) != 0 || modbus_connect(client) != 0)
        fatal(QStringLiteral("cannot connect a Modbus client to %1").arg(port));
    std::uint8_t bits[16];
    // Warm: the device has been read, the connection is up.
    for (int i = 0; i < 100; ++i) {
        if (modbus_read_input_bits(client, 0, 13, bits) != 13)
            fatal(QStringLiteral("Modbus read failed on %1: %2")
                      .arg(port)
                      .arg(QString::fromLocal8Bit(modbus_strerror(errno))));
    }
    QElapsedTimer clock;
    clock.start();
    std::int64_t answered = 0;
    while (clock.elapsed() < seconds * 1000) {
        if (modbus_read_input_bits(client, 0, 13, bits) != 13)
            fatal(QStringLiteral("Modbus read failed on %1").arg(port));
        ++answered;
    }
    const double rate = double(answered) / (double(clock.nsecsElapsed()) / 1e9);
    modbus_close(client);
    modbus_free(client);
    return rate;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    Site site;
    site.devices = std::clamp(argInt(args, QStringLiteral("--devices"), 1000), 1, 5000);
    site.interval = std::max(150, argInt(args, QStringLiteral("--interval"), 500));
    const int step = std::max(2 * site.interval, argInt(args, QStringLiteral("--step"), 1000));
    const int seconds = std::clamp(argInt(args, QStringLiteral("--seconds"), 10), 1, 600);
    const int rounds = std::clamp(argInt(args, QStringLiteral("--rounds"), 2), 1, 10);
    // The Modbus comparison alone, without the site's turns.
    const bool modbusOnly = args.contains(QStringLiteral("--modbus-only"));

    site.start(site.dir.path(), site.devices, step, "karvex-bench-industrial");
    for (int i = 0; i < (site.devices + 246) / 247; ++i)
        site.modbusPorts.push_back(freePort());

    // In turns, each round: MQTT alone, + Modbus, + Sparkplug, all three.
    const int sets[] = {Mqtt, Modbus, Sparkplug, Modbus | Sparkplug};
    std::vector<double> cpu[4], rss[4], siteRate;
    for (int round = 0; round < (modbusOnly ? 0 : rounds); ++round) {
        for (int k = 0; k < 4; ++k) {
            Karvexd karvexd;
            karvexd.start(site.config(sets[k], site.devices), site.devices);
            cpu[k].push_back(cpuPctOver(karvexd.process.processId(), seconds));
            rss[k].push_back(statusMibOf(karvexd.process.processId(), "VmRSS:"));
            if (sets[k] & Modbus)
                siteRate.push_back(requestsPerSecond(site.modbusPorts.front(), 1, 3));
        }
    }

    // One device: karvexd's server against libmodbus's own, in turns; with --cpu N the client
    // and each server on that one CPU (the servers started from here inherit it), as the round
    // trips run: far steadier on a shared machine.
    if (const int cpu = argInt(args, QStringLiteral("--cpu"), -1); cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0)
            fatal(QStringLiteral("cannot pin to CPU %1").arg(cpu));
    }
    std::vector<double> oneRate, floorRate;
    for (int round = 0; round < rounds; ++round) {
        {
            Karvexd karvexd;
            karvexd.start(site.config(Modbus, 1), 1);
            oneRate.push_back(requestsPerSecond(site.modbusPorts.front(), 1, seconds));
        }
        QProcess floor;
        const quint16 port = freePort();
        floor.start(QStringLiteral(MODBUSFLOOR_PATH), {QString::number(port)});
        if (!floor.waitForReadyRead(5000))
            fatal(QStringLiteral("karvex-bench-modbusfloor did not start"));
        floorRate.push_back(requestsPerSecond(port, 1, seconds));
        stop(floor);
    }
    site.stopAll();

    static const char *const names[] = {"mqtt", "modbus", "sparkplug", "all"};
    figure("industrial_devices", site.devices);
    figure("industrial_rounds", rounds);
    for (int k = 0; k < (modbusOnly ? 0 : 4); ++k) {
        figure(std::string("industrial_") + names[k] + "_cpu_pct", median(cpu[k]));
        figure(std::string("industrial_") + names[k] + "_rss_mib", median(rss[k]));
    }
    if (!modbusOnly)
        figure("industrial_modbus_site_rps", median(siteRate));
    figure("industrial_modbus_one_rps", median(oneRate));
    figure("industrial_modbus_floor_rps", median(floorRate));
    return 0;
}
