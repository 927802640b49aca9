// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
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
    // A counter's reading: its number in decimal, in JSON a number; a reading that is no number
    // as the device's text (Latin-1), a JSON string, in the plain line with bytes that do not
    // print as \xHH.
    Line &reading(const char *key, std::optional<std::uint64_t> value, std::string_view latin1);
    // A member of the JSON object only, a count beyond what qint64 holds.
    Line &memberCount(const char *key, std::uint64_t value);
    // A member of the JSON object only.
    Line &member(const char *key, const QString &value);
    Line &memberNumber(const char *key, qint64 value);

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
// every line as it happens; the traffic and the messages to standard error. Under --json a
// command's messages are kept and written as one object when it ends, with its status.
class Output
{
public:
    explicit Output(bool json) : m_json(json) {}

    bool json() const { return m_json; }
    void setVerbose(bool on) { m_verbose = on; }
    // Messages go out as they come, each an object of its own under --json: for watch, which
    // may run for months.
    void setMessagesAtOnce(bool on) { m_atOnce = on; }
    Line line() const { return Line(m_json); }
    void print(const Line &line);
    // Bytes as they are, to standard output, at once.
    void write(const QByteArray &bytes);
    // A line on standard error: "karvexctl: " and its words, or its object.
    void note(const Line &line);
    // A request (its report form) or a text of the device as a front end may show it, with the
    // time it went or came, when asked for by --verbose.
    void trace(const QString &device, const char *direction, std::string_view latin1, qint64 msecs);
    // "karvexctl: <message>" on standard error, or a part of the object that end() writes.
    void error(const QString &message);
    // The end of a command: under --json, its messages as one {"error":...,"status":N}.
    void end(int status);

private:
    bool m_json;
    bool m_verbose = false;
    bool m_atOnce = false;
    QStringList m_errors;
};

} // namespace karvex::cli
