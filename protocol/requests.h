// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace karvex {

// What a request asks of the device, for those who check what its replies prove.
struct Intent
{
    enum class Kind : std::uint8_t
    {
        None, // a text of the operator's that names no known request
        ReadInputs,
        ReadOutputs,
        ReadCounter,
        // The outputs in `mask` are to take the states of `outputs`.
        SetOutputs,
        ClearCounter,
        ClearLoadError
    };
    Kind kind = Kind::None;
    std::int32_t mask = 0;
    std::int32_t outputs = 0;
    // ReadCounter, ClearCounter: 0 ... 11.
    std::int8_t channel = -1;

    friend bool operator==(const Intent &, const Intent &) = default;
};

// A request as it goes on the wire, and as it goes to the traffic report: the same text with
// one '*' in place of each character of the password.
struct Request
{
    std::string wire;
    std::string report;
    Intent intent;

    friend bool operator==(const Request &, const Request &) = default;
};

// The device's requests, in the form of an HTTP request line ending in '&' and nothing after
// it. The password is inserted as given, without escaping. Channel numbers are 0 .. 11.
Request readAllInputs(std::string_view password);
Request readAllOutputs(std::string_view password);
Request switchOutput(unsigned channel, bool on, std::string_view password);
// The operator's "set": a '0' goes in front of the mask text as typed.
Request setAllOutputs(std::string_view password, std::string_view maskText);
// The go-round step: the mask text goes out as it is.
Request goRoundStep(std::string_view password, std::string_view maskText);
Request readCounter(unsigned channel, std::string_view password);
Request clearCounter(unsigned channel, std::string_view password);
Request clearLoadError(std::string_view password);

} // namespace karvex
