// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <cstdint>

namespace karvex::bridge {

// A kind of trouble a peer can cause at will: logged the first time, then at most once a minute
// with how many came since.
class ThrottledLog
{
public:
    // `what` names the kind in the count: "bad frames".
    explicit ThrottledLog(QString what) : m_what(std::move(what)) {}
    void note(const QString &line);
    std::uint64_t total() const { return m_total; }

private:
    QString m_what;
    qint64 m_lastMs = -1;
    std::uint64_t m_unlogged = 0;
    std::uint64_t m_total = 0;
};

} // namespace karvex::bridge
