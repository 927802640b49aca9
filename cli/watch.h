// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicemodel.h"
#include "devicesession.h"
#include "options.h"
#include "output.h"
#include "recording.h"
#include "requests.h"

#include <QElapsedTimer>
#include <QTimer>

#include <csignal>
#include <initializer_list>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QEventLoop;

namespace karvex::cli {

// What ends a watch early; main holds them back before any thread starts.
inline constexpr std::initializer_list<int> kWatchEndSignals = {SIGINT, SIGTERM};

// Polls every device of the command line at once, in the one event loop, each into a device
// model of its own, and prints a line with the time for the first state read, every change and
// event the model tells, every drop, failed connect and reconnect; or, with --csv, the one
// device's changes in the recording format. A drop never ends it: the device is tried again by
// the reconnect rule. It ends after --count polls, after --duration, or on SIGINT or SIGTERM.
// What a device says is bounded by the polling: at most one line per channel and poll
// interval, the changes beyond that counted in one line more.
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
    // A channel's state as the lines say it; "password" after the recorded channels.
    static constexpr int kPassword = kRecordedChannels;
    static constexpr int kTracked = kRecordedChannels + 1;

    void makeRequests();
    void open(Watched &w);
    void poll(Watched &w);
    void onTick();
    void closeInterval(Watched &w);
    void onConnected(Watched &w);
    void onClosed(Watched &w, const SessionEnd &end);
    void onOpenFailed(Watched &w, const QString &reason);
    // What the device's model tells.
    void onState(Watched &w, const StateChange &change);
    void onChange(Watched &w, const Change &change);
    void onEvent(Watched &w, const Event &event);
    void onReplyRead(Watched &w, const Reply &reply);
    // The state first read of all inputs (outputs): one line, which is each one's of this
    // interval.
    void showFirst(Watched &w, ChannelKind kind, qint64 us);
    // A channel's value now: its line, unless the channel has had one in this interval.
    void onValue(Watched &w, int index, bool number, std::uint64_t value, qint64 us,
                 qint64 afterUs);
    void showValue(Watched &w, int index, qint64 us);
    void showSession(Watched &w, std::int64_t state, std::optional<qint64> us = {});
    // A line of the recording, after the event line that says what reply came before it, where
    // that is known and not said already.
    void record(Watched &w, const Sample &sample, qint64 afterUs);
    // What is no state of a channel: a line, or under --csv a message.
    void say(Watched &w, Line &line, const QString &message);
    void reloadPassword();
    void endIfAnswered();
    int summarize();
    // A line about one device: its time, the device, and in JSON what kind of line it is.
    Line line(const Watched &w, const char *event, qint64 us);
    // Times of lines never go back, even when the system's clock does.
    qint64 stamp(qint64 us);
    qint64 nowUs();

    const Options &m_options;
    std::string m_password;
    Output &m_out;
    Request m_readInputs;
    Request m_readOutputs;
    std::vector<Request> m_readCounters;
    std::vector<std::unique_ptr<Watched>> m_watched;
    QTimer m_poll;
    QTimer m_duration;
    QTimer m_lastAnswers;
    QElapsedTimer m_passwordRead;
    bool m_passwordUnreadable = false;
    int m_rounds = 0;
    bool m_lastRound = false;
    bool m_ended = false;
    qint64 m_lastUs = 0;
    QEventLoop *m_loop = nullptr;
};

} // namespace karvex::cli
