#!/usr/bin/env python3
"""The critical path of the last ninja build in a build folder: the chain of
build steps, each waiting on the one before, whose durations (from
.ninja_log) add up to the most. Usage: build-critical-path.py BUILD_DIR"""
import re
import subprocess
import sys


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "."
    durations = {}
    with open(f"{build}/.ninja_log") as log:
        for line in log:
            if line.startswith("#"):
                continue
            start, end, _, output, _ = line.rstrip("\n").split("\t")
            durations[output] = (int(end) - int(start)) / 1000.0  # the latest run of each output wins
    dot = subprocess.run(["ninja", "-C", build, "-t", "graph", "all"], capture_output=True, text=True,
                         check=True).stdout
    label, inputs = {}, {}
    for line in dot.splitlines():
        if m := re.match(r'"(\w+)" \[label="([^"]*)"', line):
            label[m[1]] = m[2]
        elif m := re.match(r'"(\w+)" -> "(\w+)"', line):
            inputs.setdefault(m[2], []).append(m[1])
    memo = {}

    def longest(node):  # (seconds, chain of outputs) ending at node
        if node in memo:
            return memo[node]
        memo[node] = (0.0, [])
        best = max((longest(i) for i in inputs.get(node, [])), default=(0.0, []), key=lambda t: t[0])
        own = durations.get(label.get(node, ""), 0.0)
        chain = best[1] + ([label[node]] if own else [])
        memo[node] = (best[0] + own, chain)
        return memo[node]

    sys.setrecursionlimit(100000)
    total, chain = max((longest(n) for n in label), key=lambda t: t[0])
    print(f"critical path {total:.1f} s:")
    for output in chain:
        print(f"  {durations[output]:7.1f} s  {output}")


main()
