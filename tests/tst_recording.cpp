// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The recording format: its lines as timeText() writes the time, files read back byte for byte,
// and the first bad line of a file that is not a recording.

#include "history.h"
#include "recording.h"
#include "timetext.h"

#include <QBuffer>
#include <QTest>

#include <atomic>

#include <ctime>

using namespace karvex;

namespace {

// The number is narrowed to eight bits, so only 0 to 255 comes through as given.
Sample sample(qint64 msecs, ChannelKind kind, int number, std::int64_t value)
{
    return {msecs, Channel{kind, static_cast<std::uint8_t>(number)}, value};
}

} // namespace

// Qt Test runs the private slots in the order they stand here, initTestCase() first, and runs a
// slot once for each row of the `_data` slot of the same name. Nothing is carried from one test to
// the next except the time zone.
class TestRecording : public QObject
{
    Q_OBJECT

private slots:
    // Local offsets in the later tests rest on this zone: the expected bytes are fixed only
    // because 1490490000000 is where Berlin goes from +01:00 to +02:00. tzset() makes the C
    // library take up the changed TZ.
    void initTestCase()
    {
        // A zone with summer time, so that the offset changes inside a recording.
        qputenv("TZ", "Europe/Berlin");
        ::tzset();
    }

    void channelsByIndex()
    {
        // The round trip alone would pass if channelAt() and channelIndex() shared a wrong layout,
        // so the names below also pin the borders: inputs from 0, outputs up to 23, counters from
        // 24, then load error at 36 and session at 37.
        for (int index = 0; index < kRecordedChannels; ++index)
            QCOMPARE(channelIndex(channelAt(index)), index);
        QCOMPARE(channelName(channelAt(0)), QStringLiteral("input 0"));
        QCOMPARE(channelName(channelAt(23)), QStringLiteral("output 11"));
        QCOMPARE(channelName(channelAt(24)), QStringLiteral("counter 0"));
        QCOMPARE(channelName(channelAt(36)), QStringLiteral("load error"));
        QCOMPARE(channelName(channelAt(37)), QStringLiteral("session"));
    }

    void lineAsTimeTextWritesIt_data()
    {
        QTest::addColumn<qint64>("msecs");
        // The earliest time a recording takes; in Berlin it reads 1970-01-01T01:00:00.000+01:00.
        QTest::newRow("epoch") << qint64{0};
        // 2027-01-02T21:03:37.200+01:00, the time that the messages in badFiles_data() give as
        // their model.
        QTest::newRow("winter") << qint64{1798920217200};
        // One millisecond apart, the local time goes from 01:59:59.999+01:00 to
        // 03:00:00.000+02:00: the hour from 2 to 3 does not exist that day.
        QTest::newRow("last ms before summer time") << qint64{1490490000000 - 1};
        QTest::newRow("first ms of summer time") << qint64{1490490000000};
        // The other way round, 02:59:59.999+02:00 is followed by 02:00:00.000+01:00. The hour from
        // 2 to 3 comes twice, and only the offset tells the two apart.
        QTest::newRow("last ms of summer time") << qint64{1509238800000 - 1};
        QTest::newRow("back to winter time") << qint64{1509238800000};
        // 2024-02-29T13:00:00.123+01:00, a day that a wrong leap year rule would write as 1 March.
        QTest::newRow("leap day") << qint64{1709208000123};
        QTest::newRow("last time a recording holds") << kLastMsecs;
    }
    // Holds one line against three sources: recordingLine(), which is given no offset, timeText()
    // with the rest of the line put on by hand, and QDateTime, which shares no code with the
    // format.
    void lineAsTimeTextWritesIt()
    {
        QFETCH(qint64, msecs);
        const Sample line = sample(msecs, ChannelKind::Input, 3, 1);
        QByteArray fast;
        // The caller hands in the offset here, so a wrong localOffset() at a change of summer time
        // shows up as a difference from recordingLine().
        appendRecordingLine(fast, line, localOffset(msecs));
        QCOMPARE(fast, recordingLine(line));
        QCOMPARE(fast, timeText(msecs).toLatin1() + ",input 3,1\n");
        // timeText() writes what Qt's own local time says, without asking it each time.
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(msecs);
        const int offsetSeconds = local.offsetFromUtc();
        // The sign is written on its own below, so hours and minutes are taken from the absolute
        // value: 7200 s gives 120 minutes, thus 02 and 00.
        const int minutes = std::abs(offsetSeconds) / 60;
        const QString qt = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
                           (offsetSeconds < 0 ? u'-' : u'+') +
                           QStringLiteral("%1:%2")
                               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
        QCOMPARE(timeText(msecs), qt);
        // The date and time up to the milliseconds take 23 characters, so the microseconds go in
        // at 23, ahead of the offset: 21:03:37.200 becomes 21:03:37.200417+01:00.
        QCOMPARE(timeTextUs(msecs * 1000 + 417), QString(qt).insert(23, QStringLiteral("417")));
    }

