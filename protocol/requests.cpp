// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "requests.h"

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
Request make(std::initializer_list<std::string_view> head, std::string_view password,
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
    return request;
}

} // namespace

Request readAllInputs(std::string_view password)
{
    return make({"GET /input?PW="}, password, {"&"});
}

Request readAllOutputs(std::string_view password)
{
    return make({"GET /output?PW="}, password, {"&"});
}

Request switchOutput(unsigned channel, bool on, std::string_view password)
{
    const std::string n = std::to_string(channel);
    return make({"GET /outputaccess", n, "?PW="}, password, {on ? "&State=ON&" : "&State=OFF&"});
}

Request setAllOutputs(std::string_view password, std::string_view maskText)
{
    return make({"GET /outputaccess?PW="}, password, {"&State=0", maskText, "&"});
}

Request goRoundStep(std::string_view password, std::string_view maskText)
{
    return make({"GET /outputaccess?PW="}, password, {"&State=", maskText, "&"});
}

Request readCounter(unsigned channel, std::string_view password)
{
    const std::string n = std::to_string(channel);
    return make({"GET /counter", n, "?PW="}, password, {"&"});
}

Request clearCounter(unsigned channel, std::string_view password)
{
    const std::string n = std::to_string(channel);
    return make({"GET /counterclear", n, "?PW="}, password, {"&"});
}

Request clearLoadError(std::string_view password)
{
    return make({"GET /errorclear?PW="}, password, {"&"});
}

} // namespace karvex
