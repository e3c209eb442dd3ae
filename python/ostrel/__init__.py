"""Python layer over the ostrel camera-control kit.

The nine libraries are called through ctypes; this module adds nothing of
its own to what they do beyond copying results out of the kit's buffers and
releasing the settable-values list once.

    with ostrel.open("OSTRELSIM0000001") as camera:
        jpeg = camera.frame()

A camera is opened, used and closed on one thread.
"""

from __future__ import annotations

import atexit
import builtins
import collections
import collections.abc
import contextlib
import ctypes
import errno
import operator
import os
import re
import stat
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import BinaryIO, Callable, Deque, Dict, Iterator, List, Optional, Set, Tuple, Union

__all__ = [
    "Camera",
    "open",
    "Error",
    "NoCameraError",
    "BadArgumentError",
    "CameraHeldError",
    "BadKeyError",
    "BadPathError",
    "CameraError",
    "SeveralCamerasError",
    "NoFileError",
    "MovieCutShortError",
    "CameraInfo",
    "cameras",
    "RESULT_CODES",
    "message",
    "close_handed",
    "DataGroup",
    "Status",
    "Setting",
    "FileInfo",
    "LastCommand",
    "describe",
    "ELEMENT_SIZES",
    "load_kit",
    "DeviceInfo",
    "StorageInfo",
    "ObjectInfo",
    "PropertyDesc",
    "Event",
    "EVENT_NAMES",
    "NoEventsError",
    "EventsLostError",
    "CaptureTimedOutError",
]

__version__ = "0.1.0"

# ----------------------------------------------------------------- records


class CamHandle(ctypes.Structure):
    _fields_ = [
        ("extras", ctypes.c_void_p),
        ("mutex", ctypes.c_void_p),
        ("smallRequest", ctypes.c_void_p),
        ("smallResponse", ctypes.c_void_p),
        ("largeRequest", ctypes.c_void_p),
        ("largeResponse", ctypes.c_void_p),
        ("smallRequestSize", ctypes.c_uint32),
        ("smallResponseSize", ctypes.c_uint32),
        ("lastRequestLength", ctypes.c_uint32),
        ("lastResponseLength", ctypes.c_uint32),
        ("lastPairLarge", ctypes.c_uint32),
        ("lastCommandValid", ctypes.c_uint32),
        ("largeRequestSize", ctypes.c_uint32),
        ("largeResponseSize", ctypes.c_uint32),
    ]


class CanSetItem(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_uint16),
        ("dataType", ctypes.c_uint16),
        ("valueCount", ctypes.c_uint32),
        ("values", ctypes.c_void_p),
    ]


class CamCanSetInfo5(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("itemCount", ctypes.c_uint32), ("items", ctypes.POINTER(CanSetItem))]


class CamDataGrp5(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("fieldMask", ctypes.c_uint16), ("fields", ctypes.c_uint8 * 30)]


class CamDataGrp4(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("fieldMask", ctypes.c_uint16), ("fields", ctypes.c_uint8 * 19)]


class PictFileInfo2(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("objectFormat", ctypes.c_uint16),
        ("fileType", ctypes.c_char * 4),
        ("numberA", ctypes.c_uint16),
        ("numberB", ctypes.c_uint16),
        ("textA", ctypes.c_char * 128),
        ("textB", ctypes.c_char * 128),
        ("valueB", ctypes.c_uint32),
        ("valueA", ctypes.c_uint32),
    ]


class OstrelCameraInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("key", ctypes.c_char * 256),
        ("pnpId", ctypes.c_char * 256),
        ("name", ctypes.c_char * 256),
        ("deviceId", ctypes.c_char * 256),
        ("description", ctypes.c_char * 256),
        ("index", ctypes.c_uint32),
        ("held", ctypes.c_uint32),
    ]


_PTP_STRING = 766
_PTP_LIST = 1024
_PTP_VALUE = 768
_PTP_QUEUE = 64


class PtpDeviceInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("standardVersion", ctypes.c_uint16),
        ("vendorExtensionId", ctypes.c_uint32),
        ("vendorExtensionVersion", ctypes.c_uint16),
        ("functionalMode", ctypes.c_uint16),
        ("operationCount", ctypes.c_uint32),
        ("eventCount", ctypes.c_uint32),
        ("propertyCount", ctypes.c_uint32),
        ("captureFormatCount", ctypes.c_uint32),
        ("imageFormatCount", ctypes.c_uint32),
        ("operations", ctypes.c_uint16 * _PTP_LIST),
        ("events", ctypes.c_uint16 * _PTP_LIST),
        ("properties", ctypes.c_uint16 * _PTP_LIST),
        ("captureFormats", ctypes.c_uint16 * _PTP_LIST),
        ("imageFormats", ctypes.c_uint16 * _PTP_LIST),
        ("vendorExtensionDesc", ctypes.c_char * _PTP_STRING),
        ("manufacturer", ctypes.c_char * _PTP_STRING),
        ("model", ctypes.c_char * _PTP_STRING),
        ("deviceVersion", ctypes.c_char * _PTP_STRING),
        ("serialNumber", ctypes.c_char * _PTP_STRING),
    ]


class PtpStorageInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("storageType", ctypes.c_uint16),
        ("filesystemType", ctypes.c_uint16),
        ("accessCapability", ctypes.c_uint16),
        ("maxCapacity", ctypes.c_uint64),
        ("freeSpaceInBytes", ctypes.c_uint64),
        ("freeSpaceInImages", ctypes.c_uint32),
        ("storageDescription", ctypes.c_char * _PTP_STRING),
        ("volumeLabel", ctypes.c_char * _PTP_STRING),
    ]


class PtpObjectInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("storageId", ctypes.c_uint32),
        ("objectFormat", ctypes.c_uint16),
        ("protectionStatus", ctypes.c_uint16),
        ("objectCompressedSize", ctypes.c_uint32),
        ("thumbFormat", ctypes.c_uint16),
        ("thumbCompressedSize", ctypes.c_uint32),
        ("thumbPixWidth", ctypes.c_uint32),
        ("thumbPixHeight", ctypes.c_uint32),
        ("imagePixWidth", ctypes.c_uint32),
        ("imagePixHeight", ctypes.c_uint32),
        ("imageBitDepth", ctypes.c_uint32),
        ("parentObject", ctypes.c_uint32),
        ("associationType", ctypes.c_uint16),
        ("associationDesc", ctypes.c_uint32),
        ("sequenceNumber", ctypes.c_uint32),
        ("filename", ctypes.c_char * _PTP_STRING),
        ("captureDate", ctypes.c_char * _PTP_STRING),
        ("modificationDate", ctypes.c_char * _PTP_STRING),
        ("keywords", ctypes.c_char * _PTP_STRING),
    ]


class PtpValue(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("dataType", ctypes.c_uint16),
        ("reserved", ctypes.c_uint16),
        ("length", ctypes.c_uint32),
        ("data", ctypes.c_uint8 * _PTP_VALUE),
    ]


class PtpPropDesc(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("propertyCode", ctypes.c_uint16),
        ("dataType", ctypes.c_uint16),
        ("getSet", ctypes.c_uint8),
        ("formFlag", ctypes.c_uint8),
        ("enumCount", ctypes.c_uint16),
        ("factoryDefault", PtpValue),
        ("current", PtpValue),
        ("rangeMin", PtpValue),
        ("rangeMax", PtpValue),
        ("rangeStep", PtpValue),
    ]


class PtpEvent(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("code", ctypes.c_uint16),
        ("paramCount", ctypes.c_uint16),
        ("params", ctypes.c_uint32 * 3),
        ("lost", ctypes.c_uint32),
    ]


class PtpSession(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("camera", ctypes.c_void_p),
        ("eventRegistration", ctypes.c_void_p * 2),
        ("eventCallback", ctypes.c_void_p),
        ("state", ctypes.c_uint32),
        ("eventsAvailable", ctypes.c_uint32),
        ("operations", ctypes.c_uint8 * 32),
        ("listsCanSetList", ctypes.c_uint32),
        ("queueHead", ctypes.c_uint32),
        ("queueCount", ctypes.c_uint32),
        ("queueLost", ctypes.c_uint32),
        ("queue", PtpEvent * _PTP_QUEUE),
    ]


for _record, _size in ((PtpDeviceInfo, 14100), (PtpStorageInfo, 1558), (PtpObjectInfo, 3116), (PtpValue, 776),
                       (PtpPropDesc, 3888), (PtpEvent, 20), (PtpSession, 1368)):
    assert ctypes.sizeof(_record) == _size, _record.__name__

for _record, _size in ((CamHandle, 80), (CanSetItem, 16), (CamCanSetInfo5, 12), (CamDataGrp5, 32),
                       (CamDataGrp4, 21), (PictFileInfo2, 274), (OstrelCameraInfo, 1288)):
    assert ctypes.sizeof(_record) == _size, _record.__name__

# Record offsets and sizes of the data groups' fields, by field number.
GROUP5_FIELDS: Tuple[Tuple[int, int], ...] = tuple(zip(
    (2, 8, 10, 12, 13, 14, 15, 16, 17, 18, 19, 21, 25, 27, 28, 31),
    (6, 2, 2, 1, 1, 1, 1, 1, 1, 1, 2, 4, 2, 1, 3, 1)))
GROUP4_FIELDS: Tuple[Tuple[int, int], ...] = tuple(zip(
    (2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 19, 20),
    (1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 6, 1, 1)))

# Bytes per value of the settable-values list, by value type code.
ELEMENT_SIZES: Tuple[int, ...] = (0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8)