    void valuesAsWritten()
    {
        // The channel number stays 0 in each case; what differs is the kind and the value.
        const auto text = [](ChannelKind kind, std::int64_t value) {
            return valueText(Channel{kind, 0}, value);
        };
        QCOMPARE(text(ChannelKind::Output, 1), QByteArray("1"));
        QCOMPARE(text(ChannelKind::LoadError, 0), QByteArray("0"));
        QCOMPARE(text(ChannelKind::Counter, 42), QByteArray("42"));
        // This is 2^64 - 42, above the largest std::int64_t, 9223372036854775807. counterValue()
        // brings it into the signed value of a sample, and the text must still come out unsigned.
        QCOMPARE(text(ChannelKind::Counter, counterValue(18446744073709551574ULL)),
                 QByteArray("18446744073709551574"));
        QCOMPARE(text(ChannelKind::Session, sessionValue(SessionState::Refused)),
                 QByteArray("refused"));
        // A counter reading that is no number is written as an empty field, not as 0, which would
        // be a real reading.
        QCOMPARE(text(ChannelKind::Counter, kNoNumber), QByteArray());
        QCOMPARE(text(ChannelKind::Session, sessionValue(SessionState::Connecting)),
                 QByteArray("connecting"));
        // A session value is either a state, made by sessionValue() and written as its word, or a
        // plain count of reconnects. The two must not overlap, or a count would be written as a
        // state.
        QCOMPARE(text(ChannelKind::Session, 7), QByteArray("reconnect 7"));
    }

