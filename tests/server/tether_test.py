"""`ostrel serve`'s tethering routes against virtual cameras: any file's
content and thumbnail, captures on one camera and on several, settings, and
the camera's events as Server-Sent Events."""

import json
import os
import socket
import time

import pytest

from serve_support import EventReader, Server, read_head, request, run_cli, serial, wait_until

A, B, C = serial(21), serial(22), serial(23)
OTHER = serial(29)  # a camera no server serves: the program's own commands run on it


@pytest.fixture(scope="module")
def state(tmp_path_factory):
    """A state folder of the test's own, so that the program sees what the server's cameras took."""
    return str(tmp_path_factory.mktemp("state"))


@pytest.fixture(scope="module")
def server(state):
    s = Server([A, B, C], "--request-timeout", "2", env={"OSTREL_VIRTUAL_CAMERA_STATE": state})
    yield s
    code, errors = s.stop()
    assert code == 0, errors


def error_of(body):
    doc = json.loads(body)["error"]
    assert set(doc) == {"code", "name", "message", "exit_code"}
    return doc


def files(server, key):
    status, _, doc = server.get_json(server.camera(key, "files"))
    assert status == 200, doc
    return doc["files"]


def cli_get(tmp_path, handle, key=OTHER, env_state=None):
    out = tmp_path / ("get-%d.bin" % handle)
    args = ["--key", key, "-q", "get", str(handle), "-o", str(out)]
    if env_state:
        old = os.environ.get("OSTREL_VIRTUAL_CAMERA_STATE")
        os.environ["OSTREL_VIRTUAL_CAMERA_STATE"] = env_state
        try:
            run_cli(*args, cameras=[key])
        finally:
            if old is None:
                del os.environ["OSTREL_VIRTUAL_CAMERA_STATE"]
            else:
                os.environ["OSTREL_VIRTUAL_CAMERA_STATE"] = old
    else:
        run_cli(*args, cameras=[key])
    return out.read_bytes()


@pytest.mark.parametrize("method,path,body,headers,status,name", [
    ("GET", "{a}/capture", b"", {}, 405, "method_not_allowed"),
    ("POST", "{a}/files/1/content", b"", {}, 405, "method_not_allowed"),
    ("GET", "{a}/settings/20493", b"", {}, 405, "method_not_allowed"),
    ("GET", "/api/capture", b"", {}, 405, "method_not_allowed"),
    ("POST", "{a}/capture", b"", {"Origin": "http://evil.example"}, 403, "origin_refused"),
    ("POST", "/api/capture", b"", {"Origin": "http://evil.example"}, 403, "origin_refused"),
    ("GET", "{a}/files/4242/content", b"", {}, 404, "no_file"),
    ("GET", "{a}/files/4242/thumbnail", b"", {}, 404, "no_file"),
    ("GET", "NOSUCHCAMERA0000000001/events", b"", {}, 404, "no_camera"),
    ("POST", "NOSUCHCAMERA0000000001/capture", b"", {}, 404, "no_camera"),
    ("POST", "{a}/settings/0x500D", b"not json", {}, 400, "bad_request"),
    ("POST", "{a}/settings/0x500D", b'{"value": 250}', {}, 400, "bad_request"),
    ("POST", "{a}/settings/0x500D", b'{"value": "1/250", "value": "1/250"}', {}, 400, "bad_request"),
    ("POST", "{a}/settings/0x1234", b'{"value": "1"}', {}, 404, "no_setting"),
    ("POST", "{a}/settings/0x10000", b'{"value": "1"}', {}, 404, "not_found"),
    ("POST", "/api/capture", b'{"keys": ["NOSUCHCAMERA0000000001"]}', {}, 404, "no_camera"),
    ("POST", "/api/capture", b'{"keys": "' + b"x" * 10 + b'"}', {}, 400, "bad_request"),
])
def test_refusals(server, method, path, body, headers, status, name):
    if not path.startswith("/"):
        path = "/api/cameras/" + path
    got, h, answer = server.request(method, path.format(a=A), headers, body)
    assert got == status, answer
    assert error_of(answer)["name"] == name
    assert h["content-type"] == "application/json"
    # Without the token, nothing of it.
    got, _, answer = server.request(method, path.format(a=A), headers, body, token=False)
    assert got == 401 if "Origin" not in headers else got in (401, 403)


