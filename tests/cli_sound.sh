#!/usr/bin/env bash
# The commands that play and record, on a private PulseAudio server with a
# null sink "beacon" (48000 Hz) whose monitor is the default input:
# - play loops a beacon into the sink; the monitor, recorded, holds the
#   beacon's frames period after period without a frame lost, and decodes;
# - check on that perfect path: every tone carries; from a silent source
#   (a null source): every tone is missing; the high band on a 96000 Hz sink;
# - listen records 1.5 beacon lengths by default (64 bits in mode 2 decode
#   as plainly as 20 bits) while a player runs at its default latency, with
#   no settling step; --watch --json stamps each result with its time and
#   tells each beacon once, also one that begins in one round and ends in
#   the next (the codes decode finds in what the monitor carried);
#   --input, --device and PULSE_SOURCE choose the input; without --bits
#   every length is searched, and a wrong --bits is named; --watch without
#   settings tells each of a loop of two codes of different lengths once;
# - play and listen --watch go on across two restarts of the server: each
#   outage said once, the beacon back on the monitor.
# - play, check and listen name a device rate that cannot carry the high band.
#   cli_sound.sh TONEBEACON
set -euo pipefail
cli=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/private-pulse.sh
source "$here/../scripts/private-pulse.sh"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

dir=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_private_pulse
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "cli_sound: $*" >&2
  exit 1
}

start_private_pulse "$dir/pulse" 48000

echo "== play: 3 s of a beacon looping into the null sink, its monitor recorded"
parec --device=beacon.monitor --raw --format=s16le --rate=48000 --channels=2 \
  --latency-msec=20 >"$dir/monitor.raw" 2>/dev/null &
recorder=$!
pids+=("$recorder")
sleep 0.3
line=$("$cli" play --code 123456 --bits 20 --seconds 3)
sleep 0.3
kill "$recorder"
wait "$recorder" 2>/dev/null || true
echo "$line"
[ "$line" = "playing beacon 123456 (20 bits, mode 0, 48000 Hz, volume 0.5, peak -6.0 dBFS, 0.84 s) in a loop on the default output for 3 s" ] ||
  fail "play described what it plays otherwise"
"$cli" encode --code 123456 --bits 20 -o "$dir/beacon.wav" >/dev/null
# Every frame played, in order: the signal of the monitor is the beacon's,
# period after period, joined without a frame lost or repeated. Silence the
# server inserts when a loaded machine starves it (an underrun) is allowed
# once; a gap at every join is not.
"$python" - "$dir/monitor.raw" "$dir/beacon.wav" "$dir/played.wav" <<'EOF'
import sys, wave
import numpy as np
monitor = np.fromfile(sys.argv[1], dtype="<i2").reshape(-1, 2)
with wave.open(sys.argv[2]) as w:
    beacon = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)
n = len(beacon)
loud = np.nonzero(np.abs(monitor).sum(axis=1))[0]
if len(loud) == 0:
    sys.exit("the monitor recorded silence")
played = monitor[loud[0]:loud[-1] + 1]
periods = len(played) / n
if not 3.2 < periods < 3.9:
    sys.exit("the monitor holds %.2f beacon lengths of sound, not 3 s" % periods)
# Runs of silence longer than the beacon's own longest one.
def silent_runs(frames):
    quiet = (np.abs(frames).sum(axis=1) == 0).astype(np.int8)
    edges = np.diff(np.concatenate([[0], quiet, [0]]))
    return list(np.nonzero(edges == -1)[0] - np.nonzero(edges == 1)[0])
longest = max(silent_runs(np.concatenate([beacon, beacon])) or [0])
gaps = [r for r in silent_runs(played) if r > longest]
if len(gaps) > 1:
    sys.exit("%d runs of silence longer than the beacon's own: %s frames" % (len(gaps), gaps))
