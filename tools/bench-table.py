#!/usr/bin/python3
"""The benchmark table of the kit: runs bench/ostrel_bench (or reads its JSON
output), prints each command's time against its floor with the ratio and its
target, and draws the scaling runs of the settable-values list and the file
table as a PNG (when matplotlib is installed).

  tools/bench-table.py [--bench build/default/bin/ostrel_bench] [--json run.json]
                       [--png build/default/bench-scaling.png] [--repetitions 3] [--check]

The benchmark times each command and its floor interleaved, round by round
(the order swapped every round), and reports the median of the rounds'
ratios with its quartiles; the table shows the median over the repetitions.
--check exits with 1 when a median ratio misses its target or a command
other than the settable-values list makes a heap allocation.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile

# Rows of the table: name, pair, target ratio of the kit's own time to its floor.
ROWS = [
    ("clear", "small", 1.5),
    ("group4", "small", 1.5),
    ("group5", "small", 1.5),
    ("files", "small", 1.5),
    ("status", "large", 1.10),
    ("settings", "large", 1.10),
    ("frame", "large", 1.10),
    ("movie", "large", 1.10),
    ("open_close", "open", 2.0),
]
SCALING = [("BM_SettableValues", "settable-values list", "entries", "entry"),
           ("BM_PictFileInfo", "file table", "files", "file")]
ALLOCATING = {"settings", "open_close"}  # the list's blocks; open's four buffers


def run(bench, repetitions, quick):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    args = [bench, "--benchmark_format=console", "--benchmark_out_format=json", "--benchmark_out=" + out]
    if quick:
        args.append("--benchmark_min_time=0.001")
    else:
        args += ["--benchmark_repetitions=%d" % repetitions, "--benchmark_report_aggregates_only=true"]
    try:
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            return json.load(f)
    finally:
        os.unlink(out)


def to_us(b, key="real_time"):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
    return b[key] * scale


def medians(data):
    """run name -> the median row (or the only row of a run without repetitions)."""
    rows = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        if name.endswith("/manual_time"):
            name = name[: -len("/manual_time")]
        rows[name] = b
    return rows


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def table(data, rows):
    ctx = data["context"]
    print("Machine: %s, %d CPUs at %d MHz, %s; load average %s; %s" % (
        cpu_model(), ctx.get("num_cpus", 0), ctx.get("mhz_per_cpu", 0), platform.platform(terse=True),
        ", ".join("%.1f" % x for x in ctx.get("load_avg", [])), ctx.get("date", "")))
    print()
    print("| Command | Pair | Floor (us) | Kit, answer at once (us) | Ratio (median of rounds) | Spread (quartiles) | "
          "Target | Virtual camera (us) | Ratio | CoTaskMemAlloc / call | new / call |")
    print("|---|---|---:|---:|---:|---|---:|---:|---:|---:|---:|")
    missed, absent = [], []
    for name, pair, target in ROWS:
        kit, cam = rows.get(name + "/at_once"), rows.get(name + "/camera")
        if kit is None or "ratio" not in kit:
            absent.append(name)
            continue
        f, k, ratio = kit["floor_us"], kit["kit_us"], kit["ratio"]
        spread = "%.2fx-%.2fx" % (kit.get("ratio_q1", ratio), kit.get("ratio_q3", ratio))
        camera = "%.2f | %.2fx" % (cam["kit_us"], cam["ratio"]) if cam and "ratio" in cam else "- | -"
        tasks, news = kit.get("task_allocs", 0.0), kit.get("news", 0.0)
        print("| %s | %s | %.2f | %.2f | %.2fx | %s | %.2fx | %s | %.2f | %.2f |" % (
            name, pair, f, k, ratio, spread, target, camera, tasks, news))
        if ratio > target:
            missed.append("%s: %.2fx its floor, target %.2fx" % (name, ratio, target))
        if name not in ALLOCATING and (tasks >= 0.5 or news >= 0.5):
            missed.append("%s: allocates per call (%.2f task blocks, %.2f new)" % (name, tasks, news))
    if absent:
        missed.insert(0, "not measured: " + ", ".join(absent))
    print()
    print("| Scaling run | N | Time (us) | CoTaskMemAlloc / call | Complexity | Fit a + b*N |")
    print("|---|---:|---:|---:|---|---|")
    for family, label, _, one in SCALING:
        points = scaling_points(data, family)
        fit = complexity(data, family)
        a, b = linear_fit(points)
        line = "a = %.2f us, b = %.1f ns per %s" % (a, 1000 * b, one)
        for i, (n, t, tasks) in enumerate(points):
            print("| %s | %d | %.2f | %.0f | %s | %s |" % (label, n, t, tasks, fit if i == 0 else "",
                                                        line if i == 0 else ""))
    return missed, absent


def linear_fit(points):
    """Least-squares a + b*N over the scaling points (times in us)."""
    if len(points) < 2:
        return 0.0, 0.0
    ns = [p[0] for p in points]
    ts = [p[1] for p in points]
    mean_n, mean_t = sum(ns) / len(ns), sum(ts) / len(ts)
    var = sum((n - mean_n) ** 2 for n in ns)
    b = sum((n - mean_n) * (t - mean_t) for n, t in zip(ns, ts)) / var if var else 0.0
    return mean_t - b * mean_n, b


def scaling_points(data, family):
    points = []
    for run_name, b in medians(data).items():
        if run_name.startswith(family + "/"):
            try:
                n = int(run_name.split("/")[1])
            except ValueError:
                continue
            points.append((n, to_us(b), b.get("task_allocs", 0.0)))
    return sorted(points)


def complexity(data, family):
    big_o = rms = None
    for b in data["benchmarks"]:
        if b["name"].startswith(family) and b.get("aggregate_name") == "BigO" or b["name"] == family + "_BigO":
            big_o = b
        if b["name"] == family + "_RMS" or (b["name"].startswith(family) and b.get("aggregate_name") == "RMS"):
            rms = b
    if big_o is None:
        return "-"
    text = "%.3g %s (%s)" % (big_o["real_coefficient"], big_o.get("time_unit", "ns"), big_o.get("big_o", "N"))
    if rms is not None:
        text += ", RMS %.0f%%" % (100 * rms["rms"])
    return text


def draw(data, png):
    try:
        import matplotlib
    except ImportError:
        print("\nmatplotlib is not installed: no drawing of the scaling runs (tools/deps.sh --test installs it)")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, len(SCALING), figsize=(11, 4.2))
    for ax, (family, label, unit, _) in zip(axes, SCALING):
        points = scaling_points(data, family)
        if not points:
            continue
        ns = [p[0] for p in points]
        ts = [p[1] for p in points]
        a, b = linear_fit(points)
        ax.plot(ns, ts, "o", label="measured (median)")
        ax.plot(ns, [a + b * n for n in ns], "--",
                label="a + b*N: a = %.1f us, b = %.1f ns" % (a, 1000 * b))
        ax.set_title("%s: %s" % (label, complexity(data, family)), fontsize=9)
        ax.set_xlabel(unit)
        ax.set_ylabel("time per call (us)")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    print("\nScaling runs drawn in %s" % png)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bench", default=os.path.join(root, "build", "default", "bin", "ostrel_bench"))
    p.add_argument("--json", help="read this output of ostrel_bench --benchmark_format=json instead of running it")
    p.add_argument("--png", default=os.path.join(root, "build", "default", "bench-scaling.png"))
    p.add_argument("--repetitions", type=int, default=3)
    p.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    p.add_argument("--quick", action="store_true",
                   help="one very short run (checks that the table can be made; its figures mean nothing)")
    args = p.parse_args()

    if args.json:
        with open(args.json) as f:
            data = json.load(f)
    else:
        data = run(args.bench, args.repetitions, args.quick)
    missed, absent = table(data, medians(data))
    draw(data, args.png)
    if missed:
        print("\nMissed:\n  " + "\n  ".join(missed))
    if absent:
        return 2  # a row the benchmark did not give: the table itself is wrong
    return 1 if missed and args.check else 0


if __name__ == "__main__":
    sys.exit(main())
