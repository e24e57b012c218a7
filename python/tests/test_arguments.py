"""Bad arguments: an exception whose one sentence names the argument and what it allows."""

import numpy as np
import pytest

import tonebeacon

GOOD = np.zeros((48000, 2), np.int16)

BAD_CALLS = [
    # (call, exception, argument named, what the message allows)
    (lambda: tonebeacon.encode("123456", 12), ValueError, "bits 12", "8, 16, 20, 24"),
    (lambda: tonebeacon.encode("123456", 20.0), TypeError, "bits", "int"),
    (lambda: tonebeacon.encode("123456", True), TypeError, "bits", "int"),
    (lambda: tonebeacon.encode("123456", 20, rate=11025), ValueError, "rate 11025", "44100"),
    (lambda: tonebeacon.encode("123456", 20, rate=32000), ValueError, "mode 0", "mode 4 or 5"),
    (lambda: tonebeacon.encode("123456", 20, mode=6), ValueError, "mode 6", "0, 1, 2, 3, 4 or 5"),
    (lambda: tonebeacon.encode("123456", 20, mode=3), ValueError, "mode 3", "96000"),
    (lambda: tonebeacon.encode("123456", 20, volume=101), ValueError, "volume", "100"),
    (lambda: tonebeacon.encode("123456", 20, volume=float("nan")), ValueError, "volume", "100"),
    (lambda: tonebeacon.encode("123456", 20, volume="50"), TypeError, "volume", "number"),
    (lambda: tonebeacon.encode("12345", 20), ValueError, "code '12345'", "six digits"),
    (lambda: tonebeacon.encode("12a456", 20), ValueError, "code", "six digits"),
    (lambda: tonebeacon.encode(1000000, 20), ValueError, "code 1000000", "999999"),
    (lambda: tonebeacon.encode(-1, 27), ValueError, "code -1", "99999999"),
    (lambda: tonebeacon.encode("123456789", 27), ValueError, "code", "eight digits"),
    (lambda: tonebeacon.encode("", 27), ValueError, "code", "eight digits"),
    (lambda: tonebeacon.encode("012", 37), ValueError, "code", "37 characters 0 or 1"),
    (lambda: tonebeacon.encode("2" * 64, 64), ValueError, "code", "0 or 1"),
    (lambda: tonebeacon.encode(2**64, 64), ValueError, "code", "2**64 - 1"),
    (lambda: tonebeacon.encode(b"ABC", 16), ValueError, "code", "at most 2 bytes"),
    (lambda: tonebeacon.encode(b"\0A", 16), ValueError, "code", "zero byte"),
    (lambda: tonebeacon.encode(65, 8), TypeError, "code", "str or bytes"),
    (lambda: tonebeacon.encode(1.5, 20), TypeError, "code", "str, bytes or int"),
    (lambda: tonebeacon.write_beacon(None, "123456", 20), TypeError, "path", "os.PathLike"),
    (lambda: tonebeacon.write_beacon("", "123456", 20), ValueError, "path", "file name"),
    (lambda: tonebeacon.duration(12), ValueError, "bits 12", "64"),
    (lambda: tonebeacon.duration(20, -1), ValueError, "mode -1", "0, 1, 2, 3, 4 or 5"),
    (lambda: tonebeacon.decode(GOOD, 11025, 20), ValueError, "rate 11025", "96000"),
    (lambda: tonebeacon.decode(GOOD, 8000, 20), ValueError, "mode 0", "44100, 48000 or 96000"),
    (lambda: tonebeacon.decode(GOOD, 48000, 12), ValueError, "bits 12", "37 or 64"),
    (lambda: tonebeacon.decode(GOOD, 48000, 20, mode=3), ValueError, "mode 3", "96000"),
    (lambda: tonebeacon.decode(GOOD, 48000, 20, doppler=1), TypeError, "doppler", "True"),
    (lambda: tonebeacon.decode(GOOD.T, 48000, 20), ValueError, "frames", "frames × channels"),
    (lambda: tonebeacon.decode(GOOD[:0], 48000, 20), ValueError, "frames", "one frame"),
    (lambda: tonebeacon.decode(np.zeros((2, 2, 2)), 48000, 20), ValueError, "frames", "1-D"),
    (lambda: tonebeacon.decode(GOOD.astype(np.int32), 48000, 20), TypeError, "frames", "int16"),
    (lambda: tonebeacon.decode([[0, 0]] * 10, 48000, 20), TypeError, "frames", "int16"),
    (lambda: tonebeacon.decode(np.full((10, 2), np.nan), 48000, 20), ValueError, "frames",
     "NaN"),
    (lambda: tonebeacon.scan(np.array([[0.5, np.nan]] * 9, np.float32), 48000, 20), ValueError,
     "frames", "NaN"),
    (lambda: tonebeacon.scan(GOOD, 48000, 12), ValueError, "bits 12", "64"),
    (lambda: tonebeacon.scan(GOOD, 44100, 20, mode=3), ValueError, "mode 3", "96000"),
    (lambda: tonebeacon.scan(GOOD[:, :0], 48000, 20), ValueError, "frames", "one channel"),
    (lambda: tonebeacon.listen(12), ValueError, "bits 12", "64"),
    (lambda: tonebeacon.listen(20, mode=6), ValueError, "mode 6", "0, 1, 2, 3, 4 or 5"),
    (lambda: tonebeacon.listen(20, seconds=(1.0, 6.0)), ValueError, "seconds", "0 to 5"),
    (lambda: tonebeacon.listen(20, seconds=(-1, 1)), ValueError, "seconds", "0 to 5"),
    (lambda: tonebeacon.listen(20, seconds=(0, 0)), ValueError, "seconds", "sum above 0"),
    (lambda: tonebeacon.listen(20, seconds=1.5), TypeError, "seconds", "two numbers"),
    (lambda: tonebeacon.listen(20, unmute="yes"), TypeError, "unmute", "True"),
    (lambda: tonebeacon.listen(mode=7), ValueError, "mode 7", "0, 1, 2, 3, 4 or 5"),
    # watch: checked when called, before a stream opens (no sound server needed).
    (lambda: tonebeacon.watch(12), ValueError, "bits 12", "64"),
    (lambda: tonebeacon.watch("20"), TypeError, "bits", "an int"),
    (lambda: tonebeacon.watch(mode=9), ValueError, "mode 9", "0"),
    (lambda: tonebeacon.watch(20, mode=6), ValueError, "mode 6", "0, 1, 2, 3, 4 or 5"),
    (lambda: tonebeacon.watch(20, mode=-2), ValueError, "mode -2", "0, 1, 2, 3, 4 or 5"),
    (lambda: tonebeacon.watch(20, doppler="no"), TypeError, "doppler", "True"),
    (lambda: tonebeacon.watch(20, unmute=2), TypeError, "unmute", "True"),
    (lambda: tonebeacon.watch(20, input=""), TypeError, "input", "non-empty string"),
]


@pytest.mark.parametrize("call,exception,argument,allows", BAD_CALLS,
                         ids=[c[2] + "-" + str(i) for i, c in enumerate(BAD_CALLS)])
def test_bad_argument(call, exception, argument, allows):
    with pytest.raises(exception) as raised:
        call()
    message = str(raised.value)
    assert argument in message and allows in message
    # One sentence: one line, one full stop at its end.
    assert "\n" not in message and message.endswith(".")
    assert ". " not in message.replace("os.PathLike", "")


def test_write_beacon_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        tonebeacon.write_beacon(tmp_path / "no" / "such" / "beacon.wav", "123456", 20)
    assert raised.value.filename == str(tmp_path / "no" / "such" / "beacon.wav")
    # A failed write leaves what was at the path, and nothing beside it.
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "kept").write_bytes(b"kept")
    with pytest.raises(OSError) as raised:
        tonebeacon.write_beacon(tmp_path / "folder", "123456", 20)
    assert raised.value.errno is not None and str(tmp_path / "folder") in str(raised.value)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder"]
    assert (tmp_path / "folder" / "kept").read_bytes() == b"kept"
