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
#include <memory>

using namespace karvex::bridge;

namespace {

constexpr int kUsageError = 2;

const char kDescription[] =
    "Bridges Karvex Digital I/O devices to an MQTT broker (with Home Assistant discovery)\n"
    "and to Prometheus. SIGHUP reads the configuration again; SIGTERM and SIGINT stop.";

} // namespace

int main(int argc, char *argv[])
{
    // Before any thread: every thread the libraries start inherits the mask.
    SignalEvents::blockAll();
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
    if (auto *dispatcher = new EpollDispatcher; dispatcher->valid())
        QCoreApplication::setEventDispatcher(dispatcher);
    else
        delete dispatcher;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("karvexd"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KARVEX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    const QCommandLineOption config({QStringLiteral("c"), QStringLiteral("config")},
                                    QStringLiteral("The configuration file (default %1).")
                                        .arg(QLatin1String(kDefaultConfigPath)),
                                    QStringLiteral("FILE"), QLatin1String(kDefaultConfigPath));
    parser.addOption(config);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        const QString why = parser.errorText().isEmpty()
                                ? QStringLiteral("unexpected argument '%1'")
                                      .arg(parser.positionalArguments().value(0))
                                : parser.errorText();
        logLine(QStringLiteral("karvexd: %1\nTry 'karvexd --help'.").arg(why));
        return kUsageError;
    }
    if (parser.isSet(help)) {
        std::fputs(parser.helpText().toUtf8().constData(), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("karvexd %s\n", KARVEX_VERSION);
        return 0;
    }

    mosquitto_lib_init();
    int status = 0;
    {
        Bridge bridge(parser.value(config), qEnvironmentVariable("CREDENTIALS_DIRECTORY"));
        // Before the devices open their sockets: with more devices than descriptors, the last
        // ones go without a connection, not the daemon without its signals.
        std::unique_ptr<SignalEvents> events;
        try {
            events = std::make_unique<SignalEvents>([&bridge] { bridge.stop(); },
                                                    [&bridge] { bridge.reload(); });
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
    mosquitto_lib_cleanup();
    return status;
}
