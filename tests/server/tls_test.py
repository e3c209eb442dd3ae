"""`ostrel serve` over TLS (--tls-cert, --tls-key) with a self-signed
certificate made here: the API through curl --cacert, live view over
WebSocket and MJPEG, plain HTTP and TLS 1.1 turned away; and the rule that
a --bind beyond loopback needs TLS or --insecure."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile

import pytest

import serve_support
from serve_support import PROGRAM, Server, read_head, serial

CAMERA = serial(60)

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl program")


@pytest.fixture(scope="module")
def pki():
    """A self-signed certificate for 127.0.0.1 and its key (mode 0600)."""
    folder = tempfile.mkdtemp(prefix="ostrel-tls-")
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], check=True, capture_output=True)
    os.chmod(key, 0o600)
    yield folder, cert, key
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def server(pki, monkeypatch):
    _, cert, key = pki
    s = Server([CAMERA], "--tls-cert", cert, "--tls-key", key)
    context = ssl.create_default_context(cafile=cert)

    # The helpers' connections, through TLS to the server's certificate.
    def connect(port, timeout=10):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        return context.wrap_socket(raw, server_hostname="127.0.0.1")

    monkeypatch.setattr(serve_support, "connect", connect)
    yield s
    code, err = s.stop()
    assert code == 0, err


def test_the_address_is_https_and_curl_with_the_certificate_gets_the_api(server, pki):
    assert server.url.startswith("https://127.0.0.1:%d/?ticket=" % server.port)
    _, cert, _ = pki
    result = subprocess.run(["curl", "-sS", "--cacert", cert, "-H", "Authorization: Bearer " + server.token,
                             "https://127.0.0.1:%d/api/cameras" % server.port], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr
    assert CAMERA in result.stdout
    # Without the certificate curl does not trust the server.
    result = subprocess.run(["curl", "-sS", "https://127.0.0.1:%d/api/cameras" % server.port],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode != 0


def test_live_view_over_websocket_and_mjpeg(server):
    ws = serve_support.WebSocket(server, CAMERA, origin="https://" + server.host)
    try:
        assert ws.status == 101
        opcode, payload = ws.message()
        while opcode != 2:
            opcode, payload = ws.message()
        assert payload[:2] == b"\xff\xd8"
    finally:
        ws.close()
    # The page's own origin over TLS is https: an http one is another site.
    ws = serve_support.WebSocket(server, CAMERA, origin="http://" + server.host)
    assert ws.status == 403
    ws.close()

    with serve_support.connect(server.port) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                   % (server.path(server.camera(CAMERA, "live.mjpg")), server.host)).encode())
        status, headers, rest = read_head(s)
        assert status == 200 and headers["content-type"].startswith("multipart/x-mixed-replace")
        while b"\xff\xd8" not in rest:
            chunk = s.recv(65536)
            assert chunk, "the stream ended before a frame"
            rest += chunk


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # TLS 1.1, asked for on purpose
def test_plain_http_and_old_tls_get_nothing(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % server.host.encode())
        answer = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except ConnectionResetError:
            pass
    assert not answer.startswith(b"HTTP/"), answer[:100]
    old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    old.check_hostname = False
    old.verify_mode = ssl.CERT_NONE
    old.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
    old.maximum_version = ssl.TLSVersion.TLSv1_1
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
        with pytest.raises((ssl.SSLError, ConnectionResetError)):
            old.wrap_socket(raw).do_handshake()


def run(*args):
    env = dict(os.environ, OSTREL_VIRTUAL_CAMERAS=CAMERA, OSTREL_USB="0")
    return subprocess.run([PROGRAM, "--no-sim", "serve", "--port", "0", *args], capture_output=True, text=True,
                          env=env, timeout=30)


@pytest.mark.parametrize("args, code, words", [
    (["--bind", "0.0.0.0"], 2, "beyond this machine's loopback: give --tls-cert FILE and --tls-key FILE, or --insecure"),
    (["--bind", "::"], 2, "give --tls-cert FILE and --tls-key FILE"),
    (["--tls-cert", "CERT"], 2, "--tls-cert and --tls-key go together"),
    (["--tls-cert", "CERT", "--tls-key", "CERT"], 5, "--tls-key"),
    (["--tls-cert", "KEY", "--tls-key", "KEY"], 5, "--tls-cert"),
    (["--tls-cert", "CERT", "--tls-key", "OPENKEY"], 5, "may be read by every user"),
], ids=["any-v4", "any-v6", "cert-alone", "cert-as-key", "key-as-cert", "open-key"])
def test_refused_set_ups(pki, args, code, words):
    folder, cert, key = pki
    open_key = os.path.join(folder, "open-key.pem")
    shutil.copy(key, open_key)
    os.chmod(open_key, 0o644)
    args = [{"CERT": cert, "KEY": key, "OPENKEY": open_key}.get(a, a) for a in args]
    result = run(*args)
    assert result.returncode == code, result
    assert words in result.stderr, result.stderr
    assert "token" not in result.stdout


def test_insecure_serves_beyond_loopback_with_a_warning():
    env = dict(os.environ, OSTREL_VIRTUAL_CAMERAS=CAMERA, OSTREL_USB="0")
    process = subprocess.Popen([PROGRAM, "--no-sim", "serve", "--port", "0", "--bind", "0.0.0.0", "--insecure"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert process.stdout.readline().startswith("http://0.0.0.0:")
    finally:
        process.terminate()
        assert process.wait(10) == 0
    assert "warning: --insecure: listening on 0.0.0.0 without TLS" in process.stderr.read()
