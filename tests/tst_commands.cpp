// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The bridge's commands as read from their topic and payload: every form a Home Assistant,
// Node-RED or mqtt.js user sends, the ids a result repeats, and payloads no client should send.
#include "topics.h"

#include <QJsonValue>
#include <QTest>

using namespace karvex::bridge;

// Drives parseCommand from tables: each row gives the topic's remaining levels and a payload, and
// the test checks which alternative of the returned variant is held, a Command or a refusal text,
// along with the id. The data slots fill the columns and the slots of the same name without _data
// run once for each row. The small builders above the class make the expected commands. Rows share
// no state and need no bridge or broker. Declaring Command as a metatype is what lets a table
// column carry one.
Q_DECLARE_METATYPE(Command)

namespace {

// For a toggle the rows pass on as false, so the expected command for "toggle" on output 11 is
// switched(11, false, true).
Command switched(unsigned channel, bool on, bool toggle = false)
{
    Command command;
    command.kind = Command::Kind::SwitchOutput;
    command.channel = channel;
    command.on = on;
    command.toggle = toggle;
    return command;
}

// Bit n of the mask stands for output n, so 0x10 sets bit 4, which is output 4.
Command outputs(std::int32_t mask)
{
    Command command;
    command.kind = Command::Kind::SetOutputs;
    command.mask = mask;
    return command;
}

// The channel matters for ClearCounter. The load_error/clear topic carries no number, so its
// expected command keeps the default of 0.
Command cleared(Command::Kind kind, unsigned channel = 0)
{
    Command command;
    command.kind = kind;
    command.channel = channel;
    return command;
}

} // namespace

// Qt Test finds the tests through the private slots and pairs each with its table by the _data
// suffix, so renaming one of a pair without the other leaves the test without its rows.
class tst_Commands : public QObject
{
    Q_OBJECT

private slots:
    void commands_data();
    void commands();
    void refused_data();
    void refused();
    void hostile_data();
    void hostile();
};

void tst_Commands::commands_data()
{
    // QFETCH looks a column up by this exact name and type, so a change here must be repeated in
    // commands().
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<Command>("command");
    QTest::addColumn<QJsonValue>("id");

    const QByteArray set = "output/3/set";
    // Case does not matter and surrounding white space is dropped, as " ON\n" shows. The replace
    // only keeps the line break readable in the row's name; the payload itself still carries it.
    for (const char *on : {"ON", "on", "On", "true", "TRUE", "1", " ON\n"})
        QTest::addRow("on: '%s'", QByteArray(on).replace('\n', "\\n").constData())
            << set << QByteArray(on) << switched(3, true) << QJsonValue();
    for (const char *off : {"OFF", "off", "false", "False", "0"})
        QTest::addRow("off: '%s'", off)
            << set << QByteArray(off) << switched(3, false) << QJsonValue();
    QTest::newRow("toggle") << QByteArray("output/11/set") << QByteArray("toggle")
                            << switched(11, false, true) << QJsonValue();
    QTest::newRow("JSON with a text id") << set << QByteArray(R"({"state":"ON","id":"abc"})")
                                         << switched(3, true) << QJsonValue("abc");
    // The id comes back with its JSON type: 17 must return as a number, not as the text "17". The
    // spaces around the braces also show that an object is recognised after leading white space.
    QTest::newRow("JSON true, a number id")
        << QByteArray("output/0/set") << QByteArray(R"( {"state": true, "id": 17} )")
        << switched(0, true) << QJsonValue(17);
    QTest::newRow("JSON 0, no id")
        << set << QByteArray(R"({"state":0})") << switched(3, false) << QJsonValue();
    QTest::newRow("JSON toggle") << set << QByteArray(R"({"state":"Toggle","id":""})")
                                 << switched(3, false, true) << QJsonValue("");

    // Plain text is read in base 16: 0A5 is 10 * 16 + 5 = 165, bits 0, 2, 5 and 7.
    QTest::newRow("mask") << QByteArray("outputs/set") << QByteArray("0A5") << outputs(0x0a5)
                          << QJsonValue();
    QTest::newRow("mask in lower case")
        << QByteArray("outputs/set") << QByteArray("fff") << outputs(0xfff) << QJsonValue();
    QTest::newRow("one digit") << QByteArray("outputs/set") << QByteArray("0") << outputs(0)
                               << QJsonValue();
    // A bare number stays hexadecimal: "10" is outputs 4, as before JSON came.
    QTest::newRow("digits are hexadecimal")
        << QByteArray("outputs/set") << QByteArray("10") << outputs(0x10) << QJsonValue();
    QTest::newRow("JSON mask text")
        << QByteArray("outputs/set") << QByteArray(R"({"mask":"0A5","id":"x"})") << outputs(0x0a5)
        << QJsonValue("x");
    // Inside JSON a number is decimal while a text is hexadecimal, so 165 here and "0A5" in the
    // row above give the same mask.
    QTest::newRow("JSON mask number, decimal")
        << QByteArray("outputs/set") << QByteArray(R"({"mask":165})") << outputs(165)
        << QJsonValue();
    // The upper limit: 4095 is 0xFFF, all twelve outputs on.
    QTest::newRow("JSON mask 4095") << QByteArray("outputs/set") << QByteArray(R"({"mask":4095})")
                                    << outputs(0xfff) << QJsonValue();

    // A clear needs no payload, unlike a switch, where an empty payload is refused.
    QTest::newRow("clear, empty") << QByteArray("counter/7/clear") << QByteArray()
                                  << cleared(Command::Kind::ClearCounter, 7) << QJsonValue();
    QTest::newRow("clear, Home Assistant's press")
        << QByteArray("counter/0/clear") << QByteArray("PRESS")
        << cleared(Command::Kind::ClearCounter, 0) << QJsonValue();
    QTest::newRow("clear with an id")
        << QByteArray("load_error/clear") << QByteArray(R"({"id":"e"})")
        << cleared(Command::Kind::ClearLoadError) << QJsonValue("e");
}

