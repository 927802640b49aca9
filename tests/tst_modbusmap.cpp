// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The Modbus register map as tables: frames cut and checked, reads answered from a model fed
// by hand, writes turned into the device's requests.
#include "modbusmap.h"
#include "model_support.h"

#include <QTemporaryDir>
#include <QTest>

using namespace karvex;
using namespace karvex::bridge;
using modeltest::counterReply;
using modeltest::maskReply;
using namespace karvex::bridge::modbus;

namespace {

// Microseconds: the rows of readValues ask at this plus 7'500'000 and expect 7 whole seconds since
// the last reply. The times are passed in by hand, so no result hangs on the clock or on how fast
// the test runs.
constexpr qint64 kStart = 1'700'000'000'000'000;
using Bytes = std::vector<std::uint8_t>;

// A frame: transaction 1, protocol 0, the length of what follows, unit 1, then `pdu`.
Bytes frame(const Bytes &pdu, int lengthDelta = 0, std::uint8_t unit = 1)
{
    // The length field counts the unit byte as well as the PDU. A PDU of 5 bytes gives 6, and with
    // the 6 bytes in front of the unit the frame is 12 bytes long. `lengthDelta` shifts only the
    // number written, not the bytes that follow.
    const int length = int(pdu.size()) + 1 + lengthDelta;
    // The 16-bit fields go high byte first, as Modbus TCP has them.
    Bytes bytes{0, 1, 0, 0, std::uint8_t(length >> 8), std::uint8_t(length), unit};
    bytes.insert(bytes.end(), pdu.begin(), pdu.end());
    return bytes;
}

// Up and read: inputs 0 and 2 on, outputs 0 and 11 on, counter 2 at 2^32 + 5, no load error.
void feedOnline(DeviceModel &model)
{
    // The order is that of a real session: opened, connected, then each request noted before its
    // reply. The last reply comes at kStart + 5000, which is where the age in the status registers
    // is counted from.
    model.opening(kStart);
    model.connected(kStart);
    model.requestSent(readAllInputs(""), kStart);
    // Bit n of the mask is input n: 0x005 is inputs 0 and 2. In the outputs' 0x801 below, bit 11
    // gives 2048 and bit 0 gives 1.
    model.replied(maskReply(Reply::Kind::AllInputs, 0x005), kStart + 1000);
    model.requestSent(readAllOutputs(""), kStart + 2000);
    model.replied(maskReply(Reply::Kind::AllOutputs, 0x801), kStart + 3000);
    model.requestSent(readCounter(2, ""), kStart + 4000);
    // 4295163909 is 1 * 2^32 + 3 * 65536 + 5, so its four 16-bit words are 0, 1, 3 and 5. With
    // each word different, a swap of any two shows up in the rows that read it.
    model.replied(counterReply(2, "4295163909"), kStart + 5000);
}

// Only counter 2 is configured, so the registers of the others must be refused. The password turns
// up again as PW=pw in the requests that writeRequest expects.
DeviceConfig deviceConfig()
{
    DeviceConfig config;
    config.name = QStringLiteral("d");
    config.password = "pw";
    config.counters = {2};
    config.modbusUnit = 1;
    return config;
}

// Flattens the three alternatives of `Values` to one string, so that a single text column can hold
// bits, registers or an exception code. Bits and registers print alike; the function asked in the
// row tells which is meant.
QString valuesText(const Values &values)
{
    if (const auto *code = std::get_if<Exception>(&values))
        return QStringLiteral("exception %1").arg(int(*code));
    QStringList parts;
    if (const auto *bits = std::get_if<std::vector<std::uint8_t>>(&values)) {
        for (const std::uint8_t bit : *bits)
            parts << QString::number(bit);
    } else {
        for (const std::uint16_t reg : std::get<std::vector<std::uint16_t>>(values))
            parts << QString::number(reg);
    }
    return parts.join(u' ');
}

} // namespace

