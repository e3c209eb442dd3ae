"""`ostrel serve` under a service manager, without one running: sockets
handed over as systemd-socket-activate hands them, readiness and stopping on
a notify socket of the test's own, log lines for the journal, and the
settings file."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

import pytest

from serve_support import PROGRAM, request, serial

CAMERA = serial(40)


def environment(**extra):
    env = dict(os.environ)
    for name in ("LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "NOTIFY_SOCKET", "JOURNAL_STREAM"):
        env.pop(name, None)
    env.update(OSTREL_VIRTUAL_CAMERAS=CAMERA, OSTREL_USB="0")
    env.update(extra)
    return env


def free_port():
    """A port free on 127.0.0.1 and ::1 at the time of asking."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s4:
            s4.bind(("127.0.0.1", 0))
            port = s4.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
                    s6.bind(("::1", port))
                    return port
            except OSError:
                continue
    raise RuntimeError("no port free on both loopback addresses")


def started(process):
    """The port and token of a server's first two lines: the address, then
    "token TOKEN"."""
    url = process.stdout.readline().strip()
    if not url:
        return None, None
    word, _, token = process.stdout.readline().strip().partition(" ")
    assert word == "token", (url, word, token)
    return urllib.parse.urlsplit(url).port, token


def stop(process, timeout=10):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise


