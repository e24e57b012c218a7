"""tonebeacon: short codes (8 to 64 bits) carried over near-ultrasonic sound.

The library libtonebeacon through ctypes, with numpy arrays for audio. Nothing is
compiled: the package finds the installed library (see ``LIBRARY_PATH``).

Send::

    frames = tonebeacon.encode("123456", 20)            # (40320, 2) int16 at 48000 Hz
    tonebeacon.write_beacon("beacon.wav", "123456", 20)  # the same samples as a WAV file

Receive a recording you made (frames × channels, int16 or float in -1..1)::

    result = tonebeacon.decode(recording, 48000, 20)
    if result.decoded:
        print(result.payload)                             # '123456'

Every function runs on the caller's thread and releases the GIL while the library
works: encode, decode and scan may run in several threads at once (each thread has
its own coding state in the library); two listens at once would compete for the
microphone.

Without the library, ``import tonebeacon`` raises ``LibraryNotFoundError`` (an
``ImportError``) saying where it looked.
"""

import ctypes
import errno as _errno
import logging
import math
import operator
import os
import time
import dataclasses
from dataclasses import dataclass
from typing import Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _library
from ._layouts import (DEFAULT_VOLUME, LAYOUTS, MODE_RATES, MODES,
                       RATES, Layout, word_list)
from ._library import LIBRARY_PATH, LibraryNotFoundError
from ._version import VERSION as _PACKAGE_VERSION

__all__ = [
    "BITS", "RATES", "MODES", "LIBRARY_PATH", "Decoded", "Hit", "LibraryNotFoundError",
    "Listener", "decode", "duration", "encode", "listen", "scan", "watch", "write_beacon",
    "__version__",
]

#: The payload lengths a beacon can carry.
BITS: Tuple[int, ...] = tuple(LAYOUTS)

#: A code to send: ``str`` or ``bytes`` for every length, also ``int`` for 20, 27, 37 and 64 bits.
Code = Union[str, bytes, int]
#: A received payload: ``str`` for 20, 27, 37 and 64 bits, ``bytes`` for 8, 16, 24 and 32.
Payload = Union[str, bytes]

_LIB = _library.LIB
# The library's lines about each recording (listen) go here, never to standard output.
LOGGER = logging.getLogger("tonebeacon")
_INT_MAX = 2**31 - 1
_MAX_SECONDS = 5.0
_SCAN_CAPACITY = 16  # hits room is made for at first


def _library_version() -> str:
    if _library.has("TonebeaconVersion"):
        return _LIB.TonebeaconVersion().decode("ascii")
    return _PACKAGE_VERSION


#: The library's version ("major.minor.patch").
__version__: str = _library_version()


@dataclass(frozen=True)
class Decoded:
    """The outcome of one decode: a beacon was found, or not.

    decoded:     True when a beacon was decoded.
    payload:     the code received, ``None`` when not decoded. Text (``str``) for 20 bits
                 (six digits), 27 (the number's digits, no leading zeros), 37 and 64
                 (``0``/``1`` characters); raw ``bytes`` for 8, 16, 24 and 32 bits
                 (1 to 4 bytes, missing bytes of a shorter code are zero).
    payload_hex: the payload's bytes in lower-case hex, ``None`` when not decoded.
    speed:       the speed estimate in m/s of the Doppler search (0.0 when not decoded);
                 ``None`` without it.
    level_db:    when not decoded, the level of what the receiver kept, in dB relative to
                 full scale (minus infinity for digital silence); ``None`` when decoded.
    sample_rate: the recording's rate in Hz.
    channels:    the recording's channel count.
    muted:       (listen) the capture device was found muted and left so.
    diagnosis:   (decode) when not decoded, why, when the receiver can tell: "heard a
                 16-bit beacon in mode 0; you asked for 20 bits" (the search of every
                 length and mode hears a beacon the settings given do not), "heard only
                 the left channel of a beacon" (or the right: one loudspeaker is silent, or
                 one channel of the beacon was recorded); ``None`` otherwise.
    bits, mode:  (decode, listen) the payload length and mode of the beacon decoded (those
                 asked for, or those the search found); ``None`` when not decoded.
    """

    decoded: bool
    payload: Optional[Payload]
    payload_hex: Optional[str]
    speed: Optional[float]
    level_db: Optional[float]
    sample_rate: int
    channels: int
    muted: bool = False
    diagnosis: Optional[str] = None
    bits: Optional[int] = None
    mode: Optional[int] = None


@dataclass(frozen=True)
class Hit:
    """One beacon heard in a longer recording (see ``scan``).

    payload, payload_hex: as in ``Decoded``.
    first_frame, last_frame: the first and last frame (inclusive) where it was heard.
    start, end: the same in seconds: ``first_frame / rate`` and ``(last_frame + 1) / rate``.
    speed: m/s with the Doppler search, else ``None``.
    bits, mode: the payload length and mode it was heard with.
    """

    payload: Payload
    payload_hex: str
    first_frame: int
    last_frame: int
    start: float
    end: float
    speed: Optional[float]
    bits: Optional[int] = None
    mode: Optional[int] = None


# --- argument checks: one sentence naming the argument and what it allows ---------------


def _integer(name: str, value) -> int:
    if isinstance(value, bool):
        raise TypeError("%s must be an int, not bool." % name)
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int, not %s." % (name, type(value).__name__)) from None


def _layout(bits) -> Layout:
    bits = _integer("bits", bits)
    if bits not in LAYOUTS:
        raise ValueError("bits %d is not supported; use %s." % (bits, word_list(BITS)))
    return LAYOUTS[bits]


def _rate(rate) -> int:
    rate = _integer("rate", rate)
    if rate not in RATES:
        raise ValueError("rate %d Hz cannot carry a beacon; use %s." % (rate, word_list(RATES)))
    return rate


