#!/bin/bash
# The seeds of the sound-file fuzz target, made by ffmpeg at build time: a
# short tone with a little of the beacon's band in the containers and codecs
# users hand the command (WebM/Opus, MP4/AAC with a video track, M4A/ALAC,
# MKV/FLAC with two audio streams, Ogg/Vorbis, MOV/PCM, WAV). Bit-exact, so
# a build makes the same seeds each time.
# Usage: sound_seeds.sh OUTDIR
set -eu
out=$1
mkdir -p "$out"
tone=(-f lavfi -i "aevalsrc=0.3*sin(2*PI*1000*t)+0.05*sin(2*PI*18500*t):s=48000:d=0.3")
ff() { ffmpeg -loglevel error -y "$@"; }
bits=(-fflags +bitexact -flags:a +bitexact)
ff "${tone[@]}" "${bits[@]}" -c:a libopus -b:a 64k "$out/seed.webm"
ff -f lavfi -i testsrc=size=32x32:rate=5:d=0.3 "${tone[@]}" -map 0:v -map 1:a "${bits[@]}" \
  -flags:v +bitexact -c:v mpeg4 -c:a aac -b:a 64k "$out/seed.mp4"
ff "${tone[@]}" "${bits[@]}" -c:a alac "$out/seed.m4a"
ff "${tone[@]}" "${tone[@]}" -map 0:a -map 1:a "${bits[@]}" -c:a flac "$out/seed.mkv"
ff "${tone[@]}" "${bits[@]}" -c:a libvorbis "$out/seed.ogg"
ff "${tone[@]}" "${bits[@]}" -c:a pcm_s24le "$out/seed.mov"
ff "${tone[@]}" "${bits[@]}" -c:a pcm_s16le "$out/seed.wav"
