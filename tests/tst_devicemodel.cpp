// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The device model as tables: what a session tells in, what the listeners hear out. Each step of
// a script comes 100 ms after the one before; "wait N" lets N ms more pass and checks the clock.
#include "devicemodel.h"
#include "replyreader.h"
#include "requests.h"

#include <QStringList>
#include <QTest>

using namespace karvex;

namespace {

// Drives a DeviceModel by hand with made-up times and compares the text its listener writes down
// with the lines a table expects. run() builds a fresh model for a script, request() turns a
// "send" step into a Request, and parseReply() turns a "reply" step into what the model reads.
// Transcript collects the callbacks in the order they arrive, so the order of the expected lines
// matters as much as their wording. No real clock or socket takes part, which makes the times in
// the expected lines exact.
constexpr qint64 kBase = 1'700'000'000'000'000; // microseconds since the epoch
constexpr qint64 kStepUs = 100'000;

// Script time in whole milliseconds: kBase + 300'000 gives "300". A zero time means there was no
// earlier reading and shows as "-", so "@300/-" marks a first reading.
QString ms(qint64 us)
{
    return us == 0 ? QStringLiteral("-") : QString::number((us - kBase) / 1000);
}

QString channelText(Channel channel)
{
    // There is no default label, so a compiler that checks enum switches can point out a new
    // ChannelKind here.
    switch (channel.kind) {
    case ChannelKind::Input:
        return QStringLiteral("in%1").arg(channel.number);
    case ChannelKind::Output:
        return QStringLiteral("out%1").arg(channel.number);
    case ChannelKind::Counter:
        return QStringLiteral("c%1").arg(channel.number);
    case ChannelKind::LoadError:
        return QStringLiteral("err");
    case ChannelKind::Session:
    case ChannelKind::Event:
        break;
    }
    return QStringLiteral("?");
}

// Writes what it hears as lines: the changes of one reply on one line ("in0=1 in3=0 @300/200":
// shown by the reply at 300 ms, the reply at 200 ms still showed the old values).
class Transcript final : public ModelListener
{
public:
    QStringList lines;

    // Like the other callbacks that write a line of their own, this ends the collected changes
    // first. Without that, a state line would come before changes that were heard earlier.
    void stateChanged(const DeviceModel &, const StateChange &change) override
    {
        endChanges();
        lines << QStringLiteral("state %1").arg(QLatin1String(stateName(change.state))) +
                     (change.reason.empty()
                          ? QString()
                          : QStringLiteral(" (%1)").arg(QString::fromStdString(change.reason)));
    }
    // Changes are gathered while they share a span. A different span ends the line, since the one
    // m_span written at its end has to hold for all the changes on it.
    void changed(const DeviceModel &, const Change &change) override
    {
        // A counter text that is no number still arrives as a change; its value is then not shown.
        const QString value = change.number ? QString::number(change.value) : QStringLiteral("nan");
        const QString span = QStringLiteral(" @%1/%2").arg(ms(change.timeUs), ms(change.afterUs));
        if (!m_changes.isEmpty() && m_span != span)
            endChanges();
        m_changes << channelText(change.channel) + u'=' + value;
        m_span = span;
    }
    void event(const DeviceModel &, const Event &event) override
    {
        endChanges();
        lines << QStringLiteral("event %1 @%2/%3")
                     .arg(QString::fromStdString(eventText(event)), ms(event.timeUs),
                          ms(event.afterUs));
    }
    void commandDone(const DeviceModel &, const CommandResult &result) override
    {
        endChanges();
        lines << QStringLiteral("result %1 %2")
                     .arg(result.id)
                     .arg(QLatin1String(outcomeName(result.outcome)));
    }
    // The end of a reply ends its line too, so changes told later start a new one even if they
    // carry the same span.
    void replyRead(const DeviceModel &, const Reply &, bool) override { endChanges(); }