def _mode(mode, rate: Optional[int]) -> int:
    mode = _integer("mode", mode)
    if mode not in MODES:
        raise ValueError("mode %d is not supported; use %s." % (mode, word_list(MODES)))
    if rate is not None and rate not in MODE_RATES[mode]:
        here = [m for m in MODES if rate in MODE_RATES[m]]
        raise ValueError("mode %d needs rate %s (the rate is %d); use mode %s at this rate."
                         % (mode, word_list(MODE_RATES[mode]), rate, word_list(here)))
    return mode


#: A volume that reads as less than this percentage of full scale is refused unless asked for.
_QUIET_PERCENT = 5.0


def _volume(volume, mode: int, allow_quiet) -> float:
    allow_quiet = _flag("allow_quiet", allow_quiet)
    if volume is None:
        return float(DEFAULT_VOLUME[mode])
    if isinstance(volume, bool) or not isinstance(volume, (int, float, np.integer, np.floating)):
        raise TypeError("volume must be a number (a fraction 0..1 or a percentage up to 100), "
                        "not %s." % type(volume).__name__)
    given, volume = volume, float(volume)
    if not (math.isfinite(volume) and 0 <= volume <= 100):
        raise ValueError("volume %r is not supported; use a fraction from 0 to 1 or a percentage "
                         "up to 100." % volume)
    # The library's reading: up to 1 a fraction, above 1 a percentage.
    percent = volume if volume > 1 else 100 * volume
    if percent < _QUIET_PERCENT and not allow_quiet:
        reading = ("is silence, a beacon nobody hears" if volume == 0 else
                   "is read as %.3g %%, under 5 %% and too quiet to be heard" % percent)
        raise ValueError("volume %r %s; 100 is full volume, 50 or 0.5 half (allow_quiet=True "
                         "sends it anyway)." % (given, reading))
    return volume


def _flag(name: str, value) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be True or False, not %r." % (name, value))
    return bool(value)


def _code_text(code, layout: Layout) -> bytes:
    """The code as the text the library reads, checked against the layout."""
    bits = layout.bits
    wrong = "code %r is not a %d-bit code; it takes %s." % (code, bits, layout.code)
    if isinstance(code, (int, np.integer)) and not isinstance(code, bool):
        if layout.kind == "bytes":
            raise TypeError("code must be str or bytes for %d-bit beacons (%s), not int."
                            % (bits, layout.code))
        code = int(code)
        limit = {"digits": 10**6, "number": 10**8, "binary": 2**bits}[layout.kind]
        if not 0 <= code < limit:
            raise ValueError(wrong)
        if layout.kind == "binary":
            return format(code, "0%db" % bits).encode("ascii")
        return str(code).zfill(6 if layout.kind == "digits" else 8).encode("ascii")
    if isinstance(code, str):
        text = code.encode("utf-8")
    elif isinstance(code, (bytes, bytearray, memoryview)):
        text = bytes(code)
    else:
        raise TypeError("code must be str, bytes or int, not %s." % type(code).__name__)
    if layout.kind == "bytes":
        # The library reads the code up to its first zero byte and puts zeros after it.
        text = text.rstrip(b"\0")
        if b"\0" in text:
            raise ValueError("code %r has a zero byte before a nonzero one, which a %d-bit "
                             "beacon cannot carry in that place." % (code, bits))
        if len(text) > layout.size:
            raise ValueError(wrong)
        return text
    if layout.kind == "digits":
        ok = len(text) == 6 and text.isdigit()
    elif layout.kind == "number":
        ok = 1 <= len(text) <= 8 and text.isdigit()
    else:
        ok = len(text) == bits and not text.strip(b"01")
    if not ok:
        raise ValueError(wrong)
    return text


def _frames16(frames: np.ndarray, channels_expected: Optional[int] = None) -> np.ndarray:
    """frames as a C-ordered (frames, channels) int16 array, converting floats.

    Floats are scaled by 32768, rounded to the nearest integer (halves to even) and
    saturated to -32768..32767, as a recorder clips: the inverse of the library's own
    v / 32768, so int16 audio survives a trip through float exactly. 1.0 becomes 32767.
    NaN and infinities are refused. channels_expected (a listener's block): the channel
    count the frames must have; then any number of frames, none included, is taken.
    """
    array = np.asarray(frames)
    if array.ndim == 1:
        array = array[:, np.newaxis]
    elif array.ndim != 2:
        raise ValueError("frames must be 1-D (mono) or 2-D (frames × channels), not %d-D."
                         % array.ndim)
    count, channels = array.shape
    if channels_expected is not None:
        if channels != channels_expected:
            raise ValueError("frames has %d channels; this listener takes %d (frames × "
                             "channels)." % (channels, channels_expected))
        if count == 0:
            return np.zeros((0, channels), dtype=np.int16)
    if count == 0 or channels == 0:
        raise ValueError("frames holds no samples; pass at least one frame of one channel.")
    if channels_expected is None and channels > count:
        raise ValueError("frames has %d channels of %d frames; pass frames × channels "
                         "(frames.T turns channels × frames round)." % (channels, count))
    if count > _INT_MAX or count * channels > _INT_MAX:
        raise ValueError("frames holds %d samples; at most %d fit one call." % (count * channels,
                                                                                  _INT_MAX))
    if array.dtype.kind == "i" and array.dtype.itemsize == 2:
        return np.ascontiguousarray(array, dtype=np.int16)
    if array.dtype.kind != "f":
        raise TypeError("frames must hold int16 samples or floats in -1..1, not %s."
                        % array.dtype)
    low, high = array.min(), array.max()
    if np.isnan(low) or np.isnan(high):
        raise ValueError("frames holds a NaN sample; floats must be numbers, full scale -1..1 "
                         "(beyond it they saturate).")
    if np.isinf(low) or np.isinf(high):
        raise ValueError("frames holds an infinite sample; floats must be finite, full scale "
                         "-1..1 (beyond it they saturate).")
    work = np.multiply(array, 32768.0, dtype=np.float64 if array.dtype.itemsize > 4 else np.float32)
    low, high = work.min(), work.max()
    np.rint(work, out=work)
    if low < -32768 or high > 32767:  # clipping is slow: only when needed
        np.clip(work, -32768, 32767, out=work)
    return np.ascontiguousarray(work, dtype=np.int16)


