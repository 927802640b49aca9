// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <cstddef>
#include <string>

namespace karvex {

// The most a password file may hold.
inline constexpr std::size_t kMaxPasswordFileBytes = 4096;

// The bytes of a file that holds one password, one trailing line end dropped: the one rule of
// karvexctl and karvexd. Refused, as ssh refuses a private key, when it is not a regular file or
// its mode grants group or others anything; a FIFO or a device is refused without waiting for
// it. Throws karvex::Error, whose message names the file, never what it holds.
std::string readPasswordFile(const QString &path);

} // namespace karvex
