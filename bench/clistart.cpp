// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-clistart: `karvexctl inputs` from process start to exit, side by side with a
// plain POSIX one-shot program doing the same connect, send and read, and with the leanest Qt
// program doing it; all against one karvex-sim, started in turn so that all see the same
// machine. Medians over the runs.
#include "measure.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace karvex::bench;

namespace {

[[noreturn]] void fatal(const std::string &message)
{
    std::fprintf(stderr, "karvex-bench-clistart: %s\n", message.c_str());
    std::exit(1);
}

// Starts a program with its standard output on a pipe; the read end comes back in `out`.
pid_t spawn(const std::vector<std::string> &arguments, int &out)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        fatal("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (failed != 0)
        fatal("cannot start " + arguments[0]);
    out = pipeFds[0];
    return child;
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// One run to its end: milliseconds from just before the spawn to the exit, and what it printed.
double runOnce(const std::vector<std::string> &arguments, std::string &printed)
{
    int out = -1;
    const std::int64_t started = nowNs();
    const pid_t child = spawn(arguments, out);
    printed = readAll(out);
    int status = 0;
    waitpid(child, &status, 0);
    const std::int64_t ended = nowNs();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fatal(arguments[0] + " failed: " + printed);
    return static_cast<double>(ended - started) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: karvex-bench-clistart RUNS KARVEX-SIM KARVEXCTL ONESHOT "
                             "QTONESHOT\n");
        return 2;
    }
    const int runs = std::clamp(std::atoi(argv[1]), 1, 1000);
    unsetenv("KARVEX_PASSWORD");
    int simOut = -1;
    const pid_t sim = spawn({argv[2], "--tcp-port", "0", "--udp-port", "0", "--quiet", "--inputs",
                             "fixed", "--fixed-mask", "0F0"},
                            simOut);
    char line[256] = {};
    std::size_t got = 0;
    while (got + 1 < sizeof line && !std::memchr(line, '\n', got)) {
        const ssize_t n = read(simOut, line + got, sizeof line - 1 - got);
        if (n <= 0)
            fatal("karvex-sim did not start");
        got += static_cast<std::size_t>(n);
    }
    unsigned port = 0;
    if (std::sscanf(line, "karvex-sim: tcp 127.0.0.1:%u", &port) != 1)
        fatal(std::string("karvex-sim said ") + line);
    const std::string portText = std::to_string(port);

    const std::vector<std::vector<std::string>> programs{
        {argv[3], "-H", "127.0.0.1:" + portText, "inputs"},
        {argv[4], "127.0.0.1", portText},
        {argv[5], "127.0.0.1", portText},
    };
    std::vector<std::vector<double>> ms(programs.size());
    std::string printed;
    for (const auto &program : programs) {
        runOnce(program, printed); // the first starts fill the page cache for all
        if (printed != "inputs 0F0 on 4 5 6 7\n")
            fatal(program[0] + " printed " + printed);
    }
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < programs.size(); ++i)
            ms[i].push_back(runOnce(programs[i], printed));
    }
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);

    figure("cli_inputs_ms", quantile(ms[0], 0.5));
    figure("cli_oneshot_posix_ms", quantile(ms[1], 0.5));
    figure("cli_oneshot_qt_ms", quantile(ms[2], 0.5));
    return 0;
}
