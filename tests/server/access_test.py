"""Who gets into `ostrel serve`, and how: the printed address's one-time
ticket, the session cookie of the site's path, the token (Bearer, query,
login form, token file), the Host rule, the listeners each family gets,
clients without the token that try to crowd out those with it, and live
viewers that stop reading."""

import os
import selectors
import socket
import stat
import subprocess
import threading
import time
import urllib.parse

import pytest

from serve_support import (PROGRAM, Server, WebSocket, connect, read_exactly, read_head, request, serial,
                           wait_until)

A = serial(31)


@pytest.fixture(scope="module")
def server():
    s = Server([A], "--request-timeout", "1")
    yield s
    code, errors = s.stop()
    assert code == 0, errors


def raw(port, text):
    """Sends `text` as it is and reads the answer: (status, headers, body)."""
    with connect(port) as s:
        s.sendall(text.encode("latin-1"))
        status, h, rest = read_head(s)
        return status, h, read_exactly(s, int(h.get("content-length", "0")), rest)


def enter(server, ticket):
    """The ticket's exchange: (status, headers) of GET /?ticket=."""
    status, h, _ = request(server.port, "GET", "/?ticket=" + ticket, {"Host": server.host})
    return status, h


def session_of(headers):
    """(cookie "name=value", its path) from a Set-Cookie header."""
    parts = [p.strip() for p in headers["set-cookie"].split(";")]
    path = next(p[5:] for p in parts if p.startswith("Path="))
    assert "HttpOnly" in parts and "SameSite=Strict" in parts
    return parts[0], path


def test_the_ticket_opens_once_and_history_keeps_nothing_that_opens(server):
    ticket = urllib.parse.parse_qs(urllib.parse.urlsplit(server.url).query)["ticket"][0]
    assert ticket != server.token and server.token not in server.url
    status, h = enter(server, ticket)
    assert status == 303
    cookie, path = session_of(h)
    site = h["location"]
    assert site == path and site.startswith("/s/") and len(site) > 20
    assert server.token not in cookie

    # The page and the API under the site's path, with the cookie.
    status, h, body = request(server.port, "GET", site, {"Host": server.host, "Cookie": cookie})
    assert status == 200 and b"<title>ostrel serve</title>" in body
    status, _, _ = request(server.port, "GET", site + "api/cameras", {"Host": server.host, "Cookie": cookie})
    assert status == 200
    # Outside it the cookie is nothing (a browser would not send it there).
    status, _, _ = request(server.port, "GET", "/api/cameras", {"Host": server.host, "Cookie": cookie})
    assert status == 401

    # Every address the browser went through, asked again without the
    # cookie: no session, no page, no data.
    for target in (server.url.split(str(server.port), 1)[1], site, site + "api/cameras"):
        status, h, body = request(server.port, "GET", target, {"Host": server.host})
        assert "set-cookie" not in h, target
        assert b"<title>ostrel serve</title>" not in body and b"cameras" not in body, target
    status, h = enter(server, ticket)
    assert status == 200 and "set-cookie" not in h  # the form, again


@pytest.mark.parametrize("form, status", [
    ("token={t}", 303),
    ("token=0123456789abcdef0123456789abcdef", 401),
    ("", 401),
])
def test_the_form_takes_the_token(server, form, status):
    body = form.format(t=server.token).encode()
    headers = {"Host": server.host, "Origin": "http://" + server.host,
               "Content-Type": "application/x-www-form-urlencoded"}
    got, h, page = request(server.port, "POST", "/", headers, body)
    assert got == status
    assert ("set-cookie" in h) == (status == 303)
    if status != 303:
        assert b'name="token"' in page
    # From a page of another site, never.
    got, _, _ = request(server.port, "POST", "/", dict(headers, Origin="http://127.0.0.1:1"), body)
    assert got == 403


@pytest.mark.parametrize("authorization, status", [
    ("Bearer {t}", 200),
    ("bearer {t}", 200),
    ("Bearer x{t}", 401),
    ("Basic {t}", 401),
])
def test_bearer_token(server, authorization, status):
    got, _, _ = request(server.port, "GET", "/api/cameras",
                        {"Host": server.host, "Authorization": authorization.format(t=server.token)})
    assert got == status


