"""The Python layer against the virtual cameras: a whole session, errors as
exceptions with their codes, the movie download that leaves no partial file,
and the library search."""

import copy
import gc
import io
import json
import os
import pickle
import select
import stat
import subprocess
import sys
import threading
import time

import pytest

import ostrel


def test_session_reads_every_operation(serial, tmp_path):
    with ostrel.open(serial) as camera:
        assert camera.is_open
        g5 = camera.data_group5()
        assert g5.fields[0] is not None and len(g5.fields[0]) == 6
        g4 = camera.data_group4()
        assert g4.mask != 0

        page = camera.status(0)
        assert page.u32(0) == len(page.data) >= 20
        assert page.reported_count == len(page.data) + 30  # the response header counted

        settings = camera.settings()
        assert settings, "the camera lists settings"
        for s in settings:
            assert len(s.values) * s.element_size == len(s.raw)
            if s.element_size:
                assert s.values == tuple(int.from_bytes(s.raw[i:i + s.element_size], "little")
                                         for i in range(0, len(s.raw), s.element_size))

        files = camera.files()
        assert files and all(f.name and f.size > 0 for f in files if f.type != "WAV")
        assert [f.jpeg for f in files] == [f.type == "JPG" for f in files]

        frame = camera.frame()
        assert frame[:2] == b"\xff\xd8" and frame[-2:] == b"\xff\xd9"

        movie = next(f for f in files if f.type == "MOV")
        seen = []
        target = tmp_path / "movie.mov"
        written = camera.download_movie(movie.handle, target, progress=lambda done, total: seen.append((done, total)),
                                        slice_size=512 * 1024)
        assert written == movie.size == target.stat().st_size
        assert seen[-1] == (movie.size, movie.size)
        assert all(a[0] < b[0] for a, b in zip(seen, seen[1:]))
        # The same bytes through a file object, in other slices.
        buffer = io.BytesIO()
        camera.download_movie(movie.handle, buffer, slice_size=777_777)
        assert buffer.getvalue() == target.read_bytes()

        last = camera.last_command()
        assert last.large and len(last.request) == 38

        camera.clear(movie.handle)
        assert movie.handle not in [f.handle for f in camera.files()]
    assert not camera.is_open
    camera.close()  # a second close does nothing


def test_a_key_with_a_nul_inside_is_refused(serial):
    # The kit would read the key up to the NUL and open that camera instead.
    with pytest.raises(ValueError):
        ostrel.open(serial + "\0EXTRA")


@pytest.mark.parametrize("key, error, code, words", [
    ("SHORT", ostrel.BadArgumentError, 0x80070057, "shorter than 16"),
    ("NOSUCHCAMERA0000000000", ostrel.NoCameraError, 1, "selects"),
    # PnP ids are compared upper-cased: the message says why nothing matched.
    ("nosuchcamera0000000000", ostrel.NoCameraError, 1, "lower-case letters matches nothing"),
    # No PnP id has these: refused before the kit, as documented errors (and
    # ValueError, as before).
    ("OSTRELSIM000000\u00e91", ostrel.BadKeyError, 0x80070057, "is not ASCII text"),
    ("OSTRELSIM0000001\0EXTRA", ostrel.BadKeyError, 0x80070057, "NUL"),
])
def test_open_failures_raise_their_class(key, error, code, words):
    with pytest.raises(error) as caught:
        ostrel.open(key)
    assert type(caught.value) is error
    assert caught.value.code == code
    assert caught.value.call == "osl_CamOpen"
    assert isinstance(caught.value, ostrel.Error)
    assert caught.value.name in str(caught.value)
    assert words in str(caught.value)


def test_an_open_key_is_refused_until_closed(serial):
    with ostrel.open(serial):
        with pytest.raises(ostrel.CameraHeldError) as caught:
            ostrel.open(serial)
        assert "open in another program" in str(caught.value)
        assert isinstance(caught.value, ostrel.BadArgumentError)  # what callers caught before
    with ostrel.open(serial):
        pass


