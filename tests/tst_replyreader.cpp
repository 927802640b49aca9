// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "replyreader.h"

#include <QTest>

#include <string>
#include <string_view>

using namespace karvex;

// Makes Reply::Kind a type that QVariant can carry, so it can be a column in the data tables
// below. The macro specialises a Qt template, so it has to stand at global scope rather than
// inside a namespace.
Q_DECLARE_METATYPE(Reply::Kind)

namespace {

// Takes the length from size() and not from a search for a terminator, so zero bytes inside the
// text stay part of the view. The view borrows the array's memory: the array has to live at least
// as long as whatever still reads the view.
std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), std::size_t(bytes.size())};
}

// Copies with an explicit length, because a view need not end in a zero byte and may hold some in
// the middle. Without the length the constructor would stop at the first zero and the pieces
// compared below would come out short.
QByteArray bytes(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace

// Covers the way of received bytes: ReplyFramer joins reads into texts, splitReplies cuts a text
// into pieces, parseReply reads one piece, and readReplies combines the last two; reportForm
// writes bytes as printable text. Qt Test pairs slots by name and runs each slot once for every
// row of the one with the same name plus _data, so rename both together. Rows share no state: the
// framer tests make their own ReplyFramer.
class tst_ReplyReader : public QObject
{
    Q_OBJECT

private slots:
    void parseFields_data();
    void parseFields();
    void parseKinds_data();
    void parseKinds();
    void split_data();
    void split();
    void readRepliesGivesEachPieceWithItsReply();
    void reportForm_data();
    void reportForm();
    void reportFormPrefix_data();
    void reportFormPrefix();
    void framer_data();
    void framer();
    void framerKeepsNoMoreThanItsLimit();
};

// Where the name and the value are cut from a text; the terminator is never part of the value.
void tst_ReplyReader::parseFields_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Reply::Kind>("kind");
    QTest::addColumn<QByteArray>("value");

    using K = Reply::Kind;
    // The length 13 counts the twelve visible characters and the zero byte. Without it the array
    // would end at "3", and the row would turn into the one without a terminator.
    QTest::newRow("value before the terminator")
        << QByteArray("counter1;123\0", 13) << K::Counter << QByteArray("123");
    QTest::newRow("terminator of any value")
        << QByteArray("counter1;123x") << K::Counter << QByteArray("123");
    // The last byte is taken off whatever it is, so a text that arrives without a terminator pays
    // with a real character: "123" becomes "12".
    QTest::newRow("no terminator loses a value character")
        << QByteArray("counter1;123") << K::Counter << QByteArray("12");
    QTest::newRow("value upper-cased")
        << QByteArray("counter1;abc\n") << K::Counter << QByteArray("ABC");
    QTest::newRow("; last-but-one: empty value")
        << QByteArray("counter1;\0", 10) << K::Counter << QByteArray();
    // Here the separator is itself the last byte, so there is nothing after it to take off. The
    // name still counts and the kind stays Counter.
    QTest::newRow("; last: empty value") << QByteArray("counter1;") << K::Counter << QByteArray();
    QTest::newRow("value holds control bytes")
        << QByteArray("counter1;1\r\n") << K::Counter << QByteArray("1\r");
    QTest::newRow("leading fields ignored")
        << QByteArray("10.0.0.5;counter1;7!") << K::Counter << QByteArray("7");
    QTest::newRow("five ;") << QByteArray("a;b;c;d;counter1;5!") << K::Counter << QByteArray("5");
    // Fields count from the end: the value follows the last ; and the name lies between the last
    // two. In this row "counter1" and "5!" are used and the seven fields before them have no
    // effect.
    QTest::newRow("more than five ; takes the last two")
        << QByteArray("a;b;c;d;e;f;g;counter1;5!") << K::Counter << QByteArray("5");
    QTest::newRow("empty leading fields")
        << QByteArray(";;;counter1;5!") << K::Counter << QByteArray("5");

    // From here on there is no name to read, either because no ; exists or because nothing stands
    // before the last one. "counter1;;5!" has the fields "counter1", "" and "5!", so its name is
    // the empty middle one. The value is expected to stay empty too, even where a "5" was there to
    // take.
    QTest::newRow("no ;") << QByteArray("counter15!") << K::None << QByteArray();
    QTest::newRow("empty name, single ;") << QByteArray(";counter!") << K::None << QByteArray();
    QTest::newRow("empty name between ;") << QByteArray("counter1;;5!") << K::None << QByteArray();
    QTest::newRow("only ;") << QByteArray(";") << K::None << QByteArray();
    QTest::newRow("one byte") << QByteArray("c") << K::None << QByteArray();
    QTest::newRow("empty text") << QByteArray() << K::None << QByteArray();
}

