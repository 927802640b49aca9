// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"
#include "devicemodel.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace karvex::bridge {

class BridgedDevice;

// One device as a server of karvexd's sees it: what tests give in place of a BridgedDevice.
struct ServedDevice
{
    const DeviceConfig *config = nullptr;
    DeviceModel *model = nullptr;
    // Sends a command through the device: its id, or nothing while the device has no session.
    std::function<std::optional<std::uint64_t>(const Request &)> command;
};

ServedDevice servedDevice(BridgedDevice &device);

} // namespace karvex::bridge