# The frames with sound, against the looping beacon's frames with sound.
sound = played[np.abs(played).sum(axis=1) != 0]
beacon_sound = beacon[np.abs(beacon).sum(axis=1) != 0]
m = len(beacon_sound)
starts = [k for k in range(m) if np.array_equal(beacon_sound[k], sound[0])]
for k in starts:
    expected = beacon_sound[(k + np.arange(len(sound))) % m]
    if np.array_equal(expected, sound):
        break
else:
    sys.exit("the monitor's sound is not the beacon's, loop after loop")
print("the monitor holds %.2f beacon lengths, every frame of the loop in order, %d underrun(s)"
      % (periods, len(gaps)))
# One microphone hearing both loudspeakers: the two channels mixed.
mixed = ((played[:, 0].astype(np.int32) + played[:, 1]) // 2).astype("<i2")
with wave.open(sys.argv[3], "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(48000)
    w.writeframes(mixed.tobytes())
EOF
decoded=$("$cli" decode "$dir/played.wav" --bits 20)
echo "$decoded"
case "$decoded" in
  "$dir/played.wav: 123456 at "*" s") ;;
  *) fail "the played beacon did not decode" ;;
esac

echo "== play on a terminal: the running time; Ctrl-C ends it"
script -qefc "$cli play --code 123456 --bits 20 --seconds 1.2" "$dir/typescript" >/dev/null
grep -q $'\rplaying [0-9]*\.[0-9] s, 1 loop\r\033\[K' "$dir/typescript" ||
  fail "play showed no running time on a terminal: $(cat -v "$dir/typescript")"
"$cli" play --code 123456 --bits 20 >"$dir/play.out" &
player=$!
sleep 1
kill -INT "$player"
set +e
wait "$player"
status=$?
set -e
[ "$status" = 0 ] || fail "play ended by Ctrl-C exited with $status"
grep -q '; Ctrl-C stops$' "$dir/play.out" || fail "play without --seconds: $(cat "$dir/play.out")"
echo "the running time shown, and Ctrl-C ended play with exit code 0"

echo "== check on the perfect path"
set +e
out=$("$cli" check)
status=$?
set -e
echo "$out"
[ "$status" = 0 ] || fail "check exited with $status on the perfect path"
[ "$(grep -c 'dB  carries' <<<"$out")" = 11 ] || fail "not every tone carried"
tail -n 1 <<<"$out" | grep -q '^the 18–19.7 kHz band carries: weakest tone [0-9]* Hz, [0-9]* dB over the noise$' ||
  fail "no verdict that the band carries"

echo "== check --json on the perfect path"
json=$("$cli" check --json)
echo "$json"
"$python" -c '
import json, sys
r = json.loads(sys.argv[1])
assert r["carries"] is True and r["band"] == "18000-19650" and r["sampleRate"] == 48000, r
assert len(r["tones"]) == 11 and all(t["carries"] for t in r["tones"]), r
assert all(t["levelDb"] > -10 and t["marginDb"] >= 10 for t in r["tones"]), r
' "$json"

echo "== check from a silent source"
pactl load-module module-null-source source_name=silence rate=48000 >/dev/null
set +e
out=$("$cli" check --input silence)
status=$?
set -e
echo "$out"
[ "$status" = 1 ] || fail "check exited with $status from a silent source"
[ "$(grep -c 'dB  missing' <<<"$out")" = 11 ] || fail "not every tone was missing"
tail -n 1 <<<"$out" | grep -q '^the 18–19.7 kHz band does not carry: every tone is missing' ||
  fail "no verdict that the band does not carry"

echo "== check --band high on a sink at 96000 Hz"
pactl load-module module-null-sink sink_name=high rate=96000 channels=2 >/dev/null
out=$("$cli" check --rate 96000 --band high --device high --input high.monitor)
echo "$out"
tail -n 1 <<<"$out" | grep -q '^the 39–40.7 kHz band carries: ' || fail "the high band did not carry"

