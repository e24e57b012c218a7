#!/usr/bin/env python3
"""The audible modes through the paths that remove the near-ultrasonic band: phone codecs,
voice messages, lossy music codecs and Bluetooth, each through its real encoder (ffmpeg).

    TONEBEACON_LIBRARY=build/libtonebeacon.so PYTHONPATH=python \\
        /usr/bin/python3 bench/codec_table.py [--trials N] [--seed S] [--modes 4 5]
            [--codecs mulaw8k gsm ...] [--conditions clean room] [--jobs J]

Each trial, seeded by (seed, codec, condition, mode, trial): a random 20-bit code, its beacon
made at 48000 Hz and looped, recorded by one microphone from a phase nobody picked for 1.5
beacon lengths (what `tonebeacon listen` records), then

  clean  white noise at 20 dB SNR;
  room   both loudspeakers through their own room response (direct sound, then a diffuse
         tail falling 60 dB in 0.35 s, 3 dB below the direct sound), white noise at 10 dB SNR.

SNR is the beacon's power over the noise's power within 0..4 kHz, the band a phone path
keeps (the noise itself is white over the whole band), so narrowband codecs do not get a
better figure from their own low-pass. The recording (about -26 dBFS RMS, a speech level)
then goes through the encoder and its decoder, and the receiver decodes what comes out at
the rate the path delivers. A decode of another code counts as wrong, never as heard.

Prints one row per codec, condition and mode: heard, missed and wrong of the trials, and the
95 % upper bound of the wrong-code rate (3 / trials when none was wrong).
"""

import argparse
import multiprocessing
import os
import subprocess
import sys
import tempfile
import zlib

import numpy as np

import tonebeacon

RECORD_RATE = 48000

# name: (what it is, ffmpeg encoder arguments, file suffix, rate the receiver gets)
CODECS = {
    "wav48k": ("WAV 48 kHz (no codec)", ["-c:a", "pcm_s16le"], ".wav", 48000),
    "mulaw8k": ("G.711 μ-law, 8 kHz", ["-ar", "8000", "-c:a", "pcm_mulaw"], ".wav", 8000),
    "gsm": ("GSM full rate, 8 kHz", ["-ar", "8000", "-c:a", "libgsm"], ".gsm", 8000),
    "g722": ("G.722, 16 kHz", ["-ar", "16000", "-c:a", "g722"], ".g722", 16000),
    "opus16k": ("Opus 16 kb/s VoIP, 16 kHz",
                ["-ar", "16000", "-c:a", "libopus", "-b:a", "16k", "-application", "voip"],
                ".ogg", 16000),
    "aac64k": ("AAC-LC 64 kb/s", ["-c:a", "aac", "-b:a", "64k"], ".aac", 48000),
    "mp364k": ("MP3 64 kb/s", ["-c:a", "libmp3lame", "-b:a", "64k"], ".mp3", 48000),
    "sbc": ("SBC (A2DP), 48 kHz", ["-c:a", "sbc"], ".sbc", 48000),
    "msbc": ("mSBC (headset), 16 kHz", ["-ar", "16000", "-c:a", "sbc", "-msbc", "1"], ".sbc",
             16000),
}
CONDITIONS = {"clean": (20.0, False), "room": (10.0, True)}


def rng_for(*parts):
    return np.random.default_rng([zlib.crc32(str(p).encode()) for p in parts])


def room_response(rng):
    """Direct sound after 2..6 ms, then a diffuse tail 3 dB below it, -60 dB at 0.35 s."""
    rt60 = 0.35
    n = int(RECORD_RATE * rt60)
    t = np.arange(n) / RECORD_RATE
    tail = rng.normal(0.0, 1.0, n) * 10.0 ** (-3.0 * t / rt60)
    tail[: int(0.004 * RECORD_RATE)] = 0.0
    tail *= np.sqrt(10.0 ** (-3.0 / 10.0) / np.sum(tail ** 2))
    h = tail
    h[int(rng.uniform(0.002, 0.006) * RECORD_RATE)] += 1.0
    return h


