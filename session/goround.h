// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

namespace karvex {

// The go-round light: one output on at a time, one channel further on each step.
class GoRound
{
public:
    // Back to the start: the next step switches every output off, the one after lights channel 0.
    void reset() { round_pos = 0; }
    // The mask text of the output state this step asks for.
    std::string maskText() const;
    // On to the next position, after the step has been sent.
    void advance();

private:
    // 0 after a reset; then 1 .. N, position p standing for channel p - 1.
    std::int32_t round_pos = 0;
};

// What outlives one session of the connection: who ended it and how often we tried again.
struct ReconnectState
{
    bool user_closed = false;
    std::int32_t reconnect_count = 0;

    // Counts one more attempt; the count stops at its largest value instead of overflowing.
    std::int32_t countAttempt();
};

} // namespace karvex
