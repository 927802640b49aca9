// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "recording.h"

#include "channels.h"
#include "replyreader.h"
#include "timetext.h"

#include <QDateTime>

#include <QStringList>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <optional>
#include <string_view>

namespace karvex {

namespace {

// Converts samples to and from the text of a recording, one line each of time, channel and value.
// Writing goes through appendRecordingLine; reading goes through RecordingReader, which joins
// pieces of input into lines, checks each field and hands the sample to a callback. The field
// readers accept a spelling only if the writer would produce it, apart from the signed counters of
// older recordings, so a file can be written back unchanged. An event travels as one 64-bit
// number, packed by eventValue and unpacked by eventFields.
constexpr int kPerRow = static_cast<int>(kChannelCount);
// With twelve channels a row, inputs take indexes 0 to 11, outputs 12 to 23 and counters 24 to 35;
// the three single channels follow as 36, 37 and 38.
constexpr int kLoadErrorIndex = 3 * kPerRow;
constexpr int kSessionIndex = 3 * kPerRow + 1;
constexpr int kEventIndex = 3 * kPerRow + 2;
constexpr qint64 kMsecsPerDay = 86'400'000;

// The month must be 1 to 12, since it indexes the table unchecked. 2000 and 2028 are leap years,
// 2100 is not.
constexpr int daysInMonth(qint64 year, int month)
{
    constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Serves as the pattern for readTime as well as the example in its error message: a digit stands
// for any digit, the '+' for either sign, and every other character for itself. Changing its
// layout moves the fixed positions readTime takes its numbers from.
constexpr std::string_view kTimeExample = "2027-01-02T21:03:37.200+01:00";

// The moment in UTC, and the offset the text was written at, positive east of Greenwich. The
// offset is kept because the same moment can be written at several.
struct ReadTime
{
    qint64 msecs = 0;
    int offsetSeconds = 0;
};

// A time exactly as appendTime writes it, or nothing.
std::optional<ReadTime> readTime(std::string_view text)
{
    if (text.size() != kTimeExample.size())
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char want = kTimeExample[i];
        const bool digit = want >= '0' && want <= '9';
        if (digit ? (text[i] < '0' || text[i] > '9')
                  : (want == '+' ? (text[i] != '+' && text[i] != '-') : text[i] != want))
            return std::nullopt;
    }
    // The pattern check has already proved these positions to be digits, and no field is longer
    // than four, so the sum cannot overflow.
    const auto number = [text](std::size_t at, std::size_t size) {
        int value = 0;
        for (std::size_t i = at; i < at + size; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    const int offsetHours = number(24, 2), offsetMinutes = number(27, 2);
    const bool negative = text[23] == '-';
    // The month is tested before daysInMonth uses it, and the order of the terms matters for that.
    // An offset of -00:00 is refused because UTC has one spelling here, +00:00.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59 || offsetHours > 23 || offsetMinutes > 59 ||
        (negative && offsetHours == 0 && offsetMinutes == 0))
        return std::nullopt;
    const int offset = (negative ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
    // The clock time is first counted as if it were UTC, then the offset is taken off:
    // 21:03:37.200+01:00 has an offset of 3600 seconds and becomes 20:03:37.200 UTC.
    const qint64 local = daysFromCivil(year, month, day) * kMsecsPerDay +
                         (hour * 3600 + minute * 60 + second) * qint64{1000} + number(20, 3);
    return ReadTime{local - qint64{offset} * 1000, offset};
}

// A packed event keeps its kind from bit 56 up and its fields in the 56 bits below.
constexpr int kKindShift = 56;
constexpr std::int64_t kPayload = (std::int64_t{1} << kKindShift) - 1;

// Bits above the twelve channels are dropped before writing.
QByteArray maskHex(std::int32_t mask)
{
    return QByteArray::fromStdString(mask_text(mask & 0xFFF));
}

// An event as the value column writes it; "after T" with T at the line's offset from UTC.
QByteArray eventText(std::int64_t value, int offsetSeconds)
{
    const EventFields e = eventFields(value);
    switch (e.kind) {
    case EventKind::After: {
        QByteArray out("after ");
        appendTimeText(out, e.afterMsecs, offsetSeconds);
        return out;
    }
    case EventKind::Discrepancy:
        return "discrepancy " + maskHex(e.failed) + ' ' + maskHex(e.asked) + ' ' + maskHex(e.read);
    case EventKind::Restart:
        // A negative channel marks a restart seen on the outputs as a whole, not on one counter.
        if (e.channel < 0)
            return "restart outputs " + maskHex(e.before);
        return "restart counter " + QByteArray::number(e.channel) + ' ' + maskHex(e.before);
    case EventKind::MissedPulses:
        return "missed pulses counter " + QByteArray::number(e.channel) + ' ' +
               QByteArray::number(qulonglong(e.count));
    }
    return {};
}

// Splits at every single blank, so two blanks in a row or one at the end give an empty word. That
// is what makes readEvent refuse such a text: its word counts or names no longer match. An empty
// text gives one empty word.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t blank = std::min(text.find(' ', at), text.size());
        out.push_back(text.substr(at, blank - at));
        at = blank + 1;
    }
    return out;
}

// Three hexadecimal digits, as the device writes a mask.
std::optional<std::int32_t> readMask(std::string_view text)
{
    if (text.size() != 3)
        return std::nullopt;
    const auto mask = hex_value(text);
    // Writing the mask back and comparing leaves one accepted spelling, so hexadecimal digits in
    // the other letter case are refused.
    if (!mask || mask_text(*mask) != text)
        return std::nullopt;
    return mask;
}

std::optional<std::int8_t> readCounterNumber(std::string_view text)
{
    // "7" and "11" pass, "07" does not. The limit of two digits also keeps the sum below small.
    if (text.empty() || text.size() > 2 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    int n = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        n = n * 10 + (ch - '0');
    }
    return n < kPerRow ? std::optional<std::int8_t>(static_cast<std::int8_t>(n)) : std::nullopt;
}

std::optional<std::int64_t> readEvent(std::string_view text, int offsetSeconds)
{
    if (text.starts_with("after ")) {
        const auto time = readTime(text.substr(6));
        // Written at the line's own offset, so that the file reads back byte for byte.
        if (!time || time->offsetSeconds != offsetSeconds || time->msecs < kFirstMsecs ||
            time->msecs > kLastMsecs)
            return std::nullopt;
        return eventValue({.kind = EventKind::After, .afterMsecs = time->msecs});
    }
    // The number of words is checked before any is indexed, and each form must match in full: a
    // word too many is as wrong as one missing.
    const std::vector<std::string_view> w = words(text);
    EventFields e;
    if (w.size() == 4 && w[0] == "discrepancy") {
        const auto failed = readMask(w[1]), asked = readMask(w[2]), read = readMask(w[3]);
        if (!failed || !asked || !read)
            return std::nullopt;
        e = {.kind = EventKind::Discrepancy, .failed = *failed, .asked = *asked, .read = *read};
    } else if (w.size() == 3 && w[0] == "restart" && w[1] == "outputs") {
        const auto before = readMask(w[2]);
        if (!before)
            return std::nullopt;
        e = {.kind = EventKind::Restart, .channel = -1, .before = *before};
    } else if (w.size() == 4 && w[0] == "restart" && w[1] == "counter") {
        const auto n = readCounterNumber(w[2]);
        const auto before = readMask(w[3]);
        if (!n || !before)
            return std::nullopt;
        e = {.kind = EventKind::Restart, .channel = *n, .before = *before};
    } else if (w.size() == 5 && w[0] == "missed" && w[1] == "pulses" && w[2] == "counter") {
        const auto n = readCounterNumber(w[3]);
        const auto count = counterReading(w[4]);
        // The count has 52 bits in the packed value. A larger one would be clamped by eventValue
        // and written back as another number, so it is refused here.
        if (!n || !count || *count > std::uint64_t(kPayload >> 4) ||
            (w[4].size() > 1 && w[4].front() == '0'))
            return std::nullopt;
        e = {.kind = EventKind::MissedPulses, .channel = *n, .count = *count};
    } else {
        return std::nullopt;
    }
    return eventValue(e);
}

// A decimal as the format writes it: no sign but '-', no leading zeros, never kNoNumber.
std::optional<std::int64_t> readDecimal(std::string_view text)
{
    std::int64_t value = 0;
    // from_chars alone would take "007" and "-0"; the comparison with the number written anew
    // refuses both. A number too large for 64 bits comes back as an error, and text left over
    // after the digits shows in the end pointer.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == kNoNumber ||
        text != std::to_string(value))
        return std::nullopt;
    return value;
}

std::optional<Channel> readChannel(std::string_view text)
{
    if (text == "load error")
        return Channel{ChannelKind::LoadError, 0};
    if (text == "session")
        return Channel{ChannelKind::Session, 0};
    if (text == "event")
        return Channel{ChannelKind::Event, 0};
    for (const auto &[prefix, kind] :
         {std::pair{std::string_view{"input "}, ChannelKind::Input},
          std::pair{std::string_view{"output "}, ChannelKind::Output},
          std::pair{std::string_view{"counter "}, ChannelKind::Counter}}) {
        if (!text.starts_with(prefix))
            continue;
        const auto number = readDecimal(text.substr(prefix.size()));
        // The range is checked before the cast to eight bits, which would otherwise turn 256 into
        // channel 0.
        if (number && *number >= 0 && *number < kPerRow)
            return Channel{kind, static_cast<std::uint8_t>(*number)};
        return std::nullopt;
    }
    return std::nullopt;
}

// An empty result means the text is wrong. A counter without a number is a good value, kNoNumber,
// so callers must test the optional and not the number in it.
std::optional<std::int64_t> readValue(Channel channel, std::string_view text, int offsetSeconds)
{
    switch (channel.kind) {
    case ChannelKind::Input:
    case ChannelKind::Output:
    case ChannelKind::LoadError:
        if (text == "0" || text == "1")
            return text == "1" ? 1 : 0;
        return std::nullopt;
    case ChannelKind::Counter: {
        if (text.empty())
            return kNoNumber;
        // Older recordings wrote what the device sent as a signed number: no number now.
        if (text.size() > 1 && text.front() == '-' && text[1] != '0' &&
            counterReading(text.substr(1)))
            return kNoNumber;
        const auto reading = counterReading(text);
        // Written without leading zeros: a file says each reading one way.
        if (!reading || (text.size() > 1 && text.front() == '0'))
            return std::nullopt;
        // A reading may need all 64 bits, so it is stored through counterValue and not as a plain
        // signed number.
        return counterValue(*reading);
    }
    case ChannelKind::Event:
        return readEvent(text, offsetSeconds);
    case ChannelKind::Session:
        // Each name is compared with what valueText writes for the state, so the spelling is kept
        // in one place. A new state must be added to this list too, or its lines will not read
        // back.
        for (const SessionState state :
             {SessionState::Connecting, SessionState::Connected, SessionState::Closed,
              SessionState::Cut, SessionState::Online, SessionState::Silent,
              SessionState::Refused}) {
            if (text == valueText(channel, sessionValue(state)).toStdString())
                return sessionValue(state);
        }
        // An attempt is recorded as its own number, "reconnect 3" as 3. The named states must
        // therefore stay outside the range from 0 up.
        if (text.starts_with("reconnect ")) {
            const auto attempt = readDecimal(text.substr(10));
            if (attempt && *attempt >= 0)
                return attempt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Completes the error message after readValue has refused a text, so it has to follow what
// readValue accepts.
QString valueRule(Channel channel)
{
    switch (channel.kind) {
    case ChannelKind::Counter:
        return QStringLiteral("a decimal number or nothing");
    case ChannelKind::Session:
        return QStringLiteral(
            "connecting, connected, closed, online, silent, refused, cut or reconnect N");
    case ChannelKind::Event:
        return QStringLiteral("after T, discrepancy F A R, restart counter N B, restart outputs "
                              "B or missed pulses counter N C");
    default:
        return QStringLiteral("1 or 0");
    }
}

// A piece of a bad line as a message shows it: quoted, at most 40 characters, nothing that
// does not print.
QString quoted(std::string_view text)
{
    constexpr std::size_t kShown = 40;
    const std::size_t size = reportFormPrefix(text, kShown);
    return u'"' + QString::fromLatin1(reportForm(text.substr(0, size))) +
           (size < text.size() ? QStringLiteral("...\"") : QStringLiteral("\""));
}

QString lineError(std::size_t line, const QString &what)
{
    return QStringLiteral("line %1: %2").arg(line).arg(what);
}

} // namespace

int channelIndex(Channel channel)
{
    switch (channel.kind) {
    case ChannelKind::Input:
        return channel.number;
    case ChannelKind::Output:
        return kPerRow + channel.number;
    case ChannelKind::Counter:
        return 2 * kPerRow + channel.number;
    case ChannelKind::LoadError:
        return kLoadErrorIndex;
    case ChannelKind::Session:
        return kSessionIndex;
    case ChannelKind::Event:
        return kEventIndex;
    }
    // A kind outside the enumeration falls to the session's index, just as channelAt answers with
    // the session for an index it does not know.
    return kSessionIndex;
}

// The inverse of channelIndex: with twelve a row, 14 / 12 is 1 and 14 % 12 is 2, which is output
// 2.
Channel channelAt(int index)
{
    if (index == kLoadErrorIndex)
        return {ChannelKind::LoadError, 0};
    // The load error and the event lie at or past the end of the three rows, so both must be
    // picked out before the range test below, which gives everything else out there to the
    // session.
    if (index == kEventIndex)
        return {ChannelKind::Event, 0};
    if (index < 0 || index >= kLoadErrorIndex)
        return {ChannelKind::Session, 0};
    constexpr std::array kinds = {ChannelKind::Input, ChannelKind::Output, ChannelKind::Counter};
    return {kinds[static_cast<std::size_t>(index / kPerRow)],
            static_cast<std::uint8_t>(index % kPerRow)};
}

// These names are also the file's channel field, so a change here needs the same change in
// readChannel.
QString channelName(Channel channel)
{
    switch (channel.kind) {
    case ChannelKind::Input:
        return QStringLiteral("input %1").arg(channel.number);
    case ChannelKind::Output:
        return QStringLiteral("output %1").arg(channel.number);
    case ChannelKind::Counter:
        return QStringLiteral("counter %1").arg(channel.number);
    case ChannelKind::LoadError:
        return QStringLiteral("load error");
    case ChannelKind::Session:
        return QStringLiteral("session");
    case ChannelKind::Event:
        return QStringLiteral("event");
    }
    return {};
}

QByteArray valueText(Channel channel, std::int64_t value)
{
    switch (channel.kind) {
    case ChannelKind::Input:
    case ChannelKind::Output:
    case ChannelKind::LoadError:
        return value != 0 ? QByteArrayLiteral("1") : QByteArrayLiteral("0");
    case ChannelKind::Counter:
        // No number is written as an empty field. Otherwise the stored bits are turned back into
        // an unsigned reading, since a large one is held as a negative value.
        return value == kNoNumber ? QByteArray{}
                                  : QByteArray::number(qulonglong(counterReadingOf(value)));
    case ChannelKind::Event:
        // There is no line to take an offset from here, so the local one at the moment of the
        // earlier reply is used.
        return eventText(
            value, QDateTime::fromMSecsSinceEpoch(eventFields(value).afterMsecs).offsetFromUtc());
    case ChannelKind::Session:
        switch (value) {
        case sessionValue(SessionState::Connecting):
            return QByteArrayLiteral("connecting");
        case sessionValue(SessionState::Connected):
            return QByteArrayLiteral("connected");
        case sessionValue(SessionState::Closed):
            return QByteArrayLiteral("closed");
        case sessionValue(SessionState::Cut):
            return QByteArrayLiteral("cut");
        case sessionValue(SessionState::Online):
            return QByteArrayLiteral("online");
        case sessionValue(SessionState::Silent):
            return QByteArrayLiteral("silent");
        case sessionValue(SessionState::Refused):
            return QByteArrayLiteral("refused");
        default:
            // No other negative value is ever recorded.
            return value >= 0 ? "reconnect " + QByteArray::number(value)
                              : QByteArrayLiteral("closed");
        }
    }
    return {};
}

void appendRecordingLine(QByteArray &out, const Sample &sample, int offsetSeconds)
{
    appendTimeText(out, sample.msecs, offsetSeconds);
    out.append(',');
    out.append(channelName(sample.channel).toLatin1());
    out.append(',');
    // An event goes around valueText so that its "after" time gets the line's offset. Around a
    // clock change the local offset at the two moments can differ, and readEvent refuses a line
    // that mixes them.
    out.append(sample.channel.kind == ChannelKind::Event ? eventText(sample.value, offsetSeconds)
                                                         : valueText(sample.channel, sample.value));
    out.append('\n');
}

QByteArray recordingLine(const Sample &sample)
{
    QByteArray line;
    // The offset is the local one at the sample's own time, not the present one, so a winter
    // sample written in summer keeps its winter clock time.
    appendRecordingLine(line, sample, QDateTime::fromMSecsSinceEpoch(sample.msecs).offsetFromUtc());
    return line;
}

std::int64_t counterValue(std::uint64_t reading)
{
    const auto value = static_cast<std::int64_t>(reading);
    // The one reading whose bits equal kNoNumber is stored as the largest signed value instead, or
    // it would pass for a missing number.
    return value == kNoNumber ? std::numeric_limits<std::int64_t>::max() : value;
}

// Fields too large for their place are clamped or cut, so none can spill into a neighbour or into
// the kind. eventFields must be changed together with this layout.
std::int64_t eventValue(const EventFields &e)
{
    std::int64_t payload = 0;
    switch (e.kind) {
    case EventKind::After:
        payload = std::clamp<qint64>(e.afterMsecs, kFirstMsecs, kLastMsecs);
        break;
    case EventKind::Discrepancy:
        // Three masks of twelve bits side by side: failed 001, asked 003 and read 002 give
        // hexadecimal 002003001.
        payload = (e.failed & 0xFFF) | std::int64_t(e.asked & 0xFFF) << 12 |
                  std::int64_t(e.read & 0xFFF) << 24;
        break;
    case EventKind::Restart:
        // The channel is stored one higher so that -1, for the outputs, becomes 0 and fits four
        // unsigned bits. Counter 2 with a mask of 00F before gives hexadecimal F3.
        payload = (e.channel + 1) | std::int64_t(e.before & 0xFFF) << 4;
        break;
    case EventKind::MissedPulses:
        // Here the channel is stored as it is, without the added one of a restart. Counter 2 with
        // 5 missed pulses gives hexadecimal 52; a count past 52 bits stays at the largest that
        // fits.
        payload = (e.channel & 0xF) | std::int64_t(std::min<std::uint64_t>(e.count, kPayload >> 4))
                                          << 4;
        break;
    }
    return std::int64_t(e.kind) << kKindShift | (payload & kPayload);
}

EventFields eventFields(std::int64_t value)
{
    EventFields e;
    const std::int64_t payload = value & kPayload;
    // Only two bits of the kind are read, so a new kind whose number is above 3 needs a wider
    // mask.
    e.kind = static_cast<EventKind>((value >> kKindShift) & 0x3);
    switch (e.kind) {
    case EventKind::After:
        e.afterMsecs = payload;
        break;
    case EventKind::Discrepancy:
        e.failed = std::int32_t(payload & 0xFFF);
        e.asked = std::int32_t(payload >> 12 & 0xFFF);
        e.read = std::int32_t(payload >> 24 & 0xFFF);
        break;
    case EventKind::Restart:
        // Takes back the added one: hexadecimal F3 gives counter 2 and the mask 00F, and a low
        // digit of 0 gives -1.
        e.channel = std::int8_t((payload & 0xF) - 1);
        e.before = std::int32_t(payload >> 4 & 0xFFF);
        break;
    case EventKind::MissedPulses:
        e.channel = std::int8_t(payload & 0xF);
        e.count = std::uint64_t(payload >> 4);
        break;
    }
    return e;
}

QString eventDescription(std::int64_t value)
{
    const EventFields e = eventFields(value);
    const auto list = [](std::int32_t mask) {
        QStringList numbers;
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            if (channelSet(mask, i))
                numbers << QString::number(i);
        }
        return numbers.join(QStringLiteral(", "));
    };
    switch (e.kind) {
    case EventKind::After:
        return QStringLiteral("after %1").arg(timeText(e.afterMsecs));
    case EventKind::Discrepancy:
        // The count of set bits chooses between "output" and "outputs". The cast is needed because
        // std::popcount takes unsigned types only.
        return QStringLiteral("%1 %2 did not follow (asked %3, read %4)")
            .arg(std::popcount(std::uint32_t(e.failed)) == 1 ? QStringLiteral("output")
                                                             : QStringLiteral("outputs"),
                 list(e.failed), QString::fromLatin1(maskHex(e.asked)),
                 QString::fromLatin1(maskHex(e.read)));
    case EventKind::Restart:
        return e.channel < 0 ? QStringLiteral("restart: all outputs off, were %1")
                                   .arg(QString::fromLatin1(maskHex(e.before)))
                             : QStringLiteral("restart: counter %1 fell").arg(e.channel);
    case EventKind::MissedPulses:
        return QStringLiteral("counter %1 missed %2 pulses").arg(e.channel).arg(e.count);
    }
    return {};
}

RecordingFile readRecording(QByteArrayView bytes)
{
    RecordingFile file;
    RecordingReader reader([&file](const Sample &sample, int offsetSeconds) {
        // A new run starts only where the offset changes, and it names the index of the sample
        // about to be added. A file with one offset throughout has a single run starting at 0.
        if (file.offsets.empty() || file.offsets.back().offsetSeconds != offsetSeconds)
            file.offsets.push_back({file.samples.size(), offsetSeconds});
        file.samples.push_back(sample);
    });
    if (!reader.feed(bytes) || !reader.finish()) {
        // Samples read before the bad line are thrown away, so a result with an error holds no
        // part of the file.
        file = RecordingFile{};
        file.error = reader.error();
    }
    return file;
}

// m_lines counts the lines accepted so far, so the bad one is the next. The message stays set, and
// feed and finish then keep answering false.
bool RecordingReader::fail(const QString &what)
{
    m_error = lineError(m_lines + 1, what);
    return false;
}

// The input may be cut anywhere, even inside a number. "...,in" followed by "put 3,1" and a line
// feed is read as one line, because the first part waits in m_tail.
bool RecordingReader::feed(QByteArrayView bytes)
{
    if (!m_error.isEmpty())
        return false;
    m_fed |= !bytes.isEmpty();
    std::string_view rest(bytes.data(), static_cast<std::size_t>(bytes.size()));
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::size_t piece = end == std::string_view::npos ? rest.size() : end;
        // Checked before anything is appended, and for unfinished lines too, so input without line
        // feeds cannot make m_tail grow past the limit.
        if (m_tail.size() + piece > kLongestLine)
            return fail(QStringLiteral("the line is longer than %1 bytes; a recording's lines "
                                       "are short")
                            .arg(kLongestLine));
        if (end == std::string_view::npos) {
            m_tail.append(rest);
            return true;
        }
        bool good = false;
        // A line that lies whole in this piece is read in place; only one begun in an earlier
        // piece is put together in m_tail.
        if (m_tail.empty()) {
            good = line(rest.substr(0, end));
        } else {
            m_tail.append(rest.substr(0, end));
            good = line(m_tail);
            // Cleared only after the call, since line works on a view of these very bytes.
            m_tail.clear();
        }
        if (!good)
            return false;
        rest.remove_prefix(end + 1);
    }
    return true;
}

bool RecordingReader::finish()
{
    if (!m_error.isEmpty())
        return false;
    // Without this an empty file would pass, as no line was ever read that could fail.
    if (!m_fed)
        return fail(QStringLiteral("the file is empty; a recording starts with the line "
                                   "time,channel,value"));
    if (!m_tail.empty()) {
        // As a whole file would have been read: a CR LF at the end is no end either.
        return fail(QStringLiteral("the line has no end; the file may have been cut short"));
    }
    return true;
}

bool RecordingReader::line(std::string_view text)
{
    // The size leaves out the terminating zero. The header ends in its own line feed, which the
    // comparison below leaves out as well, because feed has already taken it off the line.
    const std::string_view header(kRecordingHeader, sizeof kRecordingHeader - 1);
    if (text.ends_with('\r'))
        return fail(QStringLiteral("the line ends in CR LF; a recording's lines end in a line "
                                   "feed alone"));
    if (m_lines == 0) {
        if (text != header.substr(0, header.size() - 1))
            return fail(
                QStringLiteral("not a recording: the first line is %1, not time,channel,value")
                    .arg(quoted(text)));
        ++m_lines;
        return true;
    }
    const std::size_t first = text.find(',');
    const std::size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
    // Exactly two commas are wanted. An empty line has none and ends up here too, with a message
    // of its own.
    if (second == std::string_view::npos || text.find(',', second + 1) != text.npos) {
        return fail(
            text.empty()
                ? QStringLiteral("the line is empty")
                : QStringLiteral("%1 is not three fields time,channel,value").arg(quoted(text)));
    }
    const auto time = readTime(text.substr(0, first));
    if (!time)
        return fail(QStringLiteral("%1 is not a time of the form %2")
                        .arg(quoted(text.substr(0, first)), QLatin1StringView(kTimeExample)));
    if (time->msecs < kFirstMsecs || time->msecs > kLastMsecs)
        return fail(QStringLiteral("the time %1 is outside 1970 to 9998")
                        .arg(quoted(text.substr(0, first))));
    // Equal times are allowed, as one reply can bring several changes; only a step back is
    // refused. The line named in the message is the last one accepted.
    if (time->msecs < m_lastMsecs)
        return fail(QStringLiteral("the time goes back: it is before line %1's").arg(m_lines));
    // Counts the lines that share this millisecond, starting again at 1 when the time moves on.
    const std::size_t same = time->msecs == m_lastMsecs ? m_sameMsecs + 1 : 1;
    if (same > kLinesPerMsec)
        return fail(QStringLiteral("more than %1 lines in one millisecond").arg(kLinesPerMsec));
    const std::string_view name = text.substr(first + 1, second - first - 1);
    const auto channel = readChannel(name);
    if (!channel)
        return fail(QStringLiteral("%1 is no channel (input N, output N, counter N with N from 0 "
                                   "to 11, load error, session, event)")
                        .arg(quoted(name)));
    const std::string_view valueField = text.substr(second + 1);
    const auto value = readValue(*channel, valueField, time->offsetSeconds);
    if (!value)
        return fail(QStringLiteral("%1 is %2, not %3")
                        .arg(channelName(*channel), valueRule(*channel), quoted(valueField)));
    // The reader's state changes only once every field has passed, and before the callback, which
    // thus sees the line already counted.
    m_sameMsecs = same;
    m_lastMsecs = time->msecs;
    ++m_lines;
    m_line({time->msecs, *channel, *value}, time->offsetSeconds);
    return true;
}

QByteArray recordingBytes(const RecordingFile &file)
{
    QByteArray out(kRecordingHeader);
    // The 48 bytes a line are an estimate to spare reallocations; longer lines still fit, as the
    // array grows.
    out.reserve(out.size() + static_cast<qsizetype>(file.samples.size()) * 48);
    std::size_t run = 0;
    for (std::size_t i = 0; i < file.samples.size(); ++i) {
        // Moves on to the last run that starts at or before this sample. With runs starting at 0
        // and 5, samples 0 to 4 take the first offset and sample 5 the second. Without any runs
        // the times are written in UTC.
        while (run + 1 < file.offsets.size() && file.offsets[run + 1].firstLine <= i)
            ++run;
        appendRecordingLine(out, file.samples[i],
                            file.offsets.empty() ? 0 : file.offsets[run].offsetSeconds);
    }
    return out;
}

} // namespace karvex
