"""The Python layer against the virtual cameras: a whole session, errors as
exceptions with their codes, the movie download that leaves no partial file,
and the library search."""

import io
import os
import threading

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