RESPONSE_HEADER = 30
MIN_KEY_LENGTH = 16
OBJECT_FORMAT_JPEG = 0x3801

# ------------------------------------------------------------------ errors

# Names and meanings of result codes come from the kit's result table, the
# library ostrel_results (<ostrel/results.h>): the one table that the C++
# layer, the program and the server name codes with. It is loaded on first
# use, from the folder of the first kit loaded or else where a kit is looked
# for.

E_INVALIDARG = 0x80070057
E_INVALID_DATA = 0x8007000D
# The layers' own outcomes (the C++ layer's ostrel::Errc), which the kit never returns.
E_NO_FILE = 0x8004F103
E_MOVIE_CUT_SHORT = 0x8004F104
E_MOVIE_TOO_LONG = 0x8004F105
E_NO_CAMERA_LISTED = 0x8004F107
E_SEVERAL_CAMERAS = 0x8004F108
E_CAPTURE_TIMED_OUT = 0x8004F109
E_NOTIMPL = 0x80004001
# The standard operations' codes (library ostrel_ptp, <ostrel/ptp.h>).
E_PTP_NOT_SUPPORTED = 0x8004F201
E_PTP_VALUE_NOT_ALLOWED = 0x8004F202
E_PTP_NO_EVENTS = 0x8004F205
E_PTP_EVENTS_LOST = 0x8004F206
S_PTP_NO_EVENT = 0x0004F209

_RESULTS_LIBRARY = "ostrel_results"
_results_module: Optional[ctypes.CDLL] = None
_results_lock = threading.RLock()


def _typed_results(module: ctypes.CDLL) -> ctypes.CDLL:
    """`module` with the result table's exports typed (OSError when one is missing)."""
    signatures = {
        "ostrel_result_name": (ctypes.c_char_p, (ctypes.c_int32,)),
        "ostrel_result_message": (ctypes.c_char_p, (ctypes.c_int32,)),
        "ostrel_ptp_response_name": (ctypes.c_char_p, (ctypes.c_uint32,)),
        "ostrel_result_text": (ctypes.c_uint32, (ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint32)),
        "ostrel_result_list": (ctypes.c_int32, (ctypes.POINTER(ctypes.c_int32), ctypes.c_uint32,
                                                ctypes.POINTER(ctypes.c_uint32))),
    }
    for export, (restype, argtypes) in signatures.items():
        try:
            function = getattr(module, export)
        except AttributeError:
            raise OSError("library %s has no export %s" % (_file_names(_RESULTS_LIBRARY)[0], export)) from None
        function.restype = restype
        function.argtypes = argtypes
    return module


def _use_results(module: ctypes.CDLL) -> None:
    """Names codes with `module`'s table, unless a table is in use already."""
    global _results_module
    with _results_lock:
        if _results_module is None:
            _results_module = module


def _results() -> Optional[ctypes.CDLL]:
    """The result table in use: that of the first kit loaded, or else the
    first ostrel_results where a kit is looked for; None when there is none."""
    with _results_lock:
        if _results_module is None:
            for folder in _candidate_folders(None):
                try:
                    _use_results(_typed_results(_load_library(folder, _RESULTS_LIBRARY)[1]))
                    break
                except OSError:
                    continue
        return _results_module


def _signed(code: int) -> int:
    code &= 0xFFFFFFFF
    return code - 0x100000000 if code >= 0x80000000 else code


def _result_text(code: int) -> str:
    results = _results()
    if results is None:
        return "0x%08X (no result table is loaded to name this code)" % (code & 0xFFFFFFFF)
    buffer = ctypes.create_string_buffer(1024)
    length = results.ostrel_result_text(_signed(code), buffer, len(buffer))
    return buffer.raw[:min(length, len(buffer) - 1)].decode("ascii", "replace")


class _ResultCodes(collections.abc.Mapping):
    """Every result code with a name of its own: code -> (name, meaning), as
    the kit's result table gives them (read on first use)."""

    def __init__(self) -> None:
        self._table: Optional[Dict[int, Tuple[str, str]]] = None

    def _codes(self) -> Dict[int, Tuple[str, str]]:
        with _results_lock:
            if self._table is None:
                results = _results()
                table: Dict[int, Tuple[str, str]] = {}
                if results is not None:
                    count = ctypes.c_uint32(0)
                    results.ostrel_result_list(None, 0, ctypes.byref(count))
                    codes = (ctypes.c_int32 * count.value)()
                    results.ostrel_result_list(codes, count.value, ctypes.byref(count))
                    for code in codes[:count.value]:
                        table[code & 0xFFFFFFFF] = (results.ostrel_result_name(code).decode("ascii"),
                                                    results.ostrel_result_message(code).decode("ascii"))
                    self._table = table
                return table
            return self._table

    def __getitem__(self, code: int) -> Tuple[str, str]:
        return self._codes()[code]

    def __iter__(self) -> Iterator[int]:
        return iter(self._codes())

    def __len__(self) -> int:
        return len(self._codes())

    def __repr__(self) -> str:
        return "RESULT_CODES(%r)" % (self._codes(),)


RESULT_CODES: "collections.abc.Mapping[int, Tuple[str, str]]" = _ResultCodes()


def _is_camera_code(code: int) -> bool:
    return (code & 0xFFFF0000) == 0xA0000000 and code not in RESULT_CODES


def describe(code: int) -> Tuple[str, str]:
    """Name and meaning of a result code (given signed or unsigned); for a
    camera's code the name says the PTP code ("CAMERA 0x2019 (Device Busy)")."""
    code &= 0xFFFFFFFF
    name, separator, meaning = _result_text(code).partition(" (0x%08X): " % code)
    if not separator:
        return "UNNAMED", "no result table is loaded (library ostrel_results) to name this code"
    return name, meaning


def message(code: int) -> str:
    """"NAME (0xCODE): meaning", as every layer of the kit words it."""
    return _result_text(code)


class Error(Exception):
    """A call of the kit failed. `code` is the 32-bit result code (unsigned);
    `detail`, when given, says what happened in place of the code's meaning."""

    def __init__(self, code: int, call: str, detail: Optional[str] = None) -> None:
        self.code = code & 0xFFFFFFFF
        self.call = call
        self.detail = detail
        self.name, self.meaning = describe(self.code)
        super().__init__("%s failed: %s (0x%08X): %s" % (call, self.name, self.code, detail or self.meaning))

    def __reduce__(self) -> Tuple[type, Tuple[int, str, Optional[str]]]:
        # Rebuilt from code, call and detail: pickling (multiprocessing,
        # concurrent futures) and copy would otherwise call __init__ with the message.
        return type(self), (self.code, self.call, self.detail)


class NoCameraError(Error):
    """Open found no camera that the key selects."""


class BadArgumentError(Error):
    """E_INVALIDARG: a bad argument, a key shorter than 16 characters, or a key that is open already."""


class BadKeyError(BadArgumentError, ValueError):
    """The device key cannot name a camera: it holds a character beyond ASCII
    (a PnP id is ASCII) or a NUL (the kit reads a key up to it). Nothing was
    called. (Also a ValueError, which such a key raised before.)"""


class BadPathError(BadArgumentError, TypeError):
    """An output is neither a binary file nor a path given as str or
    os.PathLike of str (a bytes path, say). Nothing was called or written.
    (Also a TypeError, which such an output raised before.)"""


class CameraHeldError(BadArgumentError):
    """Open refused the key because a camera with this key is open already: in
    another program, or elsewhere in this one (the kit's E_INVALIDARG for a key
    of 16 characters or more: the only cause left)."""


class CameraError(Error):
    """The camera answered with a PTP response code other than OK."""

    @property
    def response_code(self) -> int:
        return self.code & 0xFFFF


class SeveralCamerasError(Error):
    """open() without a key found more than one camera (E_SEVERAL_CAMERAS): open one by its key."""


class NoFileError(Error, ValueError):
    """The camera's file table has no file with this handle (E_NO_FILE). (Also a
    ValueError, which download_movie raised for it before.)"""


class MovieCutShortError(Error, RuntimeError):
    """A movie download got fewer or more bytes than the movie has; the code
    says which: E_MOVIE_CUT_SHORT (the camera sent no more bytes before the
    size of its file table), E_MOVIE_TOO_LONG (it has bytes past that size),
    E_INVALID_DATA (a slice longer than asked for). `detail` says what came.
    (Also a RuntimeError, which such a download raised before.)"""


class NoEventsError(Error):
    """The platform or the camera gives no events (E_PTP_NO_EVENTS): poll the
    object handles instead (events() does)."""


class EventsLostError(Error):
    """Events were lost: the kit's event queue was full (E_PTP_EVENTS_LOST).
    `lost` is how many; the queued events follow."""

    def __init__(self, code: int, call: str, detail: Optional[str] = None, lost: int = 0) -> None:
        super().__init__(code, call, detail)
        self.lost = lost


class CaptureTimedOutError(Error, TimeoutError):
    """capture() saw no new picture within its timeout (E_CAPTURE_TIMED_OUT)."""


def _raise(code: int, call: str, detail: Optional[str] = None) -> None:
    code &= 0xFFFFFFFF
    if code == E_PTP_NO_EVENTS:
        raise NoEventsError(code, call, detail)
    if code == 1:
        raise NoCameraError(code, call, detail)
    if code == E_INVALIDARG:
        raise BadArgumentError(code, call, detail)
    if _is_camera_code(code):
        raise CameraError(code, call, detail)
    raise Error(code, call, detail)