def test_every_file_downloads_byte_exact_with_its_name(server, tmp_path):
    table = files(server, A)
    assert {f["type"] for f in table} >= {"JPG", "MOV"}
    for f in table:
        status, h, body = server.request("GET", server.camera(A, "files/%d/content" % f["handle"]))
        assert status == 200, body
        assert int(h["content-length"]) == len(body) == f["size"]
        assert h["accept-ranges"] == "bytes" and h["etag"].startswith('"%d-%d-' % (f["handle"], f["size"]))
        assert h["content-disposition"] == 'attachment; filename="%s"' % f["name"]
        assert body == cli_get(tmp_path, f["handle"]), f["name"]


def test_content_ranges_against_the_whole_file(server):
    jpg = next(f for f in files(server, A) if f["type"] == "JPG")
    path = server.camera(A, "files/%d/content" % jpg["handle"])
    status, h, whole = server.request("GET", path)
    assert status == 200
    size, tag = len(whole), h["etag"]
    cases = [
        ({"Range": "bytes=0-99"}, 206, whole[:100]),
        ({"Range": "bytes=%d-" % (size - 7)}, 206, whole[-7:]),
        ({"Range": "bytes=-300000000"}, 206, whole),   # a suffix longer than the file: all of it
        ({"Range": "bytes=1000-1999", "If-Range": tag}, 206, whole[1000:2000]),
        ({"Range": "bytes=1000-1999", "If-Range": '"1-2-3"'}, 200, whole),  # another file's tag: all of it
        ({"Range": "bytes=0-1,5-9"}, 200, whole),      # several ranges: ignored
        ({"Range": "bytes=%d-" % size}, 416, None),
    ]
    for headers, status, expected in cases:
        got, h, body = server.request("GET", path, headers)
        assert got == status, headers
        if status == 416:
            assert h["content-range"] == "bytes */%d" % size
            assert error_of(body)["name"] == "range_not_satisfiable"
            continue
        assert body == expected, headers
        if status == 206:
            first = size - len(expected) if headers["Range"].startswith("bytes=-") else \
                int(headers["Range"][6:].split("-")[0])
            assert h["content-range"] == "bytes %d-%d/%d" % (first, first + len(expected) - 1, size)


def test_thumbnail_is_a_jpeg_and_a_movie_has_none(server):
    table = files(server, A)
    jpg = next(f for f in table if f["type"] == "JPG")
    status, h, body = server.request("GET", server.camera(A, "files/%d/thumbnail" % jpg["handle"]))
    assert status == 200 and h["content-type"] == "image/jpeg"
    assert body[:2] == b"\xff\xd8" and body[-2:] == b"\xff\xd9"
    movie = next(f for f in table if f["type"] == "MOV")
    status, _, body = server.request("GET", server.camera(A, "files/%d/thumbnail" % movie["handle"]))
    assert status == 502 and error_of(body)["name"] == "CAMERA"


def test_capture_answers_the_new_file_with_its_address(server):
    before = {f["handle"] for f in files(server, B)}
    status, h, body = server.request("POST", server.camera(B, "capture"))
    assert status == 201, body
    doc = json.loads(body)
    assert set(doc) == {"handle", "name", "type", "jpeg", "size", "width", "height", "captured"}
    assert doc["handle"] not in before and doc["type"] == "JPG"
    assert h["location"] == server.camera(B, "files/%d/content" % doc["handle"])
    assert doc in files(server, B)
    status, _, thumb = server.request("GET", server.camera(B, "files/%d/thumbnail" % doc["handle"]))
    assert status == 200 and thumb[:2] == b"\xff\xd8"


def test_a_captured_file_is_the_one_the_program_gets(tmp_path):
    key, state = serial(24), str(tmp_path / "state")
    s = Server([key], env={"OSTREL_VIRTUAL_CAMERA_STATE": state})
    try:
        status, h, body = s.request("POST", s.camera(key, "capture"))
        assert status == 201, body
        handle = json.loads(body)["handle"]
        status, _, picture = s.request("GET", h["location"])
        assert status == 200
    finally:
        assert s.stop()[0] == 0
    # The server let the camera go: the program opens it and reads the same bytes.
    assert picture == cli_get(tmp_path, handle, key=key, env_state=state)


