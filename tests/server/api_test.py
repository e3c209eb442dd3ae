"""`ostrel serve`'s HTTP API against virtual cameras: routes, documents,
refusals, limits, live view and downloads."""

import json
import os
import socket
import subprocess
import threading
import time

import pytest

from serve_support import (MjpegReader, Server, WebSocket, connect, frames_served, read_exactly, read_head, request,
                           run_cli, serial, wait_until)

A, B, C = serial(1), serial(2), serial(3)
OTHER = serial(9)  # a camera no server serves: the program's own commands run on it
SECURITY = {
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
}


@pytest.fixture(scope="module")
def server():
    s = Server([A, B, C], "--request-timeout", "1")
    yield s
    code, errors = s.stop()
    assert code == 0, errors


def secure(headers):
    for name, value in SECURITY.items():
        assert headers.get(name) == value, (name, headers)
    assert headers["content-security-policy"].startswith("default-src 'none'")
    assert not [h for h in headers if h.startswith("access-control-")]


def error_of(body):
    doc = json.loads(body)["error"]
    assert set(doc) == {"code", "name", "message", "exit_code"}
    return doc


def test_address_token_and_loopback(server):
    assert server.url.startswith("http://127.0.0.1:%d/?ticket=" % server.port)
    assert len(server.token) >= 32 and int(server.token, 16) >= 0  # 128 bits or more, hexadecimal
    if socket.has_ipv6:
        try:
            with socket.create_connection(("::1", server.port), timeout=2):
                pass
        except OSError:
            pytest.skip("no IPv6 loopback here")


@pytest.mark.parametrize("method,target,headers,status,name", [
    ("GET", "/api/cameras", {}, 401, "unauthorized"),                          # no token
    ("GET", "/api/cameras?token=0123", {}, 401, "unauthorized"),               # a wrong one
    ("GET", "/api/cameras?token={t}", {"Host": "rebound.example:{p}"}, 403, "host_refused"),
    ("GET", "/api/cameras?token={t}", {"Host": "127.0.0.1:1"}, 403, "host_refused"),  # wrong port
    ("GET", "/api/cameras?token={t}", {"Host": None}, 403, "host_refused"),
    ("POST", "/api/cameras/{a}/files/1/clear?token={t}", {"Origin": "http://evil.example"}, 403, "origin_refused"),
    ("POST", "/api/cameras/{a}/files/1/clear?token={t}", {"Origin": "null"}, 403, "origin_refused"),
    ("GET", "/api/cameras/{a}/files/1/clear?token={t}", {}, 405, "method_not_allowed"),  # clear only by POST
    ("POST", "/api/cameras/{a}/info?token={t}", {}, 405, "method_not_allowed"),
    ("GET", "/api/nothing?token={t}", {}, 404, "not_found"),
    ("GET", "/api/cameras/{a}/files/x/movie?token={t}", {}, 404, "not_found"),
    ("GET", "/api/cameras/{a}/live?token={t}", {}, 400, "bad_request"),        # no upgrade
    ("GET", "/api/cameras/{a}/live.mjpg?token={t}&fps=0", {}, 400, "bad_request"),
    ("GET", "/api/cameras/{a}/live.mjpg?token={t}&fps=1000", {}, 400, "bad_request"),
    ("GET", "/api/cameras/NOSUCHCAMERA0000000001/info?token={t}", {}, 404, "no_camera"),
    ("GET", "/api/cameras/%01BAD%zz/info?token={t}", {}, 404, "no_camera"),
    ("GET", "/api/cameras/{a}/status/3?token={t}", {}, 404, "no_page"),
    ("GET", "/api/cameras/{a}/files/4242/movie?token={t}", {}, 404, "no_file"),
    ("POST", "/api/cameras/{a}/files/4242/clear?token={t}", {}, 404, "no_file"),
])
def test_refusals(server, method, target, headers, status, name):
    target = target.format(t=server.token, a=A)
    headers = {"Host": server.host, **{k: v.format(p=server.port) if v else v for k, v in headers.items()}}
    got, h, body = request(server.port, method, target, headers)
    assert got == status, body
    assert error_of(body)["name"] == name
    secure(h)
    if status == 405:
        assert h["allow"] in ("GET", "POST")


def test_websocket_upgrade_needs_our_origin(server):
    for origin in (None, "http://evil.example", "http://127.0.0.1:1"):
        ws = WebSocket(server, A, origin=origin)
        assert ws.status == 403, origin
        ws.close()
    ws = WebSocket(server, A, token=False)
    assert ws.status == 401
    ws.close()


