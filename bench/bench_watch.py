#!/usr/bin/env python3
"""`ostrel watch --download` against the virtual camera's own shutter.

The virtual camera takes a picture at every multiple of its shutter period
(OSTREL_VIRTUAL_CAMERA_SHUTTER) from the moment it was made, so the k-th
picture is due at t0 + n*P. Each ObjectAdded line of `watch --json` carries
the time it was printed, and each `downloaded` line the time the file was
complete on disk (printed once it was renamed into place). With t0 unknown to this process, the
phase of each event line, t - n*P, is t0 plus that event's latency; the
smallest phase stands for t0 (the latency of the quickest event, a few
microseconds of waking up and printing, is counted as zero). So:

  event latency    = phase of the ObjectAdded line - smallest phase
  capture to disk  = time of its downloaded line - (n*P + smallest phase)

Both include what the camera does to make the picture before it raises the
event. Run by hand:

    bench/bench_watch.py --program build/default/bin/ostrel [--seconds 20] [--period 250]
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--period", type=int, default=250, help="shutter period, ms")
    parser.add_argument("--json", action="store_true", help="the figures as one JSON document")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="ostrel-bench-watch-")
    try:
        serial = "OSTRELBENCHW%04d" % (os.getpid() % 10000)
        env = dict(os.environ)
        env.update({
            "OSTREL_VIRTUAL_CAMERA_STATE": os.path.join(work, "state"),
            "OSTREL_VIRTUAL_CAMERA_SHUTTER": "%s:%d" % (serial, args.period),
            "OSTREL_USB": "0",
        })
        os.mkdir(os.path.join(work, "state"))
        downloads = os.path.join(work, "downloads")
        # The card's files first (not timed), then the pictures the shutter takes.
        child = subprocess.Popen([args.program, "--sim-serial", serial, "-q", "--json", "watch", "--download",
                                  downloads], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(args.seconds)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        if child.returncode != 0:
            sys.stderr.write(err)
            return 1
        added = {}
        complete = {}
        for line in out.splitlines():
            doc = json.loads(line)
            if doc.get("event") == "ObjectAdded":
                added[doc["parameters"][0]] = doc["time"]
            elif "downloaded" in doc:
                complete[doc["downloaded"]["handle"]] = (doc["downloaded"], doc["time"])
        handles = sorted(added)
        if len(handles) < 2:
            sys.stderr.write("too few pictures: %d\n" % len(handles))
            return 1
        period = args.period / 1000.0
        first = added[handles[0]]
        phases = {}
        for h in handles:
            n = round((added[h] - first) / period)
            phases[h] = (added[h] - n * period, n)
        origin = min(p for p, _ in phases.values())
        latency = [(phases[h][0] - origin) * 1000.0 for h in handles]
        # The download's end: its line comes right after the rename.
        to_disk = []
        for h in handles:
            if h not in complete:
                continue
            done = complete[h][1]  # printed once the file was renamed into place
            to_disk.append((done - (phases[h][1] * period + origin)) * 1000.0)
        figures = {
            "pictures": len(handles),
            "period_ms": args.period,
            "event_latency_ms": {"median": statistics.median(latency), "p99": percentile(latency, 99),
                                 "max": max(latency)},
            "capture_to_disk_ms": {"median": statistics.median(to_disk), "p99": percentile(to_disk, 99),
                                   "max": max(to_disk)} if to_disk else None,
            "picture_bytes": statistics.median(complete[h][0]["size"] for h in handles if h in complete)
            if to_disk else 0,
        }
        if args.json:
            print(json.dumps(figures))
        else:
            print("%d pictures, one every %d ms" % (len(handles), args.period))
            e = figures["event_latency_ms"]
            print("  event latency, camera to watch's line: median %.3f ms, p99 %.3f ms, max %.3f ms"
                  % (e["median"], e["p99"], e["max"]))
            if to_disk:
                d = figures["capture_to_disk_ms"]
                print("  capture to the file complete on disk:  median %.3f ms, p99 %.3f ms, max %.3f ms "
                      "(pictures of %d bytes)" % (d["median"], d["p99"], d["max"], figures["picture_bytes"]))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
