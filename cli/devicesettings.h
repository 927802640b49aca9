// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicesession.h"
#include "options.h"

#include <string>

namespace karvex::cli {

// One device of the command line as the session's settings. karvexctl sends its own requests:
// a tick of the session's interval timer sends nothing.
class DeviceSettings : public SessionSettings
{
public:
    // `password` is read at every use, so that a password read again goes out from then on.
    DeviceSettings(const Endpoint &endpoint, const Options &options, const std::string &password,
                   bool autoReconnect)
        : m_endpoint(endpoint), m_options(options), m_password(password),
          m_autoReconnect(autoReconnect)
    {}

    bool udp() const override { return m_options.udp; }
    QString address() const override { return m_endpoint.address; }
    QString port() const override { return QString::number(m_endpoint.port); }
    QString localPort() const override { return QString::number(m_options.localPort); }
    std::string password() const override { return m_password; }
    bool autoReconnect() const override { return m_autoReconnect; }
    TickJobs tickJobs() const override { return {}; }

    QString name() const { return m_endpoint.name(); }

private:
    Endpoint m_endpoint;
    const Options &m_options;
    const std::string &m_password;
    bool m_autoReconnect;
};

} // namespace karvex::cli
