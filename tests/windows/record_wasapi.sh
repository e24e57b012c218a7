#!/usr/bin/env bash
# RecordDecodeBeacon through WASAPI under Wine, whose audio driver talks to
# a private PulseAudio server (its own socket, started and stopped here)
# where a beacon plays in a loop into the default source:
#   record_wasapi.sh WINE_SH PREFIX RECORD_EXE LINUX_COMMAND WORK CALLS
# RECORD_EXE runs as `RECORD_EXE CALLS 20 0 123456` (capture.exe reads CALLS
# as the seconds it listens at most).
set -euo pipefail
wine_sh=$1 prefix=$2 record=$3 command=$4 work=$5 calls=$6
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/scripts/private-pulse.sh"
rm -rf "$work"
mkdir -p "$work"
player=
cleanup() {
  if [[ -n $player ]]; then kill "$player" 2>/dev/null || true; wait "$player" 2>/dev/null || true; fi
  stop_private_pulse
}
trap cleanup EXIT
start_private_pulse "$work/pulse" 48000
"$command" encode --code 123456 --bits 20 --rate 48000 -o "$work/beacon.wav"
# A default-latency player, as a host's loop would play it.
(while paplay --device=beacon "$work/beacon.wav"; do :; done) &
player=$!
"$wine_sh" "$prefix" "$record" "$calls" 20 0 123456
