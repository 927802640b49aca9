# SPDX-FileCopyrightText: 2026 karvex12 developers
# SPDX-License-Identifier: MIT
# Hostile peers against the real window: the figures of the hostile block of scripts/bench.
karvex_add_window_bench(karvex-bench-hostile hostile.cpp)
add_dependencies(karvex_bench karvex-bench-hostile)