def test_documents_are_the_programs(server):
    status, _, cameras = server.get_json("/api/cameras")
    assert status == 200
    assert [c["key"] for c in cameras["cameras"]] == [A, B, C]
    for what in ("settings", "files"):
        status, h, doc = server.get_json(server.camera(B, what))
        assert status == 200 and h["content-type"] == "application/json"
        cli = json.loads(run_cli("--key", OTHER, what, "--json", cameras=[OTHER]).stdout)
        assert doc == cli, what
    status, _, info = server.get_json(server.camera(B, "info"))
    cli = json.loads(run_cli("--key", OTHER, "info", "--json", cameras=[OTHER]).stdout)
    assert status == 200
    # The same fields; counters and the clock move between the two reads.
    assert [f["name"] for f in info["data_group5"]["fields"]] == [f["name"] for f in cli["data_group5"]["fields"]]
    assert [(p["page"], p["name"], p["length"]) for p in info["status"]] == \
        [(p["page"], p["name"], p["length"]) for p in cli["status"]]
    for page in range(3):
        status, _, doc = server.get_json(server.camera(B, "status/%d" % page))
        assert status == 200 and doc["page"] == page and doc["length"] == cli["status"][page]["length"]
    status, _, cameras = server.get_json("/api/cameras")
    assert cameras["cameras"][1]["open"]


def test_download_is_byte_exact_and_named_safely(server, tmp_path):
    reference = tmp_path / "ref.bin"
    run_cli("--key", OTHER, "-q", "movie", "3", "-o", str(reference), cameras=[OTHER])
    status, h, body = server.request("GET", server.camera(A, "files/3/movie"))
    assert status == 200
    assert int(h["content-length"]) == len(body) == reference.stat().st_size
    assert body == reference.read_bytes()
    assert h["content-disposition"] == 'attachment; filename="OST_0003.MOV"'
    assert h["content-type"] == "application/octet-stream"
    secure(h)
    # A file that is no movie: the camera refuses it before any byte goes out.
    status, _, body = server.request("GET", server.camera(A, "files/1/movie"))
    assert status == 502 and error_of(body)["name"] == "CAMERA"


def test_download_ranges(server, tmp_path):
    reference = tmp_path / "ref.bin"
    run_cli("--key", OTHER, "-q", "movie", "3", "-o", str(reference), cameras=[OTHER])
    movie = reference.read_bytes()
    size = len(movie)
    path = server.camera(A, "files/3/movie")
    status, h, body = server.request("GET", path)
    assert status == 200 and h["accept-ranges"] == "bytes"
    tag = h["etag"]
    for header, first, last in (("bytes=0-99", 0, 99), ("bytes=%d-" % (size - 10), size - 10, size - 1),
                                ("bytes=-300000", size - 300000, size - 1), ("bytes=1000000-1300000", 1000000, 1300000),
                                ("bytes=5-%d" % (size * 2), 5, size - 1)):
        status, h, body = server.request("GET", path, headers={"Range": header})
        assert status == 206, header
        assert h["content-range"] == "bytes %d-%d/%d" % (first, last, size), header
        assert int(h["content-length"]) == last - first + 1 and body == movie[first:last + 1], header
        assert h["etag"] == tag
    status, h, body = server.request("GET", path, headers={"Range": "bytes=%d-" % size})
    assert status == 416 and h["content-range"] == "bytes */%d" % size
    assert error_of(body)["name"] == "range_not_satisfiable"
    # If-Range: the part of the same file, the whole file when it is another.
    status, h, body = server.request("GET", path, headers={"Range": "bytes=10-19", "If-Range": tag})
    assert status == 206 and body == movie[10:20]
    other = server.request("GET", server.camera(A, "files/5/movie"))[1]["etag"]
    assert other != tag
    status, h, body = server.request("GET", path, headers={"Range": "bytes=10-19", "If-Range": other})
    assert status == 200 and body == movie
    # A cut download, then `curl -C -` resumes it to the same bytes.
    cut = tmp_path / "cut.bin"
    with connect(server.port) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (server.path(path), server.host)).encode())
        status, h, rest = read_head(s)
        cut.write_bytes(read_exactly(s, 1500000, rest)[:1500000])
    subprocess.run(["curl", "-sS", "-f", "-C", "-", "-o", str(cut), "http://%s%s" % (server.host, server.path(path))],
                   check=True, timeout=60)
    assert cut.read_bytes() == movie