# ----------------------------------------------------------------- loading

_LIBRARIES = {
    "OSTREL_cmd": ("osl_CamOpen", "osl_CamClose", "osl_GetLastCommandData", "osl_FreeArrayMemory"),
    "OSTREL_GetCamDataGrp5": ("osl_GetCamDataGrp5",),
    "OSTREL_GetCamDataGrp4": ("osl_GetCamDataGrp4",),
    "OSTREL_GetCamStatus2": ("osl_GetCamStatus2",),
    "OSTREL_GetCamCanSetInfo5": ("osl_GetCamCanSetInfo5",),
    "OSTREL_GetPictFileInfo2": ("osl_GetPictFileInfo2",),
    "OSTREL_GetCamViewFrame": ("osl_GetCamViewFrame",),
    "OSTREL_GetPartialMovieFile": ("osl_GetPartialMovieFile",),
    "OSTREL_ClearImageDBSingle": ("osl_ClearImageDBSignle",),
}

# The standard operations: a library beside the nine, loaded when the kit's
# folder has it (its methods raise NotLoadedError otherwise).
_PTP_LIBRARY = "ostrel_ptp"

_P = ctypes.POINTER
_u32, _i32, _u64 = ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint64
_u16 = ctypes.c_uint16
_bytes_p = _P(ctypes.c_uint8)
_PTP_SIGNATURES = {
    "osl_PtpOpen": (_P(CamHandle), _P(PtpSession), _P(PtpDeviceInfo)),
    "osl_PtpClose": (_P(PtpSession),),
    "osl_PtpGetDeviceInfo": (_P(PtpSession), _P(PtpDeviceInfo)),
    "osl_PtpGetStorageIDs": (_P(PtpSession), _P(_u32), _u32, _P(_u32)),
    "osl_PtpGetStorageInfo": (_P(PtpSession), _u32, _P(PtpStorageInfo)),
    "osl_PtpGetObjectHandles": (_P(PtpSession), _u32, _u16, _u32, _P(_u32), _u32, _P(_u32)),
    "osl_PtpGetObjectInfo": (_P(PtpSession), _u32, _P(PtpObjectInfo)),
    "osl_PtpGetPartialObject": (_P(PtpSession), _u32, _u32, _u32, _P(_bytes_p), _P(_u32)),
    "osl_PtpGetObject": (_P(PtpSession), _u32, _P(_bytes_p), _P(_u32)),
    "osl_PtpGetThumb": (_P(PtpSession), _u32, _P(_bytes_p), _P(_u32)),
    "osl_PtpInitiateCapture": (_P(PtpSession), _u32, _u16),
    "osl_PtpGetDevicePropDesc": (_P(PtpSession), _u16, _P(PtpPropDesc), _P(PtpValue), _u32),
    "osl_PtpGetDevicePropValue": (_P(PtpSession), _u16, _u16, _P(PtpValue)),
    "osl_PtpSetDevicePropValue": (_P(PtpSession), _u16, _P(PtpValue)),
    "osl_PtpWaitEvent": (_P(PtpSession), _u32, _P(PtpEvent)),
}
_SIGNATURES = {
    "osl_CamOpen": (ctypes.c_char_p, _P(CamHandle)),
    "osl_CamClose": (_P(CamHandle),),
    "osl_GetLastCommandData": (_P(CamHandle), _bytes_p, _P(_u32), _bytes_p, _P(_u32)),
    "osl_FreeArrayMemory": (_P(CamCanSetInfo5),),
    "osl_GetCamDataGrp5": (_P(CamHandle), _P(CamDataGrp5)),
    "osl_GetCamDataGrp4": (_P(CamHandle), _P(CamDataGrp4)),
    "osl_GetCamStatus2": (_P(CamHandle), _u32, _u32, _u32, _bytes_p, _u32, _P(_u32)),
    "osl_GetCamCanSetInfo5": (_P(CamHandle), _P(CamCanSetInfo5)),
    "osl_GetPictFileInfo2": (_P(CamHandle), _P(PictFileInfo2), _i32, _P(_i32), _P(_bytes_p), _P(_u32)),
    "osl_GetCamViewFrame": (_P(CamHandle), _P(_bytes_p), _P(_u32)),
    "osl_GetPartialMovieFile": (_P(CamHandle), _u32, _u64, _u64, _P(_bytes_p), _P(_u32)),
    "osl_ClearImageDBSignle": (_P(CamHandle), _u32),
}


# The major version of the kit's libraries (their SONAME on Linux): the package's.
_ABI_MAJOR = __version__.split(".")[0]


def _file_names(library: str) -> Tuple[str, ...]:
    """The names a library of the kit goes by, the one it is loaded by first."""
    if sys.platform == "win32":
        return (library + ".dll",)
    if sys.platform == "darwin":
        return ("lib%s.%s.dylib" % (library, _ABI_MAJOR), "lib%s.dylib" % library)
    # The run-time name (a wheel carries only that one), then the development link.
    return ("lib%s.so.%s" % (library, _ABI_MAJOR), "lib%s.so" % library)


def _package_folder() -> str:
    """This package's folder, links resolved: a package reached through a
    link to its folder finds what lies beside the folder itself."""
    return os.path.dirname(os.path.realpath(__file__))


def _installed_folders() -> List[str]:
    """The library folder of the prefix that this package was installed into
    by the kit's `cmake --install` (relative to the package: the prefix may
    move). _location.py gives the way to the prefix, and the library folder
    there only when it is not one of those tried here: lib/<this
    interpreter's multiarch>, lib64, lib (bin on Windows). A package of a
    system prefix has none: the system's loader finds the libraries."""
    try:
        from . import _location  # written by the install only
    except ImportError:
        return []
    prefix = os.path.normpath(os.path.join(_package_folder(), getattr(_location, "PREFIX", "")))
    named = getattr(_location, "LIBRARY_FOLDER", "")
    if named:
        return [os.path.join(prefix, named)]
    if sys.platform == "win32":
        return [os.path.join(prefix, "bin")]
    import sysconfig
    multiarch = sysconfig.get_config_var("MULTIARCH")
    folders = [os.path.join(prefix, "lib", multiarch)] if multiarch else []
    return folders + [os.path.join(prefix, "lib64"), os.path.join(prefix, "lib")]


def _candidate_folders(library_path: Optional[str]) -> List[Optional[str]]:
    folders: List[Optional[str]] = []
    if library_path:
        return [library_path]  # an explicit folder is the only place looked at
    env = os.environ.get("OSTREL_LIBRARY_PATH")
    if env:
        folders.extend(p for p in env.split(os.pathsep) if p)
    folders.append(os.path.join(_package_folder(), "lib"))  # a wheel's own copy of the kit
    folders.extend(f for f in _installed_folders() if os.path.isdir(f))
    folders.append(os.path.join(sys.prefix, "bin" if sys.platform == "win32" else "lib"))
    folders.append(None)  # the system's loader and its search path
    return folders


def _load_library(folder: Optional[str], library: str) -> Tuple[str, ctypes.CDLL]:
    names = _file_names(library)
    if folder is None:
        errors = []
        for name in names:
            try:
                return name, ctypes.CDLL(name)
            except OSError as e:
                errors.append(str(e))
        raise OSError("library %s not found by the system's loader (%s)" % (names[0], "; ".join(errors)))
    for name in names:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            # One calling convention on x64, so CDLL serves Windows too.
            return name, ctypes.CDLL(path)
    raise OSError("library %s not found in %s" % (names[0], folder))


class _Kit:
    """The nine libraries with their exports typed; the listing library on first use."""

    def __init__(self, library_path: Optional[str]) -> None:
        self.folder: Optional[str] = None
        self.modules: Dict[str, ctypes.CDLL] = {}
        self._devices: Optional[ctypes.CDLL] = None
        errors = []
        for folder in _candidate_folders(library_path):
            try:
                self._load(folder)
                self.folder = folder
                return
            except OSError as e:
                errors.append("%s: %s" % (folder or "system search path", e))
                self.modules = {}
        raise OSError("cannot load the ostrel libraries (OSTREL_LIBRARY_PATH names a folder of them):\n  "
                      + "\n  ".join(errors))

    def _load(self, folder: Optional[str]) -> None:
        for library, exports in _LIBRARIES.items():
            name, module = _load_library(folder, library)
            for export in exports:
                try:
                    function = getattr(module, export)
                except AttributeError:
                    raise OSError("library %s has no export %s" % (name, export)) from None
                function.argtypes = _SIGNATURES[export]
                function.restype = ctypes.c_int32
                setattr(self, export[4:], function)
            self.modules[library] = module
        # The result table names the codes of the kit's calls: a kit folder
        # without it is not the kit.
        results = _typed_results(_load_library(folder, _RESULTS_LIBRARY)[1])
        self.modules[_RESULTS_LIBRARY] = results
        _use_results(results)
        # The standard operations when the folder has them.
        self.ptp_error: Optional[str] = None
        try:
            name, module = _load_library(folder, _PTP_LIBRARY)
            functions = {}
            for export, argtypes in _PTP_SIGNATURES.items():
                function = getattr(module, export, None)
                if function is None:
                    raise OSError("library %s has no export %s" % (name, export))
                function.argtypes = argtypes
                function.restype = ctypes.c_int32
                functions[export[4:]] = function
            for attribute, function in functions.items():
                setattr(self, attribute, function)
            self.modules[_PTP_LIBRARY] = module
        except OSError as e:
            self.ptp_error = str(e)

    def list_cameras(self) -> "ctypes._CFuncPtr":
        """ostrel_list_cameras of the listing library in the kit's folder."""
        if self._devices is None:
            name, module = _load_library(self.folder, "ostrel_devices")
            try:
                function = module.ostrel_list_cameras
            except AttributeError:
                raise OSError("library %s has no export ostrel_list_cameras" % name) from None
            function.argtypes = (_P(OstrelCameraInfo), _u32, _P(_u32))
            function.restype = ctypes.c_int32
            self._devices = module
        return self._devices.ostrel_list_cameras