# --- results ------------------------------------------------------------------------------


def _failure(result: int, call: str) -> Exception:
    """The exception for a result code the checks above should have made impossible."""
    if result == _library.RESULT_OUT_OF_MEMORY:
        return MemoryError("memory ran out in %s." % call)
    if result == _library.RESULT_INVALID_ARGUMENT:
        return ValueError("the library refused the arguments of %s." % call)
    return OSError("%s failed with result %d." % (call, result))


def _payload(raw, layout: Layout) -> Tuple[Payload, str]:
    data = bytes(raw[:layout.size])
    if layout.kind == "number":
        data = data.split(b"\0", 1)[0]
    payload: Payload = data if layout.kind == "bytes" else data.decode("latin-1")
    return payload, data.hex()


# DiagnoseBeaconBuffer's findings, as the command words them.
_HEARD_ONLY = {1: "heard only the left channel of a beacon",
               2: "heard only the right channel of a beacon"}


def _outcome(layout: Layout, payload, failed: int, speed: float, level: float, doppler: bool,
             rate: int, channels: int, muted: bool = False) -> Decoded:
    decoded = failed == 0
    text, hex_ = _payload(payload, layout) if decoded else (None, None)
    return Decoded(decoded=decoded, payload=text, payload_hex=hex_,
                   speed=(float(speed) if decoded else 0.0) if doppler else None,
                   level_db=None if decoded else float(level),
                   sample_rate=rate, channels=channels, muted=muted)


def _short_float(value: float) -> float:
    """A single-precision result as the shortest decimal that reads back to it (0.84, not
    0.8399999737739563)."""
    return float(str(np.float32(value)))


# --- sending ------------------------------------------------------------------------------


def duration(bits: int, mode: int = 0) -> float:
    """The length in seconds of one beacon of ``bits`` bits in ``mode``: 0.84 for 20 bits.

    Record at least this long (better twice as long) for a beacon that plays in a loop.
    """
    layout = _layout(bits)
    mode = _mode(mode, None)
    seconds = _LIB.getRecordTime(layout.bits, mode)
    if seconds < 0:
        raise MemoryError("memory ran out in duration().")
    return _short_float(seconds)


def encode(code: Code, bits: int, rate: int = 48000, mode: int = 0,
           volume: Optional[float] = None, allow_quiet: bool = False) -> np.ndarray:
    """The beacon for ``code``: one period, to be played in a loop.

    code:   what the beacon carries, by ``bits``: 8/16/24/32 bits ``bytes`` or ``str`` of at
            most 1/2/3/4 bytes (missing bytes are zero; a zero byte can only come last);
            20 bits exactly six digits (``"123456"``) or an int 0..999999; 27 bits one to
            eight digits or an int 0..99999999; 37 and 64 bits exactly that many ``0``/``1``
            characters, or an int below 2**bits.
    bits:   8, 16, 20, 24, 27, 32, 37 or 64.
    rate:   44100, 48000 or 96000 Hz; the audible modes also 8000, 16000, 22050, 24000 and
            32000 Hz.
    mode:   0 standard (60 ms slots), 1 short (26 ms), 2 long (130 ms), 3 high band
            (96000 Hz only), 4 audible (tones from 600 to 3320 Hz, 60 ms slots: for phone
            calls, voice processing, lossy codecs and Bluetooth), 5 audible long (100 ms).
    volume: a fraction 0..1, or a percentage above 1 up to 100. None: 50, or 15 in the
            audible modes. 0 and anything that reads as under 5 % are refused, a beacon
            too quiet to be heard, unless ``allow_quiet``.
    allow_quiet: accept such a volume (0 gives a silent beacon).

    Returns a (frames, 2) int16 array: left and right loudspeaker, the same samples
    ``write_beacon`` writes.
    """
    layout = _layout(bits)
    rate = _rate(rate)
    mode = _mode(mode, rate)
    volume = _volume(volume, mode, allow_quiet)
    text = _code_text(code, layout)
    count = ctypes.c_int(0)
    result = _LIB.CreateBeaconSamples(rate, volume, layout.bits, text, mode, None, 0,
                                      ctypes.byref(count))
    if result == _library.RESULT_OK:
        frames = np.empty((count.value, 2), dtype=np.int16)
        result = _LIB.CreateBeaconSamples(rate, volume, layout.bits, text, mode,
                                          frames.ctypes.data, count.value, ctypes.byref(count))
    if result == _library.RESULT_INVALID_ARGUMENT:
        raise ValueError("code %r is not a %d-bit code; it takes %s." % (code, bits, layout.code))
    if result != _library.RESULT_OK:
        raise _failure(result, "encode()")
    return frames


def write_beacon(path: Union[str, os.PathLike], code: Code, bits: int, rate: int = 48000,
                 mode: int = 0, volume: Optional[float] = None,
                 allow_quiet: bool = False) -> None:
    """Writes the beacon for ``code`` to ``path``: a stereo 16-bit PCM WAV file.

    The arguments are those of ``encode``. The file is written under a temporary name
    beside ``path`` and renamed into place, so a failure leaves no partial file and
    keeps a file that was there. Raises ``OSError`` (with its errno) when the file
    cannot be written.
    """
    layout = _layout(bits)
    rate = _rate(rate)
    mode = _mode(mode, rate)
    volume = _volume(volume, mode, allow_quiet)
    text = _code_text(code, layout)
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError("path must be a str or os.PathLike, not %s." % type(path).__name__)
    name = os.fsencode(path)
    if not name or b"\0" in name:
        raise ValueError("path %r is not a file name." % (path,))
    ctypes.set_errno(0)
    result = _LIB.CreateBeacon(rate, volume, layout.bits, text, name, mode)
    if result == _library.RESULT_FILE_ERROR:
        number = ctypes.get_errno() or _errno.EIO
        raise OSError(number, "%s cannot be written: %s" % (os.fsdecode(name),
                                                             os.strerror(number)),
                      os.fsdecode(name))
    if result == _library.RESULT_INVALID_ARGUMENT:
        raise ValueError("path %r was refused by the library." % (os.fsdecode(name),))
    if result != _library.RESULT_OK:
        raise _failure(result, "write_beacon()")


