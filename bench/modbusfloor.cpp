// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-modbusfloor PORT: libmodbus's own minimal Modbus TCP server, answering from a
// mapping in memory (13 discrete inputs, 12 coils, 74 input registers) one client at a time: the
// floor karvexd's Modbus server is measured against.
#include <modbus/modbus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    modbus_t *context = modbus_new_tcp("127.0.0.1", std::atoi(argv[1]));
    modbus_mapping_t *mapping = modbus_mapping_new(12, 13, 0, 74);
    if (!context || !mapping)
        return 1;
    mapping->tab_input_bits[0] = 1;
    mapping->tab_input_bits[2] = 1;
    int listener = modbus_tcp_listen(context, 1);
    if (listener < 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        if (modbus_tcp_accept(context, &listener) < 0)
            return 1;
        std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int length = modbus_receive(context, request);
            if (length < 0)
                break;
            if (length > 0)
                modbus_reply(context, request, length, mapping);
        }
        modbus_close(context);
    }
}
