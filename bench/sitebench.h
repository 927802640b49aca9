// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// What the benchmarks of karvexd on a site share: a mosquitto of its own and one karvex-sim of N
// walking devices, on free ports of 127.0.0.1.

#include "measure.h"
#include "procbench.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include <functional>
#include <vector>

namespace karvex::bench {

inline quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

inline void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

inline double median(std::vector<double> values)
{
    return quantile(values, 0.5);
}

// A mosquitto of the benchmark's own on `port` of 127.0.0.1, its file in `folder`.
// A broker as a large site sets it up: 200 unacknowledged messages a client (MQTT 5's receive
// maximum; mosquitto's default is 20), the window karvexd and the reference bridge use.
inline void startBroker(QProcess &broker, quint16 port, const QString &folder, const char *program)
{
    const QString brokerConf = folder + QStringLiteral("/mosquitto.conf");
    QFile conf(brokerConf);
    if (!conf.open(QIODevice::WriteOnly) ||
        conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence "
                                  "false\nset_tcp_nodelay true\nmax_inflight_messages 200\n")
                       .arg(port)
                       .toUtf8()) < 0)
        fatal(program, QStringLiteral("cannot write the broker's configuration"));
    conf.close();
    broker.setStandardOutputFile(QProcess::nullDevice());
    broker.setStandardErrorFile(QProcess::nullDevice());
    broker.start(QStringLiteral(MOSQUITTO_PATH), {"-c", brokerConf});
}

struct SiteProcesses
{
    QProcess broker;
    QProcess sim;
    quint16 brokerPort = 0;
    // Device k's TCP port is firstPort + k.
    quint16 firstPort = 0;

    // The broker (its file in `folder`) and `devices` devices whose lit input steps every
    // `stepMs`; `program` names the benchmark in what it says on failing.
    void start(const QString &folder, int devices, int stepMs, const char *program)
    {
        brokerPort = freePort();
        startBroker(broker, brokerPort, folder, program);
        sim.setStandardErrorFile(QProcess::nullDevice());
        sim.start(QStringLiteral(KARVEX_SIM_PATH),
                  {"--devices", QString::number(devices), "--tcp-port", "0", "--udp-port", "0",
                   "--quiet", "--inputs", "walk", "--step", QString::number(stepMs)});
        if (!sim.waitForReadyRead(20000))
            fatal(program, QStringLiteral("karvex-sim did not start"));
        static const QRegularExpression ready(QStringLiteral(R"(tcp 127\.0\.0\.1:(\d+))"));
        const auto match = ready.match(QString::fromLatin1(sim.readLine()));
        if (!match.hasMatch())
            fatal(program, QStringLiteral("karvex-sim said no ready line"));
        firstPort = match.captured(1).toUShort();
        runFor(500);
        if (broker.state() != QProcess::Running)
            fatal(program, QStringLiteral("mosquitto did not start"));
    }
    void stopAll()
    {
        stop(sim);
        stop(broker);
    }
};

} // namespace karvex::bench
