// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

namespace karvex::bridge {

class BridgedDevice;

// One part of karvexd for one kind of site tool (MQTT, Prometheus, Modbus, Sparkplug). It
// listens to each device's model, adding a ModelListener of its own, and sends commands through
// the device; it knows nothing of the other parts.
class Consumer
{
public:
    virtual ~Consumer() = default;
    // A device joined the bridge, at the start or by a reload.
    virtual void deviceAdded(BridgedDevice &device) = 0;
    // The device leaves (a reload, the stop): nothing of it may be kept.
    virtual void deviceRemoved(BridgedDevice &device) = 0;
    // The bridge stops: last words, quickly; the devices are removed after this.
    virtual void stopping() {}
};

} // namespace karvex::bridge
