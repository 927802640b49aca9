// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "modbusmap.h"

#include "channels.h"

#include <algorithm>
#include <bit>

namespace karvex::bridge::modbus {

namespace {

// Turns the bytes of Modbus TCP requests into checked questions, answers them from a device model,
// and turns writes into device requests. The caller cuts a frame off the stream with frameLength,
// has readAsk decode and check it, and passes the Ask on to readValues or writeRequest, which
// index registers and channels without checking the range again. Values read before the model's
// present session count as unread. Nothing here keeps state between calls; a refusal comes back as
// an Exception for the caller to send.
constexpr std::size_t kHeader = 7; // transaction, protocol, length, unit
constexpr int kMaxLength = 254;    // unit, function and up to 252 bytes of data
constexpr std::uint16_t kMaxReadBits = 2000;
constexpr std::uint16_t kMaxReadRegisters = 125;
constexpr std::uint16_t kMaxWriteBits = 0x7B0;

// Big-endian, as Modbus sends its numbers: the bytes 0x01 0xF4 give 500. The caller makes sure
// that at + 1 lies inside the span.
std::uint16_t word(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return std::uint16_t((bytes[at] << 8) | bytes[at + 1]);
}

// Read in this session, and so what the device says now.
bool current(const DeviceModel &model, qint64 seenUs, bool known)
{
    return known && seenUs >= model.sessionStartUs();
}

std::optional<std::size_t> counterChannel(int reg)
{
    // Both views lead to the same channel: register 10 gives (10 - 2) / 4 = 2, and register 54
    // gives (54 - 50) / 2 = 2.
    if (reg >= kCounter64Base && reg < kCounter32Base)
        return std::size_t(reg - kCounter64Base) / 4;
    if (reg >= kCounter32Base && reg < kInputRegisters)
        return std::size_t(reg - kCounter32Base) / 2;
    return std::nullopt;
}

std::uint16_t counterWord(int reg, std::uint64_t value)
{
    // Most significant word first: word k of a 64-bit value is bits 63-16k ... 48-16k.
    const int k =
        reg < kCounter32Base ? (reg - kCounter64Base) % 4 : 2 + (reg - kCounter32Base) % 2;
    // The 32-bit view starts at word 2: register 50 shifts by 16, register 51 by 0.
    return std::uint16_t(value >> (48 - 16 * k));
}

} // namespace

std::uint16_t statusValue(DeviceState state)
{
    // Clients see the enumerator's number, so reordering DeviceState would change what they read.
    return static_cast<std::uint16_t>(state);
}

int frameLength(std::span<const std::uint8_t> bytes)
{
    // Checked as soon as these two bytes are in, so a foreign protocol is refused without waiting
    // for a whole header.
    if (bytes.size() >= 4 && word(bytes, 2) != 0)
        return -1;
    if (bytes.size() < 6)
        return 0;
    const int length = word(bytes, 4);
    // The lower bound of 2 covers the unit and function bytes, which readAsk reads without a size
    // check of its own.
    if (length < 2 || length > kMaxLength)
        return -1;
    // The length field leaves out the six bytes up to its own end: a read request says 6 and takes
    // 12.
    const int total = 6 + length;
    return bytes.size() >= std::size_t(total) ? total : 0;
}

std::variant<Ask, Exception> readAsk(std::span<const std::uint8_t> frame)
{
    Ask ask;
    ask.unit = frame[6];
    ask.function = frame[7];
    const std::span<const std::uint8_t> data = frame.subspan(kHeader + 1);
    const auto fixed = [&]() -> bool {
        if (data.size() != 4)
            return false;
        ask.address = word(data, 0);
        ask.count = word(data, 2);
        return true;
    };
    // The checks in the order Modbus gives them: function, value, address.
    const auto range = [&](std::uint16_t max, int size) -> std::optional<Exception> {
        if (ask.count == 0 || ask.count > max)
            return IllegalValue;
        // Added as int, so that the sum cannot wrap in 16 bits: address 65535 with count 2 gives
        // 65537 and is refused.
        if (int(ask.address) + int(ask.count) > size)
            return IllegalAddress;
        return std::nullopt;
    };
    switch (ask.function) {
    case ReadCoils:
    case ReadDiscreteInputs:
        if (!fixed())
            return IllegalValue;
        if (const auto bad =
                range(kMaxReadBits, ask.function == ReadCoils ? kCoils : kDiscreteInputs))
            return *bad;
        return ask;
    case ReadInputRegisters:
        if (!fixed())
            return IllegalValue;
        if (const auto bad = range(kMaxReadRegisters, kInputRegisters))
            return *bad;
        return ask;
    case WriteSingleCoil: {
        // The second word is a state here, not a count: 0xFF00 switches on, 0 switches off, and
        // other values are refused.
        if (!fixed() || (ask.count != 0xFF00 && ask.count != 0x0000))
            return IllegalValue;
        const bool on = ask.count == 0xFF00;
        ask.count = 1;
        if (ask.address >= kCoils)
            return IllegalAddress;
        ask.mask = io_mask[ask.address];
        ask.outputs = on ? ask.mask : 0;
        return ask;
    }
    case WriteMultipleCoils: {
        if (data.size() < 5)
            return IllegalValue;
        ask.address = word(data, 0);
        ask.count = word(data, 2);
        const std::size_t bytes = data[4];
        // The byte count must fit both the coil count and the data present, or the loop below
        // could read past the end: 10 coils need (10 + 7) / 8 = 2 bytes, so 7 bytes of data in
        // all.
        if (ask.count == 0 || ask.count > kMaxWriteBits || bytes != (ask.count + 7u) / 8u ||
            data.size() != 5 + bytes)
            return IllegalValue;
        if (int(ask.address) + int(ask.count) > kCoils)
            return IllegalAddress;
        for (std::size_t i = 0; i < ask.count; ++i) {
            const std::size_t channel = ask.address + i;
            ask.mask |= io_mask[channel];
            // States are packed from the lowest bit up: i = 9 is bit 1 of the second state byte.
            if ((data[5 + i / 8] >> (i % 8)) & 1)
                ask.outputs |= io_mask[channel];
        }
        return ask;
    }
    default:
        return IllegalFunction;
    }
}

Values readValues(const Ask &ask, const DeviceModel &model, const DeviceConfig &config,
                  qint64 nowUs)
{
    const int first = ask.address;
    const int end = first + ask.count;
    if (ask.function == ReadInputRegisters) {
        std::vector<std::uint16_t> registers;
        registers.reserve(ask.count);
        for (int reg = first; reg < end; ++reg) {
            if (reg == kStatusRegister) {
                registers.push_back(statusValue(model.state()));
                continue;
            }
            if (reg == kAgeRegister) {
                const qint64 last = model.lastReplyUs();
                // A clock set back gives 0, not a negative age. The cap below comes before the
                // narrowing, so 70000 s reads as 65535 and not as 4464.
                const qint64 age =
                    last == 0 ? kAgeNever : std::max<qint64>(0, nowUs - last) / 1000000;
                registers.push_back(std::uint16_t(std::min<qint64>(age, kAgeNever)));
                continue;
            }
            // Dereferenced without a check: readAsk has bounded the range, and the two registers
            // below the counters are handled above.
            const std::size_t n = *counterChannel(reg);
            if (std::find(config.counters.begin(), config.counters.end(), n) ==
                config.counters.end())
                return IllegalAddress;
            const DeviceModel::Counter &counter = model.counter(n);
            if (!model.isUp() || !current(model, counter.seenUs, counter.known) || !counter.number)
                return TargetFailed;
            registers.push_back(counterWord(reg, counter.value));
        }
        return registers;
    }

    if (!model.isUp())
        return TargetFailed;
    std::vector<std::uint8_t> bits;
    bits.reserve(ask.count);
    for (int n = first; n < end; ++n) {
        const DeviceModel::Digital &value = ask.function == ReadCoils ? model.output(std::size_t(n))
                                            : n == kLoadErrorInput    ? model.loadError()
                                                                      : model.input(std::size_t(n));
        if (!current(model, value.seenUs, value.known))
            return TargetFailed;
        bits.push_back(value.lit ? 1 : 0);
    }
    return bits;
}

std::variant<Request, Exception> writeRequest(const Ask &ask, const DeviceModel &model,
                                              const DeviceConfig &config, bool writable)
{
    if (!writable || config.readOnly)
        return IllegalFunction;
    if (!model.isUp())
        return TargetFailed;
    // One coil goes as a single switch whichever function asked for it, and so does not depend on
    // the other outputs having been read.
    if (std::popcount(std::uint32_t(ask.mask)) == 1)
        return switchOutput(unsigned(std::countr_zero(std::uint32_t(ask.mask))), ask.outputs != 0,
                            config.password);
    std::int32_t outputs = ask.outputs;
    if (ask.mask != 0xFFF) {
        // The device sets all twelve at once: the others keep the states last read.
        const auto known = model.outputs();
        // One output not read since the session began is enough to refuse: its old state would be
        // sent back to the device as a command.
        bool readNow = known.has_value();
        for (std::size_t n = 0; readNow && n < kChannelCount; ++n)
            readNow = model.output(n).seenUs >= model.sessionStartUs();
        if (!readNow)
            return TargetFailed;
        // With known 1010, mask 0011 and 0001 asked for, the result is 1001.
        outputs = (*known & ~ask.mask) | ask.outputs;
    }
    return setAllOutputs(config.password, mask_text(outputs));
}

std::optional<Exception> resultException(CommandResult::Outcome outcome)
{
    switch (outcome) {
    case CommandResult::Outcome::Done:
        return std::nullopt;
    case CommandResult::Outcome::Discrepancy:
        return DeviceFailure;
    case CommandResult::Outcome::Timeout:
    case CommandResult::Outcome::Offline:
    case CommandResult::Outcome::Refused:
        break;
    }
    return TargetFailed;
}

} // namespace karvex::bridge::modbus
