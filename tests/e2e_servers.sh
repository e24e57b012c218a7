#!/usr/bin/env bash
# End-to-end test on a private sound server: PulseAudio, or PipeWire with
# its PulseAudio server. A 20-bit beacon for 123456 plays without gaps into
# a null sink at 48000 Hz, each channel hearing both loudspeakers as two
# microphones in a room would (a digital loop would keep them apart);
# RecordDecodeBeacon (through the shared library) and `tonebeacon listen`
# record the sink's monitor and must decode the code at 48000 Hz with 2
# channels. Also runs the backend's own tests against the server (one of
# them checks that the capture holds the played frames byte for byte), the
# cause line of `listen` for a source that stalls mid-call, and last the
# fault cases, which end by killing the server. Prints how long each call took.
#   e2e_servers.sh pulseaudio|pipewire TONEBEACON E2E_RECORD_DECODE PULSE_BACKEND_TESTS FAULT_TESTS
set -euo pipefail
server=$1 cli=$2 record=$3 backend=$4 faults=$5
times=()
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/private-pulse.sh
source "$here/../scripts/private-pulse.sh"
# shellcheck source=../scripts/private-pipewire.sh
source "$here/../scripts/private-pipewire.sh"

dir=$(mktemp -d)
player=
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null || true
  # A stopped server must wake up to hear that it is told to go.
  for pid in ${E2E_STALL_PIDS:-}; do kill -CONT "$pid" 2>/dev/null || true; done
  stop_private_pulse
  stop_private_pipewire
  rm -rf "$dir"
}
trap cleanup EXIT

export E2E_SERVER=$server
case "$server" in
  pulseaudio)
    start_private_pulse "$dir/server" 48000
    export E2E_SERVER_PID=$PRIVATE_PULSE_PID E2E_STALL_PIDS=$PRIVATE_PULSE_PID
    export E2E_GRAPH_PID=$PRIVATE_PULSE_PID
    ;;
  pipewire)
    start_private_pipewire "$dir/server" 48000
    export E2E_SERVER_PID=$PRIVATE_PIPEWIRE_PULSE_PID E2E_STALL_PIDS=$PRIVATE_PIPEWIRE_PIDS
    export E2E_GRAPH_PID=$PRIVATE_PIPEWIRE_GRAPH_PID
    ;;
  *) echo "e2e: the server is pulseaudio or pipewire, not $server" >&2; exit 2 ;;
esac
echo "== on $(pactl info | sed -n 's/^Server Name: //p')"

code=123456
"$cli" encode --code "$code" --bits 20 --rate 48000 -o "$dir/beacon.wav"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" "$here/../scripts/room-mix.py" "$dir/beacon.wav" "$dir/room.raw"
# Repeated without pause by pacat at the server's default latency, as a user
# testing a loopback plays it: the null sink then renders in blocks of up to
# 2 s, and a recording must wait for its first one. No settling step.
( while :; do cat "$dir/room.raw" || exit 0; done ) |
  pacat --playback --device=beacon --raw --format=s16le --rate=48000 --channels=2 \
    --client-name=beacon-player 2>/dev/null &
player=$!

echo "== the PulseAudio backend"
E2E_PLAYED_RAW="$dir/room.raw" "$backend"

echo "== RecordDecodeBeacon through the shared library (1.0 + 0.5 s, three calls)"
"$record" 20 "$code" 48000 2 1.0 0.5 3

# 20 calls in the suite (a minute of real time on each server);
# TONEBEACON_LISTEN_CALLS=100 for the figure.
calls=${TONEBEACON_LISTEN_CALLS:-20}
echo "== tonebeacon listen, $calls calls in a row while pacat plays the beacon at its default latency"
for i in $(seq 1 "$calls"); do
  start=$(date +%s%N)
  out=$("$cli" listen --bits 20 -q) || { echo "e2e: call $i: $out" >&2; exit 1; }
  took=$((($(date +%s%N) - start) / 1000000))
  # Each within A + B + 2.5 s (1.26 s of recording for --bits 20).
  [ "$out" = "$code" ] && [ "$took" -le 3760 ] ||
    { echo "e2e: call $i gave '$out' in $took ms" >&2; exit 1; }
  times+=("$took")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END {
  printf "%d of %d decoded; median %d ms, max %d ms\n", NR, NR, t[int((NR + 1) / 2)], t[NR] }'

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

echo "== tonebeacon listen while the source stalls"
# The process that moves the audio stops about 0.6 s into the recording (the
# command needs a moment to start on a loaded machine).
set +e
"$cli" listen --bits 20 --seconds 1.0 0.5 >"$dir/listen.out" 2>"$dir/listen.err" &
listener=$!
sleep 0.6
kill -STOP "$E2E_GRAPH_PID"
wait "$listener"
status=$?
kill -CONT "$E2E_GRAPH_PID"
set -e
cat "$dir/listen.err"
[ "$status" = 2 ] || { echo "e2e: listen exited $status, not 2" >&2; exit 1; }
[ "$(wc -l <"$dir/listen.err")" = 1 ] || { echo "e2e: more than the cause line" >&2; exit 1; }
grep -Eq '^tonebeacon: the capture device delivered (0\.[0-9]|1\.[0-4]) s of 1\.5 s, then nothing for [0-2]\.[0-9] s; it may be suspended or stalled$' \
  "$dir/listen.err" || { echo "e2e: listen did not name the cause" >&2; exit 1; }

echo "== faults"
kill "$player" 2>/dev/null || true
wait "$player" 2>/dev/null || true
player=
"$faults"
echo "e2e: ok on $server"
