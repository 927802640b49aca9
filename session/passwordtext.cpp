// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "passwordtext.h"

#include <QStringDecoder>

namespace karvex {

// Decodes the bytes strictly as UTF-8, then narrows them to Latin-1, with a fault of its own for
// each step: "é" comes as two bytes and leaves as the byte E9.
std::variant<std::string, PasswordTextFault> passwordWireText(QByteArrayView utf8)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(utf8);
    if (decoder.hasError())
        return PasswordTextFault::NotUtf8;
    for (const QChar ch : text) {
        if (ch.unicode() > 0xff)
            return PasswordTextFault::NotLatin1;
    }
    return text.toLatin1().toStdString();
}

} // namespace karvex
