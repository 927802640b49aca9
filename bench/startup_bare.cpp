// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// A bare Qt widget window of the client's size: what start-up costs before any of our code.
#include "firstpaint.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.setFixedSize(581, 524);
    karvex::bench::FirstPaint watch(window);
    window.show();
    return QApplication::exec();
}
