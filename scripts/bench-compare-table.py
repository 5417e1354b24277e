#!/usr/bin/python3
"""The table of scripts/bench-compare.sh: reads its results folder (one
Google Benchmark JSON file per program, disk, commit and round, named
PROGRAM.DISK.COMMIT.ROUND.json) and prints, for each benchmark and disk, the
median time at the old and the new commit and their ratio new/old, then the
same for the counters that count flushes or measure memory (a name with
"flush", "RSS", "MB" or "KB" in it).

usage: bench-compare-table.py RESULTS_FOLDER OLD NEW"""
import json
import os
import statistics
import sys

WATCHED = ("flush", "RSS", "MB", "KB")


def load(folder):
    """{(program, disk, benchmark, what): {commit: [values]}}"""
    values = {}
    for name in sorted(os.listdir(folder)):
        parts = name.split(".")
        if len(parts) != 5 or parts[-1] != "json":
            continue
        program, disk, commit, _round, _ = parts
        try:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as error:
            print(f"bench-compare: {name} unreadable ({error}); left out", file=sys.stderr)
            continue
        for run in data.get("benchmarks", []):
            if run.get("run_type", "iteration") != "iteration" or run.get("error_occurred"):
                continue
            bench = run["name"]
            values.setdefault((program, disk, bench, "time"), {}).setdefault(commit, []).append(
                run["real_time"])
            for key, value in run.items():
                if isinstance(value, (int, float)) and any(w in key for w in WATCHED):
                    values.setdefault((program, disk, bench, key), {}).setdefault(
                        commit, []).append(value)
    return values


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    folder, old, new = sys.argv[1:]
    values = load(folder)
    if not values:
        print("bench-compare: no results", file=sys.stderr)
        return 1
    print(f"{'program / benchmark':70} {'disk':5} {'what':22} {'old':>10} {'new':>10} {'new/old':>8}")
    worst = 0.0
    for (program, disk, bench, what), by_commit in sorted(values.items()):
        if old not in by_commit or new not in by_commit:
            continue
        a = statistics.median(by_commit[old])
        b = statistics.median(by_commit[new])
        ratio = b / a if a else float("nan")
        if what == "time" and a:
            worst = max(worst, ratio)
        label = f"{program} / {bench}"[:70]
        print(f"{label:70} {disk:5} {what[:22]:22} {a:10.4g} {b:10.4g} {ratio:8.3f}")
    print(f"\nHighest time ratio new/old (medians): {worst:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
