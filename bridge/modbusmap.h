// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"
#include "devicemodel.h"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

// The Modbus register map of one device, and the checks a request passes before libmodbus
// builds its reply. Plain functions over the model: the tables in tst_modbusmap read them.
namespace karvex::bridge::modbus {

// Discrete inputs: the inputs 0-11, the load error at 12. Coils: the outputs 0-11.
inline constexpr int kDiscreteInputs = 13;
inline constexpr int kLoadErrorInput = 12;
inline constexpr int kCoils = 12;
// Input registers: the status, the seconds since the last reply, each counter as 64 bits in
// four registers at 2 + 4n, and its low 32 bits in two at 50 + 2n; most significant word first.
inline constexpr int kStatusRegister = 0;
inline constexpr int kAgeRegister = 1;
inline constexpr int kCounter64Base = 2;
inline constexpr int kCounter32Base = 50;
inline constexpr int kInputRegisters = 74;
// The age of a device that never replied; an age past it reads as it too.
inline constexpr std::uint16_t kAgeNever = 0xFFFF;

enum Exception : std::uint8_t
{
    IllegalFunction = 0x01,
    IllegalAddress = 0x02,
    IllegalValue = 0x03,
    // The device answered but did not do what was asked (a write's read-back disagrees).
    DeviceFailure = 0x04,
    // No device under this unit id.
    PathUnavailable = 0x0A,
    // The device is not up, has not been read, or its read-back did not come.
    TargetFailed = 0x0B
};

enum Function : std::uint8_t
{
    ReadCoils = 0x01,
    ReadDiscreteInputs = 0x02,
    ReadInputRegisters = 0x04,
    WriteSingleCoil = 0x05,
    WriteMultipleCoils = 0x0F
};

// The status register: the model's state, in the order DeviceState lists them.
std::uint16_t statusValue(DeviceState state);

// How many bytes the first frame of a client's stream takes: 0 while it is incomplete, -1 when
// the bytes are no Modbus TCP frame (a protocol id other than 0, a length out of 2 ... 254).
int frameLength(std::span<const std::uint8_t> bytes);

// What one request asks, read from a whole frame (MBAP header included), or the exception it
// gets without asking the model. Only the functions served are read; others: IllegalFunction.
struct Ask
{
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    std::uint16_t address = 0;
    std::uint16_t count = 0;
    // The writes: the coils addressed (as a mask of outputs) and the states asked for them.
    std::int32_t mask = 0;
    std::int32_t outputs = 0;
};
std::variant<Ask, Exception> readAsk(std::span<const std::uint8_t> frame);

// The values a read asks for, from what this session of the device read: bits (0/1) or
// registers; or the exception that answers it.
using Values = std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, Exception>;
Values readValues(const Ask &ask, const DeviceModel &model, const DeviceConfig &config,
                  qint64 nowUs);

// The request a write becomes: the one output switched, or all twelve set (the others as last
// read). An exception when it cannot be sent as asked.
std::variant<Request, Exception> writeRequest(const Ask &ask, const DeviceModel &model,
                                              const DeviceConfig &config, bool writable);

// How a command's result answers the write: nothing (done) or an exception.
std::optional<Exception> resultException(CommandResult::Outcome outcome);

} // namespace karvex::bridge::modbus
