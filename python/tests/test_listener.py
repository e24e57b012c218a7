"""Listener: frames fed block by block give the hits scan finds in all of them."""

import numpy as np
import pytest

import tonebeacon
from conftest import room_recording


def _blocks(recording, sizes):
    at = 0
    for size in sizes:
        if at >= len(recording):
            return
        yield recording[at:at + size]
        at += size
    if at < len(recording):
        yield recording[at:]


@pytest.mark.parametrize("sizes", [[1, 2, 4800] * 200, [100003] * 9, [0, 7, 0, 333] * 50])
def test_blocks_give_the_hits_of_scan(sizes):
    rate = 48000
    first = room_recording(tonebeacon.encode("111111", 20), 3 * rate, phase=100, seed=1)
    second = room_recording(tonebeacon.encode("222222", 20), 3 * rate, phase=5000, seed=2)
    quiet = np.random.default_rng(3).normal(0, 200, (2 * rate, first.shape[1])).astype(np.int16)
    recording = np.concatenate([first, quiet, second, quiet])
    expected = tonebeacon.scan(recording, rate, 20)
    assert [h.payload for h in expected] == ["111111", "222222"]
    heard = []
    with tonebeacon.Listener(rate, 20, channels=recording.shape[1]) as listener:
        during = []
        for block in _blocks(recording, sizes):
            during += listener.feed(block)
        heard = during + listener.close()
    assert heard == expected
    # The first beacon is over long before the stream: it came out of feed().
    assert during and during[0] == expected[0]


def test_a_looping_beacon_is_heard_while_it_sounds_and_returned_once_when_it_stops():
    rate = 48000
    beacon = tonebeacon.encode("246802", 20)
    loops = room_recording(beacon, 8 * len(beacon), phase=999, seed=4)
    quiet = np.random.default_rng(5).normal(0, 200, (4 * rate, loops.shape[1])).astype(np.int16)
    recording = np.concatenate([loops, quiet])
    expected = tonebeacon.scan(recording, rate, 20)
    assert [h.payload for h in expected] == ["246802"]
    returned, heard_at, returned_at = [], None, None
    with tonebeacon.Listener(rate, 20, channels=recording.shape[1]) as listener:
        for at in range(0, len(recording), 4800):
            returned += listener.feed(recording[at:at + 4800])
            fed = min(len(recording), at + 4800)
            if returned and returned_at is None:
                returned_at = fed
            heard = listener.heard()
            assert len(heard) <= 1, heard
            if heard:
                assert heard[0].payload == "246802" and returned_at is None
                heard_at = fed if heard_at is None else heard_at
        returned += listener.close()
        assert listener.heard() == []
    assert returned == expected
    assert heard_at is not None and heard_at < 3 * len(beacon) + rate, heard_at
    assert returned_at is not None and returned_at > len(loops), returned_at


def test_floats_and_mono_and_more_hits_than_one_call_returns():
    beacons = [tonebeacon.encode(code, 8, mode=1) for code in (b"A", b"B")]
    stretch = 3 * len(beacons[0])
    count = tonebeacon._SCAN_CAPACITY + 3
    recording = np.concatenate([room_recording(beacons[i % 2], stretch, phase=37 * i, seed=i)
                                for i in range(count)])[:, 0] / 32768.0
    listener = tonebeacon.Listener(48000, 8, mode=1)
    heard = listener.feed(recording) + listener.close()
    assert heard == tonebeacon.scan(recording, 48000, 8, mode=1)
    assert len(heard) == count
    assert listener.close() == []


@pytest.mark.parametrize("arguments,error,words", [
    (dict(rate=12345, bits=20), ValueError, "12345"),
    (dict(rate=48000, bits=12), ValueError, "12"),
    (dict(rate=48000, bits=20, mode=3), ValueError, "mode"),
    (dict(rate=48000, bits=20, channels=0), ValueError, "channels"),
    (dict(rate=48000, bits=20, channels=1.5), TypeError, "channels"),
])
def test_refusals_name_the_argument(arguments, error, words):
    with pytest.raises(error, match=words):
        tonebeacon.Listener(**arguments)


def test_blocks_of_another_shape_and_a_closed_listener_are_refused():
    listener = tonebeacon.Listener(48000, 20, channels=2)
    with pytest.raises(ValueError, match="2"):
        listener.feed(np.zeros((10, 3), np.int16))
    with pytest.raises(TypeError, match="int16"):
        listener.feed(np.zeros((10, 2), np.int32))
    assert listener.feed(np.zeros((10, 2), np.int16)) == []
    listener.close()
    with pytest.raises(ValueError, match="closed"):
        listener.feed(np.zeros((10, 2), np.int16))


def _settings(hits):
    return [(h.payload, h.bits, h.mode) for h in hits]


def _two_beacons():
    """A 20-bit beacon in mode 0 twice and an 8-bit one in mode 1 three times."""
    long = tonebeacon.encode("111111", 20)
    short = tonebeacon.encode(b"Z", 8, mode=1)
    return (room_recording(long, 2 * len(long), phase=0, seed=1),
            room_recording(short, 3 * len(short), phase=0, seed=2))


@pytest.mark.parametrize("sizes", [[4800] * 400, [100003] * 9, [0, 7, 0, 333] * 50])
def test_without_settings_blocks_give_the_hits_of_scan(sizes):
    rate = 48000
    first, second = _two_beacons()
    quiet = np.random.default_rng(3).normal(0, 200, (2 * rate, 2)).astype(np.int16)
    recording = np.concatenate([quiet, first, quiet, second, quiet])
    expected = tonebeacon.scan(recording, rate)
    assert _settings(expected) == [("111111", 20, 0), (b"Z", 8, 1)]
    with tonebeacon.Listener(rate, channels=2) as listener:
        heard = []
        for block in _blocks(recording, sizes):
            heard += listener.feed(block)
        heard += listener.close()
    # The same beacons with the same settings; their frames as near as a quarter beacon.
    assert _settings(heard) == _settings(expected)
    for got, want in zip(heard, expected):
        quarter = len(tonebeacon.encode("111111" if want.bits == 20 else b"Z", want.bits,
                                        mode=want.mode)) // 4
        assert abs(got.first_frame - want.first_frame) <= quarter
        assert abs(got.last_frame - want.last_frame) <= quarter


@pytest.mark.parametrize("arguments,heard", [
    (dict(mode=1), [(b"Z", 8, 1)]),
    (dict(bits=20, mode=-1), [("111111", 20, 0)]),
    (dict(bits=20), [("111111", 20, 0)]),
])
def test_one_setting_narrows_a_listener_without_the_other(arguments, heard):
    rate = 48000
    first, second = _two_beacons()
    quiet = np.random.default_rng(3).normal(0, 200, (rate, 2)).astype(np.int16)
    recording = np.concatenate([quiet, first, quiet, second, quiet])
    listener = tonebeacon.Listener(rate, channels=2, **arguments)
    assert _settings(listener.feed(recording) + listener.close()) == heard


@pytest.mark.parametrize("arguments,error,words", [
    (dict(rate=12345), ValueError, "12345"),
    (dict(rate=48000, mode=3), ValueError, "mode"),
    (dict(rate=48000, mode=7), ValueError, "mode"),
    (dict(rate=48000, channels=0), ValueError, "channels"),
    (dict(rate=48000, bits="20"), TypeError, "bits"),
])
def test_refusals_without_settings_name_the_argument(arguments, error, words):
    with pytest.raises(error, match=words):
        tonebeacon.Listener(**arguments)
