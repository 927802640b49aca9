// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "sampletracker.h"

#include "channels.h"

#include <charconv>

namespace karvex {

// Indicator states go through band(), which drops repeats; counter readings bypass it, so the same
// reading twice gives two samples.
void SampleTracker::reply(const Reply &reply, qint64 msecs, std::vector<Sample> &out)
{
    switch (reply.kind) {
    case Reply::Kind::AllInputs:
    case Reply::Kind::AllOutputs: {
        const auto kind =
            reply.kind == Reply::Kind::AllInputs ? ChannelKind::Input : ChannelKind::Output;
        // One mask fans out into a sample for each channel that changed, all with the reply's time
        // and in rising channel order.
        for (std::size_t i = 0; i < channelCount(); ++i)
            band({kind, static_cast<std::uint8_t>(i)}, channelSet(reply.mask, i), msecs, out);
        break;
    }
    case Reply::Kind::OneInput:
        // The check must come before the cast: -1 as an unsigned byte is 255, far past the end of
        // m_lit.
        if (reply.channel >= 0)
            band({ChannelKind::Input, static_cast<std::uint8_t>(reply.channel)}, reply.lit, msecs,
                 out);
        break;
    case Reply::Kind::Counter:
        if (reply.channel >= 0)
            out.push_back({msecs,
                           {ChannelKind::Counter, static_cast<std::uint8_t>(reply.channel)},
                           counterValue(reply.value)});
        break;
    case Reply::Kind::LoadError:
        // The reply only ever reports the error as present; the way back to 0 is requestSent().
        band({ChannelKind::LoadError, 0}, true, msecs, out);
        break;
    case Reply::Kind::None:
    case Reply::Kind::Refused:
        break;
    }
}

void SampleTracker::requestSent(const Request &request, qint64 msecs, std::vector<Sample> &out)
{
    static const std::string clear = clearLoadError("").wire;
    // The password sits between "PW=" and the final '&'.
    const std::string_view sent = request.wire;
    // Without its final '&' the pattern ends where the password starts, so a clear request matches
    // whatever password it carries. The view points into the static string and stays valid.
    const std::string_view head = std::string_view{clear}.substr(0, clear.size() - 1);
    if (sent.starts_with(head) && sent.ends_with('&'))
        band({ChannelKind::LoadError, 0}, false, msecs, out);
}

std::optional<std::uint8_t> SampleTracker::indicatorNumber(std::string_view target,
                                                           std::string_view prefix)
{
    // With the prefix "sh_led_in", "sh_led_in11" gives 11, while "sh_led_in", "sh_led_in1x" and
    // "sh_led_in01" give nothing.
    if (!target.starts_with(prefix))
        return std::nullopt;
    const std::string_view digits = target.substr(prefix.size());
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Names carry the number without leading zeros; "pa_counter03" names nothing.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        (digits.size() > 1 && digits.front() == '0') || number >= channelCount())
        return std::nullopt;
    return static_cast<std::uint8_t>(number);
}

std::int64_t SampleTracker::counterValue(std::string_view caption)
{
    std::int64_t value = 0;
    // from_chars stops at the first character that does not fit, so the end is compared as well:
    // "17" reads as 17, "17x" and an empty caption as kNoNumber.
    const auto [end, error] =
        std::from_chars(caption.data(), caption.data() + caption.size(), value);
    if (caption.empty() || error != std::errc{} || end != caption.data() + caption.size() ||
        value == kNoNumber)
        return kNoNumber;
    return value;
}

void SampleTracker::band(Channel channel, bool lit, qint64 msecs, std::vector<Sample> &out)
{
    // The stored -1 equals neither 0 nor 1, so the first state of a channel is recorded even when
    // it is dark. After that only a change passes.
    auto &last = m_lit[static_cast<std::size_t>(channelIndex(channel))];
    if (last == static_cast<std::int8_t>(lit))
        return;
    last = static_cast<std::int8_t>(lit);
    out.push_back({msecs, channel, lit ? 1 : 0});
}

} // namespace karvex