    // Does nothing when no change is collected, so callbacks can call it freely without leaving
    // blank lines. m_span may stay as it is, because it is looked at only while m_changes has
    // entries.
    void endChanges()
    {
        if (m_changes.isEmpty())
            return;
        lines << m_changes.join(u' ') + m_span;
        m_changes.clear();
    }

private:
    QStringList m_changes;
    QString m_span;
};

// Builds the request for the words after "send ". A verb it does not know aborts the test run, so
// a typing error in a script cannot pass as a step without effect.
Request request(const QString &what)
{
    const QStringList words = what.split(u' ');
    const QString &verb = words.at(0);
    // The number is read as hexadecimal: output 10 would be written "on A", as "on 10" means 16. A
    // missing or unreadable number becomes 0. For "set" the mask goes on as text from words.at(1),
    // and n is not used.
    const unsigned n = words.size() > 1 ? words.at(1).toUInt(nullptr, 16) : 0;
    if (verb == u"inputs")
        return readAllInputs("pw");
    if (verb == u"outputs")
        return readAllOutputs("pw");
    if (verb == u"counter")
        return readCounter(n, "pw");
    if (verb == u"clear")
        return clearCounter(n, "pw");
    if (verb == u"clearerror")
        return clearLoadError("pw");
    // Both verbs share one call; the comparison gives true for "on" and false for "off".
    if (verb == u"on" || verb == u"off")
        return switchOutput(n, verb == u"on", "pw");
    if (verb == u"set")
        return setAllOutputs("pw", words.at(1).toStdString());
    qFatal("unknown request %s", qPrintable(what));
}

// Runs a script of steps separated by '|'; "--" forgets what was heard so far (a prelude).
QStringList run(const QString &script, ModelSettings settings = {})
{
    // A new model for each run, so command ids start again at 1 and no reading carries over from
    // another row.
    DeviceModel model(settings);
    Transcript heard;
    model.addListener(&heard);
    qint64 now = kBase;
    for (const QString &step : script.split(u'|')) {
        // Time moves before the step is looked at, so the first step is at 100 ms. "--" takes its
        // 100 ms as well: after the five steps of kUp, the next step is at 600 ms.
        now += kStepUs;
        if (step == u"--") {
            // Drops finished lines only. Changes still held in m_changes would outlast it, so a
            // prelude counts on replyRead() having ended the line of the reply before.
            heard.lines.clear();
        } else if (step == u"open") {
            model.opening(now);
        } else if (step == u"connect") {
            model.connected(now);
        } else if (step == u"close") {
            model.closed(now, "the device closed the connection", false);
        } else if (step == u"userclose") {
            // An empty reason and the final true tell an end by the operator, expected as a plain
            // "state closed"; "close" gives a reason and false, expected as unreachable.
            model.closed(now, {}, true);
        } else if (step == u"fail") {
            model.openFailed(now, "no route to host");
        } else if (step.startsWith(u"send ")) {
            model.requestSent(request(step.mid(5)), now);
            model.check(now);
        } else if (step.startsWith(u"reply ")) {
            // The reply text gets a closing zero byte, which is added to the std::string as a
            // character and so counts in its length.
            const std::string text = step.mid(6).toStdString() + '\0';
            model.replied(parseReply(text), now);
        } else if (step.startsWith(u"wait ")) {
            // The wait comes on top of the step's own 100 ms: "wait 3000" after a step at 600 ms
            // checks at 3700 ms, hence "no reply for 3100 ms" in the tables.
            now += step.mid(5).toLongLong() * 1000;
            model.check(now);
        } else {
            qFatal("unknown step %s", qPrintable(step));
        }
    }
    // The script may end with changes still collected; without this call the last line would be
    // missing.
    heard.endChanges();
    return heard.lines;
}

// A device connected at 200 ms whose inputs, outputs and load error are known from 300 ms on.
const QString kUp = QStringLiteral("open|connect|reply input;000|reply output;000|--");

} // namespace

// Qt Test runs the private slots and pairs each test with the slot of the same name plus "_data",
// calling the test once per row. A new table therefore needs both slots under matching names.
class tst_DeviceModel : public QObject
{
    Q_OBJECT

private slots:
    void counterValue_data();
    void counterValue();
    void script_data();
    void script();
    void missedPulses_data();
    void missedPulses();
    void valuesUnknownWhileDown();
};

