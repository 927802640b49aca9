// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace karvex {

// Reads a signed 32-bit decimal integer: an optional sign and digits, nothing else, no blanks.
// std::nullopt when the text is not one or does not fit in 32 bits.
std::optional<std::int32_t> parseInt32(std::string_view text);

} // namespace karvex
