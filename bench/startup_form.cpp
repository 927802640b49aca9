// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The client's window as the program starts it, timed to its first paint.
#include "firstpaint.h"
#include "karvex.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    karvex::TForm1 Form1;
    karvex::bench::FirstPaint watch(Form1);
    Form1.show();
    return QApplication::exec();
}
