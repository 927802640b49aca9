// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "channels.h"

#include <bit>
#include <cstdio>

namespace karvex {

std::optional<std::int32_t> hex_value(std::string_view text)
{
    // Unsigned arithmetic: shifting out the high digits is defined and keeps the lowest eight.
    std::uint32_t result = 0;
    for (const char ch : text) {
        std::uint32_t digit = 0;
        if (ch >= '0' && ch <= '9')
            digit = static_cast<std::uint32_t>(ch - '0');
        else if (ch >= 'A' && ch <= 'F')
            digit = static_cast<std::uint32_t>(ch - 'A' + 10);
        else if (ch >= 'a' && ch <= 'f')
            digit = static_cast<std::uint32_t>(ch - 'a' + 10);
        else
            return std::nullopt;
        // Each digit moves the earlier ones up by four bits: "1F" gives 1, then 0x1F. "FFFFFFFF"
        // fills all 32 bits and comes back as -1.
        result = (result << 4) | digit;
    }
    return std::bit_cast<std::int32_t>(result);
}

std::string mask_text(std::int32_t mask)
{
    char buffer[16];
    // Three digits are the minimum, not the limit: a negative mask takes eight, which the buffer
    // holds.
    const int n = std::snprintf(buffer, sizeof buffer, "%03X", std::bit_cast<std::uint32_t>(mask));
    return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace karvex
