# SPDX-FileCopyrightText: 2026 karvex12 developers
# SPDX-License-Identifier: MIT
# Shared by the scripts: package setup and the build. Source it; do not run it.

KARVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KARVEX_JOBS=${KARVEX_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Debian packages that building and running the client and the simulator need (the tree is
# configured as a whole, so karvexd's libraries too).
KARVEX_RUN_PACKAGES=(
    cmake g++ make pkg-config
    qt6-base-dev libgl-dev qt6-svg-dev
    libtomlplusplus-dev libmosquitto-dev libmicrohttpd-dev zlib1g-dev rapidjson-dev
    libmodbus-dev libprotobuf-c-dev protobuf-c-compiler
    netbase
    fonts-liberation2
)
# ... and what the tests, the sanitizer and fuzzing pass, the benchmarks, the screenshot and the
# package check add to them: karvexd's tests run Debian's broker, its clients and promtool, and
# render its Home Assistant templates with Jinja.
KARVEX_PACKAGES=(
    "${KARVEX_RUN_PACKAGES[@]}"
    clang libclang-rt-14-dev
    libbenchmark-dev
    xvfb xauth
    at-spi2-core dbus-daemon
    dpkg-dev desktop-file-utils lintian
    bash-completion
    reuse
    mosquitto mosquitto-clients prometheus openssl
    python3-jinja2
    mbpoll nodejs
)

log() { printf '== %s\n' "$*" >&2; }

# Microseconds since the epoch, for timing phases.
now_us() { printf '%s' "${EPOCHREALTIME/./}"; }

# since_us START: the time since START (from now_us) as seconds with one decimal, e.g. "3.4 s".
since_us() {
    local tenths=$((($(now_us) - $1) / 100000))
    printf '%d.%d s' $((tenths / 10)) $((tenths % 10))
}

# phase [--progress LOG] TEXT COMMAND...: says what is being done, runs COMMAND, and ends the line
# with the time it took. What COMMAND prints comes after that line, so a failure's messages stand
# on their own. A phase that runs longer says so every KARVEX_PROGRESS_SECONDS (15) with the time
# so far and, with --progress, the last percentage make wrote into LOG.
phase() {
    local progress_log=
    if [ "$1" = "--progress" ]; then
        progress_log=$2
        shift 2
    fi
    local text=$1 start status=0 output mark ticker
    shift
    start=$(now_us)
    printf '== %s ... ' "$text" >&2
    output=$(mktemp)
    mark=$(mktemp -u)
    phase_ticker "$start" "$mark" "$progress_log" &
    ticker=$!
    "$@" >"$output" 2>&1 || status=$?
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    if [ -e "$mark" ]; then
        # The progress lines broke the phase's line: its end gets a line of its own.
        printf '== %s: ' "$text" >&2
        rm -f "$mark"
    fi
    if [ "$status" -eq 0 ]; then
        printf '%s\n' "$(since_us "$start")" >&2
    else
        printf 'failed after %s\n' "$(since_us "$start")" >&2
    fi
    cat "$output" >&2
    rm -f "$output"
    return "$status"
}

# phase_ticker START MARK LOG: phase's progress lines, until it is killed; MARK is made with the
# first of them.
phase_ticker() {
    local start=$1 mark=$2 log=$3 nap percent
    trap '[ -z "${nap:-}" ] || kill "$nap" 2>/dev/null; exit 0' TERM
    while :; do
        sleep "${KARVEX_PROGRESS_SECONDS:-15}" &
        nap=$!
        wait "$nap"
        percent=
        [ -z "$log" ] || percent=$(grep -ao '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tail -n 1 | tr -dc 0-9)
        [ -e "$mark" ] || {
            printf '\n' >&2
            : >"$mark"
        }
        printf '   ... %s so far%s\n' "$(since_us "$start")" "${percent:+, $percent % built}" >&2
    done
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        log "need root rights for: $* (install sudo or run as root)"
        return 1
    fi
}

# missing_packages PACKAGE...: prints those of the given packages that are not installed.
missing_packages() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || printf '%s\n' "$pkg"
    done
}

# install_packages PACKAGE...: installs them with apt-get, quietly.
install_packages() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq || return 1
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "$@" >/dev/null
}

# ensure_packages [PACKAGE...]: installs whatever of the full list and the given packages is
# missing, saying so; quiet when all are there.
ensure_packages() {
    local missing
    mapfile -t missing < <(missing_packages "${KARVEX_PACKAGES[@]}" "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    phase "installing ${missing[*]}" install_packages "${missing[@]}"
}

# The npm test clients of tests/package.json (a Sparkplug B host), as its lock file pins them.
ensure_test_clients() {
    [ -d "$KARVEX_ROOT/tests/node_modules" ] && return 0
    phase "installing the npm test clients" \
        npm ci --prefix "$KARVEX_ROOT/tests" --no-audit --no-fund --ignore-scripts
}

# Sets the runtime folder Qt wants, so it stays quiet about it.
ensure_runtime_dir() {
    if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
        export XDG_RUNTIME_DIR="${TMPDIR:-/tmp}/karvex-runtime-$(id -u)"
        mkdir -p "$XDG_RUNTIME_DIR"
        chmod 0700 "$XDG_RUNTIME_DIR"
    fi
}

# show_failed_log LOG: the first errors in LOG with their context, then how LOG ends; the end is
# shown even when no line names an error (a killed compiler, a failed link step, make's own words).
show_failed_log() {
    local file=$1
    if grep -qE 'error|Error' "$file"; then
        log "the first errors in $file:"
        grep -E -B2 -A8 'error|Error' "$file" | head -n 80 >&2
    fi
    log "the end of $file:"
    tail -n 30 "$file" >&2
}

# configure_tree DIR [cmake options...]: configures the tree in DIR (the log beside it).
configure_tree() {
    local dir=$1
    shift
    cmake -S "$KARVEX_ROOT" -B "$dir" "$@" >"$dir.configure.log" 2>&1 || {
        show_failed_log "$dir.configure.log"
        return 1
    }
}

# build_targets DIR [TARGET...]: builds the given targets of the tree in DIR, or all of it.
build_targets() {
    local dir=$1
    shift
    local targets=()
    [ $# -gt 0 ] && targets=(--target "$@")
    cmake --build "$dir" --parallel "$KARVEX_JOBS" "${targets[@]}" >"$dir.build.log" 2>&1 || {
        show_failed_log "$dir.build.log"
        return 1
    }
    if grep -q 'warning:' "$dir.build.log"; then
        log "the build gave warnings:"
        grep -A4 'warning:' "$dir.build.log" | head -n 80 >&2
    fi
}

# build_tree DIR [cmake options...]: configures and builds the whole tree in DIR, saying so.
build_tree() {
    local dir=$1
    phase "configuring ${dir#"$KARVEX_ROOT"/}/" configure_tree "$@" &&
        phase --progress "$dir.build.log" "building ${dir#"$KARVEX_ROOT"/}/" build_targets "$dir"
}
