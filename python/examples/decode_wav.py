#!/usr/bin/env python3
"""Decodes a WAV recording read with the standard wave module.

    decode_wav.py RECORDING.wav [--bits 20] [--mode 0] [--doppler] [--scan]

Prints the code of every beacon heard in the file, one a line, in the order heard
(or "not decoded" and the level, and what was heard instead when the settings given
miss a beacon); with --scan with its times. Without --bits every length is searched,
without --bits and --mode every mode; the length and mode found are then printed
after each code. 8-, 16-, 24- and 32-bit PCM files are read; all but 16-bit are
handed over as floats in -1..1. Before Python 3.12 the wave module reads only files
with the plain PCM header (sox: -t wavpcm), not WAVE_FORMAT_EXTENSIBLE ones.
"""

import argparse
import sys
import wave

import numpy as np

import tonebeacon


def read_wav(path):
    """(frames × channels array, rate): int16 for 16-bit files, floats in -1..1 otherwise."""
    try:
        with wave.open(path, "rb") as w:
            width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
            data = w.readframes(w.getnframes())
    except (wave.Error, EOFError) as error:
        raise ValueError("%s is not a PCM WAV file the wave module reads (%s)"
                         % (path, str(error) or "it ends too soon")) from None
    if width == 2:
        samples = np.frombuffer(data, "<i2")
    elif width == 1:  # unsigned, 128 is silence
        samples = (np.frombuffer(data, np.uint8).astype(np.float32) - 128) / 128
    elif width == 3:  # little-endian 24-bit: widen to 32 bits
        bytes3 = np.frombuffer(data, np.uint8).reshape(-1, 3)
        wide = np.zeros((len(bytes3), 4), np.uint8)
        wide[:, 1:] = bytes3
        samples = wide.view("<i4").ravel() / 2.0**31
    else:
        samples = np.frombuffer(data, "<i4") / 2.0**31
    return samples.reshape(-1, channels), rate


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recording")
    parser.add_argument("--bits", type=int, help="payload length (default: every length)")
    parser.add_argument("--mode", type=int,
                        help="mode (default: 0 with --bits, else every mode)")
    parser.add_argument("--doppler", action="store_true")
    parser.add_argument("--scan", action="store_true", help="every beacon, with its times")
    args = parser.parse_args()
    try:
        frames, rate = read_wav(args.recording)
        hits = tonebeacon.scan(frames, rate, args.bits, args.mode, args.doppler)
        result = None if hits else tonebeacon.decode(frames, rate, args.bits, args.mode,
                                                     args.doppler)
    except (OSError, ValueError, TypeError) as error:
        print("decode_wav: %s" % error, file=sys.stderr)
        return 2
    searched = args.bits is None
    for hit in hits:
        code = hit.payload if isinstance(hit.payload, str) else "0x" + hit.payload_hex
        if searched:
            code += " (%d bits, mode %d)" % (hit.bits, hit.mode)
        if args.scan:
            print("%7.2f s to %7.2f s: %s" % (hit.start, hit.end, code))
        else:
            print(code)
        if hit.speed is not None:
            print("speed %.3f m/s" % hit.speed)
    if result is not None:
        line = "not decoded, level %.1f dB" % result.level_db
        print(line + ("; " + result.diagnosis if result.diagnosis else ""))
    return 0 if hits else 1


if __name__ == "__main__":
    sys.exit(main())
