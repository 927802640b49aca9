// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicecommand.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace karvex::cli {

// One command against one device: its requests in turn, each waiting for the reply that answers
// it (replies are not paired with requests: others are passed over), then what the model read,
// printed, and the exit status. A switch is over when the model has judged its read-back.
class OneShot : public DeviceCommand
{
    Q_OBJECT

public:
    OneShot(const Options &options, std::string password, Output &out);
    ~OneShot() override;

private:
    struct Step
    {
        Request request;
        std::function<bool(const Reply &)> answers;
    };

    void plan();
    void sendStep();
    void begin() override { sendStep(); }
    void onReply(const SessionReply &reply) override;
    void onDeadline() override;
    void onDropped(const QString &reason) override;
    void modelEvent(const Event &event) override;
    void commandDone(const CommandResult &result) override;
    QString timeoutMessage() const;
    void conclude();

    std::vector<Step> m_steps;
    std::size_t m_step = 0;
    std::size_t m_shown = 0; // the answer that the command prints
    std::vector<Reply> m_answers;
    // The switch the command makes, and how the model judged it.
    std::uint64_t m_command = 0;
    std::optional<CommandResult> m_result;
    QString m_discrepancy;
    int m_ignored = 0;
    std::string m_lastIgnored;
    bool m_concluding = false;
};

} // namespace karvex::cli
