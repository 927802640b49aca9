// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// What of a device's echo may be shown: the passwords after "pw=" masked over the boundaries of
// reads, and nothing held back longer than it could still be the start of one.

#include "echomask.h"
#include "leak_support.h"

#include <QTest>

using karvex::EchoMask;

namespace {

// Runs EchoMask against a table: a row's passwords are added to a fresh mask, its feeds go in one
// by one, and a flush ends the session. What each call returns is kept as a piece, so a row that
// checks pieces lists one more than it feeds, the last being the flush. The joined pieces must
// give the shown text, and no secret may appear in them. A star stands for one password byte, so
// masked text keeps its length.
const QByteArray kPassword = QByteArrayLiteral("s3cr3tPW");
const QByteArray kEcho = QByteArrayLiteral("GET /input?PW=s3cr3tPW&") + '\0';
const QByteArray kMasked = QByteArrayLiteral("GET /input?PW=********&") + '\0';

QByteArray stars(qsizetype count)
{
    return QByteArray(count, '*');
}

QByteArrayList byteByByte(const QByteArray &text)
{
    QByteArrayList bytes;
    for (const char ch : text)
        bytes << QByteArray(1, ch);
    return bytes;
}

// The size is passed along because the echoes hold zero bytes, at which a view made from the
// pointer alone would end. The view owns nothing: the array must outlive its use.
std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

} // namespace

class tst_EchoMask : public QObject
{
    Q_OBJECT

private slots:
    void masks_data();
    void masks();
};

