"""Listening through the library's capture stream on real sound servers: a private
PulseAudio server and a private PipeWire, each started and stopped here, with the beacons
playing in a loop from before the listening starts (no step on the recording side)."""

import os
import selectors
import signal
import subprocess
import sys
import time
from contextlib import contextmanager

import numpy as np
import pytest

import tonebeacon
from conftest import PYTHON_DIR, REPOSITORY, room_recording
from test_listen import play_in_a_loop

# How each server is started: its script, its start function, the daemons it leaves
# (the one clients talk to first).
SERVERS = {
    "pulseaudio": ("private-pulse.sh", "start_private_pulse", "$PRIVATE_PULSE_PID"),
    "pipewire": ("private-pipewire.sh", "start_private_pipewire",
                 "$PRIVATE_PIPEWIRE_PULSE_PID $PRIVATE_PIPEWIRE_PIDS"),
}
CODES = ["123456", "654321", "777000"]
RATE = 48000


@pytest.fixture(params=sorted(SERVERS))
def sound_server(request, tmp_path, monkeypatch):
    """The server's folder and its daemons; the default source is the monitor of the null
    sink "beacon"."""
    script, start, pids = SERVERS[request.param]
    folder = tmp_path / request.param
    started = subprocess.run(
        ["bash", "-c", 'source "$1" && %s "$2" %d >&2 && echo "$PULSE_SERVER" && '
         'echo "$PULSE_COOKIE" && echo %s' % (start, RATE, pids), "server",
         str(REPOSITORY / "scripts" / script), str(folder)],
        capture_output=True, text=True, timeout=60)
    assert started.returncode == 0, started.stderr
    server, cookie, daemons = started.stdout.splitlines()[-3:]
    daemons = [int(pid) for pid in daemons.split()]
    monkeypatch.setenv("PULSE_SERVER", server)
    monkeypatch.setenv("PULSE_COOKIE", cookie)
    yield folder, daemons
    for pid in daemons:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while any(os.path.exists("/proc/%d" % pid) for pid in daemons) and \
            time.monotonic() < deadline:
        time.sleep(0.02)


@contextmanager
def time_limit(seconds: float):
    """Ends a listening that hears nothing (a fault) with TimeoutError instead of a hang."""
    def expired(*_):
        raise TimeoutError("nothing more was heard in %g s" % seconds)
    before = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)


def capture_streams() -> str:
    return subprocess.run(["pactl", "list", "source-outputs"], capture_output=True,
                          text=True).stdout


def sequence(gap_seconds: float = 0.3) -> np.ndarray:
    """Each code of CODES once, a short silence after each, as two room microphones hear it."""
    parts = []
    for code in CODES:
        parts += [tonebeacon.encode(code, 20), np.zeros((int(gap_seconds * RATE), 2), np.int16)]
    frames = np.concatenate(parts)
    return room_recording(frames, len(frames), 0, seed=5)


def stop(player):
    os.killpg(player.pid, signal.SIGTERM)
    player.wait(timeout=10)


def test_watch_hears_every_beacon_of_a_loop_once_each(sound_server):
    folder, _ = sound_server
    played = sequence()
    player = play_in_a_loop(folder, played)
    heard = []
    listening = tonebeacon.watch(20)
    try:
        with time_limit(30):
            for hit in listening:
                if not heard:
                    assert "tonebeacon capture" in capture_streams()
                heard.append(hit)
                if len(heard) == 7:
                    break
    finally:
        listening.close()
        stop(player)
    # Closed: the stream is gone from the server.
    assert "tonebeacon capture" not in capture_streams()
    payloads = [hit.payload for hit in heard]
    # From the first beacon heard on (the stream may start inside one), each code of the
    # loop in turn: none missed between two others, none told twice.
    first = CODES.index(payloads[0])
    assert payloads == [CODES[(first + i) % 3] for i in range(7)], payloads
    # One beacon and its silence apart, frames counted on from the stream's first.
    period = len(played) // 3
    starts = [hit.first_frame for hit in heard]
    for before, after in zip(starts, starts[1:]):
        assert abs(after - before - period) < period // 4, starts
    assert all(hit.bits == 20 and hit.mode == 0 and hit.speed is None for hit in heard)


