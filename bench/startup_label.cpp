// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The bare window with one line of text: what the fonts cost before any of our code.
#include "firstpaint.h"

#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.setFixedSize(581, 524);
    QLabel label(QStringLiteral("Karvex 12x Digital"), &window);
    karvex::bench::FirstPaint watch(window);
    window.show();
    return QApplication::exec();
}
