// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvexctl: the device from the shell, from scripts, and for many devices at once.
#include "command.h"
#include "options.h"
#include "password.h"
#include "signalevents.h"
#include "wait.h"
#include "watch.h"

#include <QCoreApplication>

#include <cstdio>

using namespace karvex::cli;

namespace {

// Writes UTF-8 whatever the locale is and adds no line end, so a caller appends one where the text
// has none.
void printText(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
}

int usageError(Output &out, const UsageError &error)
{
    out.error(QString::fromStdString(error.what()));
    if (out.json())
        out.end(kUsage);
    else
        printText(stderr, usageHint() + u'\n');
    return kUsage;
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Known before the rest is read, so that a usage error comes in the form asked for too.
    Output out(wantsJson(arguments));
    Options options;
    std::string password;
    try {
        options = parseOptions(arguments);
        if (options.help) {
            printText(stdout, helpText());
            return kDone;
        }
        if (options.version) {
            printText(stdout, versionText() + u'\n');
            return kDone;
        }
        password = loadPassword(options);
    } catch (const UsageError &error) {
        return usageError(out, error);
    }
    // Before the application exists, so that every thread it starts holds them back too.
    if (options.command == Command::Watch)
        karvex::SignalEvents::block(kWatchEndSignals);

    QCoreApplication app(argc, argv);
    out.setVerbose(options.verbose);
    if (options.command == Command::Watch) {
        out.setMessagesAtOnce(true);
        return Watch(options, password, out).run();
    }
    if (options.command == Command::Wait)
        return Wait(options, std::move(password), out).run();
    return OneShot(options, std::move(password), out).run();
}