    // Every kind of line, offsets that change inside the file, lines of one millisecond: read
    // and written again, the same bytes.
    void fileReadAndWrittenBack()
    {
        // Order goes by the instant, not by the text: 06:45:00.000+05:45 is 01:00:00.000 UTC, the
        // same as the 03:00:00.000+02:00 lines before it. The step from 03:00:04.000+02:00 to
        // 01:00:04.000+00:00 is likewise no step back.
        const QByteArray bytes = "time,channel,value\n"
                                 "2017-03-26T01:59:59.999+01:00,session,connecting\n"
                                 "2017-03-26T03:00:00.000+02:00,session,connected\n"
                                 "2017-03-26T03:00:00.000+02:00,input 0,1\n"
                                 "2017-03-26T03:00:00.000+02:00,input 11,0\n"
                                 "2017-03-26T06:45:00.000+05:45,output 7,1\n"
                                 "2017-03-26T03:00:00.001+02:00,counter 3,9223372036854775807\n"
                                 "2017-03-26T03:00:00.002+02:00,counter 11,\n"
                                 "2017-03-26T03:00:00.002+02:00,counter 0,18446744073709551615\n"
                                 "2017-03-26T03:00:00.003+02:00,load error,1\n"
                                 "2017-03-26T03:00:01.000+02:00,session,closed\n"
                                 "2017-03-26T03:00:04.000+02:00,session,reconnect 1\n"
                                 "2017-03-26T03:00:04.000+02:00,session,cut\n"
                                 "2017-03-26T01:00:04.000+00:00,load error,0\n"
                                 "2017-03-26T01:00:05.000+00:00,session,online\n"
                                 "2017-03-26T01:00:06.000+00:00,event,after "
                                 "2017-03-26T01:00:05.500+00:00\n"
                                 "2017-03-26T01:00:06.000+00:00,output 3,0\n"
                                 "2017-03-26T01:00:06.000+00:00,event,discrepancy 028 0A8 080\n"
                                 "2017-03-26T01:00:07.000+00:00,event,restart counter 11 FFF\n"
                                 "2017-03-26T01:00:07.000+00:00,event,restart outputs 001\n"
                                 "2017-03-26T01:00:08.000+00:00,event,missed pulses counter 0 "
                                 "4503599627370495\n"
                                 "2017-03-26T01:00:09.000+00:00,session,silent\n"
                                 "2017-03-26T01:00:10.000+00:00,session,refused\n";
        const RecordingFile file = readRecording(bytes);
        QCOMPARE(file.error, QString());
        QCOMPARE(file.samples.size(), std::size_t{22});
        // The largest 64-bit reading must stay apart from kNoNumber, which the line before it in
        // the file holds; otherwise this one would be written back empty.
        QCOMPARE(counterReadingOf(file.samples[7].value), 18446744073709551615ULL);
        const EventFields discrepancy = eventFields(file.samples[16].value);
        QCOMPARE(discrepancy.kind, EventKind::Discrepancy);
        // Bit N of a mask is output N: 028 has bits 3 and 5 set, the bits in which the asked 0A8
        // and the read 080 differ.
        QCOMPARE(discrepancy.failed, 0x028);
        QCOMPARE(eventDescription(file.samples[16].value),
                 QStringLiteral("outputs 3, 5 did not follow (asked 0A8, read 080)"));
        QCOMPARE(eventFields(file.samples[14].value).afterMsecs, qint64{1490490005500});
        // A sample holds the instant alone. The line's offset of +05:45 is kept apart from it in
        // the file, or recordingBytes() could not write it back.
        QCOMPARE(file.samples[4], sample(1490490000000, ChannelKind::Output, 7, 1));
        QCOMPARE(file.samples[10].value, std::int64_t{1});
        QCOMPARE(file.samples[6].value, kNoNumber);
        QCOMPARE(recordingBytes(file), bytes);
        // A header with no lines after it is a valid, empty recording, unlike a file of no bytes,
        // which badFiles() expects to fail.
        QCOMPARE(recordingBytes(readRecording(kRecordingHeader)), QByteArray(kRecordingHeader));
    }

    // A file of an older version, which wrote a device's "-5" as a number, still opens: under
    // today's rule that reading is no number.
    void olderFileWithSignedCounter()
    {
        // The reading becomes kNoNumber, which valueText() writes as nothing, so unlike today's
        // files this one does not keep its bytes when written again.
        const RecordingFile file =
            readRecording("time,channel,value\n2027-01-02T21:03:37.200+01:00,counter 2,-5\n");
        QCOMPARE(file.error, QString());
        QCOMPARE(file.samples.size(), std::size_t{1});
        QCOMPARE(file.samples[0].value, kNoNumber);
    }