void tst_Commands::commands()
{
    QFETCH(QByteArray, rest);
    QFETCH(QByteArray, payload);
    QFETCH(Command, command);
    QFETCH(QJsonValue, id);
    const ParsedCommand parsed = parseCommand(rest, payload);
    const auto *why = std::get_if<QString>(&parsed.command);
    // why is null when a command was parsed, so the conditional keeps it from being dereferenced.
    // A failure returns here, before std::get below could throw on a variant that holds the
    // refusal text.
    QVERIFY2(!why, why ? qPrintable(*why) : "");
    QCOMPARE(std::get<Command>(parsed.command), command);
    QCOMPARE(parsed.id, id);
}

void tst_Commands::refused_data()
{
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<QByteArray>("payload");
    // Compared with startsWith in refused(), so a row may give just the opening words of the text.
    QTest::addColumn<QString>("reason");
    // The id where the payload gave one that can be repeated.
    QTest::addColumn<QJsonValue>("id");

    const QByteArray set = "output/3/set";
    // The shared tail of two refusals: plain text is quoted back as the payload, while a JSON
    // value is named only as 'state'.
    const QString notSwitch = QStringLiteral(" is not ON, OFF, TOGGLE, true, false, 1 or 0");
    QTest::newRow("yes") << set << QByteArray("yes") << "the payload 'yes'" + notSwitch
                         << QJsonValue();
    QTest::newRow("ONN") << set << QByteArray("ONN") << "the payload 'ONN'" + notSwitch
                         << QJsonValue();
    QTest::newRow("empty") << set << QByteArray() << "the payload ''" + notSwitch << QJsonValue();
    QTest::newRow("2") << set << QByteArray("2") << "the payload '2'" + notSwitch << QJsonValue();
    // A refusal still repeats a valid id, so the client can match the answer to its request.
    QTest::newRow("JSON state 2") << set << QByteArray(R"({"state":2,"id":"a"})")
                                  << "'state'" + notSwitch << QJsonValue("a");
    // A missing state gets the same text as a wrong one.
    QTest::newRow("JSON without a state")
        << set << QByteArray(R"({"id":"a"})") << "'state'" + notSwitch << QJsonValue("a");
    // One unknown key refuses the whole object even though its state is valid, so a misspelt key
    // does not pass unnoticed.
    QTest::newRow("JSON of another key") << set << QByteArray(R"({"state":"ON","stat":1,"id":5})")
                                         << QStringLiteral("unknown key 'stat'") << QJsonValue(5);
    // Nothing can be read from an object that does not parse, so there is no id to repeat.
    QTest::newRow("JSON cut short")
        << set << QByteArray(R"({"state":"ON")") << QStringLiteral("the payload is no JSON object")
        << QJsonValue();
    // An id that breaks its own rule refuses the command and is not repeated: the expected id is
    // null here and in the next two rows.
    QTest::newRow("an id of an object")
        << set << QByteArray(R"({"state":"ON","id":{"a":1}})")
        << QStringLiteral("'id' must be a string of up to 128 characters or an integer")
        << QJsonValue();
    QTest::newRow("an id of a fraction") << set << QByteArray(R"({"state":"ON","id":1.5})")
                                         << QStringLiteral("'id' must be") << QJsonValue();
    // 129 characters, one past the limit of 128.
    QTest::newRow("a long id") << set << R"({"state":"ON","id":")" + QByteArray(129, 'i') + R"("})"
                               << QStringLiteral("'id' must be") << QJsonValue();

    QTest::newRow("no output 12") << QByteArray("output/12/set") << QByteArray("ON")
                                  << QStringLiteral("no output '12' (0 to 11)") << QJsonValue();
    // A channel has one spelling: 03 is refused although its value, 3, would be in range, and the
    // text quotes the channel as it was sent.
    QTest::newRow("a leading zero") << QByteArray("output/03/set") << QByteArray("ON")
                                    << QStringLiteral("no output '03' (0 to 11)") << QJsonValue();
    QTest::newRow("no counter -1") << QByteArray("counter/-1/clear") << QByteArray()
                                   << QStringLiteral("no counter '-1' (0 to 11)") << QJsonValue();
    QTest::newRow("no such command") << QByteArray("output/3/get") << QByteArray("ON")
                                     << QStringLiteral("no such command") << QJsonValue();
    QTest::newRow("one level more") << QByteArray("outputs/set/now") << QByteArray("0")
                                    << QStringLiteral("no such command") << QJsonValue();

    const QString notMask = QStringLiteral(" is no hexadecimal mask from 0 to FFF");
    // Hexadecimal 1000 is 4096, one past FFF.
    QTest::newRow("mask past FFF") << QByteArray("outputs/set") << QByteArray("1000")
                                   << "the payload '1000'" + notMask << QJsonValue();
    QTest::newRow("mask 0x7") << QByteArray("outputs/set") << QByteArray("0x7")
                              << "the payload '0x7'" + notMask << QJsonValue();
    QTest::newRow("mask with a sign") << QByteArray("outputs/set") << QByteArray("-1")
                                      << "the payload '-1'" + notMask << QJsonValue();
    // One text covers each way a JSON mask can be wrong: range, sign, fraction, length or type.
    const QString maskForms =
        QStringLiteral("'mask' must be a hexadecimal text \"0\" to \"FFF\" or a number from 0 to "
                       "4095");
    QTest::newRow("JSON mask 4096")
        << QByteArray("outputs/set") << QByteArray(R"({"mask":4096,"id":"m"})") << maskForms
        << QJsonValue("m");
    QTest::newRow("JSON mask -1") << QByteArray("outputs/set") << QByteArray(R"({"mask":-1})")
                                  << maskForms << QJsonValue();
    QTest::newRow("JSON mask fraction")
        << QByteArray("outputs/set") << QByteArray(R"({"mask":1.5})") << maskForms << QJsonValue();
    // The value of 0FFF would fit, but it has four digits and a mask text may have at most three.
    QTest::newRow("JSON mask text too long")
        << QByteArray("outputs/set") << QByteArray(R"({"mask":"0FFF"})") << maskForms
        << QJsonValue();
    QTest::newRow("JSON mask true")
        << QByteArray("outputs/set") << QByteArray(R"({"mask":true})") << maskForms << QJsonValue();
    QTest::newRow("a clear with another key")
        << QByteArray("counter/1/clear") << QByteArray(R"({"id":"c","now":true})")
        << QStringLiteral("unknown key 'now'") << QJsonValue("c");
}

