// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "simoptions.h"
#include "simserver.h"

#include <QString>

#include <memory>
#include <vector>

namespace karvex::sim {

// The devices of one process, each with a state, a password and a log name of its own: device k
// listens on the first TCP port + k and the first UDP port + k.
class SimSite
{
public:
    static constexpr int kPortTries = 64;        // rows of free ports for port 0
    static constexpr int kSpareDescriptors = 64; // beyond three a device: Qt's, stdio, signals

    explicit SimSite(const SimOptions &options);

    // With several devices each line names its device ("dev7").
    void setLog(const SimServer::Log &log);
    // Listens on every port; on failure gives a message for the operator and listens on none.
    bool start(QString *error);
    // "karvex-sim: tcp ADDR:PORT udp ADDR:PORT"; with several devices each PORT is FIRST-LAST.
    QString readyLine() const;

    int size() const { return static_cast<int>(m_devices.size()); }
    SimServer &device(int k) { return *m_devices.at(static_cast<std::size_t>(k)); }

private:
    bool listenAll(bool tcp, quint16 first, QString *error);

    SimOptions m_options;
    std::vector<std::unique_ptr<SimServer>> m_devices;
};

// A listener, a UDP socket and a session for each of devices, and the spare: raises the soft
// limit of open files to the hard one when it is lower than that, or says why it cannot.
bool ensureDescriptors(int devices, QString *error);

} // namespace karvex::sim