_kits: Dict[Optional[str], _Kit] = {}
_kits_lock = threading.Lock()


def load_kit(library_path: Optional[str] = None) -> _Kit:
    """The libraries, loaded once per folder (the first folder that has all nine)."""
    with _kits_lock:
        kit = _kits.get(library_path)
        if kit is None:
            kit = _kits[library_path] = _Kit(library_path)
        return kit


# ----------------------------------------------------------------- results


@dataclass(frozen=True)
class DataGroup:
    """A data group: the presence bitmap and each field's bytes (None when not sent)."""

    mask: int
    fields: Tuple[Optional[bytes], ...]

    def value(self, i: int) -> Optional[int]:
        """Field i as a little-endian unsigned number, or None when absent."""
        f = self.fields[i]
        return None if f is None else int.from_bytes(f, "little")


@dataclass(frozen=True)
class Status:
    """A status page: the block's bytes (N of them) and the exchange's reported count."""

    data: bytes
    reported_count: int

    def u32(self, offset: int) -> int:
        return int.from_bytes(self.data[offset:offset + 4], "little")


@dataclass(frozen=True)
class Setting:
    """One setting of the settable-values list with its values decoded by element size."""

    code: int
    type: int
    element_size: int
    values: Tuple[int, ...]
    raw: bytes = field(repr=False)


@dataclass(frozen=True)
class FileInfo:
    """One file of the camera's file table."""

    name: str
    size: int
    handle: int
    type: str
    captured: str
    width: int
    height: int
    jpeg: bool


@dataclass(frozen=True)
class CameraInfo:
    """One camera that open could select, as the listing library gives it.
    `key` selects exactly this camera (empty when no key can); `held` is True
    while some program has a key open that selects it (any such key, not only
    `key`: every part of its PnP id that can select it is probed); `index` is
    its place among all devices of the system, from 1. Texts are printable
    ASCII (anything else shows as '?')."""

    key: str
    pnp_id: str
    name: str
    device_id: str
    description: str
    index: int
    held: bool


@dataclass(frozen=True)
class LastCommand:
    request: bytes
    response: bytes
    large: bool


# -------------------------------------------------- standard PTP results

EVENT_NAMES: Dict[int, str] = {
    0x4001: "CancelTransaction", 0x4002: "ObjectAdded", 0x4003: "ObjectRemoved", 0x4004: "StoreAdded",
    0x4005: "StoreRemoved", 0x4006: "DevicePropChanged", 0x4007: "ObjectInfoChanged", 0x4008: "DeviceInfoChanged",
    0x4009: "RequestObjectTransfer", 0x400A: "StoreFull", 0x400B: "DeviceReset", 0x400C: "StorageInfoChanged",
    0x400D: "CaptureComplete", 0x400E: "UnreportedStatus",
}
OBJECT_ADDED = 0x4002
OBJECT_REMOVED = 0x4003
CAPTURE_COMPLETE = 0x400D
FORMAT_ASSOCIATION = 0x3001


@dataclass(frozen=True)
class DeviceInfo:
    """What the camera says of itself (GetDeviceInfo)."""

    standard_version: int
    vendor_extension_id: int
    vendor_extension_version: int
    vendor_extension_desc: str
    functional_mode: int
    operations: Tuple[int, ...]
    events: Tuple[int, ...]
    properties: Tuple[int, ...]
    capture_formats: Tuple[int, ...]
    image_formats: Tuple[int, ...]
    manufacturer: str
    model: str
    device_version: str
    serial_number: str


@dataclass(frozen=True)
class StorageInfo:
    """One store of the camera (GetStorageInfo)."""

    id: int
    type: int
    filesystem_type: int
    access_capability: int
    max_capacity: int
    free_space: int
    free_images: int
    description: str
    label: str


@dataclass(frozen=True)
class ObjectInfo:
    """Every field of an object's dataset (GetObjectInfo), with its handle."""

    handle: int
    storage_id: int
    format: int
    protection: int
    size: int
    thumb_format: int
    thumb_size: int
    thumb_width: int
    thumb_height: int
    width: int
    height: int
    bit_depth: int
    parent: int
    association_type: int
    association_desc: int
    sequence_number: int
    filename: str
    captured: str
    modified: str
    keywords: str


@dataclass(frozen=True)
class PropertyDesc:
    """A property's description (GetDevicePropDesc). Values are int, or str
    for a string property; `form` is "none", "range" or "enumeration"."""

    code: int
    type: int
    settable: bool
    factory: Union[int, str]
    current: Union[int, str]
    form: str
    minimum: Optional[Union[int, str]] = None
    maximum: Optional[Union[int, str]] = None
    step: Optional[Union[int, str]] = None
    values: Tuple[Union[int, str], ...] = ()


@dataclass(frozen=True)
class Event:
    """One event of the camera: its code, transaction and parameters
    (ObjectAdded: the new object's handle)."""

    code: int
    transaction: int
    parameters: Tuple[int, ...]

    @property
    def name(self) -> str:
        return EVENT_NAMES.get(self.code, "Unknown")

U32_MAX = 0xFFFFFFFF
U64_MAX = 0xFFFFFFFFFFFFFFFF
I32_MAX = 0x7FFFFFFF