def test_clear_removes_the_file(server):
    status, _, doc = server.get_json(server.camera(C, "files"))
    assert 6 in [f["handle"] for f in doc["files"]]
    status, h, body = server.request("POST", server.camera(C, "files/6/clear"),
                                     headers={"Origin": "http://" + server.host})
    assert status == 200 and json.loads(body) == {"cleared": 6}
    status, _, doc = server.get_json(server.camera(C, "files"))
    assert 6 not in [f["handle"] for f in doc["files"]]
    status, _, body = server.request("POST", server.camera(C, "files/6/clear"))  # no Origin: not a browser
    assert status == 404 and error_of(body)["name"] == "no_file"


def test_live_view_multipart(server):
    reader = MjpegReader(server, A, fps=20)
    assert reader.head() == 200
    assert reader.headers["content-type"] == "multipart/x-mixed-replace; boundary=ostrelframe"
    secure(reader.headers)
    start = time.monotonic()
    sequences = []
    for _ in range(20):
        headers, jpeg = reader.frame()
        assert jpeg[:2] == b"\xff\xd8" and jpeg[-2:] == b"\xff\xd9"
        sequences.append(int(headers["x-frame-sequence"]))
    took = time.monotonic() - start
    reader.close()
    assert sequences == sorted(set(sequences))
    assert took > 0.8, "20 frames at 20 frames/s took %.2f s" % took  # the cap holds


def test_live_view_websocket_and_its_rate_cap(server):
    ws = WebSocket(server, A, fps=10)
    assert ws.status == 101
    start = time.monotonic()
    count = 0
    while time.monotonic() - start < 1.0:
        opcode, payload = ws.message()
        assert opcode == 2 and payload[:2] == b"\xff\xd8" and payload[-2:] == b"\xff\xd9"
        count += 1
    ws.close()
    assert 4 <= count <= 12, count


def test_twenty_viewers_share_one_grabber(server):
    before = frames_served(server, B)
    readers = [MjpegReader(server, B, fps=30) for _ in range(20)]
    for r in readers:
        assert r.head() == 200
    counts = [0] * len(readers)
    sequences = [set() for _ in readers]

    def watch(i):
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            headers, _ = readers[i].frame()
            counts[i] += 1
            sequences[i].add(int(headers["x-frame-sequence"]))

    threads = [threading.Thread(target=watch, args=(i,)) for i in range(len(readers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in readers:
        r.close()
    grabbed = frames_served(server, B) - before
    # About 30 a second each on an idle machine; sanitizers and a busy CI
    # machine make it less, and the benchmark measures it.
    assert min(counts) >= 20, counts
    # The frames went to every viewer: one grab served them all.
    assert grabbed < 1.5 * max(counts), (grabbed, counts)
    shared = set.intersection(*sequences)
    assert len(shared) >= 15, len(shared)
    # Nobody watches: no more frames are asked for.
    time.sleep(0.3)
    idle = frames_served(server, B)
    time.sleep(0.5)
    assert frames_served(server, B) == idle


def test_slow_and_vanishing_viewers_hold_nobody_up(server):
    slow = MjpegReader(server, C, fps=60, rcvbuf=4096)  # never reads: its frames are dropped, not queued
    fast = MjpegReader(server, C, fps=30)
    assert fast.head() == 200
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < 1.5:
        assert fast.frame() is not None
        n += 1
    assert n >= 8, n  # about 45 on an idle machine; a viewer held up by the slow one would get none
    slow.close()
    # Viewers that vanish, mid-frame and mid-download.
    for _ in range(5):
        gone = MjpegReader(server, C)
        gone.head()
        gone.close()
    with connect(server.port) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" %
                   (server.path(server.camera(C, "files/3/movie")), server.host)).encode())
        read_head(s)
        s.recv(1000)
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < 0.5:
        assert fast.frame() is not None
        n += 1
    assert n >= 3, n
    fast.close()
    status, _, _ = server.request("GET", server.camera(C, "files"))
    assert status == 200


def test_header_and_body_limits_and_slow_requests(server):
    cases = [
        ("GET /api/cameras HTTP/1.1\r\nHost: %s\r\nX-Big: %s\r\n\r\n" % (server.host, "a" * 9000), 431),
        ("GET /api/cameras HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (server.host, "X-A: b\r\n" * 2000), 431),
        ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: 5000\r\n\r\n%s" %
         (server.path(server.camera(A, "files/1/clear")), server.host, "x" * 5000), 413),
    ]
    for text, status in cases:
        with connect(server.port) as s:
            s.sendall(text.encode())
            got, h, body = read_head(s)
            assert got == status
            secure(h)
    # A request that never ends is dropped after the request timeout (1 s here).
    with connect(server.port) as s:
        s.sendall(b"GET /api/cameras HTTP/1.1\r\nHost: x")
        start = time.monotonic()
        assert s.recv(100) == b""
        assert time.monotonic() - start < 3
    # Not HTTP at all.
    with connect(server.port) as s:
        s.sendall(b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + b"\x00" * 64)
        assert s.recv(100) == b""


# Servers of their own serve cameras of their own: the module's server holds A, B and C.
D, E, F, G, H = (serial(n) for n in range(4, 9))


def test_connection_limit():
    s = Server([D], "--request-timeout", "20")
    try:
        # Clients that have shown no token have 32 places: the 33rd and
        # later push the oldest out.
        guests = [connect(s.port) for _ in range(40)]
        time.sleep(0.3)
        for c in guests:
            c.settimeout(0.05)
        def closed(c):
            try:
                return c.recv(10) == b""
            except socket.timeout:
                return False
        assert [closed(c) for c in guests] == [True] * 8 + [False] * 32
        for c in guests:
            c.close()
        # 64 clients with the token: the 65th is refused at once.
        members = []
        for _ in range(64):
            c = connect(s.port)
            c.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (s.path("/api/cameras"), s.host)).encode())
            status, h, rest = read_head(c)
            assert status == 200
            read_exactly(c, int(h["content-length"]), rest)
            members.append(c)
        extra = connect(s.port)
        extra.settimeout(3)
        assert extra.recv(10) == b""  # closed at once
        extra.close()
        for c in members:
            c.close()
        def answers():
            try:
                return s.request("GET", "/api/cameras")[0] == 200
            except OSError:  # still refused while the server sees the others go
                return False
        assert wait_until(answers)
    finally:
        assert s.stop()[0] == 0


