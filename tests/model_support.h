// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// Replies as a test feeds them to a device model.

#include "replyreader.h"

#include <string>

namespace modeltest {

inline karvex::Reply maskReply(karvex::Reply::Kind kind, std::int32_t mask)
{
    karvex::Reply reply;
    reply.kind = kind;
    reply.mask = mask;
    return reply;
}

inline karvex::Reply counterReply(std::int8_t channel, std::string value)
{
    karvex::Reply reply;
    reply.kind = karvex::Reply::Kind::Counter;
    reply.channel = channel;
    reply.value = std::move(value);
    return reply;
}

} // namespace modeltest