// One rule for a counter's value, whatever front end shows it.
void tst_DeviceModel::counterValue_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("number");
    QTest::addColumn<quint64>("value");

    QTest::newRow("plain") << QByteArray("17") << true << quint64(17);
    QTest::newRow("leading zeros") << QByteArray("007") << true << quint64(7);
    QTest::newRow("many leading zeros")
        << QByteArray("000000000000000000000000001") << true << quint64(1);
    QTest::newRow("zero") << QByteArray("0") << true << quint64(0);
    // Larger than a signed 64-bit number can hold, so this row fails if the value passes through a
    // signed type on the way.
    QTest::newRow("twenty digits")
        << QByteArray("12345678901234567890") << true << quint64(12345678901234567890ULL);
    QTest::newRow("largest") << QByteArray("18446744073709551615") << true
                             << quint64(18446744073709551615ULL);
    QTest::newRow("one past the largest")
        << QByteArray("18446744073709551616") << false << quint64(0);
    // Has twenty digits like the largest valid value, so counting digits is not enough to tell an
    // overflow.
    QTest::newRow("far past the largest")
        << QByteArray("99999999999999999999") << false << quint64(0);
    QTest::newRow("negative") << QByteArray("-5") << false << quint64(0);
    QTest::newRow("plus sign") << QByteArray("+5") << false << quint64(0);
    // Spaces are not trimmed, and the script keeps them too: the step becomes "reply counter1; 5".
    QTest::newRow("blank") << QByteArray(" 5") << false << quint64(0);
    QTest::newRow("empty") << QByteArray("") << false << quint64(0);
    QTest::newRow("hexadecimal") << QByteArray("1F") << false << quint64(0);
}

void tst_DeviceModel::counterValue()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, number);
    QFETCH(quint64, value);

    // The size is passed along, so the view covers exactly the bytes of the row, none for the
    // empty one.
    const auto reading = counterReading(std::string_view(text.constData(), text.size()));
    QCOMPARE(reading.has_value(), number);
    if (number)
        QCOMPARE(quint64(*reading), value);

    // The model records the same, as a change of counter 1.
    const QString expected = number ? QString::number(value) : QStringLiteral("nan");
    // kUp ends at 500 ms, so this reply comes at 600 ms, and as the first reading of counter 1 it
    // has no earlier time: "@600/-".
    const QStringList heard =
        run(kUp + QStringLiteral("|reply counter1;") + QString::fromLatin1(text));
    QCOMPARE(heard, QStringList{QStringLiteral("c1=%1 @600/-").arg(expected)});
}

