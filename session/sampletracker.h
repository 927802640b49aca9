// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "recording.h"
#include "replyreader.h"
#include "requests.h"

#include <array>
#include <cstdint>
#include <vector>

namespace karvex {

// Turns what a session does into the samples of a recording, as the window's indicators take it:
// a mask reply gives the channels it changes (all twelve the first time), a counter reply a
// reading whatever its value, a load-error reply the load error once it is newly reported, the
// clear request its end. A reply addressed to no indicator gives nothing.
class SampleTracker
{
public:
    void reply(const Reply &reply, qint64 msecs, std::vector<Sample> &out);
    // A request went out; the clear of the load error ends it.
    void requestSent(const Request &request, qint64 msecs, std::vector<Sample> &out);

    // The channel an indicator name of the reader addresses ("pa_counter3", "sh_led_in11").
    static std::optional<std::uint8_t> indicatorNumber(std::string_view target,
                                                       std::string_view prefix);
    // A counter display's caption as a reading: a decimal number, or kNoNumber.
    static std::int64_t counterValue(std::string_view caption);

private:
    void band(Channel channel, bool lit, qint64 msecs, std::vector<Sample> &out);

    // Inputs, outputs and the load error as last recorded: -1 until the first.
    std::array<std::int8_t, kRecordedChannels> m_lit = [] {
        std::array<std::int8_t, kRecordedChannels> unknown{};
        unknown.fill(-1);
        return unknown;
    }();
};

} // namespace karvex
