#!/usr/bin/env bash
# Takes the user guide's screenshots of quillo-install against the demo setup of scripts/demo.sh
# (demo packages, emulated handheld on a pseudo-terminal) under a virtual X server, driving the
# application with xdotool, and writes them to docs/images/guide-*.png and demo-linked.png.
#
# Usage: docs/screenshots.sh [build dir]   (default build/release; it must hold quillo and
#        quillo-install)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SCREENSHOTS_INSIDE:-}" ]; then
    export QUILLO_BUILD_DIR
    QUILLO_BUILD_DIR=$(cd "${1:-build/release}" && pwd)
    for bin in tools/quillo/quillo app/quillo-install; do
        [ -x "$QUILLO_BUILD_DIR/$bin" ] || { echo "screenshots: $QUILLO_BUILD_DIR/$bin is missing; build it first" >&2; exit 1; }
    done
    for tool in xvfb-run xdotool import; do
        command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
    done
    SCREENSHOTS_INSIDE=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

# shellcheck source=scripts/demo.sh
. scripts/demo.sh
out=$PWD/docs/images
mkdir -p "$out"
export QT_QPA_PLATFORM=xcb
# A line at 19200 baud through the line simulator, so the progress window stays long enough.
export DEMO_LINE_BAUD=19200
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d)
app_pid=

finish() {
    if [ -n "$app_pid" ]; then
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    demo_cleanup
    rm -rf "$XDG_RUNTIME_DIR"
}
trap finish EXIT

# Waits until a visible window has this exact title; prints its id.
wait_window() {
    local title=$1 id=
    for _ in $(seq 1 150); do
        id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | tail -1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    echo "screenshots: no window \"$title\" appeared" >&2
    return 1
}

# The screen, cut to the windows on it (there is no window manager, so no frames).
shot() {
    sleep 0.6
    import -window root -trim +repage "$out/$1"
    echo "screenshots: docs/images/$1"
}

click() { xdotool mousemove --window "$1" "$2" "$3" click 1; sleep 0.3; }
# Keys go to the window given first (there is no window manager to give it the focus).
key() { xdotool windowfocus --sync "$1"; shift; xdotool key "$@"; sleep 0.3; }

start_app() {
    (cd "$demo_dir" && exec "$demo_build/app/quillo-install") &
    app_pid=$!
}

stop_app() {
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=
}

# First run: no remembered target, so the set-up asks for everything.
demo_prepare >/dev/null
sed -i 's/^Recent=.*/Recent=-1/; s/^Port=.*/Port=/; s/^InstWorkDir=.*/InstWorkDir=/' \
    "$XDG_CONFIG_HOME/quillo/quillo-install.INI"
start_app
win=$(wait_window "Quillo Install Manager")
shot guide-welcome.png
key "$win" Return
win=$(wait_window "Target")
shot guide-target.png
key "$win" Return
win=$(wait_window "Connect")
shot guide-connect.png
key "$win" Return
win=$(wait_window "Settings")
click "$win" 17 75   # auto-detect off: COM 1 is the port of the emulated handheld
shot guide-port.png
key "$win" Return
main=$(wait_window "Quillo Install Manager")
sleep 1
click "$main" 643 57   # Browse...
chooser=$(wait_window "Source Directory")
sleep 0.5
xdotool mousemove --window "$chooser" 159 142 click --repeat 2 --delay 80 1   # into packages/
shot guide-source.png
click "$chooser" 573 328   # Choose
for _ in $(seq 1 50); do
    xdotool search --onlyvisible --name "^Source Directory\$" >/dev/null 2>&1 || break
    sleep 0.1
done
sleep 1
shot guide-first-link.png
stop_app
demo_cleanup

# The demo itself: the remembered handheld links at once.
demo_prepare >/dev/null
start_app
win=$(wait_window "Quillo Install Manager")
key "$win" Return
sleep 2
main=$(wait_window "Quillo Install Manager")
shot demo-linked.png

# Tick every package; select Pocket Chess to show its description.
click "$main" 33 128
click "$main" 33 142
click "$main" 33 156
click "$main" 100 142
shot guide-install.png
click "$main" 470 337   # Install
win=$(wait_window "quillo-install")
shot guide-upgrade.png
key "$win" Return        # Yes: replace Pocket Chess 1.0
wait_window "Installing..." >/dev/null
sleep 3
shot guide-progress.png
for _ in $(seq 1 1200); do
    xdotool search --onlyvisible --name "^Installing\\.\\.\\.\$" >/dev/null 2>&1 || break
    sleep 0.1
done
sleep 1
shot guide-installed.png
click "$main" 110 24     # the Uninstall tab
sleep 1
click "$main" 33 128
shot guide-uninstall.png
click "$main" 438 56     # Memory Card in Computer Card Drive
win=$(wait_window "Settings")
shot guide-drive.png
key "$win" Return
sleep 1
key "$main" F1
help=$(wait_window "Install Manager Help")
sleep 0.6
import -window "$help" "$out/guide-help.png"
echo "screenshots: docs/images/guide-help.png"
