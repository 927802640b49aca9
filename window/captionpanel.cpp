// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#include "captionpanel.h"

#include <QPaintEvent>
#include <QPainter>

namespace karvex {

CaptionPanel::CaptionPanel(const QString &caption, QWidget *parent)
    : QFrame(parent), m_caption(caption)
{
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(true);
    setAccessibleName(caption);
}

void CaptionPanel::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    drawFrame(&painter);
    // A lamp's repaint leaves the caption alone: laying its text out costs more than the lamp.
    const int line = fontMetrics().height();
    if (!event->region().intersects(QRect(0, (height() - line) / 2 - 2, width(), line + 4)))
        return;
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignCenter, m_caption);
}

} // namespace karvex
