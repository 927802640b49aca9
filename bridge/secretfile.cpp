// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "secretfile.h"

#include "error.h"
#include "passwordfile.h"
#include "passwordtext.h"

namespace karvex::bridge {

namespace {

// Reads a password file and turns its UTF-8 text into the single bytes the device takes. An Error
// from the reading and a fault from the conversion both leave as SecretFileError. The conversion's
// two refusals name the path but never quote the text.
[[noreturn]] void refuse(const QString &message)
{
    throw SecretFileError(message.toStdString());
}

} // namespace

std::string readSecretFile(const QString &path)
{
    try {
        return readPasswordFile(path);
    } catch (const Error &error) {
        throw SecretFileError(error.what());
    }
}

std::string deviceWireText(const std::string &utf8, const QString &path)
{
    auto text = passwordWireText(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
    if (const auto *fault = std::get_if<PasswordTextFault>(&text)) {
        if (*fault == PasswordTextFault::NotUtf8)
            refuse(QStringLiteral("the password file '%1' is not UTF-8 text").arg(path));
        refuse(QStringLiteral("the password in '%1' holds a character outside Latin-1; the "
                              "device takes single-byte text only")
                   .arg(path));
    }
    // Neither fault gets this far, since refuse() throws and does not return.
    return std::get<std::string>(std::move(text));
}

} // namespace karvex::bridge
