#!/usr/bin/env bash
# The main job: sets up and builds the release build, makes the demo packages of samples/, starts
# an emulated handheld on a new pseudo-terminal and opens quillo-install linked to it. Without a
# display (or with CI=true) it installs the same packages with the command line instead, lists
# them and exits 0.
#
# Everything lives in one temporary directory for this run only: the packages, the handheld's
# drives, the settings of the application (XDG_CONFIG_HOME) and the COM-port map (QUILLO_PORTS in
# the environment of the programs started). The user's own settings and device map are untouched.
#
# Usage: scripts/demo.sh [--no-build]
#   --no-build   use the existing build in $QUILLO_BUILD_DIR (default build/release)
#   DEMO_LINE_BAUD=9600 in the environment carries the line at that rate, as a cable would
# Sourced (". scripts/demo.sh"), it only defines the demo_* functions, for docs/screenshots.sh.
set -euo pipefail

demo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo_build=${QUILLO_BUILD_DIR:-$demo_root/build/release}
demo_port=COM1

demo_say() { printf 'demo: %s\n' "$*"; }

# Builds the demo packages from samples/ into $demo_dir/packages (what the application shows) and
# $demo_dir/older (the first release of Pocket Chess, installed before the application opens).
demo_make_packages() {
    local quillo=$demo_build/tools/quillo/quillo
    mkdir -p "$demo_dir/packages" "$demo_dir/older"
    "$quillo" pack -o "$demo_dir/older/chess.tpk" "$demo_root/samples/chess-1.0/package.manifest"
    "$quillo" pack -o "$demo_dir/packages/chess.tpk" "$demo_root/samples/chess-1.1/package.manifest"
    "$quillo" pack -o "$demo_dir/packages/notes.tpx" "$demo_root/samples/notes/package.manifest"
    "$quillo" pack -o "$demo_dir/packages/clock.tpk" "$demo_root/samples/clock/package.manifest"
}

# Starts the emulated handheld with drives B (main memory) and C (memory card) and waits for the
# path of its pseudo-terminal; sets demo_serve_pid and QUILLO_PORTS. It reports 2 MB free.
# With DEMO_LINE_BAUD set, the line simulator sits between the two ends and carries the bytes at
# that rate, as a real cable would (a pseudo-terminal alone delivers at once).
demo_start_handheld() {
    local quillo=$demo_build/tools/quillo/quillo out=$demo_dir/serve.out device='' serve_on=()
    mkdir -p "$demo_dir/handheld/B" "$demo_dir/handheld/C"
    if [ -n "${DEMO_LINE_BAUD:-}" ]; then
        "$demo_build/tools/linesim/linesim" --baud "$DEMO_LINE_BAUD" \
            </dev/null >"$demo_dir/line.out" 2>"$demo_dir/line.log" &
        demo_line_pid=$!
        for _ in $(seq 1 100); do
            grep -q '^A=' "$demo_dir/line.out" 2>/dev/null && break
            sleep 0.1
        done
        local ends
        ends=$(head -1 "$demo_dir/line.out")
        [[ $ends =~ ^A=([^ ]+)\ B=([^ ]+)$ ]] || { echo "demo: the line simulator did not start" >&2; return 1; }
        serve_on=("${BASH_REMATCH[1]}")
        device=${BASH_REMATCH[2]}
    fi
    "$quillo" serve "${serve_on[@]}" --keep --free 2097152 \
        -d "B=$demo_dir/handheld/B" -d "C=$demo_dir/handheld/C" </dev/null >"$out" 2>"$demo_dir/serve.log" &
    demo_serve_pid=$!
    local served=''
    for _ in $(seq 1 100); do
        served=$(sed -n 's/^Serving on //p' "$out")
        [ -n "$served" ] && break
        kill -0 "$demo_serve_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$served" ]; then
        echo "demo: the emulated handheld did not start:" >&2
        cat "$demo_dir/serve.log" >&2
        return 1
    fi
    [ -n "$device" ] || device=$served
    export QUILLO_PORTS="$demo_port=$device"
    demo_say "emulated handheld on $device, mapped as $demo_port for this run"
}

