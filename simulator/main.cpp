// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-sim: stand-in devices for the client, for tests, soaks and trying things out.
#include "epolldispatcher.h"
#include "signalevents.h"
#include "simoptions.h"
#include "simsite.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <initializer_list>

using namespace karvex::sim;
using karvex::SignalEvents;

namespace {

constexpr int kCannotStart = 1;
constexpr int kUsage = 2;
constexpr std::initializer_list<int> kStopSignals = {SIGINT, SIGTERM};

} // namespace

int main(int argc, char *argv[])
{
    // Before any thread: every thread Qt starts inherits the mask.
    SignalEvents::block(kStopSignals);
    // Before the application is made, as karvexd does: a notifier a socket, a thousand devices.
    karvex::EpollDispatcher::install();
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("karvex-sim"));

    const ParsedOptions parsed = parseOptions(app.arguments(), qgetenv("KARVEX_SIM_PASSWORD"));
    if (!parsed.help.isEmpty()) {
        std::fputs(parsed.help.toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "karvex-sim: %s\n(karvex-sim --help lists the options)\n",
                     qPrintable(parsed.error));
        return kUsage;
    }
    const SimOptions &options = *parsed.options;
    QString error;
    if (!ensureDescriptors(options.devices, &error)) {
        std::fprintf(stderr, "karvex-sim: %s\n", qPrintable(error));
        return kCannotStart;
    }

    SignalEvents stopSignals(kStopSignals);
    if (!stopSignals.isValid()) {
        qWarning(
            "karvex-sim: cannot watch for signals; SIGINT and SIGTERM end the program at once");
        SignalEvents::unblock(kStopSignals);
    }
    QObject::connect(&stopSignals, &SignalEvents::caught, &app, [](int number) {
        std::fprintf(stderr, "karvex-sim: %s, stopping\n", number == SIGINT ? "SIGINT" : "SIGTERM");
        QCoreApplication::quit();
    });

    SimSite site(options);
    if (!options.quiet) {
        site.setLog([](const QString &line) {
            std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        });
    }
    if (!site.start(&error)) {
        std::fprintf(stderr, "karvex-sim: %s\n", qPrintable(error));
        return kCannotStart;
    }
    std::printf("%s\n", qPrintable(site.readyLine()));
    std::fflush(stdout);
    return app.exec();
}
