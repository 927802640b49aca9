// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "recording.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

class QIODevice;

namespace karvex {

// A recording in memory: every channel's changes in the order they came, at most `bound` of
// them in all; once full, the oldest change of any channel goes first, and the recording shows
// where it was cut. 16 bytes a change (a time with its place in the millisecond, a value), kept
// per channel so that drawing finds a time in a channel at once.
class History
{
public:
    static constexpr std::size_t kDefaultBound = std::size_t{1} << 20;

    struct Change
    {
        // The time in milliseconds above, the change's place among those of its millisecond
        // below: keys of one recording never repeat and never go back.
        std::uint64_t key = 0;
        std::int64_t value = 0;

        qint64 msecs() const { return static_cast<qint64>(key >> kOrderBits); }
    };
    using Row = std::deque<Change>;
    static constexpr int kOrderBits = 16;
    static_assert(std::size_t{1} << kOrderBits == kLinesPerMsec);

    explicit History(std::size_t bound = kDefaultBound);

    // Appends a change. Its time never goes back: a sample from before the last one (a clock
    // set back) is kept at the last one's time, after it.
    void append(const Sample &sample);

    const Row &row(int channel) const { return m_rows[static_cast<std::size_t>(channel)]; }
    // The channel's value before its first change kept, once older ones were dropped.
    std::optional<std::int64_t> valueBefore(int channel) const
    {
        return m_before[static_cast<std::size_t>(channel)];
    }
    // The channel's value at a time (its changes at that millisecond included), if known.
    std::optional<std::int64_t> valueAt(int channel, qint64 msecs) const;
    // Index in row(channel) of the first change at or after msecs.
    std::size_t firstAtOrAfter(int channel, qint64 msecs) const;

    std::size_t size() const { return m_size; }
    std::size_t bound() const { return m_bound; }
    bool empty() const { return m_size == 0 && !m_cut; }
    // The time of the newest change dropped, once any was.
    std::optional<qint64> cutMsecs() const { return m_cut; }
    std::uint64_t dropped() const { return m_dropped; }
    // The span the recording covers; both 0 when it is empty.
    qint64 firstMsecs() const;
    qint64 lastMsecs() const { return static_cast<qint64>(m_lastKey >> kOrderBits); }

    // The recording as a file holds it (a cut as a session line "cut" followed by every
    // channel's value then); false when the device refused a write.
    bool write(QIODevice &device) const;
    QByteArray bytes() const;
    // A recording read from a file, as large as the file; written again it gives its bytes.
    static History fromFile(const RecordingFile &file);

private:
    template <typename Out> bool writeTo(Out &&out) const;
    void dropOldest();

    std::array<Row, kRecordedChannels> m_rows;
    std::array<std::optional<std::int64_t>, kRecordedChannels> m_before{};
    std::size_t m_size = 0;
    std::size_t m_bound;
    std::uint64_t m_lastKey = 0;
    bool m_started = false;
    std::optional<qint64> m_cut;
    std::uint64_t m_dropped = 0;
    // A file's offsets from UTC, from the key on which each holds; empty: local time.
    std::vector<std::pair<std::uint64_t, int>> m_offsets;
};

} // namespace karvex
