// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>

#include <string>
#include <variant>

namespace karvex {

// Why a stored password cannot go on the wire.
enum class PasswordTextFault
{
    NotUtf8,  // the file or variable holds no UTF-8 text
    NotLatin1 // a character has no place in the device's single-byte code page
};

// A password as a file or a variable holds it (UTF-8), in the bytes the wire carries (Latin-1).
// A character sent as '?' would be a password nobody typed: such a text is refused instead.
std::variant<std::string, PasswordTextFault> passwordWireText(QByteArrayView utf8);

} // namespace karvex
