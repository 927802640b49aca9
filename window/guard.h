#pragma once

#include "errordisplay.h"

#include <exception>
#include <utility>

namespace karvex {

namespace detail {

// Runs a handler so that no exception reaches Qt's event loop: the message goes to show.
template <typename Show, typename Handler> void runCaught(Show &&show, Handler &&handler) noexcept
{
    try {
        try {
            std::forward<Handler>(handler)();
        } catch (const std::exception &error) {
            show(QString::fromUtf8(error.what()));
        } catch (...) {
            show(QStringLiteral("An unexpected error occurred."));
        }
    } catch (...) {
        // The display itself failed (out of memory); nothing is left to tell the operator with.
    }
}

} // namespace detail

// Runs a handler so that no exception reaches Qt's event loop: the message goes to the display.
template <typename Handler> void runGuarded(ErrorDisplay &display, Handler &&handler) noexcept
{
    detail::runCaught([&display](const QString &message) { display.showError(message); },
                      std::forward<Handler>(handler));
}

// The same for a job a timer runs: its error reaches the display through the timer jobs'
// errors, which keep a job failing on every tick from raising a box on every tick.
template <typename Job>
void runTimerJob(ErrorDisplay &display, TimerJobErrors &errors, Job &&job) noexcept
{
    detail::runCaught([&](const QString &message) { errors.show(display, message); },
                      std::forward<Job>(job));
}

} // namespace karvex
