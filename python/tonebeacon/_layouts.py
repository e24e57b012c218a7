"""What the library accepts and how it lays out payloads: the one table of the package.

tools/sync_tables.py writes its rows from the library's tables (a build test
checks them), and the tests check every row against what the library does.
"""

from typing import Dict, NamedTuple, Tuple


class Layout(NamedTuple):
    """How a code of one length is given to the sender and handed back by the receiver."""

    bits: int
    #: Bytes of the payload the receiver writes.
    size: int
    #: "bytes" (raw, zero-padded), "digits" (decimal text), "number" (decimal text followed
    #: by zero bytes) or "binary" (one character 0 or 1 per bit).
    kind: str
    #: What a code of this length takes, for messages.
    code: str


# The lists below are written by tools/sync_tables.py from the library's tables.
# tables: python-layouts
LAYOUTS: Dict[int, Layout] = {
    8: Layout(8, 1, "bytes", "at most 1 byte"),
    16: Layout(16, 2, "bytes", "at most 2 bytes"),
    20: Layout(20, 6, "digits", "exactly six digits, or an int from 0 to 999999"),
    24: Layout(24, 3, "bytes", "at most 3 bytes"),
    27: Layout(27, 8, "number", "one to eight digits, or an int from 0 to 99999999"),
    32: Layout(32, 4, "bytes", "at most 4 bytes"),
    37: Layout(37, 37, "binary", "exactly 37 characters 0 or 1, or an int from 0 to 2**37 - 1"),
    64: Layout(64, 64, "binary", "exactly 64 characters 0 or 1, or an int from 0 to 2**64 - 1"),
}

RATES: Tuple[int, ...] = (8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000)

#: Mode number and its name; the high band needs 96000 Hz.
MODES: Dict[int, str] = {
    0: "standard",
    1: "short",
    2: "long",
    3: "high band",
    4: "audible",
    5: "audible long",
}
HIGH_BAND_MODE = 3
HIGH_BAND_RATE = 96000
# tables end

#: The rates that carry each mode: the near-ultrasonic modes need 44100 Hz or more (the high
#: band 96000 Hz), the audible ones (tones from 600 to 3320 Hz) go at every rate.
MODE_RATES: Dict[int, Tuple[int, ...]] = {
    0: (44100, 48000, 96000), 1: (44100, 48000, 96000), 2: (44100, 48000, 96000),
    3: (96000,), 4: RATES, 5: RATES,
}

#: The volume a beacon is made at when none is given: the audible modes are quieter, so
#: that they are not unpleasant in a room.
DEFAULT_VOLUME: Dict[int, float] = {0: 50, 1: 50, 2: 50, 3: 50, 4: 15, 5: 15}


def word_list(values) -> str:
    """'8, 16 or 20', for messages."""
    items = [str(v) for v in values]
    return ", ".join(items[:-1]) + " or " + items[-1] if len(items) > 1 else items[0]