def test_watch_without_settings_tells_each_code_of_a_loop_of_two_lengths_once(sound_server):
    folder, _ = sound_server
    pause = np.zeros((int(0.7 * RATE), 2), np.int16)
    frames = np.concatenate([tonebeacon.encode(b"OK", 16), pause,
                             tonebeacon.encode(b"ABCD", 32), pause])
    player = play_in_a_loop(folder, room_recording(frames, len(frames), 0, seed=8))
    heard = []
    listening = tonebeacon.watch()
    try:
        # The loop plays about seven times: each code is yielded once.
        with pytest.raises(TimeoutError), time_limit(24):
            for hit in listening:
                heard.append(hit)
    finally:
        listening.close()
        stop(player)
    assert sorted((h.payload, h.bits, h.mode) for h in heard) == [
        (b"ABCD", 32, 0), (b"OK", 16, 0)], heard


def test_watch_says_once_that_the_server_went_away(sound_server):
    folder, daemons = sound_server
    player = play_in_a_loop(folder, room_recording(tonebeacon.encode("123456", 20), RATE, 0,
                                                   seed=6))
    listening = tonebeacon.watch(20)
    try:
        with time_limit(30):
            assert next(listening).payload == "123456"
            os.kill(daemons[0], signal.SIGKILL)
            with pytest.raises(OSError) as raised:
                # The looping beacon was told already: nothing more before the end.
                assert list(listening) == []
    finally:
        stop(player)
    message = str(raised.value)
    assert "went away" in message or "stalled" in message, message
    # Told once: the generator is done.
    assert list(listening) == []


@pytest.mark.parametrize("bits,mode,seconds", [(20, None, None), (None, None, (0.84, 0.42)),
                                               (20, -1, (0.84, 0.42))])
def test_listen_through_the_stream(sound_server, bits, mode, seconds):
    folder, _ = sound_server
    beacon = tonebeacon.encode("123456", 20)
    player = play_in_a_loop(folder, room_recording(beacon, len(beacon), 0, seed=7))
    try:
        result = tonebeacon.listen(bits, seconds=seconds, mode=mode)
    finally:
        stop(player)
    assert (result.decoded, result.payload, result.bits, result.mode, result.sample_rate,
            result.channels, result.level_db) == (True, "123456", 20, 0, RATE, 2, None)
    assert "tonebeacon capture" not in capture_streams()


def test_listen_loop_prints_a_looping_beacon_once_and_ends_on_ctrl_c(sound_server):
    folder, _ = sound_server
    beacon = tonebeacon.encode("123456", 20)
    player = play_in_a_loop(folder, room_recording(beacon, len(beacon), 0, seed=8))
    # Started as from a terminal, where Ctrl-C reaches it: a test runner started in the
    # background by a shell without job control ignores SIGINT, and its children inherit that.
    loop = subprocess.Popen([sys.executable, str(PYTHON_DIR / "examples" / "listen_loop.py"),
                             "--bits", "20"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        selector = selectors.DefaultSelector()
        selector.register(loop.stdout, selectors.EVENT_READ)
        assert selector.select(timeout=20), "listen_loop.py printed nothing in 20 s"
        first = loop.stdout.readline()
        # Four more periods of the loop: the same beacon, not printed again.
        time.sleep(4 * tonebeacon.duration(20))
        loop.send_signal(signal.SIGINT)
        rest, errors = loop.communicate(timeout=10)
    finally:
        if loop.poll() is None:
            loop.kill()
        stop(player)
    assert first.split()[1:] == ["123456"], first
    assert (loop.returncode, rest, errors) == (0, "", "")


def test_a_muted_input_is_said_or_unmuted(sound_server, caplog):
    def muted() -> bool:
        return "yes" in subprocess.run(["pactl", "get-source-mute", "beacon.monitor"],
                                       capture_output=True, text=True).stdout
    subprocess.run(["pactl", "set-source-mute", "beacon.monitor", "1"], check=True)
    result = tonebeacon.listen(20, seconds=(0.3, 0.0))
    assert (result.muted, result.decoded, muted()) == (True, False, True)
    with caplog.at_level("WARNING", logger="tonebeacon"):
        with pytest.raises(TimeoutError), time_limit(1.0):
            next(tonebeacon.watch(20))
    assert [r.getMessage() for r in caplog.records if r.name == "tonebeacon"] == [
        "the capture device is muted (unmute=True unmutes it)"]
    result = tonebeacon.listen(20, seconds=(0.3, 0.0), unmute=True)
    assert (result.muted, muted()) == (False, False)
