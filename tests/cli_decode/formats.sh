#!/bin/bash
# tonebeacon decode on recordings made by real tools (sox, ffmpeg, flac and
# libsndfile): a table of container x codec x sample type x rate -> the line
# printed, what browsers, phones and cameras record (WebM, M4A, MP4 with
# video, MOV, MKV, 3GP), --stream, standard input, unreadable and damaged
# inputs, and a long recording with two codes.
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
# What browsers, phones and cameras hand people.
ff() { make ffmpeg -loglevel error -y "$@"; }
ff -i rec.wav -c:a libopus -b:a 256k rec.webm           # a web page's MediaRecorder
ff -i rec.wav -c:a alac rec_alac.m4a                      # lossless voice memo
ff -i rec.wav -c:a aac -b:a 320k rec_320k.m4a             # a phone's recorder
ff -i rec.wav -c:a aac -b:a 64k rec_64k.m4a
ff -i rec.wav -c:a flac rec_flac.mkv                      # an archive, OBS
ff -i rec.wav -c:a pcm_s16le rec_pcm.mov                  # a camera
ff -i rec.wav -c:a aac -b:a 320k rec.3gp
ff -f lavfi -i testsrc=size=160x120:rate=10 -i rec.wav -map 0:v -map 1:a -shortest \
  -c:v mpeg4 -c:a aac -b:a 320k rec_video.mp4              # a screen recording
ff -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v mpeg4 video_only.mp4
# Two audio streams: silence first, the recording second.
ff -f lavfi -i anullsrc=r=48000:cl=stereo -i rec.wav -map 0:a -map 1:a -shortest -c:a flac \
  rec_two.mkv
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

# The table: container, sample type and rate -> the line.
for f in rec.wav rec_44100.wav rec_24bit_96000.wav rec_88200.wav rec_192000.wav rec_40000.wav \
  rec_float_low.wav rec_float_full.wav rec_double.wav rec_float_peak.wav rec_24bit.aiff \
  rec.flac rec_24bit_96000.flac rec.ogg rec.opus rec_320k.mp3 rec.m4a rec.aac rec.webm \
  rec_alac.m4a rec_320k.m4a rec_flac.mkv rec_pcm.mov rec.3gp rec_video.mp4; do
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
make ffmpeg -loglevel error -i rec_m4.wav -c:a aac -b:a 64k rec_m4_64k.m4a
make ffmpeg -loglevel error -i rec_m4.wav -ar 16000 -c:a libopus -b:a 16k -application voip rec_m4.opus
heard_m4="123456 at 0.5–3.9 s"  # four beacons of 0.84 s
for f in rec_m4_ulaw.wav rec_m4_16000.flac rec_m4_11025.wav rec_m4_64k.mp3 rec_m4_64k.m4a rec_m4.opus; do
  check 0 "$f: $heard_m4" "" "$f" --bits 20 --mode 4
done
make sox -n -r 6000 -c 1 -b 16 rec_6000.wav trim 0 1
check 2 "" "tonebeacon: rec_6000.wav: 6000 Hz is too low for the audible tones, 0.6 to 3.3 kHz need at least 8000 Hz" \
  rec_6000.wav --bits 20 --mode 4

# Lossy files whose encoder removed the band say so, from the band measured
# in what was decoded.
for f in rec_128k.mp3:MP3 rec_q0.ogg:Vorbis rec_64k.m4a:AAC; do
  line=$("$tonebeacon" decode "${f%%:*}" --bits 20 2>/dev/null)
  codec=${f#*:}
  case "$line" in
    "${f%%:*}: not decoded, level "*" dB; the 18–19.7 kHz band is empty (the $codec encoder removed it); record to WAV or FLAC, or $codec at a higher bit rate, or use an audible mode (--mode 4)")
      echo "ok: decode ${f%%:*} -> $line" ;;
    *) echo "FAILED: ${f%%:*}: [$line]" >&2; failures=$((failures + 1)) ;;
  esac
done
# A lossless file without a beacon says nothing of lossy encoders, even with
# its band empty: WAV and ALAC alike.
make sox -R -n -r 48000 -c 2 -b 16 noise.wav synth 2 whitenoise vol 0.05 lowpass 15000
ff -i noise.wav -c:a alac noise_alac.m4a
for f in noise.wav noise_alac.m4a; do
  noise_line=$("$tonebeacon" decode "$f" --bits 20 2>/dev/null)
  case "$noise_line" in
    "$f: not decoded, level "*" dB") echo "ok: decode $f -> $noise_line" ;;
    *) echo "FAILED: noise: [$noise_line]" >&2; failures=$((failures + 1)) ;;
  esac
done

