// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// The line `karvexctl inputs` prints, for the one-shot programs it is measured beside.

#include "channels.h"
#include "replyreader.h"

#include <optional>
#include <string>

namespace karvex::bench {

// "inputs 0F0 on 4 5 6 7" once `received` holds a whole inputs reply; nothing before.
inline std::optional<std::string> inputsLine(const std::string &received)
{
    for (const std::string_view piece : splitReplies(received)) {
        const Reply reply = parseReply(piece);
        if (reply.kind != Reply::Kind::AllInputs || piece.back() != '\0')
            continue;
        std::string line = "inputs ";
        line += mask_text(reply.mask & 0xfff);
        line += " on";
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            if (channelSet(reply.mask, i))
                line.append(" ").append(std::to_string(i));
        }
        return line;
    }
    return std::nullopt;
}

} // namespace karvex::bench
