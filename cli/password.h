// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "options.h"

#include <string>

namespace karvex::cli {

// The device password as it goes on the wire (Latin-1), from --password-file or else from the
// environment variable KARVEX_PASSWORD; empty when neither is there. Throws UsageError when the
// file cannot be read or the text cannot be written in single bytes. The messages never hold the
// password or a piece of it.
std::string loadPassword(const Options &options);

} // namespace karvex::cli
