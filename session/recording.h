// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

// The recording format: what the inputs, outputs, counters, load error and session did, one
// change a line, as CSV.
//
//   time,channel,value
//   2027-01-02T21:03:37.200+01:00,session,connecting
//   2027-01-02T21:03:37.214+01:00,session,connected
//   2027-01-02T21:03:37.230+01:00,input 0,1
//   2027-01-02T21:03:37.230+01:00,input 1,0
//   2027-01-02T21:03:38.002+01:00,counter 3,17
//
// - time: timeText(), local time with its offset to the millisecond; never earlier than the
//   line before.
// - channel: "input N", "output N", "counter N" (N = 0 ... 11), "load error", "session",
//   "event".
// - value: inputs, outputs and the load error 1 (lit, reported) or 0; a counter its reading in
//   decimal (0 to 2^64 - 1), or nothing when the device's value was no number; the session
//   "connecting", "connected", "closed", "reconnect N" (the Nth attempt), "online" (the device
//   answers), "silent" (it stopped answering), "refused" (it refuses the password) or "cut" (the
//   changes before it were dropped; the lines of the same time after it give the state then);
//   an event:
//     "after T"                 the changes of this line's time that follow happened after T,
//                               the reply before them (T as the time column writes it)
//     "discrepancy F A R"       a command's read-back: outputs F did not follow; asked A, read R
//                               (three masks in hexadecimal, as the device writes them)
//     "restart counter N B"     the device restarted: counter N fell; outputs B were on before
//     "restart outputs B"       the device restarted: all outputs off where B were on
//     "missed pulses counter N C"  counter N counted C pulses its input was never seen to make
//   An older file without these still reads.
// - Every line ends in a line feed, the last one too; no quoting, no blank lines.

#include "timetext.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace karvex {

enum class ChannelKind : std::uint8_t
{
    Input,
    Output,
    Counter,
    LoadError,
    Session,
    Event
};

struct Channel
{
    ChannelKind kind = ChannelKind::Input;
    // 0 ... 11 for inputs, outputs and counters; 0 for the others.
    std::uint8_t number = 0;

    friend bool operator==(Channel, Channel) = default;
};

// Every channel has an index: inputs 0-11, outputs 12-23, counters 24-35, load error, session,
// event.
inline constexpr int kRecordedChannels = 39;
int channelIndex(Channel channel);
// The channel of an index in 0 ... kRecordedChannels - 1.
Channel channelAt(int index);
// "input 3", "load error".
QString channelName(Channel channel);

// The session's values; a reconnect attempt is its count, 0 or more.
enum class SessionState : std::int64_t
{
    Connecting = -1,
    Connected = -2,
    Closed = -3,
    Cut = -4,
    Online = -5,
    Silent = -6,
    Refused = -7
};
constexpr std::int64_t sessionValue(SessionState state)
{
    return static_cast<std::int64_t>(state);
}
// A counter reading whose text was no decimal number. A reading is kept as the bits of its
// unsigned value (counterValue); this one value, 2^63, cannot be told from it and is kept as one
// less.
inline constexpr std::int64_t kNoNumber = std::numeric_limits<std::int64_t>::min();
std::int64_t counterValue(std::uint64_t reading);
constexpr std::uint64_t counterReadingOf(std::int64_t value)
{
    return static_cast<std::uint64_t>(value);
}

// An event's value: what it was and its figures, packed.
enum class EventKind : std::uint8_t
{
    After = 0,
    Discrepancy = 1,
    Restart = 2,
    MissedPulses = 3
};
struct EventFields
{
    EventKind kind = EventKind::After;
    qint64 afterMsecs = 0;
    std::int32_t failed = 0, asked = 0, read = 0; // Discrepancy
    std::int8_t channel = -1;                     // Restart (-1: by the outputs), MissedPulses
    std::int32_t before = 0;                      // Restart
    std::uint64_t count = 0;                      // MissedPulses, at most 2^52 - 1
};
std::int64_t eventValue(const EventFields &fields);
EventFields eventFields(std::int64_t value);
// In words, for a reader: "output 3 did not follow (asked 008, read 000)".
QString eventDescription(std::int64_t value);

// One line of a recording.
struct Sample
{
    qint64 msecs = 0; // since the epoch, UTC
    Channel channel;
    std::int64_t value = 0;

    friend bool operator==(const Sample &, const Sample &) = default;
};

// The value as a recording writes it: "1", "17", "", "reconnect 2".
QByteArray valueText(Channel channel, std::int64_t value);

// The first line of every recording, with its line feed.
inline constexpr char kRecordingHeader[] = "time,channel,value\n";

// One line, with its line feed, the time in local time as timeText() writes it.
QByteArray recordingLine(const Sample &sample);
// The same with the time at the given offset from UTC in seconds: for many lines at once.
void appendRecordingLine(QByteArray &out, const Sample &sample, int offsetSeconds);

// Times a recording can hold: 1970 up to the end of 9998, so that every local form of them is a
// four-digit year.
inline constexpr qint64 kFirstMsecs = 0;
inline constexpr qint64 kLastMsecs = 253370764799999; // 9998-12-31T23:59:59.999Z
// At most this many lines of one millisecond: a recording keeps their order.
inline constexpr std::size_t kLinesPerMsec = 65536;

// A whole recording file as read: its lines in order, and the offset from UTC each line's time
// was written with (as runs, so that the file can be written again byte for byte).
struct RecordingFile
{
    struct OffsetRun
    {
        std::size_t firstLine = 0; // index into samples
        int offsetSeconds = 0;
    };
    std::vector<Sample> samples;
    std::vector<OffsetRun> offsets;
    // Empty when the file is a recording; else "line N: what is wrong" about its first bad line,
    // and nothing else is filled in.
    QString error;
};
RecordingFile readRecording(QByteArrayView bytes);

// A recording read as it comes, chunk by chunk: each line is checked and handed on as soon as
// its line feed arrives, and only a line not yet ended is kept, so that a file of any size reads
// in the memory of one chunk. The lines and the messages are readRecording's.
class RecordingReader
{
public:
    // A good line's sample, with the offset from UTC its time was written with.
    using Line = std::function<void(const Sample &sample, int offsetSeconds)>;
    // No line of a recording comes near this; a longer one is an error, so that a file without
    // line feeds is not kept whole.
    static constexpr std::size_t kLongestLine = 4096;

    explicit RecordingReader(Line line) : m_line(std::move(line)) {}

    // False once a line was bad: error() then says which, and nothing more is read.
    bool feed(QByteArrayView bytes);
    // The end of the file; false if the file was bad.
    bool finish();
    const QString &error() const { return m_error; }
    // The good lines so far, the header included.
    std::size_t lines() const { return m_lines; }

private:
    bool line(std::string_view text);
    bool fail(const QString &what);

    Line m_line;
    std::string m_tail;
    QString m_error;
    std::size_t m_lines = 0;
    qint64 m_lastMsecs = kFirstMsecs;
    std::size_t m_sameMsecs = 0;
    bool m_fed = false;
};
// The file again, byte for byte as it was read (header included).
QByteArray recordingBytes(const RecordingFile &file);

} // namespace karvex
