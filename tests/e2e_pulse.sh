#!/usr/bin/env bash
# End-to-end test on a private PulseAudio server: a 20-bit beacon for
# 123456 plays without gaps into a null sink at 48000 Hz, each channel
# hearing both loudspeakers as two microphones in a room would (a digital
# loop would keep them apart); RecordDecodeBeacon (through the shared
# library) and `tonebeacon listen` record the sink's monitor and must decode
# the code at 48000 Hz with 2 channels. Also runs the backend's own tests
# against the server, one of them checking that the capture holds the
# played frames byte for byte. Prints how long each call took.
#   e2e_pulse.sh TONEBEACON E2E_RECORD_DECODE PULSE_BACKEND_TESTS
set -euo pipefail
cli=$1 record=$2 backend=$3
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
code=123456
"$cli" encode --code "$code" --bits 20 --rate 48000 -o "$dir/beacon.wav"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" "$here/../scripts/room-mix.py" "$dir/beacon.wav" "$dir/room.raw"
# Repeated without pause, at a low latency so that the null sink renders in
# small blocks.
( while :; do cat "$dir/room.raw" || exit 0; done ) |
  pacat --playback --device=beacon --raw --format=s16le --rate=48000 --channels=2 \
    --latency-msec=20 --client-name=beacon-player 2>/dev/null &
player=$!
# A null sink picks up a lower latency only after its current block (up to
# 2 s): wait until its monitor delivers promptly.
timeout 10 parec --device=beacon.monitor --raw --latency-msec=20 2>/dev/null |
  head -c 192000 >/dev/null || true

echo "== the PulseAudio backend"
E2E_PLAYED_RAW="$dir/room.raw" "$backend"

echo "== RecordDecodeBeacon through the shared library (1.0 + 0.5 s, three calls)"
"$record" 20 "$code" 48000 2 1.0 0.5 3

echo "== tonebeacon listen --json"
out=$("$cli" listen --bits 20 --json)
echo "$out"
case "$out" in
  *'"decoded": true, "payload": "123456",'*'"sampleRate": 48000, "channels": 2, "result": 0}'*) ;;
  *) echo "e2e: listen did not decode $code" >&2; exit 1 ;;
esac

echo "== tonebeacon devices"
devices=$("$cli" devices)
echo "$devices"
grep -q 'beacon.monitor .*\[default, used by listen\]' <<<"$devices"
echo "e2e: ok"
