// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "trafficreport.h"

#include "replyreader.h"
#include "requests.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace karvex {

namespace {

// One report tick writes lines in chunks until this much time is spent; the rest waits for the
// next tick, so that a flood of replies cannot hold the event loop in the report area.
constexpr qint64 kBudgetNs = 8'000'000;
constexpr std::size_t kChunk = 250;
// ... and a chunk of long lines ends once it holds this many bytes: laying out a text costs by
// its length, and the budget is looked at only between chunks.
constexpr std::size_t kChunkBytes = 16 * 1024;
// A write of at most this many lines appends them one by one.
constexpr std::size_t kOneByOne = 4;

// A line's number as its block's user state: never negative, which marks the operator's lines.
int userStateOf(quint32 line)
{
    return static_cast<int>(line & 0x7fff'ffffU);
}

} // namespace

TrafficReport::TrafficReport(QPlainTextEdit &area, QObject *parent) : QObject(parent), m_area(area)
{
    m_area.setMaximumBlockCount(kLineLimit);
    m_flush.setSingleShot(true);
    m_flush.setInterval(kInterval);
    connect(&m_flush, &QTimer::timeout, this, [this] { tick(); });
}

void TrafficReport::addSent(std::string_view reportForm)
{
    queue({std::string(reportForm), 0, QDateTime::currentMSecsSinceEpoch(), Kind::Sent});
}

void TrafficReport::addReceived(std::string_view text)
{
    Entry entry{{}, 0, QDateTime::currentMSecsSinceEpoch(), Kind::Received};
    // The session has masked the passwords already: the text is only cut here.
    const std::size_t shown = std::min(text.size(), kTextLimit);
    entry.text.assign(text.substr(0, shown));
    entry.omitted = text.size() - shown;
    queue(std::move(entry));
}

void TrafficReport::addMessage(const QString &text)
{
    queue({text.toStdString(), 0, QDateTime::currentMSecsSinceEpoch(), Kind::Program});
}

void TrafficReport::add(Kind kind, std::string_view text)
{
    switch (kind) {
    case Kind::Sent:
        addSent(text);
        break;
    case Kind::Received:
        addReceived(text);
        break;
    case Kind::Program:
        addMessage(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
        break;
    }
}

void TrafficReport::queue(Entry entry)
{
    m_pendingBytes += entry.text.size();
    m_pending.push_back(std::move(entry));
    // Lines beyond the area's limits would only push out the ones before them: each byte waiting
    // becomes at least one character.
    while (m_pending.size() > static_cast<std::size_t>(kLineLimit) ||
           (m_pendingBytes > static_cast<std::size_t>(kCharLimit) && m_pending.size() > 1)) {
        m_pendingBytes -= m_pending.front().text.size();
        m_pending.pop_front();
    }
    if (!m_flush.isActive())
        m_flush.start(kInterval);
}

void TrafficReport::flush()
{
    m_flush.stop();
    write(m_pending.size());
}

void TrafficReport::clear()
{
    m_pending.clear();
    m_pendingBytes = 0;
    m_flush.stop();
    m_area.clear();
}

void TrafficReport::tick()
{
    QElapsedTimer spent;
    spent.start();
    while (!m_pending.empty() && spent.nsecsElapsed() < kBudgetNs)
        write(nextChunk());
    if (!m_pending.empty())
        m_flush.start(kInterval);
}

std::size_t TrafficReport::nextChunk() const
{
    std::size_t lines = 0;
    std::size_t bytes = 0;
    while (lines < kChunk && lines < m_pending.size() && bytes < kChunkBytes)
        bytes += m_pending[lines++].text.size();
    return lines;
}

QString TrafficReport::shown(const Entry &entry)
{
    if (entry.kind == Kind::Program)
        return QString::fromStdString(entry.text);
    // Bytes that do not print are written as \xHH, so that one text stays one line; a long one
    // is cut where its line would pass the limit.
    const std::string_view text = entry.text;
    const std::size_t taken =
        entry.kind == Kind::Received ? reportFormPrefix(text, kTextLimit) : text.size();
    const std::string form = reportForm(text.substr(0, taken));
    QString line = QString::fromLatin1(form.data(), static_cast<qsizetype>(form.size()));
    if (const std::size_t omitted = entry.omitted + text.size() - taken; omitted > 0)
        line += QStringLiteral("\u2026[+%1 bytes]").arg(omitted);
    return line;
}

void TrafficReport::write(std::size_t lines)
{
    lines = std::min(lines, m_pending.size());
    if (lines == 0)
        return;
    // The area repaints only the new line and scrolls the rest when one line is appended, but
    // repaints all it shows for several appended at once: a few lines go one by one.
    const bool oneByOne = lines <= kOneByOne;
    QString batch;
    for (std::size_t i = 0; i < lines; ++i) {
        const Entry &entry = m_pending[i];
        if (oneByOne) {
            m_area.appendPlainText(shown(entry));
        } else {
            if (i > 0)
                batch += u'\n';
            batch += shown(entry);
        }
        // The ring fills as lines come, line by line, before it wraps.
        const std::size_t slot = (m_nextLine + i) % kStampRing;
        const qint64 stamp = entry.msecs * 4 + static_cast<qint64>(entry.kind);
        if (slot < m_stamps.size())
            m_stamps[slot] = stamp;
        else
            m_stamps.push_back(stamp);
        m_pendingBytes -= entry.text.size();
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(lines));
    if (!oneByOne)
        m_area.appendPlainText(batch);

    // The batch's lines are the area's last blocks, one each; the oldest may have gone already.
    QTextBlock block = m_area.document()->lastBlock();
    for (std::size_t i = lines; i-- > 0 && block.isValid(); block = block.previous())
        block.setUserState(userStateOf(m_nextLine + static_cast<quint32>(i)));
    m_nextLine += static_cast<quint32>(lines);
    trimArea();
}

void TrafficReport::trimArea()
{
    QTextDocument *document = m_area.document();
    const qsizetype excess = document->characterCount() - kCharLimit;
    if (excess <= 0)
        return;
    qsizetype cut = 0;
    QTextBlock block = document->firstBlock();
    while (block.isValid() && block.next().isValid() && cut < excess) {
        cut += block.length();
        block = block.next();
    }
    QTextCursor cursor(document);
    cursor.setPosition(block.position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

std::optional<qint64> TrafficReport::stampOf(const QTextBlock &line) const
{
    const int state = line.userState();
    if (state < 0)
        return std::nullopt;
    // Only the newest kStampRing lines keep their stamp; the area never holds older ones.
    const quint32 age = (m_nextLine - static_cast<quint32>(state)) & 0x7fff'ffffU;
    if (age == 0 || age > kStampRing)
        return std::nullopt;
    return m_stamps[static_cast<std::size_t>(state) % kStampRing];
}

std::optional<QDateTime> TrafficReport::timeOf(const QTextBlock &line) const
{
    if (const auto stamp = stampOf(line))
        return QDateTime::fromMSecsSinceEpoch(*stamp / 4);
    return std::nullopt;
}

std::optional<TrafficReport::Kind> TrafficReport::kindOf(const QTextBlock &line) const
{
    if (const auto stamp = stampOf(line))
        return static_cast<Kind>(*stamp % 4);
    return std::nullopt;
}

} // namespace karvex
