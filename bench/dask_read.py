"""Dask over .vesk datasets against Dask over Parquet: TPC-H lineitem, one query, 1 and 2 workers.

Generates lineitem with tpchgen-cli and writes the same rows as 16 Parquet files (pyarrow, Snappy)
and as 16 .vesk files (veskcompress.io.write_dataset, profile balanced), then runs a TPC-H Q1-shaped query
(filter on l_shipdate, group by return flag and line status, sums and a count) through

- veskcompress.dask.read_vesk(dir, columns=..., filter=...)
- dask.dataframe.read_parquet(dir, columns=..., filters=...)

on a fresh distributed.LocalCluster (processes, one thread each) with 1 and with 2 workers.
Reports the median wall time of the query and the workers' peak resident memory, and writes
bench/results/dask.md and dask.png.

    .venv/bin/python bench/dask_read.py [--scale 1] [--runs 3]
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as pads

import veskcompress.dask as vdd
import veskcompress.io as vio

HERE = os.path.dirname(os.path.abspath(__file__))
COLUMNS = ["l_returnflag", "l_linestatus", "l_quantity", "l_extendedprice", "l_discount", "l_shipdate"]
CUTOFF = datetime.date(1998, 9, 2)


def generate(scale: float, work: str, decimals_as_float: bool) -> tuple[str, str, int]:
    exe = shutil.which("tpchgen-cli") or os.path.join(os.path.dirname(sys.executable), "tpchgen-cli")
    subprocess.run(
        [exe, "parquet", "-s", str(scale), "--tables=lineitem", "--parts=16", f"--output-dir={work}"],
        check=True,
        capture_output=True,
    )
    table = pads.dataset(os.path.join(work, "lineitem"), format="parquet").to_table()

    # string_view columns as plain strings: what the writer stores
    def stored(t: pa.DataType) -> pa.DataType:
        if t == pa.string_view():
            return pa.string()
        return pa.float64() if decimals_as_float and pa.types.is_decimal(t) else t

    table = table.cast(pa.schema([pa.field(f.name, stored(f.type), f.nullable) for f in table.schema]))
    per_file = -(-table.num_rows // 16)
    # The same rows in the same 16 files for both formats; Parquet as pyarrow writes it (Snappy).
    parquet_dir = os.path.join(work, "lineitem-parquet")
    pads.write_dataset(
        table,
        parquet_dir,
        format="parquet",
        max_rows_per_file=per_file,
        max_rows_per_group=per_file,
        basename_template="part-{i}.parquet",
    )
    vesk_dir = os.path.join(work, "lineitem-vesk")
    vio.write_dataset(table, vesk_dir, max_rows_per_file=per_file, profile="balanced")
    return parquet_dir, vesk_dir, table.num_rows


def dir_bytes(path: str) -> int:
    return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(path) for f in fs)


def query(fmt: str, path: str):
    import dask.dataframe as dd

    if fmt == "vesk":
        ddf = vdd.read_vesk(
            path, columns=COLUMNS, filter=pc.field("l_shipdate") <= pa.scalar(CUTOFF), dtype_backend="pyarrow"
        )
    else:
        ddf = dd.read_parquet(path, columns=COLUMNS, filters=[("l_shipdate", "<=", CUTOFF)], dtype_backend="pyarrow")
    g = ddf.groupby(["l_returnflag", "l_linestatus"])
    return g.agg(
        sum_qty=("l_quantity", "sum"),
        sum_base=("l_extendedprice", "sum"),
        avg_disc=("l_discount", "mean"),
        count=("l_quantity", "count"),
    )


def _peak_rss_kib() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def run(fmt: str, path: str, workers: int, runs: int) -> tuple[float, float]:
    """(median seconds, peak resident MiB of the busiest worker) on a fresh cluster, after one
    untimed run that imports and warms up what the workers need."""
    import distributed

    with (
        distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
            silence_logs=50,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        query(fmt, path).compute()
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            result = query(fmt, path).compute()
            times.append(time.perf_counter() - t0)
            assert len(result) == 4
        peak = max(client.run(_peak_rss_kib).values()) / 1024
    return statistics.median(times), peak


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument(
        "--decimals-as-float", action="store_true", help="store the decimal columns as float64 in both formats"
    )
    ap.add_argument("--generate-into", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.generate_into:
        print(json.dumps(generate(args.scale, args.generate_into, args.decimals_as_float)))
        return
    work = tempfile.mkdtemp(prefix="vesk-dask-bench-")
    try:
        # The data is made in a child process: workers forked from this one start with its peak
        # resident size, which must not include the generated tables.
        cmd = [sys.executable, __file__, "--scale", str(args.scale), "--generate-into", work]
        if args.decimals_as_float:
            cmd.append("--decimals-as-float")
        done = subprocess.run(cmd, check=True, capture_output=True, text=True)
        parquet_dir, vesk_dir, rows = json.loads(done.stdout.strip().splitlines()[-1])
        sizes = {"parquet": dir_bytes(parquet_dir), "vesk": dir_bytes(vesk_dir)}
        results = {}
        for workers in (1, 2):
            for fmt, path in (("parquet", parquet_dir), ("vesk", vesk_dir)):
                results[(fmt, workers)] = run(fmt, path, workers, args.runs)
                print(fmt, workers, results[(fmt, workers)], flush=True)
        write_results(args, rows, sizes, results)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def write_results(args, rows: int, sizes: dict, results: dict) -> None:
    out = os.path.join(HERE, "results")
    lines = [
        "# Dask: read_vesk against read_parquet",
        "",
        f"`.venv/bin/python bench/dask_read.py --scale {args.scale:g} --runs {args.runs}"
        f"{' --decimals-as-float' if args.decimals_as_float else ''}`: TPC-H lineitem at scale "
        f"{args.scale:g} ({rows:,} rows) (generated by tpchgen-cli) written as the same 16 files twice: Parquet "
        "by pyarrow (Snappy) and `.vesk` (profile `balanced`)"
        f"{', decimal columns stored as float64 in both' if args.decimals_as_float else ''}. Query: `l_shipdate <= 1998-09-02`, group by `l_returnflag, l_linestatus`, "
        'sum of quantity and price, mean discount, count; 6 of 16 columns read; `dtype_backend="pyarrow"` for '
        f"both. One fresh `LocalCluster` per format and worker count (processes, one thread each), one warm-up run, "
        f"then the median of {args.runs} runs. "
        f"Machine: {platform.machine()}, {os.cpu_count()} vCPUs, shared with other jobs.",
        "",
        f"On disk: Parquet {sizes['parquet'] / 1e6:.1f} MB, .vesk {sizes['vesk'] / 1e6:.1f} MB "
        f"({sizes['vesk'] / sizes['parquet']:.2f}x).",
        "",
        f"1-minute load average when the results were written: {os.getloadavg()[0]:.1f} (on 2 cores; other "
        "engineers' builds and tests ran beside).",
        "",
        "| workers | Parquet s | .vesk s | .vesk / Parquet time | Parquet peak MiB | .vesk peak MiB | .vesk / Parquet memory |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for w in (1, 2):
        pt, pm = results[("parquet", w)]
        vt, vm = results[("vesk", w)]
        lines.append(f"| {w} | {pt:.2f} | {vt:.2f} | {vt / pt:.2f} | {pm:.0f} | {vm:.0f} | {vm / pm:.2f} |")
    lines += [
        "",
        "Peak memory is the largest resident set of any worker process over its runs "
        "(`getrusage` maximum), including the Python interpreter, pandas and pyarrow.",
        "",
    ]
    with open(os.path.join(out, "dask.md"), "w") as f:
        f.write("\n".join(lines))
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(9, 3.5))
    for ax, idx, label in ((axes[0], 0, "query time (s)"), (axes[1], 1, "peak worker memory (MiB)")):
        xs = range(2)
        ax.bar([x - 0.2 for x in xs], [results[("parquet", w)][idx] for w in (1, 2)], 0.4, label="Parquet")
        ax.bar([x + 0.2 for x in xs], [results[("vesk", w)][idx] for w in (1, 2)], 0.4, label=".vesk")
        ax.set_xticks(list(xs), ["1 worker", "2 workers"])
        ax.set_ylabel(label)
    axes[0].legend()
    fig.suptitle(f"Dask on TPC-H lineitem SF{args.scale:g}: read_vesk vs read_parquet")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "dask.png"), dpi=120)


if __name__ == "__main__":
    main()
