// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "replies.h"

namespace karvex::cli {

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
