// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "simsite.h"

#include <QFile>
#include <QRandomGenerator>

#include <sys/resource.h>

namespace karvex::sim {

namespace {

// The first of n ports in a row, at random below the ports the system hands to outgoing
// connections (ip_local_port_range): there a busy machine's clients hold none of them.
int randomRow(int n)
{
    int outgoing = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int low = range.readLine().simplified().split(' ').value(0).toInt(&ok);
        if (ok)
            outgoing = low;
    }
    constexpr int kFirstUnprivileged = 1024;
    int last = outgoing - n;
    if (last < kFirstUnprivileged)
        last = 65536 - n;
    return static_cast<int>(QRandomGenerator::global()->bounded(kFirstUnprivileged, last + 1));
}

} // namespace

SimSite::SimSite(const SimOptions &options) : m_options(options)
{
    SimOptions one = options;
    one.devicePasswords.clear();
    one.devices = 1;
    m_devices.reserve(static_cast<std::size_t>(options.devices));
    for (int k = 0; k < options.devices; ++k) {
        if (!options.devicePasswords.empty())
            one.password = options.devicePasswords.at(static_cast<std::size_t>(k));
        one.device.seed = options.device.seed + static_cast<std::uint32_t>(k);
        m_devices.push_back(std::make_unique<SimServer>(one));
    }
}

void SimSite::setLog(const SimServer::Log &log)
{
    for (int k = 0; k < size(); ++k)
        device(k).setLog(log, size() > 1 ? QStringLiteral("dev%1").arg(k) : QString());
}

bool SimSite::start(QString *error)
{
    if (!listenAll(true, m_options.tcpPort, error))
        return false;
    if (!listenAll(false, m_options.udpPort, error)) {
        for (const auto &server : m_devices)
            server->closeListeners();
        return false;
    }
    for (const auto &server : m_devices)
        server->begin();
    return true;
}

bool SimSite::listenAll(bool tcp, quint16 first, QString *error)
{
    const auto listen = [tcp](SimServer &server, quint16 port, QString *why) {
        return tcp ? server.listenTcp(port, why) : server.bindUdp(port, why);
    };
    const int n = size();
    // Port 0 for one device: the system's pick. For several: rows picked at random, until one
    // is free from end to end.
    const bool pick = first == 0 && n > 1;
    QString why;
    for (int attempt = 0; attempt < (pick ? kPortTries : 1); ++attempt) {
        const int base = pick ? randomRow(n) : first;
        int k = 0;
        while (k < n && listen(device(k), static_cast<quint16>(base == 0 ? 0 : base + k), &why))
            ++k;
        if (k == n)
            return true;
        for (int i = 0; i < k; ++i)
            tcp ? device(i).closeTcp() : device(i).closeUdp();
        if (!pick) {
            *error = n > 1 ? why + QStringLiteral(" (device %1 of %2)").arg(k).arg(n) : why;
            return false;
        }
    }
    *error =
        QStringLiteral("cannot find %1 free %2 ports in a row on %3 in %4 tries; the last: %5")
            .arg(n)
            .arg(tcp ? QStringLiteral("TCP") : QStringLiteral("UDP"), m_options.listen.toString())
            .arg(kPortTries)
            .arg(why);
    return false;
}

QString SimSite::readyLine() const
{
    const SimServer &first = *m_devices.front();
    if (size() == 1)
        return first.readyLine();
    const SimServer &last = *m_devices.back();
    const auto range = [&](quint16 from, quint16 to) {
        return peerText(m_options.listen, from) + QLatin1Char('-') + QString::number(to);
    };
    return QStringLiteral("karvex-sim: tcp %1 udp %2")
        .arg(range(first.tcpPort(), last.tcpPort()), range(first.udpPort(), last.udpPort()));
}

bool ensureDescriptors(int devices, QString *error)
{
    const rlim_t needed = rlim_t(3) * static_cast<rlim_t>(devices) + SimSite::kSpareDescriptors;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed)
        return true;
    if (limit.rlim_max >= needed) {
        // The hard limit, or where it is "unlimited" and the system will not go so far, enough.
        for (const rlim_t soft : {limit.rlim_max, needed}) {
            rlimit raised = limit;
            raised.rlim_cur = soft;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                return true;
        }
    }
    *error = QStringLiteral("%1 devices need %2 open files (a TCP listener, a UDP socket and a "
                            "session each, and %3 more), but the limit is %4 and cannot be raised "
                            "past %5 (ulimit -n)")
                 .arg(devices)
                 .arg(needed)
                 .arg(SimSite::kSpareDescriptors)
                 .arg(limit.rlim_cur)
                 .arg(limit.rlim_max);
    return false;
}

} // namespace karvex::sim
