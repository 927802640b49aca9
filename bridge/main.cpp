// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "bridge.h"
#include "config.h"
#include "epolldispatcher.h"
#include "log.h"
#include "signalevents.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <mosquitto.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

using namespace karvex::bridge;
using karvex::SignalEvents;

namespace {

constexpr int kUsageError = 2;

// SIGTERM and SIGINT stop, SIGHUP reloads.
constexpr std::initializer_list<int> kHandledSignals = {SIGTERM, SIGINT, SIGHUP};

const char kUsage[] =
    "Usage: karvexd [--config FILE] [--check]; 'karvexd --help' lists the options";

// In karvexctl's style: what it does, each option on a line, the signals and the exit status.
QString helpText()
{
    return QStringLiteral(R"(Usage: karvexd [options]
Bridges Karvex Digital I/O devices to an MQTT broker (with Home Assistant discovery) and to
Prometheus, polling every device of the configuration in one process.

Options:
  -c, --config FILE       the configuration file (default %1)
      --check             read the configuration, its password files included, and end: one
                          line saying it is good (status 0), or what is wrong as
                          FILE:LINE:COLUMN: what (status 2); nothing is started
  -h, --help              show this help
  -V, --version           show the version

SIGHUP reads the configuration again; SIGTERM and SIGINT stop.
Exit status: 0 stopped by SIGTERM or SIGINT, or a good --check; 1 the metrics address cannot
be had; 2 a bad configuration or a bad argument.
)")
        .arg(QLatin1String(kDefaultConfigPath));
}

// --check: the file read as a start would read it, nothing started.
int checkConfig(const QString &path)
{
    try {
        const BridgeConfig config = loadConfig(path, qEnvironmentVariable("CREDENTIALS_DIRECTORY"));
        std::printf("%s: good: %zu device%s, broker %s:%u, metrics %s\n",
                    path.toLocal8Bit().constData(), config.devices.size(),
                    config.devices.size() == 1 ? "" : "s", config.mqtt.host.toUtf8().constData(),
                    unsigned(config.mqtt.port),
                    config.metricsListen.isEmpty() ? "not served"
                                                   : config.metricsListen.toUtf8().constData());
        return 0;
    } catch (const ConfigError &error) {
        logLine(QString::fromUtf8(error.what()));
        return kUsageError;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Before any thread: every thread the libraries start inherits the mask.
    SignalEvents::block(kHandledSignals);
    // A peer that closes its end shows as a failed send, not as the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Without TZ the C library looks at /etc/localtime again for every time stamp (twice a state
    // message, thousands a second at a thousand devices); a zone changed later is seen on restart.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");

    // A site of thousands of devices needs a descriptor each: the soft limit (often 1024) goes up
    // to the hard one; the bridge says when even that is short.
    if (rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Set before the application is made, for the main thread, which is the only one with a loop.
    karvex::EpollDispatcher::install();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("karvexd"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KARVEX_VERSION));

    QCommandLineParser parser;
    const QCommandLineOption config({QStringLiteral("c"), QStringLiteral("config")}, QString(),
                                    QStringLiteral("FILE"), QLatin1String(kDefaultConfigPath));
    const QCommandLineOption check(QStringLiteral("check"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("V"), QStringLiteral("version")});
    parser.addOptions({config, check, help, version});
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        const QString why = parser.errorText().isEmpty()
                                ? QStringLiteral("unexpected argument '%1'")
                                      .arg(parser.positionalArguments().value(0))
                                : parser.errorText();
        logLine(QStringLiteral("karvexd: %1\n%2").arg(why, QLatin1String(kUsage)));
        return kUsageError;
    }
    if (parser.isSet(help)) {
        std::fputs(helpText().toUtf8().constData(), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("karvexd %s\n", KARVEX_VERSION);
        return 0;
    }
    if (parser.isSet(check))
        return checkConfig(parser.value(config));

    mosquitto_lib_init();
    int status = 0;
    {
        Bridge bridge(parser.value(config), qEnvironmentVariable("CREDENTIALS_DIRECTORY"));
        // Before the devices open their sockets: with more devices than descriptors, the last
        // ones go without a connection, not the daemon without its signals.
        std::unique_ptr<SignalEvents> events;
        try {
            events = std::make_unique<SignalEvents>(kHandledSignals);
            if (!events->isValid())
                throw std::runtime_error("cannot watch for signals: " +
                                         events->errorString().toStdString());
            QObject::connect(events.get(), &SignalEvents::caught, &bridge, [&bridge](int number) {
                if (number == SIGHUP)
                    bridge.reload();
                else
                    bridge.stop();
            });
            bridge.start();
        } catch (const ConfigError &error) {
            logLine(QString::fromUtf8(error.what()));
            mosquitto_lib_cleanup();
            return kUsageError;
        } catch (const std::exception &error) {
            logLine(QStringLiteral("karvexd: %1").arg(QString::fromUtf8(error.what())));
            mosquitto_lib_cleanup();
            return 1;
        }
        QObject::connect(&bridge, &Bridge::finished, &app, &QCoreApplication::quit);
        status = QCoreApplication::exec();
    }
    flushLogSummaries();
    mosquitto_lib_cleanup();
    return status;
}
