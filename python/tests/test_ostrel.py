"""The Python layer against the virtual cameras: a whole session, errors as
exceptions with their codes, the movie download that leaves no partial file,
and the library search."""

import copy
import io
import os
import pickle
import select
import stat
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


@pytest.mark.parametrize("key, error, code", [
    ("SHORT", ostrel.BadArgumentError, 0x80070057),
    ("NOSUCHCAMERA0000000000", ostrel.NoCameraError, 1),
])
def test_open_failures_raise_their_class(key, error, code):
    with pytest.raises(error) as caught:
        ostrel.open(key)
    assert caught.value.code == code
    assert caught.value.call == "osl_CamOpen"
    assert isinstance(caught.value, ostrel.Error)
    assert caught.value.name in str(caught.value)


def test_an_open_key_is_refused_until_closed(serial):
    with ostrel.open(serial):
        with pytest.raises(ostrel.BadArgumentError):
            ostrel.open(serial)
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
        with pytest.raises(ValueError):
            camera.download_movie(0xDEAD, target)
        # The camera works on.
        assert camera.frame()[:2] == b"\xff\xd8"


def test_use_from_another_thread_is_refused(serial):
    with ostrel.open(serial) as camera:
        errors = []

        def other():
            try:
                camera.frame()
            except RuntimeError as e:
                errors.append(e)

        t = threading.Thread(target=other)
        t.start()
        t.join()
        assert errors and "thread" in str(errors[0])


def test_a_folder_without_the_kit_names_what_is_missing(tmp_path):
    with pytest.raises(OSError) as caught:
        ostrel.open("OSTRELSIM0000001", library_path=str(tmp_path))
    assert "libOSTREL_cmd.so" in str(caught.value) or "OSTREL_cmd.dll" in str(caught.value)


def test_describe_names_codes():
    assert ostrel.describe(0x80004002)[0] == "E_NOINTERFACE"
    assert ostrel.describe(-2147467262)[0] == "E_NOINTERFACE"  # the signed form
    assert ostrel.describe(0xA000201D)[0] == "CAMERA 0x201D (Invalid Parameter)"
    assert ostrel.describe(0xA000A081)[0] == "E_CHECKSUM"


@pytest.mark.parametrize("call", [
    lambda camera: camera.status(0, room=-1),
    lambda camera: camera.status(0, room=1 << 32),
    lambda camera: camera.files(capacity=-1),
    lambda camera: camera.files(capacity=1 << 31),
])
def test_sizes_outside_the_kits_range_are_refused(serial, call):
    with ostrel.open(serial) as camera:
        with pytest.raises(ValueError):
            call(camera)
        assert camera.status(0, room=256).data  # the camera works on


def test_a_movie_cut_short_fails_and_leaves_nothing(serial, tmp_path):
    with ostrel.open(serial) as camera:
        movie = next(f for f in camera.files() if f.type == "MOV")
        target = tmp_path / "long.mov"
        # More than the camera has: its last answer is short of the size asked.
        with pytest.raises((RuntimeError, ostrel.Error)):
            camera.download_movie(movie.handle, target, size=movie.size + 1000, slice_size=1 << 20)
        assert list(tmp_path.iterdir()) == []
        with pytest.raises((RuntimeError, ostrel.Error)):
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
])
def test_errors_survive_pickling_and_copying(error):
    for again in (pickle.loads(pickle.dumps(error)), copy.copy(error)):
        assert type(again) is type(error)
        assert (again.code, again.call, again.name, str(again)) == (error.code, error.call, error.name, str(error))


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
