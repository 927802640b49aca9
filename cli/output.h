#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string_view>

namespace karvex::cli {

// One line of output in either form: words for people, or one JSON object for programs. Each
// piece is given once and lands in both.
class Line
{
public:
    explicit Line(bool json) : m_json(json) {}

    // A word of the plain line only.
    Line &word(const QString &text);
    // "key":"value" in JSON; the value as a word of the plain line.
    Line &text(const char *key, const QString &value);
    Line &number(const char *key, qint64 value);
    // "key":true/false in JSON; "on" or "off" in the plain line.
    Line &onOff(const char *key, bool on);
    // The mask in three hexadecimal digits, then the channels that are on: "0F0 on 4 5 6 7",
    // or "key":"0F0","on":[4,5,6,7].
    Line &mask(const char *key, std::int32_t mask);
    // A value the device sent (Latin-1): a JSON number when it is a decimal one, else a string;
    // in the plain line with bytes that do not print as \xHH.
    Line &deviceValue(const char *key, std::string_view latin1);
    // A member of the JSON object only.
    Line &member(const char *key, const QString &value);

    QByteArray finish() const;

private:
    void key(const char *key);
    void plain(const QString &text);

    bool m_json;
    QByteArray m_text;
};

// A JSON string: quoted, with '"', '\\' and control characters escaped.
QByteArray jsonString(const QString &text);

// Where the program writes: data lines to standard output, flushed at once, so that a pipe sees
// every line as it happens; the traffic and the messages to standard error.
class Output
{
public:
    Output(bool json, bool verbose) : m_json(json), m_verbose(verbose) {}

    bool json() const { return m_json; }
    Line line() const { return Line(m_json); }
    void print(const Line &line);
    // A request (its report form) or a reply as received, when asked for by --verbose.
    void trace(const QString &device, const char *direction, std::string_view latin1);
    // "karvexctl: <message>" on standard error.
    static void error(const QString &message);

private:
    bool m_json;
    bool m_verbose;
};

} // namespace karvex::cli