def test_viewer_limit_per_camera():
    s = Server([E])
    try:
        viewers = [MjpegReader(s, E, fps=5) for _ in range(32)]
        for v in viewers:
            assert v.head() == 200
        extra = MjpegReader(s, E)
        assert extra.head() == 503
        ws = WebSocket(s, E)
        assert ws.status == 101
        opcode, payload = ws.message()
        assert opcode == 1 and json.loads(payload)["error"]["name"] == "too_many_viewers"
        for v in viewers + [extra, ws]:
            v.close()
    finally:
        assert s.stop()[0] == 0


def test_held_by_another_program_and_freed_by_sigterm():
    first = Server([F, G])
    second = Server([G])
    try:
        status, _, _ = second.get_json(second.camera(G, "files"))
        assert status == 200  # the second server holds G now
        status, _, doc = first.get_json(first.camera(G, "info"))
        assert status == 409 and doc["error"]["name"] == "held" and doc["error"]["exit_code"] != 0
        ws = WebSocket(first, G)
        opcode, payload = ws.message()
        assert opcode == 1 and json.loads(payload)["error"]["name"] == "held"
        ws.close()
        cameras = first.get_json("/api/cameras")[2]["cameras"]
        assert [(c["key"], c["held"]) for c in cameras] == [(F, False), (G, True)]
        # A stop while a viewer watches and a download runs: clean, and G is free.
        viewer = MjpegReader(second, G)
        assert viewer.head() == 200
        download = connect(second.port)
        download.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" %
                          (second.path(second.camera(G, "files/3/movie")), second.host)).encode())
        read_head(download)
        start = time.monotonic()
        code, errors = second.stop()
        assert code == 0, errors
        assert time.monotonic() - start < 3
        viewer.close()
        download.close()
        status, _, _ = first.get_json(first.camera(G, "info"))
        assert status == 200
        cameras = first.get_json("/api/cameras")[2]["cameras"]
        assert [(c["key"], c["held"], c["open"]) for c in cameras] == [(F, False, False), (G, False, True)]
    finally:
        second.stop()
        assert first.stop()[0] == 0


