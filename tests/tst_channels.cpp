// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "channels.h"

#include <QTest>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

using namespace karvex;

// Lets the optional be a column type for addColumn and QFETCH. The macro has to stand outside any
// namespace and before those uses.
Q_DECLARE_METATYPE(std::optional<std::int32_t>)

namespace {

// The channels a mask sets, as channelSet sees them, over every channel of the table.
QList<int> setChannels(std::int32_t mask)
{
    // The loop runs to kChannelCount and not to channelCount(), so the result does not depend on
    // max_io. Channels come out in ascending order, which the expected lists must follow.
    QList<int> channels;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (channelSet(mask, i))
            channels.append(static_cast<int>(i));
    }
    return channels;
}

// Both ends are included, so range(0, 11) has twelve entries; a from above to gives an empty list.
QList<int> range(int from, int to)
{
    QList<int> channels;
    for (int i = from; i <= to; ++i)
        channels.append(i);
    return channels;
}

} // namespace

// Checks the two directions between a mask and its hexadecimal text, hex_value and mask_text,
// first apart and then as a round trip, with setChannels turning a mask into channel numbers.
// Channel n is bit n, so "040" is 64 and sets channel 6. Only the last test changes shared state,
// max_io, and it puts the old value back.
class tst_Channels : public QObject
{
    Q_OBJECT

private slots:
    void hexValue_data();
    void hexValue();
    void hexValueSetsChannels_data();
    void hexValueSetsChannels();
    void maskText_data();
    void maskText();
    void maskTextReadsBack();
    void channelsOutsideTheTable();
};

void tst_Channels::hexValue_data()
{
    QTest::addColumn<QByteArray>("text");
    // An optional without a value stands for text that is not a number, which keeps it apart from
    // a valid 0.
    QTest::addColumn<std::optional<std::int32_t>>("expected");

    using V = std::optional<std::int32_t>;
    QTest::newRow("upper case") << QByteArray("FFF") << V(4095);
    QTest::newRow("lower case") << QByteArray("fff") << V(4095);
    QTest::newRow("mixed case") << QByteArray("aBc") << V(0xABC);
    QTest::newRow("every digit") << QByteArray("01234567") << V(0x01234567);
    QTest::newRow("every letter") << QByteArray("ABCDEF") << V(0xABCDEF);
    QTest::newRow("zero") << QByteArray("0") << V(0);
    // Empty text is the number 0 and not a failure.
    QTest::newRow("empty") << QByteArray("") << V(0);
    QTest::newRow("leading zeros") << QByteArray("00A") << V(10);
    // The 32 bits are taken as two's complement, so eight digits can give a negative mask.
    QTest::newRow("eight digits, top bit set")
        << QByteArray("80000000") << V(std::numeric_limits<std::int32_t>::min());
    QTest::newRow("eight digits, all set") << QByteArray("FFFFFFFF") << V(-1);
    QTest::newRow("largest positive")
        << QByteArray("7fffffff") << V(std::numeric_limits<std::int32_t>::max());
    // More than eight digits keep the lowest eight, with no shift past 32 bits.
    QTest::newRow("nine digits") << QByteArray("123456789") << V(0x23456789);
    QTest::newRow("nine digits, high one dropped") << QByteArray("1FFFFFFFF") << V(-1);
    QTest::newRow("twelve digits, zero padded") << QByteArray("000000000001") << V(1);
    QTest::newRow("a thousand digits") << QByteArray(1000, 'f') << V(-1);
    // The last eight digits are FFFFF800, which as a signed value is -2048. The bit_cast keeps the
    // bits of a constant too large for a positive int32_t.
    QTest::newRow("a thousand digits ending 800")
        << QByteArray(997, 'F') + "800" << V(std::bit_cast<std::int32_t>(0xFFFFF800u));

    // Anything but 0-9, A-F, a-f makes the whole text not a number.
    QTest::newRow("letter past F") << QByteArray("12G") << V();
    QTest::newRow("lower letter past f") << QByteArray("g") << V();
    QTest::newRow("0x prefix") << QByteArray("0x1") << V();
    QTest::newRow("minus sign") << QByteArray("-1") << V();
    QTest::newRow("leading blank") << QByteArray(" 1") << V();
    QTest::newRow("trailing blank") << QByteArray("1 ") << V();
    QTest::newRow("character between 9 and A") << QByteArray("1:") << V();
    QTest::newRow("character just before 0") << QByteArray("/") << V();
    // An octal escape takes at most three digits, so this is '1', a zero byte and '2'. The length
    // must be given, or the QByteArray would end at the zero byte.
    QTest::newRow("zero byte") << QByteArray("1\0002", 3) << V();
    // Where char is signed this byte is negative, so a comparison or table lookup on the plain
    // char has to allow for that.
    QTest::newRow("byte above 127") << QByteArray("1\xff") << V();
    QTest::newRow("Latin-1 letter") << QByteArray("\xc4") << V();
    // The characters are checked to the end, even when more digits have come than the result can
    // hold.
    QTest::newRow("bad character after nine digits") << QByteArray("123456789Z") << V();
}

