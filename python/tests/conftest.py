"""Where the tests find the library, the command and the build.

make test sets TONEBEACON_LIBRARY, TONEBEACON_COMMAND and TONEBEACON_BUILD_DIR;
run by hand, they default to the repository's ./build.
"""

import os
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
PYTHON_DIR = REPOSITORY / "python"
BUILD_DIR = Path(os.environ.get("TONEBEACON_BUILD_DIR", REPOSITORY / "build"))
os.environ.setdefault("TONEBEACON_LIBRARY", str(BUILD_DIR / "libtonebeacon.so"))
COMMAND = Path(os.environ.get("TONEBEACON_COMMAND", BUILD_DIR / "tonebeacon"))


def room_recording(beacon: np.ndarray, frames: int, phase: int, seed: int) -> np.ndarray:
    """A beacon looping from phase as two microphones in a room hear it: each channel
    0.8 of its own loudspeaker and 0.3 of the other, white noise of 60 (of 32768)."""
    rng = np.random.default_rng(seed)
    loop = beacon[(phase + np.arange(frames)) % len(beacon)].astype(np.float64)
    mix = np.array([[0.8, 0.3], [0.3, 0.8]])
    recorded = loop @ mix + rng.normal(0.0, 60.0, (frames, 2))
    return np.clip(np.rint(recorded), -32768, 32767).astype(np.int16)


def code_for(bits: int, seed: int):
    """A random code of the length in the form encode takes, and the payload decode returns."""
    rng = np.random.default_rng(seed)
    if bits in (8, 16, 24, 32):
        raw = bytes(int(v) for v in rng.integers(1, 256, bits // 8))
        return raw, raw
    if bits == 20:
        text = "".join(str(int(d)) for d in rng.integers(0, 10, 6))
        return text, text
    if bits == 27:
        text = "".join(str(int(d)) for d in rng.integers(0, 10, 8))
        return text, str(int(text))
    text = "".join(str(int(d)) for d in rng.integers(0, 2, bits))
    return text, text


@pytest.fixture(scope="session")
def command() -> Path:
    assert COMMAND.is_file(), "the tonebeacon command is not at %s (build first)" % COMMAND
    return COMMAND