// Each test with a _data twin runs once per row of it, and QFETCH takes the columns by name, so a
// column renamed in one must be renamed in the other.
class TestModbusMap : public QObject
{
    Q_OBJECT

private slots:
    // Three kinds of answer: a positive number is the size of the first whole frame, 0 means that
    // more bytes are needed, and -1 that no further bytes could make this a frame.
    void frameLength_data()
    {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<int>("length");
        const Bytes whole = frame({0x01, 0, 0, 0, 12});
        QTest::newRow("nothing yet") << Bytes{} << 0;
        QTest::newRow("half a header") << Bytes{0, 1, 0} << 0;
        QTest::newRow("whole") << whole << 12;
        QTest::newRow("one byte short") << Bytes(whole.begin(), whole.end() - 1) << 0;
        // Bytes of a second frame must not change the answer: the length is that of the first
        // alone, so a caller can cut it off and ask again about the rest.
        Bytes two = whole;
        two.insert(two.end(), whole.begin(), whole.end());
        QTest::newRow("two in a row: the first") << two << 12;
        QTest::newRow("protocol id 1") << Bytes{0, 1, 0, 1, 0, 6, 1, 1} << -1;
        // Four bytes are enough to see a protocol id other than 0, so the refusal does not wait
        // for the length field.
        QTest::newRow("protocol id told before the length") << Bytes{0, 1, 0x12, 0x34} << -1;
        QTest::newRow("length 0") << Bytes{0, 1, 0, 0, 0, 0} << -1;
        // The smallest length is 2, a unit and a function code.
        QTest::newRow("length 1: a unit and no function") << Bytes{0, 1, 0, 0, 0, 1, 1} << -1;
        // The longest PDU is 253 bytes, and the unit makes 254. This row and the next hold no more
        // than the header's first 6 bytes: a length out of range is refused at once, not after
        // waiting for the bytes it announces.
        QTest::newRow("length 255: past the longest frame") << Bytes{0, 1, 0, 0, 0, 255} << -1;
        QTest::newRow("length 0xFFFF") << Bytes{0, 1, 0, 0, 0xFF, 0xFF} << -1;
    }
    void frameLength()
    {
        QFETCH(Bytes, bytes);
        QFETCH(int, length);
        QCOMPARE(modbus::frameLength(bytes), length);
    }

