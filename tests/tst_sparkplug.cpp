// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The Sparkplug B side as tables: payloads encoded and decoded (bytes no peer should send
// included), a device's birth and changes as metrics, DCMD metrics as the device's requests.
#include "model_support.h"
#include "sparkplugnode.h"

#include <QTest>

using namespace karvex;
using namespace karvex::bridge;
using modeltest::maskReply;
using namespace karvex::bridge::sparkplug;

namespace {

// Checks the Sparkplug code without a broker or an event loop, by calling its functions on values
// built here. Payloads go through encode and decode, a DeviceModel fed a short made-up session
// supplies the birth and change metrics, and single metrics are turned into device requests. Model
// times are in microseconds while metric timestamps are in milliseconds, so kStart comes out as
// 1700000000000. Aliases count up from kBase: inputs at 0 to 11, outputs from 12, the mask at 24,
// counters from 25, then 37 and 38.
constexpr qint64 kStart = 1'700'000'000'000'000;
constexpr std::uint64_t kBase = 128;

QString valueText(const Metric &metric)
{
    // The value is a variant, so its held type decides the text; a metric that holds none of the
    // three types reads "null", which keeps an unread channel apart from false or 0.
    if (const bool *lit = std::get_if<bool>(&metric.value))
        return *lit ? QStringLiteral("true") : QStringLiteral("false");
    if (const auto *number = std::get_if<std::uint64_t>(&metric.value))
        return QString::number(*number);
    if (const auto *text = std::get_if<std::string>(&metric.value))
        return QString::fromStdString(*text);
    return QStringLiteral("null");
}

} // namespace

