"""Finding libtonebeacon and declaring its C functions to ctypes."""

import ctypes
import os
import sys
import sysconfig
from pathlib import Path
from typing import List, Optional, Tuple

# Result codes of the C interface.
RESULT_OK = 0
RESULT_NO_AUDIO = 1
RESULT_INVALID_ARGUMENT = 3
RESULT_FILE_ERROR = 4
RESULT_OUT_OF_MEMORY = 5
RESULT_CAPTURE_ENDED = 6

ENVIRONMENT_VARIABLE = "TONEBEACON_LIBRARY"
LIBRARY_NAMES = ("libtonebeacon.so", "libtonebeacon.so.0")
# Where `make install` puts the library when no prefix is given.
DEFAULT_PREFIX = Path("/usr/local")

PACKAGE_DIR = Path(__file__).resolve().parent


class LibraryNotFoundError(ImportError):
    """libtonebeacon could not be found or loaded; the message says where it was looked for."""


class Hit(ctypes.Structure):
    """TonebeaconHit of the C interface."""

    _fields_ = [
        ("payload", ctypes.c_ubyte * 64),
        ("firstFrame", ctypes.c_int),
        ("lastFrame", ctypes.c_int),
        ("speed", ctypes.c_float),
    ]


class AnyHit(ctypes.Structure):
    """TonebeaconAnyHit of the C interface."""

    _fields_ = [
        ("payload", ctypes.c_ubyte * 64),
        ("payloadBits", ctypes.c_int),
        ("mode", ctypes.c_int),
        ("firstFrame", ctypes.c_int),
        ("lastFrame", ctypes.c_int),
        ("speed", ctypes.c_float),
        ("levelDb", ctypes.c_float),
        ("evidenceMargin", ctypes.c_float),
    ]


class StreamHit(ctypes.Structure):
    """TonebeaconStreamHit of the C interface."""

    _fields_ = [
        ("payload", ctypes.c_ubyte * 64),
        ("firstFrame", ctypes.c_longlong),
        ("lastFrame", ctypes.c_longlong),
        ("speed", ctypes.c_float),
    ]


class ListenerHit(ctypes.Structure):
    """TonebeaconListenerHit of the C interface."""

    _fields_ = [
        ("payload", ctypes.c_ubyte * 64),
        ("payloadBits", ctypes.c_int),
        ("mode", ctypes.c_int),
        ("firstFrame", ctypes.c_longlong),
        ("lastFrame", ctypes.c_longlong),
        ("speed", ctypes.c_float),
        ("levelDb", ctypes.c_float),
        ("evidenceMargin", ctypes.c_float),
    ]


class CaptureReport(ctypes.Structure):
    """TonebeaconCaptureReport of the C interface."""

    _fields_ = [
        ("cause", ctypes.c_int),
        ("framesReceived", ctypes.c_int),
        ("framesAsked", ctypes.c_int),
        ("stallLimitMs", ctypes.c_int),
        ("muted", ctypes.c_int),
        ("errorCode", ctypes.c_uint),
        ("messages", ctypes.c_char * 1024),
    ]


# TonebeaconCaptureReport.cause
CAPTURE_OK, CAPTURE_NO_SERVER, CAPTURE_NOT_ANSWERING, CAPTURE_NO_INPUT = 0, 1, 2, 3
CAPTURE_SETUP_FAILED, CAPTURE_WENT_AWAY, CAPTURE_STALLED, CAPTURE_SHORT = 4, 5, 6, 7


def _install_prefix(package_dir: Path) -> Optional[Path]:
    """The prefix a package at PREFIX/lib*/pythonX.Y/{site,dist}-packages/tonebeacon sits in."""
    for parent in package_dir.parents:
        if parent.name in ("lib", "lib64"):
            return parent.parent
    return None


def _library_dirs(prefix: Path) -> List[Path]:
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    dirs = [prefix / "lib", prefix / "lib64"]
    if multiarch:
        dirs.append(prefix / "lib" / multiarch)
    return dirs


def _candidates() -> List[Tuple[str, List[str]]]:
    """Places to look, in order: (what the message calls it, paths or loader names)."""
    places = [("beside the package in %s" % PACKAGE_DIR,
               [str(PACKAGE_DIR / n) for n in LIBRARY_NAMES])]
    prefixes = []
    prefix = _install_prefix(PACKAGE_DIR)
    if prefix is not None:
        prefixes.append(prefix)
    if DEFAULT_PREFIX not in prefixes:
        prefixes.append(DEFAULT_PREFIX)
    for prefix in prefixes:
        dirs = _library_dirs(prefix)
        places.append(("in %s" % ", ".join(str(d) for d in dirs),
                       [str(d / n) for d in dirs for n in LIBRARY_NAMES]))
    places.append(("through the system's loader (%s)" % LIBRARY_NAMES[1], [LIBRARY_NAMES[1]]))
    return places


def _load(path: str) -> ctypes.CDLL:
    return ctypes.CDLL(path, use_errno=True)


