#!/usr/bin/env python3
"""Simulates recording a beacon that plays in a loop.

loop_recording.py BEACON.wav RECORDING.wav [SECONDS] [SEED]

Reads a 16-bit PCM beacon (one period), starts at a random phase and repeats
it for SECONDS (default 2.0), mixes the two loudspeakers into each recorded
channel with different gains (0.8 own, 0.3 other), adds a little white noise
and writes a 16-bit WAV. Needs only the Python standard library.
"""
import array
import random
import sys
import wave


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    source, target = argv[1], argv[2]
    seconds = float(argv[3]) if len(argv) > 3 else 2.0
    rng = random.Random(int(argv[4]) if len(argv) > 4 else None)

    with wave.open(source, "rb") as w:
        if w.getsampwidth() != 2:
            sys.exit("loop_recording: %s is not 16-bit PCM" % source)
        channels, rate, period = w.getnchannels(), w.getframerate(), w.getnframes()
        beacon = array.array("h", w.readframes(period))
    if sys.byteorder == "big":
        beacon.byteswap()

    frames = int(seconds * rate)
    phase = rng.randrange(period)
    other = (1 % channels) if channels > 1 else 0
    out = array.array("h", bytes(2 * frames * channels))
    for j in range(frames):
        base = ((phase + j) % period) * channels
        for c in range(channels):
            own = beacon[base + c]
            cross = beacon[base + (c + 1) % channels] if other else 0
            v = 0.8 * own + 0.3 * cross + rng.gauss(0.0, 60.0)
            out[j * channels + c] = max(-32768, min(32767, int(round(v))))
    if sys.byteorder == "big":
        out.byteswap()

    with wave.open(target, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(out.tobytes())
    print("simulated a %.1f s recording from phase %d of %d frames" % (seconds, phase, period))


if __name__ == "__main__":
    main(sys.argv)
