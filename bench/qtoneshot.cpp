// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-qtoneshot: the leanest Qt program for `karvexctl inputs`: a QCoreApplication and
// one QTcpSocket connect, send the request to read all inputs, wait in the event loop for the
// reply, print it and exit. What Qt Core and Network cost a one-shot command before any code of
// the client runs.
#include "inputsline.h"
#include "requests.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <cstdio>

using namespace karvex;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: karvex-bench-qtoneshot ADDR PORT\n");
        return 2;
    }
    QTcpSocket socket;
    std::string received;
    int status = 1;
    QObject::connect(&socket, &QTcpSocket::connected, &socket, [&] {
        const std::string request = readAllInputs(qgetenv("KARVEX_PASSWORD").toStdString()).wire;
        socket.write(request.data(), static_cast<qint64>(request.size()));
        socket.flush();
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] {
        received += socket.readAll().toStdString();
        if (const auto line = bench::inputsLine(received)) {
            std::puts(line->c_str());
            status = 0;
            QCoreApplication::quit();
        }
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket, [&] {
        status = 3;
        QCoreApplication::quit();
    });
    socket.connectToHost(QString::fromLocal8Bit(argv[1]), static_cast<quint16>(std::atoi(argv[2])));
    QCoreApplication::exec();
    return status;
}
