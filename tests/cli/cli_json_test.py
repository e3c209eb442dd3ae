"""`ostrel --json`: every command's document parses and carries the camera's
answers. The program registers its own virtual camera (--sim-serial)."""

import json
import os
import subprocess

import pytest

PROGRAM = os.environ.get("OSTREL_PROGRAM")
pytestmark = pytest.mark.skipif(not PROGRAM, reason="OSTREL_PROGRAM names no program")
SERIAL = "CLIJSON%09d" % os.getpid()


def run(*args, cwd=None, exit=0):
    done = subprocess.run([PROGRAM, "--sim-serial", SERIAL, "--json", *args], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    assert done.returncode == exit, done.stderr.decode()
    text = done.stdout.decode("ascii")  # the documents are ASCII, camera texts escaped
    assert text.count("\n") == 1, "one document on one line"
    return json.loads(text)


def test_devices_info_settings_files():
    devices = run("devices")
    assert devices["key"] == SERIAL and devices["selected"] == 1
    assert devices["devices"][0]["taken"] and devices["devices"][0]["pnp_id"].endswith(SERIAL)

    info = run("info")
    assert info["data_group5"]["fields"][0]["name"] == "clock"
    assert [p["page"] for p in info["status"]] == [0, 1, 2]
    assert all(p["reported_count"] == p["length"] + 30 for p in info["status"])

    settings = run("settings")["settings"]
    assert settings and all(len(s["values"]) == s["count"] == len(s["display"]) for s in settings)

    files = run("files")
    assert files["count"] == len(files["files"]) == 6
    assert {f["type"] for f in files["files"]} >= {"JPG", "MOV"}
    assert any(f["captured"] is None for f in files["files"])


def test_frame_movie_clear(tmp_path):
    frames = run("frame", "-o", str(tmp_path / "f.jpg"), "--count", "2")["frames"]
    assert [os.path.getsize(f["path"]) for f in frames] == [f["bytes"] for f in frames]
    assert all(f["width"] == 640 and f["height"] == 480 for f in frames)

    movie = run("movie", "3", "-o", str(tmp_path / "m.bin"), "--slice", "1000000")
    assert movie["bytes"] == os.path.getsize(movie["path"]) and movie["slices"] == 6

    assert run("clear", "2") == {"cleared": 2}


def test_a_key_in_utf8_comes_back_as_typed():
    key = "\u00d8STRELSIM0000001"
    assert run("--key", key, "devices")["key"] == key


@pytest.mark.parametrize("args, exit, name, says", [
    (["bogus"], 2, "usage", "unknown command bogus"),
    (["-o", "a", "-o", "b", "frame"], 2, "usage", "-o is given twice"),
    (["--sim-fault", "status:checksum", "info"], 1, "E_CHECKSUM", "osl_GetCamStatus2 failed"),
    (["--key", "NOSUCHCAMERA0000", "files"], 4, "no_camera", "no camera found for key NOSUCHCAMERA0000"),
    (["clear", "99"], 6, "no_file", "no file with handle 99"),
])
def test_a_failure_is_one_error_document(args, exit, name, says):
    error = run(*args, exit=exit)["error"]
    assert error["exit_code"] == exit and error["name"] == name and says in error["message"]
    assert isinstance(error["code"], int)
