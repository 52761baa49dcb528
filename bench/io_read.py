"""Reading datasets through veskcompress.io against pyarrow.dataset over Parquet and Arrow IPC.

TPC-H lineitem (tpchgen-cli) sorted by l_shipdate, written as 16 files in each format (same
rows per file). Queries: the whole table; two columns; a selective filter on the sort column
(files ruled out by their bounds / statistics); a filter on a string column that no file can be
ruled out by. Medians of several runs, in one process, as time ratios against Parquet. Writes
bench/results/io.md and io.png.

    .venv/bin/python bench/io_read.py [--scale 0.5] [--runs 5]
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as pads

import veskcompress.io as vio

HERE = os.path.dirname(os.path.abspath(__file__))


def lineitem(scale: float, work: str) -> pa.Table:
    exe = shutil.which("tpchgen-cli") or os.path.join(os.path.dirname(sys.executable), "tpchgen-cli")
    subprocess.run(
        [exe, "parquet", "-s", str(scale), "--tables=lineitem", f"--output-dir={work}"], check=True, capture_output=True
    )
    t = pads.dataset(os.path.join(work, "lineitem.parquet"), format="parquet").to_table()
    t = t.cast(
        pa.schema(
            [pa.field(f.name, pa.string() if f.type == pa.string_view() else f.type, f.nullable) for f in t.schema]
        )
    )
    return t.sort_by("l_shipdate")


QUERIES = {
    "all columns": (None, None),
    "2 columns": (["l_orderkey", "l_extendedprice"], None),
    "shipdate in one month": (
        None,
        (pc.field("l_shipdate") >= pa.scalar(datetime.date(1995, 3, 1)))
        & (pc.field("l_shipdate") < pa.scalar(datetime.date(1995, 4, 1))),
    ),
    "shipmode == 'AIR'": (["l_orderkey", "l_quantity"], pc.field("l_shipmode") == "AIR"),
}


def median_time(fn, runs: int) -> tuple[float, int]:
    times, rows = [], 0
    for _ in range(runs):
        t0 = time.perf_counter()
        rows = fn().num_rows
        times.append(time.perf_counter() - t0)
    return statistics.median(times), rows


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=0.5)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vesk-io-bench-")
    try:
        table = lineitem(args.scale, work)
        per_file = -(-table.num_rows // 16)
        dirs = {f: os.path.join(work, f) for f in ("parquet", "ipc", "vesk")}
        for fmt in ("parquet", "ipc"):
            pads.write_dataset(table, dirs[fmt], format=fmt, max_rows_per_file=per_file, max_rows_per_group=per_file)
        vio.write_dataset(table, dirs["vesk"], max_rows_per_file=per_file)
        sizes = {
            f: sum(os.path.getsize(os.path.join(r, x)) for r, _, xs in os.walk(d) for x in xs) for f, d in dirs.items()
        }
        readers = {
            "parquet": lambda cols, flt: pads.dataset(dirs["parquet"], format="parquet").to_table(
                columns=cols, filter=flt
            ),
            "ipc": lambda cols, flt: pads.dataset(dirs["ipc"], format="ipc").to_table(columns=cols, filter=flt),
            "vesk": lambda cols, flt: vio.dataset(dirs["vesk"]).to_table(columns=cols, filter=flt),
        }
        results = {}
        for q, (cols, flt) in QUERIES.items():
            for fmt, read in readers.items():
                results[(q, fmt)] = median_time(lambda: read(cols, flt), args.runs)  # noqa: B023 (called at once)
            rows = {results[(q, f)][1] for f in readers}
            assert len(rows) == 1, (q, rows)
            print(q, {f: round(results[(q, f)][0], 3) for f in readers}, flush=True)
        write(args, table.num_rows, sizes, results)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def write(args, rows: int, sizes: dict, results: dict) -> None:
    out = os.path.join(HERE, "results")
    lines = [
        "# Datasets: veskcompress.io against pyarrow.dataset",
        "",
        f"`.venv/bin/python bench/io_read.py --scale {args.scale:g} --runs {args.runs}`: TPC-H lineitem SF{args.scale:g} "
        f"({rows:,} rows) sorted by `l_shipdate`, 16 files per format with the same rows; Parquet and Arrow IPC "
        "written by `pyarrow.dataset.write_dataset` (defaults: Snappy, uncompressed IPC), `.vesk` by "
        "`veskcompress.io.write_dataset` (profile `balanced`). Read with `pyarrow.dataset.dataset(...).to_table` and "
        f"`veskcompress.io.dataset(...).to_table` (dataset opening included). Medians of {args.runs} runs. Machine: "
        f"{platform.machine()}, {os.cpu_count()} vCPUs, shared with other jobs.",
        "",
        "| | Parquet | Arrow IPC | .vesk |",
        "|---|---:|---:|---:|",
        f"| size MB | {sizes['parquet'] / 1e6:.1f} | {sizes['ipc'] / 1e6:.1f} | {sizes['vesk'] / 1e6:.1f} |",
    ]
    for q in QUERIES:
        p = results[(q, "parquet")][0]
        cells = " | ".join(
            f"{results[(q, f)][0] * 1000:.0f} ms ({results[(q, f)][0] / p:.2f}x)" for f in ("parquet", "ipc", "vesk")
        )
        lines.append(f"| {q} ({results[(q, 'vesk')][1]:,} rows) | {cells} |")
    lines += [
        "",
        "Ratios are time against Parquet's (lower is faster). The month filter lets every reader skip the "
        "files outside it (statistics for Parquet, footers' block bounds for .vesk); no file can be skipped "
        "for the string filter.",
        "",
    ]
    with open(os.path.join(out, "io.md"), "w") as f:
        f.write("\n".join(lines))
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 3.8))
    width = 0.27
    for i, fmt in enumerate(("parquet", "ipc", "vesk")):
        ax.bar(
            [x + (i - 1) * width for x in range(len(QUERIES))],
            [results[(q, fmt)][0] * 1000 for q in QUERIES],
            width,
            label={"parquet": "Parquet", "ipc": "Arrow IPC", "vesk": ".vesk"}[fmt],
        )
    ax.set_xticks(range(len(QUERIES)), list(QUERIES), fontsize=8)
    ax.set_ylabel("ms (median)")
    ax.set_title(f"Dataset reads, TPC-H lineitem SF{args.scale:g}, 16 files")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "io.png"), dpi=120)


if __name__ == "__main__":
    main()
