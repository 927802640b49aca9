// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "replyreader.h"

#include "channels.h"

#include <cstdio>
#include <limits>

namespace karvex {

namespace {

std::string upperAscii(std::string_view text)
{
    std::string result(text);
    for (char &ch : result) {
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    }
    return result;
}

// Characters from 1-based position `from`, at most `count` of them; none past the end.
std::string_view slice(std::string_view text, std::size_t from, std::size_t count)
{
    // substr throws when its start is past the end, so this test comes first; a `from` of 0 wraps
    // around and gives the empty text as well.
    return from - 1 < text.size() ? text.substr(from - 1, count) : std::string_view{};
}

// Zero, CR, LF and the other control bytes are written as \xHH in the report.
bool printsAsItself(unsigned char byte)
{
    return !(byte < 0x20 || (byte >= 0x7f && byte < 0xa0));
}

// Calls `piece` with each reply of a received text, in order: cut after each zero byte when one
// stands before the last character, else the whole text.
template <typename Piece> void forEachReply(std::string_view text, Piece piece)
{
    const std::size_t firstZero = text.find('\0');
    // A zero byte that is the last character is just the terminator of a single reply, so such a
    // text is not cut.
    if (firstZero == std::string_view::npos || firstZero + 1 >= text.size()) {
        if (!text.empty())
            piece(text);
        return;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t zero = text.find('\0', start);
        // Each piece keeps its zero byte, because parseReply drops the last byte of what it gets
        // as the terminator. A last piece without one runs to the end of the text.
        const std::size_t end = zero == std::string_view::npos ? text.size() : zero + 1;
        piece(text.substr(start, end - start));
        start = end;
    }
}

// The channel that the characters after a name's prefix give, as the indicators are named:
// decimal, no leading zero, below the channel count; else -1.
std::int8_t channelOf(std::string_view digits)
{
    // "0" and "11" pass, "03" does not; two digits at most also keep the number small.
    if (digits.empty() || digits.size() > 2 || (digits.size() > 1 && digits.front() == '0'))
        return -1;
    int number = 0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9')
            return -1;
        number = number * 10 + (ch - '0');
    }
    return number < static_cast<int>(kChannelCount) ? static_cast<std::int8_t>(number) : -1;
}

} // namespace

std::optional<std::uint64_t> counterReading(std::string_view value)
{
    if (value.empty())
        return std::nullopt;
    std::uint64_t number = 0;
    for (const char ch : value) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // Tested before multiplying, as unsigned overflow would wrap silently. After
        // 1844674407370955161 a digit 5 still fits and gives 2^64 - 1, a 6 is refused.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

Reply parseReply(std::string_view text)
{
    Reply reply;
    const std::size_t last = text.rfind(';');
    if (last == std::string_view::npos)
        return reply;

    // The value runs from after the last ';' up to, not including, the terminator.
    const std::size_t valueStart = last + 1;
    // For "input3;on" and a zero byte, last is 6 and the size 10, so two characters from position
    // 7 are taken: "ON". The last byte is dropped whatever it is.
    if (valueStart + 1 < text.size())
        reply.value = upperAscii(text.substr(valueStart, text.size() - 1 - valueStart));

    // With the ';' at position 0, last - 1 would wrap around and rfind would find that same ';'
    // again.
    const std::size_t before = last == 0 ? std::string_view::npos : text.rfind(';', last - 1);
    const std::size_t nameStart = before == std::string_view::npos ? 0 : before + 1;
    const std::string_view name = text.substr(nameStart, last - nameStart);
    if (name.empty())
        return {};

    // Only the first letter and, for inputs, the length of the name choose the kind; "auth" alone
    // is compared in full.
    switch (name.front()) {
    case 'c':
        reply.kind = Reply::Kind::Counter;
        reply.channel = channelOf(name.size() == 8 ? slice(name, 8, 1) : slice(name, 8, 2));
        break;
    case 'e':
        reply.kind = Reply::Kind::LoadError;
        break;
    case 'i':
        // The length tells "input", whose value is a mask of all channels, from "input3" or
        // "input11", whose value is one channel's state. A mask that is not hexadecimal leaves the
        // kind at None.
        if (name.size() == 5) {
            if (const auto mask = hex_value(reply.value)) {
                reply.kind = Reply::Kind::AllInputs;
                reply.mask = *mask;
            }
        } else if (name.size() == 6 || name.size() == 7) {
            reply.kind = Reply::Kind::OneInput;
            reply.channel = channelOf(slice(name, 6, 2));
            reply.lit = reply.value == "ON";
        }
        break;
    case 'o':
        if (const auto mask = hex_value(reply.value)) {
            reply.kind = Reply::Kind::AllOutputs;
            reply.mask = *mask;
        }
        break;
    case 'a':
        if (name == "auth" && reply.value == "DENIED")
            reply.kind = Reply::Kind::Refused;
        break;
    default:
        break;
    }
    // The value was filled in before the kind was known; clearing it makes an unrecognised reply
    // equal to a default one.
    if (reply.kind == Reply::Kind::None)
        reply.value.clear();
    return reply;
}

std::vector<std::string_view> splitReplies(std::string_view text)
{
    std::vector<std::string_view> pieces;
    forEachReply(text, [&](std::string_view piece) { pieces.push_back(piece); });
    return pieces;
}

std::vector<ReadReply> readReplies(std::string_view text)
{
    std::vector<ReadReply> replies;
    forEachReply(text, [&](std::string_view piece) {
        replies.push_back({piece, parseReply(piece)});
    });
    return replies;
}

std::string ReplyFramer::feed(std::string_view bytes)
{
    if (bytes.empty())
        return {}; // nothing new: kept bytes still wait for the rest of their reply
    std::string data = std::move(m_kept);
    // A moved-from string has an unspecified content, so it is emptied explicitly.
    m_kept.clear();
    data.append(bytes);
    const std::size_t zero = data.rfind('\0');
    // Once set, this stays set until reset, so a later read without a zero byte is held back too.
    m_zeroEnded = m_zeroEnded || zero != std::string::npos;
    if (!m_zeroEnded)
        return data;
    const std::size_t tail = zero == std::string::npos ? 0 : zero + 1;
    // With no zero byte tail is 0 and all of the data waits. A tail longer than kMaxKept is handed
    // on unfinished with the rest, which bounds the memory held.
    if (tail < data.size() && data.size() - tail <= kMaxKept) {
        m_kept.assign(data, tail);
        data.resize(tail);
    }
    return data;
}

std::string reportForm(std::string_view received)
{
    std::string result;
    result.reserve(received.size());
    for (const char ch : received) {
        const auto byte = static_cast<unsigned char>(ch);
        if (printsAsItself(byte)) {
            result.push_back(ch);
        } else {
            // Four characters and the closing zero of snprintf; only the four are appended.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            result.append(escaped, 4);
        }
    }
    return result;
}

std::size_t reportFormPrefix(std::string_view received, std::size_t chars)
{
    std::size_t width = 0;
    for (std::size_t taken = 0; taken < received.size(); ++taken) {
        // These widths must match what reportForm writes. An escape is never split: for "ab", a
        // zero byte and a limit of 5, the width goes 1, 2, 6 and the result is 2.
        width += printsAsItself(static_cast<unsigned char>(received[taken])) ? 1 : 4;
        if (width > chars)
            return taken;
    }
    return received.size();
}

} // namespace karvex