void tst_DeviceModel::script_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("heard");

    // Bit n of the hexadecimal mask is input n: 801 sets bits 0 and 11, and 803 adds bit 1. The
    // first reading tells all twelve inputs, the second just in1. "state online" comes with the
    // first reply, not with the connect.
    QTest::newRow("first readings, then only what changed")
        << "open|connect|reply input;801|reply input;803"
        << QStringList{"state connecting", "state online",
                       "in0=1 in1=0 in2=0 in3=0 in4=0 in5=0 in6=0 in7=0 in8=0 in9=0 in10=0 "
                       "in11=1 @300/-",
                       "err=0 @300/-", "in1=1 @400/300"};
    QTest::newRow("a change's span is the reply before that still showed the old value")
        << kUp + "|reply input;000|reply input;000|reply input;004"
        << QStringList{"in2=1 @800/700"};
    QTest::newRow("one input") << kUp + "|reply input5;on|reply input5;off|reply input5;off"
                               << QStringList{"in5=1 @600/300", "in5=0 @700/600"};
    // Inputs end at 11, a counter number takes no leading zero, and "x" is no number.
    QTest::newRow("a name that addresses no channel changes nothing")
        << kUp + "|reply input12;on|reply counter03;5|reply inputx;on" << QStringList{};
    QTest::newRow("a counter read again unchanged is no change")
        << kUp + "|reply counter4;9|reply counter4;9|reply counter4;10"
        << QStringList{"c4=9 @600/-", "c4=10 @800/700"};

    // The load error is settled by the reply after an inputs reply but dated back to it. That is
    // why "err=0 @500/-" is heard after the "--" at 600 ms.
    QTest::newRow("refused, then accepted")
        << "open|connect|reply auth;denied|reply auth;denied|reply input;000|--|reply input;001"
        << QStringList{"err=0 @500/-", "in0=1 @700/500"};
    QTest::newRow("refused is a state of its own")
        << "open|connect|reply auth;denied|reply input;001|reply auth;DENIED"
        << QStringList{"state connecting", "state refused", "state online",
                       "in0=1 in1=0 in2=0 in3=0 in4=0 in5=0 in6=0 in7=0 in8=0 in9=0 in10=0 "
                       "in11=0 @400/-",
                       "state refused"};

    // The wait counts from the first unanswered request, at 600 ms. The second, at 2800 ms, does
    // not start it again: at 3900 ms the silence is 3300 ms.
    QTest::newRow("silent once requests go unanswered for the timeout, online at the next reply")
        << kUp + "|send inputs|wait 2000|send inputs|wait 1000|reply input;000"
        << QStringList{"state silent (no reply for 3300 ms)", "state online"};
    QTest::newRow("no request, no silence") << kUp + "|wait 10000" << QStringList{};
    // The second "open" and "fail" add no line: the state stays unreachable until a connect
    // succeeds, so repeated attempts do not fill the log.
    QTest::newRow("unreachable through every attempt, then connecting")
        << "open|fail|open|fail|open|connect"
        << QStringList{"state connecting", "state unreachable (no route to host)",
                       "state connecting"};
    QTest::newRow("closed by the operator") << kUp + "|userclose" << QStringList{"state closed"};
    QTest::newRow("closed by the device")
        << kUp + "|close" << QStringList{"state unreachable (the device closed the connection)"};

    // An error reply belongs to the inputs reply before it. The one at 600 ms is still open when
    // the error arrives at 700 ms, so the last time known to be without error is 300 ms. The
    // inputs reply at 800 ms counts as free of error once the outputs reply follows.
    QTest::newRow("load error reported, then its end at the inputs reply without it")
        << kUp + "|reply input;000|reply error;1|reply input;000|reply output;000"
        << QStringList{"err=1 @700/300", "err=0 @800/700"};
    QTest::newRow("load error known to be off from the first inputs reply")
        << "open|connect|reply input;000|--|reply output;000"
        << QStringList{"err=0 @300/-", "out0=0 out1=0 out2=0 out3=0 out4=0 out5=0 out6=0 out7=0 "
                                       "out8=0 out9=0 out10=0 out11=0 @500/-"};
    QTest::newRow("load error still open after an inputs reply: nothing yet")
        << kUp + "|reply input;000" << QStringList{};
    // Each inputs reply is followed by an error reply, so none of them ends the error; the last is
    // still open when the script stops. Ending it at the inputs reply itself would make err
    // flicker with every poll.
    QTest::newRow("load error standing through the polls")
        << kUp + "|reply input;000|reply error;1|reply input;000|reply error;1|reply input;000"
        << QStringList{"err=1 @700/300"};

    QTest::newRow("restart: a counter lower than before")
        << kUp + "|reply counter2;17|reply counter2;3"
        << QStringList{"c2=17 @600/-",
                       "event the device restarted: counter 2 fell from 17 to 3 @700/600",
                       "c2=3 @700/600"};
    // The clear explains the fall from 17 to 0. The span still starts at 600 ms, the last reply
    // that showed 17, and not at the clear sent at 700 ms.
    QTest::newRow("a counter lower after its clear is no restart")
        << kUp + "|reply counter2;17|send clear 2|reply counter2;0"
        << QStringList{"c2=17 @600/-", "result 1 done", "c2=0 @800/600"};
    // Counter 3 also falls, from 5 to 0, but after the restart is told this is a plain change.
    QTest::newRow("one restart, however many counters show it")
        << kUp + "|reply counter2;17|reply counter3;5|reply counter2;0|reply counter3;0"
        << QStringList{"c2=17 @600/-", "c3=5 @700/-",
                       "event the device restarted: counter 2 fell from 17 to 0 @800/600",
                       "c2=0 @800/600", "c3=0 @900/700"};
    // 028 is bits 3 and 5. The last outputs reading before the break, at 600 ms, is kept across
    // the reconnect to compare with; the event comes before the changes it explains.
    QTest::newRow("restart: all outputs off on the first read after a reconnect")
        << kUp + "|reply output;028|close|open|connect|reply output;000"
        << QStringList{"out3=1 out5=1 @600/400",
                       "state unreachable (the device closed the connection)",
                       "state connecting",
                       "state online",
                       "event the device restarted: all outputs off, were 028 @1000/600",
                       "out3=0 out5=0 @1000/600"};
    QTest::newRow("a restart found by a counter tells the outputs before the poll that showed it")
        << kUp + "|reply output;028|reply counter2;17|reply output;000|reply counter2;0"
        << QStringList{"out3=1 out5=1 @600/400", "c2=17 @700/-", "out3=0 out5=0 @800/600",
                       "event the device restarted: counter 2 fell from 17 to 0 @900/700",
                       "c2=0 @900/700"};
    QTest::newRow("outputs off on a later read are no restart")
        << kUp + "|reply output;028|reply output;000"
        << QStringList{"out3=1 out5=1 @600/400", "out3=0 out5=0 @700/600"};

    QTest::newRow("a command proven by its read-back")
        << kUp + "|send on 3|reply output;008" << QStringList{"out3=1 @700/400", "result 1 done"};
    QTest::newRow("discrepancy: the read-back shows the output unswitched")
        << kUp + "|send on 3|reply output;000"
        << QStringList{"event output 3 did not follow (asked 008, read 000) @700/600",
                       "result 1 discrepancy"};
    // 0A9 asks for outputs 0, 3, 5 and 7, and 021 shows 0 and 5, which leaves 3 and 7 to be named.
    // The event's span starts at the sending of the command, 600 ms, while that of the changes
    // starts at the outputs reading before.
    QTest::newRow("a mask: only the outputs that did not follow are named")
        << kUp + "|send set 0A9|reply output;021"
        << QStringList{"out0=1 out5=1 @700/400",
                       "event outputs 3, 7 did not follow (asked 0A9, read 021) @700/600",
                       "result 1 discrepancy"};
    // The first read-back, 008, lacks output 5 but is not held against the second command, which
    // waits for its own.
    QTest::newRow("two commands at once, each proven by its own read-back")
        << kUp + "|send on 3|send on 5|reply output;008|reply output;028"
        << QStringList{"out3=1 @800/400", "result 1 done", "out5=1 @900/800", "result 2 done"};
    // Replies are matched to requests in order: 000 answers the poll sent at 600 ms, before the
    // command at 700 ms. The poll takes no command id, so the command is still result 1.
    QTest::newRow("a poll's read-back that went out before the command proves nothing against it")
        << kUp + "|send outputs|send on 3|reply output;000|reply output;008"
        << QStringList{"out3=1 @900/800", "result 1 done"};
    QTest::newRow("no read-back within the timeout")
        << kUp + "|send on 3|wait 3000"
        << QStringList{"result 1 timeout", "state silent (no reply for 3100 ms)"};
    // Two polls are ahead of the command, so the one reply that arrives is not its own read-back
    // and gives no verdict at once. At the deadline the last reading, 000, decides: a discrepancy,
    // where no reading at all since the command gives a timeout.
    QTest::newRow("a read-back that never shows it, judged at the deadline")
        << kUp + "|send outputs|send outputs|send on 3|reply output;000|wait 3000"
        << QStringList{"event output 3 did not follow (asked 008, read 000) @4000/800",
                       "result 1 discrepancy"};
    QTest::newRow("a command to a device that refuses the password")
        << kUp + "|send on 3|reply auth;denied" << QStringList{"result 1 refused", "state refused"};
    // An opened but not yet connected session counts as no session: both commands end at once,
    // each with its own id.
    QTest::newRow("a command with no session")
        << "send on 3|open|send off 2"
        << QStringList{"result 1 offline", "state connecting", "result 2 offline"};
    QTest::newRow("the session ends before the read-back")
        << kUp + "|send on 3|close"
        << QStringList{"result 1 offline", "state unreachable (the device closed the connection)"};
}

