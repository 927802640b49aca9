// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "passwordfile.h"

#include "error.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace karvex {

namespace {

[[noreturn]] void refuse(const QString &message)
{
    throw Error(message.toStdString());
}

[[noreturn]] void cannotRead(const QString &path, int error)
{
    refuse(QStringLiteral("cannot read the password file '%1': %2")
               .arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace

std::string readPasswordFile(const QString &path)
{
    // O_NONBLOCK: opening a FIFO nobody writes to would wait for ever, and a daemon with it.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        cannotRead(path, errno);
    // The checks are on the file opened, not on a name that could be swapped in between.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info
    {};
    if (::fstat(fd, &info) != 0)
        cannotRead(path, errno);
    if (!S_ISREG(info.st_mode))
        refuse(QStringLiteral("the password file '%1' is not a regular file").arg(path));
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse(QStringLiteral("the password file '%1' is open to group or others (mode %2): "
                              "make it its owner's only (chmod 600)")
                   .arg(path)
                   .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));

    std::string bytes;
    char buffer[512];
    while (bytes.size() <= kMaxPasswordFileBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            cannotRead(path, errno);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > kMaxPasswordFileBytes)
        refuse(QStringLiteral("the password file '%1' holds more than %2 bytes")
                   .arg(path)
                   .arg(kMaxPasswordFileBytes));
    // The line end an editor or `echo` leaves is no part of the password.
    if (!bytes.empty() && bytes.back() == '\n')
        bytes.pop_back();
    if (!bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();
    return bytes;
}

} // namespace karvex
