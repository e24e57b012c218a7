#!/bin/bash
# tonebeacon decode on recordings made by real tools (sox, ffmpeg, flac and
# libsndfile): a table of format x sample type x rate -> the line printed,
# standard input, unreadable inputs, and a long recording with two codes.
# Usage: formats.sh TONEBEACON SNDFILE_CONVERT WORK
set -u
tonebeacon=$1
convert=$2
work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 2
failures=0

make() {  # a step that makes an input; stops the test when it fails
  if ! "$@" 2>make.err >/dev/null; then
    echo "cannot make an input: $* ($(head -c 300 make.err))" >&2
    exit 2
  fi
}

# A recording of 3.52 s: 0.5 s of silence, the beacon of 123456 three times
# (2.52 s), 0.5 s of silence; each microphone hears both loudspeakers, with a
# little hiss. In it the beacon is heard from 0.5 to 3.02 s.
make "$tonebeacon" encode --code 123456 --bits 20 -o beacon.wav
make "$tonebeacon" encode --code 123456 --bits 20 --rate 96000 --mode 3 -o beacon_m3.wav
make sox -n -r 48000 -c 2 -b 16 gap.wav trim 0 0.5
make sox -n -r 96000 -c 2 -b 16 gap96.wav trim 0 0.5
make sox beacon.wav loop.wav repeat 2
make sox beacon_m3.wav loop_m3.wav repeat 2
make sox gap.wav loop.wav gap.wav plain.wav
make sox gap96.wav loop_m3.wav gap96.wav plain_m3.wav
make sox plain.wav heard.wav remix 1v0.5,2v0.5 1v0.6,2v0.35
make sox plain_m3.wav heard_m3.wav remix 1v0.5,2v0.5 1v0.6,2v0.35
make sox -R heard.wav hiss.wav synth whitenoise vol 0.01
make sox -R heard_m3.wav hiss_m3.wav synth whitenoise vol 0.01
make sox -m heard.wav hiss.wav rec.wav
make sox -m heard_m3.wav hiss_m3.wav rec_m3.wav

make sox rec.wav -r 44100 rec_44100.wav
make sox rec.wav -b 24 -r 96000 rec_24bit_96000.wav
make sox rec.wav -r 88200 rec_88200.wav
make sox rec.wav -r 192000 rec_192000.wav
make sox rec.wav -r 40000 rec_40000.wav rate -v -b 99.7
make sox rec.wav -r 32000 rec_32000.wav
make sox rec.wav -r 22050 rec_22050.wav
make sox rec.wav -e floating-point -b 32 rec_float_low.wav vol 0.5
make sox rec.wav -e floating-point -b 32 rec_float_full.wav gain -n
make sox rec.wav -e floating-point -b 64 rec_double.wav vol 0.5
make "$convert" convert rec.wav rec_float_peak.wav float
make sox rec.wav -b 24 rec_24bit.aiff
make flac -s -o rec.flac rec.wav
make sox rec.wav -b 24 -r 96000 rec_24bit_96000.flac
make sox rec.wav -C 6 rec.ogg
make sox rec.wav -C 0 rec_q0.ogg
make ffmpeg -loglevel error -i rec.wav -c:a libopus -b:a 128k rec.opus
make ffmpeg -loglevel error -i rec.wav -c:a libmp3lame -b:a 320k rec_320k.mp3
make ffmpeg -loglevel error -i rec.wav -c:a libmp3lame -b:a 128k rec_128k.mp3
make ffmpeg -loglevel error -i rec.wav -c:a aac -b:a 192k rec.m4a
make ffmpeg -loglevel error -i rec.wav -c:a aac -b:a 192k rec.aac
make sox rec_m3.wav rec_m3.flac
make sox rec_m3.wav -r 192000 rec_m3_192000.wav

# check EXIT OUTPUT ERROR ARGS...: the command's exit code, standard output
# and standard error, exactly.
check() {
  local rc=$1 out=$2 err=$3
  shift 3
  local got_out got_err got_rc
  got_out=$("$tonebeacon" decode "$@" 2>err.txt)
  got_rc=$?
  got_err=$(cat err.txt)
  if [ "$got_rc" != "$rc" ] || [ "$got_out" != "$out" ] || [ "$got_err" != "$err" ]; then
    echo "FAILED: decode $*" >&2
    echo "  exit $got_rc (expected $rc)" >&2
    echo "  stdout [$got_out]" >&2
    echo "  expected [$out]" >&2
    echo "  stderr [$got_err]" >&2
    echo "  expected [$err]" >&2
    failures=$((failures + 1))
  else
    echo "ok: decode $* -> ${out}${err}"
  fi
}

