#!/usr/bin/env python3
"""Live view of `ostrel serve` on the virtual camera, measured from outside.

For 1, 4 and 20 viewers of one camera (multipart streams, each capped at
--fps), and for one viewer without a useful cap: the frames per second each
viewer gets and the camera's grabber makes, the time from a frame leaving the
camera (the kit handing it over: the part's X-Frame-Grabbed-Us, on the
machine's monotonic clock) to its last byte read by the viewer (median and
99th percentile), the server's CPU (its own and its camera thread's, the
virtual camera's JPEG encoding included) and its resident memory.

    bench/bench_serve.py --program build/default/bin/ostrel [--seconds 5] [--json]

The viewers are one thread reading every socket as soon as it has bytes, so
the latency holds the reader's own delay too: an upper bound.
"""

import argparse
import json
import os
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def memory_kib(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0])
    return values


class Viewer:
    def __init__(self, port, host, target):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, host)).encode())
        self.sock.setblocking(False)
        self.buffer = b""
        self.headed = False
        self.part = None  # (headers, length) of the part being read
        self.frames = []  # (sequence, grabbed_us, received_us)

    def feed(self, data, now_us):
        self.buffer += data
        while True:
            if not self.headed:
                end = self.buffer.find(b"\r\n\r\n")
                if end < 0:
                    return
                status = self.buffer[:end].split(b"\r\n")[0]
                if b" 200 " not in status:
                    raise RuntimeError("live view refused: %r" % status)
                self.buffer = self.buffer[end + 4:]
                self.headed = True
            if self.part is None:
                end = self.buffer.find(b"\r\n\r\n")
                if end < 0:
                    return
                lines = self.buffer[:end].decode("latin-1").split("\r\n")
                headers = dict((k.strip().lower(), v.strip()) for k, v in (l.split(":", 1) for l in lines[1:]))
                self.part = (headers, int(headers["content-length"]))
                self.buffer = self.buffer[end + 4:]
            headers, length = self.part
            if len(self.buffer) < length + 2:
                return
            self.buffer = self.buffer[length + 2:]
            self.frames.append((int(headers["x-frame-sequence"]), int(headers["x-frame-grabbed-us"]), now_us))
            self.part = None


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def run(server, key, viewers, fps, seconds, warmup=0.5):
    target = server["path"] + "/api/cameras/%s/live.mjpg?fps=%d&token=%s" % (key, fps, server["token"])
    clients = [Viewer(server["port"], server["host"], target) for _ in range(viewers)]
    selector = selectors.DefaultSelector()
    for c in clients:
        selector.register(c.sock, selectors.EVENT_READ, c)
    start = time.monotonic()
    measuring = None
    cpu_start = None
    while True:
        now = time.monotonic()
        if measuring is None and now - start >= warmup:
            measuring = now
            cpu_start = cpu_seconds(server["pid"])
            for c in clients:
                c.frames.clear()
        if measuring is not None and now - measuring >= seconds:
            break
        for k, _ in selector.select(timeout=0.05):
            data = k.fileobj.recv(1 << 20)
            if not data:
                raise RuntimeError("a live view ended")
            k.data.feed(data, time.monotonic_ns() // 1000)
    wall = time.monotonic() - measuring
    cpu = cpu_seconds(server["pid"]) - cpu_start
    mem = memory_kib(server["pid"])
    for c in clients:
        selector.unregister(c.sock)
        c.sock.close()
    latencies = [(r - g) / 1000.0 for c in clients for (_, g, r) in c.frames]
    sequences = [s for c in clients for (s, _, _) in c.frames]
    grabbed = (max(sequences) - min(sequences) + 1) if sequences else 0
    return {
        "viewers": viewers,
        "fps_cap": fps,
        "seconds": round(wall, 3),
        "fps_per_viewer": round(statistics.mean(len(c.frames) for c in clients) / wall, 2),
        "fps_delivered": round(sum(len(c.frames) for c in clients) / wall, 1),
        "fps_grabbed": round(grabbed / wall, 2),
        "latency_ms_median": round(statistics.median(latencies), 3) if latencies else None,
        "latency_ms_p99": round(percentile(latencies, 99), 3) if latencies else None,
        "cpu_percent": round(100.0 * cpu / wall, 2),
        "rss_kib": mem.get("VmRSS"),
        "peak_rss_kib": mem.get("VmHWM"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default="build/default/bin/ostrel")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--json", action="store_true", help="one JSON document instead of the table")
    args = parser.parse_args()

    key = "BENCHSERVE%06d" % (os.getpid() % 1000000)
    env = dict(os.environ, OSTREL_VIRTUAL_CAMERAS=key, OSTREL_USB="0")
    process = subprocess.Popen([args.program, "--no-sim", "serve", "--port", "0", "--key", key],
                               stdout=subprocess.PIPE, env=env, text=True)
    try:
        url = urllib.parse.urlsplit(process.stdout.readline().strip())
        # The second line is "token TOKEN" (the address carries a one-time ticket).
        word, _, token = process.stdout.readline().strip().partition(" ")
        if word != "token":
            raise RuntimeError("serve printed no token line")
        server = {"pid": process.pid, "port": url.port, "host": "127.0.0.1:%d" % url.port, "path": "",
                  "token": token}
        idle = memory_kib(process.pid)
        rows = [run(server, key, n, args.fps, args.seconds) for n in (1, 4, 20)]
        rows.append(run(server, key, 1, 120, args.seconds))
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(10)
    one, twenty = rows[0], rows[2]
    summary = {
        "idle_rss_kib": idle.get("VmRSS"),
        "cpu_percent_per_viewer_beyond_the_first": round((twenty["cpu_percent"] - one["cpu_percent"]) / 19, 3),
        "runs": rows,
    }
    if args.json:
        json.dump(summary, sys.stdout, indent=1)
        print()
        return
    print("%7s %4s %9s %10s %9s %12s %9s %7s %9s" % ("viewers", "cap", "fps/view", "delivered", "grabbed",
                                                    "lat.med ms", "p99 ms", "cpu %", "rss KiB"))
    for r in rows:
        print("%7d %4d %9.2f %10.1f %9.2f %12.3f %9.3f %7.2f %9d" % (
            r["viewers"], r["fps_cap"], r["fps_per_viewer"], r["fps_delivered"], r["fps_grabbed"],
            r["latency_ms_median"], r["latency_ms_p99"], r["cpu_percent"], r["rss_kib"]))
    print("idle RSS %d KiB; CPU per viewer beyond the first (20 vs 1 at %d frames/s): %.3f %% of a core" % (
        summary["idle_rss_kib"], args.fps, summary["cpu_percent_per_viewer_beyond_the_first"]))


if __name__ == "__main__":
    main()