# Writes the application's settings for this run: the handheld's main memory on the demo port,
# the demo packages as the source directory.
demo_write_settings() {
    export XDG_CONFIG_HOME=$demo_dir/config
    mkdir -p "$XDG_CONFIG_HOME/quillo"
    cat >"$XDG_CONFIG_HOME/quillo/quillo-install.INI" <<EOF
[General]
Version=256
[Target]
Recent=0
LocalDevice=
Port=${demo_port#COM}
Baud=9600
[Install]
InstWorkDir=$demo_dir/packages
EOF
}

# Sets up everything but the application: packages, handheld (with Pocket Chess 1.0 on it), a
# memory card in the PC's card drive E (a directory) and settings. The caller owns demo_dir and
# calls demo_cleanup.
demo_prepare() {
    demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/quillo-demo.XXXXXX")
    demo_make_packages >/dev/null
    demo_start_handheld
    mkdir -p "$demo_dir/card"
    export QUILLO_DRIVES="E=$demo_dir/card"
    demo_write_settings
    # Straight into the directory of the handheld's main memory, as a card-drive target: the
    # table and files are the same, and the application's session is the handheld's first.
    demo_say "installing Pocket Chess 1.0 first, so that the demo can upgrade it"
    if ! QUILLO_DRIVES="H=$demo_dir/handheld/B" "$demo_build/tools/quillo/quillo" install --yes H: \
            "$demo_dir/older/chess.tpk" </dev/null >"$demo_dir/pre-install.log" 2>&1; then
        cat "$demo_dir/pre-install.log" >&2
        return 1
    fi
}

demo_cleanup() {
    if [ -n "${demo_serve_pid:-}" ]; then
        kill "$demo_serve_pid" 2>/dev/null || true
        wait "$demo_serve_pid" 2>/dev/null || true
        demo_serve_pid=
    fi
    if [ -n "${demo_line_pid:-}" ]; then
        kill "$demo_line_pid" 2>/dev/null || true
        wait "$demo_line_pid" 2>/dev/null || true
        demo_line_pid=
    fi
    if [ -n "${demo_dir:-}" ] && [ -d "$demo_dir" ]; then
        rm -rf "$demo_dir"
        demo_dir=
    fi
}

demo_has_display() {
    [ "${CI:-}" != "true" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }
}

# Without a display: the install the application would do, with the command line.
demo_headless() {
    local quillo=$demo_build/tools/quillo/quillo
    demo_say "no display: installing the demo packages with the command line"
    "$quillo" install --yes "$demo_port" "$demo_dir/packages" </dev/null
    demo_say "installed on the handheld's main memory:"
    "$quillo" list --long "$demo_port" </dev/null
    demo_say "files on the handheld's drive B:"
    (cd "$demo_dir/handheld/B" && find . -type f | sed 's|^\./|  B:\\|; s|/|\\|g' | sort)
}

demo_gui() {
    demo_say "opening quillo-install; it links the handheld on $demo_port after the welcome dialog"
    demo_say "the source directory holds Pocket Chess 1.1 (an upgrade), Field Notes and World Clock"
    demo_say "\"Memory Card in Computer Card Drive\" is drive E, a directory of this run"
    (cd "$demo_dir" && "$demo_build/app/quillo-install")
}

demo_main() {
    local build=1
    for arg in "$@"; do
        case $arg in
            --no-build) build=0 ;;
            -h|--help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; return 0 ;;
            *) echo "demo: unknown argument $arg" >&2; return 2 ;;
        esac
    done
    cd "$demo_root"
    if [ $build -eq 1 ]; then
        ./scripts/setup.sh
        cmake --preset release >/dev/null
        cmake --build --preset release -j "$(nproc)"
    fi
    trap demo_cleanup EXIT
    trap 'exit 130' INT TERM
    demo_prepare
    if demo_has_display; then
        demo_gui
    else
        demo_headless
    fi
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    demo_main "$@"
fi
