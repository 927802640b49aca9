// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#include "showntextaccessible.h"

#include <QFontMetrics>
#include <QWidget>

#include <utility>

namespace karvex {

// Answers assistive tools about a widget's one line of text by calling the function given to the
// constructor on every query, so no copy here can go stale. Character positions are worked out
// afresh from the widget's font and the area and flags that come with the line. That function must
// stay callable as long as this object lives.
ShownTextAccessible::ShownTextAccessible(QWidget *widget, QAccessible::Role role,
                                         QAccessible::Text shownAs, std::function<Line()> shown)
    : QAccessibleWidget(widget, role), m_shownAs(shownAs), m_shown(std::move(shown))
{}

QString ShownTextAccessible::text(QAccessible::Text t) const
{
    if (t == m_shownAs) {
        if (QString line = m_shown().text; !line.isEmpty())
            return line;
    }
    return QAccessibleWidget::text(t);
}

void *ShownTextAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The cast yields the address of the text interface's own base; behind a void pointer the
    // caller could not adjust it.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QString ShownTextAccessible::attributes(int offset, int *start, int *end) const
{
    *start = *end = offset;
    return {};
}

QString ShownTextAccessible::text(int start, int end) const
{
    return m_shown().text.mid(start, end - start);
}

int ShownTextAccessible::characterCount() const
{
    return int(m_shown().text.size());
}

QRect ShownTextAccessible::characterRect(int offset) const
{
    const Line line = m_shown();
    if (offset < 0 || offset >= line.text.size())
        return {};
    const QFontMetrics metrics = widget()->fontMetrics();
    const QRect drawn = metrics.boundingRect(line.area, line.flags, line.text);
    // The left edge is the width of the text before it: offset 2 in "Ready" starts after the
    // advance of "Re".
    const QRect character(drawn.left() + metrics.horizontalAdvance(line.text.left(offset)),
                          drawn.top(), metrics.horizontalAdvance(line.text.at(offset)),
                          drawn.height());
    return character.translated(widget()->mapToGlobal(QPoint()));
}

int ShownTextAccessible::offsetAtPoint(const QPoint &point) const
{
    // The point is in screen coordinates, like the rectangles characterRect returns.
    for (int offset = 0; offset < characterCount(); ++offset) {
        if (characterRect(offset).contains(point))
            return offset;
    }
    return -1;
}

} // namespace karvex
