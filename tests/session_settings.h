// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicesession.h"

namespace karvex {

// The operator's settings as a test sets them; the session reads them at the moment of use.
struct TestSettings final : SessionSettings
{
    bool udp() const override { return isUdp; }
    QString address() const override { return addressText; }
    QString port() const override { return portText; }
    QString localPort() const override { return localPortText; }
    std::string password() const override { return passwordText; }
    bool autoReconnect() const override { return reconnect; }
    TickJobs tickJobs() const override { return jobs; }

    bool isUdp = false;
    QString addressText = QStringLiteral("127.0.0.1");
    QString portText;
    QString localPortText = QStringLiteral("0");
    std::string passwordText = "pw";
    bool reconnect = true;
    TickJobs jobs;
};

} // namespace karvex