void tst_ReplyReader::parseFields()
{
    QFETCH(QByteArray, text);
    QFETCH(Reply::Kind, kind);
    QFETCH(QByteArray, value);
    const Reply reply = parseReply(view(text));
    QCOMPARE(reply.kind, kind);
    // An expected value of QByteArray() is null while the converted string is merely empty;
    // QByteArray compares the two as equal, so the rows need not tell them apart.
    QCOMPARE(QByteArray::fromStdString(reply.value), value);
}

// The row chosen by the name, and what it addresses. Names that address nothing that exists
// still come out here; the window's lookup then finds no control.
void tst_ReplyReader::parseKinds_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Reply::Kind>("kind");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("lit");

    using K = Reply::Kind;
    QTest::newRow("counter, one digit")
        << QByteArray("counter3;1!") << K::Counter << 3 << 0 << false;
    QTest::newRow("counter, two digits")
        << QByteArray("counter11;1!") << K::Counter << 11 << 0 << false;
    // Only the first letter and the length before the digits matter: the channel is read from the
    // eighth character on, here "7".
    QTest::newRow("counter, any name of length 8")
        << QByteArray("cxxxxxx7;1!") << K::Counter << 7 << 0 << false;
    // An unusable channel gives -1 but leaves the kind at Counter. Code that uses a reply
    // therefore has to check the channel as well as the kind.
    QTest::newRow("counter, three digits use two")
        << QByteArray("counter123;1!") << K::Counter << -1 << 0 << false;
    QTest::newRow("counter, no digit")
        << QByteArray("counter;1!") << K::Counter << -1 << 0 << false;
    QTest::newRow("counter, short name") << QByteArray("c;1!") << K::Counter << -1 << 0 << false;
    QTest::newRow("load error") << QByteArray("error;x!") << K::LoadError << -1 << 0 << false;
    QTest::newRow("load error, bare e") << QByteArray("e;!") << K::LoadError << -1 << 0 << false;
    QTest::newRow("all inputs") << QByteArray("input;F0F!") << K::AllInputs << -1 << 0xF0F << false;
    // An empty value reads as the number 0 and the kind stays, whereas a value with a character
    // that is not a hex digit, as in the next row, turns the whole reply into None.
    QTest::newRow("all inputs, empty value")
        << QByteArray("input;!") << K::AllInputs << -1 << 0 << false;
    QTest::newRow("all inputs, not a number")
        << QByteArray("input;F0G!") << K::None << -1 << 0 << false;
    QTest::newRow("all inputs, value ON is no number")
        << QByteArray("input;on!") << K::None << -1 << 0 << false;
    // The value is upper-cased before it is compared, so "on", "On" and "ON" all light the input.
    QTest::newRow("one input on") << QByteArray("input5;on!") << K::OneInput << 5 << 0 << true;
    QTest::newRow("one input On") << QByteArray("input5;On!") << K::OneInput << 5 << 0 << true;
    QTest::newRow("one input off") << QByteArray("input5;off!") << K::OneInput << 5 << 0 << false;
    // The comparison is exact: the terminator goes but the blank stays, and "ON " is not "ON". It
    // counts as off and not as an error, so the kind remains OneInput.
    QTest::newRow("one input, ON with a blank")
        << QByteArray("input5;ON !") << K::OneInput << 5 << 0 << false;
    QTest::newRow("one input, two digits")
        << QByteArray("input11;ON!") << K::OneInput << 11 << 0 << true;
    // The value is judged apart from the channel: lit is true although the channel is -1.
    QTest::newRow("one input, non-digit")
        << QByteArray("inputx;ON!") << K::OneInput << -1 << 0 << true;
    // Unlike counter names, i names are bound by length: five characters address all inputs, six
    // or seven a single one, and the eight here or the three of "inp" give None.
    QTest::newRow("input name too long")
        << QByteArray("input123;ON!") << K::None << -1 << 0 << false;
    QTest::newRow("i name too short") << QByteArray("inp;FFF!") << K::None << -1 << 0 << false;
    QTest::newRow("all outputs") << QByteArray("output;800!") << K::AllOutputs << -1 << 0x800
                                 << false;
    QTest::newRow("all outputs, any o name")
        << QByteArray("o;00A!") << K::AllOutputs << -1 << 0xA << false;
    // Nine hex digits need 36 bits and the mask keeps the low 32, so the leading 1 drops out and
    // 0x23456789 is left.
    QTest::newRow("all outputs, nine digits")
        << QByteArray("output;123456789!") << K::AllOutputs << -1 << 0x23456789 << false;
    QTest::newRow("all outputs, not a number")
        << QByteArray("output;80 !") << K::None << -1 << 0 << false;
    // Names are matched with their case as received; only the value is upper-cased.
    QTest::newRow("upper-case name") << QByteArray("INPUT;FFF!") << K::None << -1 << 0 << false;
    QTest::newRow("other first letter") << QByteArray("status;1!") << K::None << -1 << 0 << false;
    QTest::newRow("password refused")
        << QByteArray("auth;denied!") << K::Refused << -1 << 0 << false;
    QTest::newRow("password refused, upper case value")
        << QByteArray("10.0.0.5;auth;DENIED!") << K::Refused << -1 << 0 << false;
    QTest::newRow("auth, other value") << QByteArray("auth;ok!") << K::None << -1 << 0 << false;
    // The two digits "03" are not taken as 3, so a channel has just one spelling.
    QTest::newRow("counter, leading zero names nothing")
        << QByteArray("counter03;1!") << K::Counter << -1 << 0 << false;
    QTest::newRow("digit first") << QByteArray("5input;FFF!") << K::None << -1 << 0 << false;
}