void tst_DeviceModel::script()
{
    QFETCH(QString, script);
    QFETCH(QStringList, heard);
    if (qEnvironmentVariableIsSet("DUMP"))
        qInfo().noquote() << run(script).join(u'\n');
    QCOMPARE(run(script), heard);
}

// Counter n counts the rising edges of input n; what the reads did not see came and went
// between them. An excess is told one read late, so that an edge the inputs showed only after
// the counter had counted it is not taken for a missed pulse.
void tst_DeviceModel::missedPulses_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("heard");

    // Counter 0 stands at 10 since 600 ms, input 0 is off since 300 ms, and the first step of a
    // row is at 800 ms.
    const QString prelude = kUp + "|reply counter0;10|--";
    QTest::newRow("every pulse seen")
        << prelude + "|reply input;001|reply input;000|reply input;001|reply counter0;12"
                     "|reply counter0;12"
        << QStringList{"in0=1 @800/300", "in0=0 @900/800", "in0=1 @1000/900", "c0=12 @1100/600"};
    // The counter rises by 4 and the inputs showed one edge, so 3 were missed. The event comes
    // with the read at 1000 ms but carries the span of the rise, 900/600.
    QTest::newRow("pulses between two reads")
        << prelude + "|reply input;001|reply counter0;14|reply counter0;14"
        << QStringList{"in0=1 @800/300", "c0=14 @900/600",
                       "event counter 0 missed 3 pulses @900/600"};
    // The counter is ahead by 1 at 800 ms; the edge seen at 900 ms accounts for it before the next
    // counter read would tell an excess.
    QTest::newRow("an edge the inputs show after the counter has it is not missed")
        << prelude + "|reply counter0;11|reply input;001|reply counter0;11|reply counter0;11"
        << QStringList{"c0=11 @800/600", "in0=1 @900/300"};
    QTest::newRow("after a clear the count starts afresh")
        << prelude + "|send clear 0|reply counter0;0|reply counter0;0"
        << QStringList{"result 1 done", "c0=0 @900/600"};
    // The counter is 5 higher than before the break, yet no missed pulses are told, since the
    // inputs were not watched in between. The change itself still spans the break.
    QTest::newRow("a reconnect starts afresh")
        << prelude + "|close|open|connect|reply input;000|reply counter0;15|reply counter0;15"
        << QStringList{"state unreachable (the device closed the connection)", "state connecting",
                       "state online", "c0=15 @1200/600"};
}

