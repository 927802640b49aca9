// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "signalevents.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace karvex {

namespace {

sigset_t setOf(std::initializer_list<int> numbers)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int number : numbers)
        sigaddset(&set, number);
    return set;
}

} // namespace

void SignalEvents::block(std::initializer_list<int> numbers)
{
    const sigset_t set = setOf(numbers);
    // This changes the mask of the calling thread alone; threads started later copy it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalEvents::unblock(std::initializer_list<int> numbers)
{
    const sigset_t set = setOf(numbers);
    // A signal that arrived while it was blocked is still pending and takes effect as soon as it
    // is let through.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalEvents::SignalEvents(std::initializer_list<int> numbers, QObject *parent) : QObject(parent)
{
    const sigset_t set = setOf(numbers);
    // The signals must already be blocked, or their default effect comes before the descriptor
    // sees them. Without SFD_NONBLOCK the last read() in the loop below would wait and stall the
    // event loop.
    m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalEvents::read);
}

SignalEvents::~SignalEvents()
{
    // The notifier goes first, so that it never watches a closed descriptor.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

void SignalEvents::read()
{
    signalfd_siginfo info{};
    // Several signals may wait behind one activation, so the descriptor is read until it is empty
    // and read() returns -1.
    while (::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        emit caught(static_cast<int>(info.ssi_signo));
}

} // namespace karvex
