// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"
#include "topics.h"

#include <QByteArray>

#include <vector>

namespace karvex::bridge {

using DiscoveryForm = MqttConfig::DiscoveryForm;

inline DiscoveryForm otherForm(DiscoveryForm form)
{
    return form == DiscoveryForm::Device ? DiscoveryForm::Entity : DiscoveryForm::Device;
}

// Home Assistant's discovery of a device, retained: in the device form one message,
// "<prefix>/device/<device>/config" with every component; in the entity form one for each,
// "<prefix>/<component>/<device>/<object>/config".
std::vector<Retained> discoveryMessages(const BridgeTopics &bridge, const DeviceConfig &device,
                                        DiscoveryForm form);
std::vector<QByteArray> discoveryTopics(const BridgeTopics &bridge, const DeviceConfig &device,
                                        DiscoveryForm form);

// The bridge itself as a device, which every device names as its via_device: its connection to
// the broker, from the bridge's state topic.
std::vector<Retained> bridgeDiscoveryMessages(const BridgeTopics &bridge, DiscoveryForm form);
std::vector<QByteArray> bridgeDiscoveryTopics(const BridgeTopics &bridge, DiscoveryForm form);

} // namespace karvex::bridge
