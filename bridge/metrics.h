// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "consumer.h"
#include "metricsserver.h"

#include <QString>

#include <map>
#include <string>

namespace karvex::bridge {

// Prometheus's view of the bridge: every series made at scrape time from the devices' models,
// in the text exposition format, served by the HTTP endpoint on the event loop. Nothing is kept
// between scrapes but which devices there are.
class Metrics final : public Consumer
{
public:
    Metrics();
    ~Metrics() override;

    // Serves GET /metrics on "ADDRESS:PORT", in place of any address before; "" serves nothing.
    // Throws std::runtime_error when the address cannot be had, and then serves as before.
    void listen(const QString &address);
    const QString &address() const { return m_server.address(); }
    void setBrokerUp(bool up) { m_brokerUp = up; }

    void deviceAdded(BridgedDevice &device) override;
    void deviceRemoved(BridgedDevice &device) override;

    // The text a scrape gets.
    std::string text() const;

private:
    // By name, so that a scrape lists them in one order.
    std::map<QString, const BridgedDevice *> m_devices;
    bool m_brokerUp = false;
    MetricsServer m_server;
};

} // namespace karvex::bridge
