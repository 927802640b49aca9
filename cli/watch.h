// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicesession.h"
#include "options.h"
#include "output.h"
#include "requests.h"

#include <QTimer>

#include <memory>
#include <string>
#include <vector>

class QEventLoop;

namespace karvex::cli {

// Polls every device of the command line at once, in the one event loop, and prints a line with
// the time for the first state read, every change, every drop, failed connect and reconnect. A
// drop never ends it: the device is tried again by the reconnect rule. It ends after --count
// polls, after --duration, or on SIGINT or SIGTERM.
class Watch : public QObject
{
    Q_OBJECT

public:
    Watch(const Options &options, const std::string &password, Output &out);
    ~Watch() override;

    // Runs until the watch ends; the exit status.
    int run();
    void end();

private:
    struct Watched;

    void open(Watched &w);
    void poll(Watched &w);
    void onTick();
    void onConnected(Watched &w);
    void onClosed(Watched &w, const SessionEnd &end);
    void onEnded(Watched &w, const char *event, const QString &what, const QString &reason);
    void onReply(Watched &w, const SessionReply &received);
    void onMask(Watched &w, std::optional<std::int32_t> &known, std::int32_t mask, const char *all,
                const char *one);
    void onCounter(Watched &w, const Reply &reply);
    void onLoadError(Watched &w, bool on);
    void endIfAnswered();
    // A line about one device: its time, the device, and in JSON what kind of line it is.
    Line line(const Watched &w, const char *event) const;

    const Options &m_options;
    const std::string m_password;
    Output &m_out;
    Request m_readInputs;
    Request m_readOutputs;
    std::vector<Request> m_readCounters;
    std::vector<std::unique_ptr<Watched>> m_watched;
    QTimer m_poll;
    QTimer m_duration;
    QTimer m_lastAnswers;
    int m_polls = 0;
    bool m_lastRound = false;
    bool m_ended = false;
    QEventLoop *m_loop = nullptr;
};

} // namespace karvex::cli