def test_idle_camera_is_closed():
    s = Server([H], "--camera-idle", "0.3")
    try:
        assert s.get_json(s.camera(H, "files"))[0] == 200
        assert s.get_json("/api/cameras")[2]["cameras"][0]["open"]
        assert wait_until(lambda: not s.get_json("/api/cameras")[2]["cameras"][0]["open"], timeout=3)
        # Closed means free: the program opens it.
        run_cli("--key", H, "files", cameras=[H])
    finally:
        assert s.stop()[0] == 0


@pytest.mark.parametrize("args,message", [
    (["--port", "70000"], "--port"),
    (["--key", "SHORT"], "--key"),
    (["--camera-idle", "0"], "--camera-idle"),
    (["--bind", "not-an-address"], "--bind"),
    (["--bind="], "--bind"),
    (["extra"], "no arguments"),
    (["--port", "1"], "given twice"),
    (["--what"], "unknown option --what"),
    (["-o", "out.bin"], "writes no file"),  # an option of the program's, not for serve
    (["--request-timeout"], "needs a value"),
])
def test_bad_command_lines(args, message):
    # Usage errors, all found by the program's one parser before anything is bound.
    result = run_cli("serve", "--port", "0", *args, cameras=[A], check=False)
    assert result.returncode == 2, result
    assert message in result.stderr.decode()
    assert result.stdout == b""


# Cameras that fail through the virtual camera's misbehaviour settings: the
# first N commands of an operation pass, then each fails.
UNPLUG, BUSY, BROKEN, TABLE = serial(21), serial(22), serial(23), serial(24)
FAULTS = {"OSTREL_VIRTUAL_CAMERA_FAULTS": ",".join([
    UNPLUG + ":frame:escape=8007048F@15",  # gone after 15 frames
    BUSY + ":frame:response=2019@15",      # refuses frames after 15
    BROKEN + ":movie:escape=8007001F@3",   # the probe and two slices pass
]), "OSTREL_VIRTUAL_CAMERA_FILES": ",".join([
    TABLE + ":5:MOV:3000000:6000000",      # more bytes than its table entry says
    TABLE + ":7:MOV:3000000:1000000",      # fewer
])}


@pytest.fixture(scope="module")
def failing():
    s = Server([UNPLUG, BUSY, BROKEN, TABLE], env=FAULTS)
    yield s
    assert s.stop()[0] == 0


@pytest.mark.parametrize("key,status,name", [(UNPLUG, 503, "ERROR_DEVICE_NOT_CONNECTED"), (BUSY, 502, "CAMERA")])
def test_camera_failing_mid_stream(failing, key, status, name):
    ws = WebSocket(failing, key, fps=60)
    frames = 0
    while True:
        opcode, payload = ws.message()
        if opcode != 2:
            break
        frames += 1
    assert frames == 15
    assert opcode == 1 and json.loads(payload)["error"]["name"] == name
    assert ws.message()[0] == 8  # then the close
    ws.close()
    reader = MjpegReader(failing, key)  # the camera fails at once now
    assert reader.head() == status
    assert reader.headers["content-type"] == "application/json"
    reader.close()
    if key == UNPLUG:
        cameras = failing.get_json("/api/cameras")[2]["cameras"]
        entry = next(c for c in cameras if c["key"] == key)
        assert entry["failed"] and "no view frame" in entry["problem"]


def test_download_failing_mid_way(failing):
    for key, handle in ((BROKEN, 3), (TABLE, 7)):  # an escape failure; a camera with fewer bytes than its table
        with connect(failing.port) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" %
                       (failing.path(failing.camera(key, "files/%d/movie" % handle)), failing.host)).encode())
            status, h, rest = read_head(s)
            assert status == 200
            got = rest
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += chunk
            assert len(got) < int(h["content-length"]), handle  # cut, never a short file as a whole one
    # More bytes than the table says: refused before the first byte.
    status, _, body = failing.request("GET", failing.camera(TABLE, "files/5/movie"))
    assert status == 502 and "longer than" in json.loads(body)["error"]["message"]


def test_connection_close_and_http10_end_the_connection(server):
    for version, extra in (("1.1", "Connection: close\r\n"), ("1.0", "")):
        with connect(server.port) as s:
            s.sendall(("GET %s HTTP/%s\r\nHost: %s\r\n%s\r\n" %
                       (server.path("/api/cameras"), version, server.host, extra)).encode())
            start = time.monotonic()
            status, h, rest = read_head(s)
            assert status == 200
            while s.recv(65536):
                pass
            assert time.monotonic() - start < 0.5, version  # not held open until the request timeout
