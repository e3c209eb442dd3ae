"""Starting `ostrel serve` against virtual cameras, and the small clients the
tests talk to it with: HTTP over a plain socket (so that a test can send
what no library would), multipart live view and WebSocket."""

import base64
import hashlib
import json
import os
import signal
import socket
import struct
import subprocess
import time
import urllib.parse

PROGRAM = os.environ.get("OSTREL_PROGRAM", "ostrel")
# Serials of this build's tests: a device key is a lock across processes, so
# builds that test at the same time use serials of their own.
SERIAL_BASE = os.environ.get("OSTREL_SERVE_SERIALS", "SERVETEST").upper()


def serial(n):
    """The n-th test camera's serial (and so its key)."""
    return (SERIAL_BASE + "X" * 16)[:20] + "%04d" % n


class Server:
    """One `ostrel serve --port 0` process, stopped with SIGTERM."""

    def __init__(self, cameras, *args, env=None):
        environment = dict(os.environ)
        environment["OSTREL_VIRTUAL_CAMERAS"] = ",".join(cameras)
        environment["OSTREL_USB"] = "0"
        environment.update(env or {})
        self.cameras = list(cameras)
        self.process = subprocess.Popen(
            [PROGRAM, "--no-sim", "serve", "--port", "0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url:
            self.process.wait(10)
            raise RuntimeError("serve printed no address: " + self.process.stderr.read())
        parts = urllib.parse.urlsplit(self.url)
        self.port = parts.port
        # The second line: the token, or the file that holds it.
        self.token_line = self.process.stdout.readline().strip()
        word, _, rest = self.token_line.partition(" ")
        assert word == "token", self.token_line
        if rest.startswith("in "):
            with open(rest[3:]) as f:
                self.token = f.readline().strip()
        else:
            self.token = rest
        self.host = "127.0.0.1:%d" % self.port

    def stop(self, timeout=10):
        """SIGTERM, then the exit status and what it wrote on stderr."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        return code, self.process.stderr.read()

    def path(self, path, token=True, **query):
        if token:
            query["token"] = self.token
        q = urllib.parse.urlencode(query)
        return path + ("?" + q if q else "")

    def request(self, method, path, headers=None, body=b"", token=True, **query):
        return request(self.port, method, self.path(path, token, **query),
                       {"Host": self.host, **(headers or {})}, body)

    def get_json(self, path, **query):
        status, headers, body = self.request("GET", path, **query)
        return status, headers, json.loads(body) if body else None

    def camera(self, key, what):
        return "/api/cameras/%s/%s" % (urllib.parse.quote(key, safe=""), what)


def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def read_head(sock):
    """Reads an HTTP answer's status line and headers."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the header ended: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    return status, headers, rest


def read_exactly(sock, n, rest=b""):
    data = rest
    while len(data) < n:
        chunk = sock.recv(min(1 << 20, n - len(data)))
        if not chunk:
            break
        data += chunk
    return data


def request(port, method, target, headers, body=b""):
    """One request on a fresh connection: (status, headers, body)."""
    with connect(port) as s:
        lines = ["%s %s HTTP/1.1" % (method, target)]
        lines += ["%s: %s" % kv for kv in headers.items() if kv[1] is not None]
        if body:
            lines.append("Content-Length: %d" % len(body))
        lines.append("Connection: close")
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        status, h, rest = read_head(s)
        length = int(h.get("content-length", "0"))
        return status, h, read_exactly(s, length, rest)


class MjpegReader:
    """A multipart live-view stream, part by part."""

    def __init__(self, server, key, fps=None, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", server.port))
        query = {"fps": fps} if fps else {}
        target = server.path(server.camera(key, "live.mjpg"), **query)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, server.host)).encode())
        self.started = False
        self.buffer = b""
        self.status = None
        self.headers = None

    def head(self):
        self.status, self.headers, self.buffer = read_head(self.sock)
        return self.status

    def frame(self):
        """The next part: (its headers, the JPEG), or None at the stream's end."""
        if self.status is None:
            self.head()
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if lines[0] != "--ostrelframe":
            return None
        headers = dict((k.strip().lower(), v.strip()) for k, v in (l.split(":", 1) for l in lines[1:]))
        n = int(headers["content-length"])
        data = read_exactly(self.sock, n + 2, self.buffer)
        self.buffer = data[n + 2:]
        return headers, data[:n]

    def close(self):
        self.sock.close()


