// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The TCP framing of the link: a byte stream cut into reads at random places, with long runs so
// that the limit on kept bytes is reached. Nothing is lost or doubled, the kept tail stays within
// its limit.

#include "panelmodel.h"

#include "replyreader.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

volatile std::size_t g_sink;

// One read of the stream. Long runs stay near the limit on kept bytes, where the framer
// changes its mind, and are few, so that most time goes to the many short cuts.
std::string nextRead(FuzzedDataProvider &input, int &longRuns)
{
    constexpr std::size_t limit = karvex::ReplyFramer::kMaxKept;
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        return input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 64));
    case 1: {
        const auto count = input.ConsumeIntegralInRange<std::size_t>(0, 255);
        return std::string(count, input.ConsumeIntegral<char>());
    }
    case 2: {
        std::string reply =
            input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 32));
        reply.push_back('\0');
        return reply;
    }
    case 3: {
        if (++longRuns > 4)
            return {};
        // A few bytes, perhaps the end of a reply, then a tail about as long as may wait.
        std::string read =
            input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 32));
        const auto count = input.ConsumeIntegralInRange<std::size_t>(limit - 40, limit + 8);
        read.append(count, input.ConsumeIntegral<char>());
        return read;
    }
    default:
        return {};
    }
}

// Hands the kept bytes on by feeding a terminator: they must be exactly the ones on the books.
void drain(karvex::ReplyFramer &framer, const std::string &kept)
{
    const std::string out = framer.feed(std::string_view("\0", 1));
    FUZZ_CHECK(out == kept + '\0', kept);
    FUZZ_CHECK(framer.keptSize() == 0, kept);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    karvex::ReplyFramer framer;
    std::size_t handedOn = 0;
    int longRuns = 0;
    std::string kept;       // what the framer should hold: fed but not yet handed on
    bool zeroEnded = false; // the session has shown a zero byte, so cut replies wait for theirs

    for (int round = 0; round < 64 && input.remaining_bytes() > 0; ++round) {
        if (input.ConsumeIntegralInRange<int>(0, 15) == 0) {
            drain(framer, kept);
            framer.reset(); // a new session starts empty
            FUZZ_CHECK(framer.keptSize() == 0, kept);
            kept.clear();
            zeroEnded = false;
            continue;
        }
        const std::string read = nextRead(input, longRuns);
        const std::string before = kept + read;
        const std::string out = framer.feed(read);

        // Nothing lost, nothing doubled: what is handed on plus what is kept is what was there.
        FUZZ_CHECK(framer.keptSize() <= karvex::ReplyFramer::kMaxKept, before);
        FUZZ_CHECK(out.size() + framer.keptSize() == before.size(), before);
        FUZZ_CHECK(before.compare(0, out.size(), out) == 0, before);
        kept = before.substr(out.size());

        zeroEnded = zeroEnded || read.find('\0') != std::string::npos;
        if (read.empty()) {
            // Nothing new: whatever waits goes on waiting.
            FUZZ_CHECK(out.empty() && kept == before, before);
        } else if (!kept.empty()) {
            // Only a zero-ended stream keeps bytes: those after its last whole reply, never a zero.
            FUZZ_CHECK(zeroEnded, before);
            FUZZ_CHECK(out.empty() || out.back() == '\0', before);
            FUZZ_CHECK(kept.find('\0') == std::string::npos, before);
        } else {
            // Handed on whole: nothing, a stream not yet zero-ended, one zero at the end, or a
            // tail too long to keep.
            const auto zero = out.rfind('\0');
            const std::size_t tail = zero == std::string::npos ? out.size() : out.size() - zero - 1;
            FUZZ_CHECK(out.empty() || !zeroEnded || tail == 0 ||
                           tail > karvex::ReplyFramer::kMaxKept,
                       before);
        }
        handedOn += out.size();
    }
    drain(framer, kept);
    g_sink = handedOn;
    return 0;
}
