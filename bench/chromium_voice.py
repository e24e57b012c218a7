#!/usr/bin/env python3
"""The audible modes through Chromium's voice processing: headless Chromium with a WAV file
as its microphone, the page asking for echo cancellation, noise suppression and automatic
gain (what a video call, an in-app web view or a browser that ignores the page's
constraints gives).

    TONEBEACON_LIBRARY=build/libtonebeacon.so PYTHONPATH=python:bench \\
        /usr/bin/python3 bench/chromium_voice.py [--trials N] [--seed S] [--modes 4 5]

Each trial is a recording as bench/codec_table.py makes it (one microphone, a random phase,
1.5 beacon lengths; clean: 20 dB SNR; room: room response and 10 dB SNR), of its own random
code. The trials of a mode and condition follow one another in one file, which Chromium
plays as its microphone in real time (so a row costs its audio's length in wall time); the
page records what the browser's processing gives, and the receiver scans that recording.
A trial is heard when its code is found, a code that was not sent is wrong.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

import tonebeacon
from codec_table import CONDITIONS, RECORD_RATE, microphone, rng_for

HERE = os.path.dirname(os.path.abspath(__file__))


def row(seed, condition, mode, trials, folder):
    snr_db, room = CONDITIONS[condition]
    codes, pieces = [], []
    for i in range(trials):
        rng = rng_for(seed, "chromium", condition, mode, i)
        code = "%06d" % int(rng.integers(0, 1000000))
        beacon = tonebeacon.encode(code, 20, rate=RECORD_RATE, mode=mode)
        codes.append(code)
        pieces.append(microphone(beacon, rng, snr_db, room))
    audio = np.concatenate(pieces)
    path = os.path.join(folder, "microphone.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RECORD_RATE)
        w.writeframes(audio.tobytes())
    raw = os.path.join(folder, "captured.raw")
    seconds = len(audio) / RECORD_RATE + 1.0
    subprocess.run(["node", os.path.join(HERE, "chromium_capture.mjs"), path, "%.2f" % seconds,
                    raw], check=True)
    captured = np.fromfile(raw, dtype=np.int16).reshape(-1, 1)
    found = [hit.payload for hit in tonebeacon.scan(captured, RECORD_RATE, 20, mode=mode)]
    heard = sum(1 for c in codes if c in found)
    wrong = sum(1 for f in found if f not in codes)
    return heard, wrong, len(audio) / RECORD_RATE


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=50)
    parser.add_argument("--seed", type=int, default=25)
    parser.add_argument("--modes", type=int, nargs="+", default=[4, 5])
    parser.add_argument("--conditions", nargs="+", default=list(CONDITIONS),
                        choices=list(CONDITIONS))
    a = parser.parse_args()
    print("seed %d, %d trials per row, 20 bits" % (a.seed, a.trials))
    print("%-34s %-6s %4s %8s %6s" % ("path", "cond.", "mode", "heard", "wrong"))
    with tempfile.TemporaryDirectory(prefix="chromium_voice.") as folder:
        for k in a.conditions:
            for m in a.modes:
                heard, wrong, seconds = row(a.seed, k, m, a.trials, folder)
                print("%-34s %-6s %4d %7.1f%% %6d   (%.0f s of audio)" % (
                    "Chromium voice processing", k, m, 100.0 * heard / a.trials, wrong, seconds))
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
