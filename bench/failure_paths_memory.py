"""Resident memory over many failing calls: every failure path must release what it took over.

Usage: .venv/bin/python bench/failure_paths_memory.py [--rounds 20000]
"""

import argparse
import resource

import pyarrow as pa

import veskcompress as vc


class BadCapsules:
    """Offers __arrow_c_array__ but hands over a non-struct array, after export."""

    def __arrow_c_array__(self, requested_schema=None):
        return pa.array(range(1000)).__arrow_c_array__()


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=20000)
    args = ap.parse_args()
    good = vc.compress(pa.table({"a": list(range(1000)), "s": [str(i) for i in range(1000)]}))
    corrupt = good.to_bytes()[:-40] + bytes(40)
    calls = [
        lambda: vc.compress({"a": 1}),
        lambda: vc.compress(BadCapsules()),
        lambda: vc.compress(pa.table({"a": [1]}), strategy="nope"),
        lambda: vc.decompress(corrupt),
        lambda: vc.decompress(good.to_bytes()[: len(good) // 2]),
        lambda: vc.inspect(b"\x00" * 20),
        lambda: vc.merge_vesk_buffers([good, vc.VeskBuffer.load("/nonexistent")]),
    ]
    for phase in ("warm-up", "measured"):
        start = rss_mb()
        for _ in range(args.rounds if phase == "measured" else 2000):
            for call in calls:
                try:
                    call()
                except (RuntimeError, ValueError, TypeError):
                    pass
        print(f"{phase}: max RSS {start:.1f} MB -> {rss_mb():.1f} MB over {len(calls)} failing calls x rounds")


if __name__ == "__main__":
    main()
