// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QColor>

namespace karvex {

// The window's named colours; a lamp only ever takes the first two.
inline const QColor clLime{0, 255, 0};
inline const QColor clGreen{0, 128, 0};
inline const QColor clRed{255, 0, 0};
inline const QColor clWhite{255, 255, 255};

} // namespace karvex
