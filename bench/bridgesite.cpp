// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-bridgesite: karvexd bridging a site, one karvex-sim --devices N (1000) whose one lit
// input steps along every --step ms (1000), polled every --interval ms (500), to a mosquitto of
// its own; beside it `karvexctl watch --outputs` of the same devices. Figures: the CPU (per cent
// of one core, every thread) and memory of both, the walk steps karvexd missed, the time from
// karvexd reading a reply to a mosquitto_sub on this machine receiving the state it changed
// (p50, p99), the same with one more device whose connect times out, and the time /metrics
// takes to serve.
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
#include <QTemporaryDir>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <functional>
#include <map>
#include <memory>
#include <optional>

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

// A TCP port whose connects time out: it listens with a full queue and never accepts, so the
// kernel drops every further SYN.
class DeadPort
{
public:
    DeadPort()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            fatal(QStringLiteral("cannot make a port that does not answer"));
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
                         "karvex/+/state"});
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
            const QString device =
                QString::fromLatin1(line.mid(first + 1, second - first - 1)).section(u'/', 1, 1);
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
    QString m_skipped;
};

struct Site : SiteProcesses
{
    QTemporaryDir dir;
    quint16 metricsPort = 0;
    int devices = 0;
    int interval = 500;
    QString karvexd;

    QString config(const std::optional<quint16> &deadPort) const
    {
        QString text = QStringLiteral("bridge_id = \"bench\"\n[mqtt]\nport = %1\n[metrics]\n"
                                      "listen = \"127.0.0.1:%2\"\n")
                           .arg(brokerPort)
                           .arg(metricsPort);
        for (int i = 0; i < devices; ++i)
            text += QStringLiteral("[[device]]\nname = \"d%1\"\nhost = \"127.0.0.1\"\nport = %2\n"
                                   "interval = %3\n")
                        .arg(i)
                        .arg(firstPort + i)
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
    double rssMib = 0;
    double hwmMib = 0;
    std::vector<double> latenciesMs;
    int steps = 0;
    int missed = 0;
    int silent = 0; // devices whose walk was not seen at all
    std::vector<double> metricsMs;
    qint64 metricsBytes = 0;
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

Run runKarvexd(Site &site, StateWatch &states, int seconds, bool withDead)
{
    std::unique_ptr<DeadPort> dead;
    if (withDead)
        dead = std::make_unique<DeadPort>();
    QProcess karvexd;
    QByteArray log;
    QObject::connect(&karvexd, &QProcess::readyReadStandardError, &karvexd,
                     [&] { log += karvexd.readAllStandardError(); });
    karvexd.start(site.karvexd, {"--config", site.config(dead ? std::optional<quint16>(dead->port)
                                                              : std::nullopt)});
    if (!karvexd.waitForStarted(5000))
        fatal(QStringLiteral("cannot start karvexd"));
    // Every device online and the first burst (discovery, every first state) long published.
    if (!waitFor([&] { return log.count(": online\n") >= site.devices; }, 30000))
        fatal(QStringLiteral("not every device came online: %1")
                  .arg(QString::fromUtf8(log.right(400))));
    runFor(3000);
    states.reset(QStringLiteral("dead"));
    Run run;
    run.cpuPct = cpuPctOver(karvexd.processId(), seconds);
    run.rssMib = statusMibOf(karvexd.processId(), "VmRSS:");
    run.hwmMib = statusMibOf(karvexd.processId(), "VmHWM:");
    run.latenciesMs = states.latenciesMs();
    for (const auto &[device, walk] : states.walks()) {
        run.steps += walk.steps;
        run.missed += walk.missed;
    }
    run.silent = site.devices - int(states.walks().size());
    if (!withDead) {
        for (int i = 0; i < 20; ++i)
            run.metricsMs.push_back(metricsMs(site.metricsPort, run.metricsBytes));
    }
    stop(karvexd);
    return run;
}

Run runWatch(const Site &site, int seconds)
{
    QStringList arguments;
    for (int i = 0; i < site.devices; ++i)
        arguments << "-H" << QStringLiteral("127.0.0.1:%1").arg(site.firstPort + i);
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
    site.devices = std::clamp(argInt(args, QStringLiteral("--devices"), 1000), 1, 5000);
    site.interval = std::max(150, argInt(args, QStringLiteral("--interval"), 500));
    // Another build of karvexd beside this one's, for a comparison.
    site.karvexd = argText(args, QStringLiteral("--karvexd"), QStringLiteral(KARVEXD_PATH));
    const int step = std::max(2 * site.interval, argInt(args, QStringLiteral("--step"), 1000));
    const int seconds = std::clamp(argInt(args, QStringLiteral("--seconds"), 10), 1, 600);
    const int rounds = std::clamp(argInt(args, QStringLiteral("--rounds"), 2), 1, 10);

    site.start(site.dir.path(), site.devices, step, "karvex-bench-bridgesite");
    site.metricsPort = freePort();
    StateWatch states;
    states.start(site.brokerPort);

    // Side by side, in turns: karvexd, karvexctl watch, karvexd with a dead device.
    std::vector<double> cpu, rss, hwm, watchCpu, watchRss, p50, p99, deadP50, deadP99, metrics;
    int steps = 0, missed = 0, silent = 0;
    qint64 metricsBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        Run bridged = runKarvexd(site, states, seconds, false);
        cpu.push_back(bridged.cpuPct);
        rss.push_back(bridged.rssMib);
        hwm.push_back(bridged.hwmMib);
        p50.push_back(quantile(bridged.latenciesMs, 0.5));
        p99.push_back(quantile(bridged.latenciesMs, 0.99));
        steps += bridged.steps;
        missed += bridged.missed;
        silent += bridged.silent;
        metrics.insert(metrics.end(), bridged.metricsMs.begin(), bridged.metricsMs.end());
        metricsBytes = bridged.metricsBytes;

        const Run watched = runWatch(site, seconds);
        watchCpu.push_back(watched.cpuPct);
        watchRss.push_back(watched.rssMib);

        Run withDead = runKarvexd(site, states, seconds, true);
        deadP50.push_back(quantile(withDead.latenciesMs, 0.5));
        deadP99.push_back(quantile(withDead.latenciesMs, 0.99));
    }
    site.stopAll();

    figure("bridge_devices", site.devices);
    figure("bridge_interval_ms", site.interval);
    figure("bridge_step_ms", step);
    figure("bridge_rounds", rounds);
    figure("bridge_cpu_pct", median(cpu));
    figure("bridge_rss_mib", median(rss));
    figure("bridge_hwm_mib", *std::max_element(hwm.begin(), hwm.end()));
    figure("bridge_watch_cpu_pct", median(watchCpu));
    figure("bridge_watch_rss_mib", median(watchRss));
    figure("bridge_steps_seen", steps);
    figure("bridge_steps_missed", missed);
    figure("bridge_devices_silent", silent);
    figure("bridge_latency_p50_ms", median(p50));
    figure("bridge_latency_p99_ms", median(p99));
    figure("bridge_dead_latency_p50_ms", median(deadP50));
    figure("bridge_dead_latency_p99_ms", median(deadP99));
    figure("bridge_metrics_median_ms", median(metrics));
    figure("bridge_metrics_max_ms", *std::max_element(metrics.begin(), metrics.end()));
    figure("bridge_metrics_kib", double(metricsBytes) / 1024);
    return 0;
}
