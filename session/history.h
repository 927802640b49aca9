// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "recording.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QIODevice;

namespace karvex {

struct HistoryFileRead;

// A recording in memory: every channel's changes in the order they came, at most `bound` of
// them in all; once full, the oldest change of any channel goes first, and the recording shows
// where it was cut. A change is a time with its place in the millisecond and a value: 13 bytes
// for an input, an output or the load error (its lit time so far included), 16 for a counter
// reading or a session state. Kept per channel so that drawing finds a time in a channel at once;
// the first change of a channel takes a block of 13 or 16 KiB.
class History
{
public:
    static constexpr std::size_t kDefaultBound = std::size_t{1} << 20;

    static constexpr int kOrderBits = 16;
    static_assert(std::size_t{1} << kOrderBits == kLinesPerMsec);

    struct Change
    {
        // The time in milliseconds above, the change's place among those of its millisecond
        // below: keys of one recording never repeat and never go back.
        std::uint64_t key = 0;
        std::int64_t value = 0;

        qint64 msecs() const { return static_cast<qint64>(key >> kOrderBits); }
    };
    static_assert(sizeof(Change) == 16);

    // One channel's changes, oldest first, in blocks of 1024: appended at the end, dropped at
    // the front, each found by its index at once. A block keeps its keys apart from its values,
    // so that a search by time reads keys alone; a channel of two states keeps a value in a
    // byte and its lit time so far in four (13 bytes a change), a counter or the session a value
    // in eight (16).
    class Row
    {
    public:
        explicit Row(bool narrow = false) : m_narrow(narrow) {}

        static constexpr std::size_t kBlockBits = 10;
        static constexpr std::size_t kBlock = std::size_t{1} << kBlockBits;

        std::size_t size() const { return m_end - m_begin; }
        bool empty() const { return m_end == m_begin; }
        std::uint64_t key(std::size_t i) const
        {
            const std::size_t at = m_begin + i;
            return m_blocks[at >> kBlockBits].keys[at & (kBlock - 1)];
        }
        qint64 msecs(std::size_t i) const { return static_cast<qint64>(key(i) >> kOrderBits); }
        std::int64_t value(std::size_t i) const
        {
            const std::size_t at = m_begin + i;
            const Block &block = m_blocks[at >> kBlockBits];
            return m_narrow ? block.narrow[at & (kBlock - 1)] : block.wide[at & (kBlock - 1)];
        }
        // Of a channel of two states: the milliseconds it was lit from some start up to change i,
        // modulo 2^32. The difference of two is the lit time between them when they lie less than
        // 49 days apart, so that a pixel column's lit share costs two looks, not a walk.
        std::uint32_t litMsecs(std::size_t i) const
        {
            const std::size_t at = m_begin + i;
            return m_blocks[at >> kBlockBits].lit[at & (kBlock - 1)];
        }
        bool narrow() const { return m_narrow; }
        Change operator[](std::size_t i) const { return {key(i), value(i)}; }
        Change front() const { return (*this)[0]; }
        Change back() const { return (*this)[size() - 1]; }
        void push_back(const Change &change);
        void pop_front();

        class const_iterator
        {
        public:
            Change operator*() const { return (*m_row)[m_index]; }
            const_iterator &operator++()
            {
                ++m_index;
                return *this;
            }
            bool operator==(const const_iterator &) const = default;

        private:
            friend class Row;
            const_iterator(const Row *row, std::size_t index) : m_row(row), m_index(index) {}
            const Row *m_row;
            std::size_t m_index;
        };
        const_iterator begin() const { return {this, 0}; }
        const_iterator end() const { return {this, size()}; }

    private:
        struct Block
        {
            std::unique_ptr<std::uint64_t[]> keys;
            std::unique_ptr<std::int64_t[]> wide;
            std::unique_ptr<std::int8_t[]> narrow;
            std::unique_ptr<std::uint32_t[]> lit;
        };
        std::deque<Block> m_blocks;
        bool m_narrow;
        // Indices into the blocks: m_begin lies in the first of them.
        std::size_t m_begin = 0;
        std::size_t m_end = 0;
    };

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

    // A recording file read chunk by chunk from `device`, keeping at most `bound` changes: of a
    // file over the bound its newest, cut where the older ones were dropped, as the recorder
    // cuts. Within the bound, written again it gives the file's bytes. `read` counts the bytes
    // read so far, and `cancel` stops the reading at the next chunk; another thread may look at
    // the one and set the other.
    static constexpr qint64 kReadChunk = qint64{1} << 20;
    static HistoryFileRead read(QIODevice &device, std::size_t bound,
                                std::atomic<qint64> *read = nullptr,
                                const std::atomic<bool> *cancel = nullptr);

private:
    // Appends a change read from a file, with the offset from UTC it was written with.
    void appendRead(const Sample &sample, int offsetSeconds);
    template <typename Out> bool writeTo(Out &&out) const;
    void dropOldest();

    std::array<Row, kRecordedChannels> m_rows;
    std::array<std::optional<std::int64_t>, kRecordedChannels> m_before{};
    // Each row's first key, kNoFront for an empty row.
    static constexpr std::uint64_t kNoFront = std::numeric_limits<std::uint64_t>::max();
    std::array<std::uint64_t, kRecordedChannels> m_fronts = [] {
        std::array<std::uint64_t, kRecordedChannels> fronts{};
        fronts.fill(kNoFront);
        return fronts;
    }();
    std::size_t m_size = 0;
    std::size_t m_bound;
    std::uint64_t m_lastKey = 0;
    bool m_started = false;
    std::optional<qint64> m_cut;
    std::uint64_t m_dropped = 0;
    // A file's offsets from UTC, from the key on which each holds; empty: local time.
    std::vector<std::pair<std::uint64_t, int>> m_offsets;
};

// A recording file as History::read read it.
struct HistoryFileRead
{
    History history{1};
    // Empty when the file was a recording: else "line N: ..." as readRecording says, or what the
    // device said when it could not be read.
    QString error;
    bool cancelled = false;
    // The file's changes, those left out included.
    std::uint64_t lines = 0;
};

} // namespace karvex