# --- receiving ----------------------------------------------------------------------------


def _receive_arguments(rate, bits, mode, doppler) -> Tuple[int, Layout, int, bool]:
    layout = _layout(bits)
    rate = _rate(rate)
    return rate, layout, _mode(mode, rate), _flag("doppler", doppler)


def _search_arguments(rate, bits, mode, doppler) -> Tuple[int, int, int, bool]:
    """The rate, the length (0: every one) and the mode (-1: every one the rate carries) of
    a search: ``bits`` None searches every length; ``mode`` None is mode 0 when ``bits``
    is given (as it always was) and every mode otherwise."""
    rate = _rate(rate)
    length, mode = _length_and_mode(bits, mode, rate)
    return rate, length, mode, _flag("doppler", doppler)


def _length_and_mode(bits, mode, rate) -> Tuple[int, int]:
    """The length (0: every one) and the mode (-1: every one) of ``bits`` and ``mode`` as
    _search_arguments reads them; ``rate`` None checks the mode alone."""
    length = 0 if bits is None else _layout(bits).bits
    if (mode is None and bits is None) or (isinstance(mode, int) and mode == -1):
        return length, -1
    return length, _mode(0 if mode is None else mode, rate)


def _scan_any(data: np.ndarray, rate: int, bits: int, mode: int, doppler: bool,
              call: str) -> list:
    """ScanAnyBeacon's hits (the C records), all of them."""
    count = ctypes.c_int(0)
    capacity = _SCAN_CAPACITY
    while True:  # again with room for all when the library found more than fit
        hits = (_library.AnyHit * capacity)()
        result = _LIB.ScanAnyBeacon(data.ctypes.data, data.shape[0], data.shape[1], rate, bits,
                                    mode, doppler, hits, capacity, ctypes.byref(count))
        if result != _library.RESULT_OK:
            raise _failure(result, call)
        if count.value <= capacity:
            return list(hits[:count.value])
        capacity = count.value


def _latest(hits: list):
    """The hit heard last (the largest last frame), or None."""
    latest = None
    for hit in hits:
        if latest is None or hit.lastFrame >= latest.lastFrame:
            latest = hit
    return latest


def _wrong_settings(heard, bits: int, mode: int) -> Optional[str]:
    """ "heard a 16-bit beacon in mode 0; you asked for 20 bits", or None when the beacon
    heard has the settings asked for."""
    asked = []
    if bits != 0 and heard.payloadBits != bits:
        asked.append("%d bits" % bits)
    if mode >= 0 and heard.mode != mode:
        asked.append("mode %d" % mode)
    if not asked:
        return None
    return "heard a %d-bit beacon in mode %d; you asked for %s" % (
        heard.payloadBits, heard.mode, " in ".join(asked))


def decode(frames: np.ndarray, rate: int, bits: Optional[int] = None,
           mode: Optional[int] = None, doppler: bool = False) -> Decoded:
    """Decodes a recording: the latest beacon heard anywhere in it, or the level when there
    is none.

    frames:  a 1-D array (mono) or a 2-D array of frames × channels; int16 samples, or
             floats in -1..1 (scaled by 32768, rounded and saturated to 16 bits: 1.0 is
             32767; NaN and infinities are refused). Channels beyond the fourth are not
             used.
    rate:    the recording's rate: 44100, 48000 or 96000 Hz (audible modes: any of RATES).
    bits:    the payload length of the beacon: 8, 16, 20, 24, 27, 32, 37 or 64; None (the
             default) searches every length.
    mode:    the beacon's mode, 0..5 (3 only at 96000 Hz; 4 and 5 at every rate); None (the
             default) is mode 0 when ``bits`` is given, else every mode the rate carries;
             -1 is every mode the rate carries, also with ``bits``.
    doppler: search for a Doppler shift and report the speed.

    The whole recording is searched (a scan underneath, as ``scan``): a beacon followed
    by silence is found, and of several the one heard last is returned; ``bits`` and
    ``mode`` of the result say its settings. With ``bits`` given, a beacon that fills the
    last beacon length of the recording decodes exactly as the C interface's
    DecodeBeaconBuffer decodes it. When nothing is heard with the settings given but a
    beacon of other settings is, ``diagnosis`` names them. Not finding a beacon is a
    result (``decoded`` False), not an exception.
    """
    rate, length, mode, doppler = _search_arguments(rate, bits, mode, doppler)
    data = _frames16(frames)
    level = ctypes.c_double(math.nan)
    layout = LAYOUTS[length if length != 0 else 20]
    level_mode = mode if mode >= 0 else next(m for m in MODES if rate in MODE_RATES[m])
    if length != 0 and mode >= 0:
        # The last beacon length first, as the receiver always decoded it.
        payload = (ctypes.c_ubyte * 64)()
        failed = ctypes.c_ubyte(1)
        speed = ctypes.c_float(0.0)
        result = _LIB.DecodeBeaconBuffer(data.ctypes.data, data.shape[0], data.shape[1], rate,
                                         length, mode, doppler, payload, ctypes.byref(failed),
                                         ctypes.byref(speed), ctypes.byref(level))
        if result != _library.RESULT_OK:
            raise _failure(result, "decode()")
        if failed.value == 0:
            return dataclasses.replace(
                _outcome(layout, payload, 0, speed.value, level.value, doppler, rate,
                         data.shape[1]), bits=length, mode=mode)
    latest = _latest(_scan_any(data, rate, length, mode, doppler, "decode()"))
    if latest is not None:
        return dataclasses.replace(
            _outcome(LAYOUTS[latest.payloadBits], latest.payload, 0, latest.speed, 0.0, doppler,
                     rate, data.shape[1]), bits=latest.payloadBits, mode=latest.mode)
    if length == 0 or mode < 0:
        # The level as a decode of the length and mode asked (20 bits, the rate's first
        # mode when not asked) sees it.
        payload = (ctypes.c_ubyte * 64)()
        failed = ctypes.c_ubyte(1)
        speed = ctypes.c_float(0.0)
        result = _LIB.DecodeBeaconBuffer(data.ctypes.data, data.shape[0], data.shape[1], rate,
                                         layout.bits, level_mode, 0, payload,
                                         ctypes.byref(failed), ctypes.byref(speed),
                                         ctypes.byref(level))
        if result != _library.RESULT_OK:
            raise _failure(result, "decode()")
    outcome = _outcome(layout, None, 1, 0.0, level.value, doppler, rate, data.shape[1])
    if length != 0 or mode >= 0:
        heard = _latest(_scan_any(data, rate, 0, -1, doppler, "decode()"))
        if heard is not None:
            said = _wrong_settings(heard, length, mode)
            if said is not None:
                return dataclasses.replace(outcome, diagnosis=said)
    if not _library.has("DiagnoseBeaconBuffer"):
        return outcome
    heard_side = ctypes.c_int(0)
    if _LIB.DiagnoseBeaconBuffer(data.ctypes.data, data.shape[0], data.shape[1], rate,
                                 layout.bits, level_mode,
                                 ctypes.byref(heard_side)) != _library.RESULT_OK:
        return outcome
    return dataclasses.replace(outcome, diagnosis=_HEARD_ONLY.get(heard_side.value))


