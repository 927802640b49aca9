// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#include "accessibility.h"

#include "counterdisplay.h"
#include "lamp.h"
#include "lampaccessible.h"
#include "showntextaccessible.h"
#include "statusline.h"

#include <QAccessible>
#include <QWidget>

namespace karvex {

namespace {

QAccessibleInterface *accessibleInterface(const QString &key, QObject *object)
{
    using Line = ShownTextAccessible::Line;
    if (key == QLatin1String(Lamp::staticMetaObject.className())) {
        if (auto *lamp = qobject_cast<Lamp *>(object))
            return new LampAccessible(lamp);
    } else if (key == QLatin1String(CounterDisplay::staticMetaObject.className())) {
        // Its name says which counter, its text (and value) is the count.
        if (auto *display = qobject_cast<CounterDisplay *>(object))
            return new ShownTextAccessible(
                display, QAccessible::StaticText, QAccessible::Value, [display] {
                    return Line{display->text(), display->contentsRect(),
                                int(display->alignment()) | Qt::TextSingleLine};
                });
    } else if (key == QLatin1String(StatusLine::staticMetaObject.className())) {
        // Its name and its text are the message it shows, drawn where QStatusBar draws it while
        // it holds no widgets; with none, its own name.
        if (auto *line = qobject_cast<StatusLine *>(object))
            return new ShownTextAccessible(line, QAccessible::StatusBar, QAccessible::Name, [line] {
                return Line{line->currentMessage(), line->rect().adjusted(6, 0, -12, 0),
                            Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine};
            });
    }
    return nullptr;
}

} // namespace

void installAccessibleInterfaces()
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleInterface);
        return true;
    }();
    Q_UNUSED(installed);
}

void announceText(QObject *source, const QString &before, const QString &after)
{
    if (before == after || !QAccessible::isActive())
        return;
    QAccessibleTextUpdateEvent event(source, 0, before, after);
    QAccessible::updateAccessibility(&event);
}

void announceLoadError(QWidget *marker, bool error)
{
    marker->setAccessibleDescription(error ? QStringLiteral("The device reports a load error.")
                                           : QString());
}

} // namespace karvex
