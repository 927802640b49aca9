// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

namespace karvex {

// The window's places and sizes are fixed pixels, and a desktop style with wider paddings cuts
// its captions and scrolls its entries. Fusion's metrics fit them: the application draws with
// Fusion, in the colours of the style it replaces, so a dark desktop stays dark. A style the
// operator names with -style on this program's command line is kept as it is; one that only
// comes from the desktop (its theme, or QT_STYLE_OVERRIDE set for the whole session) is not.
void useWindowStyle();

// Whether these arguments name a style as QApplication reads them: "-style NAME" or
// "-style=NAME", either also with two dashes. The first argument is the program.
bool namesStyle(const QStringList &arguments);

} // namespace karvex