    // "f a n mask outputs" for an accepted request, "exception N" for the others.
    void readAsk_data()
    {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<QString>("expected");
        // The last two numbers are the mask and outputs of a write, and stay 0 for reads. Twelve
        // coils from 0 reach the last output, 11.
        QTest::newRow("read all coils") << frame({0x01, 0, 0, 0, 12}) << "1 0 12 0 0";
        QTest::newRow("read coils past the outputs") << frame({0x01, 0, 0, 0, 13}) << "exception 2";
        QTest::newRow("read coils from 12") << frame({0x01, 0, 12, 0, 1}) << "exception 2";
        QTest::newRow("read no coils") << frame({0x01, 0, 0, 0, 0}) << "exception 3";
        // 0x07D1 is 2001, one more than a read of coils may ask for, and also past the 12 outputs.
        // Code 3 rather than 2 shows which check comes first.
        QTest::newRow("read 2001 coils: a count before an address")
            << frame({0x01, 0, 0, 0x07, 0xD1}) << "exception 3";
        // frame() counts the length from the PDU it is given, so the frame here is consistent and
        // it is the PDU that has the wrong size for its function.
        QTest::newRow("read coils, PDU one short") << frame({0x01, 0, 0, 0}) << "exception 3";
        QTest::newRow("read coils, PDU one long") << frame({0x01, 0, 0, 0, 1, 9}) << "exception 3";
        // Addresses 0 to 11 are the inputs and 12 is the load error, hence 13 in all.
        QTest::newRow("inputs and the load error") << frame({0x02, 0, 0, 0, 13}) << "2 0 13 0 0";
        QTest::newRow("discrete input 13") << frame({0x02, 0, 13, 0, 1}) << "exception 2";
        // Two status registers, then 12 counters of 4 registers from 2, then the low halves of the
        // same 12 at 2 registers each from 50: 2 + 48 + 24 = 74.
        QTest::newRow("all registers") << frame({0x04, 0, 0, 0, 74}) << "4 0 74 0 0";
        QTest::newRow("register 74") << frame({0x04, 0, 74, 0, 1}) << "exception 2";
        QTest::newRow("126 registers") << frame({0x04, 0, 0, 0, 126}) << "exception 3";
        // In 16 bits 0xFFFF + 2 would come out as 1 and pass for an address inside the map; the
        // sum has to be made in a wider type.
        QTest::newRow("address 0xFFFF + count: no wrap")
            << frame({0x04, 0xFF, 0xFF, 0, 2}) << "exception 2";
        QTest::newRow("holding registers: none") << frame({0x03, 0, 0, 0, 1}) << "exception 1";
        QTest::newRow("write register") << frame({0x06, 0, 0, 0, 1}) << "exception 1";
        QTest::newRow("function 0x2B") << frame({0x2B, 0x0E, 1, 0}) << "exception 1";
        QTest::newRow("function 0x81 (an exception's)") << frame({0x81, 1}) << "exception 1";
        // Switch 3 is bit 3, so mask and outputs are both 8. For a switch turned off, as in the
        // next row, the mask still names the output (1 << 11 = 2048) while outputs stays 0.
        QTest::newRow("switch 3 on") << frame({0x05, 0, 3, 0xFF, 0}) << "5 3 1 8 8";
        QTest::newRow("switch 11 off") << frame({0x05, 0, 11, 0, 0}) << "5 11 1 2048 0";
        // A single coil takes two values only, 0xFF00 for on and 0x0000 for off.
        QTest::newRow("switch with value 0x0001") << frame({0x05, 0, 3, 0, 1}) << "exception 3";
        QTest::newRow("switch 12") << frame({0x05, 0, 12, 0xFF, 0}) << "exception 2";
        // The first coil is the lowest bit of the data. Four coils from 2 give the mask 0b1111 <<
        // 2 = 60, and 0b1101 << 2 = 52 is what they are set to.
        QTest::newRow("set 4 from 2: on off on on")
            << frame({0x0F, 0, 2, 0, 4, 1, 0b1101}) << "15 2 4 60 52";
        // The second data byte carries coils 8 and up: 0x01 and 0x08 join to 0x0801, which is
        // 2049.
        QTest::newRow("set all 12")
            << frame({0x0F, 0, 0, 0, 12, 2, 0x01, 0x08}) << "15 0 12 4095 2049";
        // Four coils fit in one byte, so a count of 2 is refused although two bytes do follow.
        QTest::newRow("set: byte count lies (2 for 4 coils)")
            << frame({0x0F, 0, 0, 0, 4, 2, 0xFF, 0xFF}) << "exception 3";
        QTest::newRow("set: byte count past the frame")
            << frame({0x0F, 0, 0, 0, 12, 2, 0xFF}) << "exception 3";
        QTest::newRow("set: header only") << frame({0x0F, 0, 0, 0}) << "exception 3";
        QTest::newRow("set 0 coils") << frame({0x0F, 0, 0, 0, 0, 0}) << "exception 3";
        // The byte count 2 is right for 13 coils, so the form holds and it is the range that
        // fails: code 2, not 3.
        QTest::newRow("set 13 coils") << frame({0x0F, 0, 0, 0, 13, 2, 0, 0}) << "exception 2";
    }
    void readAsk()
    {
        QFETCH(Bytes, bytes);
        QFETCH(QString, expected);
        const auto asked = modbus::readAsk(bytes);
        QString got;
        if (const auto *code = std::get_if<Exception>(&asked)) {
            got = QStringLiteral("exception %1").arg(int(*code));
        } else {
            // Once the exception is ruled out, std::get cannot throw here.
            const Ask &ask = std::get<Ask>(asked);
            got = QStringLiteral("%1 %2 %3 %4 %5")
                      .arg(ask.function)
                      .arg(ask.address)
                      .arg(ask.count)
                      .arg(ask.mask)
                      .arg(ask.outputs);
        }
        QCOMPARE(got, expected);
    }

