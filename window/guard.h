#pragma once

#include "errordisplay.h"

#include <exception>
#include <utility>

namespace karvex {

// Runs a handler so that no exception reaches Qt's event loop: the message goes to the display.
template <typename Handler> void runGuarded(ErrorDisplay &display, Handler &&handler) noexcept
{
    try {
        try {
            std::forward<Handler>(handler)();
        } catch (const std::exception &error) {
            display.showError(QString::fromUtf8(error.what()));
        } catch (...) {
            display.showError(QStringLiteral("An unexpected error occurred."));
        }
    } catch (...) {
        // The display itself failed (out of memory); nothing is left to tell the operator with.
    }
}

} // namespace karvex