void tst_ReplyReader::parseKinds()
{
    QFETCH(QByteArray, text);
    QFETCH(Reply::Kind, kind);
    QFETCH(int, channel);
    QFETCH(int, mask);
    QFETCH(bool, lit);
    const Reply reply = parseReply(view(text));
    QCOMPARE(reply.kind, kind);
    QCOMPARE(int(reply.channel), channel);
    QCOMPARE(reply.mask, mask);
    QCOMPARE(reply.lit, lit);
}

void tst_ReplyReader::split_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArrayList>("pieces");

    // Built from a count and a character because QByteArray("\0") would be empty. Adding it to a
    // literal puts a real zero byte at the end of a reply.
    const QByteArray z(1, '\0');
    // Each piece keeps the zero byte that ended it. parseReply takes off the last byte of what it
    // gets, so a piece handed over without its terminator would lose a character of its value.
    QTest::newRow("one reply") << "input;FFF" + z << QByteArrayList{"input;FFF" + z};
    QTest::newRow("one reply, other terminator")
        << QByteArray("input;FFF\n") << QByteArrayList{"input;FFF\n"};
    QTest::newRow("two replies") << "input5;off" + z + "input;FFF" + z
                                 << QByteArrayList{"input5;off" + z, "input;FFF" + z};
    QTest::newRow("three replies")
        << "a;1" + z + "b;2" + z + "c;3" + z << QByteArrayList{"a;1" + z, "b;2" + z, "c;3" + z};
    // What follows the last zero byte is still given out as a piece. Reading it costs its last
    // character: "output;80" would yield the mask 0x8 and not 0x80, which is why ReplyFramer holds
    // such tails back.
    QTest::newRow("last piece without terminator")
        << "input;0F0" + z + "output;80" << QByteArrayList{"input;0F0" + z, "output;80"};
    QTest::newRow("zero byte only at the start")
        << z + "input;FFF!" << QByteArrayList{z, "input;FFF!"};
    QTest::newRow("two zero bytes") << z + z << QByteArrayList{z, z};
    QTest::newRow("reply and a stray zero") << "a;1" + z + z << QByteArrayList{"a;1" + z, z};
    // No zero byte before the last character: one text, read as it came.
    QTest::newRow("two replies, other terminators")
        << QByteArray("input5;off\ninput;FFF\n") << QByteArrayList{"input5;off\ninput;FFF\n"};
    // A single zero byte is a piece, while an empty text gives no piece at all.
    QTest::newRow("lone zero byte") << z << QByteArrayList{z};
    QTest::newRow("empty") << QByteArray() << QByteArrayList{};
}

void tst_ReplyReader::split()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArrayList, pieces);
    QByteArrayList got;
    for (const std::string_view piece : splitReplies(view(text)))
        got.append(bytes(piece));
    QCOMPARE(got, pieces);
}