    void badFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        const QByteArray head = "time,channel,value\n";
        const QByteArray time = "2027-01-02T21:03:37.200+01:00";
        QTest::newRow("empty") << QByteArray()
                               << "line 1: the file is empty; a recording starts with the line "
                                  "time,channel,value";
        QTest::newRow("another CSV") << QByteArray("a,b,c\n1,2,3\n")
                                     << "line 1: not a recording: the first line is \"a,b,c\", "
                                        "not time,channel,value";
        // The first line feed is the sixth byte, right after a carriage return. The line ending is
        // judged before the header's text, so the message quotes none of the bytes.
        QTest::newRow("binary, shown without its control bytes")
            << QByteArray("\x89PNG\r\n\x1a\n", 8)
            << "line 1: the line ends in CR LF; a recording's lines end in a line feed alone";
        // The length is given because a plain C string would end at the zero byte, after "ti".
        QTest::newRow("zero bytes shown escaped")
            << QByteArray("ti\0e\n", 5)
            << "line 1: not a recording: the first line is \"ti\\x00e\", not time,channel,value";
        QTest::newRow("CR LF") << QByteArray("time,channel,value\r\n")
                               << "line 1: the line ends in CR LF; a recording's lines end in a "
                                  "line feed alone";
        QTest::newRow("cut short") << head + time + ",input 1,1\n" + time + ",input 1,"
                                   << "line 3: the line has no end; the file may have been cut "
                                      "short";
        QTest::newRow("blank line") << head + "\n"
                                    << "line 2: the line is empty";
        QTest::newRow("two fields") << head + time + ",input 1\n"
                                    << "line 2: \"2027-01-02T21:03:37.200+01:00,input 1\" is not "
                                       "three fields time,channel,value";
        // A quoted text is cut after 40 characters: this line has 41 and loses its last, while the
        // 37 of the row above are shown whole.
        QTest::newRow("four fields, long line cut in the message")
            << head + time + ",input 1,1,1\n"
            << "line 2: \"2027-01-02T21:03:37.200+01:00,input 1,1,...\" is not three fields "
               "time,channel,value";
        QTest::newRow("time without milliseconds")
            << head + "2027-01-02T21:03:37+01:00,input 1,1\n"
            << "line 2: \"2027-01-02T21:03:37+01:00\" is not a time of the form "
               "2027-01-02T21:03:37.200+01:00";
        QTest::newRow("UTC as Z") << head + "2027-01-02T21:03:37.200Z,input 1,1\n"
                                  << "line 2: \"2027-01-02T21:03:37.200Z\" is not a time of the "
                                     "form 2027-01-02T21:03:37.200+01:00";
        QTest::newRow("30 February") << head + "2027-02-30T21:03:37.200+01:00,input 1,1\n"
                                     << "line 2: \"2027-02-30T21:03:37.200+01:00\" is not a time "
                                        "of the form 2027-01-02T21:03:37.200+01:00";
        QTest::newRow("leap second") << head + "2027-01-02T23:59:60.000+01:00,input 1,1\n"
                                     << "line 2: \"2027-01-02T23:59:60.000+01:00\" is not a time "
                                        "of the form 2027-01-02T21:03:37.200+01:00";
        // Zero has one spelling, +00:00. An offset held as a number has no negative zero, so
        // -00:00 could not be written back as it was read.
        QTest::newRow("offset -00:00") << head + "2027-01-02T21:03:37.200-00:00,input 1,1\n"
                                       << "line 2: \"2027-01-02T21:03:37.200-00:00\" is not a "
                                          "time of the form 2027-01-02T21:03:37.200+01:00";
        // The form is right and only the range is wrong, one millisecond before the epoch, hence a
        // different message from the rows above.
        QTest::newRow("before 1970") << head + "1969-12-31T23:59:59.999+00:00,input 1,1\n"
                                     << "line 2: the time \"1969-12-31T23:59:59.999+00:00\" is "
                                        "outside 1970 to 9998";
        QTest::newRow("time goes back")
            << head + time + ",input 1,1\n" + "2027-01-02T21:03:37.199+01:00,input 1,0\n"
            << "line 3: the time goes back: it is before line 2's";
        QTest::newRow("the same instant at another offset is not back")
            << head + time + ",input 1,1\n" + "2027-01-02T20:03:37.200+00:00,input 1,0\n" +
                   "2027-01-02T20:03:37.199+00:00,input 1,0\n"
            << "line 4: the time goes back: it is before line 3's";
        QTest::newRow("input 12") << head + time + ",input 12,1\n"
                                  << "line 2: \"input 12\" is no channel (input N, output N, "
                                     "counter N with N from 0 to 11, load error, session, event)";
        // Read as 3 it would be written back as "output 3", and the bytes would no longer be the
        // same.
        QTest::newRow("leading zero")
            << head + time + ",output 03,1\n"
            << "line 2: \"output 03\" is no channel (input N, output N, "
               "counter N with N from 0 to 11, load error, session, event)";
        QTest::newRow("on in place of 1") << head + time + ",input 1,on\n"
                                          << "line 2: input 1 is 1 or 0, not \"on\"";
        QTest::newRow("counter in hexadecimal") << head + time + ",counter 2,1F\n"
                                                << "line 2: counter 2 is a decimal number or "
                                                   "nothing, not \"1F\"";
        // This is 2^64, one more than the largest reading that fileReadAndWrittenBack() takes.
        QTest::newRow("counter past 64 bits") << head + time + ",counter 2,18446744073709551616\n"
                                              << "line 2: counter 2 is a decimal number or "
                                                 "nothing, not \"18446744073709551616\"";
        QTest::newRow("counter with a leading zero")
            << head + time + ",counter 2,07\n"
            << "line 2: counter 2 is a decimal number or nothing, not \"07\"";
        const QString events = QStringLiteral(
            "after T, discrepancy F A R, restart counter N B, restart outputs B or missed pulses "
            "counter N C");
        QTest::newRow("event unknown") << head + time + ",event,explosion\n"
                                       << "line 2: event is " + events + ", not \"explosion\"";
        QTest::newRow("event mask of two digits")
            << head + time + ",event,discrepancy 08 008 000\n"
            << "line 2: event is " + events + ", not \"discrepancy 08 008 000\"";
        // The instant itself is fine, 100 ms before the line's own, but the time inside an event
        // must carry the same offset as its line.
        QTest::newRow("event span at another offset")
            << head + time + ",event,after 2027-01-02T20:03:37.100+00:00\n"
            << "line 2: event is " + events + ", not \"after 2027-01-02T20:03:37.100+00:00\"";
        QTest::newRow("event counter past the channels")
            << head + time + ",event,restart counter 12 000\n"
            << "line 2: event is " + events + ", not \"restart counter 12 000\"";
        // A minus sign alone does not make a reading acceptable: "-5" opens as no number in
        // olderFileWithSignedCounter(), "-0" is refused.
        QTest::newRow("counter -0") << head + time + ",counter 2,-0\n"
                                    << "line 2: counter 2 is a decimal number or nothing, not "
                                       "\"-0\"";
        QTest::newRow("session word unknown")
            << head + time + ",session,open\n"
            << "line 2: session is connecting, connected, closed, online, silent, refused, cut or "
               "reconnect N, not "
               "\"open\"";
        QTest::newRow("reconnect without a count")
            << head + time + ",session,reconnect \n"
            << "line 2: session is connecting, connected, closed, online, silent, refused, cut or "
               "reconnect N, not "
               "\"reconnect \"";
        QByteArray flood = head;
        for (std::size_t i = 0; i <= kLinesPerMsec; ++i)
            flood += time + ",input 1,1\n";
        // The 5000 digits would also be too large for a counter; the length is what gets reported.
        QTest::newRow("a line longer than any of a recording")
            << head + time + ",counter 1," + QByteArray(5000, '7') + "\n"
            << "line 2: the line is longer than 4096 bytes; a recording's lines are short";
        QTest::newRow("more lines in a millisecond than a recording orders")
            << flood << "line 65538: more than 65536 lines in one millisecond";
    }
    // Each file goes through the three ways of reading: whole, in pieces, and from a device into a
    // History. They must agree to the letter on the message.
    void badFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        const RecordingFile file = readRecording(bytes);
        QCOMPARE(file.error, message);
        QVERIFY(file.samples.empty());
        QVERIFY(file.offsets.empty());
        // Read as it comes, in pieces of any size, the same message.
        for (const qsizetype piece : {qsizetype{1}, qsizetype{7}, qsizetype{4096}}) {
            // The samples are thrown away; only the error matters here. Pieces of one byte put a
            // border at each place in a line, also between CR and LF.
            RecordingReader reader([](const Sample &, int) {});
            bool good = true;
            // Feeding stops at the first failure, so error() still tells of the first bad line.
            // The last piece may be shorter than the others.
            for (qsizetype at = 0; at < bytes.size() && good; at += piece)
                good = reader.feed(
                    QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
            // finish() is asked only when no piece failed. Some faults show up only there: an
            // empty file never enters the loop at all, and a last line without an end might still
            // have been continued.
            QVERIFY(!(good && reader.finish()));
            QCOMPARE(reader.error(), message);
        }
        QBuffer buffer(&bytes);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        const HistoryFileRead read = History::read(buffer, 100);
        QCOMPARE(read.error, message);
        QVERIFY(read.history.empty());
    }

    // A file read chunk by chunk into a recording: within the bound, written again, the same
    // bytes; over it, the newest changes, cut as the recorder cuts, the times written as the file
    // wrote them; cancelled, nothing.
    void fileReadIntoARecording_data()
    {
        QTest::addColumn<int>("changes");
        QTest::addColumn<int>("bound");
        QTest::addColumn<bool>("offsetEveryLine");
        // Exactly as many changes as the bound: a recording that is just full has dropped nothing.
        QTest::newRow("within the bound") << 30000 << 30000 << false;
        QTest::newRow("twice the bound") << 60000 << 30000 << false;
        // Of the 30000 changes only the very last is kept.
        QTest::newRow("a bound of one") << 30000 << 1 << false;
        // The offsets alternate between +00:00 and +01:00, and only the last 100 lines are kept
        // with theirs.
        QTest::newRow("another offset every line, over the bound") << 60000 << 100 << true;
    }
    void fileReadIntoARecording()
    {
        QFETCH(int, changes);
        QFETCH(int, bound);
        QFETCH(bool, offsetEveryLine);
        // Across the change to summer time, more than a chunk of lines.
        QByteArray bytes(kRecordingHeader);
        // The lines are also kept one by one, so that the text of the newest ones can be compared
        // after a cut.
        QList<QByteArray> lines;
        for (int i = 0; i < changes; ++i) {
            // Starts 10 s before the change to summer time and goes on in steps of 7 ms, so line i
            // = 1429 is the first at +02:00. Values can repeat on a channel: input 1 is 0 at i = 1
            // and again at i = 7, with a counter line at i = 4 between. Each line still counts as
            // a change.
            const Sample line = sample(1490489990000 + i * 7,
                                       i % 5 == 4 ? ChannelKind::Counter : ChannelKind::Input,
                                       i % 3, i % 5 == 4 ? i : (i / 3) % 2);
            QByteArray text;
            appendRecordingLine(text, line,
                                offsetEveryLine ? 3600 * (i % 2) : localOffset(line.msecs));
            lines << text;
            bytes += text;
        }
        // Makes sure that the file takes more than one chunk; if kReadChunk grew past it, lines
        // that lie across two chunks would go untested.
        QVERIFY(bytes.size() > History::kReadChunk);
        QBuffer buffer(&bytes);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        std::atomic<qint64> read{0};
        const HistoryFileRead file = History::read(buffer, static_cast<std::size_t>(bound), &read);
        QCOMPARE(file.error, QString());
        // The progress must end at the full size, header included, while `lines` below counts the
        // changes alone, dropped ones too.
        QCOMPARE(read.load(), bytes.size());
        QCOMPARE(file.lines, static_cast<std::uint64_t>(changes));
        const History &history = file.history;
        QCOMPARE(history.size(), static_cast<std::size_t>(std::min(changes, bound)));
        if (changes <= bound) {
            QVERIFY(!history.cutMsecs());
            QCOMPARE(history.bytes(), bytes);
        } else {
            // The recorder's cut of the same changes.
            History recorded{static_cast<std::size_t>(bound)};
            // The loop holds on to a member of the returned file, which keeps that file alive
            // until the loop ends.
            for (const Sample &line : readRecording(bytes).samples)
                recorded.append(line);
            QCOMPARE(history.cutMsecs(), recorded.cutMsecs());
            QCOMPARE(history.dropped(), static_cast<std::uint64_t>(changes - bound));
            const QByteArray again = history.bytes();
            // append() gets samples without offsets, so `recorded` writes local ones. The bytes
            // can match only if the file had local offsets too.
            if (!offsetEveryLine)
                QCOMPARE(again, recorded.bytes());
            QVERIFY(again.endsWith(lines.sliced(changes - bound).join()));
            QCOMPARE(readRecording(again).error, QString());
        }
        // The first read left the buffer at its end. Without going back there would be nothing to
        // read, and the result would not show that cancelling works.
        buffer.seek(0);
        std::atomic<bool> cancel{true};
        // The flag is set before the read starts, and no progress is asked for. A cancelled read
        // hands over an empty history, not the part read so far.
        const HistoryFileRead cancelled = History::read(buffer, 10, nullptr, &cancel);
        QVERIFY(cancelled.cancelled);
        QVERIFY(cancelled.history.empty());
    }
};

// No application object is made, as nothing here needs an event loop. The moc output is included
// below because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_APPLESS_MAIN(TestRecording)
#include "tst_recording.moc"
