// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-failover: two karvexd of one site ([standby]), one karvex-sim --devices N (1000)
// polled every 500 ms, a mosquitto of their own. The active one is killed (SIGKILL) while a
// command goes to another device every 100 ms; the killed one is started again and stands by, and
// the next round kills the other. Figures, the medians of the rounds: the time from the kill to the
// will ("offline"), to the standby's claim, to its first state published and to every device's;
// and the commands carried out (the simulator's log), none of them twice.
#include "measure.h"
#include "procbench.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>
#include <map>
#include <memory>
#include <set>

using namespace karvex::bench;

namespace {

// Measures a takeover purely from what child processes emit: broker messages collected by one
// Watch, the stderr of two Instance objects, and the simulator's log file. Log lines decide when
// main may move on, while message timestamps compared with the moment of the kill give the
// figures. The order of start matters: broker and simulator first, then the watcher, then one
// instance until its devices are online, and only then the second. Each round swaps the two roles,
// and the command counts are taken from the simulator's log after every child has been told to
// stop.
[[noreturn]] void fatal(const QString &message)
{
    karvex::bench::fatal("karvex-bench-failover", message);
}

quint16 freePort()
{
    // Port 0 lets the system choose; the socket closes on return, which frees the number for the
    // broker to listen on.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Wall-clock time since the epoch, because it is compared with the Unix timestamps mosquitto_sub
// prints; a monotonic clock would not share their zero. The source counts whole milliseconds, so
// the result is a multiple of 1000.
double nowUs()
{
    return double(QDateTime::currentMSecsSinceEpoch()) * 1000;
}

// mosquitto_sub on the states and the bridge's own topics, each message with its receipt time.
class Watch
{
public:
    struct Message
    {
        double us;
        QByteArray topic;
        QByteArray payload;
    };

    void start(quint16 port)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            // One signal may bring several lines or part of one; an unfinished line stays buffered
            // until its newline arrives.
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                const QList<QByteArray> parts = line.split(' ');
                // The payload is cut from the whole line rather than taken from parts, since it
                // may contain spaces itself; the 2 skips the separators after time and topic. With
                // an empty payload, trimming removes the second separator and mid() gives an empty
                // array.
                if (parts.size() >= 2)
                    messages.push_back({parts[0].toDouble() * 1e6, parts[1],
                                        line.mid(parts[0].size() + parts[1].size() + 2)});
            }
        });
        m_process.start(QStringLiteral(MOSQUITTO_SUB_PATH),
                        {"-h", "127.0.0.1", "-p", QString::number(port), "-F", "%U %t %p", "-t",
                         "karvex/+/state", "-t", "karvex/bridge/#"});
        if (!m_process.waitForStarted(5000))
            fatal(QStringLiteral("cannot start mosquitto_sub"));
    }
    ~Watch()
    {
        // Waiting here keeps the process object from being destroyed while its child runs, and
        // messages still exists if late output is delivered meanwhile.
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // The first message on the topic with the payload after `fromUs`; -1 for none.
    double first(const QByteArray &topic, const QByteArray &payload, double fromUs) const
    {
        // Messages are stored in the order they were read, so the first match is the earliest one
        // received.
        for (const Message &message : messages) {
            if (message.us >= fromUs && message.topic == topic && message.payload == payload)
                return message.us;
        }
        return -1;
    }

    std::vector<Message> messages;

private:
    QProcess m_process;
};

class Instance
{
public:
    void start(const QString &config)
    {
        // Forgets the previous run, so that after a restart logHas() and logCount() see only what
        // the new process wrote.
        m_log.clear();
        QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                         [this] { m_log += process.readAllStandardError(); });
        process.start(QStringLiteral(KARVEXD_PATH), {"--config", config});
        if (!process.waitForStarted(5000))
            fatal(QStringLiteral("cannot start karvexd"));
    }
    bool logHas(const QByteArray &text) const { return m_log.contains(text); }
    qsizetype logCount(const QByteArray &text) const { return m_log.count(text); }
    // SIGKILL leaves the process no chance to say goodbye to the broker, which is what makes the
    // broker publish its will. Waiting for the end lets the same QProcess be started again.
    void kill()
    {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(5000);
        // start() connects the log handler each time; without this, every restart would add
        // another one.
        process.disconnect();
    }

    QProcess process;

