// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The recorder: a session against the simulator recorded as the simulator logged its answers,
// replies turned into changes as the indicators take them, and the history's bound.

#include "modelfeed.h"
#include "recorder.h"
#include "session_settings.h"
#include "sim_process.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <map>

using namespace karvex;

namespace {

constexpr int kWaitMs = 5000;

std::vector<std::int64_t> values(const History::Row &row)
{
    std::vector<std::int64_t> all;
    for (const History::Change &change : row)
        all.push_back(change.value);
    return all;
}

Sample at(qint64 msecs, ChannelKind kind, int number, std::int64_t value)
{
    return {msecs, Channel{kind, static_cast<std::uint8_t>(number)}, value};
}

constexpr int kCounter0 = 24;
constexpr int kLoadError = 36;
constexpr int kSession = 37;

} // namespace

class TestRecorder : public QObject
{
    Q_OBJECT

private slots:
    void recordsWhatTheSimulatorAnswered_data();
    void recordsWhatTheSimulatorAnswered();
    void changesAsTheModelTellsThem();
    void boundDropsOldestFirstAndMarksTheCut();
    void cutRecordingWrittenAndReadBack();
    void clockSetBack();
};

void TestRecorder::recordsWhatTheSimulatorAnswered_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

// The walking inputs polled faster than they step, counters read between the polls: every
// input's changes and every counter reading in the recording are those of the replies the
// simulator logged, in their order, at times between the open and the close.
void TestRecorder::recordsWhatTheSimulatorAnswered()
{
    QFETCH(bool, udp);
    simtest::SimProcess sim;
    QVERIFY(sim.start({"--inputs", "walk", "--step", "10"}, simtest::withPassword("pw")));
    TestSettings settings;
    settings.isUdp = udp;
    settings.portText = QString::number(udp ? sim.udpPort : sim.tcpPort);
    settings.reconnect = false;
    DeviceSession session(settings);
    DeviceModel model;
    ModelFeed feed(session, model);
    Recorder recorder(session, model);
    QSignalSpy connected(&session, &DeviceSession::connected);
    QSignalSpy replied(&session, &DeviceSession::replied);

    const qint64 opened = QDateTime::currentMSecsSinceEpoch();
    session.openByUser();
    QVERIFY(connected.count() == 1 || connected.wait(kWaitMs));
    constexpr int kRequests = 60;
    for (int i = 0; i < kRequests; ++i) {
        session.send(i % 5 == 4 ? readCounter(static_cast<unsigned>(i % 3), "pw")
                                : readAllInputs("pw"));
        QVERIFY(replied.count() > i || replied.wait(kWaitMs));
        QTest::qWait(4);
    }
    session.closeByUser();
    const qint64 closed = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(sim.stop());

    // What the simulator answered, as its log has it.
    static const QRegularExpression answer(QStringLiteral(" -> (input|counter(\\d+));(\\w+)$"));
    std::vector<int> masks;
    std::map<int, std::vector<std::int64_t>> counters;
    for (const QString &line : QString::fromLatin1(sim.output()).split(u'\n')) {
        const auto match = answer.match(line);
        if (!match.hasMatch())
            continue;
        if (match.captured(1) == QStringLiteral("input"))
            masks.push_back(match.captured(3).toInt(nullptr, 16));
        else
            counters[match.captured(2).toInt()].push_back(match.captured(3).toLongLong());
    }
    // A reading the same as the one before is no change.
    for (auto &[counter, readings] : counters) {
        (void)counter;
        readings.erase(std::unique(readings.begin(), readings.end()), readings.end());
    }
    QCOMPARE(int(masks.size()), kRequests - kRequests / 5);
    const History &history = recorder.history();
    int steps = 0;
    for (int input = 0; input < 12; ++input) {
        std::vector<std::int64_t> expected;
        for (const int mask : masks) {
            const std::int64_t lit = (mask >> input) & 1;
            if (expected.empty() || expected.back() != lit)
                expected.push_back(lit);
        }
        steps += static_cast<int>(expected.size());
        QCOMPARE(values(history.row(input)), expected);
    }
    QVERIFY2(steps > 24, "the inputs walked while they were polled");
    for (int counter = 0; counter < 3; ++counter)
        QCOMPARE(values(history.row(kCounter0 + counter)), counters[counter]);
    QCOMPARE(
        values(history.row(kSession)),
        (std::vector{sessionValue(SessionState::Connecting), sessionValue(SessionState::Connected),
                     sessionValue(SessionState::Online), sessionValue(SessionState::Closed)}));
    for (int channel = 0; channel < kRecordedChannels; ++channel) {
        for (const History::Change &change : history.row(channel)) {
            QVERIFY(change.msecs() >= opened);
            QVERIFY(change.msecs() <= closed);
        }
    }
}

