// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-bridgesite: karvexd bridging a site, --devices N (1000, at most 10 000) simulated
// devices whose one lit input steps along every --step ms (1000), polled every --interval ms
// (500), to a mosquitto of its own; in turns with it the reference bridge (refbridge.cpp) over the
// same devices and, at 1000 devices, `karvexctl watch --outputs` and karvexd with one more device
// whose connect times out. Figures: the CPU (per cent of one core, every thread) and memory of
// each, the states delivered a second against those on offer, the walk steps karvexd missed, the
// time from a reply read to a mosquitto_sub on this machine receiving the state it changed (p50,
// p99), the time /metrics takes to serve and how long a poll is held back meanwhile, the time
// from SIGTERM to exit; karvexd's figures over the reference's.
#include "measure.h"
#include "procbench.h"
#include "sitebench.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

using namespace karvex::bench;

namespace {

[[noreturn]] void fatal(const QString &message)
{
    karvex::bench::fatal("karvex-bench-bridgesite", message);
}

// A state message's time ("2027-01-02T23:26:48.382711+00:00") in microseconds since the epoch.
qint64 stateTimeUs(const QString &text)
{
    const qsizetype dot = text.indexOf(u'.');
    if (dot < 0 || text.size() < dot + 7)
        return -1;
    const QDateTime ms =
        QDateTime::fromString(text.left(dot + 4) + text.mid(dot + 7), Qt::ISODateWithMs);
    return ms.isValid() ? ms.toMSecsSinceEpoch() * 1000 + text.mid(dot + 4, 3).toLongLong() : -1;
}

// A listening TCP socket on a free port of 127.0.0.1, and its address.
int listenOnLoopback(int backlog, sockaddr_in &address, const QString &what)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        fatal(QStringLiteral("cannot listen for %1").arg(what));
    return listener;
}

// A TCP port whose connects time out: it listens with a full queue and never accepts, so the
// kernel drops every further SYN.
class DeadPort
{
public:
    DeadPort()
    {
        sockaddr_in address{};
        m_listener = listenOnLoopback(0, address, QStringLiteral("a port that does not answer"));
        port = ntohs(address.sin_port);
        for (int &filler : m_fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
        }
    }
    ~DeadPort()
    {
        for (const int filler : m_fillers)
            ::close(filler);
        ::close(m_listener);
    }

    quint16 port = 0;

private:
    int m_listener = -1;
    int m_fillers[2] = {-1, -1};
};

