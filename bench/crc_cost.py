"""What verifying block checksums costs a read: decompress() of TPC-H lineitem under profile speed.

Usage: .venv/bin/python bench/crc_cost.py [--scale 1] [--runs 9] [--out bench/results/crc_cost]

The data comes from tpchgen-cli (installed with the bench extra) at run time into a temporary
directory; nothing is downloaded and nothing generated is kept. The same container is read twice
per run: as written, and with every entry's checksum field set to 0, which the reader skips. The
difference of the two medians is the cost of verification. Prints a markdown table and, with
--out, writes it to OUT.md and a bar chart to OUT.png.
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import pyarrow.parquet as pq

import veskcompress as vc

ENTRY_SIZE = 61
CHECKSUM_AT = 56


def lineitem(scale: float):
    tool = shutil.which("tpchgen-cli") or os.path.join(os.path.dirname(sys.executable), "tpchgen-cli")
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([tool, "parquet", "-s", str(scale), "--tables=lineitem", f"--output-dir={tmp}"], check=True,
                       stdout=subprocess.DEVNULL)
        return pq.read_table(os.path.join(tmp, "lineitem.parquet"))


def without_checksums(data: bytes) -> bytes:
    """The container with every entry's checksum field 0 (the reader then verifies nothing)."""
    out = bytearray(data)
    _, count, footer_len, _ = struct.unpack_from("<IIII", data, len(data) - 16)
    start = len(data) - footer_len
    for i in range(count):
        struct.pack_into("<I", out, start + ENTRY_SIZE * i + CHECKSUM_AT, 0)
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--out", default=None)
    args = ap.parse_args()

    table = lineitem(args.scale)
    checked = vc.compress(table, profile="speed").to_bytes()
    unchecked = without_checksums(checked)
    blocks = vc.inspect(checked).num_blocks
    del table

    # Warm-up, then alternate so drift on the shared machine hits both alike.
    vc.decompress(checked)
    vc.decompress(unchecked)
    times = {"verified": [], "not verified": []}
    for _ in range(args.runs):
        for name, data in (("verified", checked), ("not verified", unchecked)):
            start = time.perf_counter()
            vc.decompress(data)
            times[name].append(time.perf_counter() - start)
    med = {name: statistics.median(t) for name, t in times.items()}
    cost = med["verified"] - med["not verified"]

    lines = [
        f"TPC-H lineitem at scale {args.scale:g}: {len(checked):,} bytes under profile speed, {blocks} blocks; "
        f"medians of {args.runs} alternating runs of `decompress` on one thread pool.",
        "",
        "| read | median s | MB/s of container |",
        "|---|---:|---:|",
    ]
    for name, t in med.items():
        lines.append(f"| {name} | {t:.4f} | {len(checked) / t / 1e6:.0f} |")
    lines += ["", f"Verification cost: {cost * 1000:.1f} ms, {100 * cost / med['not verified']:.2f} % of `decompress`."]
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out + ".md", "w") as f:
            f.write("# Cost of checksum verification on read\n\n`.venv/bin/python bench/crc_cost.py "
                    f"--scale {args.scale:g} --runs {args.runs}` (sources `bench/crc_cost.py`).\n\n" + text + "\n")
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(5, 3))
        ax.bar(list(med), [t * 1000 for t in med.values()], color=["#4c72b0", "#999999"])
        ax.set_ylabel("decompress, ms (median)")
        ax.set_title(f"lineitem SF {args.scale:g}: checksum cost {100 * cost / med['not verified']:.2f} %")
        fig.tight_layout()
        fig.savefig(args.out + ".png", dpi=100)


if __name__ == "__main__":
    main()
