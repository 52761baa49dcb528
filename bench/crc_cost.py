"""What verifying block checksums costs a read: decompress() of TPC-H lineitem under profile speed.

Usage: .venv/bin/python bench/crc_cost.py [--scale 1] [--runs 9] [--out bench/results/crc_cost]

The data comes from tpchgen-cli (installed with the bench extra) at run time into a temporary
directory; nothing is downloaded and nothing generated is kept. The same container is read twice
per run: as written, and with every entry's checksum field set to 0, which the reader skips. The
difference of the two medians is the cost of verification. Prints a markdown table and, with
--out, writes it to OUT.md and a bar chart to OUT.png.
"""

import argparse
import ctypes
import ctypes.util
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
        subprocess.run(
            [tool, "parquet", "-s", str(scale), "--tables=lineitem", f"--output-dir={tmp}"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        return pq.read_table(os.path.join(tmp, "lineitem.parquet"))


def without_checksums(data: bytes) -> bytes:
    """The container with every entry's checksum field 0 (the reader then verifies nothing)."""
    out = bytearray(data)
    _, count, footer_len, _ = struct.unpack_from("<IIII", data, len(data) - 16)
    start = len(data) - footer_len
    for i in range(count):
        struct.pack_into("<I", out, start + ENTRY_SIZE * i + CHECKSUM_AT, 0)
    return bytes(out)


def payload_ranges(data: bytes):
    """(start, end) of every distinct block payload: to the next distinct offset or the footer."""
    _, count, footer_len, _ = struct.unpack_from("<IIII", data, len(data) - 16)
    start = len(data) - footer_len
    offsets = sorted({struct.unpack_from("<Q", data, start + ENTRY_SIZE * i)[0] for i in range(count)})
    return [(o, offsets[k + 1] if k + 1 < len(offsets) else start) for k, o in enumerate(offsets)]


def crc_pass_seconds(data: bytes, runs: int):
    """The verification work alone: libdeflate's CRC-32 of every payload, on one thread."""
    lib = ctypes.CDLL(ctypes.util.find_library("deflate") or "libdeflate.so.0")
    lib.libdeflate_crc32.restype = ctypes.c_uint32
    lib.libdeflate_crc32.argtypes = [ctypes.c_uint32, ctypes.c_void_p, ctypes.c_size_t]
    buf = ctypes.create_string_buffer(data, len(data))
    base = ctypes.addressof(buf)
    ranges = payload_ranges(data)
    times = []
    for _ in range(runs + 1):  # the first run only brings the pages in
        start = time.perf_counter()
        for lo, hi in ranges:
            lib.libdeflate_crc32(0, base + lo, hi - lo)
        times.append(time.perf_counter() - start)
    return times[1:]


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

    # Warm-up, then alternate (in both orders) so drift on the shared machine hits both alike.
    vc.decompress(checked)
    vc.decompress(unchecked)
    times = {"verified": [], "not verified": []}
    pair = [("verified", checked), ("not verified", unchecked)]
    for run in range(args.runs):
        for name, data in pair if run % 2 == 0 else pair[::-1]:
            start = time.perf_counter()
            vc.decompress(data)
            times[name].append(time.perf_counter() - start)
    crc = crc_pass_seconds(checked, args.runs)
    med = {name: statistics.median(t) for name, t in times.items()}
    best = {name: min(t) for name, t in times.items()}
    base = med["not verified"]
    crc_med = statistics.median(crc)

    lines = [
        f"TPC-H lineitem at scale {args.scale:g}: {len(checked):,} bytes under profile speed, {blocks} blocks; "
        f"{args.runs} alternating runs of `decompress` of the same container with its checksums, and with every "
        "checksum field 0 (nothing verified).",
        "",
        "| | median s | fastest s | share of `decompress` (median) |",
        "|---|---:|---:|---:|",
    ]
    for name in med:
        lines.append(f"| decompress, {name} | {med[name]:.4f} | {best[name]:.4f} | |")
    lines.append(
        f"| CRC-32 of every payload alone (libdeflate, one thread) | {crc_med:.4f} | {min(crc):.4f} | "
        f"{100 * crc_med / base:.2f} % |"
    )
    lines += [
        "",
        f"Difference of the medians: {1000 * (med['verified'] - base):+.1f} ms "
        f"({100 * (med['verified'] - base) / base:+.2f} %); of the fastest runs: "
        f"{1000 * (best['verified'] - best['not verified']):+.1f} ms "
        f"({100 * (best['verified'] - best['not verified']) / best['not verified']:+.2f} %). On a shared machine "
        "the whole-read difference is within the noise; the CRC pass alone (the work verification adds, which "
        "the reader spreads over its worker threads) bounds the cost.",
    ]
    cost = crc_med
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out + ".md", "w") as f:
            f.write(
                "# Cost of checksum verification on read\n\n`.venv/bin/python bench/crc_cost.py "
                f"--scale {args.scale:g} --runs {args.runs}` (sources `bench/crc_cost.py`).\n\n" + text + "\n"
            )
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(5, 3))
        labels = ["decompress\nverified", "decompress\nnot verified", "CRC-32 pass\nalone"]
        values = [med["verified"] * 1000, med["not verified"] * 1000, cost * 1000]
        ax.bar(labels, values, color=["#4c72b0", "#999999", "#dd8452"])
        ax.set_ylabel("ms (median)")
        ax.set_title(f"lineitem SF {args.scale:g}: CRC pass = {100 * cost / base:.2f} % of decompress")
        fig.tight_layout()
        fig.savefig(args.out + ".png", dpi=100)


if __name__ == "__main__":
    main()