// A device of the bench's own that notes when each poll comes: how long a poll was held back
// while /metrics was served.
class Probe
{
public:
    // On a thread of its own: the bench's loop, busy with a scrape's 20 MiB, would otherwise
    // hold the polls back itself.
    Probe()
    {
        sockaddr_in address{};
        m_listener = listenOnLoopback(4, address, QStringLiteral("the probe device"));
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~Probe()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        const int peer = m_peer.exchange(-1);
        if (peer >= 0)
            ::shutdown(peer, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    void reset()
    {
        const std::lock_guard lock(m_mutex);
        m_pollsNs.clear();
    }
    // The longest a poll came after the interval since the one before, in milliseconds.
    double mostHeldBackMs(int intervalMs)
    {
        const std::lock_guard lock(m_mutex);
        double most = 0;
        for (std::size_t i = 1; i < m_pollsNs.size(); ++i)
            most = std::max(most, double(m_pollsNs[i] - m_pollsNs[i - 1]) / 1e6 - intervalMs);
        return most;
    }

private:
    void serve()
    {
        while (!m_stop) {
            const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                return;
            m_peer = peer;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                const std::int64_t now = nowNs();
                const std::string_view requests(buffer, std::size_t(n));
                std::string replies;
                for (std::size_t at = requests.find("GET /"); at != std::string_view::npos;
                     at = requests.find("GET /", at + 1)) {
                    if (requests.substr(at, 10) == "GET /input") {
                        const std::lock_guard lock(m_mutex);
                        m_pollsNs.push_back(now);
                        replies.append("input;000", 10);
                    } else {
                        replies.append("output;000", 11);
                    }
                }
                ::send(peer, replies.data(), replies.size(), MSG_NOSIGNAL);
            }
            if (m_peer.exchange(-1) >= 0)
                ::close(peer);
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<int> m_peer{-1};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::int64_t> m_pollsNs;
    std::thread m_thread;
};

struct Walk
{
    int last = -1;
    int steps = 0;
    int missed = 0;
};

// mosquitto_sub on every device's state: the latency of each message and the walk it shows.
class StateWatch
{
public:
    void start(quint16 port)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { read(); });
        m_process.start(QStringLiteral(MOSQUITTO_SUB_PATH),
                        {"-h", "127.0.0.1", "-p", QString::number(port), "-F", "%U %t %p", "-t",
                         "karvex/+/state", "-t", "karvex/+/availability"});
        if (!m_process.waitForStarted(5000))
            fatal(QStringLiteral("cannot start mosquitto_sub"));
    }
    ~StateWatch() { stop(m_process); }

    // Forgets what came so far: the measurement starts now.
    void reset(const QString &skipped = {})
    {
        m_latenciesMs.clear();
        m_walks.clear();
        m_skipped = skipped;
    }
    std::vector<double> latenciesMs() const { return m_latenciesMs; }
    // The devices said offline since the last clearOffline().
    std::size_t offline() const { return m_offline.size(); }
    void clearOffline() { m_offline.clear(); }
    const std::map<QString, Walk> &walks() const { return m_walks; }

private:
    void read()
    {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            const qsizetype first = line.indexOf(' ');
            const qsizetype second = line.indexOf(' ', first + 1);
            if (first < 0 || second < 0)
                continue;
            const double receivedUs = line.left(first).toDouble() * 1e6;
            const QString topic = QString::fromLatin1(line.mid(first + 1, second - first - 1));
            const QString device = topic.section(u'/', 1, 1);
            if (topic.endsWith(QStringLiteral("/availability"))) {
                if (line.mid(second + 1) == "offline")
                    m_offline.insert(device);
                continue;
            }
            const QJsonObject state = QJsonDocument::fromJson(line.mid(second + 1)).object();
            if (device == m_skipped)
                continue;
            const qint64 readUs = stateTimeUs(state.value("time").toString());
            if (readUs > 0)
                m_latenciesMs.push_back((receivedUs - double(readUs)) / 1000);
            const int mask = state.value("inputs").toString().toInt(nullptr, 16);
            if (std::popcount(unsigned(mask)) != 1)
                continue;
            Walk &walk = m_walks[device];
            const int on = std::countr_zero(unsigned(mask));
            const int moved = walk.last < 0 ? 0 : (on - walk.last + 12) % 12;
            if (moved > 0) {
                ++walk.steps;
                walk.missed += moved - 1;
            }
            walk.last = on;
        }
    }

    QProcess m_process;
    std::vector<double> m_latenciesMs;
    std::map<QString, Walk> m_walks;
    std::set<QString> m_offline;
    QString m_skipped;
};

// One karvex-sim's row of devices: their address and first port.
struct SimRow
{
    std::unique_ptr<QProcess> process;
    QString address;
    quint16 firstPort = 0;
    int devices = 0;
};

struct Site
{
    QTemporaryDir dir;
    QProcess broker;
    std::vector<SimRow> sims;
    quint16 brokerPort = 0;
    quint16 metricsPort = 0;
    int devices = 0;
    int interval = 500;
    QString karvexd;

    // Device k's address and port, over the simulators in turn.
    template <typename F> void forEachDevice(F f) const
    {
        int k = 0;
        for (const SimRow &row : sims) {
            for (int i = 0; i < row.devices; ++i, ++k)
                f(k, row.address, quint16(row.firstPort + i));
        }
    }

    QString config(const std::optional<quint16> &deadPort, quint16 probePort) const
    {
        QString text = QStringLiteral("bridge_id = \"bench\"\n[mqtt]\nport = %1\n[metrics]\n"
                                      "listen = \"127.0.0.1:%2\"\n")
                           .arg(brokerPort)
                           .arg(metricsPort);
        forEachDevice([&](int k, const QString &address, quint16 port) {
            text += QStringLiteral("[[device]]\nname = \"d%1\"\nhost = \"%2\"\nport = %3\n"
                                   "interval = %4\n")
                        .arg(k)
                        .arg(address)
                        .arg(port)
                        .arg(interval);
        });
        text += QStringLiteral("[[device]]\nname = \"probe\"\nhost = \"127.0.0.1\"\nport = %1\n"
                               "interval = %2\n")
                    .arg(probePort)
                    .arg(interval);
        if (deadPort)
            text += QStringLiteral("[[device]]\nname = \"dead\"\nhost = \"127.0.0.1\"\nport = %1\n"
                                   "interval = %2\n")
                        .arg(*deadPort)
                        .arg(interval);
        const QString path = dir.filePath(QStringLiteral("karvexd.toml"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
            fatal(QStringLiteral("cannot write %1").arg(path));
        return path;
    }
};

struct Run
{
    double cpuPct = 0;
    double brokerCpuPct = 0;
    double rssMib = 0;
    double hwmMib = 0;
    std::vector<double> latenciesMs;
    double deliveredPerS = 0; // state messages the subscriber received a second
    int steps = 0;
    int missed = 0;
    int silent = 0; // devices whose walk was not seen at all
    std::vector<double> metricsMs;
    qint64 metricsBytes = 0;
    double pollDelayMs = 0;     // while /metrics was served
    double pollDelayIdleMs = 0; // over the measurement before, without a scrape
    double stopMs = 0;
    int offlineAtStop = 0; // devices (the probe and the dead one included) said offline
};

// The time GET /metrics takes, from the request to the last byte, with Qt's HTTP client.
double metricsMs(quint16 port, qint64 &bytes)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply =
        manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(port))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    bytes = reply->readAll().size();
    const bool ok = reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    return ok ? ms : -1;
}

