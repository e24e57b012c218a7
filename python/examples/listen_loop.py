#!/usr/bin/env python3
"""Listens without a pause and prints each code heard, once; Ctrl-C ends it.

    listen_loop.py --bits 20 [--mode 0] [--unmute]

One capture stream stays open (tonebeacon.watch): every frame is heard, so a beacon
played once between two others is not missed, and a looping beacon is printed once.
"""

import argparse
import datetime
import logging
import sys

import tonebeacon


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bits", type=int, required=True)
    parser.add_argument("--mode", type=int, default=0)
    parser.add_argument("--unmute", action="store_true")
    args = parser.parse_args()
    # A muted capture device is said on the library's logger.
    logging.basicConfig(format="listen_loop: %(message)s")
    try:
        for hit in tonebeacon.watch(args.bits, mode=args.mode, unmute=args.unmute):
            now = datetime.datetime.now().strftime("%H:%M:%S")
            print("%s %s" % (now, hit.payload), flush=True)
    except KeyboardInterrupt:
        return 0
    except (OSError, ValueError) as error:
        print("listen_loop: %s" % error, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
