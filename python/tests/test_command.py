"""decode gives what `tonebeacon decode --json` gives for the same files."""

import json
import math
import struct
import subprocess
import wave

import numpy as np
import pytest

import tonebeacon
from conftest import code_for, room_recording


def write_wav(path, frames: np.ndarray, rate: int):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(frames.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames.astype("<i2").tobytes())


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        assert w.getsampwidth() == 2
        frames = np.frombuffer(w.readframes(w.getnframes()), "<i2")
        return frames.reshape(-1, w.getnchannels()), w.getframerate()


def recording(rate, mode, bits, seed, channels=2):
    code, _ = code_for(bits, seed)
    beacon = tonebeacon.encode(code, bits, rate=rate, mode=mode)
    frames = room_recording(beacon, int(1.6 * len(beacon)), phase=seed * 97 % len(beacon),
                            seed=seed)
    if channels == 1:
        return frames[:, :1]
    if channels == 4:
        return np.concatenate([frames, frames[:, ::-1] // 2], axis=1)
    return frames


# (name, rate, bits, mode, doppler, frames)
FILES = [
    ("kiosk", 48000, 20, 0, False, lambda: recording(48000, 0, 20, 1)),
    ("raw8", 44100, 8, 1, True, lambda: recording(44100, 1, 8, 2)),
    ("raw32x4", 96000, 32, 0, False, lambda: recording(96000, 0, 32, 3, channels=4)),
    ("number", 48000, 27, 2, True, lambda: recording(48000, 2, 27, 4)),
    ("binary-mono", 44100, 37, 0, False, lambda: recording(44100, 0, 37, 5, channels=1)),
    ("high", 96000, 64, 3, True, lambda: recording(96000, 3, 64, 6)),
    ("noise", 48000, 20, 0, True,
     lambda: np.random.default_rng(8).normal(0, 3000, (60000, 2)).astype(np.int16)),
    ("silence", 44100, 16, 1, False, lambda: np.zeros((30000, 2), np.int16)),
]


def same_number(json_value, python_value):
    """The command prints %.9g; digital silence and absent values are null."""
    if python_value is None or not math.isfinite(python_value):
        return json_value is None
    return json_value == float("%.9g" % python_value)


@pytest.mark.parametrize("name,rate,bits,mode,doppler,make", FILES, ids=[f[0] for f in FILES])
def test_same_as_the_command(tmp_path, command, name, rate, bits, mode, doppler, make):
    path = tmp_path / (name + ".wav")
    write_wav(path, make(), rate)
    arguments = [str(command), "decode", str(path), "--bits", str(bits), "--mode", str(mode),
                 "--json"] + (["--doppler"] if doppler else [])
    run = subprocess.run(arguments, capture_output=True, text=True, timeout=60)
    assert run.returncode in (0, 1), run.stderr
    printed = json.loads(run.stdout)

    frames, file_rate = read_wav(path)
    ours = tonebeacon.decode(frames, file_rate, bits, mode=mode, doppler=doppler)
    assert ours.decoded == (name not in ("noise", "silence"))
    assert printed["decoded"] == ours.decoded
    if ours.decoded:
        raw = ours.payload if isinstance(ours.payload, bytes) else ours.payload.encode("ascii")
        assert printed["payload"].encode("latin-1") == raw
    else:
        assert printed["payload"] is None
    assert printed["payloadHex"] == ours.payload_hex
    if doppler and ours.decoded:
        # The command reports the mean speed of the stretches it decoded, each measured
        # where the recording stretch lies; one decode of the whole recording agrees
        # with it within the time-scale fit's accuracy.
        assert printed["speed"] is not None and abs(printed["speed"] - ours.speed) < 0.01
    else:
        assert same_number(printed["speed"], ours.speed)
    if ours.decoded:
        assert printed["levelDb"] is None
    else:
        # The command measures the level of a recording where it heard nothing on the
        # last beacon length (the receiver's fitted length), the only part it keeps;
        # decode() of the whole recording filters that stretch with the audio before it.
        fitted = math.ceil(np.float32(tonebeacon.duration(bits, mode)) * np.float32(file_rate))
        tail = tonebeacon.decode(frames[-fitted:], file_rate, bits, mode=mode, doppler=doppler)
        assert not tail.decoded and same_number(printed["levelDb"], tail.level_db)
        if math.isfinite(ours.level_db):
            assert abs(printed["levelDb"] - ours.level_db) < 0.01
    assert (printed["sampleRate"], printed["channels"], printed["result"]) == \
        (ours.sample_rate, ours.channels, 0)
    hits = tonebeacon.scan(frames, file_rate, bits, mode=mode, doppler=doppler)
    assert len(printed["beacons"]) == len(hits) and (len(hits) > 0) == ours.decoded
    if hits:
        assert hits[0].payload == ours.payload
    for beacon, hit in zip(printed["beacons"], hits):
        assert beacon["payloadHex"] == hit.payload_hex
        assert (beacon["from"], beacon["to"]) == (round(hit.start, 3), round(hit.end, 3))
        assert same_number(beacon["speed"], hit.speed)


def write_float_wav(path, frames: np.ndarray, rate: int):
    """A 32-bit float WAV (format 3), which the wave module cannot write."""
    data = frames.astype("<f4").tobytes()
    channels = frames.shape[1]
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * channels * 4, channels * 4, 32)
    fact = struct.pack("<I", len(frames))
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"fact" +
            struct.pack("<I", 4) + fact + b"data" + struct.pack("<I", len(data)) + data)
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


@pytest.mark.parametrize("name", ["beacon", "loud-noise"])
def test_float_files_read_as_the_package_reads_floats(tmp_path, command, name):
    """The command scales a float file's samples to 16 bits as decode() scales floats."""
    if name == "beacon":
        frames = recording(48000, 0, 20, 9).astype(np.float32) / 32768 * 1.7  # some clipped
    else:
        frames = np.random.default_rng(10).normal(0, 0.7, (70000, 2)).astype(np.float32)
    path = tmp_path / (name + ".wav")
    write_float_wav(path, frames, 48000)
    run = subprocess.run([str(command), "decode", str(path), "--bits", "20", "--json"],
                         capture_output=True, text=True, timeout=60)
    printed = json.loads(run.stdout)
    ours = tonebeacon.decode(frames, 48000, 20)
    assert printed["decoded"] == ours.decoded == (name == "beacon"), run.stderr
    if ours.decoded:
        assert printed["payload"] == ours.payload
    else:
        fitted = math.ceil(np.float32(tonebeacon.duration(20)) * np.float32(48000))
        tail = tonebeacon.decode(frames[-fitted:], 48000, 20)
        assert same_number(printed["levelDb"], tail.level_db)
