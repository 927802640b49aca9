// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <stdexcept>
#include <string>

namespace karvex::bridge {

// Why a secret file was refused; the message names the file, never what it holds.
class SecretFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The bytes of a file that holds one secret, by the rule karvexctl follows too (readPasswordFile).
std::string readSecretFile(const QString &path);

// The secret as the device's wire carries it: UTF-8 text written in single bytes (Latin-1).
// Throws SecretFileError when it holds a character that has none.
std::string deviceWireText(const std::string &utf8, const QString &path);

} // namespace karvex::bridge