def scan(frames: np.ndarray, rate: int, bits: Optional[int] = None,
         mode: Optional[int] = None, doppler: bool = False) -> List[Hit]:
    """Every beacon heard anywhere in a long recording, in the order they were heard.

    The arguments are those of ``decode``: without ``bits`` every length is searched,
    without ``bits`` and ``mode`` every mode the rate carries; each hit says the length and
    mode it was heard with, and the same frames are never reported as two lengths or
    modes. Neighbouring stretches that carry the same code make one hit. An empty list
    when nothing was heard.
    """
    rate, length, mode, doppler = _search_arguments(rate, bits, mode, doppler)
    data = _frames16(frames)
    if length == 0 or mode < 0:
        return [dataclasses.replace(
            _hit(hit.payload, hit.firstFrame, hit.lastFrame, hit.speed,
                 LAYOUTS[hit.payloadBits], rate, doppler), bits=hit.payloadBits, mode=hit.mode)
            for hit in _scan_any(data, rate, length, mode, doppler, "scan()")]
    layout = LAYOUTS[length]
    count = ctypes.c_int(0)
    capacity = _SCAN_CAPACITY
    while True:  # again with room for all when the library found more than fit
        hits = (_library.Hit * capacity)()
        result = _LIB.ScanBeaconBuffer(data.ctypes.data, data.shape[0], data.shape[1], rate,
                                       layout.bits, mode, doppler, hits, capacity,
                                       ctypes.byref(count))
        if result != _library.RESULT_OK:
            raise _failure(result, "scan()")
        if count.value <= capacity:
            break
        capacity = count.value
    return [dataclasses.replace(
        _hit(hit.payload, hit.firstFrame, hit.lastFrame, hit.speed, layout, rate, doppler),
        bits=length, mode=mode) for hit in hits[:count.value]]


def _hit(payload_bytes, first: int, last: int, speed: float, layout: Layout, rate: int,
         doppler: bool) -> Hit:
    payload, hex_ = _payload(payload_bytes, layout)
    return Hit(payload=payload, payload_hex=hex_, first_frame=first, last_frame=last,
               start=first / rate, end=(last + 1) / rate,
               speed=float(speed) if doppler else None)


