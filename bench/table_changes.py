"""Row-level changes on a VeskTable against Delta Lake (deltalake) on the same data.

    python bench/table_changes.py [--scale 1] [--repeat 3]

TPC-H lineitem (tpchgen-cli, cached as in compare_formats.py) is written as the same six files
(1,048,576 rows each, the last shorter) into a VeskTable (the file layer's defaults: profile
balanced, searched selection) and into a Delta table (deltalake's defaults). Then, on a fresh
copy of each table for every run, each in its own process:

- delete 1% of the rows by a clustered key (the lowest l_orderkey values: the data is ordered by
  it, so one file holds them all);
- delete 1% of the rows by an unclustered one (l_partkey, spread over every file);
- merge a source of 1% changed rows (every 100th row, a new price and comment) by
  (l_orderkey, l_linenumber), updating the matched rows.

Timed is the change alone (the table opened before); the size is that of the table's live files
after it. Contenders alternate, each run in a fresh process; medians of `--repeat` runs, with
the load average at each run. Writes bench/results/table_changes.md and .png.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
FILE_ROWS = 1 << 20
OPS = ("delete clustered", "delete unclustered", "merge 1%")
CONTENDERS = ("vesk", "delta")
KEYS = ["l_orderkey", "l_linenumber"]


def _child(op: str, contender: str, root: str, params: dict) -> dict:
    """Runs one change on the table at `root`; returns its time and the size after it."""
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    source = pq.read_table(params["source"]) if op == "merge 1%" else None
    if contender == "vesk":
        from veskcompress import tables

        tables.snapshot(root)  # the table opened, as DeltaTable(root) opens Delta's
        start = time.perf_counter()
        if op == "delete clustered":
            r = tables.delete(root, pc.field("l_orderkey") <= params["orderkey"])
            changed = r.rows_deleted
        elif op == "delete unclustered":
            r = tables.delete(root, pc.field("l_partkey") <= params["partkey"])
            changed = r.rows_deleted
        else:
            r = tables.merge(root, source, on=KEYS, when_matched_update=True)
            changed = r.rows_updated
        seconds = time.perf_counter() - start
        snap = tables.snapshot(root)
        size, rows, files = sum(f.file_size_bytes for f in snap.files), snap.total_rows, len(snap.files)
    else:
        from deltalake import DeltaTable

        dt = DeltaTable(root)
        start = time.perf_counter()
        if op == "delete clustered":
            m = dt.delete(f"l_orderkey <= {params['orderkey']}")
            changed = m["num_deleted_rows"]
        elif op == "delete unclustered":
            m = dt.delete(f"l_partkey <= {params['partkey']}")
            changed = m["num_deleted_rows"]
        else:
            m = (
                dt.merge(
                    source,
                    "t.l_orderkey = s.l_orderkey AND t.l_linenumber = s.l_linenumber",
                    source_alias="s",
                    target_alias="t",
                )
                .when_matched_update_all()
                .execute()
            )
            changed = m["num_target_rows_updated"]
        seconds = time.perf_counter() - start
        dt = DeltaTable(root)
        paths = dt.file_uris()
        size = sum(os.path.getsize(p.removeprefix("file://")) for p in paths)
        rows = sum(a for a in dt.get_add_actions(flatten=True).column("num_records").to_pylist())
        files = len(paths)
    return {"seconds": seconds, "size": size, "rows": rows, "changed": changed, "files": files}


def _build(work: str, scale: int) -> dict:
    sys.path.insert(0, HERE)
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq
    from compare_formats import load

    from veskcompress import _native, tables
    from veskcompress.io._files import compress_table

    data = load("lineitem", scale)
    n = data.num_rows
    vesk_root = os.path.join(work, "base.vesktable")
    delta_root = os.path.join(work, "base.delta")
    tables.overwrite(vesk_root, data.slice(0, 0))
    from deltalake import write_deltalake

    for start in range(0, n, FILE_ROWS):
        part = data.slice(start, FILE_ROWS)
        _native.table_append(vesk_root, compress_table(part, "balanced", None, "searched"))
        write_deltalake(delta_root, part, mode="append")
    # 1% of the rows: the lowest order keys (one file), and the lowest part keys (every file).
    orderkey = data.column("l_orderkey")[n // 100].as_py()
    partkey = pc.quantile(data.column("l_partkey"), q=0.01, interpolation="lower")[0].as_py()
    changed = data.take(pa.array(range(0, n, 100)))
    price = changed.column("l_extendedprice")
    changed = changed.set_column(
        changed.schema.get_field_index("l_extendedprice"),
        "l_extendedprice",
        pc.add(price, pa.scalar(1, price.type)).cast(price.type),
    )
    changed = changed.set_column(
        changed.schema.get_field_index("l_comment"), "l_comment", pa.array(["changed"] * changed.num_rows)
    )
    source = os.path.join(work, "source.parquet")
    pq.write_table(changed, source)
    expect = {
        "delete clustered": pc.sum(pc.less_equal(data.column("l_orderkey"), orderkey)).as_py(),
        "delete unclustered": pc.sum(pc.less_equal(data.column("l_partkey"), partkey)).as_py(),
        "merge 1%": changed.num_rows,
    }
    return {
        "rows": n,
        "vesk": vesk_root,
        "delta": delta_root,
        "params": {"orderkey": orderkey, "partkey": partkey, "source": source},
        "expect": expect,
    }


def _run(work: str, base: dict, op: str, contender: str) -> dict:
    root = os.path.join(work, f"run-{contender}")
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(base[contender], root)
    load = os.getloadavg()[0]
    out = subprocess.run(
        [sys.executable, __file__, "--child", json.dumps([op, contender, root, base["params"]])],
        capture_output=True,
        text=True,
        check=True,
    )
    shutil.rmtree(root, ignore_errors=True)
    r = json.loads(out.stdout.strip().splitlines()[-1])
    r["load"] = load
    return r


def _size_of(path: str) -> int:
    total = 0
    for d, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(d, f)) for f in files if f.endswith((".vesk", ".parquet")))
    return total


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        op, contender, root, params = json.loads(args.child)
        print(json.dumps(_child(op, contender, root, params)))
        return 0

    import deltalake
    import pyarrow as pa

    import veskcompress

    work = tempfile.mkdtemp(prefix="vesk-bench-changes-")
    try:
        base = _build(work, args.scale)
        results: dict[tuple[str, str], list[dict]] = {}
        for i in range(args.repeat):
            for op in OPS:
                # Alternate who goes first, so neither always runs on a cooler machine.
                order = CONTENDERS if i % 2 == 0 else CONTENDERS[::-1]
                for contender in order:
                    r = _run(work, base, op, contender)
                    if r["changed"] != base["expect"][op] or r["rows"] != base["rows"] - (
                        base["expect"][op] if op.startswith("delete") else 0
                    ):
                        raise SystemExit(f"{contender} {op}: changed {r['changed']} rows, table has {r['rows']}")
                    results.setdefault((op, contender), []).append(r)
                    print(
                        f"{op:20} {contender:6} {r['seconds']:7.2f} s  {r['size'] / 1e6:8.1f} MB  load {r['load']:.1f}"
                    )
        base_sizes = {c: _size_of(base[c]) for c in CONTENDERS}
        _report(args, base, results, base_sizes, deltalake.__version__, veskcompress.__version__, pa.__version__)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def _report(args, base, results, base_sizes, delta_version, vesk_version, pa_version) -> None:
    med = {
        k: (statistics.median(r["seconds"] for r in v), statistics.median(r["size"] for r in v))
        for k, v in results.items()
    }
    loads = [r["load"] for v in results.values() for r in v]
    lines = [
        "# Row-level changes: VeskTable against Delta Lake",
        "",
        "Produced by `bench/table_changes.py`. TPC-H lineitem at scale factor "
        f"{args.scale} ({base['rows']:,} rows, generated by tpchgen-cli) written as the same "
        f"{-(-base['rows'] // FILE_ROWS)} files of at most {FILE_ROWS:,} rows into a VeskTable (balanced, searched "
        f"selection: {base_sizes['vesk'] / 1e6:.1f} MB) and a Delta table (deltalake {delta_version}, its "
        f"defaults: {base_sizes['delta'] / 1e6:.1f} MB). Each run changes a fresh copy of each table in its "
        "own process; the time is the change alone (the table already opened), the size that of the "
        "live files after it. Medians of "
        f"{args.repeat} runs, contenders alternating; load average during the runs {min(loads):.1f} to "
        f"{max(loads):.1f} (median {statistics.median(loads):.1f}) on 2 shared cores. veskcompress "
        f"{vesk_version}, pyarrow {pa_version}.",
        "",
        "- delete clustered: `l_orderkey <= "
        f"{base['params']['orderkey']}` ({base['expect']['delete clustered']:,} rows, 1%, all in the first file)",
        "- delete unclustered: `l_partkey <= "
        f"{base['params']['partkey']}` ({base['expect']['delete unclustered']:,} rows, 1%, in every file)",
        f"- merge 1%: {base['expect']['merge 1%']:,} changed rows (every 100th row: price and comment) by "
        "(l_orderkey, l_linenumber), matched rows updated (`when_matched_update_all` in Delta)",
        "",
        "| change | vesk (s) | delta (s) | time vs delta | vesk size (MB) | delta size (MB) | size vs delta |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for op in OPS:
        vt, vs = med[(op, "vesk")]
        dt, ds = med[(op, "delta")]
        lines.append(
            f"| {op} | {vt:.2f} | {dt:.2f} | {vt / dt:.2f} | {vs / 1e6:.1f} | {ds / 1e6:.1f} | {vs / ds:.2f} |"
        )
    lines += [
        "",
        "Every run:",
        "",
        "| change | contender | s | MB | files after | load |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for op in OPS:
        for c in CONTENDERS:
            for r in results[(op, c)]:
                lines.append(
                    f"| {op} | {c} | {r['seconds']:.2f} | {r['size'] / 1e6:.1f} | {r['files']} | {r['load']:.1f} |"
                )
    lines += ["", "![time and size after each change](table_changes.png)", ""]
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, "table_changes.md"), "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    x = range(len(OPS))
    for ax, idx, label in ((axes[0], 0, "time (s)"), (axes[1], 1, "table size after (MB)")):
        for j, c in enumerate(CONTENDERS):
            values = [med[(op, c)][idx] / (1e6 if idx else 1) for op in OPS]
            ax.bar([i + (j - 0.5) * 0.38 for i in x], values, 0.38, label="VeskTable" if c == "vesk" else "Delta Lake")
        ax.set_xticks(list(x), OPS)
        ax.set_ylabel(label)
        ax.legend()
    fig.suptitle(f"TPC-H lineitem SF{args.scale}: 1% of the rows changed (medians of {args.repeat})")
    fig.tight_layout()
    fig.savefig(os.path.join(RESULTS, "table_changes.png"), dpi=110)


if __name__ == "__main__":
    sys.exit(main())
