// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "requestframer.h"

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace karvex::sim {

enum class InputPattern
{
    Mirror,
    Walk,
    Random,
    Fixed
};

struct DeviceSettings
{
    InputPattern pattern = InputPattern::Mirror;
    std::int32_t fixedMask = 0x5A5;
    std::uint32_t seed = 1;
    int maxOn = 12; // a load error arises when more outputs than this are on
};

// The device behind the simulator: 12 inputs, 12 outputs, 12 counters and a latched load error.
class SimDevice
{
public:
    static constexpr std::int32_t kAllChannels = 0xFFF;

    explicit SimDevice(const DeviceSettings &settings);

    // Appends the replies to out, each with its terminator: the server answers every request
    // into one buffer it keeps.
    void answer(const ParsedRequest &request, std::string &out);
    // The same replies, each on its own and without its terminator.
    std::vector<std::string> answer(const ParsedRequest &request);
    // "input;HHH", and the load error after it while the error stands; as answer(request, out).
    void inputsReplies(std::string &out) const;
    // The walking bit and the random pattern move on once per call.
    void step();

    std::int32_t inputs() const { return m_inputs; }
    std::int32_t outputs() const { return m_outputs; }
    std::uint32_t counter(std::size_t channel) const { return m_counters.at(channel); }
    bool loadError() const { return m_loadError; }

private:
    void changeOutputs(std::int32_t mask, std::string &out);
    void setInputs(std::int32_t mask);
    void outputsReply(std::string &out) const;
    void counterReply(int channel, std::string &out) const;

    DeviceSettings m_settings;
    std::mt19937 m_random;
    std::int32_t m_inputs = 0;
    std::int32_t m_outputs = 0;
    std::size_t m_walkPos = 0;
    std::array<std::uint32_t, 12> m_counters{};
    bool m_loadError = false;
};

// Appends mask as the device writes it: upper-case hexadecimal, at least three digits.
void appendMaskText(std::string &out, std::uint32_t mask);

// "counter7" -> 7 for a prefix "counter"; a channel out of range, leading zeros or anything else
// after the prefix gives -1.
int channelSuffix(std::string_view name, std::string_view prefix);

} // namespace karvex::sim
