// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicecommand.h"

#include <QElapsedTimer>

#include <optional>
#include <string>

namespace karvex::cli {

// Polls one device until the model reads an input or output on or off, or a counter at a value
// or above, and prints how long that took; the deadline (--timeout) ends it with status 1.
class Wait : public DeviceCommand
{
    Q_OBJECT

public:
    Wait(const Options &options, std::string password, Output &out);
    ~Wait() override;

private:
    void begin() override;
    void onReply(const SessionReply &) override {}
    void replyRead(const Reply &reply) override;
    void onDeadline() override;
    void poll();
    void met();
    // What the model reads of the channel waited for: "on"/"off", or a counter's reading.
    std::optional<QString> reading() const;
    // What was waited for, in words: "input 3 on", "counter 2 >= 10".
    QString condition() const;

    Request m_request;
    QTimer m_poll;
    QElapsedTimer m_clock;
    // The device's text of the counter waited for, for a reading that is no number.
    std::string m_counterText;
};

} // namespace karvex::cli
