// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace karvex::bridge {

// One line on standard error, plain: the journal stamps it with the time and the unit.
void logLine(const QString &line);

} // namespace karvex::bridge
