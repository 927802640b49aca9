// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvex {

// Inputs, outputs and counters are numbered 0 .. 11; bit i of a mask stands for channel i.
inline constexpr std::size_t kChannelCount = 12;

// Highest channel index in use; written once when the window is created.
inline std::uint8_t max_io = 11;

inline constexpr std::array<std::int32_t, kChannelCount> io_mask = {
    0x001, 0x002, 0x004, 0x008, 0x010, 0x020, 0x040, 0x080, 0x100, 0x200, 0x400, 0x800};

// Number of channels every loop runs over: 0 .. max_io, never past the mask table.
inline std::size_t channelCount()
{
    return max_io < kChannelCount ? std::size_t{max_io} + 1 : kChannelCount;
}

constexpr bool channelSet(std::int32_t mask, std::size_t channel)
{
    return channel < kChannelCount && (io_mask[channel] & mask) == io_mask[channel];
}

// Reads a hexadecimal text, either case. The empty text is 0; a text of more than 8 digits keeps
// its lowest 8. A text holding anything but 0-9, A-F, a-f is not a number: std::nullopt.
std::optional<std::int32_t> hex_value(std::string_view text);

// The mask as upper-case hexadecimal, zero-padded to at least three digits ("001", "800").
std::string mask_text(std::int32_t mask);

} // namespace karvex