private:
    QByteArray m_log;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int devices = std::clamp(argInt(args, QStringLiteral("--devices"), 1000), 1, 5000);
    const int willDelay = std::clamp(argInt(args, QStringLiteral("--will-delay"), 1), 1, 60);
    // At least one round keeps the result vectors non-empty, which the max_element calls at the
    // end depend on.
    const int rounds = std::clamp(argInt(args, QStringLiteral("--rounds"), 3), 1, 10);
    constexpr int kInterval = 500;
    constexpr int kTimeout = 2000;

    QTemporaryDir dir;
    const quint16 brokerPort = freePort();
    QFile conf(dir.filePath(QStringLiteral("mosquitto.conf")));
    if (!conf.open(QIODevice::WriteOnly) ||
        conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence "
                                  "false\nset_tcp_nodelay true\n")
                       .arg(brokerPort)
                       .toUtf8()) < 0)
        fatal(QStringLiteral("cannot write the broker's configuration"));
    // Closing flushes the text to disk before mosquitto is started and reads it.
    conf.close();
    QProcess broker;
    broker.setStandardOutputFile(QProcess::nullDevice());
    broker.setStandardErrorFile(QProcess::nullDevice());
    broker.start(QStringLiteral(MOSQUITTO_PATH), {"-c", conf.fileName()});

    // Its log of requests counts the commands carried out.
    const QString simLog = dir.filePath(QStringLiteral("sim.log"));
    QProcess sim;
    sim.setStandardErrorFile(simLog);
    sim.start(QStringLiteral(KARVEX_SIM_PATH),
              {"--devices", QString::number(devices), "--tcp-port", "0", "--udp-port", "0"});
    if (!sim.waitForReadyRead(20000))
        fatal(QStringLiteral("karvex-sim did not start"));
    static const QRegularExpression ready(QStringLiteral(R"(tcp 127\.0\.0\.1:(\d+))"));
    const auto match = ready.match(QString::fromLatin1(sim.readLine()));
    if (!match.hasMatch())
        fatal(QStringLiteral("karvex-sim said no ready line"));
    const int firstPort = match.captured(1).toInt();
    runFor(500);
    // Nothing waited for the broker when it was launched; by now it has had at least 500 ms to
    // fail, for example on its port.
    if (broker.state() != QProcess::Running)
        fatal(QStringLiteral("mosquitto did not start"));

    // Both instances get this same device list. It counts on the simulator giving its devices
    // consecutive ports: if the first is 40000, d7 is polled at 40007.
    QString devicesText;
    for (int i = 0; i < devices; ++i)
        devicesText += QStringLiteral("[[device]]\nname = \"d%1\"\nhost = \"127.0.0.1\"\nport = "
                                      "%2\ninterval = %3\ntimeout = %4\n")
                           .arg(i)
                           .arg(firstPort + i)
                           .arg(kInterval)
                           .arg(kTimeout);
    // The two files differ only in the instance name; bridge_id is shared, so both act for one
    // site and use the same bridge topics. The file is closed when the lambda returns, before any
    // instance reads it.
    const auto configOf = [&](const QString &instance) {
        const QString path = dir.filePath(instance + QStringLiteral(".toml"));
        QFile file(path);
        const QString text = QStringLiteral("bridge_id = \"bench\"\ninstance = \"%1\"\n[mqtt]\n"
                                            "port = %2\nkeepalive = 5\n[metrics]\nlisten = \"\"\n"
                                            "[standby]\nwill_delay = %3\n")
                                 .arg(instance)
                                 .arg(brokerPort)
                                 .arg(willDelay) +
                             devicesText;
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
            fatal(QStringLiteral("cannot write %1").arg(path));
        return path;
    };
    const QString names[2] = {QStringLiteral("a"), QStringLiteral("b")};
    const QString configs[2] = {configOf(names[0]), configOf(names[1])};

    Watch watch;
    watch.start(brokerPort);
    runFor(300);
    auto instances = std::make_unique<Instance[]>(2);
    int active = 0;
    instances[0].start(configs[0]);
    // The second instance starts only after this, so the first is certain to be the active one in
    // round 0.
    if (!waitFor([&] { return instances[0].logCount(": online\n") >= devices; }, 60000))
        fatal(QStringLiteral("not every device came online"));
    instances[1].start(configs[1]);
    if (!waitFor([&] { return instances[1].logHas("standing by"); }, 10000))
        fatal(QStringLiteral("the second instance did not stand by"));

    std::vector<double> will, claim, first, all;
    int sent = 0;
    std::vector<std::unique_ptr<QProcess>> publishers;
    // Command n goes to device n (each device one command in all): twice shows in the log.
    const auto command = [&] {
        if (sent >= devices)
            return;
        auto pub = std::make_unique<QProcess>();
        pub->start(QStringLiteral(MOSQUITTO_PUB_PATH),
                   {"-h", "127.0.0.1", "-p", QString::number(brokerPort), "-q", "1", "-t",
                    QStringLiteral("karvex/d%1/output/3/set").arg(sent), "-m", "ON"});
        // Destroying a QProcess kills its child, so publishers are kept until the end rather than
        // dropped while still sending.
        publishers.push_back(std::move(pub));
        ++sent;
    };
    QTimer commands;
    commands.setInterval(100);
    QObject::connect(&commands, &QTimer::timeout, &commands, command);

    for (int round = 0; round < rounds; ++round) {
        const int standby = 1 - active;
        const QByteArray standbyName = names[standby].toUtf8();
        commands.start();
        runFor(2000);
        // Only lines added after this point count as the takeover: with 1000 devices and a
        // baseline of 0, the wait ends at 1000.
        const qsizetype onlineBefore = instances[standby].logCount(": online\n");
        // Taken just before the kill, so no message caused by it can carry an earlier time.
        const double killUs = nowUs();
        instances[active].kill();
        if (!waitFor(
                [&] { return instances[standby].logCount(": online\n") >= onlineBefore + devices; },
                60000))
            fatal(QStringLiteral("the standby did not bring every device online"));
        // Commands keep flowing for a while after the takeover, then the pause below lets the last
        // ones and their messages arrive.
        runFor(2000);
        commands.stop();
        runFor(500);

        will.push_back((watch.first("karvex/bridge/bench/state", "offline", killUs) - killUs) /
                       1000);
        claim.push_back((watch.first("karvex/bridge/bench/owner", standbyName, killUs) - killUs) /
                        1000);
        std::set<QByteArray> seen;
        double firstUs = -1, allUs = -1;
        for (const Watch::Message &message : watch.messages) {
            // The bridge's own state topic also ends in "/state", so it has to be excluded to
            // leave device states only.
            if (message.us < killUs || !message.topic.endsWith("/state") ||
                message.topic.startsWith("karvex/bridge/"))
                continue;
            if (firstUs < 0)
                firstUs = message.us;
            seen.insert(message.topic);
            // The set ignores repeats: with three devices and states from d0, d1, d0, d2, the
            // fourth message completes it.
            if (int(seen.size()) == devices) {
                allUs = message.us;
                break;
            }
        }
        first.push_back((firstUs - killUs) / 1000);
        all.push_back(allUs < 0 ? -1 : (allUs - killUs) / 1000);

        // The killed one back, standing by.
        instances[active].start(configs[active]);
        // The next round kills the other instance, so this one must be ready to take over first.
        if (!waitFor([&] { return instances[active].logHas("standing by"); }, 10000))
            fatal(QStringLiteral("the restarted instance did not stand by"));
        active = standby;
    }
    for (int i = 0; i < 2; ++i) {
        instances[i].process.terminate();
        instances[i].process.waitForFinished(10000);
    }
    for (const auto &pub : publishers)
        pub->waitForFinished(5000);
    // Stopped after the instances and publishers, and waited for, so its log is complete before it
    // is read.
    sim.terminate();
    sim.waitForFinished(5000);
    broker.terminate();
    broker.waitForFinished(5000);

    // "12:00:00.000 dev7 tcp#1 <- GET /outputaccess3?PW=******&State=ON&"
    QFile log(simLog);
    if (!log.open(QIODevice::ReadOnly))
        fatal(QStringLiteral("cannot read the simulator's log"));
    std::map<QByteArray, int> carried;
    // Matches requests for output 3, the one the commands switch, and captures the device name.
    static const QRegularExpression request(
        QStringLiteral(R"( (dev\d+) \S+ <- GET /outputaccess3\?)"));
    while (!log.atEnd()) {
        const QByteArray line = log.readLine();
        if (!line.contains("outputaccess3"))
            continue;
        const auto found = request.match(QString::fromLatin1(line));
        if (found.hasMatch())
            ++carried[found.captured(1).toLatin1()];
    }
    int twice = 0, total = 0;
    for (const auto &[device, count] : carried) {
        total += count;
        // Counts only the repeats, while total includes them: counts of 1, 1 and 3 give a total of
        // 5 and 2 repeats, so total minus twice is the number of devices reached.
        twice += count > 1 ? count - 1 : 0;
    }

    figure("failover_devices", devices);
    figure("failover_rounds", rounds);
    figure("failover_will_delay_s", willDelay);
    figure("failover_timeout_ms", kTimeout);
    figure("failover_will_ms", quantile(will, 0.5));
    figure("failover_claim_ms", quantile(claim, 0.5));
    figure("failover_first_state_ms", quantile(first, 0.5));
    figure("failover_first_state_max_ms", *std::max_element(first.begin(), first.end()));
    figure("failover_all_states_ms", quantile(all, 0.5));
    figure("failover_all_states_max_ms", *std::max_element(all.begin(), all.end()));
    figure("failover_commands_sent", sent);
    figure("failover_commands_carried", total);
    figure("failover_commands_twice", twice);
    return 0;
}