    void readValues_data()
    {
        QTest::addColumn<QString>("model"); // "online", "never read", "closed", "new session"
        QTest::addColumn<int>("function");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        QTest::newRow("coils") << "online" << 1 << 0 << 12 << "1 0 0 0 0 0 0 0 0 0 0 1";
        QTest::newRow("inputs and no load error")
            << "online" << 2 << 0 << 13 << "1 0 1 0 0 0 0 0 0 0 0 0 0";
        // 2 is online. The reading is made 7.5 s after kStart and the last reply came 5 ms after
        // it: 7.495 s, cut down to 7.
        QTest::newRow("status online, 7 s since the reply") << "online" << 4 << 0 << 2 << "2 7";
        // Counter n starts at 2 + 4n in this block, so counter 2 is at 10. Its low half is at 50 +
        // 2n, which is 54 in the next row.
        QTest::newRow("counter 2 in 64 bits, high word first")
            << "online" << 4 << 10 << 4 << "0 1 3 5";
        QTest::newRow("counter 2 low 32 bits") << "online" << 4 << 54 << 2 << "3 5";
        // A counter that the device is not configured to read is an address that does not exist
        // (2), unlike one whose value is missing for now (11).
        QTest::newRow("counter 3 is not read by this device")
            << "online" << 4 << 14 << 4 << "exception 2";
        // Registers 0 and 1 could be served, but the third belongs to counter 0. One register that
        // can't be answered refuses the whole read.
        QTest::newRow("status and counter 0 (not read)")
            << "online" << 4 << 0 << 3 << "exception 2";
        // With no reply yet there is no age to tell, and 65535 stands in its place. The status
        // registers answer in any state of the connection, so that a client can learn why the
        // others don't.
        QTest::newRow("connecting: status served") << "never read" << 4 << 0 << 2 << "1 65535";
        QTest::newRow("connecting: coils not") << "never read" << 1 << 0 << 1 << "exception 11";
        QTest::newRow("closed: inputs not served as last read")
            << "closed" << 2 << 0 << 1 << "exception 11";
        QTest::newRow("closed: counter not") << "closed" << 4 << 54 << 2 << "exception 11";
        // closed() after a session that was up leaves the status at 5, the value that outcomes()
        // ties to DeviceState::Unreachable.
        QTest::newRow("closed: status") << "closed" << 4 << 0 << 1 << "5";
        // Being connected again is not enough: each kind of value needs a reply from the current
        // session. Bit 11 of the new 0x800 is served, while the inputs read before the break are
        // not.
        QTest::newRow("new session, outputs read, inputs not yet: outputs")
            << "new session" << 1 << 11 << 1 << "1";
        QTest::newRow("new session, inputs not yet")
            << "new session" << 2 << 0 << 1 << "exception 11";
    }
    void readValues()
    {
        QFETCH(QString, model);
        QFETCH(int, function);
        QFETCH(int, address);
        QFETCH(int, count);
        QFETCH(QString, expected);
        DeviceModel device;
        if (model == u"never read") {
            // Opening without connecting leaves the device in the state that the rows call
            // connecting, with nothing read.
            device.opening(kStart);
        } else {
            feedOnline(device);
            if (model == u"closed")
                device.closed(kStart + 6000, "reset", false);
            if (model == u"new session") {
                device.closed(kStart + 6000, "reset", false);
                device.opening(kStart + 7000);
                device.connected(kStart + 7000);
                // Only the outputs are asked for again, so the inputs of feedOnline() are left
                // over from the session before.
                device.requestSent(readAllOutputs(""), kStart + 8000);
                device.replied(maskReply(Reply::Kind::AllOutputs, 0x800), kStart + 9000);
            }
        }
        const Ask ask{.function = std::uint8_t(function),
                      .address = std::uint16_t(address),
                      .count = std::uint16_t(count)};
        QCOMPARE(valuesText(modbus::readValues(ask, device, deviceConfig(), kStart + 7'500'000)),
                 expected);
    }

