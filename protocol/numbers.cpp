// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "numbers.h"

#include <charconv>

namespace karvex {

// Both '+' and '-' are optional, and the whole text must be consumed.
std::optional<std::int32_t> parseInt32(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1); // from_chars takes '-' but not '+'
        // Without this check "+-5" would be read as -5.
        if (!digits.empty() && digits.front() == '-')
            return std::nullopt;
    }
    std::int32_t value = 0;
    const char *const last = digits.data() + digits.size();
    const auto [end, ec] = std::from_chars(digits.data(), last, value);
    // from_chars stops at the first character it cannot use, so "12a" leaves end short of last;
    // 2147483648 sets ec.
    if (digits.empty() || ec != std::errc{} || end != last)
        return std::nullopt;
    return value;
}

} // namespace karvex