def test_setting_good_and_bad_value(server):
    status, _, doc = server.get_json(server.camera(C, "settings"))
    setting = next(s for s in doc["settings"] if len(set(s["display"])) >= 2)
    path = server.camera(C, "settings/%d" % setting["code"])
    for value in (setting["display"][1], setting["display"][0]):
        status, _, body = server.request("POST", path, {}, json.dumps({"value": value}).encode())
        assert status == 200, body
        read_back = json.loads(body)
        assert read_back["code"] == setting["code"] and read_back["value"] == value
        assert read_back["number"] == setting["values"][setting["display"].index(value)]
        status, _, now = server.get_json(server.camera(C, "settings/values"))
        assert status == 200 and read_back in now["settings"]
    status, _, body = server.request("POST", path, {}, b'{"value": "no such value"}')
    assert status == 422, body
    doc = json.loads(body)
    assert doc["error"]["name"] == "not_allowed" and doc["allowed"] == setting["display"]
    # Hexadecimal codes name the same setting.
    status, _, body = server.request("POST", server.camera(C, "settings/0x%04X" % setting["code"]), {},
                                     json.dumps({"value": setting["display"][0]}).encode())
    assert status == 200, body


def test_capture_all_and_some(server):
    status, _, body = server.request("POST", "/api/capture")
    assert status == 200, body
    doc = json.loads(body)
    assert [c["key"] for c in doc["captures"]] == [A, B, C]
    for c in doc["captures"]:
        assert c["issued"] <= c["done"] and c["file"]["type"] == "JPG"
        assert c["file"] in files(server, c["key"])
    issued = [c["issued"] for c in doc["captures"]]
    assert doc["skew"] == pytest.approx(max(issued) - min(issued), abs=1e-5)
    assert doc["skew"] < 1
    status, _, body = server.request("POST", "/api/capture", {}, json.dumps({"keys": [C, A, C]}).encode())
    assert status == 200, body
    assert [c["key"] for c in json.loads(body)["captures"]] == [C, A]


def test_events_of_a_capture_and_a_replay(server):
    events = EventReader(server, A)
    assert events.status == 200 and events.headers["content-type"] == "text/event-stream"
    try:
        status, _, body = server.request("POST", server.camera(A, "capture"))
        assert status == 201
        handle = json.loads(body)["handle"]
        seen = []
        while not any(e[2]["event"] == "ObjectAdded" and e[2]["parameters"][0] == handle for e in seen):
            seen.append(events.event())
        added = [e for e in seen if e[2]["event"] == "ObjectAdded"]
        assert added and added[-1][2]["parameters"][0] == handle and added[-1][2]["key"] == A
        ids = [e[0] for e in seen]
        assert ids == sorted(ids) and len(set(ids)) == len(ids)
    finally:
        events.close()
    # A reconnect with the first id gets what came after it, and nothing before.
    again = EventReader(server, A, last_id=ids[0])
    try:
        replay = [again.event() for _ in ids[1:]]
        assert [e[0] for e in replay] == ids[1:]
        assert [e[2] for e in replay] == [e[2] for e in seen[1:]]
    finally:
        again.close()


def test_events_of_the_cameras_own_shutter(tmp_path):
    A = serial(26)
    s = Server([A], env={"OSTREL_VIRTUAL_CAMERA_SHUTTER": "%s:300" % A,
                         "OSTREL_VIRTUAL_CAMERA_STATE": str(tmp_path)})
    try:
        events = EventReader(s, A)
        start = time.monotonic()
        added = []
        while len(added) < 3:
            e = events.event()
            if e[2]["event"] == "ObjectAdded":
                added.append(e[2]["parameters"][0])
        assert time.monotonic() - start < 5
        assert set(added) <= {f["handle"] for f in files(s, A)}
        events.close()
    finally:
        assert s.stop()[0] == 0


def test_event_stream_ends_when_the_camera_is_held(tmp_path):
    A = serial(25)
    env = {"OSTREL_VIRTUAL_CAMERA_STATE": str(tmp_path)}
    first, second = Server([A], env=env), Server([A], env=env)
    try:
        assert second.get_json(second.camera(A, "files"))[0] == 200  # the second one has it open
        events = EventReader(first, A)
        assert events.status == 200
        end = events.event()
        assert end[0] is None and end[1] == "end" and end[2]["error"]["name"] == "held"
        assert events.event() is None
        events.close()
    finally:
        assert second.stop()[0] == 0
        assert first.stop()[0] == 0
