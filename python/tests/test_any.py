"""decode and scan without settings: every length and mode searched, the whole buffer read,
and the settings of a beacon the settings given miss named."""

import numpy as np
import pytest

import tonebeacon
from conftest import code_for, room_recording


@pytest.mark.parametrize("bits,mode,rate", [(20, 0, 48000), (16, 1, 48000), (32, 2, 44100),
                                            (27, 3, 96000), (8, 4, 16000), (64, 5, 48000)])
def test_decode_and_scan_find_the_settings(bits, mode, rate):
    code, payload = code_for(bits, bits + mode)
    beacon = tonebeacon.encode(code, bits, rate=rate, mode=mode)
    recording = room_recording(beacon, 2 * len(beacon), phase=321, seed=bits)
    decoded = tonebeacon.decode(recording, rate)
    assert decoded.decoded and decoded.payload == payload
    assert (decoded.bits, decoded.mode) == (bits, mode)
    hits = tonebeacon.scan(recording, rate)
    assert [(h.payload, h.bits, h.mode) for h in hits] == [(payload, bits, mode)]
    # Narrowed to the length alone (mode 0 unless asked) or the mode alone.
    assert tonebeacon.decode(recording, rate, bits, mode=mode).payload == payload
    assert tonebeacon.decode(recording, rate, mode=mode).payload == payload
    # mode -1: every mode, also with bits.
    assert tonebeacon.decode(recording, rate, bits, mode=-1).mode == mode


def test_decode_reads_the_whole_buffer_and_returns_the_latest():
    first = tonebeacon.encode("123456", 20)
    second = tonebeacon.encode(b"OK", 16, mode=1)
    silence = np.zeros((4800, 2), np.int16)
    # A beacon followed by 0.1 s of silence: the last beacon length does not hold it.
    alone = np.concatenate([room_recording(first, len(first), 0, 1), silence])
    assert tonebeacon.decode(alone, 48000, 20).payload == "123456"
    both = np.concatenate([room_recording(first, 2 * len(first), 0, 2),
                           room_recording(second, 3 * len(second), 0, 3), silence])
    latest = tonebeacon.decode(both, 48000)
    assert (latest.payload, latest.bits, latest.mode) == (b"OK", 16, 1)
    assert [(h.bits, h.mode) for h in tonebeacon.scan(both, 48000)] == [(20, 0), (16, 1)]


def test_wrong_settings_are_named():
    beacon = tonebeacon.encode(b"AB", 16, mode=1)
    recording = room_recording(beacon, 3 * len(beacon), phase=50, seed=9)
    wrong_bits = tonebeacon.decode(recording, 48000, 20, mode=1)
    assert not wrong_bits.decoded
    assert wrong_bits.diagnosis == "heard a 16-bit beacon in mode 1; you asked for 20 bits"
    wrong_mode = tonebeacon.decode(recording, 48000, 16)
    assert wrong_mode.diagnosis == "heard a 16-bit beacon in mode 1; you asked for mode 0"
    both = tonebeacon.decode(recording, 48000, 20)
    assert both.diagnosis == "heard a 16-bit beacon in mode 1; you asked for 20 bits in mode 0"
    assert tonebeacon.scan(recording, 48000, 20, mode=1) == []


def test_nothing_heard_and_bad_arguments():
    nothing = tonebeacon.decode(np.zeros(2 * 48000, np.int16), 48000)
    assert not nothing.decoded and nothing.diagnosis is None and nothing.bits is None
    assert nothing.level_db == float("-inf")
    assert tonebeacon.scan(np.random.default_rng(1).normal(0, 0.1, (3 * 48000, 2)),
                           48000) == []
    with pytest.raises(ValueError, match="rate 47000 Hz"):
        tonebeacon.decode(np.zeros(1000, np.int16), 47000)
    with pytest.raises(ValueError, match="mode 3 needs rate"):
        tonebeacon.scan(np.zeros(1000, np.int16), 48000, mode=3)
    with pytest.raises(ValueError, match="bits 12"):
        tonebeacon.scan(np.zeros(1000, np.int16), 48000, 12)