heard="123456 at 0.5–3.0 s"
low="Hz is too low for the beacon's tones, 18 to 19.7 kHz need at least 40000 Hz; send in an audible mode (--mode 4) for such recordings"
aac="is AAC (m4a), which tonebeacon does not read; AAC encoders remove the 18–19.7 kHz band anyway: record to WAV, FLAC or Opus"

# The table: container, sample type and rate -> the line.
for f in rec.wav rec_44100.wav rec_24bit_96000.wav rec_88200.wav rec_192000.wav rec_40000.wav \
  rec_float_low.wav rec_float_full.wav rec_double.wav rec_float_peak.wav rec_24bit.aiff \
  rec.flac rec_24bit_96000.flac rec.ogg rec.opus rec_320k.mp3; do
  check 0 "$f: $heard" "" "$f" --bits 20
done
check 2 "" "tonebeacon: rec_32000.wav: 32000 $low" rec_32000.wav --bits 20
check 2 "" "tonebeacon: rec_22050.wav: 22050 $low" rec_22050.wav --bits 20
check 0 "rec_m3.flac: $heard" "" rec_m3.flac --bits 20 --mode 3
check 0 "rec_m3_192000.wav: $heard" "" rec_m3_192000.wav --bits 20 --mode 3
check 2 "" "tonebeacon: rec.wav: 48000 Hz is too low for mode 3's tones, 39 to 40.7 kHz need at least 84000 Hz" \
  rec.wav --bits 20 --mode 3

# The audible mode at the rates of phones and voice messages, read at their
# own rate (11025 Hz, not in the table, goes to 8000 Hz), and through the
# lossy encoders that empty the near-ultrasonic band.
make "$tonebeacon" encode --code 123456 --bits 20 --mode 4 -o beacon_m4.wav
make sox beacon_m4.wav loop_m4.wav repeat 3
make sox gap.wav loop_m4.wav gap.wav plain_m4.wav
make sox plain_m4.wav heard_m4.wav remix 1v0.5,2v0.5
make sox -R heard_m4.wav hiss_m4.wav synth whitenoise vol 0.01
make sox -m heard_m4.wav hiss_m4.wav rec_m4.wav
make sox rec_m4.wav -r 8000 -e u-law rec_m4_ulaw.wav
make sox rec_m4.wav -r 16000 rec_m4_16000.flac
make sox rec_m4.wav -r 11025 rec_m4_11025.wav
make ffmpeg -loglevel error -i rec_m4.wav -c:a libmp3lame -b:a 64k rec_m4_64k.mp3
make ffmpeg -loglevel error -i rec_m4.wav -ar 16000 -c:a libopus -b:a 16k -application voip rec_m4.opus
heard_m4="123456 at 0.5–3.9 s"  # four beacons of 0.84 s
for f in rec_m4_ulaw.wav rec_m4_16000.flac rec_m4_11025.wav rec_m4_64k.mp3 rec_m4.opus; do
  check 0 "$f: $heard_m4" "" "$f" --bits 20 --mode 4
done
make sox -n -r 6000 -c 1 -b 16 rec_6000.wav trim 0 1
check 2 "" "tonebeacon: rec_6000.wav: 6000 Hz is too low for the audible tones, 0.6 to 3.3 kHz need at least 8000 Hz" \
  rec_6000.wav --bits 20 --mode 4

# Lossy files whose encoder removed the band say so; AAC is not read.
mp3_line=$("$tonebeacon" decode rec_128k.mp3 --bits 20 2>/dev/null)
case "$mp3_line" in
  "rec_128k.mp3: not decoded, level "*" dB; the 18–19.7 kHz band is empty: MP3 encoders remove it; record to WAV, FLAC or Opus, or use an audible mode (--mode 4)")
    echo "ok: decode rec_128k.mp3 -> $mp3_line" ;;
  *) echo "FAILED: 128 kbit/s MP3: [$mp3_line]" >&2; failures=$((failures + 1)) ;;
esac
ogg_line=$("$tonebeacon" decode rec_q0.ogg --bits 20 2>/dev/null)
case "$ogg_line" in
  *"; the 18–19.7 kHz band is empty: Vorbis encoders remove it; record to WAV, FLAC or Opus, or use an audible mode (--mode 4)")
    echo "ok: decode rec_q0.ogg -> $ogg_line" ;;
  *) echo "FAILED: quality 0 Vorbis: [$ogg_line]" >&2; failures=$((failures + 1)) ;;
