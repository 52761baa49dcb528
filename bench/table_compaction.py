"""Scan time of a 1,000-file table before and after compaction (veskcompress.tables.compact).

Usage: .venv/bin/python bench/table_compaction.py [--scale 0.1] [--files 1000] [--runs 5]
       [--out bench/results/table_compaction]

TPC-H lineitem (tpchgen-cli) is appended to a VeskTable in `--files` equal slices, as a table
appended to every hour would be; the same slices are written as Parquet (zstd) and Arrow IPC
(lz4) datasets of as many files for comparison. Every format is scanned whole (median of
`--runs`), then compacted into one file per 64 MiB and scanned again. Writes a markdown table
and a PNG chart.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.feather as feather
import pyarrow.parquet as pq

import veskcompress as vc
from veskcompress import tables


def tpchgen_cli() -> str:
    # Installed beside the interpreter, which need not be on PATH.
    beside = os.path.join(os.path.dirname(sys.executable), "tpchgen-cli")
    return beside if os.path.exists(beside) else "tpchgen-cli"


def lineitem(scale: float, workdir: str) -> pa.Table:
    out = os.path.join(workdir, "tpch")
    subprocess.run(
        [tpchgen_cli(), "parquet", "-s", str(scale), "--tables", "lineitem", "--output-dir", out],
        check=True,
        capture_output=True,
    )
    paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs if f.endswith(".parquet"))
    return pa.concat_tables(pq.read_table(p) for p in paths)


_DTYPES = {
    "int64": "int64",
    "int32": "int32",
    "double": "float64",
    "string": "utf8",
    "string_view": "utf8",
    "date32[day]": "date32",
}


def table_schema(schema: pa.Schema) -> vc.TableSchema:
    fields = []
    for i, f in enumerate(schema):
        dtype = "decimal128" if pa.types.is_decimal(f.type) else _DTYPES[str(f.type)]
        fields.append(vc.SchemaField(i + 1, f.name, dtype, nullable=True))
    return vc.TableSchema(fields)


def scan_times(fn, runs: int) -> tuple[float, float]:
    """Median and best of `runs` timings: on a shared machine the best is the least disturbed."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times)


