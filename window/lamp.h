// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#pragma once

#include "colours.h"

#include <QWidget>

namespace karvex {

// A round lamp with a fill colour and a thin black outline; reports presses of any button.
// Screen readers hear it as a read-only check box, checked while lit, which can be pressed
// when something listens.
class Lamp : public QWidget
{
    Q_OBJECT

public:
    explicit Lamp(QWidget *parent = nullptr);

    // clLime while lit, clGreen while not: a lamp takes no other colour.
    QColor color() const { return m_lit ? clLime : clGreen; }
    bool isLit() const { return m_lit; }
    void setLit(bool lit);
    // Whether a press does anything: only then is it offered to assistive tools.
    bool reactsToPress() const;

signals:
    void pressed(Qt::MouseButton button);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    bool m_lit = false;
};

} // namespace karvex
