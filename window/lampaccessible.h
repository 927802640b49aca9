// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QAccessibleWidget>

namespace karvex {

class Lamp;

// A lamp for assistive tools: a read-only check box, checked while lit, with "on" or "off" as
// its value, which can be pressed like a click when the lamp reacts to presses. (The indicator
// role would say the same, but desktops' screen readers know it only as "unknown".)
class LampAccessible : public QAccessibleWidget
{
public:
    explicit LampAccessible(Lamp *lamp);

    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;
    QStringList actionNames() const override;
    void doAction(const QString &name) override;

private:
    Lamp *lamp() const;
    bool pressable() const;
};

} // namespace karvex