class TestSparkplug : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip()
    {
        // Between them the metrics leave out the alias, the name and the value once each, and
        // carry the largest 64-bit number, so a field that is lost or filled with a default on the
        // way fails the comparison.
        const Payload payload{1700000000123,
                              255,
                              {{"bdSeq", std::nullopt, 1, Int64, std::uint64_t(77)},
                               {"Outputs/Mask", 152, 2, UInt32, std::uint64_t(0xFFF)},
                               {"Counters/0", 153, 3, UInt64, ~std::uint64_t(0)},
                               {"Status", 154, 4, String, std::string("online")},
                               {{}, 155, 5, Boolean, true},
                               {"Inputs/0", 156, 6, Boolean, {}}}};
        QCOMPARE(decode(encode(payload)), payload);
        // Field numbers as the schema gives them: timestamp 1 (varint), metrics 2, seq 3.
        const QByteArray bytes = encode({5, 1, {}});
        // A round trip alone would pass if both directions agreed on a wrong field number, so the
        // bytes are checked too. A tag is the field number times 8 plus the wire type: 08 is field
        // 1 and 18 is field 3, both varints. No metrics means no field 2 at all.
        QCOMPARE(bytes.toHex(), QByteArray("0805"
                                           "1801"));
    }

    void hostile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("empty: a payload with nothing set") << QByteArray() << true;
        QTest::newRow("a text") << QByteArray("{\"metrics\":[]}") << false;
        // The top bit of ff promises another byte, and none follows.
        QTest::newRow("truncated varint") << QByteArray::fromHex("08ff") << false;
        // 12 is field 2 with a length, and ff01 gives that length as 255 with no bytes behind it.
        QTest::newRow("metrics field with a length past the end")
            << QByteArray::fromHex("12ff01") << false;
        // 1a is field 3 with wire type 2, where a varint is expected.
        QTest::newRow("seq as a length-delimited field") << QByteArray::fromHex("1a0100") << false;
        QTest::newRow("field 0") << QByteArray::fromHex("0001") << false;
        QTest::newRow("end group with no start") << QByteArray::fromHex("0c") << false;
        // 48 is field 9 as a varint: well formed, so it is skipped and does not fail the payload.
        QTest::newRow("unknown field 9, skipped") << QByteArray::fromHex("4801") << true;
        // Inside the metric, 65 is field 12 with four bytes of data, so the metric is well formed
        // although the tests use no float elsewhere.
        QTest::newRow("metric with a float value") << QByteArray::fromHex("1205650000803f") << true;
        QTest::newRow("too large") << QByteArray(kMaxDecoded + 1, '\0') << false;
    }
    void hostile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, decodes);
        QCOMPARE(decode(bytes).has_value(), decodes);
    }

    void birth()
    {
        DeviceModel model;
        model.opening(kStart);
        model.connected(kStart);
        // The model is taken through the steps of a session in order: opening, connected, request,
        // then the reply to it.
        model.requestSent(readAllOutputs(""), kStart);
        // 0x021 lights outputs 0 and 5, which is the mask value 33 expected below.
        model.replied(maskReply(Reply::Kind::AllOutputs, 0x021), kStart + 2000);
        DeviceConfig config;
        config.counters = {3};
        QStringList got;
        for (const Metric &metric : birthMetrics(model, config, kBase))
            got << QStringLiteral("%1#%2=%3")
                       .arg(QString::fromStdString(metric.name))
                       .arg(*metric.alias - kBase)
                       .arg(valueText(metric));
        // Inputs never read are null, not false; counter 3 only, not yet read.
        QCOMPARE(got.mid(0, 2), QStringList({"Inputs/0#0=null", "Inputs/1#1=null"}));
        QCOMPARE(got.mid(12, 2), QStringList({"Outputs/0#12=true", "Outputs/1#13=false"}));
        // An alias follows from the kind and channel, not from the place in the list: Counters/3
        // is entry 25 here but keeps alias 25 + 3 = 28, though the other counters are left out.
        QCOMPARE(got.mid(24), QStringList({"Outputs/Mask#24=33", "Counters/3#28=null",
                                           "Load Error#37=null", "Status#38=online"}));
    }

    void changes()
    {
        DeviceModel model;
        model.opening(kStart);
        model.connected(kStart);
        model.requestSent(readAllOutputs(""), kStart);
        model.replied(maskReply(Reply::Kind::AllOutputs, 0x021), kStart + 2000);
        const Change output{{ChannelKind::Output, 5}, 1, true, kStart + 2'500'000, kStart};
        std::vector<Metric> metrics = changeMetrics(model, output, kBase);
        // One output change yields two metrics, the channel itself and the mask that contains it.
        QCOMPARE(metrics.size(), 2u);
        // Output 5 has alias 12 + 5 = 17, and 2500000 microseconds after kStart become 2500 ms.
        // The name stays unset, as the alias identifies the metric.
        QCOMPARE(metrics[0], (Metric{{}, kBase + 17, 1'700'000'002'500, Boolean, true}));
        QCOMPARE(metrics[1],
                 (Metric{{}, kBase + 24, 1'700'000'002'500, UInt32, std::uint64_t(0x21)}));
        // Counter 11 was never read in this model, so its change carries a null value.
        const Change text{{ChannelKind::Counter, 11}, 0, false, kStart, 0};
        QCOMPARE(changeMetrics(model, text, kBase).front().value, (Metric{}.value));
    }

    void commands_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("alias");  // -1: none
        QTest::addColumn<QString>("value"); // "true", "false", a number, or "text"
        QTest::addColumn<QString>("wire");  // "" for none
        QTest::newRow("output by name") << "Outputs/5" << qint64(-1) << "true"
                                        << "GET /outputaccess5?PW=pw&State=ON&";
        // Alias offset 23 is 12 + 11, so this is output 11.
        QTest::newRow("output by alias") << "" << qint64(kBase + 23) << "false"
                                         << "GET /outputaccess11?PW=pw&State=OFF&";
        // 2561 is 0xA01, written as four hex digits.
        QTest::newRow("mask") << "Outputs/Mask" << qint64(-1) << "2561"
                              << "GET /outputaccess?PW=pw&State=0A01&";
        // 4096 is 0x1000, the first bit past channel 11; the command is refused whole, not cut to
        // 12 bits.
        QTest::newRow("mask past 12 bits") << "Outputs/Mask" << qint64(-1) << "4096"
                                           << "";
        QTest::newRow("output as a number") << "Outputs/5" << qint64(-1) << "1"
                                            << "";
        QTest::newRow("an input") << "Inputs/5" << qint64(-1) << "true"
                                  << "";
        // Offset 12 would be output 0, but 64 further on lies outside this device's aliases.
        QTest::newRow("another device's alias") << "" << qint64(kBase + 64 + 12) << "true"
                                                << "";
        QTest::newRow("Outputs/12") << "Outputs/12" << qint64(-1) << "true"
                                    << "";
        QTest::newRow("status") << "Status" << qint64(-1) << "text"
                                << "";
    }
    void commands()
    {
        QFETCH(QString, name);
        QFETCH(qint64, alias);
        QFETCH(QString, value);
        QFETCH(QString, wire);
        Metric metric;
        metric.name = name.toStdString();
        // A row gives a name or an alias; an alias of -1 stays unset instead of becoming a huge
        // unsigned number.
        if (alias >= 0)
            metric.alias = std::uint64_t(alias);
        if (value == u"true" || value == u"false")
            metric.value = value == u"true";
        else if (value == u"text")
            metric.value = std::string("x");
        else
            metric.value = value.toULongLong();
        DeviceConfig config;
        config.password = "pw";
        const auto request = commandRequest(metric, config, kBase);
        // No request compares as an empty text, which is what the rows for refused commands hold.
        QCOMPARE(request ? QString::fromStdString(request->wire) : QString(), wire);
    }
};

QTEST_APPLESS_MAIN(TestSparkplug)
#include "tst_sparkplug.moc"
