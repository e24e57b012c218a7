"""Send and receive: every rate × mode × length, and the forms audio comes in."""

import math

import numpy as np
import pytest

import tonebeacon
from conftest import code_for, room_recording
from tonebeacon._layouts import MODE_RATES

CASES = [(rate, mode, bits)
         for mode, rates in MODE_RATES.items()
         for rate in rates
         for bits in tonebeacon.BITS]


@pytest.mark.parametrize("rate,mode,bits", CASES)
def test_round_trip(rate, mode, bits):
    seed = rate + 10 * mode + bits
    code, expected = code_for(bits, seed)
    beacon = tonebeacon.encode(code, bits, rate=rate, mode=mode)
    assert beacon.dtype == np.int16 and beacon.shape[1] == 2
    recording = room_recording(beacon, int(1.5 * len(beacon)), phase=seed % len(beacon),
                               seed=seed)
    result = tonebeacon.decode(recording, rate, bits, mode=mode)
    assert result.decoded, "seed %d" % seed
    assert result.payload == expected
    assert type(result.payload) is (bytes if bits in (8, 16, 24, 32) else str)
    raw = expected if isinstance(expected, bytes) else expected.encode("ascii")
    assert result.payload_hex == raw.hex()
    assert (result.speed, result.level_db, result.sample_rate, result.channels) == \
        (None, None, rate, 2)


@pytest.fixture(scope="module")
def recording():
    beacon = tonebeacon.encode("482913", 20)
    return room_recording(beacon, int(1.5 * len(beacon)), phase=12345, seed=7)


@pytest.fixture(scope="module")
def noise():
    """Loud white noise, some of it beyond full scale, that holds no beacon."""
    return np.random.default_rng(3).normal(0.0, 0.6, (60000, 2))


def test_float_input_is_the_int16_input_scaled(recording, noise):
    as_int16 = tonebeacon.decode(recording, 48000, 20, doppler=True)
    assert as_int16.payload == "482913"
    for dtype in (np.float32, np.float64):
        assert tonebeacon.decode(recording.astype(dtype) / 32768, 48000, 20,
                                 doppler=True) == as_int16
    # Not decoded: the level tells whether every sample was scaled, rounded and
    # saturated as documented.
    for dtype in (np.float32, np.float64):
        floats = noise.astype(dtype)
        saturated = np.clip(np.rint(floats.astype(np.float64) * 32768), -32768, 32767)
        expected = tonebeacon.decode(saturated.astype(np.int16), 48000, 20)
        assert not expected.decoded and math.isfinite(expected.level_db)
        assert tonebeacon.decode(floats, 48000, 20) == expected


@pytest.mark.parametrize("value,sample", [
    (1.0, 32767), (1.5, 32767), (-1.0, -32768), (-7.0, -32768), (0.5, 16384),
    (1e6, 32767), (-1e30, -32768), (32767.4 / 32768, 32767),
    (0.4 / 32768, 0), (0.6 / 32768, 1), (-0.6 / 32768, -1), (1.5 / 32768, 2), (2.5 / 32768, 2),
])
def test_float_scaling(value, sample):
    for dtype in (np.float32, np.float64):
        # Alone, and beside samples in range (saturation is applied only when needed).
        for frames in (np.full((4, 1), value, dtype), np.array([[value], [0.25], [-0.25]], dtype)):
            converted = tonebeacon._frames16(frames)
            assert converted.dtype == np.int16 and converted[0, 0] == sample
            assert converted.flags.c_contiguous