// The model's changes, states and events as the recording keeps them, and the file of them read
// back byte for byte.
void TestRecorder::changesAsTheModelTellsThem()
{
    TestSettings settings;
    DeviceSession session(settings);
    DeviceModel model;
    Recorder recorder(session, model);
    const qint64 base = 1798920217000'000;
    qint64 us = base;
    const auto read = [&]<std::size_t N>(const char(&text)[N]) {
        us += 100'000;
        model.replied(parseReply(std::string_view(text, N - 1)), us);
    };
    const auto lines = [&] {
        QList<QByteArray> all = recorder.history().bytes().split('\n');
        all.removeFirst();
        all.removeLast();
        for (QByteArray &line : all)
            line = line.mid(line.indexOf(',') + 1);
        return all;
    };
    model.connected(base);
    read("output;801\0");
    read("output;803\0");
    read("input3;on\0");
    read("input3;ON\0");
    read("counter3;17\0");
    read("counter3;17\0");
    read("counter3;007\0");
    read("counter11;abc\0");
    read("counter11;-5\0");
    read("counter4;12345678901234567890\0");
    read("error;1\0");
    read("auth;denied\0");
    const QList<QByteArray> heard = lines();
    // Online; the twelve outputs; a span and output 1; input 3; counter 3; a span, the restart
    // and counter 3 again; counter 11 once (two texts that are no number); counter 4; the load
    // error; refused.
    QCOMPARE(heard.size(), 1 + 12 + 2 + 1 + 1 + 3 + 1 + 1 + 1 + 1);
    QCOMPARE(heard[0], "session,online");
    QCOMPARE(heard[1], "output 0,1");
    QCOMPARE(heard[12], "output 11,1");
    QVERIFY2(heard[13].startsWith("event,after 2027-01-0"), heard[13].constData());
    QCOMPARE(heard[14], "output 1,1");
    QCOMPARE(heard[15], "input 3,1");
    QCOMPARE(heard[16], "counter 3,17");
    QVERIFY(heard[17].startsWith("event,after "));
    QCOMPARE(heard.mid(18, 6), (QList<QByteArray>{"event,restart counter 3 803", "counter 3,7",
                                                  "counter 11,", "counter 4,12345678901234567890",
                                                  "load error,1", "session,refused"}));

    // The file reads back as it was written, events and spans included.
    const QByteArray bytes = recorder.history().bytes();
    const RecordingFile file = readRecording(bytes);
    QCOMPARE(file.error, QString());
    QCOMPARE(History::fromFile(file).bytes(), bytes);
}

