"""The Python package's standard operations against two virtual cameras of
the kit (OSTREL_VIRTUAL_CAMERAS: the first a still camera, the second one
whose shutter fires by itself every 150 ms), their state kept nowhere:
downloads whole, continued and cut, capture, settings whose refused values
send nothing, events (polled where the platform gives none), and the same
through ostrel.aio, each camera on its own thread."""

import asyncio
import io
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ["OSTREL_SOURCE_DIR"], "python"))

import ostrel  # noqa: E402
import ostrel.aio  # noqa: E402

STILL, SHUTTER = os.environ["OSTREL_VIRTUAL_CAMERAS"].split(",")[:2]


@pytest.fixture
def camera():
    with ostrel.open(STILL) as c:
        yield c


def whole(camera, handle):
    out = io.BytesIO()
    assert camera.download_file(handle, out) == camera.object_info(handle).size
    return out.getvalue()


def test_every_file_downloads_whole_and_continues_from_any_offset(camera, tmp_path):
    files = camera.files()
    assert sorted(f.handle for f in files) == sorted(camera.object_handles())
    for f in files:
        info = camera.object_info(f.handle)
        assert (info.filename, info.size) == (f.name, f.size)
        data = whole(camera, f.handle)
        assert len(data) == f.size
        if f.type == "MOV":  # the vendor transfer gives the same bytes
            movie = io.BytesIO()
            camera.download_movie(f.handle, movie)
            assert movie.getvalue() == data
        if f.jpeg:
            assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9"
            assert camera.thumbnail(f.handle)[:2] == b"\xff\xd8"
        # A partial file of the first bytes, continued into the whole one.
        for kept in (1, f.size // 2, f.size):
            path = tmp_path / ("%d-%d" % (f.handle, kept))
            path.write_bytes(data[:kept])
            camera.download_file(f.handle, str(path), from_offset=kept)
            assert path.read_bytes() == data
    with pytest.raises(ValueError):
        camera.download_file(files[0].handle, io.BytesIO(), from_offset=files[0].size + 1)
    with pytest.raises(ostrel.CameraError) as caught:
        camera.object_info(4000000)
    assert caught.value.response_code == 0x2009


def test_a_cut_download_leaves_no_file(camera, tmp_path, monkeypatch):
    movie = next(f for f in camera.files() if f.type == "MOV")
    path = tmp_path / "movie.bin"
    calls = []
    real = camera.object_slice

    def failing(handle, offset, length):
        calls.append(offset)
        if len(calls) == 3:
            raise ostrel.Error(0x8007001F, "osl_PtpGetPartialObject")
        return real(handle, offset, length)

    monkeypatch.setattr(camera, "object_slice", failing)
    with pytest.raises(ostrel.Error):
        camera.download_file(movie.handle, str(path), slice_size=1 << 20)
    assert not path.exists() and os.listdir(tmp_path) == []


def test_capture_returns_the_new_picture(camera):
    before = set(camera.object_handles())
    picture = camera.capture(timeout=5)
    assert picture.handle not in before
    assert picture.format == ostrel.OBJECT_FORMAT_JPEG
    assert picture.handle in camera.object_handles()
    assert whole(camera, picture.handle)[:2] == b"\xff\xd8"


def test_settings_are_set_and_refused_values_send_nothing(camera):
    camera.set_setting(0x500F, 800)
    assert camera.get_setting(0x500F) == 800
    desc = camera.property_desc(0x500F)
    assert desc.current == 800 and desc.settable
    before = camera.last_command()
    with pytest.raises(ostrel.Error) as caught:
        camera.set_setting(0x500F, 123)
    assert caught.value.code == ostrel.E_PTP_VALUE_NOT_ALLOWED
    assert camera.last_command().request == before.request  # nothing reached the camera
    assert camera.get_setting(0x500F) == 800
    with pytest.raises(ValueError):
        camera.set_setting(0x500F, -1)  # not a value of its type


def test_events_carry_the_new_files_handle():
    with ostrel.open(SHUTTER) as camera:
        for event in camera.events(timeout=3):
            if event.code == ostrel.OBJECT_ADDED:
                assert event.name == "ObjectAdded"
                assert event.parameters[0] in camera.object_handles()
                break
        else:
            pytest.fail("no ObjectAdded from a camera whose shutter fires every 150 ms")


def test_aio_runs_each_camera_on_a_thread_of_its_own():
    async def session():
        async with await ostrel.aio.open(STILL) as still, await ostrel.aio.open(SHUTTER) as shutter:
            async def first_added():
                async for event in shutter.events(timeout=3):
                    if event.code == ostrel.OBJECT_ADDED:
                        return event
                return None

            watching = asyncio.ensure_future(first_added())
            picture = await still.capture()
            files = await still.files()
            event = await watching
            return picture, files, event

    picture, files, event = asyncio.run(session())
    assert picture.handle in [f.handle for f in files]
    assert event is not None and event.parameters
