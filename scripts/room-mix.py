#!/usr/bin/env python3
"""Two loudspeakers and two microphones in one room, as raw samples.

room-mix.py BEACON.wav ROOM.raw

Reads a two-channel 16-bit PCM beacon and writes its samples as raw
little-endian 16-bit stereo in which each channel hears its own loudspeaker
at 0.8 and the other one at 0.3: what a pair of microphones records, and
what the receiver is built for (a digital loop keeps the two channels apart,
so each recorded channel would carry only half of every symbol). Needs only
the Python standard library.
"""
import array
import sys
import wave


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    with wave.open(argv[1], "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 2:
            sys.exit("room-mix: %s is not two-channel 16-bit PCM" % argv[1])
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    out = array.array("h", bytes(2 * len(samples)))
    for j in range(0, len(samples), 2):
        left, right = samples[j], samples[j + 1]
        out[j] = max(-32768, min(32767, round(0.8 * left + 0.3 * right)))
        out[j + 1] = max(-32768, min(32767, round(0.3 * left + 0.8 * right)))
    if sys.byteorder == "big":
        out.byteswap()
    with open(argv[2], "wb") as f:
        f.write(out.tobytes())


if __name__ == "__main__":
    main(sys.argv)
