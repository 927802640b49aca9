// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "goround.h"

#include "channels.h"

#include <limits>

namespace karvex {

std::string GoRound::maskText() const
{
    const auto channels = static_cast<std::int32_t>(channelCount());
    // Position 0 has no channel: that step asks for all outputs off.
    const std::int32_t mask = round_pos >= 1 && round_pos <= channels
                                  ? io_mask[static_cast<std::size_t>(round_pos - 1)]
                                  : 0;
    return mask_text(mask);
}

void GoRound::advance()
{
    // Behind the last position comes 1, not 0, so the all-off step does not return without
    // reset().
    if (round_pos >= static_cast<std::int32_t>(channelCount()) || round_pos < 0)
        round_pos = 0;
    ++round_pos;
}

std::int32_t ReconnectState::countAttempt()
{
    if (reconnect_count < std::numeric_limits<std::int32_t>::max())
        ++reconnect_count;
    return reconnect_count;
}

} // namespace karvex
