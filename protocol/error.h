// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>

namespace karvex {

// The one exception type of the program: its message is meant for the operator.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace karvex
