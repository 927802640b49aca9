// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "signalevents.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <unistd.h>

namespace karvex::bridge {

namespace {

// Turns termination and reload signals into callbacks run by the event loop. One set serves both
// to block the signals and to open the signalfd: a signal left unblocked would take its default
// action in place of waiting to be read. SIGHUP calls reload, the other two stop.
sigset_t handled()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, signal);
    return set;
}

} // namespace

void SignalEvents::blockAll()
{
    const sigset_t set = handled();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalEvents::SignalEvents(std::function<void()> stop, std::function<void()> reload,
                           QObject *parent)
    : QObject(parent), m_stop(std::move(stop)), m_reload(std::move(reload))
{
    const sigset_t set = handled();
    m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error(std::string("cannot watch for signals: ") + std::strerror(errno));
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalEvents::read);
}

SignalEvents::~SignalEvents()
{
    // The notifier goes before its descriptor; left to ~QObject, it would still be watching a
    // closed one.
    delete m_notifier;
    ::close(m_fd);
}

void SignalEvents::read()
{
    signalfd_siginfo info{};
    // Reads until nothing is pending; the non-blocking descriptor then ends the loop.
    while (::read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGHUP)
            m_reload();
        else
            m_stop();
    }
}

} // namespace karvex::bridge