@pytest.mark.parametrize("lines", [
    "Host: {h}\r\nHost: {h}",
    "Host: {h}\r\nHost: evil.example",
    "Host: {h}\r\nAuthorization: Bearer {t}\r\nAuthorization: Bearer x",
])
def test_a_header_given_twice_is_a_bad_request(server, lines):
    text = "GET /api/cameras?token={t} HTTP/1.1\r\n" + lines + "\r\nConnection: close\r\n\r\n"
    status, _, body = raw(server.port, text.format(h=server.host, t=server.token))
    assert status == 400, body


def test_a_family_taken_by_another_program_stops_the_start():
    if not socket.has_ipv6:
        pytest.skip("no IPv6 here")
    squatter = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        squatter.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    squatter.listen(1)
    port = squatter.getsockname()[1]
    env = dict(os.environ, OSTREL_VIRTUAL_CAMERAS=A, OSTREL_USB="0")
    try:
        result = subprocess.run([PROGRAM, "--no-sim", "serve", "--port", str(port)], capture_output=True, text=True,
                                env=env, timeout=30)
    finally:
        squatter.close()
    assert result.returncode == 5, result.stderr
    assert "[::1]:%d" % port in result.stderr and "another program" in result.stderr
    assert result.stdout == ""  # no address printed, so no browser is sent to the squatter


def test_clients_without_the_token_cannot_crowd_out_the_owner():
    s = Server([A], "--request-timeout", "20")
    stop = threading.Event()
    churned = [0]

    def crowd():
        # 200 idle connections, each opened again as soon as it is closed.
        selector = selectors.DefaultSelector()
        def open_one():
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", s.port))
            selector.register(c, selectors.EVENT_READ)
        for _ in range(200):
            open_one()
        while not stop.is_set():
            for key, _ in selector.select(0.05):
                try:
                    data = key.fileobj.recv(64)
                except OSError:
                    data = b""
                if not data:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    churned[0] += 1
                    open_one()
        for key in list(selector.get_map().values()):
            key.fileobj.close()

    try:
        attacker = threading.Thread(target=crowd)
        attacker.start()
        time.sleep(1)
        loads = 0
        for _ in range(20):
            try:
                status, _, body = request(s.port, "GET", "/api/cameras?token=" + s.token, {"Host": s.host})
                loads += status == 200 and b"cameras" in body
            except OSError:
                pass
        stop.set()
        attacker.join()
        print("owner's loads: %d of 20 while %d connections were closed and opened again" % (loads, churned[0]))
        assert loads >= 19
        assert churned[0] > 200  # the crowd did churn
    finally:
        stop.set()
        assert s.stop()[0] == 0


def server_side_open(server_port, client_port):
    """Whether the server's end of a connection is still open (Linux's
    /proc/net/tcp: state 01 is established), None when it is gone."""
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        local, remote, state = fields[1], fields[2], fields[3]
        if int(local.split(":")[1], 16) == server_port and int(remote.split(":")[1], 16) == client_port:
            return state == "01"
    return None


@pytest.mark.skipif(not os.path.exists("/proc/net/tcp"), reason="reads the connection's state from /proc/net/tcp")
def test_a_websocket_viewer_that_stops_reading_is_ended(server):
    ws = WebSocket(server, A, fps=120)
    assert ws.status == 101
    ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client_port = ws.sock.getsockname()[1]
    start = time.monotonic()
    # The socket buffers fill in a few seconds at 120 frames/s; then the
    # write stalls, and ends the viewer 1 s (the request timeout) later.
    while server_side_open(server.port, client_port) and time.monotonic() - start < 20:
        time.sleep(0.1)
    took = time.monotonic() - start
    print("the viewer that stopped reading was ended after %.1f s" % took)
    ws.close()
    assert took < 15


def test_token_file(tmp_path):
    path = tmp_path / "token"
    s = Server([A], "--token-file", str(path))
    try:
        assert s.url == "http://127.0.0.1:%d/" % s.port and s.token_line == "token in " + str(path)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        assert request(s.port, "GET", "/api/cameras?token=" + s.token, {"Host": s.host})[0] == 200
    finally:
        assert s.stop()[0] == 0
    # The same token at the next start.
    again = Server([A], "--token-file", str(path))
    try:
        assert again.token == s.token
    finally:
        assert again.stop()[0] == 0
    # A systemd credential, read only.
    credentials = tmp_path / "credentials"
    credentials.mkdir()
    (credentials / "ostrel-token").write_text("a" * 40 + "\n")
    os.chmod(credentials / "ostrel-token", 0o400)
    cred = Server([A], env={"CREDENTIALS_DIRECTORY": str(credentials)})
    try:
        assert cred.token == "a" * 40 and cred.url == "http://127.0.0.1:%d/" % cred.port
    finally:
        assert cred.stop()[0] == 0


