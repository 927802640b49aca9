// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "simdevice.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace karvex::sim {

inline constexpr quint16 kDefaultTcpPort = 42380;
inline constexpr quint16 kDefaultUdpPort = 42381; // not 42279: a client here binds that one
inline constexpr int kMaxDevices = 10000;

// Faults the simulator can put into its answers; all off unless asked for.
struct Faults
{
    int dropAfter = 0;          // close a TCP session after this many requests
    int refuseForMs = 0;        // stop listening for TCP this long after each drop
    bool refuseAtStart = false; // ... and once from the start
    int delayMs = 0;            // hold every reply this long
    bool split = false;         // every reply over two writes
    bool coalesce = false;      // two replies in one write where possible
    int unaskedMs = 0;          // an inputs reply nobody asked for, every this long
    int garbageMs = 0;          // a burst of garbage bytes, every this long
    int flood = 0;              // after a session's first request, this many inputs replies
    int faultsForS = 0;         // all faults off after this long; 0: for the whole run

    bool any() const
    {
        return dropAfter || refuseForMs || delayMs || split || coalesce || unaskedMs || garbageMs ||
               flood;
    }
};

struct SimOptions
{
    QHostAddress listen = QHostAddress(QHostAddress::LocalHost);
    quint16 tcpPort = kDefaultTcpPort;
    quint16 udpPort = kDefaultUdpPort;
    std::string password;
    // --password-list: device k's password is entry k; empty: every device has password.
    std::vector<std::string> devicePasswords;
    int devices = 1; // device k listens on tcpPort + k and udpPort + k
    DeviceSettings device;
    int stepMs = 500; // the walking and random patterns move once per step
    Faults faults;
    bool quiet = false;
};

struct ParsedOptions
{
    std::optional<SimOptions> options; // empty: see help or error
    QString help;                      // --help or --version asked: the text to print
    QString error;                     // the arguments make no sense
};

// "karvex-sim VERSION", as --version prints it.
QString versionText();

// Reads the command line (arguments()[0] is the program). The password comes from
// --password-file or, without one, from envPassword.
ParsedOptions parseOptions(const QStringList &arguments, const QByteArray &envPassword);

} // namespace karvex::sim
