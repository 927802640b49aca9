// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// Measures of the window's look shared by the tests of its layout, style and painting.

#include "groupbox.h"

#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>

inline QPalette darkPalette()
{
    // Button colour first, then window; Qt derives the other roles from these two, and the calls
    // below replace some in every colour group, disabled included.
    QPalette dark(QColor(53, 53, 53), QColor(40, 40, 40));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::Dark, QColor(20, 20, 20));
    return dark;
}

// The width a control leaves for its caption, as a style (its own, unless given) lays it out.
inline int roomForText(QWidget *widget, QStyle *style = nullptr)
{
    if (!style)
        style = widget->style();
    if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        option.rect = button->rect();
        // A button that is neither a push button nor a check box is measured as a radio button.
        const auto element = qobject_cast<QPushButton *>(widget) ? QStyle::SE_PushButtonContents
                             : qobject_cast<QCheckBox *>(widget) ? QStyle::SE_CheckBoxContents
                                                                 : QStyle::SE_RadioButtonContents;
        return style->subElementRect(element, &option, widget).width();
    }
    if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.rect = edit->rect();
        // initFrom() leaves lineWidth at 0, so without this the frame could be counted as room.
        option.lineWidth = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        const QMargins margins = edit->textMargins();
        constexpr int kLineEditMargin = 2; // QLineEdit's own, on either side
        // Contents 100 wide with text margins of 3 and 3 leave 100 - 3 - 3 - 4 = 90.
        return style->subElementRect(QStyle::SE_LineEditContents, &option, edit).width() -
               margins.left() - margins.right() - 2 * kLineEditMargin;
    }
    if (auto *group = qobject_cast<karvex::GroupBox *>(widget))
        return group->width() - group->titleRect().left();
    // QLabel is a QFrame, so labels end here, and a given style is not consulted.
    if (auto *frame = qobject_cast<QFrame *>(widget))
        return frame->contentsRect().width();
    return widget->width();
}

// What the screen shows of a window: as last painted and flushed, not drawn anew.
inline QImage onScreen(QWidget *window)
{
    return window->screen()
        ->grabWindow(window->winId())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Whether the screen (a picture from onScreen) shows a part of its window as a fresh picture of
// the window draws it: a repaint that was never made, or made wrong, shows here.
inline bool shownAsDrawn(const QImage &screen, QWidget *part)
{
    QWidget *window = part->window();
    const QRect place(part->mapTo(window, QPoint()), part->size());
    return screen.copy(place) ==
           window->grab(place).toImage().convertToFormat(QImage::Format_RGB32);
}
