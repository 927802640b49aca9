// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>

#include <initializer_list>

class QSocketNotifier;

namespace karvex {

// Signals as events of the loop, read from a signalfd: nothing runs inside a signal handler.
// block() holds them back for the whole process and must come before any thread starts, so that
// every thread inherits the mask and none takes them by default.
class SignalEvents : public QObject
{
    Q_OBJECT

public:
    static void block(std::initializer_list<int> numbers);
    // Gives the signals back their default effect, for a program that goes on without the events.
    static void unblock(std::initializer_list<int> numbers);

    explicit SignalEvents(std::initializer_list<int> numbers, QObject *parent = nullptr);
    ~SignalEvents() override;

    // False when the descriptor could not be had; errorString() says why.
    bool isValid() const { return m_fd >= 0; }
    QString errorString() const { return m_error; }

signals:
    void caught(int number);

private:
    void read();

    int m_fd = -1;
    QString m_error;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace karvex
