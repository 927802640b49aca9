// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// A second, independent reading of the device's replies, written from the reader's rules with
// 1-based positions, and a plain model of the indicator panel. The fuzz targets drive the real
// reader and this one side by side and stop at the first difference.

#include "channels.h"
#include "replyreader.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzmodel {

inline constexpr int kChannels = 12;

[[noreturn]] inline void failed(const char *what, std::string_view text)
{
    std::fprintf(stderr, "invariant broken: %s (text of %zu bytes)\n", what, text.size());
    std::abort();
}

#define FUZZ_CHECK(condition, text)                                                                \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::fuzzmodel::failed(#condition, (text));                                               \
    } while (false)

// The state the window shows of the device.
struct Panel
{
    std::array<bool, kChannels> inputs{};
    std::array<bool, kChannels> outputs{};
    std::array<std::string, kChannels> counters{};
    bool loadError = false;

    friend bool operator==(const Panel &, const Panel &) = default;
};

// Channel of an indicator suffix: "0" .. "11" exactly as the controls are named.
inline std::optional<int> channelOfSuffix(std::string_view suffix)
{
    if (suffix.empty() || suffix.size() > 2 || (suffix.size() == 2 && suffix[0] == '0'))
        return std::nullopt;
    int channel = 0;
    for (const char ch : suffix) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        channel = channel * 10 + (ch - '0');
    }
    if (channel >= kChannels)
        return std::nullopt;
    return channel;
}

// Hexadecimal text of digits only; more than eight digits keep their lowest eight.
inline std::optional<unsigned long> hexDigits(std::string_view text)
{
    for (const char ch : text) {
        const bool digit =
            (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
        if (!digit)
            return std::nullopt;
    }
    if (text.empty())
        return 0;
    const std::string low(text.size() > 8 ? text.substr(text.size() - 8) : text);
    return std::strtoul(low.c_str(), nullptr, 16);
}

// Characters of `text` from 1-based position `from` up to and including `to`; none outside it.
inline std::string_view chars(std::string_view text, std::size_t from, std::size_t to)
{
    if (from < 1 || to < from || from > text.size())
        return {};
    if (to > text.size())
        to = text.size();
    return text.substr(from - 1, to - from + 1);
}

// One reply read by the rules, applied to the panel.
inline void apply(std::string_view t, Panel &panel)
{
    std::vector<std::size_t> p{0}; // p0 = 0, then the positions of every ';'
    for (std::size_t i = 1; i <= t.size(); ++i) {
        if (t[i - 1] == ';')
            p.push_back(i);
    }
    const std::size_t k = p.size() - 1;
    if (k == 0)
        return;
    std::string value(chars(t, p[k] + 1, t.size() - 1));
    for (char &ch : value) {
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 32);
    }
    const std::string_view name = chars(t, p[k - 1] + 1, p[k] - 1);
    if (name.empty())
        return;

    switch (name[0]) {
    case 'c': {
        const auto channel =
            channelOfSuffix(name.size() == 8 ? chars(name, 8, 8) : chars(name, 8, 9));
        if (channel)
            panel.counters[*channel] = value;
        break;
    }
    case 'e':
        panel.loadError = true;
        break;
    case 'i':
        if (name.size() == 5) {
            if (const auto mask = hexDigits(value)) {
                for (int i = 0; i < kChannels; ++i)
                    panel.inputs[i] = (*mask >> i) & 1;
            }
        } else if (name.size() == 6 || name.size() == 7) {
            if (const auto channel = channelOfSuffix(chars(name, 6, 7)))
                panel.inputs[*channel] = value == "ON";
        }
        break;
    case 'o':
        if (const auto mask = hexDigits(value)) {
            for (int i = 0; i < kChannels; ++i)
                panel.outputs[i] = (*mask >> i) & 1;
        }
        break;
    default:
        break;
    }
}

// Where a received text is cut into replies: after each zero byte, when one comes before the
// last byte; otherwise the text is one reply.
inline std::vector<std::string_view> pieces(std::string_view text)
{
    std::vector<std::string_view> result;
    if (text.empty())
        return result;
    const auto zero = text.find('\0');
    if (zero == std::string_view::npos || zero == text.size() - 1) {
        result.push_back(text);
        return result;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            result.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size())
        result.push_back(text.substr(start));
    return result;
}

// A reply of the real reader, applied to the same kind of panel, with the rules every reply
// keeps.
inline void applyRead(const karvex::Reply &reply, Panel &panel)
{
    using Kind = karvex::Reply::Kind;
    for (const char ch : reply.value)
        FUZZ_CHECK(!(ch >= 'a' && ch <= 'z'), reply.value);
    switch (reply.kind) {
    case Kind::Counter: {
        FUZZ_CHECK(reply.channel >= -1 && reply.channel < kChannels, reply.value);
        if (reply.channel >= 0)
            panel.counters.at(static_cast<std::size_t>(reply.channel)) = reply.value;
        break;
    }
    case Kind::OneInput: {
        FUZZ_CHECK(reply.channel >= -1 && reply.channel < kChannels, reply.value);
        FUZZ_CHECK(reply.lit == (reply.value == "ON"), reply.value);
        if (reply.channel >= 0)
            panel.inputs.at(static_cast<std::size_t>(reply.channel)) = reply.lit;
        break;
    }
    case Kind::AllInputs:
    case Kind::AllOutputs: {
        FUZZ_CHECK(reply.channel == -1, reply.value);
        FUZZ_CHECK(hexDigits(reply.value) == static_cast<std::uint32_t>(reply.mask), reply.value);
        auto &lamps = reply.kind == Kind::AllInputs ? panel.inputs : panel.outputs;
        for (std::size_t i = 0; i < lamps.size(); ++i)
            lamps[i] = karvex::channelSet(reply.mask, i);
        break;
    }
    case Kind::LoadError:
        FUZZ_CHECK(reply.channel == -1, reply.value);
        panel.loadError = true;
        break;
    case Kind::Refused:
        // A refusal asks nothing of the panel.
        FUZZ_CHECK(reply.value == "DENIED", reply.value);
        break;
    case Kind::None:
        // A text that fits no form asks nothing of the panel, and keeps no value.
        FUZZ_CHECK(reply.value.empty(), reply.value);
        break;
    }
}

} // namespace fuzzmodel
