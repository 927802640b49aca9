// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QGroupBox>

namespace karvex {

// An opaque group box whose title sits on its etched frame line, so that controls placed 16
// pixels below its top edge stand inside the frame in any style.
class GroupBox : public QGroupBox
{
    Q_OBJECT

public:
    explicit GroupBox(const QString &title, QWidget *parent = nullptr);

    // Where the title's text is drawn, inside the box.
    QRect titleRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The title's place, measured once for the font and the title it was measured with: a
    // control inside the box repaints the box beneath it, and measuring a text costs more than
    // drawing the frame.
    mutable QRect m_titleRect;
    mutable QString m_measuredTitle;
};

} // namespace karvex
