"""Two builds of the C++ benchmarks side by side: medians of their Google Benchmark runs as a
markdown table and a chart, each benchmark's time after as a ratio to before.

Each build runs in its own process, the two alternating, for example:

    build-before/bench/vesk_bench --benchmark_filter='Reader|Writer' --benchmark_repetitions=3 \\
        --benchmark_out=before_1.json
    build-after/bench/vesk_bench ... --benchmark_out=after_1.json      (and again, alternating)
    .venv/bin/python bench/compare_runs.py --before before_*.json --after after_*.json \\
        --title "..." --out bench/results/NAME
"""

from __future__ import annotations

import argparse
import json
import statistics
from collections import defaultdict


def medians(paths: list[str]) -> dict[str, float]:
    """Median real time (ms) per benchmark over the files: each file's own median aggregate when
    it reports aggregates only, else every repetition it holds."""
    times: dict[str, list[float]] = defaultdict(list)
    to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    for path in paths:
        with open(path) as f:
            runs = json.load(f)["benchmarks"]
        aggregated = any(b.get("aggregate_name") == "median" for b in runs)
        for b in runs:
            if aggregated != (b.get("aggregate_name") == "median"):
                continue
            times[b["run_name"].removesuffix("/real_time")].append(b["real_time"] * to_ms[b["time_unit"]])
    return {name: statistics.median(v) for name, v in times.items()}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", nargs="+", required=True)
    ap.add_argument("--after", nargs="+", required=True)
    ap.add_argument("--title", required=True)
    ap.add_argument("--note", default="")
    ap.add_argument("--out", required=True, help="path without extension: writes .md and .png")
    args = ap.parse_args()
    before, after = medians(args.before), medians(args.after)
    names = [n for n in before if n in after]
    # Files given in the same order pair up (runs made one right after the other): the median of
    # their ratios cancels the drift of a shared machine's load better than a ratio of medians.
    paired: dict[str, list[float]] = defaultdict(list)
    if len(args.before) == len(args.after):
        for b, a in zip(args.before, args.after):
            mb, ma = medians([b]), medians([a])
            for n in names:
                if n in mb and n in ma:
                    paired[n].append(ma[n] / mb[n])
    lines = [f"# {args.title}", ""]
    if args.note:
        lines += [args.note, ""]
    lines += [
        "| benchmark | before (ms) | after (ms) | after / before | paired ratio (median, range) |",
        "|---|---:|---:|---:|---:|",
    ]
    for n in names:
        p = paired.get(n)
        pair = f"{statistics.median(p):.2f} ({min(p):.2f}-{max(p):.2f}, {len(p)} pairs)" if p else ""
        lines.append(f"| {n} | {before[n]:.3f} | {after[n]:.3f} | {after[n] / before[n]:.2f} | {pair} |")
    with open(args.out + ".md", "w") as f:
        f.write("\n".join(lines) + "\n")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 0.35 * len(names) + 1.2))
    ratios = [statistics.median(paired[n]) if paired.get(n) else after[n] / before[n] for n in names]
    ax.barh(range(len(names)), ratios, color="#4c72b0")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks(range(len(names)), names, fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("time after / time before (median of paired runs; 1.0 = unchanged)")
    ax.set_title(args.title, fontsize=9)
    fig.tight_layout()
    fig.savefig(args.out + ".png", dpi=110)


if __name__ == "__main__":
    main()
