// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvex {

// What one reply of the device asks of the indicator panel. The device's replies are texts whose
// last two ';'-separated fields are a name and a value, followed by a one-byte terminator.
struct Reply
{
    enum class Kind
    {
        None,
        Counter,
        LoadError,
        AllInputs,
        OneInput,
        AllOutputs,
        // "auth;denied": the device refused the password the request carried. No indicator
        // shows it.
        Refused
    };

    Kind kind = Kind::None;
    // Counter and OneInput: the channel the name addresses, 0 ... 11, or -1 when its characters
    // name no indicator ("counter12", "inputx", "counter03").
    std::int8_t channel = -1;
    std::string value;     // the value field, upper-cased (a counter display's caption)
    std::int32_t mask = 0; // AllInputs, AllOutputs
    bool lit = false;      // OneInput

    friend bool operator==(const Reply &, const Reply &) = default;
};

// A counter's value as a number: decimal digits only, leading zeros allowed, at most 2^64 - 1.
// Anything else (a sign, a blank, an empty text, more) is not a number: std::nullopt.
std::optional<std::uint64_t> counterReading(std::string_view value);

// Reads one received text as exactly one reply. Texts that fit no form give Kind::None.
Reply parseReply(std::string_view text);

// A received text that holds a zero byte before its last character carries several replies: it
// is cut after each zero byte. Any other text is a single reply. The pieces view into text.
std::vector<std::string_view> splitReplies(std::string_view text);

// One reply of a received text: the piece of the text it came in, exactly as received, and what
// it asks of the indicator panel.
struct ReadReply
{
    std::string_view text;
    Reply reply;
};

// Every reply in a received text, in the order they came; the pieces view into text.
std::vector<ReadReply> readReplies(std::string_view text);

// Keeps TCP replies whole across reads. Once the stream has shown that its replies end with a
// zero byte, the bytes after a read's last zero byte (at most kMaxKept) wait in front of the next
// read, so a reply cut over two reads is read whole. Until then, and for a device whose replies
// end otherwise, every read is handed on as it came.
class ReplyFramer
{
public:
    static constexpr std::size_t kMaxKept = 4096;

    // The text to hand to the reader now; may be empty.
    std::string feed(std::string_view bytes);
    // A new session: nothing kept, nothing known of the stream.
    void reset()
    {
        m_kept.clear();
        m_zeroEnded = false;
    }
    std::size_t keptSize() const { return m_kept.size(); }
    // The kept bytes, handed over once: nothing is kept afterwards.
    std::string takeKept() { return std::exchange(m_kept, {}); }

private:
    std::string m_kept;
    bool m_zeroEnded = false;
};

// A received text made fit for one report line: bytes that do not print (zero, CR, LF and other
// control bytes) are written as \xHH, so one text stays one line. The result is Latin-1.
std::string reportForm(std::string_view received);
// How many of the first bytes of `received` have a report form of at most `chars` characters.
std::size_t reportFormPrefix(std::string_view received, std::size_t chars);

} // namespace karvex