esac
check 2 "" "tonebeacon: rec.m4a: $aac" rec.m4a --bits 20
check 2 "" "tonebeacon: rec.aac: $aac" rec.aac --bits 20
# A lossless file without a beacon says nothing of lossy encoders.
make sox -R -n -r 48000 -c 2 -b 16 noise.wav synth 2 whitenoise vol 0.05 lowpass 15000
noise_line=$("$tonebeacon" decode noise.wav --bits 20 2>/dev/null)
case "$noise_line" in
  "noise.wav: not decoded, level "*" dB") echo "ok: decode noise.wav -> $noise_line" ;;
  *) echo "FAILED: noise: [$noise_line]" >&2; failures=$((failures + 1)) ;;
esac

# Unreadable inputs: one line each, exit 2, and the other files still decode.
: > empty.wav
echo "not a recording" > text.wav
mkdir -p folder
check 2 "" "tonebeacon: missing.wav: no such file" missing.wav --bits 20
check 2 "" "tonebeacon: folder: is a folder, not a recording" folder --bits 20
check 2 "" "tonebeacon: empty.wav: is empty: there is no audio in it" empty.wav --bits 20
make sox -n -r 48000 -c 2 -b 16 header_only.wav trim 0 0
check 2 "" "tonebeacon: header_only.wav: is empty: there is no audio in it" header_only.wav --bits 20
check 2 "" "tonebeacon: text.wav: is not a recording tonebeacon reads (WAV, FLAC, Ogg Vorbis or Opus, MP3, AIFF, CAF, ...)" \
  text.wav --bits 20
check 2 "rec.wav: $heard" "tonebeacon: missing.wav: no such file" missing.wav rec.wav --bits 20

# Standard input: a pipe in every format, a redirected file, nothing.
for f in rec.wav rec.flac rec.ogg rec.opus rec_24bit.aiff rec_float_low.wav; do
  got=$(cat "$f" | "$tonebeacon" decode - --bits 20 2>&1)
  if [ "$got" = "-: $heard" ]; then echo "ok: $f through a pipe"; else
    echo "FAILED: $f through a pipe: [$got]" >&2; failures=$((failures + 1)); fi
done
got=$("$tonebeacon" decode - --bits 20 < rec.flac 2>&1)
[ "$got" = "-: $heard" ] || { echo "FAILED: redirected FLAC: [$got]" >&2; failures=$((failures + 1)); }
got=$(sox rec.wav -t wav - | "$tonebeacon" decode - --bits 20 2>&1)
[ "$got" = "-: $heard" ] || { echo "FAILED: sox writing to a pipe: [$got]" >&2; failures=$((failures + 1)); }
got=$(: | "$tonebeacon" decode - --bits 20 2>&1)
[ "$got" = "tonebeacon: standard input: is empty: there is no audio in it" ] ||
  { echo "FAILED: empty standard input: [$got]" >&2; failures=$((failures + 1)); }

# A long recording with two codes at known times: 123456 from 1.3 s for six
# beacons (to 6.34 s), 654321 right after it for five (to 10.54 s), then,
# after 2 s of silence, 123456 again for four (12.54 to 15.9 s).
make "$tonebeacon" encode --code 654321 --bits 20 -o other.wav
make sox -n -r 48000 -c 2 -b 16 lead.wav trim 0 1.3
make sox -n -r 48000 -c 2 -b 16 pause.wav trim 0 2.0
make sox beacon.wav six.wav repeat 5
make sox other.wav five.wav repeat 4
make sox beacon.wav four.wav repeat 3
make sox lead.wav six.wav five.wav pause.wav four.wav lead.wav long_plain.wav
make sox long_plain.wav long_heard.wav remix 1v0.5,2v0.5 1v0.6,2v0.35
make sox -R long_heard.wav long_hiss.wav synth whitenoise vol 0.02
make sox -m long_heard.wav long_hiss.wav long.wav
json=$("$tonebeacon" decode long.wav --bits 20 --json)
rc=$?
if ! python3 - "$json" "$rc" <<'PY'; then failures=$((failures + 1)); fi
import json, sys
r = json.loads(sys.argv[1])
expected = [("123456", 1.3, 6.34), ("654321", 6.34, 10.54), ("123456", 12.54, 15.9)]
quarter = 0.84 / 4
got = [(b["payload"], b["from"], b["to"]) for b in r["beacons"]]
ok = sys.argv[2] == "0" and r["decoded"] and r["payload"] == "123456" and len(got) == 3
ok = ok and all(g[0] == e[0] and abs(g[1] - e[1]) <= quarter and abs(g[2] - e[2]) <= quarter
                for g, e in zip(got, expected))
ok = ok and all(b["payloadHex"] == b["payload"].encode().hex() and b["speed"] is None
                for b in r["beacons"])
print(("ok: long recording -> " if ok else "FAILED: long recording -> ") + str(got),
      file=sys.stdout if ok else sys.stderr)
sys.exit(0 if ok else 1)
PY

echo "$failures failures"
[ "$failures" = 0 ]