@pytest.mark.parametrize("mode, text, message", [
    (0o644, "b" * 64, "others may read or change it"),
    (0o620, "b" * 64, "others may read or change it"),
    (0o600, "short", "no token"),
    (0o600, "", "no token"),
])
def test_token_file_refused(tmp_path, mode, text, message):
    path = tmp_path / "token"
    path.write_text(text)
    os.chmod(path, mode)
    env = dict(os.environ, OSTREL_VIRTUAL_CAMERAS=A, OSTREL_USB="0")
    result = subprocess.run([PROGRAM, "--no-sim", "serve", "--port", "0", "--token-file", str(path)],
                            capture_output=True, text=True, env=env, timeout=30)
    assert result.returncode == 5 and message in result.stderr, result.stderr
    assert result.stdout == ""


def test_health_without_a_token_and_naming_nothing(server):
    status, h, body = request(server.port, "GET", "/healthz", {"Host": server.host})
    assert status == 200 and h["content-type"] == "application/json"
    assert body.startswith(b'{"status":"ok"') and A.encode() not in body and server.token.encode() not in body
    # A server whose only camera another program (the fixture's server) holds.
    assert request(server.port, "GET", "/api/cameras/%s/files?token=%s" % (A, server.token),
                   {"Host": server.host})[0] == 200
    other = Server([A])
    try:
        def unhealthy():
            status, _, body = request(other.port, "GET", "/healthz", {"Host": other.host})
            return status == 503 and body
        body = wait_until(unhealthy)  # the listing sees the key held within a second
        assert body and b"no_camera_answers" in body and A.encode() not in body
    finally:
        assert other.stop()[0] == 0


def test_metrics_in_the_prometheus_format(server):
    parser = pytest.importorskip("prometheus_client.parser")
    key = urllib.parse.quote(A, safe="")
    # Some frames, a download, both status pages that carry readings, a refusal.
    ws = WebSocket(server, A, fps=60)
    assert ws.status == 101
    frames = [ws.message() for _ in range(5)]
    assert all(opcode == 2 for opcode, _ in frames)
    for what in ("status/0", "status/1", "files/3/movie"):
        assert request(server.port, "GET", "/api/cameras/%s/%s?token=%s" % (key, what, server.token),
                       {"Host": server.host})[0] == 200
    assert request(server.port, "GET", "/api/cameras", {"Host": server.host})[0] == 401

    assert request(server.port, "GET", "/metrics", {"Host": server.host})[0] == 401
    status, h, body = request(server.port, "GET", "/metrics",
                              {"Host": server.host, "Authorization": "Bearer " + server.token})
    assert status == 200 and h["content-type"].startswith("text/plain; version=0.0.4")
    samples = {}
    for family in parser.text_string_to_metric_families(body.decode()):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    ws.close()

    def camera(name, **labels):
        return samples[(name, tuple(sorted(dict(key=A, **labels).items())))]
    assert camera("ostrel_camera_frames_grabbed_total") >= 5
    assert camera("ostrel_camera_frames_sent_total") >= 5
    assert camera("ostrel_camera_bytes_sent_total") >= sum(len(p) for _, p in frames)
    assert camera("ostrel_camera_downloads_total") >= 1
    assert camera("ostrel_camera_grab_failures_total") == 0
    assert camera("ostrel_camera_viewers") == 1
    assert camera("ostrel_camera_state", state="open") == 1 and camera("ostrel_camera_state", state="held") == 0
    assert 0 <= camera("ostrel_camera_battery_percent") <= 100
    assert camera("ostrel_camera_card_free_bytes") > 0
    assert samples[("ostrel_connections", (("kind", "authenticated"),))] >= 1
    assert samples[("ostrel_requests_refused_total", (("reason", "unauthorized"),))] >= 2
