// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicecommand.h"

#include <QElapsedTimer>

#include <optional>
#include <string>

namespace karvex::cli {

// Polls one device until an input or output is on or off, or a counter has reached a value, and
// prints how long that took; the deadline (--timeout) ends it with status 1.
class Wait : public DeviceCommand
{
    Q_OBJECT

public:
    Wait(const Options &options, std::string password, Output &out);
    ~Wait() override;

private:
    void begin() override;
    void onReply(const SessionReply &received) override;
    void onDeadline() override;
    void poll();
    void met(const std::string &value);
    // What was waited for, in words: "input 3 on", "counter 2 >= 10".
    QString condition() const;

    Request m_request;
    QTimer m_poll;
    QElapsedTimer m_clock;
    // What the device last said of the channel: "1"/"0", or a counter's value.
    std::optional<std::string> m_seen;
};

} // namespace karvex::cli
