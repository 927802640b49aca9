// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The request texts as built, byte for byte, with their report forms; and the masking of a
// password that a received text carries.

#include "requests.h"

#include <QTest>

#include <functional>
#include <string>

using namespace karvex;

namespace {

using Build = std::function<Request(std::string_view password)>;

// Keeps the full length, zero bytes included, and gives QCOMPARE a type it can print when texts
// differ.
QByteArray bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

} // namespace

// Needed for a builder function to be stored in a table column.
Q_DECLARE_METATYPE(Build)

class tst_RequestTexts : public QObject
{
    Q_OBJECT

private slots:
    void built_data();
    void built();
};

void tst_RequestTexts::built_data()
{
    QTest::addColumn<Build>("build");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("report");

    // The typed parameters turn lambdas and literals into the exact column types, which QTest
    // checks when a value is added.
    const auto row = [](const char *name, Build build, const QByteArray &password,
                        const QByteArray &wire, const QByteArray &report) {
        QTest::newRow(name) << build << password << wire << report;
    };
    const Build inputs = [](std::string_view pw) { return readAllInputs(pw); };
    row("inputs, empty password", inputs, "", "GET /input?PW=&", "GET /input?PW=&");
    row("inputs", inputs, "secret", "GET /input?PW=secret&", "GET /input?PW=******&");
    row("password holding & and ?", inputs, "a&b?c", "GET /input?PW=a&b?c&",
        "GET /input?PW=*****&");
    // The same characters elsewhere in the request stay as they are.
    row("password of request characters", inputs, "GET", "GET /input?PW=GET&",
        "GET /input?PW=***&");
    // Shows that the password is masked by its place, not by a search: replacing the first "PW="
    // found would give ***PW=& instead.
    row("password of the field's own name", inputs, "PW=", "GET /input?PW=PW=&",
        "GET /input?PW=***&");
    // Two asterisks mask two asterisks, so both forms are equal.
    row("password of asterisks", inputs, "**", "GET /input?PW=**&", "GET /input?PW=**&");
    // The builder takes the password as bytes and masks each one: three bytes, three asterisks.
    row("Latin-1 password", inputs, "p\xe4\xff", "GET /input?PW=p\xe4\xff&", "GET /input?PW=***&");
    row(
        "outputs", [](std::string_view pw) { return readAllOutputs(pw); }, "pw",
        "GET /output?PW=pw&", "GET /output?PW=**&");
    // The password equals the output number, which must stay readable in the path.
    row(
        "switch output 11 on", [](std::string_view pw) { return switchOutput(11, true, pw); }, "11",
        "GET /outputaccess11?PW=11&State=ON&", "GET /outputaccess11?PW=**&State=ON&");
    // Here the password equals the state, and only the first OFF is masked.
    row(
        "switch output 0 off", [](std::string_view pw) { return switchOutput(0, false, pw); },
        "OFF", "GET /outputaccess0?PW=OFF&State=OFF&", "GET /outputaccess0?PW=***&State=OFF&");
    // The password equals the mask as sent, after "fff" has become 0fff.
    row(
        "set, a 0 before the mask", [](std::string_view pw) { return setAllOutputs(pw, "fff"); },
        "0fff", "GET /outputaccess?PW=0fff&State=0fff&", "GET /outputaccess?PW=****&State=0fff&");
    row(
        "set, mask emptied", [](std::string_view pw) { return setAllOutputs(pw, ""); }, "pw",
        "GET /outputaccess?PW=pw&State=0&", "GET /outputaccess?PW=**&State=0&");
    // The go-round mask goes out as given: 800 stays 800, with no 0 put before it as
    // setAllOutputs() does.
    row(
        "go-round step", [](std::string_view pw) { return goRoundStep(pw, "800"); }, "&?",
        "GET /outputaccess?PW=&?&State=800&", "GET /outputaccess?PW=**&State=800&");
    row(
        "read counter 7", [](std::string_view pw) { return readCounter(7, pw); }, "pw",
        "GET /counter7?PW=pw&", "GET /counter7?PW=**&");
    // An empty password leaves nothing to mask, so the report shows that none was given.
    row(
        "clear counter 11", [](std::string_view pw) { return clearCounter(11, pw); }, "",
        "GET /counterclear11?PW=&", "GET /counterclear11?PW=&");
    row(
        "clear load error", [](std::string_view pw) { return clearLoadError(pw); }, "pw",
        "GET /errorclear?PW=pw&", "GET /errorclear?PW=**&");
}

void tst_RequestTexts::built()
{
    QFETCH(Build, build);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, report);
    // The temporary string lives until the end of this statement, so the view handed to the
    // builder is valid throughout the call.
    const Request request = build(password.toStdString());
    QCOMPARE(bytes(request.wire), wire);
    QCOMPARE(bytes(request.report), report);
}

// Only strings are built here, so no application object is needed.
QTEST_APPLESS_MAIN(tst_RequestTexts)
#include "tst_requesttexts.moc"
