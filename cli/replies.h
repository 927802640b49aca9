// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicesession.h"
#include "options.h"

#include <QString>

namespace karvex::cli {

// Why a session ended, in plain words, never empty.
QString endReason(const SessionEnd &end);

// Why an open failed, with what to do about it where the command line can help.
QString openFailure(const QString &reason, const Options &options);

} // namespace karvex::cli