echo "== the high band on the 48000 Hz sink and its monitor: the rate named as the cause"
set +e
err=$("$cli" play --code 123456 --bits 20 --rate 96000 --mode 3 --seconds 1 2>&1 >/dev/null)
status=$?
set -e
echo "$err"
[ "$status" = 2 ] && [ "$err" = "tonebeacon: the output runs at 48000 Hz, which cannot carry --mode 3 at --rate 96000 (tones up to 40650 Hz); choose an output at 96000 Hz with --device, or a mode of the low band" ] ||
  fail "play of mode 3 onto a 48000 Hz output: exit $status, $err"
set +e
out=$("$cli" check --rate 96000 --band high)
status=$?
set -e
echo "$out" | tail -n 1
[ "$status" = 1 ] || fail "check of the high band on a 48000 Hz output exited with $status"
tail -n 1 <<<"$out" | grep -q '^the 39–40.7 kHz band does not carry: the output runs at 48000 Hz, which cannot carry tones up to 41500 Hz; choose an output at 96000 Hz with --device$' ||
  fail "check did not name the output's rate as the cause"
set +e
err=$("$cli" listen --bits 20 --mode 3 2>&1 >/dev/null)
status=$?
set -e
echo "$err"
[ "$status" = 2 ] && [ "$err" = "tonebeacon: mode 3 needs a recording at 96000 Hz; the capture device gave 48000 Hz" ] ||
  fail "listen of mode 3 from a 48000 Hz input: exit $status, $err"

echo "== the audible mode on a headset's 16000 Hz mono sink: check --band audible, play and listen at its rate"
pactl load-module module-null-sink sink_name=headset rate=16000 channels=1 >/dev/null
out=$("$cli" check --rate 16000 --band audible --device headset --input headset.monitor)
echo "$out"
tail -n 1 <<<"$out" | grep -q '^the 0.6–3.3 kHz band carries: ' || fail "the audible band did not carry"
"$cli" play --code 654321 --bits 20 --mode 4 --rate 16000 --device headset >/dev/null &
pids+=($!)
out=$("$cli" listen --bits 20 --mode 4 --input headset.monitor -q)
echo "listen --mode 4 at 16000 Hz: $out"
[ "$out" = 654321 ] || fail "listen --mode 4 did not decode the audible beacon at 16000 Hz: $out"
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true

echo "== check --listen-only"
out=$("$cli" check --listen-only --seconds 1)
echo "$out"
tail -n 1 <<<"$out" | grep -q "^the room's noise in the 18–19.7 kHz band: at most -100.0 dBFS" ||
  fail "the null sink's monitor is not silent"

echo "== listen --bits 64 --mode 2: 1.5 beacon lengths by default"
code64=1011001110001111000011111000001111110000001111111000000011111111
"$cli" encode --code "$code64" --bits 64 --mode 2 -o "$dir/long.wav" >/dev/null
"$python" "$here/../scripts/room-mix.py" "$dir/long.wav" "$dir/long.raw"
sox -q -t raw -r 48000 -e signed -b 16 -c 2 "$dir/long.raw" "$dir/long-room.wav"
"$cli" play "$dir/long-room.wav" >/dev/null &
pids+=($!)
start=$(date +%s%N)
out=$("$cli" listen --bits 64 --mode 2 -q)
took=$((($(date +%s%N) - start) / 1000000))
echo "$out (in $took ms)"
[ "$out" = "$code64" ] || fail "listen did not decode the 64-bit beacon"
# 1.5 x 3.77 s of recording: more than 5.6 s (the old default was 1.5 s),
# and within the bound of A + B + 2.5 s.
[ "$took" -gt 5600 ] || fail "listen took $took ms, less than 1.5 beacon lengths"
[ "$took" -le 8160 ] || fail "listen took $took ms, more than A + B + 2.5 s"
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true