void tst_EchoMask::masks_data()
{
    QTest::addColumn<QByteArrayList>("passwords"); // in the order they were sent
    QTest::addColumn<QByteArrayList>("feeds");
    // What each feed shows, then what the flush at the end shows; empty: only the whole is
    // checked.
    QTest::addColumn<QByteArrayList>("each");
    QTest::addColumn<QByteArray>("shown");       // all of it, one piece after another
    // Left empty where the password has fewer than five bytes or may rightly be shown; a password
    // dropped for its age is left out of the list.
    QTest::addColumn<QByteArrayList>("secrets"); // never shown, nor a piece of five of them

    const QByteArrayList one{kPassword};
    const QByteArray z(1, '\0');

    QTest::newRow("whole echo") << one << QByteArrayList{kEcho} << QByteArrayList{kMasked, ""}
                                << kMasked << one;
    QTest::newRow("split in two reads")
        << one << QByteArrayList{"GET /input?PW=s3", "cr3tPW&" + z}
        << QByteArrayList{"GET /input?", "PW=********&" + z, ""} << kMasked << one;
    QTest::newRow("byte by byte") << one << byteByByte(kEcho) << QByteArrayList{} << kMasked << one;
    QTest::newRow("lower-case pw=")
        << one << QByteArrayList{"get /input?pw=s3cr3tPW&"} << QByteArrayList{}
        << QByteArray("get /input?pw=********&") << one;
    // The password is complete at its last byte, so the last feed shows it masked without waiting
    // for the flush, though it ends in "PW" itself.
    QTest::newRow("mixed-case pw=, split after the field")
        << one << QByteArrayList{"Pw=", "s3cr3tPW&pW", "=s3cr3tPW"}
        << QByteArrayList{"", "Pw=********&", "pW=********", ""}
        << QByteArray("Pw=********&pW=********") << one;
    QTest::newRow("two passwords, old and new")
        << QByteArrayList{"old-s3cr3t", "n3w-s3cr3t"}
        << QByteArrayList{"PW=n3w-s3cr3t&", "PW=old-s3cr3t&"} << QByteArrayList{}
        << "PW=" + stars(10) + "&PW=" + stars(10) + '&'
        << QByteArrayList{"old-s3cr3t", "n3w-s3cr3t"};
    // After "PW=abcde-x" at the end of a feed the longer password is still possible. Seven stars
    // shown at once would let "-long" follow in the clear; held, the field becomes twelve stars.
    // The & settles the first field, and the flush the last, at seven.
    QTest::newRow("a longer password that begins with a shorter one")
        << QByteArrayList{"abcde-x", "abcde-x-long"}
        << QByteArrayList{"PW=abcde-x&PW=abcde-x", "-long&PW=abcde-x"}
        << QByteArrayList{"PW=*******&", "PW=************&", "PW=*******"}
        << "PW=" + stars(7) + "&PW=" + stars(12) + "&PW=" + stars(7)
        << QByteArrayList{"abcde-x", "abcde-x-long"};
    QTest::newRow("a field that is no password: released at once")
        << one << QByteArrayList{"PW=hello&", "x"} << QByteArrayList{"PW=hello&", "x", ""}
        << QByteArray("PW=hello&x") << one;
    // "Q" rules the password out, yet the two bytes that matched its start stay masked; "xyz"
    // matched none and is shown.
    QTest::newRow("a field that could still be the password: held until it cannot")
        << one << QByteArrayList{"PW=xyz&PW=s3", "Q&"} << QByteArrayList{"PW=xyz&", "PW=**Q&", ""}
        << QByteArray("PW=xyz&PW=**Q&") << one;
    QTest::newRow("an echo cut short: what it holds of the password masked")
        << one << QByteArrayList{"GET /input?PW=s3cr3t" + z}
        << QByteArrayList{"GET /input?PW=******" + z, ""} << "GET /input?PW=******" + z << one;
    QTest::newRow("p at the very end: held, then released")
        << one << QByteArrayList{"input;1p", "x"} << QByteArrayList{"input;1", "px", ""}
        << QByteArray("input;1px") << one;
    QTest::newRow("pw at the very end: held, then released")
        << one << QByteArrayList{"abcPW", "!"} << QByteArrayList{"abc", "PW!", ""}
        << QByteArray("abcPW!") << one;
    // What stands before "pw=" does not matter: "xpw=" opens a field as "?PW=" does.
    QTest::newRow("pw at the very end: held, then the field")
        << one << QByteArrayList{"xpw", "=s3cr3tPW"} << QByteArrayList{"x", "pw=********", ""}
        << QByteArray("xpw=********") << one;
    QTest::newRow("p at the session's end: shown by the flush")
        << one << QByteArrayList{"stop"} << QByteArrayList{"sto", "p"} << QByteArray("stop") << one;
    QTest::newRow("the flush masks a partial password")
        << one << QByteArrayList{"GET /input?PW=s3cr3"} << QByteArrayList{"GET /input?", "PW=*****"}
        << QByteArray("GET /input?PW=*****") << one;
    QTest::newRow("the flush of a field with nothing yet")
        << one << QByteArrayList{"GET /input?PW="} << QByteArrayList{"GET /input?", "PW="}
        << QByteArray("GET /input?PW=") << one;
    // With no password to look for, even a closing "p" goes out at once, unlike the "p" of "stop"
    // above.
    QTest::newRow("an empty password masks nothing, holds nothing")
        << QByteArrayList{""} << QByteArrayList{"GET /input?PW=&", "p"}
        << QByteArrayList{"GET /input?PW=&", "p", ""} << QByteArray("GET /input?PW=&p")
        << QByteArrayList{};
    QTest::newRow("an empty password among others")
        << QByteArrayList{"", kPassword, ""} << QByteArrayList{"PW=&PW=s3cr3tPW&"}
        << QByteArrayList{"PW=&PW=********&", ""} << QByteArray("PW=&PW=********&") << one;
    QTest::newRow("a password with bytes above 127")
        << QByteArrayList{"p\xe4ssw\xf6rd"} << QByteArrayList{"PW=p\xe4ss", "w\xf6rd&"}
        << QByteArrayList{"", "PW=********&", ""} << QByteArray("PW=********&")
        << QByteArrayList{"p\xe4ssw\xf6rd"};
    QTest::newRow("non-printing and zero bytes around it")
        << one << QByteArrayList{"\x01" + z + "\x7fPW=s3c", "r3tPW" + z + "\xff\r\n" + z}
        << QByteArrayList{"\x01" + z + "\x7f", "PW=********" + z + "\xff\r\n" + z, ""}
        << "\x01" + z + "\x7fPW=********" + z + "\xff\r\n" + z << one;

    QTest::newRow("twice in one text")
        << QByteArrayList{"ab"} << QByteArrayList{"PW=ab;PW=ab"} << QByteArrayList{}
        << QByteArray("PW=**;PW=**") << QByteArrayList{};
    // The first field fails at the second "P", which must itself be tried as a new start; skipping
    // past it would show "ab".
    QTest::newRow("a field that begins inside a false start")
        << QByteArrayList{"ab"} << QByteArrayList{"PW=PW=ab"} << QByteArrayList{}
        << QByteArray("PW=PW=**") << QByteArrayList{};
    // The second "PW=" is the password and is used up as such. It opens no field for the third,
    // which is a field with nothing in it yet and comes out unmasked.
    QTest::newRow("a password holding its field")
        << QByteArrayList{"PW="} << QByteArrayList{"PW=PW=PW="} << QByteArrayList{}
        << QByteArray("PW=***PW=") << QByteArrayList{};
    QTest::newRow("the password without its field stays")
        << one << QByteArrayList{"s3cr3tPW;PW=x"} << QByteArrayList{} << QByteArray("s3cr3tPW;PW=x")
        << QByteArrayList{};

    // The newest kMaxPasswords are kept, whatever their lengths; one sent again is new again.
    QByteArrayList olds;
    // One letter to a password: distinct, nine bytes long, and just enough to fill the mask, so
    // that a further new one pushes the oldest out. The rows below count on a, b and c being among
    // them.
    for (char letter = 'a'; olds.size() < qsizetype(EchoMask::kMaxPasswords); ++letter)
        olds << QByteArray(9, letter);
    const QByteArray longer = QByteArrayLiteral("0123456789-longer");
    QTest::newRow("more than kMaxPasswords: the oldest goes first")
        << olds + QByteArrayList{"NEWEST!!"}
        << QByteArrayList{"PW=aaaaaaaaa&PW=bbbbbbbbb&PW=NEWEST!!&"} << QByteArrayList{}
        << "PW=aaaaaaaaa&PW=" + stars(9) + "&PW=" + stars(8) + '&'
        << QByteArrayList{"bbbbbbbbb", "NEWEST!!"};
    // Two more push out a and b; c stays. The seventeen-byte one must survive NEWEST!!, so age
    // decides and not length.
    QTest::newRow("more than kMaxPasswords: a longer one is kept as long as it is new")
        << olds + QByteArrayList{longer, "NEWEST!!"}
        << QByteArrayList{"PW=" + longer + "&PW=NEWEST!!&PW=bbbbbbbbb&PW=ccccccccc&"}
        << QByteArrayList{}
        << "PW=" + stars(longer.size()) + "&PW=" + stars(8) + "&PW=bbbbbbbbb&PW=" + stars(9) + '&'
        << QByteArrayList{longer, "NEWEST!!", "ccccccccc"};
    // The second a makes b the oldest, so NEWEST!! pushes out b. Were a left in its old place, a
    // would be shown and b masked.
    QTest::newRow("more than kMaxPasswords: one sent again is new again")
        << olds + QByteArrayList{"aaaaaaaaa", "NEWEST!!"}
        << QByteArrayList{"PW=aaaaaaaaa&PW=bbbbbbbbb&"} << QByteArrayList{}
        << "PW=" + stars(9) + "&PW=bbbbbbbbb&" << QByteArrayList{"aaaaaaaaa", "NEWEST!!"};
}

void tst_EchoMask::masks()
{
    QFETCH(QByteArrayList, passwords);
    QFETCH(QByteArrayList, feeds);
    QFETCH(QByteArrayList, each);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArrayList, secrets);

    EchoMask mask;
    for (const QByteArray &password : passwords)
        mask.addPassword(view(password));
    QByteArrayList pieces;
    // A feed that shows nothing still adds an empty piece, which keeps the pieces in step with the
    // row's list.
    for (const QByteArray &feed : feeds)
        pieces << QByteArray::fromStdString(mask.feed(view(feed)));
    pieces << QByteArray::fromStdString(mask.flush());
    // Holds only after the flush: rows such as "stop" end their feeds with bytes held back.
    QVERIFY(!mask.holding());

    if (!each.isEmpty())
        QCOMPARE(pieces, each);
    const QByteArray all = pieces.join();
    QCOMPARE(all, shown);
    // Nor is a password spelled over the pieces.
    for (const QByteArray &text : pieces + QByteArrayList{all}) {
        const QByteArray leak = leaktest::pieceIn(text, secrets);
        QVERIFY2(leak.isEmpty(), leak.constData());
    }
}

QTEST_APPLESS_MAIN(tst_EchoMask)
#include "tst_echomask.moc"
