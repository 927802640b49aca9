// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace karvex::cli {

// SIGINT and SIGTERM as an event of the loop. block() holds both back for the whole process,
// before any thread starts; a QuitSignals then reads them from a signalfd, so that nothing runs
// inside a signal handler.
class QuitSignals : public QObject
{
    Q_OBJECT

public:
    static void block();

    explicit QuitSignals(std::function<void()> caught, QObject *parent = nullptr);
    ~QuitSignals() override;

private:
    void read();

    std::function<void()> m_caught;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace karvex::cli
