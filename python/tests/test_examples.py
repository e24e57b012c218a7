"""The examples, run as a user runs them, on files that sox made."""

import os
import subprocess
import sys
import wave

import numpy as np
import pytest

import tonebeacon
from conftest import PYTHON_DIR, room_recording
from test_command import write_wav


def run_example(name, *arguments):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    return subprocess.run([sys.executable, str(PYTHON_DIR / "examples" / name)] + list(arguments),
                          capture_output=True, text=True, env=env, timeout=60)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("examples") / "recording.wav"
    beacon = tonebeacon.encode("314159", 20, rate=44100)
    write_wav(path, room_recording(beacon, 2 * len(beacon), phase=777, seed=11), 44100)
    return path


@pytest.mark.parametrize("sox_format",
                         [[], ["-b", "8"], ["-b", "24"], ["-b", "32", "-e", "signed"]])
def test_decode_wav(recording, sox_format):
    converted = recording.with_name("converted%s.wav" % "".join(sox_format))
    subprocess.run(["sox", str(recording)] + sox_format + ["-t", "wavpcm", str(converted)],
                   check=True, timeout=60)
    run = run_example("decode_wav.py", str(converted), "--bits", "20", "--doppler")
    assert (run.returncode, run.stdout) == (0, "314159\nspeed 0.000 m/s\n"), run.stderr


def test_decode_wav_scan_and_errors(recording, tmp_path):
    run = run_example("decode_wav.py", str(recording), "--bits", "20", "--scan")
    assert run.returncode == 0 and run.stdout.split()[-1] == "314159", run.stderr
    run = run_example("decode_wav.py", str(recording), "--bits", "12")
    assert run.returncode == 2
    assert run.stderr.startswith("decode_wav: bits 12 is not supported; use 8, 16, 20")
    for content, why in [("not a recording\n", "file does not start with RIFF id"),
                         ("", "it ends too soon")]:
        text = tmp_path / "notes.txt"
        text.write_text(content)
        run = run_example("decode_wav.py", str(text), "--bits", "20")
        assert (run.returncode, run.stdout) == (2, "")
        assert run.stderr == ("decode_wav: %s is not a PCM WAV file the wave module reads (%s)\n"
                              % (text, why))


def test_listen_loop_without_a_server(tmp_path):
    env_server = "unix:%s" % (tmp_path / "no-server.sock")
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), PULSE_SERVER=env_server,
               PULSE_COOKIE=str(tmp_path / "no-cookie"))
    run = subprocess.run([sys.executable, str(PYTHON_DIR / "examples" / "listen_loop.py"),
                          "--bits", "8", "--mode", "1"],
                         capture_output=True, text=True, env=env, timeout=60)
    # The cause named, not only its outcome.
    assert run.returncode == 2 and "no sound server is reachable" in run.stderr


def test_decode_wav_prints_every_code_without_settings(tmp_path):
    first = tonebeacon.encode("123456", 20)
    second = tonebeacon.encode(b"OK", 16, mode=1)
    frames = np.concatenate([np.tile(first, (2, 1)), np.tile(second, (3, 1)),
                             np.zeros((4800, 2), np.int16)])
    path = tmp_path / "two.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(frames.astype("<i2").tobytes())
    run = run_example("decode_wav.py", str(path))
    assert (run.returncode, run.stdout) == (
        0, "123456 (20 bits, mode 0)\n0x4f4b (16 bits, mode 1)\n"), run.stderr
    run = run_example("decode_wav.py", str(path), "--bits", "20", "--mode", "2")
    assert run.returncode == 1
    assert run.stdout.endswith("; heard a 16-bit beacon in mode 1; you asked for 20 bits"
                               " in mode 2\n"), run.stdout
