// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#pragma once

class QObject;
class QString;
class QWidget;

namespace karvex {

// Makes the window's own widgets known to assistive tools as what they show; called before the
// first of them is asked for its interface, which Qt's cache then keeps.
void installAccessibleInterfaces();

// A text that changed, for a listening assistive tool.
void announceText(QObject *source, const QString &before, const QString &after);

// Says to assistive tools, in the marker's description, whether the device reports a load
// error; the marker's colour says it to the eye.
void announceLoadError(QWidget *marker, bool error);

} // namespace karvex
