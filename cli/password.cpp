// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "password.h"

#include "error.h"
#include "passwordfile.h"
#include "passwordtext.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace karvex::cli {

namespace {

constexpr auto kMaxPassword = qsizetype(kMaxPasswordFileBytes);

[[noreturn]] void usage(const QString &message)
{
    throw UsageError(message.toStdString());
}

// Everything up to the end of the descriptor, or up to the first line end when asked; at most
// kMaxPassword bytes and one more, so that a larger text shows.
bool readAll(int fd, QByteArray &bytes, bool oneLine)
{
    char buffer[512];
    while (bytes.size() <= kMaxPassword) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.append(buffer, n);
        if (oneLine && bytes.contains('\n'))
            return true;
    }
    return true;
}

// The terminal as it was before the prompt, for the handlers below.
termios g_saved{};
termios g_quiet{};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal that ends the program at the prompt gives the terminal back first, then takes its
// default course.
extern "C" void restoreAndEnd(int signal)
{
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    struct sigaction byDefault
    {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(signal, &byDefault, nullptr);
    ::raise(signal); // delivered once this handler returns
}

// Ctrl-Z at the prompt: the terminal as it was while stopped, quiet again once continued.
extern "C" void restoreAndStop(int)
{
    const int error = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    struct sigaction byDefault
    {};
    byDefault.sa_handler = SIG_DFL;
    struct sigaction mine
    {};
    ::sigaction(SIGTSTP, &byDefault, &mine);
    ::raise(SIGTSTP);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr); // stops here until SIGCONT
    ::sigaction(SIGTSTP, &mine, nullptr);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_quiet);
    errno = error;
}

// The prompt's signal handlers, in place while it lives.
class PromptSignals
{
public:
    PromptSignals()
    {
        struct sigaction ending
        {};
        ending.sa_handler = restoreAndEnd;
        sigemptyset(&ending.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &ending, &m_before[i]);
        struct sigaction stopping
        {};
        stopping.sa_handler = restoreAndStop;
        sigemptyset(&stopping.sa_mask);
        stopping.sa_flags = SA_RESTART;
        ::sigaction(SIGTSTP, &stopping, &m_beforeStop);
    }
    ~PromptSignals()
    {
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &m_before[i], nullptr);
        ::sigaction(SIGTSTP, &m_beforeStop, nullptr);
    }
    PromptSignals(const PromptSignals &) = delete;
    PromptSignals &operator=(const PromptSignals &) = delete;

private:
    struct sigaction m_before[std::size(kEndingSignals)]{};
    struct sigaction m_beforeStop
    {};
};

// A password typed at a terminal is not shown while it is typed; the terminal is given back on
// every way out of the prompt, a signal included.
bool readTyped(QByteArray &bytes)
{
    const bool terminal = ::tcgetattr(STDIN_FILENO, &g_saved) == 0;
    if (!terminal)
        return readAll(STDIN_FILENO, bytes, false);
    g_quiet = g_saved;
    g_quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    bool ok = false;
    {
        const PromptSignals handlers;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet);
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
        ok = readAll(STDIN_FILENO, bytes, true);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    }
    std::fputs("\n", stderr);
    return ok;
}

QByteArray fromFile(const QString &path)
{
    if (path != u"-") {
        // The rule karvexd follows too: a regular file of its owner's only, never waited on.
        try {
            const std::string secret = readPasswordFile(path);
            return QByteArray(secret.data(), qsizetype(secret.size()));
        } catch (const Error &error) {
            usage(QString::fromUtf8(error.what()));
        }
    }
    QByteArray bytes;
    if (!readTyped(bytes))
        usage(QStringLiteral("cannot read the password from standard input: %1")
                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (bytes.size() > kMaxPassword)
        usage(QStringLiteral("the password from standard input holds more than %1 bytes")
                  .arg(kMaxPassword));
    // One line end, as an editor or `echo` leaves it, is no part of the password.
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    return bytes;
}

} // namespace

std::string loadPassword(const Options &options)
{
    const QString source = options.hasPasswordFile
                               ? QStringLiteral("the password from '%1'").arg(options.passwordFile)
                               : QStringLiteral("the password in KARVEX_PASSWORD");
    const QByteArray bytes =
        options.hasPasswordFile ? fromFile(options.passwordFile) : qgetenv("KARVEX_PASSWORD");
    auto text = passwordWireText(bytes);
    if (const auto *fault = std::get_if<PasswordTextFault>(&text)) {
        if (*fault == PasswordTextFault::NotUtf8)
            usage(QStringLiteral("%1 is not UTF-8 text").arg(source));
        usage(QStringLiteral("%1 holds a character outside Latin-1; the device takes "
                             "single-byte text only")
                  .arg(source));
    }
    return std::get<std::string>(std::move(text));
}

} // namespace karvex::cli