void tst_Commands::refused()
{
    QFETCH(QByteArray, rest);
    QFETCH(QByteArray, payload);
    QFETCH(QString, reason);
    QFETCH(QJsonValue, id);
    const ParsedCommand parsed = parseCommand(rest, payload);
    const auto *why = std::get_if<QString>(&parsed.command);
    // This must come before the next check, which dereferences why; a failed QVERIFY2 leaves the
    // function.
    QVERIFY2(why, "taken as a command");
    QVERIFY2(why->startsWith(reason), qPrintable(*why));
    QCOMPARE(parsed.id, id);
}

void tst_Commands::hostile_data()
{
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<QByteArray>("payload");
    // An empty reason marks a row whose payload must be accepted; hostile() branches on it.
    QTest::addColumn<QString>("reason");

    QTest::newRow("a megabyte") << QByteArray("output/1/set") << QByteArray(1 << 20, 'O')
                                << QStringLiteral("the payload of 1048576 bytes is longer than "
                                                  "1024");
    // The wrapping adds 9 bytes before the zeros and 2 after, so 1048576 + 11 = 1048587.
    QTest::newRow("a megabyte of JSON")
        << QByteArray("outputs/set") << R"({"mask":")" + QByteArray(1 << 20, '0') + R"("})"
        << QStringLiteral("the payload of 1048587 bytes is longer than 1024");
    // The length is taken from the payload as received: trimmed first, these 1025 spaces would be
    // reported as an empty payload instead.
    QTest::newRow("just over the bound")
        << QByteArray("output/1/set") << QByteArray(kMaxCommandPayload + 1, ' ')
        << QStringLiteral("the payload of 1025 bytes is longer than 1024");
    // The explicit length keeps the final NUL in the array; without it the constructor would stop
    // there. The refusal shows unprintable bytes as \x escapes.
    QTest::newRow("bytes that do not print")
        << QByteArray("output/1/set") << QByteArray("O\x01N\xff\x00", 5)
        << QStringLiteral("the payload 'O\\x01N\\xff\\x00' is not ON");
    QTest::newRow("a NUL inside ON") << QByteArray("output/1/set") << QByteArray("O\0N", 3)
                                     << QStringLiteral("the payload 'O\\x00N' is not ON");
    // A refusal quotes at most 40 of these characters and then "...", so a long payload does not
    // make a long answer.
    QTest::newRow("a long payload shown cut")
        << QByteArray("output/1/set") << QByteArray(300, 'x')
        << QStringLiteral("the payload '") + QString(40, u'x') + QStringLiteral("...' is not ON");
    // 1000 bytes pass the length check. The text does not start an object, so it is refused as a
    // plain switch payload, not as broken JSON.
    QTest::newRow("nested 500 deep, within the bound")
        << QByteArray("output/1/set") << QByteArray(500, '[') + QByteArray(500, ']')
        << QStringLiteral("the payload '[[[[");
    // 610 bytes that do parse: the refusal is about the value of 'state', which is an array, not
    // about the JSON.
    QTest::newRow("an object nested 300 deep")
        << QByteArray("output/1/set")
        << "{\"state\":" + QByteArray(300, '[') + QByteArray(300, ']') + "}"
        << QStringLiteral("'state' is not ON");
    QTest::newRow("JSON not UTF-8")
        << QByteArray("output/1/set") << QByteArray("{\"state\":\"\xff\xfe\"}")
        << QStringLiteral("the payload is no JSON object");
    QTest::newRow("a JSON array") << QByteArray("output/1/set") << QByteArray("[\"ON\"]")
                                  << QStringLiteral("the payload '[\"ON\"]'");
    // 7 + 2 + 4 = 13 bytes. Bytes from the topic are escaped in the refusal just as those of the
    // payload are.
    QTest::newRow("a channel of binary")
        << QByteArray("output/\x01\xff/set", 13) << QByteArray("ON")
        << QStringLiteral("no output '\\x01\\xff'");
    // 14000 bytes of topic: the 1024 bound is on the payload, and the topic is refused for its
    // shape.
    QTest::newRow("a topic of many levels")
        << QByteArray("output/").repeated(2000) << QByteArray("ON")
        << QStringLiteral("no such command");
    QTest::newRow("a duplicated key")
        << QByteArray("output/1/set") << QByteArray(R"({"state":"ON","state":"OFF"})") << QString();
}

void tst_Commands::hostile()
{
    QFETCH(QByteArray, rest);
    QFETCH(QByteArray, payload);
    QFETCH(QString, reason);
    const ParsedCommand parsed = parseCommand(rest, payload);
    const auto *why = std::get_if<QString>(&parsed.command);
    if (reason.isEmpty()) {
        // Qt keeps one of a key given twice; either is a command the client sent.
        QVERIFY(!why);
        return;
    }
    QVERIFY2(why, "taken as a command");
    QVERIFY2(why->startsWith(reason), qPrintable(*why));
    // No row of this table carries an id, so a refusal must not come back with one.
    QVERIFY(parsed.id.isNull());
}

// Parsing needs no event loop, so the test runs without an application object.
QTEST_APPLESS_MAIN(tst_Commands)
#include "tst_commands.moc"
