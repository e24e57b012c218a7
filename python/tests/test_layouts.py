"""The package's table of lengths, rates, modes and payload layouts against the library."""

import ctypes

import numpy as np
import pytest

import tonebeacon
from conftest import code_for, room_recording
from tonebeacon import _library
from tonebeacon._layouts import LAYOUTS, MODE_RATES

LIB = _library.LIB


def frame_count(rate, bits, mode, code=b"1"):
    count = ctypes.c_int(-1)
    result = LIB.CreateBeaconSamples(rate, 0.5, bits, code, mode, None, 0, ctypes.byref(count))
    return result, count.value


def test_lengths_rates_and_modes_are_the_libraries():
    accepted_bits = [bits for bits in range(0, 130) if frame_count(48000, bits, 0)[0] == 0]
    assert accepted_bits == list(tonebeacon.BITS)
    rates = [8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 192000]
    accepted = {(rate, mode) for rate in rates for mode in range(-2, 8)
                if frame_count(rate, 20, mode)[0] == 0}
    assert accepted == {(rate, mode) for mode, carried in MODE_RATES.items() for rate in carried}
    assert set(MODE_RATES) == set(tonebeacon.MODES)
    # The receiver accepts the same lengths.
    silence = np.zeros((1000, 1), np.int16)
    payload, failed = (ctypes.c_ubyte * 64)(), ctypes.c_ubyte()
    speed, level = ctypes.c_float(), ctypes.c_double()
    decodable = [bits for bits in range(0, 70)
                 if LIB.DecodeBeaconBuffer(silence.ctypes.data, 1000, 1, 48000, bits, 0, 0,
                                           payload, ctypes.byref(failed), ctypes.byref(speed),
                                           ctypes.byref(level)) == 0]
    assert decodable == list(tonebeacon.BITS)


@pytest.mark.parametrize("bits", tonebeacon.BITS)
def test_payload_layout_is_what_the_receiver_writes(bits):
    layout = LAYOUTS[bits]
    code, expected = code_for(bits, 99 + bits)
    beacon = tonebeacon.encode(code, bits)
    recording = room_recording(beacon, int(1.5 * len(beacon)), phase=321, seed=bits)
    payload = (ctypes.c_ubyte * 64)(*([0xAA] * 64))
    failed, speed, level = ctypes.c_ubyte(1), ctypes.c_float(), ctypes.c_double()
    assert LIB.DecodeBeaconBuffer(recording.ctypes.data, len(recording), 2, 48000, bits, 0, 0,
                                  payload, ctypes.byref(failed), ctypes.byref(speed),
                                  ctypes.byref(level)) == 0
    assert failed.value == 0
    written = bytes(payload)
    # Exactly layout.size bytes are written; the rest of the 64 are untouched.
    assert written[layout.size:] == b"\xaa" * (64 - layout.size)
    body = written[:layout.size]
    if layout.kind == "bytes":
        assert body == expected
    elif layout.kind == "number":
        digits = body.rstrip(b"\0")
        assert digits.isdigit() and body == digits + b"\0" * (layout.size - len(digits))
    else:
        assert all(chr(c) in ("0123456789" if layout.kind == "digits" else "01") for c in body)
    assert tonebeacon.decode(recording, 48000, bits).payload == expected