void tst_ReplyReader::readRepliesGivesEachPieceWithItsReply()
{
    const QByteArray z(1, '\0');
    // The middle reply has a name that parses to None. It is there to show that such pieces stay
    // in the result, in their place, and are not filtered out. The array has to outlive the
    // replies, whose text members point into it.
    const QByteArray text = "input5;off" + z + "x;1" + z + "output;800" + z;
    const std::vector<ReadReply> replies = readReplies(view(text));
    // QCOMPARE leaves the function when it fails, so this check also guards the fixed indexes used
    // further down.
    QCOMPARE(replies.size(), std::size_t{3});
    const QByteArrayList pieces{"input5;off" + z, "x;1" + z, "output;800" + z};
    for (std::size_t i = 0; i < replies.size(); ++i) {
        QCOMPARE(bytes(replies[i].text), pieces.at(qsizetype(i)));
        // A view into the text received, not a copy of it.
        QVERIFY(replies[i].text.data() >= text.constData() &&
                replies[i].text.data() < text.constData() + text.size());
        QVERIFY(replies[i].reply == parseReply(replies[i].text));
    }
    QCOMPARE(replies[0].reply.kind, Reply::Kind::OneInput);
    QCOMPARE(replies[1].reply.kind, Reply::Kind::None);
    QCOMPARE(replies[2].reply.mask, 0x800);
    QVERIFY(readReplies({}).empty());

    // Without a zero byte inside, the text is one reply: its name is "off\ninput", so the
    // outputs are set.
    const std::vector<ReadReply> one = readReplies("input5;off\ninput;FFF\n");
    QCOMPARE(one.size(), std::size_t{1});
    // A name that starts with o means all outputs. The final line feed is taken as the terminator,
    // which leaves "FFF".
    QCOMPARE(one[0].reply.kind, Reply::Kind::AllOutputs);
    QCOMPARE(one[0].reply.mask, 0xFFF);
}

void tst_ReplyReader::reportForm_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("printable unchanged") << QByteArray("input;F0F") << QByteArray("input;F0F");
    QTest::newRow("zero byte") << QByteArray("input;F0F\0", 10) << QByteArray("input;F0F\\x00");
    // An escape has exactly two hex digits, so the b at the end of the expected line is the
    // received letter and not a third digit.
    QTest::newRow("CR LF") << QByteArray("a\r\nb") << QByteArray("a\\x0D\\x0Ab");
    QTest::newRow("tab and escape") << QByteArray("\t\x1b") << QByteArray("\\x09\\x1B");
    QTest::newRow("last control byte") << QByteArray("\x1f") << QByteArray("\\x1F");
    QTest::newRow("blank prints") << QByteArray(" ") << QByteArray(" ");
    QTest::newRow("DEL") << QByteArray("\x7f") << QByteArray("\\x7F");
    // Together with the next row this fixes the upper edge of the escaped range: 0x9F is escaped,
    // 0xA0 is passed on as it came.
    QTest::newRow("C1 controls") << QByteArray("\x80\x85\x9f") << QByteArray("\\x80\\x85\\x9F");
    QTest::newRow("Latin-1 letters print")
        << QByteArray("\xa0\xe9\xff") << QByteArray("\xa0\xe9\xff");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void tst_ReplyReader::reportForm()
{
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, line);
    // The qualification is needed: inside this class the bare name would find the test slot and
    // not the function under test.
    QCOMPARE(bytes(karvex::reportForm(view(received))), line);
}

void tst_ReplyReader::reportFormPrefix_data()
{
    QTest::addColumn<QByteArray>("received");
    // chars is the room in the written form, taken the number of received bytes that fit into it.
    // They differ as soon as a byte needs an escape, which takes four characters.
    QTest::addColumn<int>("chars");
    QTest::addColumn<int>("taken");

    QTest::newRow("all fits") << QByteArray("abc") << 3 << 3;
    QTest::newRow("cut in printable text") << QByteArray("abcdef") << 4 << 4;
    // "ab" takes two characters and the escape four more, six in all. With room for five the cut
    // falls before the escape and one character stays unused.
    QTest::newRow("an escape is never split") << QByteArray("ab\x01") << 5 << 2;
    QTest::newRow("an escape just fits") << QByteArray("ab\x01") << 6 << 3;
    // Two escapes fill eight of the nine characters; the third would need twelve.
    QTest::newRow("control bytes take four each") << QByteArray(10, '\0') << 9 << 2;
    QTest::newRow("nothing fits") << QByteArray("\n") << 3 << 0;
    QTest::newRow("no room") << QByteArray("a") << 0 << 0;
    QTest::newRow("empty") << QByteArray() << 10 << 0;
}

void tst_ReplyReader::reportFormPrefix()
{
    QFETCH(QByteArray, received);
    QFETCH(int, chars);
    QFETCH(int, taken);
    const std::size_t got = karvex::reportFormPrefix(view(received), std::size_t(chars));
    QCOMPARE(got, std::size_t(taken));
    // Checks the promise itself, apart from the count in the row: the written form of the bytes
    // taken never exceeds the room given.
    QVERIFY(karvex::reportForm(view(received).substr(0, got)).size() <= std::size_t(chars));
}