echo "== listen --watch --json -q: each beacon told once, with its time"
"$cli" encode --code 123456 --bits 20 -o "$dir/short.wav" >/dev/null
"$python" "$here/../scripts/room-mix.py" "$dir/short.wav" "$dir/short.raw"
sox -q -t raw -r 48000 -e signed -b 16 -c 2 "$dir/short.raw" "$dir/short-room.wav"
# Played from an M4A (Apple Lossless), as a phone hands it over: for 3 s,
# then again after a pause. Each time it loops it is one beacon, told once.
ffmpeg -loglevel error -y -i "$dir/short-room.wav" -c:a alac "$dir/short-room.m4a"
"$cli" listen --bits 20 --watch --json -q >"$dir/watch.json" 2>"$dir/watch.err" &
watcher=$!
"$cli" play "$dir/short-room.m4a" --seconds 3 >/dev/null
sleep 2.5
"$cli" play "$dir/short-room.m4a" --seconds 3 >/dev/null
sleep 3
kill -TERM "$watcher"
set +e
wait "$watcher"
status=$?
set -e
cat "$dir/watch.json"
[ "$status" = 0 ] || fail "listen --watch exited with $status"
[ ! -s "$dir/watch.err" ] || fail "listen -q printed: $(cat "$dir/watch.err")"
"$python" -c '
import datetime, json, sys
lines = open(sys.argv[1]).read().splitlines()
times, told = [], []
for line in lines:
    r = json.loads(line)
    assert list(r)[0] == "time", r
    times.append(datetime.datetime.strptime(r["time"], "%Y-%m-%dT%H:%M:%S.%fZ"))
    if r["decoded"]:
        told.append(r["payload"])
    else:
        assert r["payload"] is None and r["result"] == 0, r
# Two times played, two beacons told: none missed, none told twice.
assert told == ["123456", "123456"], told
# Between them the rounds of nothing heard.
first = next(i for i, l in enumerate(lines) if json.loads(l)["decoded"])
second = next(i for i, l in enumerate(lines) if i > first and json.loads(l)["decoded"])
assert second > first + 1, lines
now = datetime.datetime.utcnow()
assert all(abs((now - t).total_seconds()) < 30 for t in times), times
assert all(b >= a for a, b in zip(times, times[1:])), times
' "$dir/watch.json"

echo "== listen --watch: beacons across the rounds, each told once; the scan's codes"
# Five single beacons with pauses of 0.37 s, in rounds of 1 s: most of them
# begin in one round and end in the next.
"$python" - "$cli" "$here/../scripts/room-mix.py" "$dir" <<'PY'
import subprocess, sys, wave
import numpy as np
cli, mix, folder = sys.argv[1:]
parts = [np.zeros((28800, 2), np.int16)]
for code in ["111111", "222222", "333333", "444444", "555555"]:
    subprocess.run([cli, "encode", "--code", code, "--bits", "20", "-o", f"{folder}/{code}.wav"],
                   check=True, capture_output=True)
    subprocess.run([sys.executable, mix, f"{folder}/{code}.wav", f"{folder}/{code}.raw"], check=True)
    parts += [np.fromfile(f"{folder}/{code}.raw", dtype="<i2").reshape(-1, 2),
              np.zeros((17760, 2), np.int16)]
