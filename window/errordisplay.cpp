// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "errordisplay.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace karvex {

QString programTitle()
{
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    if (name.isEmpty())
        name = QStringLiteral("karvex12");
    return name.left(1).toUpper() + name.mid(1).toLower();
}

MessageBoxErrorDisplay::MessageBoxErrorDisplay(QWidget *parent) : m_parent(parent) {}

void MessageBoxErrorDisplay::showError(const QString &message)
{
    m_queue.push_back(message);
    if (m_showing)
        return; // the loop below shows it once the open box is closed
    m_showing = true;
    while (!m_queue.empty()) {
        const QString next = m_queue.front();
        m_queue.pop_front();
        QMessageBox box(QMessageBox::Critical, programTitle(), next, QMessageBox::Ok, m_parent);
        box.exec();
    }
    m_showing = false;
}

void TimerJobErrors::show(ErrorDisplay &display, const QString &message)
{
    if (m_shown == message)
        return;
    // Kept before the box opens: the timers tick on while it is open.
    m_shown = message;
    display.showError(message);
}

} // namespace karvex
