// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Sparkplug B payloads, encoded and decoded with protobuf-c from bridge/sparkplug_b.proto.
namespace karvex::bridge::sparkplug {

// The schema's data type codes that karvexd uses.
enum DataType : std::uint32_t
{
    Int64 = 4,
    UInt32 = 7,
    UInt64 = 8,
    Boolean = 11,
    String = 12
};

struct Metric
{
    std::string name; // empty: sent by its alias alone
    std::optional<std::uint64_t> alias;
    std::uint64_t timestampMs = 0;
    std::uint32_t datatype = 0;
    // monostate: null (a value not read yet). Int and long values both read as uint64_t.
    std::variant<std::monostate, bool, std::uint64_t, std::string> value;

    friend bool operator==(const Metric &, const Metric &) = default;
};

struct Payload
{
    std::uint64_t timestampMs = 0;
    std::optional<std::uint64_t> seq;
    std::vector<Metric> metrics;

    friend bool operator==(const Payload &, const Payload &) = default;
};

QByteArray encode(const Payload &payload);
// Nothing when the bytes are no Sparkplug B payload (or larger than kMaxDecoded).
inline constexpr qsizetype kMaxDecoded = 256 * 1024;
std::optional<Payload> decode(QByteArrayView bytes);

} // namespace karvex::bridge::sparkplug
