#!/usr/bin/env bash
# The CPU time of `tonebeacon listen --watch` per second of listening, on a
# private PulseAudio server (a null sink whose monitor is the input), for
# one or more builds of the command side by side in one run: white noise
# looping into the sink, then a 20-bit beacon looping (as two microphones in
# a room hear it), each listened to with --bits 20, with --mode 0 (every
# length searched) and with no settings (every length and mode), SECONDS
# each. The command under test is pinned to CORE.
#
#   bench/listen_watch_cpu.sh [-s SECONDS] [-c CORE] NAME=TONEBEACON...
#   bench/listen_watch_cpu.sh -s 40 -c 14 before=/tmp/old/tonebeacon after=build/tonebeacon
set -euo pipefail
seconds=40
core=14
while getopts "s:c:" opt; do
  case $opt in
    s) seconds=$OPTARG ;;
    c) core=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-s SECONDS] [-c CORE] NAME=TONEBEACON..." >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/private-pulse.sh
source "$here/../scripts/private-pulse.sh"
dir=$(mktemp -d)
player=
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null || true
  stop_private_pulse
  rm -rf "$dir"
}
trap cleanup EXIT
start_private_pulse "$dir/pulse" 48000
first=${1#*=}
/usr/bin/python3 - "$dir/noise.wav" <<'PY'
import sys, wave
import numpy as np
x = np.clip(np.random.default_rng(1).normal(0, 1000, (480000, 2)), -32768, 32767).astype("<i2")
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(48000)
    w.writeframes(x.tobytes())
PY
"$first" encode --code 123456 --bits 20 -o "$dir/beacon.wav" >/dev/null
/usr/bin/python3 "$here/../scripts/room-mix.py" "$dir/beacon.wav" "$dir/room.raw"
sox -q -t raw -r 48000 -e signed -b 16 -c 2 "$dir/room.raw" "$dir/room.wav"
for scene in noise room; do
  "$first" play "$dir/$scene.wav" >/dev/null 2>&1 &
  player=$!
  sleep 2.5
  for settings in "--bits 20" "--mode 0" ""; do
    for named in "$@"; do
      name=${named%%=*}
      command=${named#*=}
      # shellcheck disable=SC2086
      /usr/bin/time -f "%U %S" -o "$dir/time" taskset -c "$core" "$command" listen $settings \
        --watch --json -q >"$dir/out.json" 2>/dev/null &
      timed=$!
      sleep "$seconds"
      kill -TERM "$(pgrep -P "$timed")" 2>/dev/null || true
      wait "$timed" 2>/dev/null || true
      read -r user sys < <(tail -n 1 "$dir/time")
      told=$(grep -c '"decoded": true' "$dir/out.json" || true)
      printf '%-5s %-9s %-8s %6.2f ms per second (%s s user + %s s sys in %s s); %s lines, %s decoded\n' \
        "$scene" "${settings:-(none)}" "$name" "$(echo "($user + $sys) * 1000 / $seconds" | bc -l)" \
        "$user" "$sys" "$seconds" "$(wc -l <"$dir/out.json")" "$told"
    done
  done
  kill "$player"
  wait "$player" 2>/dev/null || true
  player=
done