def test_a_key_open_in_another_program_is_held(serial):
    holder = subprocess.Popen(
        [sys.executable, "-c", "import ostrel, sys\nwith ostrel.open(sys.argv[1]):\n"
         "    print('open', flush=True)\n    sys.stdin.read()\n", serial],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(ostrel.__file__))))
    try:
        assert holder.stdout.readline() == "open\n"
        with pytest.raises(ostrel.CameraHeldError):
            ostrel.open(serial)
    finally:
        holder.communicate("")
    assert holder.returncode == 0
    with ostrel.open(serial):
        pass


def test_camera_errors_carry_the_response_code(serial, tmp_path):
    with ostrel.open(serial) as camera:
        with pytest.raises(ostrel.CameraError) as caught:
            camera.movie_slice(0xDEAD, 0, 16)
        assert caught.value.response_code == 0x2009
        assert "Invalid ObjectHandle" in str(caught.value)
        # A failed download leaves nothing behind, neither target nor temporary.
        target = tmp_path / "none.mov"
        with pytest.raises(ostrel.CameraError):
            camera.download_movie(0xDEAD, target, size=1000)
        assert list(tmp_path.iterdir()) == []
        # Nothing to read is no proof of a movie: the camera is asked past the end.
        with pytest.raises(ostrel.CameraError):
            camera.download_movie(0xDEAD, target, size=0)
        assert list(tmp_path.iterdir()) == []
        with pytest.raises(ostrel.NoFileError):  # also a ValueError, as before
            camera.download_movie(0xDEAD, target)
        # The camera works on.
        assert camera.frame()[:2] == b"\xff\xd8"


