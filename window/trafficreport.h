// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QPlainTextEdit;
class QTextBlock;

namespace karvex {

// The traffic report behind the report area. A line waits in a queue as it happened (its text,
// what it is and when), and reaches the area in batches, written out there: appending and
// repainting the area after every request and reply would hold them up, and a flood of replies
// must not hold the event loop in the area. The area keeps the newest lines within a line count
// and a size, and the report knows when each of them happened.
class TrafficReport : public QObject
{
    Q_OBJECT

public:
    enum class Kind : quint8
    {
        Sent,     // a request, as its report form
        Received, // a text from the device, as received
        Program   // a message of the program itself
    };

    // The area keeps at most this many of the newest lines ...
    static constexpr int kLineLimit = 20000;
    // ... and at most this many characters of them (4 MiB of text): the oldest lines go first.
    static constexpr qsizetype kCharLimit = 2 * 1024 * 1024;
    // A received text's line shows at most this many characters of it (a byte that does not
    // print takes four), and then the count of the bytes left out.
    static constexpr std::size_t kTextLimit = 4096;
    // Lines reach the area at most this long after the first of a batch.
    static constexpr std::chrono::milliseconds kInterval{50};

    explicit TrafficReport(QPlainTextEdit &area, QObject *parent = nullptr);

    // A request sent, in its report form.
    void addSent(std::string_view reportForm);
    // A text received from the device.
    void addReceived(std::string_view text);
    void addMessage(const QString &text);
    // One of the three by its kind; a message's text is Latin-1 here.
    void add(Kind kind, std::string_view text);

    // Writes every waiting line to the area now.
    void flush();
    // Empties the area, and drops the lines still waiting.
    void clear();

    // When the area's line happened and what it is; nothing for a line the operator typed.
    std::optional<QDateTime> timeOf(const QTextBlock &line) const;
    std::optional<Kind> kindOf(const QTextBlock &line) const;

private:
    struct Entry
    {
        std::string text;        // received or sent bytes (Latin-1), a message as UTF-8
        std::size_t omitted = 0; // bytes of a long received text that are not shown
        qint64 msecs = 0;        // since the epoch, UTC
        Kind kind = Kind::Program;
    };
    // The time and kind of the newest lines written, by line number: more than the area holds.
    // Each is msecs * 4 + kind.
    static constexpr std::size_t kStampRing = 32768;

    void queue(Entry entry);
    void tick();
    // How many of the waiting lines one chunk of a tick writes.
    std::size_t nextChunk() const;
    void write(std::size_t lines);
    void trimArea();
    std::optional<qint64> stampOf(const QTextBlock &line) const;
    static QString shown(const Entry &entry);

    QPlainTextEdit &m_area;
    QTimer m_flush;
    std::deque<Entry> m_pending;
    std::size_t m_pendingBytes = 0;
    std::vector<qint64> m_stamps;
    // The number the next line written gets; the area's lines carry theirs as their user state.
    quint32 m_nextLine = 0;
};

} // namespace karvex
