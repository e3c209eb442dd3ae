#!/usr/bin/env python3
"""`ostrel watch --download` against the virtual camera's own shutter.

The virtual camera takes a picture at every multiple of its shutter period
(OSTREL_VIRTUAL_CAMERA_SHUTTER) from the moment it was made, each with the
next object handle, so the picture with handle first + n was taken at
t0 + n*P. Each ObjectAdded line of `watch --json` carries
the time it was printed, and each `downloaded` line the time the file was
complete on disk (printed once it was renamed into place). With t0 unknown to this process, the
phase of each event line, t - n*P, is t0 plus that event's latency; the
smallest phase stands for t0 (the latency of the quickest event is counted
as zero: with events, a few microseconds of waking up and printing; where
the program polls, the picture taken just before a poll). So:

  event latency    = phase of the ObjectAdded line - smallest phase
                     (after the phases' linear trend over the run is taken
                     out: the wall clock may run at another rate than the
                     camera's monotonic one)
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
import threading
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
    parser.add_argument("--period", type=int, default=170, help="shutter period, ms")
    parser.add_argument("--json", action="store_true", help="the figures as one JSON document")
    parser.add_argument("--pictures", type=int, default=2,
                        help="run past --seconds (a minute more at most) until this many pictures were announced")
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
        errors = open(os.path.join(work, "stderr"), "w+")
        child = subprocess.Popen([args.program, "--sim-serial", serial, "--json", "watch", "--download",
                                  downloads], env=env, stdout=subprocess.PIPE, stderr=errors, text=True)
        # The catch-up of the card's files may take most of a short run on a
        # slow machine: the run goes on until enough pictures were announced.
        lines = []
        announced = threading.Semaphore(0)

        def read():
            for line in child.stdout:
                lines.append(line)
                if '"ObjectAdded"' in line:
                    announced.release()

        reader = threading.Thread(target=read)
        reader.start()
        time.sleep(args.seconds)
        deadline = time.monotonic() + 60
        for _ in range(args.pictures):
            if not announced.acquire(timeout=max(0.0, deadline - time.monotonic())):
                break
        child.send_signal(signal.SIGINT)
        child.wait(timeout=30)
        reader.join()
        out = "".join(lines)
        errors.seek(0)
        err = errors.read()
        errors.close()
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
        polling = "polling" in err
        period = args.period / 1000.0
        # The shutter's pictures get consecutive handles: the k-th after the
        # first was due k periods after it.
        phases = {}
        for h in handles:
            n = h - handles[0]
            phases[h] = (added[h] - n * period, n)
        # The printed times are the wall clock, the camera's schedule its
        # monotonic clock, which the system may run at a slightly other
        # rate (a slewed clock: 0.5 ms per second at most): the phases'
        # trend over the run is fitted and taken out first.
        ns = [phases[h][1] for h in handles]
        ps = [phases[h][0] for h in handles]
        mean_n, mean_p = statistics.mean(ns), statistics.mean(ps)
        spread = sum((n - mean_n) ** 2 for n in ns)
        slope = sum((n - mean_n) * (p - mean_p) for n, p in zip(ns, ps)) / spread if spread else 0.0
        phases = {h: (phases[h][0] - slope * phases[h][1], phases[h][1]) for h in handles}
        origin = min(p for p, _ in phases.values())
        latency = [(phases[h][0] - origin) * 1000.0 for h in handles]
        to_disk = []       # from the picture's due time (events)
        after_line = []    # from its ObjectAdded line
        for h in handles:
            if h not in complete:
                continue
            done = complete[h][1]  # printed once the file was renamed into place
            to_disk.append((done - slope * phases[h][1] - (phases[h][1] * period + origin)) * 1000.0)
            after_line.append((done - added[h]) * 1000.0)

        def summary(values):
            return {"median": statistics.median(values), "p99": percentile(values, 99),
                    "max": max(values)} if values else None

        figures = {
            "pictures": len(handles),
            "period_ms": args.period,
            "polling": polling,
            # Where the program polls, the virtual camera takes the shutter's
            # picture when the poll asks (it is asked nothing in between):
            # its due time says nothing, and only the line-to-disk time is
            # measured.
            "event_latency_ms": None if polling else summary(latency),
            "capture_to_disk_ms": None if polling else summary(to_disk),
            "event_line_to_disk_ms": summary(after_line),
            "picture_bytes": statistics.median(complete[h][0]["size"] for h in handles if h in complete)
            if after_line else 0,
        }
        if args.json:
            print(json.dumps(figures))
        else:
            print("%d pictures, one every %d ms%s" % (len(handles), args.period,
                                                      " (no events: the program polls every 500 ms)" if polling else ""))
            for key, text in (("event_latency_ms", "event latency, camera to watch's line"),
                              ("capture_to_disk_ms", "capture to the file complete on disk"),
                              ("event_line_to_disk_ms", "ObjectAdded line to the file complete on disk")):
                f = figures[key]
                if f is not None:
                    print("  %-46s median %8.3f ms, p99 %8.3f ms, max %8.3f ms" % (text + ":", f["median"], f["p99"],
                                                                                  f["max"]))
            print("  pictures of %d bytes" % figures["picture_bytes"])
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
