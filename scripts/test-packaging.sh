#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, appstreamcli and desktop-file-validate, and
# installs them into a fresh Debian root made with debootstrap, where it runs the programs as a user
# of the package would. The fresh root needs root rights and the package registry: without either,
# that step is skipped with a message, and the build and the checks still run.
#
# Usage: scripts/test-packaging.sh   (QUILLO_PKG_BUILD_DIR overrides build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=${QUILLO_PKG_BUILD_DIR:-$source_dir/build/package}
say() { printf 'packaging: %s\n' "$*"; }
fail() { printf 'packaging: FAILED: %s\n' "$*" >&2; exit 1; }

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUILLO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" >/dev/null
rm -f "$build_dir"/*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null 2>&1) || fail "cpack could not build the packages"
mapfile -t debs < <(ls "$build_dir"/*.deb)
[ ${#debs[@]} -eq 5 ] || fail "expected 5 packages, built ${#debs[@]}: ${debs[*]}"
say "built: $(cd "$build_dir" && ls ./*.deb | tr '\n' ' ')"

# Lintian: no errors. The warnings that remain are listed with reasons in packaging/LINTIAN.md.
lintian --fail-on error --suppress-tags-from-file packaging/lintian-accepted "${debs[@]}" \
  || fail "lintian reported errors"
appstreamcli validate --no-net packaging/org.quillo.InstallManager.metainfo.xml >/dev/null \
  || fail "appstreamcli rejected the metainfo"
desktop-file-validate packaging/quillo-install.desktop || fail "the desktop entry is not valid"
say "lintian, appstreamcli and desktop-file-validate passed"

if [ "$(id -u)" -ne 0 ]; then
  say "SKIPPED the install into a fresh root: it needs root (debootstrap, chroot)"
  exit 0
fi
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || { say "SKIPPED the install into a fresh root: no Debian mirror in apt's sources"; exit 0; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillo-pkgtest-XXXXXX")
root=$work/root
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  say "SKIPPED the install into a fresh root: debootstrap could not reach the package registry"
  tail -3 "$work/debootstrap.log" | sed 's/^/packaging:   /'
  exit 0
fi
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mkdir -p "$root/debs" "$root/samples"
cp "${debs[@]}" "$root/debs/"
cp -r samples/. "$root/samples/"
chroot "$root" apt-get update -qq >/dev/null
chroot "$root" sh -c 'cd / && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  --no-install-recommends ./debs/*.deb xdg-utils libfile-mimeinfo-perl' >"$work/apt.log" 2>&1 \
  || { tail -20 "$work/apt.log" >&2; fail "apt-get could not install the packages"; }
say "installed into a fresh Debian root"

# What a user of the packages does, inside the fresh root, as an ordinary user.
chroot "$root" useradd -m -G dialout user
cat >"$root/home/user/check.sh" <<'CHECK'
set -euo pipefail
cd "$HOME"
quillo --help >/dev/null
quillo pack -o chess.tpk /samples/chess-1.1/package.manifest >/dev/null
mkdir -p main card
quillo serve --keep -d B="$HOME/main" -d C="$HOME/card" </dev/null >serve.out 2>serve.log &
serve_pid=$!
device=''
for _ in $(seq 1 100); do
  device=$(sed -n 's/^Serving on //p' serve.out)
  [ -n "$device" ] && break
  sleep 0.1
done
[ -n "$device" ] || { cat serve.log >&2; echo "quillo serve did not start" >&2; exit 1; }
export QUILLO_PORTS="COM1=$device"
quillo install COM1 chess.tpk --yes >install.log 2>&1 || { cat install.log >&2; exit 1; }
quillo list COM1 | grep -q "Pocket Chess" || { echo "the installed package is not listed" >&2; exit 1; }
quillo doctor COM1 >doctor.log 2>&1 || { cat doctor.log >&2; echo "quillo doctor found a fault" >&2; exit 1; }
kill "$serve_pid"
rc=0
QT_QPA_PLATFORM=offscreen timeout -s TERM 5 quillo-install >app.log 2>&1 || rc=$?
[ "$rc" -eq 124 ] || [ "$rc" -eq 0 ] || { cat app.log >&2; echo "quillo-install ended with $rc" >&2; exit 1; }
type=$(xdg-mime query filetype "$HOME/chess.tpk")
[ "$type" = application/x-quillo-tpk ] || { echo "xdg-mime names $type for a .tpk" >&2; exit 1; }
echo "checks passed"
CHECK
chroot "$root" chown -R user: /home/user
chroot "$root" su - user -c 'bash ./check.sh' || fail "the installed programs failed (above)"
say "quillo --help, serve, install, doctor, quillo-install and the file type work in the fresh root"