class Listener:
    """A streaming listener: feed frames as they arrive, get each beacon once it is settled.

    rate, bits, mode, doppler: as in ``scan``: without ``bits`` every length is listened
    for, without ``bits`` and ``mode`` every mode the rate carries (``mode`` -1: every mode
    with ``bits``), each hit with the length and mode it was heard with; ``mode`` None with
    ``bits`` is mode 0. channels: the channel count of every block fed (1..).
    ``feed(frames)`` takes a block of any length (frames × channels, int16 or floats as in
    ``decode``) and returns the hits it completed; ``close()`` ends the stream and returns
    the rest. The hits, in order, are those ``scan`` finds in all the frames fed, with
    frames counted from the first one fed. Without settings only the frames around where
    a mode's pilots were heard are searched, and a beacon is returned a little after it
    ends (at most the longest beacon of its mode later; a looping one when it stops,
    ``heard()`` while it loops on). Use it as a context manager, or call ``close()``; a
    closed listener refuses frames.
    """

    def __init__(self, rate: int, bits: Optional[int] = None, channels: int = 1,
                 mode: Optional[int] = None, doppler: bool = False) -> None:
        self._handle = None
        self._rate, length, self._mode, self._doppler = _search_arguments(
            rate, bits, mode, doppler)
        self._any = length == 0 or self._mode < 0
        self._layout = None if length == 0 else LAYOUTS[length]
        channels = _integer("channels", channels)
        if channels < 1:
            raise ValueError("channels %d is not supported; a listener takes 1 or more." %
                             channels)
        self._channels = channels
        handle = ctypes.c_void_p()
        result = _LIB.ListenerOpen(channels, self._rate, length, self._mode, self._doppler,
                                   ctypes.byref(handle))
        if result != _library.RESULT_OK:
            raise _failure(result, "Listener()")
        self._handle = handle
        record = _library.ListenerHit if self._any else _library.StreamHit
        self._room = (record * _SCAN_CAPACITY)()
        self._feed_call = _LIB.ListenerFeedAny if self._any else _LIB.ListenerFeed
        self._heard_call = _LIB.ListenerHeardAny if self._any else _LIB.ListenerHeard

    def _from_record(self, hit) -> Hit:
        if self._any:
            return dataclasses.replace(
                _hit(hit.payload, hit.firstFrame, hit.lastFrame, hit.speed,
                     LAYOUTS[hit.payloadBits], self._rate, self._doppler),
                bits=hit.payloadBits, mode=hit.mode)
        return dataclasses.replace(
            _hit(hit.payload, hit.firstFrame, hit.lastFrame, hit.speed, self._layout,
                 self._rate, self._doppler), bits=self._layout.bits, mode=self._mode)

    def _drain(self, data: Optional[np.ndarray]) -> List[Hit]:
        found: List[Hit] = []
        count = ctypes.c_int(0)
        pointer, frames = (None, 0) if data is None else (data.ctypes.data, data.shape[0])
        while True:
            result = self._feed_call(self._handle, pointer, frames, self._room,
                                     _SCAN_CAPACITY, ctypes.byref(count))
            if result != _library.RESULT_OK:
                raise _failure(result, "Listener.feed()")
            for hit in self._room[:count.value]:
                found.append(self._from_record(hit))
            if count.value < _SCAN_CAPACITY:
                return found
            # The frames are in; hits still wait: fetch them feeding no frame (a
            # null pointer would end the stream, which only close() does).
            if pointer is not None:
                pointer, frames = ctypes.addressof(self._room), 0

    def feed(self, frames: np.ndarray) -> List[Hit]:
        """Feeds a block of frames; returns the hits it completed (often none)."""
        if self._handle is None:
            raise ValueError("this listener is closed; open another one.")
        data = _frames16(frames, self._channels)
        if data.shape[0] > _INT_MAX // self._channels:
            raise ValueError("frames holds %d frames; at most %d fit one block." %
                             (data.shape[0], _INT_MAX // self._channels))
        return self._drain(data)

    def heard(self) -> List[Hit]:
        """The beacons heard so far that ``feed`` has not returned: still sounding (a looping
        beacon completes only when it stops), ``end`` the last frame heard so far (with
        settings: heard in three stretches of a quarter beacon or more; without: heard
        looping on past a search window of three of the longest beacons). Each comes out of
        a later ``feed`` or ``close`` once it completes. Feeds nothing; empty once closed."""
        if self._handle is None:
            return []
        count = ctypes.c_int(0)
        while True:
            result = self._heard_call(self._handle, self._room, len(self._room),
                                      ctypes.byref(count))
            if result != _library.RESULT_OK:
                raise _failure(result, "Listener.heard()")
            if count.value <= len(self._room):
                break
            self._room = (type(self._room[0]) * count.value)()
        return [self._from_record(hit) for hit in self._room[:count.value]]

    def close(self) -> List[Hit]:
        """Ends the stream: returns every hit not yet returned and frees the listener."""
        if self._handle is None:
            return []
        try:
            return self._drain(None)
        finally:
            _LIB.ListenerClose(self._handle)
            self._handle = None

    def __enter__(self) -> "Listener":
        return self

    def __exit__(self, *exc) -> None:
        self._drop()

    def _drop(self) -> None:
        """Frees the listener; hits not yet returned are dropped."""
        if self._handle is not None:
            _LIB.ListenerClose(self._handle)
            self._handle = None

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            _LIB.ListenerClose(self._handle)
            self._handle = None


def _listening_times(bits: int, mode: int, beacon: Optional[float] = None) -> Tuple[float, float]:
    """1.5 beacon lengths in whole milliseconds, two thirds then one third, each at most 5 s
    (the beacon: one of ``bits`` in ``mode``, unless its length in seconds is given)."""
    total = min(2 * _MAX_SECONDS, 1.5 * (duration(bits, mode) if beacon is None else beacon))
    first = min(_MAX_SECONDS, math.ceil(total * 2000 / 3) / 1000)
    return first, min(_MAX_SECONDS, max(0.0, math.ceil((total - first) * 1000) / 1000))


def _longest_beacon(length: int, mode: int) -> float:
    """The longest beacon a search of ``length`` (0: every one) in ``mode`` (-1: every one)
    may hear, in seconds."""
    return max(duration(bits, m) for bits in LAYOUTS if length in (0, bits)
               for m in MODES if mode in (-1, m))


def _capture_failure(report: "_library.CaptureReport", input: Optional[str],
                     rate: int) -> Optional[OSError]:
    """The OSError that names why a recording holds less than its span (or why a stream
    could not open or ended), or None."""
    got = report.framesReceived / rate if rate > 0 else 0.0
    asked = report.framesAsked / rate if rate > 0 else 0.0
    span = " of %.1f s" % asked if report.framesAsked else ""
    code = " (error 0x%08x)" % report.errorCode if report.errorCode else ""
    causes = {
        _library.CAPTURE_NO_SERVER: (_errno.ECONNREFUSED, "no sound server is reachable%s; start "
                                     "PulseAudio or PipeWire, or set PULSE_SERVER" % code),
        _library.CAPTURE_NOT_ANSWERING: (_errno.ETIMEDOUT, "the sound server did not answer "
                                         "while the recording was set up; it may be stalled"),
        _library.CAPTURE_NO_INPUT: (_errno.ENODEV, "the input %r is not an input of the sound "
                                    "server (tonebeacon devices lists them)" % (input or
                                                                               os.environ.get(
                                                                                   "PULSE_SOURCE"))),
        _library.CAPTURE_SETUP_FAILED: (_errno.EIO, "nothing was recorded: the recording could "
                                        "not be set up%s" % code),
        _library.CAPTURE_WENT_AWAY: (_errno.EIO, "the capture device or the sound server went "
                                     "away after %.1f s%s%s" % (got, span, code)),
        _library.CAPTURE_STALLED: (_errno.EIO, "the capture device stalled: it delivered %.1f s"
                                   "%s, then nothing for %.1f s" % (
                                       got, span, report.stallLimitMs / 1000)),
        _library.CAPTURE_SHORT: (_errno.EIO, "the capture device delivered %.1f s%s; it "
                                 "runs slower than real time" % (got, span)),
    }
    if report.cause not in causes:
        return None
    number, text = causes[report.cause]
    if report.muted:
        text += "; the input is muted (unmute=True unmutes it)"
    return OSError(number, text)


def _input_name(input) -> Optional[str]:
    if input is not None and (not isinstance(input, str) or not input or "\0" in input):
        raise TypeError("input must be the name of an input as a non-empty string, like "
                        "'beacon.monitor'.")
    return input


def _check_capture_rate(rate: int, mode: int) -> None:
    """Raises when a capture device at ``rate`` cannot carry ``mode`` (-1: any mode)."""
    if rate not in RATES:
        raise OSError(_errno.EINVAL, "the capture device records at %d Hz, which cannot carry "
                      "a beacon" % rate)
    if mode >= 0 and rate not in MODE_RATES[mode]:
        raise ValueError("mode %d needs a capture device at %s Hz; this one records at "
                         "%d Hz." % (mode, word_list(MODE_RATES[mode]), rate))


class _CaptureStream:
    """CaptureOpen, CaptureRead, CaptureClose: one input's frames as they come, with nothing
    lost between reads."""

    _WAIT_MS = 100  # how long one read waits: how late Ctrl-C is noticed

    def __init__(self, input: Optional[str], unmute: bool) -> None:
        self._handle = None
        self._input = input
        handle = ctypes.c_void_p()
        rate = ctypes.c_int(0)
        channels = ctypes.c_int(0)
        self._report = _library.CaptureReport()
        result = _LIB.CaptureOpen(None if input is None else input.encode(), unmute,
                                  ctypes.byref(handle), ctypes.byref(rate),
                                  ctypes.byref(channels), ctypes.byref(self._report))
        if result == _library.RESULT_OUT_OF_MEMORY:
            raise MemoryError("memory ran out while the capture stream was opened.")
        if result != _library.RESULT_OK:
            if rate.value == -1:
                raise OSError(_errno.ENODEV, "no capture device was found")
            cause = _capture_failure(self._report, input, 0)
            raise cause if cause is not None else _failure(result, "the capture stream")
        self._handle = handle
        self.rate = rate.value
        self.channels = channels.value
        self.muted = self._report.muted != 0
        self._room = np.empty((max(1, self.rate // 5), self.channels), np.int16)

    def read(self, asked: int = 0) -> np.ndarray:
        """The frames that came within the wait (often none), a copy; raises OSError when the
        stream ended (``asked``: the frames a recording asked for, for the message)."""
        count = ctypes.c_int(0)
        result = _LIB.CaptureRead(self._handle, self._room.ctypes.data, self._room.shape[0],
                                  self._WAIT_MS, ctypes.byref(count), ctypes.byref(self._report))
        if result == _library.RESULT_OK:
            return self._room[:count.value].copy()
        if result == _library.RESULT_OUT_OF_MEMORY:
            raise MemoryError("memory ran out while reading the capture stream.")
        self._report.framesAsked = asked
        cause = _capture_failure(self._report, self._input, self.rate)
        raise cause if cause is not None else _failure(result, "the capture stream")

    def close(self) -> None:
        if self._handle is not None:
            _LIB.CaptureClose(self._handle)
            self._handle = None

    def __del__(self) -> None:
        self.close()


def _milliseconds(seconds: float) -> int:
    """Whole milliseconds of a listening time, as the library counts them: the
    single-precision product truncated."""
    return int(np.float32(seconds) * np.float32(1000))


def listen(bits: Optional[int] = None, seconds: Optional[Sequence[float]] = None,
           mode: Optional[int] = None, doppler: bool = False, unmute: bool = False,
           input: Optional[str] = None) -> Decoded:
    """Records from the capture device and decodes: the beacon heard in the recording.

    bits:    the payload length, as in ``decode``; None (the default) searches every length.
    seconds: the two listening times (each 0 to 5 s, their sum above 0); the recording
             lasts their sum. By default 1.5 beacon lengths (of the longest beacon searched),
             two thirds then one third (1.0 + 0.5 s for a beacon of 1 s), as ``tonebeacon
             listen`` does: enough for one whole period of a looping beacon.
    mode:    0..5; mode 3 needs a capture device at 96000 Hz, modes 0 to 2 one at 44100 Hz or
             more, the audible modes 4 and 5 go at any rate of RATES. None (the default) is
             mode 0 when ``bits`` is given, else every mode the device's rate carries; -1 is
             every mode, also with ``bits``.
    doppler: search for a Doppler shift and report the speed.
    unmute:  unmute the capture device first (else a muted device is reported in
             ``muted`` and records silence).
    input:   the input's name (a PulseAudio or PipeWire source, as ``tonebeacon devices``
             lists it). By default the one ``PULSE_SOURCE`` names, else the last digital
             one (S/PDIF, HDMI), else the default one.

    The recording is read through the library's capture stream (``CaptureOpen``), the
    unprocessed 16-bit stream at the input's own rate. With ``bits`` and a mode, every
    frame goes to a ``Listener`` as it comes and the result is the latest beacon it heard;
    when it heard none, the last beacon length is decoded as ``RecordDecodeBeacon`` decodes
    it (which also gives the level). Without them the recording is searched as ``decode``
    searches it, and ``bits`` and ``mode`` of the result say the settings heard. A device
    whose rate cannot carry the mode raises before anything is recorded.

    Prints nothing: the shape of the recording goes to the ``tonebeacon`` logger
    (``logging``) at DEBUG level. Raises ``OSError`` naming the cause when there is no sound
    server, no such input or no capture device, when the sound server did not answer, the
    device went away or stalled, or nothing was recorded.
    """
    input = _input_name(input)
    length = 0 if bits is None else _layout(bits).bits
    if (mode is None and bits is None) or (isinstance(mode, int) and not isinstance(mode, bool)
                                           and mode == -1):
        mode = -1
    else:
        mode = _mode(0 if mode is None else mode, None)
    doppler = _flag("doppler", doppler)
    unmute = _flag("unmute", unmute)
    if seconds is None:
        first, second = _listening_times(length, mode, _longest_beacon(length, mode))
    else:
        try:
            first, second = (float(s) for s in seconds)
        except (TypeError, ValueError):
            raise TypeError("seconds must be two numbers of seconds, like (1.0, 0.5).") from None
        if not (all(math.isfinite(s) and 0 <= s <= _MAX_SECONDS for s in (first, second))
                and first + second > 0):
            raise ValueError("seconds %r is not supported; use two durations from 0 to %g s "
                             "with a sum above 0." % (tuple(seconds), _MAX_SECONDS))
    total_ms = _milliseconds(first) + _milliseconds(second)
    started = time.monotonic()
    stream = _CaptureStream(input, unmute)
    listener = None
    try:
        rate, channels = stream.rate, stream.channels
        _check_capture_rate(rate, mode)
        if length != 0 and mode >= 0:
            listener = Listener(rate, length, min(channels, 4), mode, doppler)
        # Frames per channel, as the recording of RecordDecodeBeacon holds them.
        wanted = int(total_ms * 0.001 * rate)
        recording = np.zeros((wanted, channels), np.int16)
        hits: List[Hit] = []
        held = 0
        # The bound of a recording: its span + 3 s after the call began.
        bound = started + total_ms / 1000 + 3.0
        while held < wanted:
            block = stream.read(wanted)[:wanted - held]
            recording[held:held + len(block)] = block
            held += len(block)
            if listener is not None and len(block):
                hits += listener.feed(block[:, :4])
            if held < wanted and time.monotonic() > bound:
                stream._report.framesAsked = wanted
                stream._report.cause = _library.CAPTURE_SHORT
                raise _capture_failure(stream._report, input, rate)
    except BaseException:
        if listener is not None:
            listener._drop()
        raise
    finally:
        stream.close()
    for name, value in (("sampleRates", rate), ("channels", channels), ("sampleCount", wanted)):
        LOGGER.debug("%s: %d", name, value)
    if listener is None:
        return dataclasses.replace(
            decode(recording, rate, None if length == 0 else length, mode, doppler),
            muted=stream.muted)
    hits += listener.close()
    if hits:
        latest = max(hits, key=lambda hit: hit.last_frame)
        return Decoded(decoded=True, payload=latest.payload, payload_hex=latest.payload_hex,
                       speed=latest.speed, level_db=None, sample_rate=rate, channels=channels,
                       muted=stream.muted, bits=length, mode=mode)
    layout = LAYOUTS[length]
    payload = (ctypes.c_ubyte * 64)()
    failed = ctypes.c_ubyte(1)
    speed = ctypes.c_float(0.0)
    level = ctypes.c_double(math.nan)
    result = _LIB.DecodeBeaconBuffer(recording.ctypes.data, wanted, channels, rate, length, mode,
                                     doppler, payload, ctypes.byref(failed), ctypes.byref(speed),
                                     ctypes.byref(level))
    if result == _library.RESULT_NO_AUDIO:
        raise OSError(_errno.EIO, "nothing was recorded from the capture device")
    if result != _library.RESULT_OK:
        raise _failure(result, "listen()")
    outcome = _outcome(layout, payload, failed.value, speed.value, level.value, doppler, rate,
                       channels, muted=stream.muted)
    return dataclasses.replace(outcome, bits=length, mode=mode) if outcome.decoded else outcome


def _told_before(told: list, hit: Hit, slack: int) -> bool:
    """True, and the beacon told widened, when ``hit`` is one already told: the same code
    and settings heard over frames that meet its own give or take ``slack``; else it is
    added."""
    for entry in told:
        if entry[0] != hit.payload_hex:
            continue
        if hit.first_frame > entry[2] + slack or hit.last_frame + slack < entry[1]:
            continue
        entry[1] = min(entry[1], hit.first_frame)
        entry[2] = max(entry[2], hit.last_frame)
        return True
    told.append([hit.payload_hex, hit.first_frame, hit.last_frame])
    return False


def watch(bits: Optional[int] = None, mode: Optional[int] = None, doppler: bool = False,
          unmute: bool = False, input: Optional[str] = None) -> Iterator[Hit]:
    """Listens continuously: yields each beacon heard once, as ``tonebeacon listen --watch``
    prints it, for as long as the caller iterates.

    bits, mode, doppler, unmute, input: as in ``listen``: without ``bits`` every length is
    listened for, without ``bits`` and ``mode`` every mode the device's rate carries (each
    hit says its length and mode); ``mode`` None with ``bits`` is mode 0. One capture
    stream stays open and every frame goes to a ``Listener``: nothing is
    lost between beacons. A beacon is yielded when it is first heard for sure (a looping
    one while it still plays, ``end`` the last frame heard so far) or when it completes;
    the same code heard again over frames that meet its own is the same beacon and is not
    yielded again. Frames are counted from the first one of the stream. A muted device is
    said once on the ``tonebeacon`` logger at WARNING level (it records silence).

    Stop by closing the generator (``close()``, leaving a ``for`` loop, or its going out
    of scope) or with Ctrl-C (``KeyboardInterrupt``, noticed within 0.1 s): the stream is
    closed either way. Raises ``OSError`` naming the cause when the stream cannot open or
    ends (the sound server or the device went away, or it stalled), after yielding the
    beacons heard in its last frames; call again to listen again. The arguments are
    checked when called, before anything is recorded.
    """
    input = _input_name(input)
    length, mode = _length_and_mode(bits, mode, None)
    doppler = _flag("doppler", doppler)
    unmute = _flag("unmute", unmute)
    return _watching(length, mode, doppler, unmute, input)


def _watching(length: int, mode: int, doppler: bool, unmute: bool,
              input: Optional[str]) -> Iterator[Hit]:
    stream = _CaptureStream(input, unmute)
    listener = None
    try:
        _check_capture_rate(stream.rate, mode)
        if stream.muted:
            LOGGER.warning("the capture device is muted (unmute=True unmutes it)")
        listener = Listener(stream.rate, length if length != 0 else None,
                            min(stream.channels, 4), mode, doppler)
        slack = math.ceil(_longest_beacon(length, mode) * stream.rate)
        told: list = []
        while True:
            try:
                block = stream.read()
            except OSError:
                for hit in listener.close():
                    if not _told_before(told, hit, slack):
                        yield hit
                raise
            if not len(block):
                continue
            for hit in listener.feed(block[:, :4]) + listener.heard():
                if not _told_before(told, hit, slack):
                    yield hit
    finally:
        stream.close()
        if listener is not None:
            listener._drop()
