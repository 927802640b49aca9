// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-startup: process start to first paint, and resident memory after show, of the
// client's window and of a bare Qt widget window (and, when given, of the bare window with one
// label), started in turn so that all see the same machine. Medians over the runs.
#include "measure.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Times two or three programs from spawn to first paint and reads the memory they report. For each
// program in turn, main calls startOnce, which spawns it, takes one line from its standard output
// through a pipe and waits for it to end. The child's paint time minus the parent's start time is
// the result, so both must come from the same clock. One unmeasured round comes first, and the
// medians are printed only if no measured start failed.
extern char **environ;

using namespace karvex::bench;

namespace {

struct Start
{
    // A negative time marks a start that failed or reported nothing readable; main tests for it
    // before using either value.
    double ms = -1;
    double rssMib = -1;
};

Start startOnce(const char *program)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char *argv[] = {const_cast<char *>(program), nullptr};
    pid_t child = -1;
    const std::int64_t started = nowNs();
    const int spawned = posix_spawn(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to be closed before reading: while it is open, a child that exits
    // without a line would never give end of file.
    close(out[1]);
    Start result;
    if (spawned == 0) {
        char line[256] = {};
        std::size_t got = 0;
        // One read may bring only part of the line, so pieces are joined until a newline, the end
        // or an error. At most 255 bytes are taken, which leaves a zero byte to end the string for
        // sscanf.
        for (int reads = 0; reads < 16 && got + 1 < sizeof line; ++reads) {
            const ssize_t n = read(out[0], line + got, sizeof line - 1 - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (std::memchr(line, '\n', got))
                break;
        }
        long long paintNs = 0;
        long rss = 0;
        if (std::sscanf(line, "paint_ns %lld rss_kib %ld", &paintNs, &rss) == 2) {
            // A start at 5000000000 ns and a paint at 5250000000 ns give 250 ms; 51200 KiB give 50
            // MiB.
            result.ms = static_cast<double>(paintNs - started) / 1e6;
            result.rssMib = static_cast<double>(rss) / 1024.0;
        }
        waitpid(child, nullptr, 0);
    }
    close(out[0]);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: karvex-bench-startup RUNS FORM-PROGRAM BARE-PROGRAM "
                             "[LABEL-PROGRAM]\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Text that is no number reads as 0 and becomes 1 run; 500 becomes 200.
    const int runs = std::clamp(std::atoi(argv[1]), 1, 200);
    const char *label = argc > 4 ? argv[4] : nullptr;
    std::vector<double> formMs, bareMs, formRss, bareRss, labelMs;
    startOnce(argv[2]); // the first starts fill the page cache for all
    startOnce(argv[3]);
    if (label)
        startOnce(label);
    for (int i = 0; i < runs; ++i) {
        const Start form = startOnce(argv[2]);
        const Start bare = startOnce(argv[3]);
        if (label) {
            const Start labelled = startOnce(label);
            if (labelled.ms < 0)
                return 1;
            labelMs.push_back(labelled.ms);
        }
        if (form.ms < 0 || bare.ms < 0) {
            std::fprintf(stderr, "karvex-bench-startup: a window did not report its first paint\n");
            return 1;
        }
        formMs.push_back(form.ms);
        bareMs.push_back(bare.ms);
        formRss.push_back(form.rssMib);
        bareRss.push_back(bare.rssMib);
    }
    figure("startup_form_ms", quantile(formMs, 0.5));
    figure("startup_bare_ms", quantile(bareMs, 0.5));
    figure("startup_form_rss_mib", quantile(formRss, 0.5));
    figure("startup_bare_rss_mib", quantile(bareRss, 0.5));
    if (label)
        figure("startup_label_ms", quantile(labelMs, 0.5));
    return 0;
}
