// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#include "statusline.h"

#include "accessibility.h"

namespace karvex {

StatusLine::StatusLine(QWidget *parent) : QStatusBar(parent)
{
    installAccessibleInterfaces();
    // QStatusBar itself tells of the new name.
    connect(this, &QStatusBar::messageChanged, this, [this](const QString &message) {
        announceText(this, m_announced, message);
        m_announced = message;
    });
}

} // namespace karvex
