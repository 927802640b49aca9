// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// Received texts through the reply reader, its zero-byte split and the report form, checked
// against the model reading of the same text.

#include "panelmodel.h"

#include "replyreader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

volatile std::size_t g_sink;

void checkReportForm(std::string_view piece)
{
    const std::string line = karvex::reportForm(piece);
    FUZZ_CHECK(line.size() >= piece.size(), piece);
    for (const char ch : line) {
        const auto byte = static_cast<unsigned char>(ch);
        // One text, one line: nothing that breaks or hides a line survives.
        FUZZ_CHECK(byte >= 0x20 && !(byte >= 0x7f && byte < 0xa0), piece);
    }
    g_sink = g_sink + line.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    // The split cuts the text without losing or adding a byte.
    const auto pieces = karvex::splitReplies(text);
    const auto expected = fuzzmodel::pieces(text);
    FUZZ_CHECK(pieces.size() == expected.size(), text);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        FUZZ_CHECK(pieces[i] == expected[i], text);
        FUZZ_CHECK(!pieces[i].empty(), text);
        FUZZ_CHECK(pieces[i].data() == text.data() + offset, text);
        offset += pieces[i].size();
    }
    FUZZ_CHECK(offset == text.size(), text);

    // The real reader and the model, from the same panel, end on the same panel. The start
    // panel mixes lit and unlit lamps, so that a reply ignored where it should act shows.
    fuzzmodel::Panel start;
    for (std::size_t i = 0; i < start.inputs.size(); ++i) {
        start.inputs[i] = (i + size) % 2 == 0;
        start.outputs[i] = (i + size) % 3 != 0;
        start.counters[i] = "old";
    }
    fuzzmodel::Panel panel = start;
    fuzzmodel::Panel model = start;
    const auto replies = karvex::readReplies(text);
    FUZZ_CHECK(replies.size() == expected.size(), text);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        FUZZ_CHECK(replies[i].text == expected[i], text);
        fuzzmodel::applyRead(replies[i].reply, panel);
        fuzzmodel::apply(expected[i], model);
        checkReportForm(expected[i]);
    }
    FUZZ_CHECK(panel == model, text);
    return 0;
}
