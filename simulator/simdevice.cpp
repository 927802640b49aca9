// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "simdevice.h"

#include "channels.h"

#include <bit>
#include <charconv>
#include <iterator>

namespace karvex::sim {

namespace {

// Answers requests for one simulated device and keeps its inputs, outputs, counters and load
// error. A request enters through answer(), which checks the password, picks a branch by name and
// appends zero-terminated replies to the caller's string. Output changes go through
// changeOutputs(), which may latch the load error and, in the Mirror pattern, copies the outputs
// to the inputs. After construction the inputs change only in setInputs(), called from there and
// from step(), so that is where the counters rise.
constexpr std::string_view kLoadError = "error;1";

void appendReply(std::string &out, std::string_view text)
{
    out += text;
    out += '\0';
}

// Ten digits are enough for the largest 32-bit value, so the 16 characters cannot run short and ec
// needs no check.
void appendNumber(std::string &out, std::uint32_t value)
{
    char digits[16];
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, end);
}

void unknown(std::string &out, std::string_view what)
{
    out += "unknown;";
    appendReply(out, what);
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char ch) {
            return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch;
        };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

void appendMaskText(std::string &out, std::uint32_t mask)
{
    char digits[8];
    std::size_t first = sizeof digits;
    // Fills digits from the right, and the test on first forces at least three rounds: 0x5 gives
    // 005, while 0x1234 takes four and gives 1234.
    do {
        digits[--first] = "0123456789ABCDEF"[mask & 0xF];
        mask >>= 4;
    } while (mask != 0 || first > sizeof digits - 3);
    out.append(digits + first, sizeof digits - first);
}

int channelSuffix(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix))
        return -1;
    // For counterclear3 the prefix counter leaves clear3, which is too long, so the shorter prefix
    // cannot take the longer name.
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0'))
        return -1;
    int value = 0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9')
            return -1;
        value = value * 10 + (ch - '0');
    }
    return value < static_cast<int>(kChannelCount) ? value : -1;
}

SimDevice::SimDevice(const DeviceSettings &settings)
    : m_settings(settings), m_random(settings.seed)
{
    // Sets m_inputs directly, so bits that are on from the start do not count as rising edges.
    switch (m_settings.pattern) {
    case InputPattern::Mirror:
        break;
    case InputPattern::Walk:
        m_inputs = io_mask[0];
        break;
    case InputPattern::Random:
        m_inputs = static_cast<std::int32_t>(m_random() & kAllChannels);
        break;
    case InputPattern::Fixed:
        m_inputs = m_settings.fixedMask & kAllChannels;
        break;
    }
}

void SimDevice::answer(const ParsedRequest &request, std::string &out)
{
    if (!request.passwordOk) {
        appendReply(out, "auth;denied");
        return;
    }

    const std::string &name = request.name;
    if (name == "input")
        return inputsReplies(out);
    if (name == "output")
        return outputsReply(out);
    if (name == "errorclear") {
        // Clearing the error switches the load off, or it would be back at once.
        m_loadError = false;
        return changeOutputs(0, out);
    }
    if (name == "outputaccess") {
        const auto mask = request.state ? hex_value(*request.state) : std::nullopt;
        if (!mask)
            return unknown(out, "State");
        // Bits beyond the twelve channels are dropped, not refused: 0x1FFF acts as 0xFFF.
        return changeOutputs(*mask & kAllChannels, out);
    }
    if (const int channel = channelSuffix(name, "outputaccess"); channel >= 0) {
        // A missing state becomes an empty view, which matches neither word and ends in
        // unknown;State.
        const std::string_view state = request.state ? *request.state : std::string_view();
        if (equalsNoCase(state, "ON"))
            return changeOutputs(m_outputs | io_mask[channel], out);
        if (equalsNoCase(state, "OFF"))
            return changeOutputs(m_outputs & ~io_mask[channel], out);
        return unknown(out, "State");
    }
    if (const int channel = channelSuffix(name, "counterclear"); channel >= 0) {
        m_counters[channel] = 0;
        return counterReply(channel, out);
    }
    if (const int channel = channelSuffix(name, "counter"); channel >= 0)
        return counterReply(channel, out);
    unknown(out, name);
}

std::vector<std::string> SimDevice::answer(const ParsedRequest &request)
{
    std::string all;
    answer(request, all);
    std::vector<std::string> replies;
    // Relies on the text ending in a zero byte, which every branch of the other answer() sees to;
    // with none left, zero + 1 would wrap to 0 and the loop would start over.
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t zero = all.find('\0', start);
        replies.push_back(all.substr(start, zero - start));
        start = zero + 1;
    }
    return replies;
}

void SimDevice::inputsReplies(std::string &out) const
{
    out += "input;";
    appendMaskText(out, static_cast<std::uint32_t>(m_inputs));
    out += '\0';
    if (m_loadError)
        appendReply(out, kLoadError);
}

void SimDevice::step()
{
    switch (m_settings.pattern) {
    case InputPattern::Walk:
        m_walkPos = (m_walkPos + 1) % kChannelCount;
        setInputs(io_mask[m_walkPos]);
        break;
    case InputPattern::Random:
        setInputs(static_cast<std::int32_t>(m_random() & kAllChannels));
        break;
    case InputPattern::Mirror:
    case InputPattern::Fixed:
        break;
    }
}

void SimDevice::changeOutputs(std::int32_t mask, std::string &out)
{
    m_outputs = mask;
    // This only sets the error; errorclear resets it. With maxOn 2, the mask 0x007 has three bits
    // on and latches it, and a later 0x001 still reports it.
    if (std::popcount(static_cast<std::uint32_t>(m_outputs)) > m_settings.maxOn)
        m_loadError = true;
    if (m_settings.pattern == InputPattern::Mirror)
        setInputs(m_outputs);
    outputsReply(out);
    if (m_loadError)
        appendReply(out, kLoadError);
}

void SimDevice::setInputs(std::int32_t mask)
{
    // Bits on now that were off before, so this must come before m_inputs is overwritten. From
    // 0x003 to 0x006 it is 0x004: the bit that stayed on does not count again.
    const std::int32_t rising = mask & ~m_inputs;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (channelSet(rising, i))
            ++m_counters[i];
    }
    m_inputs = mask;
}

void SimDevice::counterReply(int channel, std::string &out) const
{
    out += "counter";
    appendNumber(out, static_cast<std::uint32_t>(channel));
    out += ';';
    appendNumber(out, m_counters[static_cast<std::size_t>(channel)]);
    out += '\0';
}

void SimDevice::outputsReply(std::string &out) const
{
    out += "output;";
    appendMaskText(out, static_cast<std::uint32_t>(m_outputs));
    out += '\0';
}

} // namespace karvex::sim