class WebSocket:
    """The client side of a WebSocket, enough for the live view."""

    def __init__(self, server, key, origin="default", fps=None, token=True):
        self.sock = connect(server.port)
        nonce = base64.b64encode(os.urandom(16)).decode()
        query = {"fps": fps} if fps else {}
        target = server.path(server.camera(key, "live"), token, **query)
        headers = {"Host": server.host, "Upgrade": "websocket", "Connection": "Upgrade",
                   "Sec-WebSocket-Key": nonce, "Sec-WebSocket-Version": "13",
                   "Origin": "http://" + server.host if origin == "default" else origin}
        text = "GET %s HTTP/1.1\r\n" % target
        text += "".join("%s: %s\r\n" % kv for kv in headers.items() if kv[1] is not None)
        self.sock.sendall((text + "\r\n").encode())
        self.status, self.headers, self.buffer = read_head(self.sock)
        if self.status == 101:
            accept = base64.b64encode(hashlib.sha1(
                (nonce + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            assert self.headers["sec-websocket-accept"] == accept

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def message(self):
        """(opcode, payload) of the next whole message: 1 text, 2 binary, 8 close."""
        opcode, payload = None, b""
        while True:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read(8))[0]
            if opcode is None or first & 0x0F:
                opcode = first & 0x0F
            payload += self._read(length)
            if first & 0x80:
                return opcode, payload

    def close(self):
        self.sock.close()


def wait_until(predicate, timeout=5.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def run_cli(*args, cameras, check=True):
    """The program's own command on the virtual cameras given."""
    env = dict(os.environ, OSTREL_VIRTUAL_CAMERAS=",".join(cameras), OSTREL_USB="0")
    result = subprocess.run([PROGRAM, "--no-sim", *args], capture_output=True, env=env, timeout=60)
    if check:
        assert result.returncode == 0, result.stderr.decode()
    return result


def frames_served(server, key):
    """The virtual camera's own count of the view frames it sent (status page 0)."""
    status, _, doc = server.get_json(server.camera(key, "status/0"))
    assert status == 200, doc
    return int(next(f["value"] for f in doc["fields"] if f["name"] == "view frames served"))


def chromium(profile, window="1800,1100"):
    """A headless Chromium (Debian's, through chromedriver) with its own
    profile folder; None when it or selenium is not installed."""
    import shutil
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    binary = shutil.which("chromium") or "/usr/bin/chromium"
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not (os.path.exists(binary) and os.path.exists(driver)):
        return None
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=" + window,
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


class EventReader:
    """A Server-Sent Events stream of one camera, event by event."""

    def __init__(self, server, key, last_id=None, timeout=10):
        self.sock = connect(server.port, timeout)
        headers = "Host: %s\r\n" % server.host
        if last_id is not None:
            headers += "Last-Event-ID: %s\r\n" % last_id
        target = server.path(server.camera(key, "events"))
        self.sock.sendall(("GET %s HTTP/1.1\r\n%s\r\n" % (target, headers)).encode())
        self.status, self.headers, self.buffer = read_head(self.sock)
        if self.status != 200:
            self.body = read_exactly(self.sock, int(self.headers.get("content-length", "0")), self.buffer)

    def event(self):
        """The next event as (id or None, type, data parsed), skipping
        comments and the retry hint; None at the stream's end."""
        while True:
            while b"\n\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return None
                self.buffer += chunk
            block, self.buffer = self.buffer.split(b"\n\n", 1)
            fields = {}
            for line in block.decode().split("\n"):
                if not line or line.startswith(":"):
                    continue
                name, _, value = line.partition(":")
                fields[name] = value[1:] if value.startswith(" ") else value
            if "data" not in fields:
                continue
            return (int(fields["id"]) if "id" in fields else None, fields.get("event", "message"),
                    json.loads(fields["data"]))

    def close(self):
        self.sock.close()
