"""listen on a real sound server: a private PulseAudio server with a beacon playing."""

import os
import signal
import subprocess
import time

import numpy as np
import pytest

import tonebeacon
from conftest import REPOSITORY, room_recording


@pytest.fixture
def private_pulse(tmp_path, monkeypatch):
    """A private PulseAudio server (scripts/private-pulse.sh) whose default source is the
    monitor of a null sink "beacon"; stopped afterwards."""
    folder = tmp_path / "pulse"
    start = subprocess.run(
        ["bash", "-c", 'source "$1" && start_private_pulse "$2" 48000 >&2 && '
         'echo "$PRIVATE_PULSE_PID"', "pulse",
         str(REPOSITORY / "scripts" / "private-pulse.sh"), str(folder)],
        capture_output=True, text=True, timeout=60)
    assert start.returncode == 0, start.stderr
    pid = int(start.stdout.split()[-1])
    monkeypatch.setenv("PULSE_SERVER", "unix:%s" % (folder / "pulse.sock"))
    monkeypatch.setenv("PULSE_COOKIE", str(folder / "no-cookie"))
    yield folder
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
        time.sleep(0.02)


def play_in_a_loop(folder, frames: np.ndarray):
    """The room's recording repeated without pause into pacat at the server's default
    latency, as a user testing a loopback plays it; returned once the server lists the
    player's stream (the beacon is playing), with no step on the recording side."""
    raw = folder / "room.raw"
    raw.write_bytes(frames.astype("<i2").tobytes())
    player = subprocess.Popen(
        ["bash", "-c", '(while :; do cat "$1" || exit 0; done) | pacat --playback '
         '--device=beacon --raw --format=s16le --rate=48000 --channels=2 '
         '--client-name=beacon-player', "player", str(raw)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 10
    while "beacon-player" not in subprocess.run(
            ["pactl", "list", "sink-inputs"], capture_output=True, text=True).stdout:
        assert time.monotonic() < deadline and player.poll() is None, "pacat did not start"
        time.sleep(0.05)
    return player


@pytest.mark.parametrize("named", [False, True])
def test_listen_decodes_the_beacon_that_plays(private_pulse, capfd, caplog, named):
    beacon = tonebeacon.encode("123456", 20)
    player = play_in_a_loop(private_pulse, room_recording(beacon, len(beacon), 0, seed=4))
    try:
        with caplog.at_level("DEBUG", logger="tonebeacon"):
            result = tonebeacon.listen(20, input="beacon.monitor" if named else None)
    finally:
        os.killpg(player.pid, signal.SIGTERM)
        player.wait(timeout=10)
    assert (result.decoded, result.payload, result.sample_rate, result.channels,
            result.muted, result.level_db) == (True, "123456", 48000, 2, False, None)
    # Nothing on standard output: the library's lines went to the logger.
    assert capfd.readouterr().out == ""
    assert [r.getMessage() for r in caplog.records if r.name == "tonebeacon"] == [
        "sampleRates: 48000", "channels: 2", "sampleCount: 60528"]


def test_listen_names_an_input_the_server_does_not_have(private_pulse, monkeypatch):
    for kwargs, env in [({"input": "no-such-source"}, None), ({}, "no-such-source")]:
        if env:
            monkeypatch.setenv("PULSE_SOURCE", env)
        with pytest.raises(OSError) as raised:
            tonebeacon.listen(20, seconds=(0.2, 0.0), **kwargs)
        assert "'no-such-source' is not an input of the sound server" in str(raised.value)


def test_listen_without_a_server(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("PULSE_SERVER", "unix:%s" % (tmp_path / "no-server.sock"))
    monkeypatch.setenv("PULSE_COOKIE", str(tmp_path / "no-cookie"))
    with pytest.raises(OSError) as raised:
        tonebeacon.listen(20, seconds=(0.2, 0.0))
    assert "no sound server is reachable" in str(raised.value)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("value", [3, "", "a\0b"])
def test_listen_refuses_an_input_that_is_not_a_name(value):
    with pytest.raises(TypeError, match="input must be the name of an input"):
        tonebeacon.listen(20, input=value)


@pytest.mark.parametrize("bits,mode", [(8, 1), (20, 0), (64, 0), (64, 2)])
def test_listening_time_by_default(bits, mode):
    first, second = tonebeacon._listening_times(bits, mode)
    beacon = tonebeacon.duration(bits, mode)
    assert 1.5 * beacon - 0.001 <= first + second <= 1.5 * beacon + 0.002
    assert abs(first - beacon) <= 0.001 and 0 <= second <= 5
