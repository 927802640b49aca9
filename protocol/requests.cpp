// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "requests.h"

#include "channels.h"

#include <initializer_list>

namespace karvex {

namespace {

void append(std::string &text, std::initializer_list<std::string_view> pieces)
{
    for (const auto piece : pieces)
        text.append(piece);
}

// The request is built once, for the wire; its report form is the same text with the
// password's own span masked, so the same characters elsewhere in the request stay as they are.
Request make(Intent intent, std::initializer_list<std::string_view> head, std::string_view password,
             std::initializer_list<std::string_view> tail)
{
    std::size_t size = password.size();
    for (const auto piece : head)
        size += piece.size();
    for (const auto piece : tail)
        size += piece.size();
    Request request;
    request.wire.reserve(size);
    append(request.wire, head);
    const std::size_t at = request.wire.size();
    request.wire.append(password);
    append(request.wire, tail);
    request.report = request.wire;
    request.report.replace(at, password.size(), password.size(), '*');
    request.intent = intent;
    return request;
}

Intent counterIntent(Intent::Kind kind, unsigned channel)
{
    return {.kind = kind,
            .channel =
                channel < kChannelCount ? static_cast<std::int8_t>(channel) : std::int8_t{-1}};
}

// A mask as the device reads it: what it does with a text that is no number is its own.
Intent setIntent(std::string_view maskText)
{
    const auto mask = hex_value(maskText);
    if (!mask)
        return {};
    return {.kind = Intent::Kind::SetOutputs, .mask = 0xFFF, .outputs = *mask & 0xFFF};
}

} // namespace

Request readAllInputs(std::string_view password)
{
    return make({.kind = Intent::Kind::ReadInputs}, {"GET /input?PW="}, password, {"&"});
}

Request readAllOutputs(std::string_view password)
{
    return make({.kind = Intent::Kind::ReadOutputs}, {"GET /output?PW="}, password, {"&"});
}

Request switchOutput(unsigned channel, bool on, std::string_view password)
{
    const std::string n = std::to_string(channel);
    const std::int32_t bit = channel < kChannelCount ? io_mask[channel] : 0;
    const Intent intent =
        bit == 0 ? Intent{}
                 : Intent{.kind = Intent::Kind::SetOutputs, .mask = bit, .outputs = on ? bit : 0};
    return make(intent, {"GET /outputaccess", n, "?PW="}, password,
                {on ? "&State=ON&" : "&State=OFF&"});
}

Request setAllOutputs(std::string_view password, std::string_view maskText)
{
    return make(setIntent(maskText), {"GET /outputaccess?PW="}, password,
                {"&State=0", maskText, "&"});
}

Request goRoundStep(std::string_view password, std::string_view maskText)
{
    return make(setIntent(maskText), {"GET /outputaccess?PW="}, password,
                {"&State=", maskText, "&"});
}

Request readCounter(unsigned channel, std::string_view password)
{
    const std::string n = std::to_string(channel);
    return make(counterIntent(Intent::Kind::ReadCounter, channel), {"GET /counter", n, "?PW="},
                password, {"&"});
}

Request clearCounter(unsigned channel, std::string_view password)
{
    const std::string n = std::to_string(channel);
    return make(counterIntent(Intent::Kind::ClearCounter, channel),
                {"GET /counterclear", n, "?PW="}, password, {"&"});
}

Request clearLoadError(std::string_view password)
{
    return make({.kind = Intent::Kind::ClearLoadError}, {"GET /errorclear?PW="}, password, {"&"});
}

} // namespace karvex