def test_mono_and_layouts_of_the_same_audio(recording):
    mono = (recording.astype(np.int32).sum(axis=1) // 2).astype(np.int16)
    one_d = tonebeacon.decode(mono, 48000, 20)
    assert one_d.decoded and one_d.payload == "482913" and one_d.channels == 1
    assert tonebeacon.decode(mono[:, np.newaxis], 48000, 20) == one_d
    # A non-contiguous view, a big-endian copy and a list hold the same samples.
    assert tonebeacon.decode(np.asfortranarray(recording), 48000, 20) == \
        tonebeacon.decode(recording, 48000, 20)
    assert tonebeacon.decode(recording.astype(">i2"), 48000, 20) == \
        tonebeacon.decode(recording, 48000, 20)
    assert tonebeacon.decode(np.stack([recording[:, 1], recording[:, 0]], axis=1)[:, ::-1],
                             48000, 20) == tonebeacon.decode(recording, 48000, 20)


def test_not_decoded_is_a_result(noise):
    silence = tonebeacon.decode(np.zeros((48000, 2), np.int16), 48000, 20)
    assert (silence.decoded, silence.payload, silence.payload_hex, silence.speed) == \
        (False, None, None, None)
    assert silence.level_db == -math.inf
    loud = tonebeacon.decode(noise, 48000, 20, doppler=True)
    assert not loud.decoded and loud.speed is not None and -10 < loud.level_db < 0


@pytest.mark.parametrize("live,stereo", [(0, False), (1, False), (0, True), (1, True)])
def test_one_channel_of_a_beacon_is_a_diagnosis(live, stereo):
    beacon = tonebeacon.encode("811559", 20, rate=44100)
    looped = np.concatenate([beacon] * 3)[31939:31939 + 61774]
    half = looped.copy()
    half[:, 1 - live] = 0
    recording = half if stereo else half[:, live]
    result = tonebeacon.decode(recording, 44100, 20)
    side = "left" if live == 0 else "right"
    assert (result.decoded, result.payload) == (False, None)
    assert result.diagnosis == "heard only the %s channel of a beacon" % side
    whole = tonebeacon.decode(looped, 44100, 20)
    assert (whole.decoded, whole.payload, whole.diagnosis) == (True, "811559", None)


def test_encode_is_what_write_beacon_writes(tmp_path):
    import wave
    for code, bits, rate, mode, volume in [("123456", 20, 48000, 0, 50),
                                           (b"\xff\x01", 16, 44100, 1, 0.9),
                                           ("1" * 64, 64, 96000, 3, 100),
                                           (12345678, 27, 96000, 2, 30)]:
        path = tmp_path / "beacon.wav"
        tonebeacon.write_beacon(path, code, bits, rate=rate, mode=mode, volume=volume)
        with wave.open(str(path), "rb") as w:
            assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, rate)
            written = np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, 2)
        np.testing.assert_array_equal(
            tonebeacon.encode(code, bits, rate=rate, mode=mode, volume=volume), written)


@pytest.mark.parametrize("bits,code,text", [
    (20, 123, "000123"), (20, 999999, "999999"), (27, 42, "00000042"), (27, "42", "00000042"),
    (37, 5, "0" * 34 + "101"), (64, 2**64 - 1, "1" * 64), (16, b"A", b"A"), (16, "A\0", b"A"),
    (32, "é", "é".encode()),
])
def test_code_forms(bits, code, text):
    np.testing.assert_array_equal(tonebeacon.encode(code, bits), tonebeacon.encode(text, bits))


def test_durations():
    assert tonebeacon.duration(20) == 0.84
    assert tonebeacon.duration(8, 1) == 0.26
    assert tonebeacon.duration(64, 2) == 3.77
    assert [tonebeacon.duration(bits) for bits in tonebeacon.BITS] == \
        sorted(tonebeacon.duration(bits) for bits in tonebeacon.BITS)


def test_threads_decode_at_once():
    from concurrent.futures import ThreadPoolExecutor
    jobs = []
    for i, (rate, mode, bits) in enumerate(CASES[::7]):
        code, _ = code_for(bits, i)
        beacon = tonebeacon.encode(code, bits, rate=rate, mode=mode)
        jobs.append((room_recording(beacon, int(1.5 * len(beacon)), 17 * i, i), rate, bits, mode))
    alone = [tonebeacon.decode(f, r, b, mode=m) for f, r, b, m in jobs]
    assert all(result.decoded for result in alone)
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda job: tonebeacon.decode(job[0], job[1], job[2],
                                                               mode=job[3]), jobs * 3))
    assert together == alone * 3