    void writeRequest_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("up");
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("outputs");
        QTest::addColumn<QString>("expected");
        // A mask with a single bit becomes a request for that one output, its number taken from
        // the bit: 0x008 is output 3, 0x800 is output 11.
        QTest::newRow("one on") << true << false << true << 0x008 << 0x008
                                << "GET /outputaccess3?PW=pw&State=ON&";
        QTest::newRow("one off") << true << false << true << 0x800 << 0
                                 << "GET /outputaccess11?PW=pw&State=OFF&";
        // The state of all twelve goes as four hex digits, bit n for output n.
        QTest::newRow("all twelve")
            << true << false << true << 0xFFF << 0x0F0 << "GET /outputaccess?PW=pw&State=00F0&";
        // The device has a command for one output or for all of them, so the ten not asked about
        // are filled in from the last reading: (0x801 & ~0x006) | 0x002 = 0x803. Without that,
        // switching two outputs would turn off 0 and 11.
        QTest::newRow("two of them: the rest as read (0x801)")
            << true << false << true << 0x006 << 0x002 << "GET /outputaccess?PW=pw&State=0803&";
        // A write that is forbidden, for the listener's clients or for this device, answers as a
        // function that does not exist (1). A device that is merely away answers 11.
        QTest::newRow("writes not allowed")
            << false << false << true << 0x008 << 0x008 << "exception 1";
        QTest::newRow("read-only device")
            << true << true << true << 0x008 << 0x008 << "exception 1";
        QTest::newRow("device not up")
            << true << false << false << 0x008 << 0x008 << "exception 11";
    }
    void writeRequest()
    {
        QFETCH(bool, writable);
        QFETCH(bool, readOnly);
        QFETCH(bool, up);
        QFETCH(int, mask);
        QFETCH(int, outputs);
        QFETCH(QString, expected);
        DeviceModel device;
        // Leaves the outputs at 0x801, the reading that the row with two outputs builds on.
        feedOnline(device);
        if (!up)
            device.closed(kStart + 6000, "reset", false);
        DeviceConfig config = deviceConfig();
        config.readOnly = readOnly;
        // The function is the same in each row, even where one bit is set, so the choice between
        // the two kinds of request is seen to go by the mask.
        const Ask ask{.function = WriteMultipleCoils, .mask = mask, .outputs = outputs};
        const auto request = modbus::writeRequest(ask, device, config, writable);
        const QString got =
            std::holds_alternative<Exception>(request)
                ? QStringLiteral("exception %1").arg(int(std::get<Exception>(request)))
                : QString::fromStdString(std::get<Request>(request).wire);
        QCOMPARE(got, expected);
    }

    // The configuration's new keys: "" for a file taken (then `listenOf` tells where each
    // device is served), else the end of the error, FILE:LINE:COLUMN first.
    void configuration_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        const QByteArray modbus = "[modbus]\nlisten = [\"127.0.0.1:1502\", \"127.0.0.1:1503\"]\n";
        const auto device = [](const char *name, const QByteArray &more) {
            return "[[device]]\nname = \"" + QByteArray(name) + "\"\nhost = \"h\"\n" + more;
        };
        // A device without modbus_listen is served on the first address listed. The same unit may
        // be used twice as long as the listeners differ.
        QTest::newRow("two listeners, a unit each")
            << modbus + device("a", "modbus_unit = 1\n") +
                   device("b", "modbus_unit = 1\nmodbus_listen = \"127.0.0.1:1503\"\n")
            << "a 1 127.0.0.1:1502, b 1 127.0.0.1:1503";
        QTest::newRow("one address as a string")
            << "[modbus]\nlisten = \"127.0.0.1:1502\"\n" + device("a", "modbus_unit = 247\n")
            << "a 247 127.0.0.1:1502";
        // Column 15 is the value, not the key: "modbus_unit = " is 14 characters long.
        QTest::newRow("a unit twice on one listener")
            << modbus + device("a", "modbus_unit = 7\n") + device("b", "modbus_unit = 7\n")
            << ":10:15: Modbus unit 7 on 127.0.0.1:1502 is device 'a''s already";
        QTest::newRow("unit 0") << modbus + device("a", "modbus_unit = 0\n")
                                << ":6:15: 'modbus_unit' must be from 1 to 247, not 0";
        QTest::newRow("unit 248") << modbus + device("a", "modbus_unit = 248\n")
                                  << ":6:15: 'modbus_unit' must be from 1 to 247, not 248";
        QTest::newRow("a unit and no [modbus]")
            << device("a", "modbus_unit = 1\n") << ":4:15: 'modbus_unit' needs a [modbus] table";
        QTest::newRow("a listener not listed")
            << modbus + device("a", "modbus_unit = 1\nmodbus_listen = \"127.0.0.1:9\"\n")
            << ":7:17: 'modbus_listen' must be one of [modbus] 'listen'";
        QTest::newRow("listen on a name") << QByteArray("[modbus]\nlisten = [\"localhost:1502\"]\n")
                                          << ":2:11: 'listen' must be \"ADDRESS:PORT\"";
        QTest::newRow("listen twice")
            << QByteArray("[modbus]\nlisten = [\"127.0.0.1:1\", \"127.0.0.1:1\"]\n")
            << ":2:26: '127.0.0.1:1' is listed twice";
        QTest::newRow("unknown key in [modbus]") << QByteArray("[modbus]\nwriteable = true\n")
                                                 << ":2:1: unknown key 'writeable' in [modbus]";
        QTest::newRow("sparkplug without a node id")
            << QByteArray("[sparkplug]\ngroup_id = \"g\"\n")
            << ":1:1: [sparkplug] needs a 'edge_node_id'";
        QTest::newRow("sparkplug beside a standby")
            << QByteArray("[standby]\n[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"n\"\n")
            << ":2:1: [sparkplug] does not go with [standby]";
        // Only the beginning of the message is given, as errors are compared by how they start.
        QTest::newRow("sparkplug id with a slash")
            << QByteArray("[sparkplug]\ngroup_id = \"a/b\"\nedge_node_id = \"n\"\n")
            << ":2:12: 'group_id' must be 1 to 64 of";
    }
    void configuration()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("k.toml")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        // Closing writes out what QFile still buffers; loadConfig opens the file by its name and
        // would otherwise find it short or empty.
        file.close();
        QString got;
        try {
            const BridgeConfig config = loadConfig(file.fileName(), {});
            QStringList served;
            for (const DeviceConfig &device : config.devices)
                served << QStringLiteral("%1 %2 %3")
                              .arg(device.name)
                              .arg(device.modbusUnit)
                              .arg(device.modbusListen);
            got = served.join(QStringLiteral(", "));
        } catch (const ConfigError &error) {
            got = QString::fromUtf8(error.what());
            // The path is that of a temporary directory and differs from run to run. It is checked
            // here and then cut off, so that the rows can begin at ":LINE:COLUMN".
            QVERIFY2(got.startsWith(file.fileName() + u':'), qPrintable(got));
            got = got.mid(file.fileName().size());
            QVERIFY2(got.startsWith(expected), qPrintable(got));
            return;
        }
        QCOMPARE(got, expected);
    }

    // The result of a command as a client sees it: no exception when done, one code when the
    // device answered but its outputs are not as asked, and another when the command did not get
    // through.
    void outcomes()
    {
        QCOMPARE(resultException(CommandResult::Outcome::Done), std::nullopt);
        QCOMPARE(resultException(CommandResult::Outcome::Discrepancy), DeviceFailure);
        QCOMPARE(resultException(CommandResult::Outcome::Timeout), TargetFailed);
        QCOMPARE(resultException(CommandResult::Outcome::Offline), TargetFailed);
        QCOMPARE(resultException(CommandResult::Outcome::Refused), TargetFailed);
        QCOMPARE(statusValue(DeviceState::Closed), 0);
        QCOMPARE(statusValue(DeviceState::Unreachable), 5);
    }
};

// No application object is made: the model, the map and the configuration are called directly,
// with no event loop.
QTEST_APPLESS_MAIN(TestModbusMap)
#include "tst_modbusmap.moc"
