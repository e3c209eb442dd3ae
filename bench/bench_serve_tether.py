#!/usr/bin/env python3
"""Tethering through `ostrel serve`, measured from outside against virtual
cameras:

- capture to page: a click on a card's Capture button to the new file's row
  in the files table, in headless Chromium (the page's own fetch, files
  reload and rendering);
- capture on all: the skew of POST /api/capture over 4 cameras (the spread
  of the times each camera's thread issued its capture);
- event latency: from the server taking an event out of the camera (its
  "time") to the browser's EventSource handing it to the page (the same
  machine's clock), for the pictures of the camera's own shutter;
- a 24 MB file (the virtual card's RAW) through GET .../content against
  `ostrel get` of the same file (the program's whole run: start, open,
  download, close).

    /usr/bin/python3 bench/bench_serve_tether.py --program build/default/bin/ostrel [--rounds 20] [--json]

Needs Debian's chromium, chromium-driver and python3-selenium for the page's
figures (skipped without them).
"""

import argparse
import atexit
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "server"))


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def summary(values, unit_scale=1000.0):
    return {"n": len(values), "median_ms": statistics.median(values) * unit_scale,
            "p99_ms": percentile(values, 99) * unit_scale, "max_ms": max(values) * unit_scale}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    os.environ["OSTREL_PROGRAM"] = os.path.abspath(args.program)
    import serve_support as ss
    state = tempfile.mkdtemp(prefix="ostrel-bench-state-")
    atexit.register(shutil.rmtree, state, True)
    env = {"OSTREL_VIRTUAL_CAMERA_STATE": state}
    keys = ["BENCHTETHER%08d" % n for n in range(1, 5)]
    out = {}

    # Capture on all four cameras.
    server = ss.Server(keys, env=env)
    try:
        skews, spans = [], []
        for _ in range(args.rounds):
            status, _, body = server.request("POST", "/api/capture")
            assert status == 200, body
            doc = json.loads(body)
            assert all("file" in c for c in doc["captures"]), doc
            skews.append(doc["skew"])
            spans.append(max(c["done"] for c in doc["captures"]) - min(c["issued"] for c in doc["captures"]))
        out["capture_all_skew"] = summary(skews)
        out["capture_all_issue_to_last_file"] = summary(spans)

        # 24 MB through the server, against the program (after the server let go of the camera).
        files = server.get_json(server.camera(keys[0], "files"))[2]["files"]
        raw = next(f for f in files if f["type"] == "RAW")
        times = []
        for _ in range(5):
            start = time.perf_counter()
            status, _, body = server.request("GET", server.camera(keys[0], "files/%d/content" % raw["handle"]))
            times.append(time.perf_counter() - start)
            assert status == 200 and len(body) == raw["size"]
        out["download_server"] = {"bytes": raw["size"], "median_s": statistics.median(times),
                                  "mb_per_s": raw["size"] / statistics.median(times) / 1e6}
    finally:
        server.stop()
    times = []
    target = os.path.join(state, "raw.bin")
    for _ in range(5):
        start = time.perf_counter()
        subprocess.run([args.program, "--no-sim", "--key", keys[0], "-q", "get", str(raw["handle"]), "-o", target],
                       check=True, env=dict(os.environ, OSTREL_VIRTUAL_CAMERAS=keys[0], OSTREL_USB="0", **env))
        times.append(time.perf_counter() - start)
        os.unlink(target)
    out["download_program"] = {"bytes": raw["size"], "median_s": statistics.median(times),
                               "mb_per_s": raw["size"] / statistics.median(times) / 1e6}

    # The page: capture to row, and event latency to EventSource.
    profile = tempfile.mkdtemp(prefix="ostrel-bench-chromium-")
    atexit.register(shutil.rmtree, profile, True)
    browser = ss.chromium(profile)
    if browser is None:
        out["page"] = "skipped: no chromium"
    else:
        server = ss.Server([keys[0], keys[1]], env={**env, "OSTREL_VIRTUAL_CAMERA_SHUTTER": keys[1] + ":200"})
        try:
            browser.get(server.url)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and not browser.execute_script(
                    "const c = document.querySelector('section.camera[data-key=\"%s\"]');"
                    "return c && c.dataset.loaded === '1'" % keys[0]):
                time.sleep(0.05)
            browser.set_script_timeout(30)
            rounds = []
            for _ in range(args.rounds):
                took = browser.execute_async_script("""
                    const done = arguments[arguments.length - 1];
                    const card = document.querySelector('section.camera[data-key="%s"]');
                    const body = card.querySelector('table.files tbody');
                    const before = new Set(Array.from(body.querySelectorAll('tr[data-handle]')).map(r => r.dataset.handle));
                    const start = performance.now();
                    const seen = new MutationObserver(() => {
                        if (Array.from(body.querySelectorAll('tr[data-handle]')).some(r => !before.has(r.dataset.handle))) {
                            seen.disconnect(); done((performance.now() - start) / 1000); }
                    });
                    seen.observe(body, {childList: true});
                    card.querySelector('button.capture').click();
                """ % keys[0])
                rounds.append(took)
            out["capture_to_page"] = summary(rounds)
            latency = browser.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const got = [];
                const es = new EventSource(location.pathname + 'api/cameras/%s/events');
                es.onmessage = ev => { const e = JSON.parse(ev.data);
                    if (e.event === 'ObjectAdded') got.push(Date.now() / 1000 - e.time);
                    if (got.length >= %d) { es.close(); done(got); } };
                setTimeout(() => { es.close(); done(got); }, 25000);
            """ % (keys[1], max(args.rounds, 50)))
            assert latency, "no ObjectAdded event reached the page"
            out["event_to_eventsource"] = summary(latency)
        finally:
            browser.quit()
            server.stop()
    if args.json:
        print(json.dumps(out, indent=1))
        return
    for name, value in out.items():
        print("%-32s %s" % (name, json.dumps(value)))


if __name__ == "__main__":
    main()