void TestRecorder::boundDropsOldestFirstAndMarksTheCut()
{
    constexpr std::size_t kBound = 100;
    History history(kBound);
    // Inputs 0 and 1 in turn, a counter now and then.
    std::vector<Sample> all;
    for (int i = 0; i < 250; ++i) {
        all.push_back(i % 7 == 0 ? at(1000 + i, ChannelKind::Counter, 2, i)
                                 : at(1000 + i, ChannelKind::Input, i % 2, (i / 2) % 2));
        history.append(all.back());
    }
    QCOMPARE(history.size(), kBound);
    QCOMPARE(history.dropped(), std::uint64_t{150});
    QCOMPARE(history.cutMsecs(), std::optional<qint64>{1000 + 149});
    QCOMPARE(history.firstMsecs(), qint64{1149});
    QCOMPARE(history.lastMsecs(), qint64{1249});
    // What is kept is the newest hundred; each channel's value at the cut is its last dropped.
    std::map<int, std::int64_t> before;
    for (std::size_t i = 0; i < 150; ++i)
        before[channelIndex(all[i].channel)] = all[i].value;
    for (int channel = 0; channel < kRecordedChannels; ++channel) {
        QCOMPARE(history.valueBefore(channel),
                 before.contains(channel) ? std::optional{before[channel]} : std::nullopt);
    }
    std::size_t kept = 0;
    for (int channel = 0; channel < kRecordedChannels; ++channel) {
        for (const History::Change &change : history.row(channel)) {
            QVERIFY(change.msecs() >= 1150);
            ++kept;
        }
    }
    QCOMPARE(kept, kBound);
    QCOMPARE(history.valueAt(kCounter0 + 2, 1100), std::nullopt);
    QCOMPARE(history.valueAt(kCounter0 + 2, 1150), std::optional<std::int64_t>{147});
    QCOMPARE(history.valueAt(kCounter0 + 2, 1154), std::optional<std::int64_t>{154});
    QCOMPARE(history.valueAt(kLoadError, 1200), std::nullopt);
}

// A cut recording's file starts at the cut with every channel's value then; read back, it
// shows what the recording showed, and written again it gives the same bytes.
void TestRecorder::cutRecordingWrittenAndReadBack()
{
    History history(10);
    for (int i = 0; i < 30; ++i)
        history.append(at(1798920217000 + 100 * (i / 3), ChannelKind::Output, i % 4, i % 2));
    history.append(at(1798920220000, ChannelKind::Session, 0, 3));
    const QByteArray bytes = history.bytes();
    const QList<QByteArray> lines = bytes.split('\n');
    QVERIFY(lines[1].endsWith(",session,cut"));
    QVERIFY(lines[2].endsWith(",output 0,0"));
    QCOMPARE(lines.size(), 1 + 1 + 4 + 10 + 1);
    QVERIFY(bytes.endsWith(",session,reconnect 3\n"));

    const RecordingFile file = readRecording(bytes);
    QCOMPARE(file.error, QString());
    const History opened = History::fromFile(file);
    QCOMPARE(opened.bytes(), bytes);
    for (qint64 msecs = 1798920217000; msecs <= 1798920220000; msecs += 50) {
        for (int channel = 0; channel < kSession; ++channel)
            QCOMPARE(opened.valueAt(channel, msecs), history.valueAt(channel, msecs));
    }
    // The file says where it was cut.
    QCOMPARE(opened.valueAt(kSession, *history.cutMsecs()),
             std::optional{sessionValue(SessionState::Cut)});
}

void TestRecorder::clockSetBack()
{
    History history;
    history.append(at(5000, ChannelKind::Input, 0, 1));
    history.append(at(4000, ChannelKind::Input, 1, 1));
    history.append(at(-7, ChannelKind::Input, 2, 1));
    // No row, no change: a channel the device does not have.
    history.append(at(6000, ChannelKind::Counter, 12, 1));
    history.append(at(6000, ChannelKind::Input, 200, 1));
    QCOMPARE(history.row(1).front().msecs(), qint64{5000});
    QCOMPARE(history.row(2).front().msecs(), qint64{5000});
    QVERIFY(history.row(1).front().key > history.row(0).front().key);
    QVERIFY(history.row(2).front().key > history.row(1).front().key);
    const RecordingFile file = readRecording(history.bytes());
    QCOMPARE(file.error, QString());
    QCOMPARE(file.samples.size(), std::size_t{3});
    QCOMPARE(history.size(), std::size_t{3});
}

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
