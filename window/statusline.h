// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QStatusBar>

namespace karvex {

// The status line. Screen readers hear the message it shows as its name and its text.
class StatusLine : public QStatusBar
{
    Q_OBJECT

public:
    explicit StatusLine(QWidget *parent = nullptr);

private:
    QString m_announced; // the message assistive tools last heard of
};

} // namespace karvex
