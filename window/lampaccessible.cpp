// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#include "lampaccessible.h"

#include "lamp.h"

namespace karvex {

LampAccessible::LampAccessible(Lamp *lamp) : QAccessibleWidget(lamp, QAccessible::CheckBox) {}

QAccessible::State LampAccessible::state() const
{
    // The base fills in what holds for any widget, such as disabled or invisible; the lines below
    // only add to it.
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = lamp()->isLit();
    state.readOnly = true;
    return state;
}

QString LampAccessible::text(QAccessible::Text t) const
{
    // Asked for, not stored on the widget: a reply changes up to twelve lamps.
    if (t == QAccessible::Value)
        return lamp()->isLit() ? QStringLiteral("on") : QStringLiteral("off");
    return QAccessibleWidget::text(t);
}

QStringList LampAccessible::actionNames() const
{
    QStringList names = QAccessibleWidget::actionNames();
    if (pressable())
        names.prepend(pressAction());
    return names;
}

void LampAccessible::doAction(const QString &name)
{
    // Tested again here, as the lamp may have been disabled since the action names were read.
    if (name == pressAction() && pressable())
        emit lamp()->pressed(Qt::LeftButton);
    else
        QAccessibleWidget::doAction(name);
}

Lamp *LampAccessible::lamp() const
{
    // The cast holds because the constructor accepts nothing but a Lamp.
    return static_cast<Lamp *>(widget());
}

bool LampAccessible::pressable() const
{
    // Disabling a parent disables the lamp too, so while the panel is off even a connected lamp
    // offers no press.
    return lamp()->reactsToPress() && lamp()->isEnabled();
}

} // namespace karvex
