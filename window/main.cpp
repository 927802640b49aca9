// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "karvex.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Qt calls are not allowed in a signal handler; write() is async-signal-safe.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the program as closing its window does.
void quitOnSignals(QApplication &app)
{
    // Without the pair no handler is installed, and both signals keep the action they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
    struct sigaction action
    {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

constexpr const char *kHelp =
    "Usage: karvex12 [--help | --version]\n"
    "The client for Karvex Digital network I/O devices: shows the 12 inputs and 12 outputs as\n"
    "lamps, switches the outputs, reads and clears the 12 counters and the load error, over TCP\n"
    "or UDP. The device's address, port and password are typed into the window; the program\n"
    "takes no other arguments and ignores any it is given.\n"
    "\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n";

// --help and --version answer before anything of the GUI starts, so they need no display.
// Returns the exit status, or -1 when the window is to open.
int answerInfoOption(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        // Options end here: "karvex12 -- --help" opens the window.
        if (std::strcmp(argv[i], "--") == 0)
            break;
        const bool help = std::strcmp(argv[i], "--help") == 0;
        if (!help && std::strcmp(argv[i], "--version") != 0)
            continue;
        if (help)
            std::fputs(kHelp, stdout);
        else
            std::fputs("karvex12 " KARVEX_VERSION "\n", stdout);
        // Flushing now turns a failed write, as on a full disk, into exit status 1.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    return -1;
}

bool isSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

// Without a display Qt aborts with advice about reinstalling; one line says what is missing.
// A platform the user names (QT_QPA_PLATFORM, -platform) is the user's to answer for.
bool hasDisplay(int argc, char *argv[])
{
    if (isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"))
        return true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    if (const int status = answerInfoOption(argc, argv); status >= 0)
        return status;
    if (!hasDisplay(argc, argv)) {
        std::fputs("karvex12 needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is "
                   "set\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);
    quitOnSignals(app);
    karvex::TForm1 Form1;
    Form1.show();
    return QApplication::exec();
}
