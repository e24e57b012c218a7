#!/usr/bin/env bash
# Runs a Windows program under wine64 in the build's own prefix, with no
# display and no Wine diagnostics:  wine.sh PREFIX PROGRAM [ARGS...]
# The first run makes the prefix (a few seconds); later runs reuse it.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [[ ! -f $prefix/system.reg ]]; then
  mkdir -p "$prefix"
  # Several tests may start at once: one makes the prefix, the others wait.
  exec 9>"$prefix.lock"
  flock 9
  [[ -f $prefix/system.reg ]] || "$wine" wineboot -i >/dev/null 2>&1
  flock -u 9
fi
exec "$wine" "$@"