def find_library() -> Tuple[ctypes.CDLL, str]:
    """Loads the library; returns it and the path or name it was loaded from.

    TONEBEACON_LIBRARY, when set, is the only place looked at. Otherwise: beside
    the package, in the library folders of the prefix the package is installed
    in and of /usr/local, then wherever the system's loader finds it.
    """
    explicit = os.environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        try:
            return _load(explicit), explicit
        except OSError as error:
            raise LibraryNotFoundError(
                "%s=%s cannot be loaded (%s); point it at libtonebeacon.so."
                % (ENVIRONMENT_VARIABLE, explicit, error)) from None
    looked = []
    for description, names in _candidates():
        looked.append(description)
        for name in names:
            if os.sep in name and not os.path.exists(name):
                continue
            try:
                return _load(name), name
            except OSError:
                continue
    raise LibraryNotFoundError(
        "%s is not set and libtonebeacon.so was not found %s; install it with "
        "`make install` or set %s to its path."
        % (ENVIRONMENT_VARIABLE, ", ".join(looked[:-1]) + " or " + looked[-1],
           ENVIRONMENT_VARIABLE))


def _declare(lib: ctypes.CDLL) -> None:
    c_int, c_uint, c_float, c_double = ctypes.c_int, ctypes.c_uint, ctypes.c_float, ctypes.c_double
    c_ubyte_p = ctypes.POINTER(ctypes.c_ubyte)
    c_void_p = ctypes.c_void_p
    c_int_p = ctypes.POINTER(c_int)
    c_float_p = ctypes.POINTER(c_float)
    c_double_p = ctypes.POINTER(c_double)
    signatures = {
        "getRecordTime": (c_float, [c_int, c_int]),
        "CreateBeacon": (c_int, [c_int, c_float, c_uint, ctypes.c_char_p, ctypes.c_char_p,
                                 c_int]),
        "RecordDecodeBeacon": (c_int, [c_float, c_float, c_ubyte_p, c_int, c_int, c_int_p,
                                       c_int_p, c_int_p, c_ubyte_p, c_ubyte_p, ctypes.c_ubyte,
                                       c_float_p, c_double_p]),
        "RecordDecodeBeaconFrom": (c_int, [ctypes.c_char_p, c_float, c_float, c_ubyte_p, c_int,
                                           c_int, c_int_p, c_int_p, c_int_p, c_ubyte_p,
                                           c_ubyte_p, ctypes.c_ubyte, c_float_p, c_double_p,
                                           ctypes.POINTER(CaptureReport)]),
        "CaptureOpen": (c_int, [ctypes.c_char_p, ctypes.c_ubyte, ctypes.POINTER(c_void_p),
                                c_int_p, c_int_p, ctypes.POINTER(CaptureReport)]),
        "CaptureRead": (c_int, [c_void_p, c_void_p, c_int, c_int, c_int_p,
                                ctypes.POINTER(CaptureReport)]),
        "CaptureClose": (None, [c_void_p]),
        "DecodeBeaconBuffer": (c_int, [c_void_p, c_int, c_int, c_int, c_int, c_int,
                                       ctypes.c_ubyte, c_ubyte_p, c_ubyte_p, c_float_p,
                                       c_double_p]),
        "CreateBeaconSamples": (c_int, [c_int, c_float, c_uint, ctypes.c_char_p, c_int,
                                        c_void_p, c_int, c_int_p]),
        "ScanBeaconBuffer": (c_int, [c_void_p, c_int, c_int, c_int, c_int, c_int,
                                     ctypes.c_ubyte, ctypes.POINTER(Hit), c_int, c_int_p]),
        "ListenerOpen": (c_int, [c_int, c_int, c_int, c_int, ctypes.c_ubyte,
                                 ctypes.POINTER(c_void_p)]),
        "ListenerFeed": (c_int, [c_void_p, c_void_p, c_int, ctypes.POINTER(StreamHit), c_int,
                                 c_int_p]),
        "ListenerHeard": (c_int, [c_void_p, ctypes.POINTER(StreamHit), c_int,
                                  ctypes.POINTER(c_int)]),
        "ListenerClose": (None, [c_void_p]),
        "ListenerFeedAny": (c_int, [c_void_p, c_void_p, c_int, ctypes.POINTER(ListenerHit),
                                    c_int, c_int_p]),
        "ListenerHeardAny": (c_int, [c_void_p, ctypes.POINTER(ListenerHit), c_int,
                                     ctypes.POINTER(c_int)]),
        "DiagnoseBeaconBuffer": (c_int, [c_void_p, c_int, c_int, c_int, c_int, c_int, c_int_p]),
        "TonebeaconVersion": (ctypes.c_char_p, []),
        "ScanAnyBeacon": (c_int, [c_void_p, c_int, c_int, c_int, c_int, c_int, ctypes.c_ubyte,
                                  ctypes.POINTER(AnyHit), c_int, c_int_p]),
        "DecodeAnyBeacon": (c_int, [c_void_p, c_int, c_int, c_int, c_int, c_int, ctypes.c_ubyte,
                                    ctypes.POINTER(AnyHit), c_ubyte_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name, None)
        if function is None:
            continue
        function.restype = restype
        function.argtypes = argtypes


def has(name: str) -> bool:
    """True when the loaded library exports the C function name."""
    return getattr(LIB, name, None) is not None


LIB, LIBRARY_PATH = find_library()
_declare(LIB)
