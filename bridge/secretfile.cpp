// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "secretfile.h"

#include "passwordtext.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvex::bridge {

namespace {

constexpr std::size_t kMaxSecret = 4096;

[[noreturn]] void refuse(const QString &message)
{
    throw SecretFileError(message.toStdString());
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

std::string readSecretFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        refuse(
            QStringLiteral("cannot read the password file '%1': %2").arg(path, systemError(errno)));
    // The checks are on the file opened, not on a name that could be swapped in between.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info
    {};
    if (::fstat(fd, &info) != 0)
        refuse(
            QStringLiteral("cannot read the password file '%1': %2").arg(path, systemError(errno)));
    if (!S_ISREG(info.st_mode))
        refuse(QStringLiteral("the password file '%1' is not a regular file").arg(path));
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse(QStringLiteral("the password file '%1' is open to group or others (mode %2): "
                              "make it its owner's only (chmod 600)")
                   .arg(path)
                   .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));

    std::string bytes;
    char buffer[512];
    while (bytes.size() <= kMaxSecret) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            refuse(QStringLiteral("cannot read the password file '%1': %2")
                       .arg(path, systemError(errno)));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > kMaxSecret)
        refuse(QStringLiteral("the password file '%1' holds more than %2 bytes")
                   .arg(path)
                   .arg(kMaxSecret));
    // The line end an editor or `echo` leaves is no part of the secret.
    if (!bytes.empty() && bytes.back() == '\n')
        bytes.pop_back();
    if (!bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();
    return bytes;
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
    return std::get<std::string>(std::move(text));
}

} // namespace karvex::bridge
