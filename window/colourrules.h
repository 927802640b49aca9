// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QPalette>

class QWidget;

namespace karvex {

// Paints one colour role of a widget in another role's colour of the application palette, and
// keeps doing so when the desktop's theme changes.
void borrowColour(QWidget *widget, QPalette::ColorRole role, QPalette::ColorRole from);

// Keeps a role of a widget (and of the children that inherit it) in its active colour while the
// widget is disabled too, through theme changes.
void keepActiveColour(QWidget *widget, QPalette::ColorRole role);

} // namespace karvex
