// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "quitsignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace karvex::cli {

namespace {

// Turns SIGINT and SIGTERM into a callback run from the Qt event loop. The set built here is the
// one block() holds back and the constructor hands to the signalfd, so both speak of the same
// signals; a notifier on that descriptor then calls read().
sigset_t quitSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void QuitSignals::block()
{
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitSignals::QuitSignals(std::function<void()> caught, QObject *parent)
    : QObject(parent), m_caught(std::move(caught))
{
    const sigset_t set = quitSignals();
    m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0) {
        // Without the descriptor the signals end the program at once, as they would by default.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::read);
}

QuitSignals::~QuitSignals()
{
    // The notifier goes first, so that it does not watch a closed descriptor.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

void QuitSignals::read()
{
    signalfd_siginfo info{};
    bool caught = false;
    // Drains the non-blocking descriptor until a read comes up short; both signals pending
    // together make one call of the callback.
    while (::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        caught = true;
    if (caught && m_caught)
        m_caught();
}

} // namespace karvex::cli
