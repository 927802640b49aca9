// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "replies.h"

#include "channels.h"
#include "numbers.h"

namespace karvex::cli {

namespace {

bool equalsNoCase(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        if (ch != lower[i])
            return false;
    }
    return true;
}

} // namespace

int counterNumber(const Reply &reply)
{
    return reply.kind == Reply::Kind::Counter ? reply.channel : -1;
}

bool refusesPassword(std::string_view text)
{
    // As the reader takes a reply apart: the last two ';'-separated fields, the terminator off.
    if (text.empty())
        return false;
    text.remove_suffix(1);
    const std::size_t last = text.rfind(';');
    if (last == std::string_view::npos || last == 0)
        return false;
    const std::size_t before = text.rfind(';', last - 1);
    const std::size_t nameStart = before == std::string_view::npos ? 0 : before + 1;
    return text.substr(nameStart, last - nameStart) == "auth" &&
           equalsNoCase(text.substr(last + 1), "denied");
}

std::optional<std::int64_t> decimalValue(std::string_view text)
{
    // Up to 18 digits always fit a JSON reader's 64-bit integers.
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::int64_t value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        value = value * 10 + (ch - '0');
    }
    return value;
}

QString endReason(const SessionEnd &end)
{
    if (!end.reason.isEmpty())
        return end.reason;
    return end.wasConnected ? QStringLiteral("the device closed the connection")
                            : QStringLiteral("the connection failed");
}

QString openFailure(const QString &reason, const Options &options)
{
    // The link's words for a local port that another socket holds.
    if (options.udp && options.localPort != 0 &&
        reason.startsWith(QLatin1String("Cannot use local UDP port")))
        return reason + QStringLiteral(" (--local-port 0 lets the system choose a free one)");
    return reason;
}

} // namespace karvex::cli
