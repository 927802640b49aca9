// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-oneshot: the least a program does for `karvexctl inputs`, in plain POSIX: connect
// over TCP, send the request to read all inputs, read until its reply is whole, print it as
// karvexctl does, exit. Its start to exit is the floor of the command-line client's.
#include "inputsline.h"
#include "requests.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace karvex;

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: karvex-bench-oneshot ADDR PORT\n");
        return 2;
    }
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &device.sin_addr) != 1)
        return 2;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&device), sizeof device) != 0) {
        std::perror("karvex-bench-oneshot: connect");
        return 3;
    }
    const char *password = std::getenv("KARVEX_PASSWORD");
    const std::string request = readAllInputs(password ? password : "").wire;
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return 3;
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string received;
    char buffer[256];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return 1;
        received.append(buffer, static_cast<std::size_t>(n));
        if (const auto line = bench::inputsLine(received)) {
            std::puts(line->c_str());
            close(fd);
            return 0;
        }
    }
}