// SIGTERM to exit, in milliseconds.
double stopMs(QProcess &process)
{
    QElapsedTimer clock;
    clock.start();
    process.terminate();
    if (!process.waitForFinished(180000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

// A bridge (karvexd or the reference) over the site: started, every device online, measured for
// `seconds`, then stopped.
Run runBridge(Site &site, StateWatch &states, int seconds, const QString &program,
              const QStringList &arguments, Probe *probe)
{
    QProcess bridge;
    QByteArray log;
    QObject::connect(&bridge, &QProcess::readyReadStandardError, &bridge,
                     [&] { log += bridge.readAllStandardError(); });
    bridge.start(program, arguments);
    if (!bridge.waitForStarted(5000))
        fatal(QStringLiteral("cannot start %1").arg(program));
    // Every device online and the first burst (discovery, every first state) long published.
    if (!waitFor([&] { return log.count(": online\n") >= site.devices; },
                 30000 + 10 * site.devices))
        fatal(QStringLiteral("not every device came online: %1")
                  .arg(QString::fromUtf8(log.right(400))));
    runFor(3000 + site.devices);
    states.reset(QStringLiteral("dead"));
    Run run;
    QElapsedTimer window;
    window.start();
    if (probe)
        probe->reset();
    const double brokerBefore = cpuNsOf(site.broker.processId());
    run.cpuPct = cpuPctOver(bridge.processId(), seconds);
    run.brokerCpuPct =
        (cpuNsOf(site.broker.processId()) - brokerBefore) / double(window.nsecsElapsed()) * 100;
    run.rssMib = statusMibOf(bridge.processId(), "VmRSS:");
    run.hwmMib = statusMibOf(bridge.processId(), "VmHWM:");
    run.latenciesMs = states.latenciesMs();
    run.deliveredPerS = double(run.latenciesMs.size()) * 1e9 / double(window.nsecsElapsed());
    for (const auto &[device, walk] : states.walks()) {
        run.steps += walk.steps;
        run.missed += walk.missed;
    }
    run.silent = site.devices - int(states.walks().size());
    if (probe) {
        run.pollDelayIdleMs = probe->mostHeldBackMs(site.interval);
        // Back to back, at least 20 and for at least ten polls of the probe.
        probe->reset();
        QElapsedTimer scraping;
        scraping.start();
        while (run.metricsMs.size() < 20 || scraping.elapsed() < 10 * site.interval)
            run.metricsMs.push_back(metricsMs(site.metricsPort, run.metricsBytes));
        run.pollDelayMs = probe->mostHeldBackMs(site.interval);
    }
    states.clearOffline();
    run.stopMs = stopMs(bridge);
    // What the broker delivered of the stop: an offline for every device.
    waitFor([&] { return int(states.offline()) >= site.devices; }, 5000);
    run.offlineAtStop = int(states.offline());
    return run;
}

Run runKarvexd(Site &site, StateWatch &states, int seconds, bool withDead)
{
    std::unique_ptr<DeadPort> dead;
    if (withDead)
        dead = std::make_unique<DeadPort>();
    Probe probe;
    const QString config =
        site.config(dead ? std::optional<quint16>(dead->port) : std::nullopt, probe.port());
    return runBridge(site, states, seconds, site.karvexd, {"--config", config},
                     withDead ? nullptr : &probe);
}

Run runReference(Site &site, StateWatch &states, int seconds)
{
    QStringList arguments{"--broker", QString::number(site.brokerPort), "--interval",
                          QString::number(site.interval)};
    for (const SimRow &row : site.sims)
        arguments
            << "--site"
            << QStringLiteral("%1:%2:%3").arg(row.address).arg(row.firstPort).arg(row.devices);
    return runBridge(site, states, seconds, QStringLiteral(KARVEX_REFBRIDGE_PATH), arguments,
                     nullptr);
}

Run runWatch(const Site &site, int seconds)
{
    QStringList arguments;
    site.forEachDevice([&](int, const QString &address, quint16 port) {
        arguments << "-H" << QStringLiteral("%1:%2").arg(address).arg(port);
    });
    arguments << "watch"
              << "--outputs"
              << "--interval" << QString::number(site.interval);
    QProcess watch;
    watch.setStandardOutputFile(QProcess::nullDevice());
    watch.setStandardErrorFile(QProcess::nullDevice());
    watch.start(QStringLiteral(KARVEXCTL_PATH), arguments);
    if (!watch.waitForStarted(5000))
        fatal(QStringLiteral("cannot start karvexctl"));
    runFor(5000);
    Run run;
    run.cpuPct = cpuPctOver(watch.processId(), seconds);
    run.rssMib = statusMibOf(watch.processId(), "VmRSS:");
    stop(watch);
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    Site site;
    site.devices = std::clamp(argInt(args, QStringLiteral("--devices"), 1000), 1, 10000);
    site.interval = std::max(150, argInt(args, QStringLiteral("--interval"), 500));
    // Another build of karvexd beside this one's, for a comparison.
    site.karvexd = argText(args, QStringLiteral("--karvexd"), QStringLiteral(KARVEXD_PATH));
    const int step = std::max(2 * site.interval, argInt(args, QStringLiteral("--step"), 1000));
    const int seconds = std::clamp(argInt(args, QStringLiteral("--seconds"), 10), 1, 600);
    const int rounds = std::clamp(argInt(args, QStringLiteral("--rounds"), 2), 1, 10);
    // karvexctl watch and the dead device are rows of the thousand-device site only.
    const bool extras = site.devices <= 1000 && !args.contains(QStringLiteral("--no-extras"));

    site.brokerPort = freePort();
    site.metricsPort = freePort();
    startBroker(site.broker, site.brokerPort, site.dir.path(), "karvex-bench-bridgesite");

    // A simulator holds three descriptors a device, and the open-files limit here is 20 000: a
    // large site is several simulators, each on an address of its own (127.0.1.N), where its row
    // of ports stays clear of the ephemeral ports of the many connections.
    constexpr int kDevicesPerSim = 2500;
    for (int first = 0; first < site.devices; first += kDevicesPerSim) {
        SimRow row;
        row.devices = std::min(kDevicesPerSim, site.devices - first);
        row.address = QStringLiteral("127.0.1.%1").arg(int(site.sims.size()) + 1);
        row.process = std::make_unique<QProcess>();
        row.process->setStandardErrorFile(QProcess::nullDevice());
        row.process->start(QStringLiteral(KARVEX_SIM_PATH),
                           {"--devices", QString::number(row.devices), "--listen", row.address,
                            "--tcp-port", "0", "--udp-port", "0", "--quiet", "--inputs", "walk",
                            "--step", QString::number(step)});
        if (!row.process->waitForReadyRead(60000))
            fatal(QStringLiteral("karvex-sim did not start"));
        static const QRegularExpression ready(QStringLiteral(R"(tcp [0-9.]+:(\d+))"));
        const auto match = ready.match(QString::fromLatin1(row.process->readLine()));
        if (!match.hasMatch())
            fatal(QStringLiteral("karvex-sim said no ready line"));
        row.firstPort = match.captured(1).toUShort();
        site.sims.push_back(std::move(row));
    }
    runFor(500);
    if (site.broker.state() != QProcess::Running)
        fatal(QStringLiteral("mosquitto did not start"));
    StateWatch states;
    states.start(site.brokerPort);

    // Side by side, in turns: karvexd, the reference, karvexctl watch, karvexd with a dead device.
    std::vector<double> cpu, brokerCpu, refBrokerCpu, rss, hwm, delivered, stops, refCpu, refRss,
        refDelivered, refP50, refP99, refStop, watchCpu, watchRss, p50, p99, deadP50, deadP99,
        metrics;
    int steps = 0, missed = 0, silent = 0;
    qint64 metricsBytes = 0;
    double pollDelay = 0, pollDelayIdle = 0;
    int offlineAtStop = std::numeric_limits<int>::max();
    for (int round = 0; round < rounds; ++round) {
        Run bridged = runKarvexd(site, states, seconds, false);
        cpu.push_back(bridged.cpuPct);
        brokerCpu.push_back(bridged.brokerCpuPct);
        rss.push_back(bridged.rssMib);
        hwm.push_back(bridged.hwmMib);
        delivered.push_back(bridged.deliveredPerS);
        stops.push_back(bridged.stopMs);
        offlineAtStop = std::min(offlineAtStop, bridged.offlineAtStop);
        p50.push_back(quantile(bridged.latenciesMs, 0.5));
        p99.push_back(quantile(bridged.latenciesMs, 0.99));
        steps += bridged.steps;
        missed += bridged.missed;
        silent += bridged.silent;
        metrics.insert(metrics.end(), bridged.metricsMs.begin(), bridged.metricsMs.end());
        metricsBytes = bridged.metricsBytes;
        pollDelay = std::max(pollDelay, bridged.pollDelayMs);
        pollDelayIdle = std::max(pollDelayIdle, bridged.pollDelayIdleMs);

        Run reference = runReference(site, states, seconds);
        refCpu.push_back(reference.cpuPct);
        refBrokerCpu.push_back(reference.brokerCpuPct);
        refRss.push_back(reference.rssMib);
        refDelivered.push_back(reference.deliveredPerS);
        refStop.push_back(reference.stopMs);
        refP50.push_back(quantile(reference.latenciesMs, 0.5));
        refP99.push_back(quantile(reference.latenciesMs, 0.99));

        if (!extras)
            continue;
        const Run watched = runWatch(site, seconds);
        watchCpu.push_back(watched.cpuPct);
        watchRss.push_back(watched.rssMib);

        Run withDead = runKarvexd(site, states, seconds, true);
        deadP50.push_back(quantile(withDead.latenciesMs, 0.5));
        deadP99.push_back(quantile(withDead.latenciesMs, 0.99));
    }
    for (SimRow &row : site.sims)
        stop(*row.process);
    stop(site.broker);

    // Every device's walk steps once every `step` ms: the states a second on offer.
    const double offered = site.devices * 1000.0 / step;
    const std::string n = std::to_string(site.devices);
    const auto named = [&](const char *name, double value) {
        figure(std::string("bridge") + n + "_" + name, value);
    };
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : -1; };
    named("interval_ms", site.interval);
    named("step_ms", step);
    named("rounds", rounds);
    named("cpu_pct", median(cpu));
    named("broker_cpu_pct", median(brokerCpu));
    named("ref_broker_cpu_pct", median(refBrokerCpu));
    named("rss_mib", median(rss));
    named("hwm_mib", *std::max_element(hwm.begin(), hwm.end()));
    named("offered_per_s", offered);
    named("delivered_per_s", median(delivered));
    named("latency_p50_ms", median(p50));
    named("latency_p99_ms", median(p99));
    named("stop_ms", *std::max_element(stops.begin(), stops.end()));
    named("ref_cpu_pct", median(refCpu));
    named("ref_rss_mib", median(refRss));
    named("ref_delivered_per_s", median(refDelivered));
    named("ref_latency_p50_ms", median(refP50));
    named("ref_latency_p99_ms", median(refP99));
    named("stop_offline_devices", offlineAtStop);
    named("ref_stop_ms", *std::max_element(refStop.begin(), refStop.end()));
    named("vs_ref_cpu", ratio(median(cpu), median(refCpu)));
    named("vs_ref_rss", ratio(median(rss), median(refRss)));
    named("vs_ref_p50", ratio(median(p50), median(refP50)));
    named("vs_ref_p99", ratio(median(p99), median(refP99)));
    named("vs_ref_delivered", ratio(median(delivered), median(refDelivered)));
    named("steps_seen", steps);
    named("steps_missed", missed);
    named("devices_silent", silent);
    named("metrics_median_ms", median(metrics));
    named("metrics_max_ms", *std::max_element(metrics.begin(), metrics.end()));
    named("metrics_kib", double(metricsBytes) / 1024);
    named("poll_delay_max_ms", pollDelay);
    named("poll_delay_idle_max_ms", pollDelayIdle);
    if (extras) {
        named("watch_cpu_pct", median(watchCpu));
        named("watch_rss_mib", median(watchRss));
        named("dead_latency_p50_ms", median(deadP50));
        named("dead_latency_p99_ms", median(deadP99));
    }
    return 0;
}
