// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicesession.h"
#include "options.h"
#include "replyreader.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

namespace karvex::cli {

// The counter a reply names (0 .. 11), or -1.
int counterNumber(const Reply &reply);

// Whether a text of the device refuses the password a request carried: its name "auth", its
// value "denied".
bool refusesPassword(std::string_view text);

// A value of the device as a decimal number, as JSON and a recording take it: digits only, no
// leading zero, at most 18 of them.
std::optional<std::int64_t> decimalValue(std::string_view text);

// Why a session ended, in plain words, never empty.
QString endReason(const SessionEnd &end);

// Why an open failed, with what to do about it where the command line can help.
QString openFailure(const QString &reason, const Options &options);

} // namespace karvex::cli