noise = np.random.default_rng(5).normal(0, 30, (sum(len(p) for p in parts), 2))
five = np.clip(np.concatenate(parts) + noise, -32768, 32767).astype("<i2")
with wave.open(f"{folder}/five.wav", "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(48000)
    w.writeframes(five.tobytes())
PY
parec --device=beacon.monitor --raw --format=s16le --rate=48000 --channels=2 \
  --latency-msec=20 >"$dir/five-monitor.raw" 2>/dev/null &
recorder=$!
pids+=("$recorder")
"$cli" listen --bits 20 --watch --seconds 0.5 0.5 --json -q >"$dir/five.json" 2>"$dir/five.err" &
watcher=$!
sleep 0.5
"$cli" play "$dir/five.wav" --seconds 6.6 >/dev/null
sleep 4
kill -TERM "$watcher"
set +e
wait "$watcher"
status=$?
set -e
kill "$recorder"
wait "$recorder" 2>/dev/null || true
sox -q -t raw -r 48000 -e signed -b 16 -c 2 "$dir/five-monitor.raw" "$dir/five-monitor.wav"
[ "$status" = 0 ] || fail "listen --watch exited with $status: $(cat "$dir/five.err")"
told=$("$python" -c '
import json, sys
print(" ".join(json.loads(l)["payload"] for l in open(sys.argv[1]) if json.loads(l)["decoded"]))
' "$dir/five.json")
scanned=$("$cli" decode "$dir/five-monitor.wav" --bits 20 --json | "$python" -c '
import json, sys
print(" ".join(b["payload"] for b in json.load(sys.stdin)["beacons"]))
')
echo "told by listen --watch: $told; heard by decode in what the monitor carried: $scanned"
[ "$told" = "111111 222222 333333 444444 555555" ] || fail "listen --watch told $told"
[ "$told" = "$scanned" ] || fail "listen --watch told $told, decode of the same sound $scanned"

# A beacon looping from here on, for the tests below.
"$cli" play "$dir/short-room.m4a" >/dev/null &
pids+=($!)

echo "== listen --input, --device and PULSE_SOURCE: the input by name"
pactl load-module module-null-source source_name=silence2 rate=48000 >/dev/null
for how in "--input beacon.monitor" "--device beacon.monitor" "PULSE_SOURCE=beacon.monitor"; do
  case "$how" in
    PULSE_SOURCE=*) out=$(PULSE_SOURCE=beacon.monitor "$cli" listen --bits 20 -q) ;;
    *) out=$("$cli" listen --bits 20 -q $how) ;;
  esac
  [ "$out" = 123456 ] || fail "listen $how did not decode: $out"
done
pactl set-default-source silence2
out=$(PULSE_SOURCE=beacon.monitor "$cli" listen --bits 20 -q) || fail "PULSE_SOURCE was not honoured"
set +e
err=$("$cli" listen --bits 20 -q --input nowhere 2>&1 >/dev/null)
status=$?
json=$("$cli" listen --bits 20 -q --json --input nowhere 2>/dev/null)
set -e
[ "$status" = 2 ] && [ "$err" = "tonebeacon: --input nowhere is not an input of the sound server (tonebeacon devices lists them)" ] ||
  fail "listen --input nowhere: exit $status, $err"
"$python" -c '
import json, sys
r = json.loads(sys.argv[1])
assert r["result"] != 0 and r["decoded"] is False, r
assert r["error"] == "--input nowhere is not an input of the sound server (tonebeacon devices lists them)", r
' "$json"
pactl set-default-source beacon.monitor
echo "the input chosen by --input, --device and PULSE_SOURCE; a missing one named, in JSON too"

echo "== listen without --bits: every length searched; a wrong --bits named"
out=$("$cli" listen --mode 0 -q --input beacon.monitor)
[ "$out" = "123456 (20 bits, mode 0)" ] || fail "listen --mode 0 without --bits: $out"
set +e
err=$("$cli" listen --bits 16 -q --input beacon.monitor 2>&1 >/dev/null)
set -e
case "$err" in
  *"heard a 20-bit beacon in mode 0; you asked for 16 bits"*) ;;
  *) fail "listen --bits 16 did not name the 20-bit beacon: $err" ;;
esac

echo "== listen --watch without --bits: the looping beacon found in round after round, told once"
"$cli" listen --mode 0 --watch --json -q >"$dir/anywatch.json" 2>"$dir/anywatch.err" &
watcher=$!
sleep 9
kill -TERM "$watcher"
set +e
wait "$watcher"
status=$?
set -e
cat "$dir/anywatch.json"
[ "$status" = 0 ] || fail "listen --mode 0 --watch exited with $status: $(cat "$dir/anywatch.err")"
"$python" -c '
import json, sys
rounds = [json.loads(l) for l in open(sys.argv[1])]
told = [(r["payload"], r["bits"], r["mode"]) for r in rounds if r["decoded"]]
assert told == [("123456", 20, 0)], rounds
' "$dir/anywatch.json"

