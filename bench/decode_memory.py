"""Peak memory of decoding one large string column, as a multiple of the decoded result.

    .venv/bin/python bench/decode_memory.py [--gib 2.0] [--profile speed]

Builds a string column of about `--gib` GiB (a 32-bit offset column holds just under 2 GiB) from TPC-H lineitem comments (tpchgen-cli,
scale 1, generated into the bench cache), writes it as one .vesk file with the file layer's
defaults, then reads it back with `decompress_file` and with `veskcompress.io.read_table`, each in
a fresh process, and reports the high-water mark of resident memory above what the process held
before the call, beside the result's size. Results go to bench/results/decode_memory.md.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import pyarrow as pa

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results", "decode_memory.md")


def _status_mb(key: str) -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024 / 1e6
    raise KeyError(key)


def rss_mb() -> float:
    return _status_mb("VmRSS")


def hwm_mb() -> float:
    # The high-water mark of this process image; getrusage's maxrss would carry the parent's over exec.
    return _status_mb("VmHWM")


def child(path: str, how: str) -> None:
    import veskcompress as vc
    import veskcompress.io as vio

    before = rss_mb()
    start = time.perf_counter()
    table = vc.decompress_file(path) if how == "decompress_file" else vio.read_table(path)
    seconds = time.perf_counter() - start
    peak = hwm_mb()
    print(
        json.dumps(
            {
                "peak_mb": peak - before,
                "result_mb": table.nbytes / 1e6,
                "seconds": seconds,
                "rows": table.num_rows,
                "type": str(table.schema.field(0).type),
            }
        )
    )


def comments() -> pa.Array:
    import pyarrow as pa
    import pyarrow.parquet as pq

    sys.path.insert(0, HERE)
    from compare_formats import _tpch_parquet  # the same generated data as the format comparison

    path = _tpch_parquet("lineitem", 1)
    return pq.read_table(path, columns=["l_comment"]).column(0).cast(pa.large_string()).combine_chunks()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=1.95)
    ap.add_argument("--profile", default="speed")
    ap.add_argument("--child", nargs=2, metavar=("PATH", "HOW"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return

    import pyarrow as pa

    import veskcompress.io as vio

    base = comments()
    want = int(args.gib * (1 << 30))
    copies = max(1, want // len(base.buffers()[2]))
    column = pa.chunked_array([base] * copies).combine_chunks().cast(pa.string())
    data_bytes = len(column.buffers()[2])
    table = pa.table({"text": column})
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "strings.vesk")
        start = time.perf_counter()
        vio.write_table(table, path, profile=args.profile)
        write_s = time.perf_counter() - start
        size = os.path.getsize(path)
        rows = table.num_rows
        del table, column, base
        results = {}
        for how in ("decompress_file", "read_table"):
            out = subprocess.run(
                [sys.executable, __file__, "--child", path, how], check=True, capture_output=True, text=True
            )
            results[how] = json.loads(out.stdout.strip().splitlines()[-1])
    lines = [
        "# Peak memory of decoding one large string column",
        "",
        f"`.venv/bin/python bench/decode_memory.py --gib {args.gib} --profile {args.profile}`: TPC-H lineitem's "
        f"`l_comment` (SF1) repeated {copies} times into one `string` column of {rows:,} rows and "
        f"{data_bytes / (1 << 30):.2f} GiB of string data, written by `veskcompress.io.write_table` "
        f"(profile {args.profile}, searched selection) in {write_s:.1f} s to {size / 1e6:,.1f} MB; each read in a fresh "
        "process. Peak: the high-water mark of resident memory above what the process held before the call "
        "(the file's mapped pages included).",
        "",
        "| read | result type | result (MB) | peak above start (MB) | peak / result | seconds |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for how, r in results.items():
        lines.append(
            f"| `{how}` | {r['type']} | {r['result_mb']:,.0f} | {r['peak_mb']:,.0f} | "
            f"{r['peak_mb'] / r['result_mb']:.2f}x | {r['seconds']:.2f} |"
        )
    text = "\n".join(lines) + "\n"
    with open(RESULTS, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