void tst_Channels::hexValue()
{
    QFETCH(QByteArray, text);
    QFETCH(std::optional<std::int32_t>, expected);
    // The view is given its size, so the row with a zero byte reaches hex_value in full.
    const auto value = hex_value(std::string_view(text.constData(), std::size_t(text.size())));
    QCOMPARE(value.has_value(), expected.has_value());
    // The comparison above has already established that value holds a number whenever expected
    // does.
    if (expected)
        QCOMPARE(*value, *expected);
}

void tst_Channels::hexValueSetsChannels_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<int>>("channels");

    QTest::newRow("fff") << QByteArray("fff") << range(0, 11);
    QTest::newRow("800") << QByteArray("800") << QList<int>{11};
    QTest::newRow("040") << QByteArray("040") << QList<int>{6};
    // A is binary 1010, hence channels 1 and 3.
    QTest::newRow("00A") << QByteArray("00A") << QList<int>{1, 3};
    QTest::newRow("F0F") << QByteArray("F0F") << QList<int>{0, 1, 2, 3, 8, 9, 10, 11};
    QTest::newRow("0") << QByteArray("0") << QList<int>{};
    QTest::newRow("empty") << QByteArray("") << QList<int>{};
    // Bits above channel 11 are never looked at.
    QTest::newRow("FFFFFF") << QByteArray("FFFFFF") << range(0, 11);
    QTest::newRow("1000, only bit 12") << QByteArray("1000") << QList<int>{};
    QTest::newRow("FFFFFFFF, negative") << QByteArray("FFFFFFFF") << range(0, 11);
}

void tst_Channels::hexValueSetsChannels()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<int>, channels);
    const auto mask = hex_value(text.toStdString());
    // Asks whether there is a number at all; a mask of 0 passes, as the rows "0" and "empty" need.
    QVERIFY(mask);
    QCOMPARE(setChannels(*mask), channels);
}

void tst_Channels::maskText_data()
{
    QTest::addColumn<std::int32_t>("mask");
    QTest::addColumn<QByteArray>("expected");

    // The text has at least three digits, padded with zeros.
    QTest::newRow("channel 0") << io_mask[0] << QByteArray("001");
    QTest::newRow("channel 4") << io_mask[4] << QByteArray("010");
    QTest::newRow("channel 6") << io_mask[6] << QByteArray("040");
    QTest::newRow("channel 11") << io_mask[11] << QByteArray("800");
    QTest::newRow("no channel") << std::int32_t{0} << QByteArray("000");
    QTest::newRow("all channels") << std::int32_t{0xFFF} << QByteArray("FFF");
    QTest::newRow("upper case letters") << std::int32_t{0xABC} << QByteArray("ABC");
    // Three digits is a minimum width: a larger mask gets longer and is not cut.
    QTest::newRow("four digits") << std::int32_t{0x1000} << QByteArray("1000");
    QTest::newRow("largest") << std::numeric_limits<std::int32_t>::max() << QByteArray("7FFFFFFF");
    // A negative mask is written as its 32 bits, with no minus sign.
    QTest::newRow("negative") << std::int32_t{-1} << QByteArray("FFFFFFFF");
}

void tst_Channels::maskText()
{
    QFETCH(std::int32_t, mask);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(mask_text(mask)), expected);
}

void tst_Channels::maskTextReadsBack()
{
    // The go-round writes one channel's mask; the device reads it the way hex_value does.
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const auto back = hex_value(mask_text(io_mask[i]));
        QVERIFY(back);
        QCOMPARE(*back, io_mask[i]);
        // Checks that the text selects this one channel and no other, beyond the equal number
        // above.
        QCOMPARE(setChannels(*back), QList<int>{int(i)});
    }
    // The last two values have the top bit set and need eight digits, so they show that the sign
    // survives the round trip.
    for (const std::int32_t mask : {0, 0xFFF, 0x5A5, std::numeric_limits<std::int32_t>::min(), -1})
        QCOMPARE(hex_value(mask_text(mask)), std::optional<std::int32_t>(mask));
}

void tst_Channels::channelsOutsideTheTable()
{
    // -1 has every bit set, so only the check of the index can make the answer false.
    // kChannelCount is the first index outside the table.
    QVERIFY(!channelSet(-1, kChannelCount));
    QVERIFY(!channelSet(-1, 1000));

    // Every loop over the channels stays inside the table, whatever max_io holds.
    const std::uint8_t saved = max_io;
    // max_io is the highest channel number and not a count, so 11 means twelve channels.
    max_io = 11;
    QCOMPARE(channelCount(), std::size_t{12});
    max_io = 3;
    QCOMPARE(channelCount(), std::size_t{4});
    // The count is capped at the size of the table. The added one must not be computed in eight
    // bits, where 255 + 1 would be 0.
    max_io = 255;
    QCOMPARE(channelCount(), kChannelCount);
    // channelCount() reads this global at the time of the call, so a value left behind would reach
    // later callers.
    max_io = saved;
}

// No application object is created, so these tests cannot use anything that needs one, such as an
// event loop.
QTEST_APPLESS_MAIN(tst_Channels)
#include "tst_channels.moc"