def _integer(name: str, value: object, low: int, high: int) -> int:
    """`value` as an int from `low` to `high`. A str, a float or a bool is
    refused with TypeError (ctypes would turn a float into an error of its
    own and a bool into 0 or 1); a number outside the range with ValueError
    (ctypes would keep its low bits: 2**32 + 2 would become 2)."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
    number = operator.index(value)  # type: ignore[arg-type]
    if not low <= number <= high:
        raise ValueError("%s must be from %d to %d, not %d" % (name, low, high, number))
    return number


def _utf8(raw: bytes) -> str:
    """A string field of the standard operations: UTF-8 (the kit's), up to its NUL."""
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


_PTP_INTEGER_SIZES = {1: 1, 2: 1, 3: 2, 4: 2, 5: 4, 6: 4, 7: 8, 8: 8, 9: 16, 10: 16}


def _value(v: "PtpValue") -> Union[int, str, bytes]:
    """A property value: integers as int (signed types signed), a string as
    str, an array as its packed elements."""
    data = bytes(v.data)
    length = min(v.length, _PTP_VALUE)
    if v.dataType == 0xFFFF:
        return data[:length].split(b"\0", 1)[0].decode("utf-8", "replace")
    if v.dataType in _PTP_INTEGER_SIZES:
        return int.from_bytes(data[:16], "little", signed=v.dataType % 2 == 1)
    return data[:length]


def _ptp_value(data_type: int, value: Union[int, str, bytes]) -> "PtpValue":
    v = PtpValue()
    v.dataType = data_type
    if data_type == 0xFFFF:
        if not isinstance(value, str):
            raise TypeError("a string property takes a str, not %s" % type(value).__name__)
        raw = value.encode("utf-8")
        if b"\0" in raw or len(raw) >= _PTP_VALUE:
            raise ValueError("the string holds a NUL or is longer than %d bytes" % (_PTP_VALUE - 1))
    elif data_type in _PTP_INTEGER_SIZES:
        size = _PTP_INTEGER_SIZES[data_type]
        signed = data_type % 2 == 1
        low, high = (-(1 << (8 * size - 1)), (1 << (8 * size - 1)) - 1) if signed else (0, (1 << (8 * size)) - 1)
        number = _integer("value", value, low, high)
        raw = number.to_bytes(16, "little", signed=True) if signed else number.to_bytes(16, "little")
        ctypes.memmove(v.data, raw, 16)
        v.length = size
        return v
    else:
        if not isinstance(value, (bytes, bytearray)):
            raise TypeError("an array property takes its packed elements as bytes")
        raw = bytes(value)
        if len(raw) > _PTP_VALUE:
            raise ValueError("more than %d bytes of elements" % _PTP_VALUE)
    ctypes.memmove(v.data, raw, len(raw))
    v.length = len(raw)
    return v


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("latin-1")


# ---------------------------------------------------------------- closing
#
# The kit closes a camera on the thread that opened it: open initialises COM
# on its thread and close uninitialises it on its own. A camera closed or
# dropped on another thread is handed to the thread that opened it, which
# closes it at its next call into this package (or close_handed()), or when
# it ends, whichever comes first: a thread that ends closes every camera it
# opened and left open. A camera whose thread ended unseen (one that this
# package could not watch) is closed on a short-lived thread of its own.


class _Closer:
    """What closing one camera takes: the kit, the handle record, the thread of the open."""

    def __init__(self, kit: "_Kit", thread: threading.Thread) -> None:
        self.kit = kit
        self.handle = CamHandle()
        self.ptp: Optional[PtpSession] = None  # the standard operations' session, from their first use
        self.thread = thread
        self.thread_id = threading.get_ident()
        self.lock = threading.Lock()

    @property
    def is_open(self) -> bool:
        return bool(self.handle.extras)

    def close(self) -> None:
        with self.lock:
            if self.ptp is not None:
                self.kit.PtpClose(ctypes.byref(self.ptp))  # before its handle
                self.ptp = None
            if self.handle.extras:
                self.kit.CamClose(ctypes.byref(self.handle))
        cameras = _open_cameras.get(self.thread_id)
        if cameras is not None:
            cameras.discard(self)


# Per opening thread: its open cameras, and the closes handed to it. A deque's
# append and popleft are atomic, so handing needs no lock (it may happen in a
# finaliser, in the middle of any code of the thread that drops the camera).
_open_cameras: Dict[int, Set[_Closer]] = {}
_handed: Dict[int, Deque[_Closer]] = {}
_ended: Set[int] = set()
_watch = threading.local()


class _ThreadEnd:
    """Sits in a thread-local slot of each thread that opened a camera: the
    slot is emptied on that thread as it ends, which closes what it left open."""

    def __init__(self, thread_id: int) -> None:
        self.thread_id = thread_id

    def __del__(self) -> None:
        _ended.add(self.thread_id)
        _close_all_of(self.thread_id)


def _close_all_of(thread_id: int) -> None:
    closers = list(_open_cameras.pop(thread_id, ()))
    queue = _handed.pop(thread_id, None)
    while queue:
        try:
            closers.append(queue.popleft())
        except IndexError:
            break
    for closer in closers:
        try:
            closer.close()
        except Exception:
            pass


def _watch_this_thread() -> int:
    thread_id = threading.get_ident()
    if getattr(_watch, "end", None) is None:
        _ended.discard(thread_id)  # an id of an ended thread, given again
        _open_cameras.setdefault(thread_id, set())
        _handed.setdefault(thread_id, collections.deque())
        _watch.end = _ThreadEnd(thread_id)
    return thread_id


def close_handed() -> int:
    """Closes the cameras that other threads closed or dropped while this
    thread had them open; returns how many. Every call into the package does
    it too: a thread that opens cameras for others and then waits (an event
    loop, a server) may call it now and then."""
    queue = _handed.get(threading.get_ident())
    count = 0
    while queue:
        try:
            closer = queue.popleft()
        except IndexError:
            break
        closer.close()
        count += 1
    return count


def _close_on_a_thread_of_its_own(closer: _Closer) -> None:
    def run() -> None:
        if sys.platform == "win32":
            # The kit's close uninitialises COM on its thread: initialise it first.
            ctypes.windll.ole32.CoInitialize(None)  # type: ignore[attr-defined]
        closer.close()

    thread = threading.Thread(target=run, name="ostrel-close", daemon=True)
    thread.start()
    thread.join()


def _hand(closer: _Closer) -> None:
    queue = _handed.get(closer.thread_id)
    if queue is not None and closer.thread.is_alive() and closer.thread_id not in _ended:
        queue.append(closer)
        # The thread may have ended (and emptied its queue) meanwhile.
        if closer.thread_id not in _ended and closer.thread.is_alive():
            return
    _close_on_a_thread_of_its_own(closer)


@atexit.register
def _close_at_exit() -> None:
    # The main thread's thread-local slots are emptied late in the
    # interpreter's shutdown: close its cameras while everything still works.
    _close_all_of(threading.get_ident())


# ------------------------------------------------------------------ camera

ProgressCallback = Callable[[int, int], None]
Target = Union[str, "os.PathLike[str]", BinaryIO]


class Camera:
    """One open camera. Use it as a context manager, or call close().

    A camera is used on the thread that opened it. close() (or dropping it)
    on another thread hands the close to the opening thread: see close()."""

    def __init__(self, key: str, library_path: Optional[str] = None) -> None:
        if not isinstance(key, str):
            raise TypeError("the device key must be a str, not %s" % type(key).__name__)
        if "\0" in key:
            # The kit reads the key up to its first NUL: it would open another camera.
            raise BadKeyError(E_INVALIDARG, "osl_CamOpen", "the device key holds a NUL character")
        try:
            raw = key.encode("ascii")
        except UnicodeEncodeError:
            raise BadKeyError(E_INVALIDARG, "osl_CamOpen",
                              "the device key %r is not ASCII text (a PnP id is ASCII)" % key) from None
        self._handed = False
        self.events_lost = 0  # events the kit's queue dropped, as events() met them
        kit = load_kit(library_path)
        close_handed()
        thread_id = _watch_this_thread()
        self._closer = closer = _Closer(kit, threading.current_thread())
        code = kit.CamOpen(raw, ctypes.byref(closer.handle))
        if code != 0:
            if closer.handle.extras:
                kit.CamClose(ctypes.byref(closer.handle))
            _raise_open(code, key)
        _open_cameras.setdefault(thread_id, set()).add(closer)  # (emptied at exit, for a late open)

    # -- lifetime

    @property
    def is_open(self) -> bool:
        """True from open until close() (on any thread) or the end of the opening thread."""
        return self._closer.is_open and not self._handed

    def close(self) -> None:
        """Closes the camera; closing a closed camera does nothing.

        On the thread that opened the camera it closes at once. On another
        thread the camera stops being usable at once and its close is handed
        to the opening thread, which runs it at its next call into this
        package (any call, or close_handed()) or when it ends; so the key is
        free by then. When the opening thread has ended, it closes at once
        on a thread of its own."""
        closer = self._closer
        if threading.get_ident() == closer.thread_id:
            close_handed()
            closer.close()
        elif closer.is_open and not self._handed:
            self._handed = True
            _hand(closer)

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # The collector may run on any thread: close() hands the close to
        # the opening thread where needed.
        try:
            if getattr(self, "_closer", None) is not None:
                self.close()
        except Exception:
            pass

    @property
    def _kit(self) -> "_Kit":
        return self._closer.kit

    @property
    def _handle(self) -> CamHandle:
        return self._closer.handle

    def _answer_room(self, large: bool) -> int:
        """The answer bytes that fit the handle's small or large response
        buffer: no answer is larger, so more room is never used. (0 for a
        closed handle, whose call the kit refuses.)"""
        size = self._handle.largeResponseSize if large else self._handle.smallResponseSize
        return max(size - RESPONSE_HEADER, 0)

    def _check_thread(self) -> None:
        if threading.get_ident() != self._closer.thread_id:
            raise RuntimeError("a camera is used only on the thread that opened it (close() works on any)")
        close_handed()
        if self._handed:
            raise Error(0x80004002, "ostrel.Camera", "the camera was closed")

    def _call(self, name: str, *args: object) -> None:
        self._check_thread()
        code = getattr(self._kit, name)(ctypes.byref(self._handle), *args)
        if code != 0:
            _raise(code, "osl_" + name)

    # -- operations

    def _group(self, record_type: type, name: str, layout: Tuple[Tuple[int, int], ...]) -> DataGroup:
        record = record_type()
        self._call(name, ctypes.byref(record))
        raw = ctypes.string_at(ctypes.addressof(record), ctypes.sizeof(record))
        mask = record.fieldMask
        fields = tuple(raw[o:o + s] if (mask >> i) & 1 else None for i, (o, s) in enumerate(layout))
        return DataGroup(mask, fields)

    def data_group5(self) -> DataGroup:
        return self._group(CamDataGrp5, "GetCamDataGrp5", GROUP5_FIELDS)

    def data_group4(self) -> DataGroup:
        return self._group(CamDataGrp4, "GetCamDataGrp4", GROUP4_FIELDS)

    def status(self, page: int, param1: int = 0, param2: int = 0, room: int = 4096) -> Status:
        """Status page `page` (0, 1 or 2 on the kit's cameras; see the guide),
        read into a buffer of `room` bytes."""
        page = _integer("page", page, 0, U32_MAX)
        param1 = _integer("param1", param1, 0, U32_MAX)
        param2 = _integer("param2", param2, 0, U32_MAX)
        room = min(_integer("room", room, 0, U32_MAX), self._answer_room(large=True))
        buffer = (ctypes.c_uint8 * max(room, 1))()
        reported = ctypes.c_uint32(0)
        self._call("GetCamStatus2", page, param1, param2, buffer, room, ctypes.byref(reported))
        n = int.from_bytes(bytes(buffer[:4]), "little") if room >= 4 else 0
        return Status(bytes(buffer[:n]), reported.value)

    def settings(self) -> List[Setting]:
        """The settable-values list, copied; the kit's list is released at once."""
        info = CamCanSetInfo5()
        self._call("GetCamCanSetInfo5", ctypes.byref(info))
        try:
            out = []
            for i in range(info.itemCount):
                item = info.items[i]
                size = ELEMENT_SIZES[item.dataType] if item.dataType < len(ELEMENT_SIZES) else 0
                raw = ctypes.string_at(item.values, item.valueCount * size) if item.values and size else b""
                values = tuple(int.from_bytes(raw[k:k + size], "little")
                               for k in range(0, len(raw), size)) if size else ()
                out.append(Setting(item.code, item.dataType, size, values, raw))
            return out
        finally:
            self._kit.FreeArrayMemory(ctypes.byref(info))

    def files(self, capacity: Optional[int] = None) -> List[FileInfo]:
        """The camera's file table: every file, or at most `capacity` files."""
        if capacity is not None:
            capacity = _integer("capacity", capacity, 0, I32_MAX)
        # The kit fills at most one record per 4-byte slot of the answer's
        # offset table, which lies in the small response buffer; the count
        # is the camera's word and may claim more than that.
        most = self._answer_room(large=False) // 4
        room = min(256 if capacity is None else capacity, most)
        for _ in range(5):
            records = (PictFileInfo2 * max(room, 1))()
            count = ctypes.c_int32(0)
            raw = _bytes_p()
            raw_length = ctypes.c_uint32(0)
            self._call("GetPictFileInfo2", records, room, ctypes.byref(count), ctypes.byref(raw),
                       ctypes.byref(raw_length))
            if capacity is not None or count.value <= room or room == most:
                break
            room = min(count.value, most)  # more files than room: ask again with room for all of them
        out = []
        for r in records[:max(0, min(count.value, room))]:
            out.append(FileInfo(name=_text(r.textA), size=r.valueA, handle=r.valueB, type=_text(r.fileType),
                                captured=_text(r.textB), width=r.numberA, height=r.numberB,
                                jpeg=r.objectFormat == OBJECT_FORMAT_JPEG))
        return out

    def frame(self) -> bytes:
        """The view frame (a JPEG), copied out of the handle's buffer."""
        data = _bytes_p()
        length = ctypes.c_uint32(0)
        self._call("GetCamViewFrame", ctypes.byref(data), ctypes.byref(length))
        n = length.value - RESPONSE_HEADER if length.value >= RESPONSE_HEADER else 0
        return ctypes.string_at(data, n) if n else b""

    def movie_slice(self, handle: int, offset: int, length: int) -> bytes:
        """Up to `length` bytes (1 or more) of movie `handle` from `offset`, copied."""
        handle = _integer("handle", handle, 0, U32_MAX)
        offset = _integer("offset", offset, 0, U64_MAX)
        length = _integer("length", length, 1, U64_MAX)
        data = _bytes_p()
        got = ctypes.c_uint32(0)
        self._call("GetPartialMovieFile", handle, offset, length, ctypes.byref(data), ctypes.byref(got))
        return ctypes.string_at(data, got.value) if got.value else b""

    def download_movie(self, handle: int, path_or_file: Target, progress: Optional[ProgressCallback] = None,
                       slice_size: int = 1 << 20, size: Optional[int] = None) -> int:
        """Writes movie `handle` to a path or an open binary file and returns
        the bytes written.

        The size comes from the file table (or `size`); the movie is read in
        slices of at most `slice_size` bytes, and then once more past its
        end: an empty or overlong slice, or more bytes than the size, raise
        MovieCutShortError. A path is followed through its links; a regular
        file (or a new one) is written under a temporary name beside it and
        renamed once complete, so a failure leaves nothing; a device, a pipe
        or a descriptor (/dev/stdout, /proc/self/fd/N) is written as a stream."""
        handle = _integer("handle", handle, 0, U32_MAX)
        slice_size = _integer("slice_size", slice_size, 1, U64_MAX)
        _check_target(path_or_file, "download_movie")
        if size is None:
            match = [f for f in self.files() if f.handle == handle]
            if not match:
                raise NoFileError(E_NO_FILE, "download_movie", "the camera's file table has no file with handle %d"
                                  % handle)
            size = match[0].size
        else:
            size = _integer("size", size, 0, U64_MAX)
        self._check_thread()
        with _output(path_or_file) as out:
            done = 0
            while done < size:
                want = min(slice_size, size - done)
                piece = self.movie_slice(handle, done, want)
                if not piece or len(piece) > want:
                    raise MovieCutShortError(E_INVALID_DATA if piece else E_MOVIE_CUT_SHORT, "download_movie",
                                             "the camera sent %d bytes of movie %d at offset %d where %d were asked for"
                                             % (len(piece), handle, done, want))
                out.write(piece)
                done += len(piece)
                if progress is not None:
                    progress(done, size)
            # The camera may have more than the size said: ask for what follows.
            try:
                extra = self.movie_slice(handle, done, 1)
            except Error:
                if done == 0:
                    raise  # nothing read: the handle names no movie the camera has
                extra = b""
            if extra:
                raise MovieCutShortError(E_MOVIE_TOO_LONG, "download_movie",
                                         "movie %d is longer than the %d bytes of its size" % (handle, size))
        return done

    def clear(self, handle: int) -> None:
        """Clears the image-database entry of file `handle`."""
        self._call("ClearImageDBSignle", _integer("handle", handle, 0, U32_MAX))

    def last_command(self) -> LastCommand:
        """The request and response blocks of the last command that reached the camera."""
        self._check_thread()
        h = self._handle
        request_room = ctypes.c_uint32(h.lastRequestLength)
        response_room = ctypes.c_uint32(h.lastResponseLength)
        request = (ctypes.c_uint8 * max(request_room.value, 1))()
        response = (ctypes.c_uint8 * max(response_room.value, 1))()
        code = self._kit.GetLastCommandData(ctypes.byref(h), request, ctypes.byref(request_room), response,
                                            ctypes.byref(response_room))
        if code != 0:
            _raise(code, "osl_GetLastCommandData")
        return LastCommand(bytes(request[:request_room.value]), bytes(response[:response_room.value]),
                           bool(h.lastPairLarge))


    # -- standard operations (library ostrel_ptp)

    def _session(self) -> PtpSession:
        """The standard operations' session, opened by the first of them (it
        reads the device info and registers for the camera's events)."""
        self._check_thread()
        closer = self._closer
        if closer.ptp is None:
            if not hasattr(self._kit, "PtpOpen"):
                raise Error(0x8004F102, "osl_PtpOpen", "the kit's folder has no standard operations (%s)"
                            % self._kit.ptp_error)
            session = PtpSession()
            code = self._kit.PtpOpen(ctypes.byref(closer.handle), ctypes.byref(session), None)
            if code != 0:
                _raise(code, "osl_PtpOpen")
            closer.ptp = session
        return closer.ptp

    def _ptp(self, name: str, *args: object) -> None:
        session = self._session()
        code = getattr(self._kit, name)(ctypes.byref(session), *args)
        if code != 0:
            _raise(code, "osl_" + name)

    def _counted(self, name: str, *args: object) -> List[int]:
        capacity = 256
        for _ in range(4):
            room = (ctypes.c_uint32 * capacity)()
            count = ctypes.c_uint32(0)
            self._ptp(name, *args, room, capacity, ctypes.byref(count))
            if count.value <= capacity:
                return list(room[:count.value])
            capacity = count.value  # more than room: ask again with room for all
        raise Error(E_INVALID_DATA, "osl_" + name, "the camera keeps answering with more entries")

    def device_info(self) -> DeviceInfo:
        """What the camera says of itself (GetDeviceInfo)."""
        r = PtpDeviceInfo()
        self._ptp("PtpGetDeviceInfo", ctypes.byref(r))

        def codes(array: "ctypes.Array[ctypes.c_uint16]", count: int) -> Tuple[int, ...]:
            return tuple(array[:min(count, _PTP_LIST)])

        return DeviceInfo(r.standardVersion, r.vendorExtensionId, r.vendorExtensionVersion,
                          _utf8(r.vendorExtensionDesc), r.functionalMode, codes(r.operations, r.operationCount),
                          codes(r.events, r.eventCount), codes(r.properties, r.propertyCount),
                          codes(r.captureFormats, r.captureFormatCount), codes(r.imageFormats, r.imageFormatCount),
                          _utf8(r.manufacturer), _utf8(r.model), _utf8(r.deviceVersion), _utf8(r.serialNumber))

    def storage_ids(self) -> List[int]:
        """The camera's stores (GetStorageIDs)."""
        return self._counted("PtpGetStorageIDs")

    def storage_info(self, storage: int) -> StorageInfo:
        """One store's info (GetStorageInfo)."""
        storage = _integer("storage", storage, 0, U32_MAX)
        r = PtpStorageInfo()
        self._ptp("PtpGetStorageInfo", storage, ctypes.byref(r))
        return StorageInfo(storage, r.storageType, r.filesystemType, r.accessCapability, r.maxCapacity,
                           r.freeSpaceInBytes, r.freeSpaceInImages, _utf8(r.storageDescription), _utf8(r.volumeLabel))

    def object_handles(self, storage: int = U32_MAX, format: int = 0, parent: int = 0) -> List[int]:  # noqa: A002
        """The handles of the objects in `storage` (every store by default),
        of `format` (0: any), in `parent` (0: any; 0xFFFFFFFF: the root)."""
        return self._counted("PtpGetObjectHandles", _integer("storage", storage, 0, U32_MAX),
                             _integer("format", format, 0, 0xFFFF), _integer("parent", parent, 0, U32_MAX))

    def object_info(self, handle: int) -> ObjectInfo:
        """Every field of object `handle`'s dataset (GetObjectInfo; CameraError
        0x2009 for a handle the camera does not have)."""
        handle = _integer("handle", handle, 0, U32_MAX)
        r = PtpObjectInfo()
        self._ptp("PtpGetObjectInfo", handle, ctypes.byref(r))
        return ObjectInfo(handle, r.storageId, r.objectFormat, r.protectionStatus, r.objectCompressedSize,
                          r.thumbFormat, r.thumbCompressedSize, r.thumbPixWidth, r.thumbPixHeight, r.imagePixWidth,
                          r.imagePixHeight, r.imageBitDepth, r.parentObject, r.associationType, r.associationDesc,
                          r.sequenceNumber, _utf8(r.filename), _utf8(r.captureDate), _utf8(r.modificationDate),
                          _utf8(r.keywords))

    def object_slice(self, handle: int, offset: int, length: int) -> bytes:
        """Up to `length` bytes of object `handle` from `offset` (GetPartialObject), copied."""
        handle = _integer("handle", handle, 0, U32_MAX)
        offset = _integer("offset", offset, 0, U32_MAX)
        length = min(_integer("length", length, 1, U64_MAX), self._answer_room(large=True))
        data = _bytes_p()
        got = ctypes.c_uint32(0)
        self._ptp("PtpGetPartialObject", handle, offset, length, ctypes.byref(data), ctypes.byref(got))
        return ctypes.string_at(data, got.value) if got.value else b""

    def thumbnail(self, handle: int) -> bytes:
        """The thumbnail of object `handle` (a JPEG for a still), copied."""
        data = _bytes_p()
        got = ctypes.c_uint32(0)
        self._ptp("PtpGetThumb", _integer("handle", handle, 0, U32_MAX), ctypes.byref(data), ctypes.byref(got))
        return ctypes.string_at(data, got.value) if got.value else b""

    def initiate_capture(self, storage: int = 0, format: int = 0) -> None:  # noqa: A002
        """The bare InitiateCapture: the new objects come as events (capture() waits for them)."""
        self._ptp("PtpInitiateCapture", _integer("storage", storage, 0, U32_MAX), _integer("format", format, 0, 0xFFFF))

    def property_desc(self, code: int) -> PropertyDesc:
        """A property's description: type, whether it can be set, its factory
        and current value and its form (GetDevicePropDesc)."""
        code = _integer("code", code, 0, 0xFFFF)
        r = PtpPropDesc()
        room = (PtpValue * 32)()
        self._ptp("PtpGetDevicePropDesc", code, ctypes.byref(r), room, 32)
        if r.enumCount > 32:
            room = (PtpValue * r.enumCount)()
            self._ptp("PtpGetDevicePropDesc", code, ctypes.byref(r), room, r.enumCount)
        form = {1: "range", 2: "enumeration"}.get(r.formFlag, "none")
        ranged = form == "range"
        return PropertyDesc(r.propertyCode, r.dataType, bool(r.getSet), _value(r.factoryDefault), _value(r.current),
                            form, _value(r.rangeMin) if ranged else None, _value(r.rangeMax) if ranged else None,
                            _value(r.rangeStep) if ranged else None,
                            tuple(_value(room[i]) for i in range(min(r.enumCount, len(room))))
                            if form == "enumeration" else ())

    def property_value(self, code: int) -> Union[int, str, bytes]:
        """A property's current value: an int, a str for a string property,
        the packed elements for an array (GetDevicePropValue)."""
        v = PtpValue()
        self._ptp("PtpGetDevicePropValue", _integer("code", code, 0, 0xFFFF), 0, ctypes.byref(v))
        return _value(v)

    def set_property_value(self, code: int, value: Union[int, str, bytes], data_type: Optional[int] = None) -> None:
        """Sets a property. The kit checks the value against the property's
        type, form and the settable-values list before anything is sent (an
        Error with code E_PTP_VALUE_NOT_ALLOWED for a value it does not
        take). `data_type` defaults to the property's own (read first)."""
        code = _integer("code", code, 0, 0xFFFF)
        if data_type is None:
            data_type = self.property_desc(code).type
        self._ptp("PtpSetDevicePropValue", code, ctypes.byref(_ptp_value(_integer("data_type", data_type, 0, 0xFFFF),
                                                                         value)))

    get_setting = property_value
    set_setting = set_property_value

    def wait_event(self, timeout: float = 0.0) -> Optional[Event]:
        """The camera's next event, waiting at most `timeout` seconds; None
        when none came. NoEventsError where the platform gives no events (poll
        object_handles(), as events() does); EventsLostError (with `lost`)
        when the queue dropped events."""
        session = self._session()
        e = PtpEvent()
        ms = max(0, min(int(timeout * 1000), 0x7FFFFFFF))
        code = self._kit.PtpWaitEvent(ctypes.byref(session), ms, ctypes.byref(e)) & 0xFFFFFFFF
        if code == S_PTP_NO_EVENT:
            return None
        if code == E_PTP_EVENTS_LOST:
            raise EventsLostError(code, "osl_PtpWaitEvent", "%d events were lost" % e.lost, e.lost)
        if code != 0:
            _raise(code, "osl_PtpWaitEvent")
        return Event(e.code, 0, tuple(e.params[:min(e.paramCount, 3)]))

    def download_file(self, handle: int, path_or_file: Target, progress: Optional[ProgressCallback] = None,
                      from_offset: int = 0, slice_size: int = 1 << 20) -> int:
        """Writes file `handle` (any object: stills, RAW, sound, movies) to a
        path or an open binary file and returns the bytes written now.

        The size is the object's (object_info); the file is read in slices
        of at most `slice_size` bytes by the standard partial transfer, and
        once more past its end, by the rules of download_movie. A path is
        written whole or not at all as download_movie writes it. With
        `from_offset` the first bytes are not fetched: a file object gets
        the rest from there on; a path must name a regular file that holds
        at least `from_offset` bytes, which are kept (a partial download
        continued), the rest written after them, and the whole renamed into
        place once complete."""
        handle = _integer("handle", handle, 0, U32_MAX)
        slice_size = _integer("slice_size", slice_size, 1, U32_MAX)
        info = self.object_info(handle)
        size = info.size
        if size == U32_MAX:
            raise Error(0x80004001, "download_file", "file %d is 4 GiB or more, past what the partial transfer reaches"
                        % handle)
        from_offset = _integer("from_offset", from_offset, 0, size)
        self._check_thread()
        with _output(path_or_file, keep=from_offset) as out:
            done = from_offset
            while done < size:
                want = min(slice_size, size - done)
                piece = self.object_slice(handle, done, want)
                if not piece or len(piece) > want:
                    raise MovieCutShortError(E_INVALID_DATA if piece else E_MOVIE_CUT_SHORT, "download_file",
                                             "the camera sent %d bytes of file %d at offset %d where %d were asked for"
                                             % (len(piece), handle, done, want))
                out.write(piece)
                done += len(piece)
                if progress is not None:
                    progress(done, size)
            try:
                extra = self.object_slice(handle, done, 1)
            except Error:
                extra = b""  # a camera may refuse the offset at the end
            if extra:
                raise MovieCutShortError(E_MOVIE_TOO_LONG, "download_file",
                                         "file %d is longer than the %d bytes of its size" % (handle, size))
        return done - from_offset

    def capture(self, timeout: float = 30.0) -> ObjectInfo:
        """Takes a picture and returns the new object's info once the camera
        reported it (its ObjectAdded; CaptureComplete is not waited for, as
        Windows delivers no other events to applications; where the platform
        gives no events, the new handle seen by polling every 0.1 s). Events
        queued before the capture are dropped. Nothing new within `timeout`
        seconds: Error E_CAPTURE_TIMED_OUT."""
        deadline = time.monotonic() + timeout
        events = True
        for _ in range(4096):  # what waited in the queue is not this capture's
            try:
                if self.wait_event(0) is None:
                    break
            except NoEventsError:
                events = False
                break
        before = set(self.object_handles())
        self.initiate_capture()
        added: Optional[int] = None
        while time.monotonic() < deadline:
            left = deadline - time.monotonic()
            if events:
                try:
                    event = self.wait_event(max(0.0, left))
                except (NoEventsError, EventsLostError):
                    events = False  # what was lost may be ours: the handles say
                    continue
                if event is None:
                    continue
                if event.code == OBJECT_ADDED and added is None:
                    if not event.parameters:  # the platform names no object (Windows): the handles say
                        new = [h for h in self.object_handles() if h not in before]
                        added = min(new) if new else None
                    elif event.parameters[0] not in before:
                        added = event.parameters[0]
                # The first new object is the capture's: CaptureComplete is not
                # waited for (Windows delivers no other events to applications).
                if added is not None:
                    break
            else:
                new = [h for h in self.object_handles() if h not in before]
                if new:
                    added = min(new)
                    break
                time.sleep(min(left, 0.1))
        if added is None:
            raise CaptureTimedOutError(E_CAPTURE_TIMED_OUT, "capture", "the camera reported no new picture in %.1f s"
                                       % timeout)
        return self.object_info(added)

    def events(self, timeout: Optional[float] = None, poll_period: float = 0.5) -> Iterator[Event]:
        """The camera's events as they come; with `timeout` (seconds) the
        iteration ends when none came for that long. Where the platform gives
        no events, the object handles are polled every `poll_period` seconds
        and their changes yielded as ObjectAdded and ObjectRemoved events
        (transaction 0); where it names no object in those events (Windows),
        the handles are listed then: an ObjectAdded or ObjectRemoved from here
        always carries its handle. Events lost to the queue's overflow are
        counted in `events_lost`."""
        quiet_since = time.monotonic()
        for event in self._event_steps(poll_period):
            if event is not None:
                quiet_since = time.monotonic()
                yield event
            elif timeout is not None and time.monotonic() - quiet_since >= timeout:
                return

    def _event_steps(self, poll_period: float = 0.5, wait: float = 0.2) -> Iterator[Optional[Event]]:
        """events() one step at a time: each event, and None after each wait
        of at most `wait` seconds that brought none (so a caller can stop)."""
        polling = False
        try:
            first = self.wait_event(0)
        except NoEventsError:
            polling, first = True, None
        except EventsLostError as e:
            self.events_lost += e.lost
            first = None
        known = set(self.object_handles())

        def changes() -> List[Event]:
            nonlocal known
            now = set(self.object_handles())
            found = [Event(OBJECT_REMOVED, 0, (h,)) for h in sorted(known - now)] + \
                    [Event(OBJECT_ADDED, 0, (h,)) for h in sorted(now - known)]
            known = now
            return found

        def arrived(event: Event) -> List[Event]:
            if event.code in (OBJECT_ADDED, OBJECT_REMOVED):
                if not event.parameters:
                    return changes()
                (known.add if event.code == OBJECT_ADDED else known.discard)(event.parameters[0])
            return [event]

        pending: List[Event] = arrived(first) if first is not None else []
        next_poll = time.monotonic() + poll_period
        while True:
            yield from pending
            pending = []
            if not polling:
                try:
                    event = self.wait_event(wait)
                    if event is not None:
                        pending = arrived(event)
                except EventsLostError as e:
                    self.events_lost += e.lost
            else:
                time.sleep(max(0.0, min(wait, next_poll - time.monotonic())))
                if time.monotonic() >= next_poll:
                    next_poll = time.monotonic() + poll_period
                    pending = changes()
            if not pending:
                yield None

def _raise_open(code: int, key: str) -> None:
    code &= 0xFFFFFFFF
    if code == 1:
        detail = "no camera that the device key %r selects could be opened" % key
        if any("a" <= c <= "z" for c in key):
            detail += " (keys are compared with the upper-case PnP id: a key with lower-case letters matches nothing)"
        raise NoCameraError(code, "osl_CamOpen", detail)
    if code == E_INVALIDARG:
        if len(key) < MIN_KEY_LENGTH:
            raise BadArgumentError(code, "osl_CamOpen", "the device key %r is shorter than %d characters"
                                   % (key, MIN_KEY_LENGTH))
        # The key and the handle are fine: the key's lock exists.
        raise CameraHeldError(code, "osl_CamOpen", "the camera with key %r is open in another program (or "
                              "elsewhere in this one)" % key)
    _raise(code, "osl_CamOpen")


# ------------------------------------------------------------------ output


class _Stream:
    """A descriptor written in order: nothing to commit, nothing to undo."""

    def __init__(self, fd: int) -> None:
        self.file = builtins.open(fd, "wb", buffering=0)

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[self.file.write(view):]

    def finish(self, ok: bool) -> None:
        self.file.close()


class _Replacement:
    """A regular file written under a temporary name beside it and renamed onto it once complete."""

    def __init__(self, target: str, keep: int = 0) -> None:
        self.target = target
        # A new file (O_EXCL), never one that exists: a link planted under
        # the temporary name (in a folder that others can write to) is not
        # written through. target.part-PID, or target.part-PID-N when taken;
        # the target's name is shortened in it where the whole would be
        # longer than the folder allows (a target of 255 bytes).
        folder, name = os.path.split(target)
        try:
            longest = os.pathconf(folder or ".", "PC_NAME_MAX")
        except (OSError, ValueError, AttributeError):  # (no pathconf on Windows)
            longest = 255
        for n in range(100):
            suffix = ".part-%d" % os.getpid() + ("-%d" % n if n else "")
            while len(name) > 1 and len(os.fsencode(name + suffix)) > longest:
                name = name[:-1]
            self.temporary = os.path.join(folder, name + suffix)
            try:
                self.file = builtins.open(self.temporary, "xb")
                break
            except FileExistsError:
                if n == 99:
                    raise
        try:
            os.chmod(self.temporary, stat.S_IMODE(os.stat(target).st_mode))  # a replaced file keeps its mode
        except OSError:
            pass
        if keep:
            # A download continued: the first `keep` bytes the target holds
            # go first (it must hold them), the rest after them.
            try:
                with builtins.open(target, "rb") as partial:
                    left = keep
                    while left:
                        chunk = partial.read(min(left, 1 << 20))
                        if not chunk:
                            raise ValueError("%s holds fewer than the %d bytes to continue from" % (target, keep))
                        self.file.write(chunk)
                        left -= len(chunk)
            except BaseException:
                self.file.close()
                self._discard()
                raise

    def write(self, data: bytes) -> None:
        self.file.write(data)

    def finish(self, ok: bool) -> None:
        try:
            self.file.close()
            if ok:
                os.replace(self.temporary, self.target)
                return
        except BaseException:
            self._discard()
            raise
        self._discard()

    def _discard(self) -> None:
        try:
            os.remove(self.temporary)
        except OSError:
            pass


class _Caller:
    """The caller's own file object."""

    def __init__(self, file: BinaryIO) -> None:
        self.file = file

    def write(self, data: bytes) -> None:
        # A raw file (a socket's, a pipe's) may take part of what it is
        # given and say how much: the rest is written again. A writer that
        # returns no count took it all.
        chunk: Union[bytes, memoryview] = data  # the bytes themselves first; views of the rest after
        while chunk:
            taken = self.file.write(chunk)
            if not isinstance(taken, int) or isinstance(taken, bool):
                return
            if taken <= 0:
                raise OSError(errno.EIO, "the file took none of the %d bytes it was given" % len(chunk))
            chunk = memoryview(chunk)[taken:]

    def finish(self, ok: bool) -> None:
        pass


_DESCRIPTOR_FOLDER = re.compile(r"/proc/(\d+)(?:/task/\d+)?/fd")


def _open_target(target: str, keep: int = 0) -> Union[_Stream, _Replacement]:
    """Follows the links of `target`: a descriptor name on the way (such as
    /dev/stdout, /dev/fd/N, /proc/self/fd/N) is written as that descriptor,
    what exists and is no regular file (a device, a pipe) as a stream, and
    anything else replaced through a temporary beside what the links name."""
    path = os.path.abspath(target)
    for _ in range(40):
        folder = os.path.realpath(os.path.dirname(path))
        match = _DESCRIPTOR_FOLDER.fullmatch(folder)
        name = os.path.basename(path)
        if match and name.isdigit():
            if keep:
                raise ValueError("%s is a descriptor: a download cannot continue in it" % target)
            if int(match.group(1)) == os.getpid():
                # This process's own descriptor: write to it, at its offset and with its flags.
                fd = int(name)
                for stream in (sys.stdout, sys.stderr):
                    try:
                        if stream is not None and stream.fileno() == fd:
                            stream.flush()
                    except (AttributeError, OSError, ValueError):
                        pass
                return _Stream(os.dup(fd))
            return _Stream(os.open(os.path.join(folder, name), os.O_WRONLY))
        try:
            link = os.readlink(path)
        except OSError:
            break  # not a link, or nothing there
        path = os.path.join(folder, link)
    else:
        raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), target)
    final = os.path.realpath(path)
    try:
        mode = os.stat(final).st_mode
    except FileNotFoundError:
        if keep:
            raise
        return _Replacement(final)
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    if stat.S_ISREG(mode):
        return _Replacement(final, keep)
    if keep:
        raise ValueError("%s is no regular file: a download cannot continue in it" % target)
    return _Stream(os.open(final, os.O_WRONLY))


