#!/usr/bin/env bash
# Records `tonebeacon check` as a microphone near the computer would hear
# it: a private PulseAudio server with a null sink, the check played into it
# and its monitor recorded (parecord, default latency) from before the check
# starts until after it ends; then a room's noise added (sox).
#
#   record-check.sh COMMAND DIR   writes DIR/check.wav, DIR/check.json
#                                 (the command's verdict) and DIR/check-cut.wav
#                                 (the same, through a microphone whose band
#                                 ends under 19 kHz)
set -euo pipefail
cli=$1 dir=$2
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/private-pulse.sh
. "$root/scripts/private-pulse.sh"
trap 'kill "${rec:-}" 2>/dev/null || true; stop_private_pulse' EXIT
start_private_pulse "$dir/pulse"
parecord --device=beacon.monitor --file-format=wav --format=s16le --rate=48000 --channels=2 "$dir/raw.wav" &
rec=$!
sleep 0.5
"$cli" check --json > "$dir/check.json"
sleep 0.5
kill -INT "$rec"
wait "$rec" 2>/dev/null || true
# White noise 45 dB under full scale (a quiet room) in both channels.
sox -n -r 48000 -c 2 -b 16 "$dir/noise.wav" synth "$(soxi -D "$dir/raw.wav")" whitenoise vol 0.01
sox -m -v 1 "$dir/raw.wav" -v 1 "$dir/noise.wav" "$dir/check.wav"
sox "$dir/check.wav" "$dir/check-cut.wav" sinc -t 100 -18980
