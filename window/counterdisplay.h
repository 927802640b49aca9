// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QLabel>

namespace karvex {

// A counter display: a raised panel with its caption centred, reacting to a click.
class CounterDisplay : public QLabel
{
    Q_OBJECT

public:
    explicit CounterDisplay(QWidget *parent = nullptr);

    // Hides QLabel::setText so that screen readers learn the new value too: the display's text
    // is its value, and its name says which counter it is.
    void setText(const QString &text);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_pressed = false;
};

} // namespace karvex
