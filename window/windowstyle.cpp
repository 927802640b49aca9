// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "windowstyle.h"

#include <QApplication>
#include <QFile>
#include <QProxyStyle>
#include <QStyleFactory>

namespace karvex {

namespace {

// Fusion's drawing and metrics in the colours the desktop's style gives the application: it is
// kept, and asked for them as Qt asks the application's style, now and at each theme change.
class WindowStyle : public QProxyStyle
{
public:
    WindowStyle(QStyle *fusion, QStyle *desktop) : QProxyStyle(fusion), m_desktop(desktop)
    {
        desktop->setParent(this); // QApplication::setStyle deletes the style it replaces
    }

    QPalette standardPalette() const override { return m_desktop->standardPalette(); }
    using QProxyStyle::polish;
    void polish(QPalette &palette) override { m_desktop->polish(palette); }

private:
    QStyle *m_desktop;
};

// The program's command line as it was started: QApplication takes -style out of the
// arguments it keeps.
QStringList startArguments()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray &argument : file.readAll().split('\0'))
        arguments.append(QString::fromLocal8Bit(argument));
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast(); // after the last argument's terminator
    return arguments;
}

} // namespace

bool namesStyle(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        QStringView argument = arguments[i];
        if (argument.startsWith(QLatin1String("--")))
            argument = argument.mid(1);
        if (argument.startsWith(QLatin1String("-style=")) && argument.size() > 7)
            return true;
        if (argument == QLatin1String("-style") && i + 1 < arguments.size())
            return true;
    }
    return false;
}

void useWindowStyle()
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    QStyle *current = QApplication::style();
    if (dynamic_cast<WindowStyle *>(current) || namesStyle(startArguments()))
        return;
    QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    if (!fusion)
        return;
    QApplication::setStyle(new WindowStyle(fusion, current));
}

} // namespace karvex
