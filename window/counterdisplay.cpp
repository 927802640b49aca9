// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#include "counterdisplay.h"

#include "accessibility.h"

#include <QMouseEvent>

namespace karvex {

// Shows a text as a raised panel that emits one click for a left press and release inside it, and
// passes each new text on to assistive tools.
CounterDisplay::CounterDisplay(QWidget *parent) : QLabel(parent)
{
    installAccessibleInterfaces();
    setFocusPolicy(Qt::NoFocus);
    setAlignment(Qt::AlignCenter);
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setAutoFillBackground(true);
    setTextFormat(Qt::PlainText);
}

void CounterDisplay::setText(const QString &text)
{
    // Read before the base class replaces it: the announcement needs both texts and is skipped
    // when they are equal.
    const QString before = QLabel::text();
    QLabel::setText(text);
    setAccessibleDescription(text);
    announceText(this, before, text);
}

void CounterDisplay::mousePressEvent(QMouseEvent *event)
{
    // Pressing another button while the left one is held clears this, so the left release that
    // follows is no click.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void CounterDisplay::mouseReleaseEvent(QMouseEvent *event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    // Emitted last, with the press already cleared, so nothing here touches the widget after the
    // slots have run.
    if (click)
        emit clicked();
}

} // namespace karvex