def dir_bytes(path: str) -> int:
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=0.1)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results", "table_compaction"))
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="vesk-compaction-bench-")
    try:
        data = lineitem(args.scale, work)
        # Decimals as the table layer declares them (precision 38, scale 10 reads back).
        data = data.cast(
            pa.schema(
                [
                    pa.field(
                        f.name,
                        pa.decimal128(38, 10)
                        if pa.types.is_decimal(f.type)
                        else (pa.string() if str(f.type) == "string_view" else f.type),
                    )
                    for f in data.schema
                ]
            )
        )
        rows = data.num_rows
        step = -(-rows // args.files)
        slices = [data.slice(i, step) for i in range(0, rows, step)]
        print(f"lineitem scale {args.scale}: {rows:,} rows, {len(slices)} files of {step:,} rows")

        root = os.path.join(work, "lineitem.vesktable")
        t = vc.VeskTable(root)
        t.evolve_schema(table_schema(data.schema))
        start = time.perf_counter()
        for s in slices:
            t.append(vc.compress(s))
        append_s = time.perf_counter() - start
        pq_dir, ipc_dir = os.path.join(work, "parquet"), os.path.join(work, "ipc")
        os.makedirs(pq_dir)
        os.makedirs(ipc_dir)
        for i, s in enumerate(slices):
            pq.write_table(s, os.path.join(pq_dir, f"part-{i:05d}.parquet"), compression="zstd")
            feather.write_feather(s, os.path.join(ipc_dir, f"part-{i:05d}.arrow"), compression="lz4")

        def scan_vesk():
            return tables.snapshot(root).to_table()

        def scan_parquet():
            return ds.dataset(pq_dir, format="parquet").to_table()

        def scan_ipc():
            return ds.dataset(ipc_dir, format="ipc").to_table()

        reference = scan_vesk()
        assert reference.num_rows == rows
        before = {
            "VeskTable": (
                scan_times(scan_vesk, args.runs),
                len(tables.snapshot(root).files),
                dir_bytes(os.path.join(root, "data")),
            ),
            "Parquet (zstd)": (scan_times(scan_parquet, args.runs), len(slices), dir_bytes(pq_dir)),
            "Arrow IPC (lz4)": (scan_times(scan_ipc, args.runs), len(slices), dir_bytes(ipc_dir)),
        }

        start = time.perf_counter()
        result = tables.compact(root)
        compact_s = time.perf_counter() - start
        tables.vacuum(root, retention=0)
        assert scan_vesk().equals(reference)
        # The peers compacted the way their users would: one file per 64 MiB, read and rewritten.
        for directory, writer, ext in (
            (pq_dir, lambda tb, p: pq.write_table(tb, p, compression="zstd"), "parquet"),
            (ipc_dir, lambda tb, p: feather.write_feather(tb, p, compression="lz4"), "arrow"),
        ):
            whole = ds.dataset(directory, format="parquet" if ext == "parquet" else "ipc").to_table()
            shutil.rmtree(directory)
            os.makedirs(directory)
            writer(whole, os.path.join(directory, f"compacted.{ext}"))
        after = {
            "VeskTable": (
                scan_times(scan_vesk, args.runs),
                len(tables.snapshot(root).files),
                dir_bytes(os.path.join(root, "data")),
            ),
            "Parquet (zstd)": (scan_times(scan_parquet, args.runs), 1, dir_bytes(pq_dir)),
            "Arrow IPC (lz4)": (scan_times(scan_ipc, args.runs), 1, dir_bytes(ipc_dir)),
        }
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = [
        "# Scan time of a 1,000-file table before and after compaction",
        "",
        f"`.venv/bin/python bench/table_compaction.py --scale {args.scale} --files {args.files} --runs {args.runs}` "
        f"(sources `bench/table_compaction.py`): TPC-H lineitem, {rows:,} rows, appended as {len(slices)} files of "
        f"{step:,} rows; full scans to one `pyarrow.Table`, medians of {args.runs} runs. The VeskTable is scanned "
        "with `tables.snapshot(root).to_table()` (schema-aware scan), compacted with `tables.compact(root)` "
        "(default target 64 MiB, profile balanced, searched selection); Parquet and Arrow IPC datasets of the same slices are read with "
        "`pyarrow.dataset` and rewritten as one file each. Shared, loaded 2-vCPU machine.",
        "",
        f"Appending the {len(slices)} files took {append_s:.1f} s; the compaction rewrote {result.files_removed} "
        f"files into {result.files_added} in {compact_s:.2f} s.",
        "",
        "Scan times are the median of the runs, with the best run in brackets.",
        "",
        "| format | files before | scan before (s) | files after | scan after (s) | speed-up | bytes before | bytes after |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for name in before:
        (tb, bestb), fb, bb = before[name]
        (ta, besta), fa, ba = after[name]
        lines.append(
            f"| {name} | {fb} | {tb:.3f} ({bestb:.3f}) | {fa} | {ta:.3f} ({besta:.3f}) | "
            f"{tb / ta:.1f}x ({bestb / besta:.1f}x) | {bb:,} | {ba:,} |"
        )
    vb, va = before["VeskTable"][0][0], after["VeskTable"][0][0]
    lines += [
        "",
        f"VeskTable scan after compaction relative to the peers in the same run (medians): "
        f"{after['Parquet (zstd)'][0][0] / va:.2f}x Parquet's speed, "
        f"{after['Arrow IPC (lz4)'][0][0] / va:.2f}x Arrow IPC's (above 1 is faster); before: "
        f"{before['Parquet (zstd)'][0][0] / vb:.2f}x and {before['Arrow IPC (lz4)'][0][0] / vb:.2f}x.",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out + ".md", "w") as f:
        f.write(text)

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(before)
    x = range(len(names))
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.bar([i - 0.2 for i in x], [before[n][0][0] for n in names], 0.4, label=f"{len(slices)} files")
    ax.bar([i + 0.2 for i in x], [after[n][0][0] for n in names], 0.4, label="after compaction")
    ax.set_xticks(list(x), names)
    ax.set_ylabel("full scan, seconds (median)")
    ax.set_title(f"TPC-H lineitem, {rows:,} rows: scan before and after compaction")
    ax.legend()
    fig.tight_layout()
    fig.savefig(args.out + ".png", dpi=110)


if __name__ == "__main__":
    main()
