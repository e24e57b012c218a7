#!/usr/bin/env bash
# The ALSA backend's tests (tests/alsa/alsa_backend_test.cpp): once with the
# file PCM as ALSA's default, once on a private PulseAudio server (its own
# socket, started and stopped here) with a beacon looping into its default
# source and the server's PCM as the default:
#   alsa_server.sh TESTS_PROGRAM COMMAND WORK [file]
# With "file" only the first run.
set -euo pipefail
tests=$1 command=$2 work=$3 only=${4:-}
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/private-pulse.sh"
rm -rf "$work"
mkdir -p "$work"
env -u PULSE_SERVER "$tests" --gtest_filter=-*OnThePulsePcm*
[[ $only == file ]] && exit 0

player=
cleanup() {
  if [[ -n $player ]]; then kill "$player" 2>/dev/null || true; wait "$player" 2>/dev/null || true; fi
  stop_private_pulse
}
trap cleanup EXIT
start_private_pulse "$work/pulse" 48000
"$command" encode --code 123456 --bits 20 --rate 48000 -o "$work/beacon.wav" >/dev/null
# The beacon repeated without pause into a default-latency player, as a host's
# loop plays it (paplay restarted per period would leave gaps of over a second).
sox "$work/beacon.wav" -t raw "$work/beacon.raw"
(while cat "$work/beacon.raw"; do :; done) |
  pacat --playback --device=beacon --raw --format=s16le --rate=48000 --channels=2 &
player=$!
"$tests" --gtest_filter=*OnThePulsePcm*
