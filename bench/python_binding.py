#!/usr/bin/env python3
"""What the Python package costs over the library: import time, and decode against the
bare C call on a 1.5 s recording.

    TONEBEACON_LIBRARY=build/libtonebeacon.so PYTHONPATH=python \
        /usr/bin/python3 bench/python_binding.py [REPEATS]

Import: median of 15 fresh interpreters, with numpy already imported and without.
Decode: median of REPEATS (default 200) interleaved calls of tonebeacon.decode and of
DecodeBeaconBuffer through ctypes with every argument prepared beforehand, on a
48000 Hz stereo recording of a 20-bit beacon (int16, and float64 in -1..1), and on
white noise (not decoded: the receiver's further attempts run).
"""

import ctypes
import math
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import tonebeacon
from tonebeacon import _library


def import_seconds(preamble):
    code = ("%simport time; t = time.perf_counter(); import tonebeacon; "
            "print(time.perf_counter() - t)" % preamble)
    runs = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                 check=True).stdout) for _ in range(15)]
    return statistics.median(runs)


def room(beacon, frames, phase, seed):
    rng = np.random.default_rng(seed)
    loop = beacon[(phase + np.arange(frames)) % len(beacon)].astype(np.float64)
    mixed = loop @ np.array([[0.8, 0.3], [0.3, 0.8]]) + rng.normal(0, 60, (frames, 2))
    return np.clip(np.rint(mixed), -32768, 32767).astype(np.int16)


def bare_call(frames, rate):
    """DecodeBeaconBuffer with its arguments prepared: only the call itself is timed."""
    data = np.ascontiguousarray(frames, dtype=np.int16)
    args = (data.ctypes.data, data.shape[0], data.shape[1], rate, 20, 0, 0,
            (ctypes.c_ubyte * 64)(), ctypes.byref(ctypes.c_ubyte()),
            ctypes.byref(ctypes.c_float()), ctypes.byref(ctypes.c_double()))
    function = _library.LIB.DecodeBeaconBuffer
    return lambda: function(*args)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    print("library %s, numpy %s, Python %s" % (tonebeacon.LIBRARY_PATH, np.__version__,
                                               sys.version.split()[0]))
    print("import tonebeacon: %.1f ms (numpy included), %.1f ms (numpy already imported)"
          % (1e3 * import_seconds(""), 1e3 * import_seconds("import numpy; ")))

    beacon = tonebeacon.encode("123456", 20)
    recording = room(beacon, 72000, phase=4321, seed=1)
    noise = np.random.default_rng(2).normal(0, 3000, (72000, 2)).astype(np.int16)
    high = room(tonebeacon.encode("123456", 20, rate=96000), 144000, phase=999, seed=3)
    high = np.concatenate([high, high[:, ::-1]], axis=1)
    cases = [("48 kHz x 2, int16", 48000, recording, recording, True),
             ("48 kHz x 2, float64", 48000, recording, recording / 32768.0, True),
             ("48 kHz x 2, int16, noise", 48000, noise, noise, False),
             ("96 kHz x 4, int16", 96000, high, high, True),
             ("96 kHz x 4, float32", 96000, high, (high / 32768.0).astype(np.float32), True)]
    print("1.5 s recordings of a 20-bit beacon (mode 0), median of %d calls" % repeats)
    print("%-26s %10s %10s %10s" % ("recording", "C call", "decode()", "overhead"))
    for name, rate, int16_frames, given, decodes in cases:
        bare = bare_call(int16_frames, rate)
        ours = lambda: tonebeacon.decode(given, rate, 20)
        assert ours().decoded == decodes
        c_times, py_times = [], []
        for _ in range(repeats):
            c_times.append(timed(bare))
            py_times.append(timed(ours))
        c, py = statistics.median(c_times), statistics.median(py_times)
        print("%-26s %8.3f ms %8.3f ms %7.1f us" % (name, 1e3 * c, 1e3 * py, 1e6 * (py - c)))


if __name__ == "__main__":
    main()
