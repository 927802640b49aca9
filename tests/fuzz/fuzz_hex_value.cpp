// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// hex_value against a reference reading by strtoul, and its round trip with mask_text.

#include "panelmodel.h"

#include "channels.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Volatile, so the compiler has to carry out the store of each parsed value.
volatile std::int32_t g_sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    const auto value = karvex::hex_value(text);
    const auto reference = fuzzmodel::hexDigits(text);
    // Both must refuse the same texts; the reference reads an empty text as 0, so hex_value must
    // give a value there too.
    FUZZ_CHECK(value.has_value() == reference.has_value(), text);
    if (value) {
        // Compared as bits, since the mask is signed: "FFFFFFFF" is -1 here and 4294967295 in the
        // reference.
        FUZZ_CHECK(std::bit_cast<std::uint32_t>(*value) == *reference, text);
        for (std::size_t i = 0; i < karvex::kChannelCount; ++i)
            FUZZ_CHECK(karvex::channelSet(*value, i) == (((*reference >> i) & 1) != 0), text);
        // One past the last channel reads as unset, even when the mask has that bit set.
        FUZZ_CHECK(!karvex::channelSet(*value, karvex::kChannelCount), text);
        g_sink = *value;
    }

    // Any 32-bit mask written with mask_text reads back as itself.
    std::uint32_t bits = 0;
    // Fewer than four bytes leave the rest of bits zero.
    std::memcpy(&bits, data, size < sizeof bits ? size : sizeof bits);
    const auto mask = std::bit_cast<std::int32_t>(bits);
    const std::string written = karvex::mask_text(mask);
    FUZZ_CHECK(written.size() >= 3 && written.size() <= 8, written);
    for (const char ch : written)
        FUZZ_CHECK((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'), written);
    // Zeros only pad to three digits: 0 gives "000", 0x1000 gives "1000".
    FUZZ_CHECK(written.size() == 3 || written[0] != '0', written);
    FUZZ_CHECK(karvex::hex_value(written) == mask, written);
    return 0;
}
