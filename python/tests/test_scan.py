"""scan: every beacon heard in a long recording, with its frames and times."""

import numpy as np
import pytest

import tonebeacon
from conftest import room_recording


@pytest.mark.parametrize("rate,mode", [(48000, 0), (96000, 3)])
def test_two_beacons_one_after_the_other(rate, mode):
    first = room_recording(tonebeacon.encode("111111", 20, rate=rate, mode=mode), 3 * rate,
                           phase=100, seed=1)
    second = room_recording(tonebeacon.encode("222222", 20, rate=rate, mode=mode), 3 * rate,
                            phase=5000, seed=2)
    recording = np.concatenate([first, second])
    hits = tonebeacon.scan(recording, rate, 20, mode=mode)
    assert [hit.payload for hit in hits] == ["111111", "222222"]
    beacon = tonebeacon.duration(20, mode) * rate
    for hit, begin in zip(hits, (0, 3 * rate)):
        # Heard within its own stretch, give or take one beacon at the change.
        assert begin - beacon <= hit.first_frame < hit.last_frame <= begin + 3 * rate + beacon
        assert hit.last_frame - hit.first_frame >= 2 * rate
        assert (hit.start, hit.end) == (hit.first_frame / rate, (hit.last_frame + 1) / rate)
        assert hit.payload_hex == hit.payload.encode().hex() and hit.speed is None
    with_doppler = tonebeacon.scan(recording / 32768.0, rate, 20, mode=mode, doppler=True)
    assert [(h.payload, h.first_frame, h.last_frame) for h in with_doppler] == \
        [(h.payload, h.first_frame, h.last_frame) for h in hits]
    assert all(isinstance(h.speed, float) for h in with_doppler)


def test_nothing_heard_is_an_empty_list():
    assert tonebeacon.scan(np.zeros(5 * 48000, np.int16), 48000, 20) == []
    noise = np.random.default_rng(5).normal(0, 0.1, (4 * 44100, 2))
    assert tonebeacon.scan(noise, 44100, 64, mode=1) == []


def test_raw_payloads():
    beacon = tonebeacon.encode(b"\x00\xfe"[1:] + b"\x01", 16)
    hits = tonebeacon.scan(room_recording(beacon, 2 * 48000, phase=9, seed=3), 48000, 16)
    assert [(h.payload, h.payload_hex) for h in hits] == [(b"\xfe\x01", "fe01")]


def test_more_beacons_than_the_first_buffer_holds():
    codes = [b"A", b"B"]
    beacons = [tonebeacon.encode(code, 8, mode=1) for code in codes]
    stretch = 3 * len(beacons[0])
    count = tonebeacon._SCAN_CAPACITY + 4
    recording = np.concatenate([room_recording(beacons[i % 2], stretch, phase=37 * i, seed=i)
                                for i in range(count)])
    hits = tonebeacon.scan(recording, 48000, 8, mode=1)
    assert [hit.payload for hit in hits] == [codes[i % 2] for i in range(count)]
    for i, hit in enumerate(hits):
        assert abs(hit.first_frame - i * stretch) < len(beacons[0])
        assert abs(hit.last_frame + 1 - (i + 1) * stretch) < len(beacons[0])