def convolve(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    return np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[: len(x)]


def band_power(x, rate, top_hz=4000.0):
    spectrum = np.abs(np.fft.rfft(x)) ** 2
    freqs = np.fft.rfftfreq(len(x), 1.0 / rate)
    return spectrum[freqs <= top_hz].sum() / spectrum.sum() * np.mean(x ** 2)


def microphone(beacon, rng, snr_db, room):
    """One microphone hearing the looping beacon from a random phase, 1.5 lengths."""
    frames = int(1.5 * len(beacon))
    phase = int(rng.integers(0, len(beacon)))
    lead = RECORD_RATE // 2 if room else 0  # the room's tail from the period before
    at = (phase - lead + np.arange(frames + lead)) % len(beacon)
    left = beacon[at, 0].astype(np.float64)
    right = beacon[at, 1].astype(np.float64)
    if room:
        heard = convolve(left, room_response(rng)) + convolve(right, room_response(rng))
    else:
        heard = 0.5 * (left + right)
    heard = heard[lead:]
    noise = rng.normal(0.0, 1.0, len(heard))
    noise *= np.sqrt(band_power(heard, RECORD_RATE) / band_power(noise, RECORD_RATE)
                     * 10.0 ** (-snr_db / 10.0))
    x = heard + noise
    x *= 32768.0 * 10.0 ** (-26.0 / 20.0) / np.sqrt(np.mean(x ** 2))
    return np.clip(np.rint(x), -32768, 32767).astype(np.int16)


def through_codec(samples, codec, folder):
    _, args, suffix, rate = CODECS[codec]
    source = os.path.join(folder, "in.raw")
    coded = os.path.join(folder, "coded" + suffix)
    samples.tofile(source)
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "s16le",
                    "-ar", str(RECORD_RATE), "-ac", "1", "-i", source] + args + [coded], check=True)
    out = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", coded,
                          "-f", "s16le", "-ac", "1", "-ar", str(rate), "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype=np.int16).reshape(-1, 1), rate


def trial(job):
    seed, codec, condition, mode, index = job
    rng = rng_for(seed, codec, condition, mode, index)
    code = "%06d" % int(rng.integers(0, 1000000))
    beacon = tonebeacon.encode(code, 20, rate=RECORD_RATE, mode=mode)
    snr_db, room = CONDITIONS[condition]
    recorded = microphone(beacon, rng, snr_db, room)
    with tempfile.TemporaryDirectory(prefix="codec_table.") as folder:
        received, rate = through_codec(recorded, codec, folder)
    result = tonebeacon.decode(received, rate, 20, mode=mode)
    if not result.decoded:
        return codec, condition, mode, "missed"
    return codec, condition, mode, "heard" if result.payload == code else "wrong"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--seed", type=int, default=25)
    parser.add_argument("--modes", type=int, nargs="+", default=[4, 5])
    parser.add_argument("--codecs", nargs="+", default=[c for c in CODECS if c != "wav48k"],
                        choices=list(CODECS))
    parser.add_argument("--conditions", nargs="+", default=list(CONDITIONS),
                        choices=list(CONDITIONS))
    parser.add_argument("--snr", type=float, default=None,
                        help="one SNR in dB for every condition instead of 20 and 10")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    a = parser.parse_args()
    if a.snr is not None:
        for name, (_, room) in list(CONDITIONS.items()):
            CONDITIONS[name] = (a.snr, room)
    jobs = [(a.seed, c, k, m, i) for c in a.codecs for k in a.conditions for m in a.modes
            for i in range(a.trials)]
    counts = {}
    with multiprocessing.Pool(a.jobs) as pool:
        for codec, condition, mode, outcome in pool.imap_unordered(trial, jobs, chunksize=4):
            row = counts.setdefault((codec, condition, mode), {"heard": 0, "missed": 0, "wrong": 0})
            row[outcome] += 1
    print("seed %d, %d trials per row, 20 bits, SNR %s" % (
        a.seed, a.trials, ", ".join("%s %g dB" % (k, CONDITIONS[k][0]) for k in a.conditions)))
    print("%-28s %-6s %4s %8s %7s %6s %13s" % ("path", "cond.", "mode", "heard", "missed",
                                               "wrong", "wrong ≤ (95 %)"))
    for c in a.codecs:
        for k in a.conditions:
            for m in a.modes:
                row = counts[(c, k, m)]
                n = sum(row.values())
                bound = 3.0 / n if row["wrong"] == 0 else float("nan")
                print("%-28s %-6s %4d %7.1f%% %7d %6d %13s" % (
                    CODECS[c][0], k, m, 100.0 * row["heard"] / n, row["missed"], row["wrong"],
                    "%.2g" % bound if row["wrong"] == 0 else "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
