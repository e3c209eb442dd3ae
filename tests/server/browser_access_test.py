"""What a real browser (headless Chromium) keeps of `ostrel serve` and
where it sends it: the session cookie reaches no other server on the
machine, and nothing in the browser's history opens the cameras."""

import http.server
import os
import shutil
import sqlite3
import tempfile
import threading
import time
import urllib.parse

import pytest

from serve_support import Server, chromium, request, serial

A = serial(41)


class Recorder(http.server.BaseHTTPRequestHandler):
    """Another local server, on another port: its page tries the paths a
    page of ours would use, and it notes every Cookie header it gets."""
    cookies = []

    def do_GET(self):  # noqa: N802 (the base class's name)
        Recorder.cookies.append(self.headers.get("Cookie", ""))
        key = urllib.parse.quote(A, safe="")
        body = ("<!doctype html><title>other</title>"
                "<img src='/api/cameras/%s/live.mjpg'><img src='/s/'><img src='/'>"
                "<script>fetch('/api/cameras', {credentials: 'include'})</script>" % key).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture()
def setting():
    profile = tempfile.mkdtemp(prefix="ostrel-serve-chromium-")
    browser = chromium(profile)
    if browser is None:
        shutil.rmtree(profile, ignore_errors=True)
        pytest.skip("no chromium, chromedriver or selenium (tools/deps.sh --test installs them)")
    server = Server([A])
    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    yield server, other, browser, profile
    other.shutdown()
    try:
        browser.quit()
    except Exception:
        pass
    server.stop()
    shutil.rmtree(profile, ignore_errors=True)


def wait(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def test_the_session_reaches_no_other_port_and_history_opens_nothing(setting):
    server, other, browser, profile = setting
    browser.get(server.url)
    assert wait(lambda: "/s/" in browser.current_url)
    assert wait(lambda: "camera" in browser.page_source and A in browser.page_source)
    session = [c["value"] for c in browser.get_cookies()]
    assert session and all(server.token not in v for v in session)

    # A page of another server on this machine, and the paths it tries.
    Recorder.cookies.clear()
    browser.get("http://127.0.0.1:%d/" % other.server_address[1])
    assert wait(lambda: len(Recorder.cookies) >= 4)
    time.sleep(0.5)
    for sent in Recorder.cookies:
        assert not any(v in sent for v in session), sent
        assert server.token not in sent

    # Whatever the history database kept of our server, asked again by a
    # client with no cookie, opens nothing and hands out no session.
    browser.quit()
    history = os.path.join(profile, "Default", "History")
    assert wait(lambda: os.path.exists(history))
    db = sqlite3.connect("file:%s?mode=ro" % history, uri=True)
    urls = [row[0] for row in db.execute("SELECT url FROM urls")]
    db.close()
    ours = [u for u in urls if urllib.parse.urlsplit(u).port == server.port]
    assert ours, urls  # the history did keep our addresses
    for url in ours:
        parts = urllib.parse.urlsplit(url)
        target = parts.path + ("?" + parts.query if parts.query else "")
        status, headers, body = request(server.port, "GET", target, {"Host": server.host})
        assert "set-cookie" not in headers, url
        assert b"<title>ostrel serve</title>" not in body and A.encode() not in body, url
