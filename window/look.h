// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QFont>
#include <QIcon>
#include <QString>

namespace karvex {

// The family of the window's font; the setup installs it.
extern const QString kWindowFontFamily;

// The window's font: the family above at the classic dialog size.
QFont windowFont();
// The same font at another pixel size, bold or not.
QFont pixelFont(const QFont &base, int pixels, bool bold);

// The program's icon, drawn from its own picture at the sizes desktops ask for.
QIcon applicationIcon();

} // namespace karvex