void tst_DeviceModel::missedPulses()
{
    QFETCH(QString, script);
    QFETCH(QStringList, heard);
    ModelSettings settings;
    settings.countsInputEdges = true;
    // With DUMP set, the lines really heard are printed before the comparison, which helps when
    // writing or changing a row.
    if (qEnvironmentVariableIsSet("DUMP"))
        qInfo().noquote() << run(script, settings).join(u'\n');
    QCOMPARE(run(script, settings), heard);
    // Without the setting, a counter's advance says nothing about missed pulses.
    for (const QString &line : run(script))
        QVERIFY2(!line.contains(u"missed"), qPrintable(line));
}

// What was read stays as the last reading, but is current only while the device is up.
void tst_DeviceModel::valuesUnknownWhileDown()
{
    DeviceModel model;
    QVERIFY(!model.inputs());
    model.opening(kBase);
    model.connected(kBase + 1);
    // A connection alone does not make the device up; the first reply does.
    QVERIFY(!model.isUp());
    // The length of 10 takes in the zero byte; a view made from the literal alone would stop
    // before it.
    model.replied(parseReply(std::string_view("input;801\0", 10)), kBase + 2);
    QVERIFY(model.isUp());
    QCOMPARE(model.inputs(), std::optional<std::int32_t>(0x801));
    // A reading of the inputs says nothing about the outputs, which stay without a value.
    QVERIFY(!model.outputs());
    QCOMPARE(model.lastReplyUs(), kBase + 2);
    model.closed(kBase + 3, "gone", false);
    QVERIFY(!model.isUp());
    QCOMPARE(model.state(), DeviceState::Unreachable);
    // The value outlives the session, so a caller that needs a current one has to ask isUp() as
    // well.
    QCOMPARE(model.inputs(), std::optional<std::int32_t>(0x801));
    // A reply after the end (the rest of a cut reply) is nobody's.
    model.replied(parseReply(std::string_view("input;000\0", 10)), kBase + 4);
    // The late reply says 000 and not 801 again, so taking it in would show here.
    QCOMPARE(model.inputs(), std::optional<std::int32_t>(0x801));
}

// No application object is created: the model is driven by direct calls with given times and these
// tests need no event loop. The moc include after it is needed because a class with Q_OBJECT is
// defined in this source file.
QTEST_APPLESS_MAIN(tst_DeviceModel)
#include "tst_devicemodel.moc"