def on_a_thread(work):
    """Runs work() on a new thread to its end; returns its result or raises its exception."""
    result = {}

    def run():
        try:
            result["value"] = work()
        except BaseException as e:
            result["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result.get("value")


def test_use_from_another_thread_is_refused(serial):
    with ostrel.open(serial) as camera:
        with pytest.raises(RuntimeError) as caught:
            on_a_thread(camera.frame)
        assert "thread" in str(caught.value)


def test_a_camera_whose_thread_ended_is_closed_with_it(serial):
    camera = on_a_thread(lambda: ostrel.open(serial))
    assert not camera.is_open
    with ostrel.open(serial):  # the key is free
        pass
    camera.close()  # closing it again does nothing, here too


@pytest.mark.parametrize("let_go", [
    lambda camera: camera.close(),
    lambda camera: camera.__exit__(None, None, None),
])
def test_a_camera_closed_on_another_thread_frees_its_key(serial, let_go):
    camera = ostrel.open(serial)
    on_a_thread(lambda: let_go(camera))
    assert not camera.is_open
    with pytest.raises(ostrel.Error):
        camera.frame()
    with ostrel.open(serial):  # this thread ran the close handed to it first
        pass


def test_a_camera_dropped_on_another_thread_frees_its_key(serial):
    cameras = [ostrel.open(serial)]

    def drop():
        del cameras[:]
        gc.collect()

    on_a_thread(drop)
    with ostrel.open(serial):
        pass


def test_a_thread_that_waits_closes_what_it_was_handed(serial):
    opened, closed = threading.Event(), threading.Event()
    box = {}

    def owner():
        box["camera"] = ostrel.open(serial)
        opened.set()
        closed.wait(5)
        box["count"] = ostrel.close_handed()

    t = threading.Thread(target=owner)
    t.start()
    opened.wait(5)
    box["camera"].close()
    with pytest.raises(ostrel.CameraHeldError):
        ostrel.open(serial)  # the owner has not run the close yet
    closed.set()
    t.join(5)
    assert box["count"] == 1
    with ostrel.open(serial):
        pass


def test_a_folder_without_the_kit_names_what_is_missing(tmp_path):
    with pytest.raises(OSError) as caught:
        ostrel.open("OSTRELSIM0000001", library_path=str(tmp_path))
    assert "libOSTREL_cmd.so" in str(caught.value) or "OSTREL_cmd.dll" in str(caught.value)


def test_describe_names_codes():
    assert ostrel.describe(0x80004002)[0] == "E_NOINTERFACE"
    assert ostrel.describe(-2147467262)[0] == "E_NOINTERFACE"  # the signed form
    assert ostrel.describe(0xA000201D)[0] == "CAMERA 0x201D (Invalid Parameter)"
    assert ostrel.describe(0xA000A081)[0] == "E_CHECKSUM"


class Index:
    """An integer type of another library (as numpy's): taken through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("call, error, words", [
    # ctypes would have kept the low 32 or 64 bits: file 2, page 0, movie 3,
    # handle 0xFFFFFFFF, and a length of 0.
    (lambda c, h: c.clear(2**32 + 2), ValueError, "handle must be from 0 to 4294967295, not 4294967298"),
    (lambda c, h: c.clear(-1), ValueError, "handle must be from 0 to 4294967295"),
    (lambda c, h: c.status(2**32), ValueError, "page must be from 0 to 4294967295"),
    (lambda c, h: c.status(0, param1=-1), ValueError, "param1 must be"),
    (lambda c, h: c.status(0, param2=2**32), ValueError, "param2 must be"),
    (lambda c, h: c.status(0, room=-1), ValueError, "room must be from 0 to 4294967295"),
    (lambda c, h: c.status(0, room=1 << 32), ValueError, "room must be"),
    (lambda c, h: c.files(capacity=-1), ValueError, "capacity must be from 0 to 2147483647"),
    (lambda c, h: c.files(capacity=1 << 31), ValueError, "capacity must be"),
    (lambda c, h: c.movie_slice(2**32 + h, 0, 10), ValueError, "handle must be"),
    (lambda c, h: c.movie_slice(h, 0, 2**64), ValueError, "length must be from 1 to 18446744073709551615"),
    (lambda c, h: c.movie_slice(h, 0, 0), ValueError, "length must be from 1"),
    (lambda c, h: c.movie_slice(h, -1, 10), ValueError, "offset must be from 0 to 18446744073709551615"),
    (lambda c, h: c.download_movie(2**32 + h, io.BytesIO()), ValueError, "handle must be"),
    (lambda c, h: c.download_movie(h, io.BytesIO(), size=-1), ValueError, "size must be"),
    (lambda c, h: c.download_movie(h, io.BytesIO(), slice_size=0), ValueError, "slice_size must be from 1"),
    # Not integers: TypeError, not ctypes.ArgumentError; a bool is a flag, not a number.
    (lambda c, h: c.clear("1"), TypeError, "handle must be an integer, not str"),
    (lambda c, h: c.status(2.5), TypeError, "page must be an integer, not float"),
    (lambda c, h: c.movie_slice(h, 0, 2.0), TypeError, "length must be an integer, not float"),
    (lambda c, h: c.clear(True), TypeError, "handle must be an integer, not bool"),
    (lambda c, h: c.files(capacity="8"), TypeError, "capacity must be an integer, not str"),
    (lambda c, h: c.download_movie(h, io.BytesIO(), slice_size=1.5), TypeError, "slice_size must be an integer"),
])
def test_integers_are_checked_before_they_reach_the_kit(serial, call, error, words):
    with ostrel.open(serial) as camera:
        before = camera.files()
        movie = next(f for f in before if f.type == "MOV")
        with pytest.raises(error) as caught:
            call(camera, movie.handle)
        assert words in str(caught.value)
        assert camera.files() == before  # nothing cleared
        assert camera.status(0, room=256).data  # the camera works on
        # Integers of other types pass through __index__.
        assert camera.movie_slice(Index(movie.handle), Index(0), Index(10)) == camera.movie_slice(movie.handle, 0, 10)


@pytest.mark.parametrize("target", [b"movie.mov", 42, None])
def test_an_output_that_is_no_file_or_str_path_is_refused_before_anything(serial, tmp_path, target):
    with ostrel.open(serial) as camera:
        movie = next(f for f in camera.files() if f.type == "MOV")
        before = camera.last_command()
        with pytest.raises(ostrel.BadPathError) as caught:
            camera.download_movie(movie.handle, target)
        assert isinstance(caught.value, TypeError) and caught.value.code == ostrel.E_INVALIDARG
        assert "binary file or a path as str" in str(caught.value)
        assert caught.value.call == "download_movie"
        assert camera.last_command() == before  # no command went to the camera
    assert not (tmp_path / "movie.mov").exists()


def test_a_movie_cut_short_fails_and_leaves_nothing(serial, tmp_path):
    with ostrel.open(serial) as camera:
        movie = next(f for f in camera.files() if f.type == "MOV")
        target = tmp_path / "long.mov"
        # More than the camera has: its last answer is short of the size asked.
        with pytest.raises(ostrel.MovieCutShortError) as caught:
            camera.download_movie(movie.handle, target, size=movie.size + 1000, slice_size=1 << 20)
        assert "the camera sent 0 bytes" in str(caught.value)
        assert caught.value.code == ostrel.E_MOVIE_CUT_SHORT
        assert list(tmp_path.iterdir()) == []
        # Less than the camera has: the question past the end finds the rest.
        with pytest.raises(ostrel.MovieCutShortError) as caught:
            camera.download_movie(movie.handle, target, size=movie.size - 1)
        assert "longer than" in str(caught.value)
        assert caught.value.code == ostrel.E_MOVIE_TOO_LONG
        assert list(tmp_path.iterdir()) == []
        with pytest.raises(RuntimeError):  # what it raised before, for callers that catch that
            camera.download_movie(movie.handle, io.BytesIO(), size=movie.size + 1000)


def test_a_movie_onto_a_pipe_goes_through_it(serial, tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    fd = os.open(pipe, os.O_RDWR)  # a reader from the start: opening for writing does not wait
    received = bytearray()
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            if select.select([fd], [], [], 0.05)[0]:
                received.extend(os.read(fd, 1 << 16))

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        with ostrel.open(serial) as camera:
            movie = next(f for f in camera.files() if f.type == "MOV")
            written = camera.download_movie(movie.handle, pipe)
        deadline = time.monotonic() + 5
        while len(received) < movie.size and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        stop.set()
        reader.join()
        os.close(fd)
    assert stat.S_ISFIFO(os.stat(pipe).st_mode), "the pipe was replaced by a file"
    assert written == movie.size == len(received)


@pytest.mark.parametrize("error", [
    ostrel.Error(0x80004002, "osl_CamClose"),
    ostrel.NoCameraError(1, "osl_CamOpen"),
    ostrel.CameraError(0xA0002019, "osl_GetPartialMovieFile"),
    ostrel.MovieCutShortError(ostrel.E_MOVIE_CUT_SHORT, "download_movie", "the camera sent 0 bytes of movie 3"),
])
def test_errors_survive_pickling_and_copying(error):
    for again in (pickle.loads(pickle.dumps(error)), copy.copy(error)):
        assert type(again) is type(error)
        assert (again.code, again.call, again.name, again.detail, str(again)) == (
            error.code, error.call, error.name, error.detail, str(error))


class Drain:
    """The reading end of a pipe, read to its end on a thread of its own."""

    def __init__(self):
        self.read_fd, self.write_fd = os.pipe()
        self.data = bytearray()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while True:
            chunk = os.read(self.read_fd, 1 << 16)
            if not chunk:
                break
            self.data.extend(chunk)

    def finish(self):
        os.close(self.write_fd)
        self.thread.join(10)
        os.close(self.read_fd)
        return bytes(self.data)


@pytest.mark.parametrize("case", ["link to a descriptor", "descriptor name", "link to a descriptor of a file",
                                  "link to a file", "dangling link", "link to a link to a file", "link to a device"])
def test_a_movie_goes_where_the_name_leads(serial, tmp_path, case):
    drain = Drain()
    real = tmp_path / "real.mov"
    name = tmp_path / "link.mov"
    if case == "link to a descriptor":
        os.symlink("/proc/self/fd/%d" % drain.write_fd, name)
    elif case == "link to a descriptor of a file":
        # As `-o L >> real.mov` with L a link to /proc/self/fd/1: the
        # descriptor's file, offset and append mode are kept.
        real.write_bytes(b"old")
        fd = os.open(real, os.O_WRONLY | os.O_APPEND)
        os.symlink("/proc/self/fd/%d" % fd, name)
    elif case == "descriptor name":
        name = "/dev/fd/%d" % drain.write_fd
    elif case == "link to a file":
        real.write_bytes(b"old")
        os.symlink("real.mov", name)
    elif case == "dangling link":
        os.symlink(real, name)
    elif case == "link to a link to a file":
        real.write_bytes(b"old")
        os.symlink(real, tmp_path / "middle")
        os.symlink("middle", name)
    else:
        os.symlink("/dev/null", name)
    before = sorted(p.name for p in tmp_path.iterdir())
    try:
        with ostrel.open(serial) as camera:
            movie = next(f for f in camera.files() if f.type == "MOV")
            written = camera.download_movie(movie.handle, name)
            buffer = io.BytesIO()
            camera.download_movie(movie.handle, buffer)
            expected = buffer.getvalue()
    finally:
        streamed = drain.finish()
        if case == "link to a descriptor of a file":
            os.close(fd)
    assert written == movie.size == len(expected)
    if case == "link to a descriptor of a file":
        assert real.read_bytes() == b"old" + expected
    elif "descriptor" in case:
        assert streamed == expected
    elif "file" in case or case == "dangling link":
        assert real.read_bytes() == expected and not real.is_symlink()
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    if case != "descriptor name":
        assert os.path.islink(name), "the link was replaced"
    created = sorted(p.name for p in tmp_path.iterdir())
    assert created == sorted(set(before) | ({"real.mov"} if case == "dangling link" else set()))


class Taking(io.RawIOBase):
    """A raw file that takes at most `most` bytes per write (a socket, a pipe)
    and tells how many it took; None: a writer that returns nothing."""

    def __init__(self, most):
        self.most, self.data = most, bytearray()

    def writable(self):
        return True

    def write(self, data):
        taken = bytes(data[:self.most if self.most is not None else len(data)])
        self.data += taken
        return len(taken) if self.most is not None else None


@pytest.mark.parametrize("most", [None, 1000], ids=["returns nothing", "partial writes"])
def test_a_movie_into_a_file_object_arrives_whole(serial, most):
    with ostrel.open(serial) as camera:
        movie = next(f for f in camera.files() if f.type == "MOV")
        whole = io.BytesIO()
        camera.download_movie(movie.handle, whole)
        out = Taking(most)
        assert camera.download_movie(movie.handle, out) == movie.size
        assert bytes(out.data) == whole.getvalue()


def test_a_file_object_that_takes_nothing_fails_the_download(serial):
    with ostrel.open(serial) as camera:
        movie = next(f for f in camera.files() if f.type == "MOV")
        with pytest.raises(OSError):
            camera.download_movie(movie.handle, Taking(0))


@pytest.mark.parametrize("name", ["m" * 255, "\u00e9" * 127 + "x", "m" * 245 + ".mov"],
                         ids=["255 ASCII bytes", "255 UTF-8 bytes", "long with a suffix"])
def test_a_name_as_long_as_the_system_allows_is_written(serial, tmp_path, name):
    # The temporary name beside it (NAME.part-PID) would be too long.
    target = tmp_path / name
    with ostrel.open(serial) as camera:
        movie = next(f for f in camera.files() if f.type == "MOV")
        whole = io.BytesIO()
        camera.download_movie(movie.handle, whole)
        assert camera.download_movie(movie.handle, target) == movie.size
        assert target.read_bytes() == whole.getvalue()
        target.write_bytes(b"old")
        with pytest.raises(ostrel.MovieCutShortError):
            camera.download_movie(movie.handle, target, size=movie.size + 1)
    assert [p.name for p in tmp_path.iterdir()] == [name] and target.read_bytes() == b"old"


def test_a_link_planted_at_the_temporary_name_is_not_written_through(serial, tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    target = tmp_path / "movie.mov"
    os.symlink(victim, "%s.part-%d" % (target, os.getpid()))
    with ostrel.open(serial) as camera:
        movie = next(f for f in camera.files() if f.type == "MOV")
        assert camera.download_movie(movie.handle, target) == movie.size
    assert victim.read_bytes() == b"keep"
    assert target.stat().st_size == movie.size and not target.is_symlink()


def test_files_lists_every_file_however_many_there_are(serial, monkeypatch):
    # A camera with 300 files: the kit fills as many records as it is given
    # room for and reports the whole count.
    total = 300

    def table(handle, records, capacity, count, raw, raw_length):
        for i in range(min(capacity, total)):
            records[i].valueB = i + 1
            records[i].textA = b"F%04d.JPG" % (i + 1)
        count._obj.value = total
        return 0

    with ostrel.open(serial) as camera:
        monkeypatch.setattr(camera._kit, "GetPictFileInfo2", table)
        assert [f.handle for f in camera.files()] == list(range(1, total + 1))
        assert len(camera.files(capacity=10)) == 10  # a capacity given is kept


def small_answer_records(handle):
    return (handle.smallResponseSize - 30) // 4  # one 4-byte offset per file in the small response buffer


def large_answer(handle):
    return handle.largeResponseSize - 30


@pytest.mark.parametrize("call, function, room_at, most", [
    # Values in range that ask for more room than any answer can use: 2**31
    # records of 274 bytes, a status block of 4 GiB.
    (lambda c: c.files(capacity=2**31 - 1), "GetPictFileInfo2", 2, small_answer_records),
    (lambda c: c.status(0, room=2**32 - 1), "GetCamStatus2", 5, large_answer),
], ids=["file capacity", "status room"])
def test_room_asked_of_the_kit_is_bounded_by_what_an_answer_holds(serial, monkeypatch, call, function, room_at,
                                                                   most):
    with ostrel.open(serial) as camera:
        # (The status page counts the commands served: its length is compared.)
        expected = {"GetPictFileInfo2": camera.files, "GetCamStatus2": lambda: len(camera.status(0).data)}[function]()
        real = getattr(camera._kit, function)
        rooms = []

        def recorded(*args):
            rooms.append(args[room_at])
            return real(*args)

        monkeypatch.setattr(camera._kit, function, recorded)
        got = call(camera)
        assert (got if function == "GetPictFileInfo2" else len(got.data)) == expected
        assert rooms and max(rooms) <= most(camera._handle)


def test_a_camera_claiming_more_files_than_it_sends_is_refused(serial, monkeypatch):
    # 300 entries in the answer and a count of 2**31 - 1: the kit fills what
    # the answer holds and refuses room it cannot fill, as E_INVALID_DATA.
    total, claimed, rooms = 300, 2**31 - 1, []

    def table(handle, records, capacity, count, raw, raw_length):
        rooms.append(capacity)
        fill = min(claimed, capacity)
        if fill > total:
            return ostrel.E_INVALID_DATA
        for i in range(fill):
            records[i].valueB = i + 1
        count._obj.value = claimed
        return 0

    with ostrel.open(serial) as camera:
        monkeypatch.setattr(camera._kit, "GetPictFileInfo2", table)
        with pytest.raises(ostrel.Error) as caught:
            camera.files()
        assert caught.value.code == ostrel.E_INVALID_DATA
        assert max(rooms) <= small_answer_records(camera._handle) and len(rooms) == 2
        assert len(camera.files(capacity=10)) == 10


def test_cameras_lists_each_camera_with_a_key_that_selects_it(serial, second_serial):
    # By serial: the first serial is part of the second and both cameras are
    # of one model, so no key selects the first alone (its whole PnP id would,
    # but a key with a backslash names no mutex: nothing would mark it open).
    found = {c.pnp_id.rsplit("\\", 1)[-1]: c for c in ostrel.cameras()}
    assert found[second_serial].key == second_serial
    assert found[serial].key == ""
    assert not found[serial].held and found[serial].index >= 1
    with ostrel.open(second_serial):
        held = {c.pnp_id: c.held for c in ostrel.cameras()}
        assert held[found[second_serial].pnp_id] and not held[found[serial].pnp_id]


def test_open_without_a_key_takes_the_only_camera(serial, second_serial, monkeypatch):
    with pytest.raises(ostrel.SeveralCamerasError) as caught:
        ostrel.open()
    assert serial in str(caught.value) and second_serial in str(caught.value)
    # The platform layer reads the variable each time it lists devices.
    monkeypatch.setenv("OSTREL_VIRTUAL_CAMERAS", second_serial)
    with ostrel.open() as camera:
        assert camera.files()
        with pytest.raises(ostrel.CameraHeldError):
            ostrel.open(second_serial)
    monkeypatch.setenv("OSTREL_VIRTUAL_CAMERAS", "")
    with pytest.raises(ostrel.NoCameraError) as caught:
        ostrel.open()
    assert "no camera is connected" in str(caught.value)


def test_cameras_asks_again_with_room_for_all(monkeypatch):
    total = 20

    def listing(records, capacity, count):
        for i in range(min(capacity, total)):
            records[i].key = b"CAMERAKEY%07d" % i
            records[i].index = i
        count._obj.value = total
        return 0

    kit = ostrel.load_kit()
    monkeypatch.setattr(kit, "list_cameras", lambda: listing)
    assert [c.key for c in ostrel.cameras()] == ["CAMERAKEY%07d" % i for i in range(total)]


def download_cases():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "download_cases.json")
    with open(path) as f:
        return json.load(f)["cases"]


class Receiver(io.RawIOBase):
    def __init__(self):
        self.received, self.writes = 0, 0

    def writable(self):
        return True

    def write(self, data):
        self.received += len(data)
        self.writes += 1
        return len(data)


@pytest.mark.parametrize("number, case", list(enumerate(download_cases())), ids=lambda v: v if isinstance(v, int) else v["name"])
def test_download_follows_the_shared_table_of_cases(serial, monkeypatch, number, case):
    # A camera of the case's own: the virtual camera library reads the card's
    # changes and the faults when the variable of serials takes a new value.
    own = "%sDL%02d" % (serial[:20], number)
    monkeypatch.setenv("OSTREL_VIRTUAL_CAMERA_FILES", case["files"])
    monkeypatch.setenv("OSTREL_VIRTUAL_CAMERA_FAULTS", case["faults"])
    monkeypatch.setenv("OSTREL_VIRTUAL_CAMERAS", own)
    codes = {"cut_short": ostrel.E_MOVIE_CUT_SHORT, "too_long": ostrel.E_MOVIE_TOO_LONG, "no_file": ostrel.E_NO_FILE}
    with ostrel.open(own) as camera:
        out = Receiver()
        outcome = case["outcome"]
        if outcome == "ok":
            assert camera.download_movie(case["movie"], out, slice_size=case["slice"]) == case["bytes"]
        else:
            expected = {"cut_short": ostrel.MovieCutShortError, "too_long": ostrel.MovieCutShortError,
                        "no_file": ostrel.NoFileError, "camera": ostrel.Error}[outcome]
            with pytest.raises(expected) as caught:
                camera.download_movie(case["movie"], out, slice_size=case["slice"])
            assert caught.value.code == (int(case["code"], 16) if outcome == "camera" else codes[outcome])
        assert (out.received, out.writes) == (case["bytes"], case["slices"])
