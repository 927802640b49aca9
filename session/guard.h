// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <concepts>
#include <exception>
#include <utility>

namespace karvex {

// Runs a handler so that no exception reaches Qt's event loop: the message of what it threw goes
// to `failed`. Every front end runs its handlers through this one guard.
template <typename Failed, typename Handler>
requires std::invocable<Failed &, const QString &>
void runGuarded(Failed &&failed, Handler &&handler) noexcept
{
    try {
        try {
            std::forward<Handler>(handler)();
        } catch (const std::exception &error) {
            failed(QString::fromUtf8(error.what()));
        } catch (...) {
            failed(QStringLiteral("An unexpected error occurred."));
        }
    } catch (...) {
        // Telling of the failure failed too (out of memory): nothing is left to tell it with.
    }
}

} // namespace karvex
