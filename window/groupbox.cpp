// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#include "groupbox.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

namespace karvex {

GroupBox::GroupBox(const QString &title, QWidget *parent) : QGroupBox(title, parent)
{
    setAutoFillBackground(true);
}

QRect GroupBox::titleRect() const
{
    if (m_titleRect.isNull() || m_measuredTitle != title()) {
        const QFontMetrics metrics(font());
        m_measuredTitle = title();
        m_titleRect = {8, 0, metrics.horizontalAdvance(m_measuredTitle) + 2, metrics.height()};
    }
    return m_titleRect;
}

void GroupBox::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        m_titleRect = QRect();
    QGroupBox::changeEvent(event);
}

void GroupBox::paintEvent(QPaintEvent *event)
{
    // Only what the region reaches: inside the frame lines and away from the title there is
    // nothing of the box's own to draw.
    const QRect bounds = event->region().boundingRect();
    const QRect label = titleRect();
    // An etched line: a dark one with a light one beside it, through the title's middle.
    const QRect frame = rect().adjusted(0, label.height() / 2, -1, -1);
    const bool lines = !frame.adjusted(2, 2, -2, -2).contains(bounds);
    // The band the title stands in, whole: a glyph may reach a little past its advance.
    const bool titled = bounds.intersects(QRect(0, 0, width(), label.height() + 2));
    const QRect titleArea = label.adjusted(-2, 0, 0, 0);
    if (!lines && !titled)
        return;
    QPainter painter(this);
    if (lines) {
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawRect(frame.adjusted(0, 0, -1, -1));
        painter.setPen(palette().color(QPalette::Light));
        painter.drawRect(frame.adjusted(1, 1, 0, 0));
    }
    if (titled) {
        painter.fillRect(titleArea, palette().brush(backgroundRole()));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(label.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title());
    }
}

} // namespace karvex
