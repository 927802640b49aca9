// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>

namespace karvex::bridge {

// SIGTERM, SIGINT and SIGHUP as events of the loop, read from a signalfd: nothing runs inside a
// signal handler. blockAll() holds them back for the whole process and must come before any
// thread starts, so that every thread inherits the mask.
class SignalEvents : public QObject
{
    Q_OBJECT

public:
    static void blockAll();

    // Throws std::runtime_error when the descriptor cannot be had.
    SignalEvents(std::function<void()> stop, std::function<void()> reload,
                 QObject *parent = nullptr);
    ~SignalEvents() override;

private:
    void read();

    std::function<void()> m_stop;
    std::function<void()> m_reload;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace karvex::bridge
