// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "history.h"

#include <QIODevice>

#include <algorithm>
#include <utility>

namespace karvex {

namespace {

// Keeps a recording as one row of changes per channel, all ordered by a single kind of key: the
// time shifted up 16 bits, with the place inside the millisecond below it. Appending gives each
// change a key above the last one, puts it in its channel's row and, over the bound, drops the
// change with the smallest key while remembering its value and time as the cut. Writing merges the
// rows back into one stream by key, starting with the state at the cut. Reading a file goes
// through the same append, so bound and cut work alike for live and loaded recordings.
constexpr std::uint64_t keyOf(qint64 msecs, std::uint64_t order = 0)
{
    return (static_cast<std::uint64_t>(msecs) << History::kOrderBits) | order;
}

} // namespace

void History::Row::push_back(const Change &change)
{
    // Indices count from the start of the first block, so with m_end at 1024 and one block held,
    // 1024 >> 10 is 1 and a second block is made. The arrays start uninitialized: only slots from
    // m_begin up to m_end may be read.
    if ((m_end & (kBlock - 1)) == 0 && (m_end >> kBlockBits) == m_blocks.size()) {
        Block block{std::make_unique_for_overwrite<std::uint64_t[]>(kBlock), nullptr, nullptr,
                    nullptr};
        if (m_narrow) {
            block.narrow = std::make_unique_for_overwrite<std::int8_t[]>(kBlock);
            block.lit = std::make_unique_for_overwrite<std::uint32_t[]>(kBlock);
        } else {
            block.wide = std::make_unique_for_overwrite<std::int64_t[]>(kBlock);
        }
        m_blocks.push_back(std::move(block));
    }
    std::uint32_t lit = 0;
    if (m_narrow && !empty()) {
        // Unsigned, so that it wraps: only differences of nearby changes are ever asked for.
        const std::size_t last = size() - 1;
        const auto since = static_cast<std::uint64_t>(change.key >> kOrderBits) -
                           static_cast<std::uint64_t>(msecs(last));
        // The running total grows only while the previous value was lit. Changes to 1 at 1000, 0
        // at 1400 and 1 at 2000 store 0, 400 and 400. A row that was emptied starts again from 0,
        // so only differences within the row mean anything.
        lit = litMsecs(last) + (value(last) != 0 ? static_cast<std::uint32_t>(since) : 0);
    }
    const std::size_t at = m_end++;
    Block &block = m_blocks[at >> kBlockBits];
    block.keys[at & (kBlock - 1)] = change.key;
    if (m_narrow) {
        // Any value but 0 is kept as 1 and reads back as 1.
        block.narrow[at & (kBlock - 1)] = change.value != 0 ? 1 : 0;
        block.lit[at & (kBlock - 1)] = lit;
    } else {
        block.wide[at & (kBlock - 1)] = change.value;
    }
}

void History::Row::pop_front()
{
    if (empty())
        return;
    // Popping only moves m_begin until a whole block is used up; then both indices move down by
    // 1024. With m_begin 1023 and m_end 1500, the block goes and they become 0 and 476.
    if (++m_begin == kBlock) {
        m_blocks.pop_front();
        m_begin = 0;
        m_end -= kBlock;
    }
}

// A bound of 0 is raised to 1, so the newest change always stays. Each row's layout is chosen here
// and stays the same for all its blocks.
History::History(std::size_t bound)
    : m_rows([]<std::size_t... I>(std::index_sequence<I...>) {
          // Inputs, outputs and the load error have two states; counters and the session more.
          return std::array<Row, kRecordedChannels>{Row(
              channelAt(I).kind == ChannelKind::Input || channelAt(I).kind == ChannelKind::Output ||
              channelAt(I).kind == ChannelKind::LoadError)...};
      }(std::make_index_sequence<kRecordedChannels>{})),
      m_bound(std::max<std::size_t>(bound, 1))
{}

void History::append(const Sample &sample)
{
    // A channel the device does not have ("input 12") has no row.
    const int channel = channelIndex(sample.channel);
    if (channelAt(channel) != sample.channel)
        return;
    // Limited before the key is built, since the shift by 16 bits would lose the top bits of a
    // larger time.
    const qint64 msecs = std::clamp(sample.msecs, kFirstMsecs, kLastMsecs);
    // A millisecond of more than kLinesPerMsec changes runs on into the next one.
    const std::uint64_t key = m_started ? std::max(keyOf(msecs), m_lastKey + 1) : keyOf(msecs);
    // m_lastKey starts at 0, which no change has had yet; without this flag a first change at time
    // 0 would get key 1. Later, after a change at 1000 ms with key 65536000, one at 990 ms gets
    // 65536001 and so reads as 1000 ms.
    m_started = true;
    m_lastKey = key;
    Row &row = m_rows[static_cast<std::size_t>(channel)];
    if (row.empty())
        m_fronts[static_cast<std::size_t>(channel)] = key;
    row.push_back({key, sample.value});
    if (++m_size > m_bound)
        dropOldest();
}

void History::dropOldest()
{
    // The oldest of the rows' first keys, kept apart: a full recording drops one a change.
    const auto first = std::min_element(m_fronts.begin(), m_fronts.end());
    if (*first == kNoFront)
        return;
    const auto channel = static_cast<std::size_t>(first - m_fronts.begin());
    Row &oldest = m_rows[channel];
    // Value and time must be taken before pop_front removes them. The value lets valueAt and
    // writeTo still tell the channel's state from the cut on.
    m_before[channel] = oldest.front().value;
    m_cut = oldest.front().msecs();
    oldest.pop_front();
    *first = oldest.empty() ? kNoFront : oldest.front().key;
    --m_size;
    ++m_dropped;
}

std::size_t History::firstAtOrAfter(int channel, qint64 msecs) const
{
    const Row &changes = row(channel);
    // Place 0 gives the smallest key of the millisecond, so the search lands on its first change.
    // A negative time would turn into a huge unsigned key, hence the 0. The result is size() when
    // every change is earlier.
    const std::uint64_t key = keyOf(std::max<qint64>(msecs, 0));
    std::size_t low = 0, high = changes.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (changes.key(middle) < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

std::optional<std::int64_t> History::valueAt(int channel, qint64 msecs) const
{
    // The change just before the next millisecond is the last one at or before msecs: with changes
    // at 100, 100 and 200, asking for 100 finds index 2 and returns the value at index 1.
    const std::size_t after = firstAtOrAfter(channel, msecs + 1);
    if (after > 0)
        return row(channel)[after - 1].value;
    // Before the cut the dropped changes are unknown, so the remembered value holds only from the
    // cut on.
    if (m_cut && msecs >= *m_cut)
        return valueBefore(channel);
    return std::nullopt;
}

qint64 History::firstMsecs() const
{
    if (m_cut)
        return *m_cut;
    std::optional<std::uint64_t> first;
    for (const Row &changes : m_rows) {
        if (!changes.empty())
            first = std::min(first.value_or(changes.front().key), changes.front().key);
    }
    return first ? static_cast<qint64>(*first >> kOrderBits) : 0;
}

template <typename Out> bool History::writeTo(Out &&out) const
{
    constexpr qsizetype kChunk = 1 << 16;
    QByteArray text(kRecordingHeader);
    text.reserve(kChunk + 256);
    // This iterator only moves forward, so lines must be asked for in rising key order, as the cut
    // and then the merge do.
    auto run = m_offsets.begin();
    const auto offsetAt = [&](std::uint64_t key, qint64 msecs) {
        if (m_offsets.empty())
            return localOffset(msecs);
        while (run + 1 != m_offsets.end() && (run + 1)->first <= key)
            ++run;
        return run->second;
    };
    const auto line = [&](const Sample &sample, std::uint64_t key) {
        appendRecordingLine(text, sample, offsetAt(key, sample.msecs));
        if (text.size() < kChunk)
            return true;
        const bool written = out(text);
        text.clear();
        return written;
    };
    if (m_cut) {
        const std::uint64_t key = keyOf(*m_cut);
        const Channel session{ChannelKind::Session, 0};
        if (!line({*m_cut, session, sessionValue(SessionState::Cut)}, key))
            return false;
        for (int channel = 0; channel < kRecordedChannels; ++channel) {
            if (const auto before = valueBefore(channel);
                before && !line({*m_cut, channelAt(channel), *before}, key))
                return false;
        }
    }
    std::array<std::size_t, kRecordedChannels> next{};
    // m_size is the sum of all row sizes, so each pass finds a change left to write. Keys never
    // repeat, so there are no ties to settle.
    for (std::size_t left = m_size; left > 0; --left) {
        int oldest = -1;
        for (int channel = 0; channel < kRecordedChannels; ++channel) {
            const Row &changes = row(channel);
            const std::size_t at = next[static_cast<std::size_t>(channel)];
            if (at < changes.size() &&
                (oldest < 0 ||
                 changes[at].key < row(oldest)[next[static_cast<std::size_t>(oldest)]].key))
                oldest = channel;
        }
        const Change change = row(oldest)[next[static_cast<std::size_t>(oldest)]++];
        if (!line({change.msecs(), channelAt(oldest), change.value}, change.key))
            return false;
    }
    // What is left below a full chunk goes out here; a recording without changes still writes its
    // header this way.
    return text.isEmpty() || out(text);
}

bool History::write(QIODevice &device) const
{
    // A short write counts as a failure and stops the writing.
    return writeTo([&device](const QByteArray &text) { return device.write(text) == text.size(); });
}

QByteArray History::bytes() const
{
    QByteArray all;
    writeTo([&all](const QByteArray &text) {
        all += text;
        return true;
    });
    return all;
}

History History::fromFile(const RecordingFile &file)
{
    // The bound is at least the number of samples, so nothing is dropped. A file with samples must
    // bring at least one offset, as the loop reads the first run without checking.
    History history(std::max(kDefaultBound, file.samples.size()));
    auto run = file.offsets.begin();
    for (std::size_t i = 0; i < file.samples.size(); ++i) {
        while (run + 1 != file.offsets.end() && (run + 1)->firstLine <= i)
            ++run;
        history.appendRead(file.samples[i], run->offsetSeconds);
    }
    return history;
}

void History::appendRead(const Sample &sample, int offsetSeconds)
{
    // Appended first, because the offset is stored under the key this change was given.
    append(sample);
    if (!m_offsets.empty() && m_offsets.back().second == offsetSeconds)
        return;
    m_offsets.emplace_back(m_lastKey, offsetSeconds);
    // Offsets of what was dropped go too, but the one the cut is written with; so that a file
    // whose offset changes every line keeps no more of them than it keeps changes.
    if (!m_cut || m_offsets.size() < 2 * m_size + 64)
        return;
    // The run holding at the cut is the last one not after it. With runs from 10, 20, 30 and 40 ms
    // and a cut at 25, the one from 10 goes and the one from 20 stays. Waiting for twice the
    // changes plus 64 keeps this from running on each append.
    const std::uint64_t cut = keyOf(*m_cut);
    const auto kept = std::find_if(m_offsets.begin() + 1, m_offsets.end(),
                                   [cut](const auto &run) { return run.first > cut; });
    m_offsets.erase(m_offsets.begin(), kept - 1);
}

HistoryFileRead History::read(QIODevice &device, std::size_t bound, std::atomic<qint64> *read,
                              const std::atomic<bool> *cancel)
{
    HistoryFileRead result{History(bound), {}, false, 0};
    History &history = result.history;
    RecordingReader reader([&history](const Sample &sample, int offsetSeconds) {
        history.appendRead(sample, offsetSeconds);
    });
    QByteArray chunk(kReadChunk, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        // Looked at before each chunk, so a read under way is finished first. Relaxed order is
        // enough, as the flag and the byte count hand over no other data.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            // Cancelling or failing replaces what was read so far with an empty recording, so a
            // caller never gets half a file.
            result = HistoryFileRead{History(1), {}, true, 0};
            return result;
        }
        const qint64 got = device.read(chunk.data(), chunk.size());
        if (got < 0) {
            result = HistoryFileRead{History(1), device.errorString(), false, 0};
            return result;
        }
        if (got == 0)
            break; // the file's end
        total += got;
        if (read)
            read->store(total, std::memory_order_relaxed);
        if (!reader.feed(QByteArrayView(chunk.constData(), got))) {
            result = HistoryFileRead{History(1), reader.error(), false, 0};
            return result;
        }
    }
    // The reader can still refuse the file here, after accepting every chunk.
    if (!reader.finish()) {
        result = HistoryFileRead{History(1), reader.error(), false, 0};
        return result;
    }
    // The header line is not a change, so it is taken off the count.
    result.lines = reader.lines() - 1;
    return result;
}

} // namespace karvex
