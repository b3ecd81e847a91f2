#!/usr/bin/env bash
# Takes the documentation's screenshots of the application under a virtual X server and writes
# them to docs/images/. Usage: app/screenshots.sh [build dir] (default build/app; it must hold
# app/quillo-install-scenes).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/app}
scenes_bin=$build/app/quillo-install-scenes
out=docs/images
[ -x "$scenes_bin" ] || { echo "screenshots: build the target quillo-install-scenes first ($scenes_bin)" >&2; exit 1; }
mkdir -p "$out"

# One scene per run: start it, wait for its window id, grab that window, end the scene.
shoot() {
    local scene=$1 file=$2
    xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
        set -u
        ready=$(mktemp)
        rm -f "$ready"
        ASAN_OPTIONS=detect_leaks=0 "$1" "$2" "$ready" &
        pid=$!
        for _ in $(seq 1 200); do [ -s "$ready" ] && break; sleep 0.1; done
        if [ -s "$ready" ]; then
            import -window "$(cat "$ready")" "$3"
            status=0
        else
            echo "screenshots: scene $2 did not show its window" >&2
            status=1
        fi
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        rm -f "$ready"
        exit $status
    ' _ "$scenes_bin" "$scene" "$out/$file"
    echo "screenshots: $out/$file"
}

shoot welcome welcome.png
shoot target wizard-target.png
shoot connect wizard-connect.png
shoot port wizard-port.png
shoot drive wizard-drive.png
shoot install page-install.png
shoot uninstall page-uninstall.png
shoot progress progress.png
shoot browse source-directory.png
shoot about about.png