@pytest.fixture
def folder():
    path = tempfile.mkdtemp(prefix="ostrel-service-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


# ------------------------------------------------------- socket activation

@pytest.mark.skipif(shutil.which("systemd-socket-activate") is None, reason="no systemd-socket-activate")
def test_sockets_handed_over_are_served_on_both_families():
    port = free_port()
    process = subprocess.Popen(
        ["systemd-socket-activate", "-l", "127.0.0.1:%d" % port, "-l", "[::1]:%d" % port,
         "-E", "OSTREL_VIRTUAL_CAMERAS", "-E", "OSTREL_USB",
         PROGRAM, "--no-sim", "serve", "--port", "1"],  # --port is the sockets' business now
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment(), text=True)
    try:
        # systemd-socket-activate starts the program at the first connection.
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        seen, token = started(process)
        assert seen == port
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            host = address if family == socket.AF_INET else "[::1]"
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect((address, port))
                s.sendall(b"GET /api/cameras?token=%s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                          % (token.encode(), host.encode(), port))
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            assert answer.startswith(b"HTTP/1.1 200"), (address, answer[:200])
            assert CAMERA.encode() in answer
    finally:
        code = stop(process)
        err = process.stderr.read()
    assert code == 0, err
    assert "(sockets of the service manager)" in err, err


@pytest.mark.parametrize("handed, message", [
    ("file", "descriptor 3 of the 1 handed over is not a listening stream socket"),
    ("count", "LISTEN_FDS is not a number of sockets"),
])
def test_a_broken_handover_stops_the_server(folder, handed, message):
    # fd 3 a plain file, or a count that is no number: refused, nothing served.
    count = "1" if handed == "file" else "1x"
    script = 'exec 3<"$1"; LISTEN_PID=$$ LISTEN_FDS=%s exec "$2" --no-sim serve --port 0' % count
    path = os.path.join(folder, "not-a-socket")
    open(path, "w").close()
    result = subprocess.run(["sh", "-c", script, "sh", path, PROGRAM], capture_output=True, text=True,
                            env=environment(), timeout=20)
    assert result.returncode == 5, result
    assert message in result.stderr, result.stderr
    assert result.stdout == ""


def test_a_handover_for_another_process_is_left_alone():
    # LISTEN_PID of another process: the variables are not this server's,
    # which binds its own sockets as usual.
    process = subprocess.Popen([PROGRAM, "--no-sim", "serve", "--port", "0"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True,
                               env=environment(LISTEN_PID="1", LISTEN_FDS="2"))
    try:
        port, token = started(process)
        status, _, _ = request(port, "GET", "/api/cameras?token=" + token, {"Host": "127.0.0.1:%d" % port})
        assert status == 200
    finally:
        assert stop(process) == 0


# --------------------------------------------------------------- readiness

@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_ready_once_the_sockets_answer_and_stopping_on_stop(folder, abstract):
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if abstract:
        name = "\0ostrel-test-notify-%d" % os.getpid()
        notify.bind(name)
        address = "@" + name[1:]
    else:
        address = os.path.join(folder, "notify")
        notify.bind(address)
    notify.settimeout(20)
    process = subprocess.Popen([PROGRAM, "--no-sim", "serve", "--port", "0"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=environment(NOTIFY_SOCKET=address))
    try:
        assert notify.recv(4096) == b"READY=1"
        # The address was printed before; at READY a request is answered.
        port, token = started(process)
        status, _, _ = request(port, "GET", "/api/cameras?token=" + token, {"Host": "127.0.0.1:%d" % port})
        assert status == 200
        process.send_signal(signal.SIGTERM)
        assert notify.recv(4096) == b"STOPPING=1"
        assert process.wait(10) == 0
    finally:
        stop(process)
        notify.close()


# ----------------------------------------------------------------- journal

@pytest.mark.parametrize("journal", [True, False], ids=["journal", "file"])
def test_log_lines_carry_priorities_only_for_the_journal(folder, journal):
    log = os.path.join(folder, "stderr")
    with open(log, "w") as err:
        st = os.fstat(err.fileno())
        # JOURNAL_STREAM names the stream the journal gave; another file's is not it.
        stream = "%d:%d" % (st.st_dev, st.st_ino if journal else st.st_ino + 1)
        process = subprocess.Popen([PROGRAM, "--no-sim", "serve", "--port", "0"], stdout=subprocess.PIPE,
                                   stderr=err, text=True, env=environment(JOURNAL_STREAM=stream))
        try:
            port, token = started(process)
            key = urllib.parse.quote(CAMERA, safe="")
            status, _, _ = request(port, "GET", "/api/cameras/%s/info?token=%s" % (key, token),
                                   {"Host": "127.0.0.1:%d" % port})
            assert status == 200
            for _ in range(3):
                status, _, _ = request(port, "GET", "/api/cameras", {"Host": "127.0.0.1:%d" % port})
                assert status == 401
        finally:
            assert stop(process) == 0
    with open(log) as f:
        lines = f.read().splitlines()
    prefix = ("<5>", "<6>") if journal else ("",)

    def line(level, text):
        return (prefix[level] if journal else "") + "ostrel serve: " + text

    assert lines[0].startswith(line(0, "started, listening on 127.0.0.1:%d" % port)), lines
    assert line(1, "camera %s opened" % CAMERA) in lines, lines
    assert line(1, "camera %s closed" % CAMERA) in lines, lines
    assert line(0, "stopping") in lines, lines
    # The requests without a credential, counted into one line at the stop.
    refused = [l for l in lines if "refused" in l]
    assert len(refused) == 1 and refused[0].startswith(line(0, "refused 3 requests since the last count: 3 ")), lines
    if not journal:
        assert not any(l.startswith("<") for l in lines), lines


# ------------------------------------------------------------ settings file

def run_with(folder, text, *args):
    path = os.path.join(folder, "serve.conf")
    with open(path, "w") as f:
        f.write(text)
    process = subprocess.Popen([PROGRAM, "--no-sim", "serve", "--config", path, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=environment())
    port, _ = started(process)
    if port is None:
        return process.wait(10), process.stderr.read(), None
    stop(process)
    return 0, process.stderr.read(), port


def test_settings_come_from_the_file_and_the_command_line_wins(folder):
    port = free_port()
    text = "# the service's settings\n\n  port = %d  \ncamera-idle=5\n" % port
    code, err, seen = run_with(folder, text)
    assert (code, seen) == (0, port), err
    code, err, seen = run_with(folder, text, "--port", "0")
    assert code == 0 and seen not in (None, port), err
    code, err, seen = run_with(folder, text, "--port=0")
    assert code == 0 and seen not in (None, port), err


@pytest.mark.parametrize("text, line, words", [
    ("port = 0\nthis is not a setting\n", 2, "not a setting"),
    ("\n\n# fine\nport = 99999\n", 4, "--port needs a number"),
    ("port = 0\nporty = 1\n", 2, "unknown option --porty"),
    ("PORT = 0\n", 1, "not a setting"),
    ("= 0\n", 1, "not a setting"),
    ("port\n", 1, "--port needs a value"),
    ("port = 0\nhelp\n", 2, "unknown option --help"),
    ("config = /etc/passwd\n", 1, "config is no setting"),
    ("port = 0\nbind = 127.0.0.1\x01\n", 2, "a control character"),
], ids=["words", "bad-port", "unknown", "upper-case", "no-name", "no-value", "help", "config", "control"])
def test_a_bad_line_is_a_usage_error_that_names_it(folder, text, line, words):
    code, err, seen = run_with(folder, text, "--port", "0")
    assert (code, seen) == (2, None), err
    assert os.path.join(folder, "serve.conf") + ":%d: " % line in err, err
    assert words in err, err


def test_a_missing_or_huge_file_is_a_usage_error(folder):
    result = subprocess.run([PROGRAM, "--no-sim", "serve", "--config", os.path.join(folder, "none")],
                            capture_output=True, text=True, env=environment(), timeout=20)
    assert result.returncode == 2 and "none: No such file or directory" in result.stderr, result
    code, err, _ = run_with(folder, "# padding\n" * 7000)
    assert code == 2 and "larger than 64 KiB" in err, err
