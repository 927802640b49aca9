// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QAccessibleWidget>

#include <functional>

namespace karvex {

// A line of text that a widget shows and nobody edits, as assistive tools read it: through the
// text interface, so that a change reaches them as a text event, and as one of its texts (its
// name, say) while there is a line to show.
class ShownTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    // The line, and where and how the widget draws it.
    struct Line
    {
        QString text;
        QRect area;
        int flags = 0;
    };

    ShownTextAccessible(QWidget *widget, QAccessible::Role role, QAccessible::Text shownAs,
                        std::function<Line()> shown);

    QString text(QAccessible::Text t) const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    // Nothing is selected and there is no caret.
    void selection(int, int *start, int *end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *start, int *end) const override;

    QString text(int start, int end) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;

private:
    QAccessible::Text m_shownAs;
    std::function<Line()> m_shown;
};

} // namespace karvex
