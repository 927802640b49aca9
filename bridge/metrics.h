// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "consumer.h"
#include "metricsserver.h"

#include <QString>

#include <map>
#include <memory>
#include <string>

namespace karvex::bridge {

// Prometheus's view of the bridge: every series made at scrape time from the devices' models,
// in the text exposition format, served by the HTTP endpoint on the event loop. Nothing is kept
// between scrapes but which devices there are. A scrape is written in slices of the devices, the
// loop running between them: a 10 000-device site's text is 20 MiB, which made at once would
// hold the polls back for a fraction of a second.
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
    // A read of the configuration, at the start or on SIGHUP, and whether it was taken.
    void configRead(bool good);

    void deviceAdded(BridgedDevice &device) override;
    void deviceRemoved(BridgedDevice &device) override;

    // The text a scrape gets, made at once.
    std::string text() const;

private:
    struct Scrape;

    void build(MetricsServer::Done done);
    void slice(const std::shared_ptr<Scrape> &scrape);
    MetricsServer::Body body(Scrape &scrape) const;

    // By name, so that a scrape lists them in one order, and goes on after the last it wrote
    // whatever came and went between its slices.
    std::map<QString, const BridgedDevice *> m_devices;
    bool m_brokerUp = false;
    bool m_configGood = false;
    double m_configGoodSeconds = 0;
    MetricsServer m_server;
};

} // namespace karvex::bridge
