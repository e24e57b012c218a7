#!/usr/bin/env bash
# The Debian package as a user meets it: built with cpack, installed with
# dpkg -i into this machine, a C host built against it through pkg-config
# and through find_package and run with no environment at all, then removed
# again (also when a step fails). Needs root, as dpkg does.
#   deb_test.sh BUILD_DIR HOST_DIR
set -euo pipefail
build=$1 host_dir=$2
if [ "$(id -u)" != 0 ]; then
  echo "deb_test: dpkg -i needs root; run the tests as root (CI does)" >&2
  exit 77
fi
if dpkg-query -W -f='${Status}\n' tonebeacon 2>/dev/null | grep -q 'ok installed'; then
  echo "deb_test: a tonebeacon package is installed already; remove it first (dpkg --purge tonebeacon)" >&2
  exit 1
fi
work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg --purge tonebeacon >/dev/null || echo "deb_test: dpkg --purge failed" >&2; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "deb_test: $*" >&2; exit 1; }
bare() { env -i PATH=/usr/bin:/bin "$@"; }  # no environment of ours

(cd "$build" && cpack -G DEB -B "$work/cpack" >/dev/null)
debs=("$work"/cpack/tonebeacon_*.deb)
[ -f "${debs[0]}" ] || fail "cpack wrote no package"
installed=1
dpkg -i "${debs[0]}" >/dev/null

for f in /usr/include/tonebeacon.h /usr/lib/pkgconfig/tonebeacon.pc \
  /usr/lib/cmake/tonebeacon/tonebeaconConfig.cmake /usr/bin/tonebeacon \
  /usr/share/man/man1/tonebeacon.1 /usr/share/bash-completion/completions/tonebeacon; do
  [ -f "$f" ] || fail "the package does not install $f"
done
soname=$(readelf -d /usr/lib/libtonebeacon.so | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ -L "/usr/lib/$soname" ] || fail "the soname link /usr/lib/$soname is missing"
# (The cache read whole first: grep -q would end the pipe early, and pipefail with it.)
cache=$(ldconfig -p)
grep -q "$soname" <<<"$cache" || fail "the loader's cache does not know $soname"

# Through pkg-config, no rpath, nothing set: the loader finds it by itself.
cd "$work"
bare cc -std=c99 -Wall -Wextra -Werror -pedantic "$host_dir/host.c" -o pkg-config-host \
  $(bare pkg-config --cflags --libs tonebeacon)
out=$(bare ./pkg-config-host "$work/host.wav") || fail "the pkg-config host failed: $out"
version=$(bare tonebeacon --version)
[ "$version" = "tonebeacon ${out%% *}" ] || fail "the command says $version, the library $out"
[ "$(bare tonebeacon duration --bits 20)" = 0.84 ] || fail "the installed command does not run"
# Through find_package, as a CMake project would.
bare cmake -S "$host_dir" -B cmake-host >/dev/null
bare cmake --build cmake-host >/dev/null
bare ./cmake-host/host "$work/cmake-host.wav" >/dev/null || fail "the find_package host failed"

installed=0
dpkg --purge tonebeacon >/dev/null
for f in /usr/lib/libtonebeacon.so "/usr/lib/$soname" /usr/bin/tonebeacon /usr/include/tonebeacon.h; do
  [ ! -e "$f" ] || fail "$f is left after dpkg --purge"
done
cache=$(ldconfig -p)
! grep -q "$soname" <<<"$cache" || fail "the loader's cache still names $soname"
echo "deb_test: ${debs[0]##*/} installs, links a host with no environment, and removes"

# make install into /usr/local: the same host links and runs at once, with
# no ldconfig by hand; the installed files are removed again.
for f in /usr/local/lib/libtonebeacon.so /usr/local/include/tonebeacon.h; do
  [ ! -e "$f" ] || fail "$f is there already; not installing over it"
done
manifest="$work/install_manifest.txt"
remove_local() {
  if [ -f "$manifest" ]; then xargs -d '\n' rm -f <"$manifest"; ldconfig; fi
  rmdir /usr/local/lib/cmake/tonebeacon 2>/dev/null || true
  rm -rf "$work"
}
trap remove_local EXIT
cmake --install "$build" --prefix /usr/local >"$manifest.log"
sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$manifest.log" >"$manifest"
bare cc -std=c99 "$host_dir/host.c" -o local-host $(bare pkg-config --cflags --libs tonebeacon)
out=$(bare ./local-host "$work/local.wav") || fail "after make install the host does not run: $out"
echo "deb_test: after make install into /usr/local the host runs: $out"
