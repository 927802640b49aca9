#pragma once

#include <QIcon>
#include <QString>

namespace karvex {

// The family of the window's font; the setup installs it.
extern const QString kWindowFontFamily;

// The program's icon, drawn from its own picture at the sizes desktops ask for.
QIcon applicationIcon();

} // namespace karvex
