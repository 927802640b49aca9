# Shared by the scripts: package setup and the build. Source it; do not run it.

KARVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KARVEX_JOBS=$(nproc 2>/dev/null || echo 2)

# Debian packages the build, the tests and the tools need.
KARVEX_PACKAGES=(
    cmake g++ make pkg-config
    qt6-base-dev libgl-dev qt6-svg-dev
    clang libclang-rt-14-dev
    libbenchmark-dev
    xvfb xauth
    netbase
    fonts-liberation2
)

log() { printf '== %s\n' "$*" >&2; }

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

# Installs whatever of the given packages is missing; quiet when all are there.
ensure_packages() {
    local missing=() pkg
    for pkg in "${KARVEX_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# Sets the runtime folder Qt wants, so it stays quiet about it.
ensure_runtime_dir() {
    if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
        export XDG_RUNTIME_DIR="${TMPDIR:-/tmp}/karvex-runtime-$(id -u)"
        mkdir -p "$XDG_RUNTIME_DIR"
        chmod 0700 "$XDG_RUNTIME_DIR"
    fi
}

# build_tree DIR [cmake options...]: configures (once) and builds the tree in DIR.
build_tree() {
    local dir=$1
    shift
    cmake -S "$KARVEX_ROOT" -B "$dir" "$@" >"$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log" >&2
        return 1
    }
    cmake --build "$dir" --parallel "$KARVEX_JOBS" >"$dir.build.log" 2>&1 || {
        grep -E -B2 -A8 'error|Error' "$dir.build.log" | head -n 200 >&2
        return 1
    }
    if grep -q 'warning:' "$dir.build.log"; then
        log "the build gave warnings:"
        grep -A4 'warning:' "$dir.build.log" | head -n 80 >&2
    fi
}
