"""Two Python threads coding different containers at once, against one thread doing both.

Decoding and encoding release the GIL, so a thread pool (Dask's threaded scheduler, a web
server) keeps working while one thread decodes. Measured on nycflights13 flights cut into
65,536-row chunks:

- "one column": every chunk of every column is its own container (a single block or string
  block), so one call has no parallel work of its own and a second thread can only help if
  the first one has let go of the GIL;
- "all columns": each chunk with all 19 columns; one call already decodes its columns on the
  core's worker threads, so two callers share the same cores.

The ratio is (time for 1 thread to do all the work) / (time for 2 threads to do half each),
median of several runs. Writes bench/results/threads.md and threads.png.

    .venv/bin/python bench/threads.py [--runs 7]
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import sys
import threading
import time
import zlib

import pyarrow as pa

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flights_demo import load_table  # noqa: E402

import veskcompress as vc  # noqa: E402

CHUNK = 65_536
HERE = os.path.dirname(os.path.abspath(__file__))


def chunks(table: pa.Table) -> list[pa.Table]:
    return [table.slice(i, CHUNK) for i in range(0, table.num_rows, CHUNK)]


def workloads(flights: pa.Table) -> dict[str, list[pa.Table]]:
    # Nulls are not part of what is measured here: columns as stored.
    single = [c.select([name]) for c in chunks(flights) for name in flights.column_names]
    return {"one column": single, "all columns": chunks(flights)}


def run_threads(fn, items: list, threads: int) -> float:
    parts = [items[i::threads] for i in range(threads)]
    barrier = threading.Barrier(threads + 1)

    def work(part):
        barrier.wait()
        for item in part:
            fn(item)

    ts = [threading.Thread(target=work, args=(p,)) for p in parts]
    for t in ts:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return time.perf_counter() - t0


def measure(fn, items: list, runs: int, repeat: int) -> tuple[float, float]:
    """Median seconds for 1 and for 2 threads, over `runs` alternating runs."""
    work = items * repeat
    one, two = [], []
    for _ in range(runs):
        one.append(run_threads(fn, work, 1))
        two.append(run_threads(fn, work, 2))
    return statistics.median(one), statistics.median(two)


def control(runs: int) -> tuple:
    """zlib, which has always released the GIL: what two threads can gain on this machine now."""
    data = [bytes(range(256)) * 2048 + os.urandom(1 << 19) for _ in range(16)]
    t1, t2 = measure(lambda d: zlib.compress(d, 6), data, runs, 2)
    mb = sum(map(len, data)) * 2 / 1e6
    return ("control: zlib level 6", "compress", len(data), t1, t2, mb / t1, mb / t2, t1 / t2)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    flights = load_table("flights")
    rows = [control(args.runs)]
    print(f"{rows[0][0]}: x{rows[0][-1]:.2f}", flush=True)
    for name, tables in workloads(flights).items():
        buffers = [vc.compress(t, profile="balanced").to_bytes() for t in tables]
        raw_mb = sum(t.nbytes for t in tables) / 1e6
        for op, fn, items, repeat in [
            ("decompress", vc.decompress, buffers, 4),
            ("compress", lambda t: vc.compress(t, profile="balanced"), tables, 1),
        ]:
            t1, t2 = measure(fn, items, args.runs, repeat)
            mb = raw_mb * repeat
            rows.append((name, op, len(items), t1, t2, mb / t1, mb / t2, t1 / t2))
            print(f"{name:12s} {op:10s} 1 thread {t1:.3f}s  2 threads {t2:.3f}s  x{t1 / t2:.2f}", flush=True)
    write_results(rows, args.runs)


def write_results(rows, runs: int) -> None:
    out = os.path.join(HERE, "results")
    os.makedirs(out, exist_ok=True)
    lines = [
        "# Two threads against one",
        "",
        f"`.venv/bin/python bench/threads.py --runs {runs}`: nycflights13 flights in 65,536-row chunks, profile "
        f"`balanced`; each cell the median of {runs} runs. Machine: {platform.machine()}, {os.cpu_count()} vCPUs, "
        "shared with other jobs.",
        "",
        f"1-minute load average when the results were written: {os.getloadavg()[0]:.1f} (on 2 cores; other "
        "engineers' builds and tests ran beside).",
        "",
        "| containers | operation | count | 1 thread s | 2 threads s | 1 thread MB/s | 2 threads MB/s | speed-up |",
        "|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    for name, op, n, t1, t2, r1, r2, x in rows:
        lines.append(f"| {name} | {op} | {n} | {t1:.3f} | {t2:.3f} | {r1:.0f} | {r2:.0f} | {x:.2f}x |")
    lines += [
        "",
        "MB are uncompressed Arrow bytes. The zlib row is the control: zlib releases the GIL, so its speed-up is",
        "what two threads can gain on the machine at that moment (other jobs share its cores).",
        '"one column" containers hold a single block each, so a call has no',
        'parallel work of its own: the speed-up is what releasing the GIL buys a thread pool. "all columns"',
        "containers are already decoded column-parallel on the core's worker threads within one call.",
        "",
    ]
    with open(os.path.join(out, "threads.md"), "w") as f:
        f.write("\n".join(lines))
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 3.5))
    labels = [f"{name}\n{op}" for name, op, *_ in rows]
    ax.bar(
        labels,
        [r[-1] for r in rows],
        color=[
            "#888888" if r[0].startswith("control") else "#3b7dd8" if r[0] == "one column" else "#9bb8e8" for r in rows
        ],
    )
    ax.axhline(1.0, color="grey", lw=0.8)
    ax.axhline(1.6, color="#d8553b", lw=0.8, ls="--", label="1.6x")
    ax.set_ylabel("2 threads / 1 thread")
    ax.set_title("Throughput of two threads against one")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "threads.png"), dpi=120)


if __name__ == "__main__":
    main()