echo "== listen --watch without --bits or --mode: a loop of two codes of different lengths, each told once"
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()
"$cli" encode --code OK --bits 16 -o "$dir/ok.wav" >/dev/null
"$cli" encode --code ABCD --bits 32 -o "$dir/abcd.wav" >/dev/null
sox "$dir/ok.wav" "$dir/ok-pause.wav" pad 0 0.7
sox "$dir/abcd.wav" "$dir/abcd-pause.wav" pad 0 0.7
sox "$dir/ok-pause.wav" "$dir/abcd-pause.wav" "$dir/two-codes.wav"
"$cli" play "$dir/two-codes.wav" >/dev/null &
pids+=($!)
"$cli" listen --watch --json -q >"$dir/twowatch.json" 2>"$dir/twowatch.err" &
watcher=$!
sleep 16
kill -TERM "$watcher"
set +e
wait "$watcher"
status=$?
set -e
cat "$dir/twowatch.json"
[ "$status" = 0 ] || fail "listen --watch exited with $status: $(cat "$dir/twowatch.err")"
"$python" -c '
import json, sys
rounds = [json.loads(l) for l in open(sys.argv[1])]
told = sorted((r["payload"], r["bits"], r["mode"]) for r in rounds if r["decoded"])
assert told == [("ABCD", 32, 0), ("OK", 16, 0)], rounds
' "$dir/twowatch.json"

echo "== play and listen --watch across restarts of the server"
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()
"$cli" play --code 123456 --bits 20 >/dev/null 2>"$dir/kiosk.err" &
kiosk=$!
pids+=("$kiosk")
"$cli" listen --bits 20 --watch --json -q >"$dir/kwatch.json" 2>"$dir/kwatch.err" &
kwatch=$!
pids+=("$kwatch")
sleep 4
for round in 1 2; do
  stop_private_pulse
  sleep 1
  start_private_pulse "$dir/pulse" 48000
  back=$(date +%s%N)
  # The first call may meet play before it is back; the beacon must be on
  # the monitor within 2 s of the server's return.
  out=$("$cli" listen --bits 20 -q 2>/dev/null || true)
  [ "$out" = 123456 ] || out=$("$cli" listen --bits 20 -q) ||
    fail "the beacon did not come back after restart $round"
  echo "restart $round: the beacon on the monitor $((($(date +%s%N) - back) / 1000000)) ms after the server's return"
  kill -0 "$kiosk" 2>/dev/null || fail "play ended with the server"
  kill -0 "$kwatch" 2>/dev/null || fail "listen --watch ended with the server"
done
sleep 4
kill -TERM "$kiosk" "$kwatch"
set +e
wait "$kiosk"
pstatus=$?
wait "$kwatch"
wstatus=$?
set -e
pids=()
cat "$dir/kiosk.err" "$dir/kwatch.err"
[ "$pstatus" = 0 ] && [ "$wstatus" = 0 ] || fail "play exited $pstatus, listen --watch $wstatus on SIGTERM"
[ "$(grep -c 'playing again when it is back$' "$dir/kiosk.err")" = 2 ] || fail "play did not say each outage once"
[ "$(grep -c 'the sound server is back; playing again$' "$dir/kiosk.err")" = 2 ] || fail "play did not say it is back"
# A restart that falls between two rounds of listen --watch may pass unseen.
outages=$(grep -c 'listening again when it is back$' "$dir/kwatch.err" || true)
[ "$outages" -ge 1 ] && [ "$outages" -le 2 ] || fail "listen --watch said $outages outages for 2 restarts"
grep -q '"payload": "123456"' "$dir/kwatch.json" || fail "listen --watch decoded nothing across the restarts"

# A server without any output: play and check say so, naming no --device.
pactl unload-module module-null-sink
set +e
err=$("$cli" play --code 123456 --bits 20 --seconds 1 2>&1 >/dev/null)
status=$?
set -e
[ "$status" = 2 ] && [ "$err" = "tonebeacon: cannot play: the sound server has no output" ] ||
  fail "play without an output: exit $status, $err"
echo "cli_sound: ok"
