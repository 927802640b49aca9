// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

namespace karvex {

class TForm1;

// Enter in an entry acts as a click on the button the entry serves: the connection entries on
// "connect" (never on "disconnect"), the outputs mask on "set", the interval on "set interval
// to". The keyboard focus stays where it is.
void installEnterKeys(TForm1 &form);

} // namespace karvex
