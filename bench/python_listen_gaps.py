#!/usr/bin/env python3
"""How many of the beacons played a Python listening loop hears, side by side in one run on
a private PulseAudio server: a loop of recordings as listen_loop.py listened before (one
RecordDecodeBeaconFrom call of 1.5 beacon lengths after another, as listen() recorded)
against tonebeacon.watch (one capture stream, every frame fed to a Listener). Three 20-bit
codes loop into the server's null sink, each REPEATS times in a row (1: once) with GAP
seconds of silence after it, as two microphones in a room hear them; each way listens
SECONDS to the same loop.

    bench/python_listen_gaps.py [-s SECONDS] [-g GAP] [-r REPEATS]

Run with the library built (TONEBEACON_LIBRARY, default build/libtonebeacon.so). Prints, for
each way, the codes played while it listened (about: the first and last may be cut), those
heard, those missed between the first and the last heard (a code of the loop skipped) and
the codes heard that were not played (wrong codes).
"""

import argparse
import ctypes
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
os.environ.setdefault("TONEBEACON_LIBRARY", str(ROOT / "build" / "libtonebeacon.so"))
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "python" / "tests"))

import tonebeacon  # noqa: E402
from tonebeacon import _library  # noqa: E402
from conftest import room_recording  # noqa: E402

CODES = ["123456", "654321", "777000"]
RATE = 48000


def recordings(seconds: float) -> list:
    """The codes decoded by one recording after another, as listen() recorded before."""
    first, second = tonebeacon._listening_times(20, 0)
    heard = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        muted, rate, bits, channels = ctypes.c_ubyte(0), ctypes.c_int(0), ctypes.c_int(20), \
            ctypes.c_int(0)
        payload, failed = (ctypes.c_ubyte * 64)(), ctypes.c_ubyte(1)
        speed, level = ctypes.c_float(0.0), ctypes.c_double(0.0)
        report = _library.CaptureReport()
        result = _library.LIB.RecordDecodeBeaconFrom(
            None, first, second, ctypes.byref(muted), 0, 3, ctypes.byref(rate),
            ctypes.byref(bits), ctypes.byref(channels), payload, ctypes.byref(failed), 0,
            ctypes.byref(speed), ctypes.byref(level), ctypes.byref(report))
        if result == 0 and failed.value == 0:
            heard.append(bytes(payload[:6]).decode("latin-1"))
    return heard


def watching(seconds: float) -> list:
    """The codes tonebeacon.watch yielded in the time."""
    heard = []
    listening = tonebeacon.watch(20)

    def expired(*_):
        raise TimeoutError

    before = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        for hit in listening:
            heard.append(hit.payload)
    except TimeoutError:
        pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
        listening.close()
    return heard


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-s", "--seconds", type=float, default=30.0)
    parser.add_argument("-g", "--gap", type=float, default=0.3)
    parser.add_argument("-r", "--repeats", type=int, default=1)
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="listen-gaps-"))
    started = subprocess.run(
        ["bash", "-c", 'source "$1" && start_private_pulse "$2" 48000 >&2 && '
         'echo "$PRIVATE_PULSE_PID"', "pulse", str(ROOT / "scripts" / "private-pulse.sh"),
         str(folder)], capture_output=True, text=True, timeout=60, check=True)
    server = int(started.stdout.split()[-1])
    os.environ["PULSE_SERVER"] = "unix:%s" % (folder / "pulse.sock")
    os.environ["PULSE_COOKIE"] = str(folder / "no-cookie")
    parts = []
    for code in CODES:
        parts += [np.tile(tonebeacon.encode(code, 20), (args.repeats, 1)),
                  np.zeros((int(args.gap * RATE), 2), np.int16)]
    frames = np.concatenate(parts)
    (folder / "loop.raw").write_bytes(
        room_recording(frames, len(frames), 0, seed=5).astype("<i2").tobytes())
    player = subprocess.Popen(
        ["bash", "-c", '(while :; do cat "$1" || exit 0; done) | pacat --playback '
         '--device=beacon --raw --format=s16le --rate=48000 --channels=2', "player",
         str(folder / "loop.raw")], start_new_session=True)
    try:
        time.sleep(1.0)  # the player's first block is in the sink
        period = len(frames) / RATE
        print("machine: %d cores visible, %s; loop of %d codes, %.2f s a period, %g s each way"
              % (os.cpu_count(), os.uname().machine, len(CODES), period, args.seconds))
        for name, way in (("recordings (listen before)", recordings),
                          ("watch (one stream)", watching)):
            heard = way(args.seconds)
            played = math.floor(args.seconds / period * len(CODES))
            right = [code for code in heard if code in CODES]
            # Each code is followed by the next of the loop: any other step skipped some.
            missed = sum((CODES.index(after) - CODES.index(before) - 1) % len(CODES)
                         for before, after in zip(right, right[1:]))
            print("%-28s played %3d  heard %3d (%5.1f %%)  missed between %d  wrong codes %d"
                  % (name, played, len(right), 100.0 * len(right) / played, missed,
                     len(heard) - len(right)))
    finally:
        os.killpg(player.pid, signal.SIGTERM)
        player.wait(timeout=10)
        os.kill(server, signal.SIGTERM)
    return 0


if __name__ == "__main__":
    sys.exit(main())
