// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "errordisplay.h"
#include "guard.h"

#include <utility>

namespace karvex {

// Runs a handler so that no exception reaches Qt's event loop: the message goes to the display.
template <typename Handler> void runGuarded(ErrorDisplay &display, Handler &&handler) noexcept
{
    runGuarded([&display](const QString &message) { display.showError(message); },
               std::forward<Handler>(handler));
}

// The same for a job a timer runs: its error reaches the display through the timer jobs'
// errors, which keep a job failing on every tick from raising a box on every tick.
template <typename Job>
void runTimerJob(ErrorDisplay &display, TimerJobErrors &errors, Job &&job) noexcept
{
    runGuarded([&](const QString &message) { errors.show(display, message); },
               std::forward<Job>(job));
}

} // namespace karvex
