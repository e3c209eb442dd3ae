"""Python layer over the ostrel camera-control kit.

The nine libraries are called through ctypes; this module adds nothing of
its own to what they do beyond copying results out of the kit's buffers and
releasing the settable-values list once.

    with ostrel.open("OSTRELSIM0000001") as camera:
        jpeg = camera.frame()

A camera is opened, used and closed on one thread.
"""

from __future__ import annotations

import builtins
import ctypes
import os
import sys
import threading
from dataclasses import dataclass, field
from typing import BinaryIO, Callable, Dict, List, Optional, Tuple, Union

__all__ = [
    "Camera",
    "open",
    "Error",
    "NoCameraError",
    "BadArgumentError",
    "CameraError",
    "DataGroup",
    "Status",
    "Setting",
    "FileInfo",
    "LastCommand",
    "describe",
    "ELEMENT_SIZES",
    "load_kit",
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


for _record, _size in ((CamHandle, 80), (CanSetItem, 16), (CamCanSetInfo5, 12), (CamDataGrp5, 32),
                       (CamDataGrp4, 21), (PictFileInfo2, 274)):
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
OBJECT_FORMAT_JPEG = 0x3801

# ------------------------------------------------------------------ errors

_KNOWN: Dict[int, Tuple[str, str]] = {
    0x00000000: ("S_OK", "success"),
    0x00000001: ("S_NO_CAMERA", "no camera that the device key selects could be opened"),
    0x80070057: ("E_INVALIDARG", "an argument is invalid: a null pointer or a zero value, a device key shorter "
                 "than 16 characters, or a device key that is already open"),
    0x80004003: ("E_POINTER", "a required output pointer is null"),
    0x80004002: ("E_NOINTERFACE", "the camera handle is not open"),
    0x8007000E: ("E_OUTOFMEMORY", "out of memory or out of room: the handle is already open, a buffer is too "
                 "small for the answer, or the camera sent an empty settings list"),
    0x80004005: ("E_FAIL", "the camera handle has no command buffers (they could not be allocated at open)"),
    0x8000000A: ("E_PENDING", "no command has reached the camera since the handle was opened"),
    0x8007000D: ("E_INVALID_DATA", "the camera's answer does not fit its own layout or the buffer it arrived in"),
    0xA000A081: ("E_CHECKSUM", "the camera's answer failed its checksum (or the camera answered 0xA081)"),
    0x80004001: ("E_NOTIMPL", "the platform does not implement the call"),
    0x80070002: ("ERROR_FILE_NOT_FOUND", "a component of the platform was not found"),
    0x80070005: ("E_ACCESSDENIED", "access to the device was denied"),
    0x8007001F: ("ERROR_GEN_FAILURE", "the device attached to the system is not functioning"),
    0x8007048F: ("ERROR_DEVICE_NOT_CONNECTED", "the camera is no longer connected"),
    0x800700AA: ("ERROR_BUSY", "the camera is in use by another program"),
    0x800705B4: ("ERROR_TIMEOUT", "the camera did not answer in time"),
    0x800401F0: ("CO_E_NOTINITIALIZED", "COM is not initialised on this thread"),
    0x80010106: ("RPC_E_CHANGED_MODE", "COM is already initialised on this thread in another apartment mode"),
    0x80040154: ("REGDB_E_CLASSNOTREG", "the image acquisition service is not available"),
}

_PTP_NAMES = (
    "OK", "General Error", "Session Not Open", "Invalid TransactionID", "Operation Not Supported",
    "Parameter Not Supported", "Incomplete Transfer", "Invalid StorageID", "Invalid ObjectHandle",
    "DeviceProp Not Supported", "Invalid ObjectFormatCode", "Store Full", "Object WriteProtected",
    "Store Read-Only", "Access Denied", "No Thumbnail Present", "SelfTest Failed", "Partial Deletion",
    "Store Not Available", "Selection By Format Unsupported", "No Valid ObjectInfo", "Invalid Code Format",
    "Unknown Vendor Code", "Capture Already Terminated", "Device Busy", "Invalid ParentObject",
    "Invalid DeviceProp Format", "Invalid DeviceProp Value", "Invalid Parameter", "Session Already Open",
    "Transaction Cancelled", "Destination Unsupported")


def _is_camera_code(code: int) -> bool:
    return (code & 0xFFFF0000) == 0xA0000000 and code != 0xA000A081


def describe(code: int) -> Tuple[str, str]:
    """Name and meaning of a result code (given signed or unsigned)."""
    code &= 0xFFFFFFFF
    if code in _KNOWN:
        return _KNOWN[code]
    if _is_camera_code(code):
        response = code & 0xFFFF
        ptp = _PTP_NAMES[response - 0x2001] if 0x2001 <= response <= 0x2020 else None
        name = "CAMERA 0x%04X" % response + (" (%s)" % ptp if ptp else "")
        return name, "the camera refused the operation with PTP response code 0x%04X" % response + (
            ", " + ptp if ptp else "")
    if code < 0x80000000:
        return "S_POSITIVE", "the escape call returned a positive code, so the camera's answer was not used"
    return "PLATFORM_ERROR", "the platform's call failed with this code"


class Error(Exception):
    """A call of the kit failed. `code` is the 32-bit result code (unsigned)."""

    def __init__(self, code: int, call: str) -> None:
        self.code = code & 0xFFFFFFFF
        self.call = call
        self.name, self.meaning = describe(self.code)
        super().__init__("%s failed: %s (0x%08X): %s" % (call, self.name, self.code, self.meaning))

    def __reduce__(self) -> Tuple[type, Tuple[int, str]]:
        # Rebuilt from code and call: pickling (multiprocessing, concurrent
        # futures) and copy would otherwise call __init__ with the message.
        return type(self), (self.code, self.call)


class NoCameraError(Error):
    """Open found no camera that the key selects."""


class BadArgumentError(Error):
    """E_INVALIDARG: a bad argument, a key shorter than 16 characters, or a key that is open already."""


class CameraError(Error):
    """The camera answered with a PTP response code other than OK."""

    @property
    def response_code(self) -> int:
        return self.code & 0xFFFF


def _raise(code: int, call: str) -> None:
    code &= 0xFFFFFFFF
    if code == 1:
        raise NoCameraError(code, call)
    if code == 0x80070057:
        raise BadArgumentError(code, call)
    if _is_camera_code(code):
        raise CameraError(code, call)
    raise Error(code, call)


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

_P = ctypes.POINTER
_u32, _i32, _u64 = ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint64
_bytes_p = _P(ctypes.c_uint8)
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


def _file_name(library: str) -> str:
    if sys.platform == "win32":
        return library + ".dll"
    if sys.platform == "darwin":
        return "lib" + library + ".dylib"
    return "lib" + library + ".so"


def _candidate_folders(library_path: Optional[str]) -> List[Optional[str]]:
    folders: List[Optional[str]] = []
    if library_path:
        return [library_path]  # an explicit folder is the only place looked at
    env = os.environ.get("OSTREL_LIBRARY_PATH")
    if env:
        folders.extend(p for p in env.split(os.pathsep) if p)
    here = os.path.dirname(os.path.abspath(__file__))
    folders.append(os.path.join(here, "lib"))
    folders.append(os.path.join(sys.prefix, "bin" if sys.platform == "win32" else "lib"))
    folders.append(None)  # the system's loader and its search path
    return folders


class _Kit:
    """The nine libraries with their exports typed."""

    def __init__(self, library_path: Optional[str]) -> None:
        self.folder: Optional[str] = None
        self.modules: Dict[str, ctypes.CDLL] = {}
        errors = []
        for folder in _candidate_folders(library_path):
            try:
                self._load(folder)
                self.folder = folder
                return
            except OSError as e:
                errors.append("%s: %s" % (folder or "system search path", e))
                self.modules = {}
        raise OSError("cannot load the ostrel libraries:\n  " + "\n  ".join(errors))

    def _load(self, folder: Optional[str]) -> None:
        # One calling convention on x64, so CDLL serves Windows too.
        loader = ctypes.CDLL
        for library, exports in _LIBRARIES.items():
            name = _file_name(library)
            path = os.path.join(folder, name) if folder else name
            if folder and not os.path.exists(path):
                raise OSError("library %s not found in %s" % (name, folder))
            module = loader(path)
            for export in exports:
                try:
                    function = getattr(module, export)
                except AttributeError:
                    raise OSError("library %s has no export %s" % (name, export)) from None
                function.argtypes = _SIGNATURES[export]
                function.restype = ctypes.c_int32
                setattr(self, export[4:], function)
            self.modules[library] = module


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
class LastCommand:
    request: bytes
    response: bytes
    large: bool


def _check_range(name: str, value: int, low: int, high: int) -> None:
    if not low <= value <= high:
        raise ValueError("%s must be from %d to %d, not %d" % (name, low, high, value))


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("latin-1")


# ------------------------------------------------------------------ camera

ProgressCallback = Callable[[int, int], None]


class Camera:
    """One open camera. Use it as a context manager, or call close()."""

    def __init__(self, key: str, library_path: Optional[str] = None) -> None:
        if not isinstance(key, str):
            raise TypeError("the device key is a str")
        if "\0" in key:
            # The kit reads the key up to its first NUL: it would open another camera.
            raise ValueError("the device key holds a NUL character")
        self._kit = load_kit(library_path)
        self._handle = CamHandle()
        self._thread = threading.get_ident()
        code = self._kit.CamOpen(key.encode("ascii", "strict"), ctypes.byref(self._handle))
        if code != 0:
            if self._handle.extras:
                self._kit.CamClose(ctypes.byref(self._handle))
            _raise(code, "osl_CamOpen")

    # -- lifetime

    @property
    def is_open(self) -> bool:
        return bool(self._handle.extras)

    def close(self) -> None:
        """Closes the camera; closing a closed camera does nothing."""
        if self.is_open:
            self._check_thread()
            self._kit.CamClose(ctypes.byref(self._handle))

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # Only where the camera was opened: closing from another thread (the
        # collector may run anywhere) would uninitialise the wrong thread.
        try:
            if self.is_open and threading.get_ident() == self._thread:
                self._kit.CamClose(ctypes.byref(self._handle))
        except Exception:
            pass

    def _check_thread(self) -> None:
        if threading.get_ident() != self._thread:
            raise RuntimeError("a camera is used only on the thread that opened it")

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
        # ctypes would wrap a room outside 32 bits, and the kit would then
        # write past the buffer made for it.
        _check_range("room", room, 0, 0xFFFFFFFF)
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
            _check_range("capacity", capacity, 0, 0x7FFFFFFF)
        room = 256 if capacity is None else capacity
        while True:
            records = (PictFileInfo2 * max(room, 1))()
            count = ctypes.c_int32(0)
            raw = _bytes_p()
            raw_length = ctypes.c_uint32(0)
            self._call("GetPictFileInfo2", records, room, ctypes.byref(count), ctypes.byref(raw),
                       ctypes.byref(raw_length))
            if capacity is not None or count.value <= room:
                break
            room = count.value  # more files than room: ask again with room for all of them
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
        """Up to `length` bytes of movie `handle` from `offset`, copied."""
        data = _bytes_p()
        got = ctypes.c_uint32(0)
        self._call("GetPartialMovieFile", handle, offset, length, ctypes.byref(data), ctypes.byref(got))
        return ctypes.string_at(data, got.value) if got.value else b""

    def download_movie(self, handle: int, path_or_file: Union[str, "os.PathLike[str]", BinaryIO],
                       progress: Optional[ProgressCallback] = None, slice_size: int = 1 << 20,
                       size: Optional[int] = None) -> int:
        """Writes movie `handle` in slices to a path or an open binary file;
        returns the bytes written. A path is written under a temporary name
        beside it and renamed once complete, so a failure leaves no partial file."""
        if size is None:
            match = [f for f in self.files() if f.handle == handle]
            if not match:
                raise ValueError("no file with handle %d" % handle)
            size = match[0].size
        if slice_size <= 0:
            raise ValueError("slice_size must be positive")

        def copy(out: BinaryIO) -> int:
            done = 0
            while done < size:
                want = min(slice_size, size - done)
                piece = self.movie_slice(handle, done, want)
                if not piece or len(piece) > want:
                    # A movie cut short is a failure, not a smaller success.
                    raise RuntimeError("the camera sent %d bytes of movie %d at offset %d where %d were asked for"
                                       % (len(piece), handle, done, want))
                out.write(piece)
                done += len(piece)
                if progress is not None:
                    progress(done, size)
            return done

        if hasattr(path_or_file, "write"):
            return copy(path_or_file)  # type: ignore[arg-type]
        target = os.fspath(path_or_file)  # type: ignore[arg-type]
        if os.path.exists(target) and not os.path.isfile(target):
            # A device or a pipe is written directly: renaming onto it would
            # replace it with a regular file.
            with builtins.open(target, "wb") as out:
                return copy(out)
        # A new file ("x"), never one that exists: a link planted under the
        # temporary name (in a folder that others can write to) is not
        # written through. target.part-PID, or target.part-PID-N when taken.
        base = "%s.part-%d" % (target, os.getpid())
        for n in range(100):
            temporary = base if n == 0 else "%s-%d" % (base, n)
            try:
                out = builtins.open(temporary, "xb")
                break
            except FileExistsError:
                if n == 99:
                    raise
        try:
            with out:
                written = copy(out)
            os.replace(temporary, target)
            return written
        except BaseException:
            try:
                os.remove(temporary)
            except OSError:
                pass
            raise

    def clear(self, handle: int) -> None:
        """Clears the image-database entry of file `handle`."""
        self._call("ClearImageDBSignle", handle)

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


def open(key: str, library_path: Optional[str] = None) -> Camera:  # noqa: A001 - the package's verb
    """Opens the camera that `key` selects; use the result in a with statement."""
    return Camera(key, library_path)
