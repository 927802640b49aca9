// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "output.h"

#include "channels.h"
#include "replyreader.h"
#include "timetext.h"

#include <cstdio>

namespace karvex::cli {

namespace {

// Passes the size along because a string_view need not end in a zero byte.
QString fromLatin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Takes its own copy of the bytes to add the newline, so line and newline go out in one write.
void writeLine(std::FILE *stream, QByteArray bytes)
{
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

QByteArray jsonString(const QString &text)
{
    QByteArray result("\"");
    // Ordinary characters are gathered into runs and converted together. For a"b the run "a" goes
    // out at the quote, then the escaped quote, then the run "b" after the loop. Surrogate pairs
    // stay whole, because a run is broken just at ASCII characters.
    qsizetype run = 0; // characters from here on go out as they are, in UTF-8
    const auto takeRun = [&](qsizetype end) {
        result.append(QStringView(text).sliced(run, end - run).toUtf8());
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0x20 && c != u'"' && c != u'\\' && c != 0x7f)
            continue;
        takeRun(i);
        run = i + 1;
        if (c == u'"' || c == u'\\') {
            result.append('\\').append(static_cast<char>(c));
        } else if (c == u'\n') {
            result.append("\\n");
        } else if (c == u'\t') {
            result.append("\\t");
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            result.append(escaped);
        }
    }
    takeRun(text.size());
    result.append('"');
    return result;
}

void Line::key(const char *key)
{
    // Empty text means no member has been written yet, so the brace is opened here with the first
    // one; finish() closes it.
    m_text.append(m_text.isEmpty() ? "{" : ",");
    m_text.append('"').append(key).append("\":");
}

void Line::plain(const QString &text)
{
    if (!m_text.isEmpty())
        m_text.append(' ');
    m_text.append(text.toUtf8());
}

// Returns the line itself, as the other pieces do, so that calls can be chained. The order of the
// calls is the order in the output.
Line &Line::word(const QString &text)
{
    if (!m_json)
        plain(text);
    return *this;
}

Line &Line::text(const char *key, const QString &value)
{
    if (!m_json)
        plain(value);
    else
        member(key, value);
    return *this;
}

Line &Line::member(const char *key, const QString &value)
{
    if (m_json) {
        this->key(key);
        m_text.append(jsonString(value));
    }
    return *this;
}

Line &Line::memberNumber(const char *key, qint64 value)
{
    if (m_json) {
        this->key(key);
        m_text.append(QByteArray::number(value));
    }
    return *this;
}

Line &Line::number(const char *key, qint64 value)
{
    if (!m_json) {
        plain(QString::number(value));
    } else {
        this->key(key);
        m_text.append(QByteArray::number(value));
    }
    return *this;
}

Line &Line::onOff(const char *key, bool on)
{
    if (!m_json) {
        plain(on ? QStringLiteral("on") : QStringLiteral("off"));
    } else {
        this->key(key);
        m_text.append(on ? "true" : "false");
    }
    return *this;
}

Line &Line::mask(const char *key, std::int32_t mask)
{
    // Cut to 12 bits so that the text has just the digits of the 12 channels.
    const std::string digits = mask_text(mask & 0xfff);
    text(key, fromLatin1(digits));
    if (!m_json) {
        plain(QStringLiteral("on"));
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            if (channelSet(mask, i))
                plain(QString::number(i));
        }
    } else {
        // This member is named "on" whatever key the mask itself was given.
        this->key("on");
        m_text.append('[');
        bool first = true;
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            if (channelSet(mask, i)) {
                m_text.append(first ? "" : ",").append(QByteArray::number(qulonglong{i}));
                first = false;
            }
        }
        m_text.append(']');
    }
    return *this;
}

// Picks one of four forms, by whether there is a number and whether the line is JSON. The device's
// text goes through reportForm for the plain line alone; in JSON, jsonString does the escaping.
Line &Line::reading(const char *key, std::optional<std::uint64_t> value, std::string_view latin1)
{
    if (value && !m_json) {
        plain(QString::number(*value));
    } else if (value) {
        memberCount(key, *value);
    } else if (!m_json) {
        plain(fromLatin1(reportForm(latin1)));
    } else {
        member(key, fromLatin1(latin1));
    }
    return *this;
}

// Kept apart from memberNumber because a value above the signed 64-bit maximum would turn negative
// there.
Line &Line::memberCount(const char *key, std::uint64_t value)
{
    if (m_json) {
        this->key(key);
        m_text.append(QByteArray::number(qulonglong{value}));
    }
    return *this;
}

// Leaves the line unchanged, closing the object in the returned copy. A JSON line without members
// gives "{}", so it still is a valid object.
QByteArray Line::finish() const
{
    return m_json ? (m_text.isEmpty() ? QByteArray("{}") : m_text + '}') : m_text;
}

void Output::print(const Line &line)
{
    writeLine(stdout, line.finish());
}

void Output::write(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void Output::note(const Line &line)
{
    writeLine(stderr, m_json ? line.finish() : "karvexctl: " + line.finish());
}

void Output::trace(const QString &device, const char *direction, std::string_view latin1,
                   qint64 msecs)
{
    // Nothing shows of a text held back while it may still become an echoed password.
    if (!m_verbose || latin1.empty())
        return;
    Line traced = line();
    traced.text("time", timeText(msecs))
        .text("device", device)
        .text("direction", QLatin1String(direction))
        .text("text", fromLatin1(reportForm(latin1)));
    writeLine(stderr, traced.finish());
}

// Takes one of three ways: plain text at once, an object at once, or kept in m_errors until end()
// is called. Under --json without messages at once, a missing call of end() would lose the
// messages.
void Output::error(const QString &message)
{
    if (!m_json) {
        writeLine(stderr, (QStringLiteral("karvexctl: ") + message).toUtf8());
    } else if (m_atOnce) {
        writeLine(stderr, "{\"error\":" + jsonString(message) + '}');
    } else {
        m_errors << message;
    }
}

void Output::end(int status)
{
    // Writes nothing for a command without kept messages, whatever its status; plain messages and
    // those sent at once are already out.
    if (!m_json || m_errors.isEmpty())
        return;
    writeLine(stderr, "{\"error\":" + jsonString(m_errors.join(QStringLiteral("; "))) +
                          ",\"status\":" + QByteArray::number(status) + '}');
    // Emptied so that a second call does not write the same messages again.
    m_errors.clear();
}

} // namespace karvex::cli