void tst_ReplyReader::framer_data()
{
    QTest::addColumn<QByteArrayList>("reads");
    // One entry for each read, an empty one where the framer gave nothing out yet. kept is the
    // number of bytes still waiting after the last read.
    QTest::addColumn<QByteArrayList>("texts");
    QTest::addColumn<int>("kept");

    const QByteArray z(1, '\0');
    QTest::newRow("whole reply") << QByteArrayList{"input;FFF" + z}
                                 << QByteArrayList{"input;FFF" + z} << 0;
    // The first read is given out up to and including its zero byte and "inp" is kept. The second
    // read is put behind it, which makes "input;001" whole.
    QTest::newRow("reply split after the zero byte")
        << QByteArrayList{"input;FFF" + z + "inp", "ut;001" + z}
        << QByteArrayList{"input;FFF" + z, "input;001" + z} << 0;
    // The framer cuts only after the last zero byte, so both replies come out as one text; parting
    // them is left to splitReplies.
    QTest::newRow("two replies in one read")
        << QByteArrayList{"a;1" + z + "b;2" + z} << QByteArrayList{"a;1" + z + "b;2" + z} << 0;
    QTest::newRow("tail waits") << QByteArrayList{"a;1" + z + "b;"} << QByteArrayList{"a;1" + z}
                                << 2;
    QTest::newRow("read without zero goes on as it came")
        << QByteArrayList{"input;FFF\n", "x"} << QByteArrayList{"input;FFF\n", "x"} << 0;
    QTest::newRow("kept tail and a read without zero wait for the zero")
        << QByteArrayList{"a;1" + z + "inp", "ut;0F", "F" + z}
        << QByteArrayList{"a;1" + z, "", "input;0FF" + z} << 0;
    // Once replies have ended with zero bytes, one cut after its first bytes is read whole too.
    QTest::newRow("reply cut in two after zero-ended replies")
        << QByteArrayList{"a;1" + z, "count", "er3;0" + z}
        << QByteArrayList{"a;1" + z, "", "counter3;0" + z} << 0;
    QTest::newRow("a stream without zero bytes is read as it comes")
        << QByteArrayList{"input;FFF\r", "inp", "ut;001\r"}
        << QByteArrayList{"input;FFF\r", "inp", "ut;001\r"} << 0;
    QTest::newRow("empty read keeps the tail waiting")
        << QByteArrayList{"a;1" + z + "outp", "", "ut;001" + z}
        << QByteArrayList{"a;1" + z, "", "output;001" + z} << 0;
}

void tst_ReplyReader::framer()
{
    QFETCH(QByteArrayList, reads);
    QFETCH(QByteArrayList, texts);
    QFETCH(int, kept);
    // One framer takes all reads of a row in order, since what each call returns depends on the
    // reads before it.
    ReplyFramer framer;
    QByteArrayList got;
    for (const QByteArray &read : reads)
        got.append(QByteArray::fromStdString(framer.feed(view(read))));
    QCOMPARE(got, texts);
    QCOMPARE(framer.keptSize(), std::size_t(kept));
}

void tst_ReplyReader::framerKeepsNoMoreThanItsLimit()
{
    ReplyFramer framer;
    const QByteArray z(1, '\0');
    // One byte over the limit: the tail is given out at once together with the reply before it, so
    // no bytes are lost and none stay behind. A tail of exactly kMaxKept bytes, tried next, is
    // still held.
    const QByteArray longTail(qsizetype(ReplyFramer::kMaxKept) + 1, 'x');
    QCOMPARE(bytes(framer.feed(view("a;1" + z + longTail))), "a;1" + z + longTail);
    QCOMPARE(framer.keptSize(), std::size_t{0});

    const QByteArray fullTail(qsizetype(ReplyFramer::kMaxKept), 'x');
    QCOMPARE(bytes(framer.feed(view("a;1" + z + fullTail))), "a;1" + z);
    QCOMPARE(framer.keptSize(), ReplyFramer::kMaxKept);
    // Drops the full tail kept by the call before, without giving it out.
    framer.reset();
    QCOMPARE(framer.keptSize(), std::size_t{0});
}

// Runs without an application object, which these tests can do because they only work on bytes and
// need no event loop or widgets.
QTEST_APPLESS_MAIN(tst_ReplyReader)
#include "tst_replyreader.moc"
