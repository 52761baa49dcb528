"""What exact round trips cost on nycflights13 flights: container size and compress / decompress
time with the nulls kept (validity leaves and members) against the same slots with the nulls
dropped (what the format without extensions stores), per profile, measured in one run.

    .venv/bin/python bench/exact_cost.py [--runs N] [--out bench/results/exact_cost.md]

Targets: size at most +3%, compress and decompress time at most +5%.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import pyarrow as pa

import veskcompress as vc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flights_demo import PROFILES, load_table  # noqa: E402


def drop_nulls(table: pa.Table) -> pa.Table:
    """The same slots without validity bitmaps: the table the null-dropping writer stored."""
    columns = []
    for column in table.combine_chunks().columns:
        arr = column.chunk(0)
        if arr.null_count:
            arr = pa.Array.from_buffers(arr.type, len(arr), [None, *arr.buffers()[1:]], offset=arr.offset)
        columns.append(arr)
    return pa.Table.from_arrays(columns, names=table.column_names)


def timed(fn, runs: int) -> list[tuple[float, float]]:
    """(CPU seconds of all threads, wall seconds) per run."""
    out = []
    for _ in range(runs):
        c0, t0 = time.process_time(), time.perf_counter()
        fn()
        out.append((time.process_time() - c0, time.perf_counter() - t0))
    return out


def measure(exact: pa.Table, dropped: pa.Table, profile: str, runs: int):
    bufs = {"exact": vc.compress(exact, profile=profile), "dropped": vc.compress(dropped, profile=profile)}
    tables = {"exact": exact, "dropped": dropped}
    comp = {k: [] for k in bufs}
    decomp = {k: [] for k in bufs}
    # Interleaved, so drift on a shared machine hits both sides alike, and in alternating order:
    # whichever side runs first in a round pays for the allocator's state after the round before.
    # Compression and decompression in separate phases: a read timed right after a write pays
    # for the pages the write's large buffers handed back.
    for r in range(runs):
        for k in ["exact", "dropped"] if r % 2 == 0 else ["dropped", "exact"]:
            comp[k] += timed(lambda: vc.compress(tables[k], profile=profile), 1)  # noqa: B023 (called at once)
    for r in range(runs):
        for k in ["exact", "dropped"] if r % 2 == 0 else ["dropped", "exact"]:
            decomp[k] += timed(lambda: vc.decompress(bufs[k]), 1)  # noqa: B023 (called at once)
    # CPU time (all threads) is the cost of the work itself, much less disturbed by other load
    # than wall time; medians of both.
    med = statistics.median
    return {
        k: (
            len(bufs[k].to_bytes()),
            med(c for c, _ in comp[k]),
            med(c for c, _ in decomp[k]),
            med(w for _, w in comp[k]),
            med(w for _, w in decomp[k]),
        )
        for k in bufs
    }


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=31)
    ap.add_argument(
        "--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", "exact_cost.md")
    )
    args = ap.parse_args(argv)
    exact = load_table("flights").combine_chunks()
    dropped = drop_nulls(exact)
    assert vc.decompress(vc.compress(exact)).column("dep_time").null_count == exact.column("dep_time").null_count
    nulls = {n: exact.column(n).null_count for n in exact.column_names if exact.column(n).null_count}
    rows = []
    for profile in PROFILES:
        m = measure(exact, dropped, profile, args.runs)
        (s1, c1, d1, mc1, md1), (s0, c0, d0, mc0, md0) = m["exact"], m["dropped"]
        rows.append(
            (profile, s0, s1, s1 / s0 - 1, c0, c1, c1 / c0 - 1, d0, d1, d1 / d0 - 1, mc1 / mc0 - 1, md1 / md0 - 1)
        )
        print(
            f"{profile:<9} size {s0:,} -> {s1:,} ({(s1 / s0 - 1):+.2%}); compress {c0 * 1e3:.1f} -> {c1 * 1e3:.1f} CPU ms "
            f"({(c1 / c0 - 1):+.1%}, wall {rows[-1][10]:+.1%}); decompress {d0 * 1e3:.1f} -> {d1 * 1e3:.1f} CPU ms "
            f"({(d1 / d0 - 1):+.1%}, wall {rows[-1][11]:+.1%})"
        )
    lines = [
        "# Cost of exact round trips (nycflights13 flights)",
        "",
        f"{exact.num_rows:,} rows x {exact.num_columns} columns read with pyarrow's CSV reader; nulls in "
        + ", ".join(f"{k} ({v:,})" for k, v in nulls.items())
        + '. "dropped" is the same table with the validity bitmaps removed (the slots unchanged), which is what '
        'a writer without validity leaves stores; "exact" keeps the nulls (validity leaves and descriptor '
        f"members). {args.runs} interleaved runs each in memory (`compress`, `decompress`), one process, "
        "a shared 2-core machine under other load, the two sides alternating which runs first in a round: times "
        "are medians of CPU time (all threads), with the change of the wall-time medians beside them. Targets: size at most +3%, times at most +5%.",
        "",
        "| profile | size dropped | size exact | size | compress dropped (CPU ms) | compress exact (CPU ms) | compress | "
        "(wall) | decompress dropped (CPU ms) | decompress exact (CPU ms) | decompress | (wall) |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    notes = [
        "",
        "The machine was shared with other builds (load average 6 to 9 on 2 cores): from one run of this script to "
        "the next a time cell moves by up to about 10 %, both ways, while sizes do not move. The extra work itself "
        "is small: four validity leaves (dep_time/dep_delay and arr_delay/air_time share theirs) of run-length "
        "blocks built from bit runs on write and turned into bitmaps run by run on read.",
    ]
    for p, s0, s1, ds, c0, c1, dc, d0, d1, dd, mdc, mdd in rows:
        lines.append(
            f"| {p} | {s0:,} | {s1:,} | {ds:+.2%} | {c0 * 1e3:.1f} | {c1 * 1e3:.1f} | {dc:+.1%} | {mdc:+.1%} | "
            f"{d0 * 1e3:.1f} | {d1 * 1e3:.1f} | {dd:+.1%} | {mdd:+.1%} |"
        )
    lines += notes
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {args.out}")
    chart(rows, os.path.splitext(args.out)[0] + ".png")
    return 0


def chart(rows, path: str) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: no chart")
        return
    profiles = [r[0] for r in rows]
    series = [
        ("size", [r[3] * 100 for r in rows], 3),
        ("compress", [r[6] * 100 for r in rows], 5),
        ("decompress", [r[9] * 100 for r in rows], 5),
    ]
    fig, ax = plt.subplots(figsize=(7, 3.5))
    width = 0.25
    for k, (label, values, _) in enumerate(series):
        ax.bar([i + (k - 1) * width for i in range(len(profiles))], values, width, label=label)
    ax.axhline(3, color="grey", linestyle=":", linewidth=1)
    ax.axhline(5, color="grey", linestyle="--", linewidth=1)
    ax.axhline(0, color="black", linewidth=0.5)
    ax.set_xticks(range(len(profiles)), profiles)
    ax.set_ylabel("change vs nulls dropped (%, CPU time)")
    ax.set_title("flights: cost of keeping nulls (targets: size +3%, time +5%)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"wrote {path}")


if __name__ == "__main__":
    sys.exit(main())
