// karvex-sim: a stand-in device for the client, for tests, soaks and trying things out.
#include "epolldispatcher.h"
#include "signalwatcher.h"
#include "simoptions.h"
#include "simserver.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <memory>

using namespace karvex::sim;

// Sets up in a fixed order: event loop, application, options, signal handling, server. Help ends
// with code 0, bad options with 1, a server that cannot start with 2; otherwise the event loop's
// result is returned.
int main(int argc, char *argv[])
{
    // Its own event loop: Qt's costs more per wake-up than an answer does.
    auto dispatcher = std::make_unique<EpollDispatcher>();
    // Qt takes a dispatcher only before the application object exists, and then owns it, hence
    // release(). An invalid one stays with the unique_ptr and Qt creates its own.
    if (dispatcher->valid())
        QCoreApplication::setEventDispatcher(dispatcher.release());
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
        return 1;
    }
    const SimOptions &options = *parsed.options;

    SignalWatcher signalWatcher({SIGINT, SIGTERM});
    QObject::connect(&signalWatcher, &SignalWatcher::caught, &app, [](int number) {
        std::fprintf(stderr, "karvex-sim: %s, stopping\n", number == SIGINT ? "SIGINT" : "SIGTERM");
        QCoreApplication::quit();
    });

    SimServer server(options);
    if (!options.quiet) {
        server.setLog([](const QString &line) {
            std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        });
    }
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "karvex-sim: %s\n", qPrintable(error));
        return 2;
    }
    std::printf("%s\n", qPrintable(server.readyLine()));
    // Into a pipe or file stdout is buffered in blocks; without the flush a waiting script would
    // not see the ready line while the server runs.
    std::fflush(stdout);
    return app.exec();
}