# --stream picks an audio stream, counting from 0; video is not counted.
check 1 "rec_two.mkv: not decoded, level -inf dB" "" rec_two.mkv --bits 20
check 0 "rec_two.mkv: $heard" "" rec_two.mkv --bits 20 --stream 1
check 2 "" "tonebeacon: rec_two.mkv: holds 2 audio streams; --stream takes 0 to 1" \
  rec_two.mkv --bits 20 --stream 2
check 0 "rec_video.mp4: $heard" "" rec_video.mp4 --bits 20 --stream 0
check 2 "" "tonebeacon: --stream one is not a stream number; use 0 for the file's first audio stream, 1 for the second, ..." \
  rec.wav --bits 20 --stream one

# Unreadable inputs: one line each, exit 2, and the other files still decode.
: > empty.wav
echo "not a recording" > text.wav
mkdir -p folder
check 2 "" "tonebeacon: missing.wav: no such file" missing.wav --bits 20
check 2 "" "tonebeacon: folder: is a folder, not a recording" folder --bits 20
check 2 "" "tonebeacon: empty.wav: is empty: there is no audio in it" empty.wav --bits 20
make sox -n -r 48000 -c 2 -b 16 header_only.wav trim 0 0
check 2 "" "tonebeacon: header_only.wav: is empty: there is no audio in it" header_only.wav --bits 20
unreadable="is not a recording tonebeacon reads (no audio container or codec recognised in it)"
check 2 "" "tonebeacon: text.wav: $unreadable" text.wav --bits 20
check 2 "" "tonebeacon: video_only.mp4: holds video but no audio stream" video_only.mp4 --bits 20
# Damaged inputs: garbage, a cut MP4 (its index is at the end), a forged
# MP4 header, a file declaring 70 streams, a WAV header claiming 4 GiB of a
# 3.5 s recording (what it holds decodes), a WebM cut short (so does its
# first part).
head -c 100000 /dev/urandom > garbage.bin
python3 - <<'PY'
import os, random
random.seed(7)
m4a = open("rec.m4a", "rb").read()
open("cut.m4a", "wb").write(m4a[: len(m4a) // 2])
open("forged.m4a", "wb").write(b"\0\0\0\x18ftypmp42" + bytes(random.randrange(256) for _ in range(50000)))
wav = bytearray(open("rec.wav", "rb").read())
at = wav.find(b"data")
wav[at + 4 : at + 8] = (0xFFFFFFF0).to_bytes(4, "little")
open("claims_4gib.wav", "wb").write(wav)
webm = open("rec.webm", "rb").read()
open("cut.webm", "wb").write(webm[: len(webm) // 2])
PY
make sox -n -r 48000 -c 1 -b 16 tiny.wav trim 0 0.05
maps=(); for i in $(seq 70); do maps+=(-map 0:a); done
ff -i tiny.wav "${maps[@]}" -c:a pcm_s16le many_streams.mkv
check 2 "" "tonebeacon: garbage.bin: $unreadable" garbage.bin --bits 20
check 2 "" "tonebeacon: cut.m4a: is damaged or truncated: its QuickTime / MOV container cannot be read (Invalid data found when processing input)" \
  cut.m4a --bits 20
check 2 "" "tonebeacon: forged.m4a: is damaged or truncated: its QuickTime / MOV container cannot be read (Invalid data found when processing input)" \
  forged.m4a --bits 20
check 2 "" "tonebeacon: many_streams.mkv: declares 70 streams; a recording tonebeacon reads holds at most 64" \
  many_streams.mkv --bits 20
check 0 "claims_4gib.wav: $heard" "" claims_4gib.wav --bits 20
cut_line=$("$tonebeacon" decode cut.webm --bits 20 2>&1)
case "$cut_line" in
  "cut.webm: 123456 at 0.5–"*" s") echo "ok: decode cut.webm -> $cut_line" ;;
  *) echo "FAILED: cut WebM: [$cut_line]" >&2; failures=$((failures + 1)) ;;
esac
check 2 "rec.wav: $heard" "tonebeacon: missing.wav: no such file" missing.wav rec.wav --bits 20

# Standard input: a pipe in every format, a redirected file, nothing.
for f in rec.wav rec.flac rec.ogg rec.opus rec_24bit.aiff rec_float_low.wav rec.webm rec_alac.m4a \
  rec_video.mp4; do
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

# plot reads through the same reader: a video's audio track, --stream, a pipe.
for args in "rec_video.mp4" "rec_two.mkv --stream 1" "-"; do
  set -- $args
  got=$("$tonebeacon" plot "$@" --bits 20 -o plot.png < rec.webm 2>&1)
  if [ "$got" = "drew plot.png: 1200x700, 3.52 s of $1, beacon 123456" ]; then
    echo "ok: plot $args -> $got"
  else
    echo "FAILED: plot $args: [$got]" >&2
    failures=$((failures + 1))
  fi
done

# A long recording with two codes at known times: 123456 from 1.3 s for six
# beacons (to 6.34 s), 654321 right after it for five (to 10.54 s), then,
# after 2 s of silence, 123456 again for four (12.54 to 15.9 s).
# Half a beacon: one loudspeaker's channel alone (the left mixed to one
# channel; the right in a stereo file whose left is silent) gives no code
# but says which side was heard; steady tones of the grid (the pilots and
# the all-zero symbol's pair held) give nothing.
make "$tonebeacon" encode --code 811559 --bits 20 --rate 44100 -o half.wav
make sox half.wav left_only.wav remix 1 repeat 3 trim 31939s 61774s
make sox half.wav right_only.wav repeat 3 trim 31939s 61774s remix 0 2
make ffmpeg -loglevel error -f lavfi -t 4 -i "aevalsrc=0.06*sin(2*PI*18000*t)+0.21*sin(2*PI*18097*t)+0.13*sin(2*PI*18194*t)+0.10*sin(2*PI*19650*t):s=48000" -c:a pcm_s16le steady.wav
check 1 "left_only.wav: not decoded, level -11.0 dB; heard only the left channel of a beacon" "" \
  left_only.wav --bits 20
check 1 "right_only.wav: not decoded, level -8.0 dB; heard only the right channel of a beacon" "" \
  right_only.wav --bits 20
check 1 "steady.wav: not decoded, level -14.3 dB" "" steady.wav --bits 20 --mode 0
json=$("$tonebeacon" decode right_only.wav --bits 20 --json)
if python3 -c 'import json, sys; r = json.loads(sys.argv[1]); sys.exit(0 if r["diagnosis"] == "heard only the right channel of a beacon" and not r["decoded"] else 1)' "$json"; then
  echo "ok: JSON diagnosis of right_only.wav"
else
  echo "FAILED: JSON diagnosis of right_only.wav: $json" >&2
  failures=$((failures + 1))
fi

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

# 16-bit samples reach the scan as the file holds them, other types through
# float: the same audio as 16-bit WAV or FLAC and as 32-bit float WAV (every
# 16-bit value exact in float), in two channels and in six (four read), is
# heard at the same frames, to the millisecond of --json.
make sox long.wav -e floating-point -b 32 long_float.wav
make flac -s -o long.flac long.wav
make sox long.wav long6.wav remix 1 2 1v0.5 2v0.5 1v0.25 2v0.25
make sox long6.wav -e floating-point -b 32 long6_float.wav
for pair in "long.wav long_float.wav" "long.flac long_float.wav" "long6.wav long6_float.wav"; do
  set -- $pair
  a=$("$tonebeacon" decode "$1" --bits 20 --json)
  b=$("$tonebeacon" decode "$2" --bits 20 --json)
  if python3 -c 'import json, sys; a, b = (json.loads(t)["beacons"] for t in sys.argv[1:]); sys.exit(0 if a == b and len(a) == 3 else 1)' "$a" "$b"; then
    echo "ok: $1 and $2 heard alike"
  else
    echo "FAILED: $1 and $2 differ: $a / $b" >&2
    failures=$((failures + 1))
  fi
done

# A file that seeks to the sample is read by several readers at once, each a
# segment of its own (about 1.7 s of 48000 Hz stereo): the same beacons at
# the same frames as one reader gives, in every sample type and channel
# count, and from standard input (a pipe, copied to a file, then read so).
make sox long.wav -c 1 long_mono.wav
make ffmpeg -loglevel error -i long.wav -c:a flac -sample_fmt s32 long_24bit.flac
for f in long.wav long_float.wav long.flac long6.wav long6_float.wav long_mono.wav long_24bit.flac; do
  a=$(TONEBEACON_THREADS=1 "$tonebeacon" decode "$f" --bits 20 --json)
  b=$(TONEBEACON_THREADS=3 "$tonebeacon" decode "$f" --bits 20 --json)
  c=$(cat "$f" | TONEBEACON_THREADS=3 "$tonebeacon" decode - --bits 20 --json)
  if python3 -c 'import json, sys; a, b, c = (json.loads(t)["beacons"] for t in sys.argv[1:]); sys.exit(0 if a == b == c and len(a) == 3 else 1)' "$a" "$b" "$c"; then
    echo "ok: $f heard alike by one reader and by three"
  else
    echo "FAILED: $f read by one reader and by three differ: $a / $b / $c" >&2
    failures=$((failures + 1))
  fi
done

echo "$failures failures"
[ "$failures" = 0 ]
