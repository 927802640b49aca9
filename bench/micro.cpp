// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-micro: the protocol routines on their own, with Google Benchmark.
#include "channels.h"
#include "replyreader.h"
#include "requests.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace karvex;

namespace {

// The NUL becomes part of the string and counts in its size(), so the parser is handed it as the
// last character of the reply.
std::string withTerminator(std::string text)
{
    text.push_back('\0');
    return text;
}

// DoNotOptimize keeps each result alive; without it the compiler could drop the call and the loop
// would time nothing.
void hexValue(benchmark::State &state, std::string text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(hex_value(text));
}
BENCHMARK_CAPTURE(hexValue, three_digits, std::string("F0F"));
// Eight digits fill 32 bits, against 12 for the three above, and these are lower case.
BENCHMARK_CAPTURE(hexValue, eight_digits, std::string("fedcba98"));

void parse(benchmark::State &state, std::string text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(parseReply(text));
}
BENCHMARK_CAPTURE(parse, all_inputs, withTerminator("input;F0F"));
// The value is 2^32 - 1, the largest that 32 unsigned bits hold.
BENCHMARK_CAPTURE(parse, counter, withTerminator("counter11;4294967295"));
BENCHMARK_CAPTURE(parse, leading_fields, withTerminator("10.0.0.5;input;0F"));

void readOne(benchmark::State &state)
{
    const std::string text = withTerminator("input;F0F");
    for (auto _ : state)
        benchmark::DoNotOptimize(readReplies(text));
}
BENCHMARK(readOne);

// A flood's read: replies back to back, as one TCP read hands them over.
void readBurst(benchmark::State &state)
{
    std::string text;
    // The modulo keeps each mask within 12 bits; with 1600 replies they run from 0 to 0x63F, no
    // two alike.
    for (int i = 0; i < state.range(0); ++i)
        text += withTerminator("input;" + mask_text(i % 4096));
    // One framer serves every pass; the text ends on a terminator, so no pass leaves half a reply
    // for the next.
    ReplyFramer framer;
    for (auto _ : state) {
        const std::string framed = framer.feed(text);
        benchmark::DoNotOptimize(readReplies(framed));
    }
    // Counts replies, not bursts: each pass adds 1600, so the rate printed is replies per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(readBurst)->Arg(1600);

void reportLine(benchmark::State &state)
{
    const std::string text = withTerminator("input;F0F");
    for (auto _ : state)
        benchmark::DoNotOptimize(reportForm(text));
}
BENCHMARK(reportLine);

void buildReadAllInputs(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(readAllInputs("secret"));
}
BENCHMARK(buildReadAllInputs);

void buildSwitchOutput(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(switchOutput(11, true, "secret"));
}
BENCHMARK(buildSwitchOutput);

void buildSetAllOutputs(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(setAllOutputs("secret", "fff"));
}
BENCHMARK(buildSetAllOutputs);

void buildGoRoundStep(benchmark::State &state)
{
    // mask_text runs inside the loop, so its cost is part of this figure; 0x800 sets bit 11 alone.
    for (auto _ : state)
        benchmark::DoNotOptimize(goRoundStep("secret", mask_text(0x800)));
}
BENCHMARK(buildGoRoundStep);

} // namespace

BENCHMARK_MAIN();