def _check_target(target: object, call: str) -> None:
    """BadPathError unless `target` is a binary file (it has write) or a path
    as str or os.PathLike of str."""
    if hasattr(target, "write"):
        return
    try:
        path = os.fspath(target)  # type: ignore[arg-type]
    except TypeError:
        path = None
    if not isinstance(path, str):
        raise BadPathError(E_INVALIDARG, call, "the output must be a binary file or a path as str (or "
                           "os.PathLike of str), not %s" % type(target).__name__)


@contextlib.contextmanager
def _output(target: Target, keep: int = 0) -> Iterator[Union[_Stream, _Replacement, _Caller]]:
    out = _Caller(target) if hasattr(target, "write") else _open_target(os.fspath(target), keep)  # type: ignore
    try:
        yield out
    except BaseException:
        out.finish(False)
        raise
    out.finish(True)


def cameras(library_path: Optional[str] = None) -> List[CameraInfo]:
    """The cameras that open could select, in the order of the system's device
    list, through the kit's listing library (ostrel_devices)."""
    kit = load_kit(library_path)
    close_handed()
    list_cameras = kit.list_cameras()
    capacity = 8
    while True:
        records = (OstrelCameraInfo * capacity)()
        count = ctypes.c_uint32(0)
        code = list_cameras(records, capacity, ctypes.byref(count))
        if code != 0:
            _raise(code, "ostrel_list_cameras")
        if count.value <= capacity:
            break
        capacity = count.value  # more cameras than room: ask again with room for all
    return [CameraInfo(key=_text(r.key), pnp_id=_text(r.pnpId), name=_text(r.name), device_id=_text(r.deviceId),
                       description=_text(r.description), index=r.index, held=bool(r.held))
            for r in records[:count.value]]


def open(key: Optional[str] = None, library_path: Optional[str] = None) -> Camera:  # noqa: A001 - the package's verb
    """Opens the camera that `key` selects; use the result in a with statement.

    A key selects the first camera whose (upper-case) PnP id contains it: a
    camera's serial selects that camera, a model's VID_xxxx&PID_xxxx the
    first camera of that model. Keys have 16 characters or more; a key with
    lower-case letters matches nothing.

    Without a key, opens the only camera there is (as cameras() lists them):
    NoCameraError when there is none, SeveralCamerasError when there are more."""
    if key is None:
        found = cameras(library_path)
        if not found:
            raise NoCameraError(E_NO_CAMERA_LISTED, "ostrel.open", "no camera is connected")
        if len(found) > 1:
            raise SeveralCamerasError(E_SEVERAL_CAMERAS, "ostrel.open", "%d cameras are connected (keys %s): open one by "
                                      "its key" % (len(found), ", ".join(c.key for c in found)))
        if not found[0].key:
            raise NoCameraError(1, "ostrel.open", "the only camera (PnP id %r) has no key that selects it"
                                % found[0].pnp_id)
        key = found[0].key
    return Camera(key, library_path)
