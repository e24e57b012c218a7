#!/usr/bin/env python3
"""Listens again and again and prints each code heard; Ctrl-C ends it.

    listen_loop.py --bits 20 [--mode 0] [--unmute]

Each recording lasts 1.5 beacon lengths (listen's default), so that one whole period
of a looping beacon is always in it.
"""

import argparse
import datetime
import sys

import tonebeacon


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bits", type=int, required=True)
    parser.add_argument("--mode", type=int, default=0)
    parser.add_argument("--unmute", action="store_true")
    args = parser.parse_args()
    last = None
    try:
        while True:
            result = tonebeacon.listen(args.bits, mode=args.mode, unmute=args.unmute)
            now = datetime.datetime.now().strftime("%H:%M:%S")
            if result.muted:
                print("%s the capture device is muted (--unmute unmutes it)" % now)
            elif result.decoded:
                new = "" if result.payload == last else "  (new)"
                print("%s %s%s" % (now, result.payload, new), flush=True)
                last = result.payload
            else:
                print("%s nothing, level %.1f dB" % (now, result.level_db), flush=True)
    except KeyboardInterrupt:
        return 0
    except (OSError, ValueError) as error:
        print("listen_loop: %s" % error, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
