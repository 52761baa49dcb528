"""Write throughput of a stream of batches: VeskWriter(profile="archive") against compress() per batch.

Usage: .venv/bin/python bench/writer_stream.py [--batches 20] [--rows 50000] [--runs 3]
Prints a markdown table; medians of several runs on the same data.
"""

import argparse
import random
import statistics
import time

import pyarrow as pa

import veskcompress as vc


def make_batch(seed, rows):
    rng = random.Random(seed)
    paths = ["/api/v1/orders", "/api/v1/items", "/static/app.js", "/search", "/login", "/cart/add"]
    agents = ["Mozilla/5.0 (X11; Linux x86_64)", "Mozilla/5.0 (Macintosh)", "curl/8.4.0", "python-requests/2.31"]
    return pa.table(
        {
            "ts": pa.array([1_700_000_000_000 + seed * rows + i for i in range(rows)], pa.timestamp("ms")),
            "status": pa.array([rng.choice([200, 200, 200, 304, 404, 500]) for _ in range(rows)], pa.int32()),
            "url": [
                f"https://shop.example.com{rng.choice(paths)}?id={rng.randrange(10**6)}&ref={rng.choice(['mail', 'ad', 'direct'])}"
                for _ in range(rows)
            ],
            "agent": [rng.choice(agents) + f" build/{rng.randrange(100)}" for _ in range(rows)],
            "latency_ms": pa.array([round(rng.expovariate(1 / 40), 2) for _ in range(rows)], pa.float64()),
        }
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--batches", type=int, default=20)
    ap.add_argument("--rows", type=int, default=50_000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    batches = [make_batch(k, args.rows) for k in range(args.batches)]
    raw = sum(b.nbytes for b in batches)
    results = {}
    for name in ["VeskWriter(archive)", "compress(archive)", "compress(balanced)"]:
        times, sizes = [], []
        for _ in range(args.runs):
            writer = vc.VeskWriter(profile="archive")
            start = time.perf_counter()
            if name == "VeskWriter(archive)":
                size = sum(len(writer.compress(b)) for b in batches)
            else:
                profile = "archive" if "archive" in name else "balanced"
                size = sum(len(vc.compress(b, profile=profile)) for b in batches)
            times.append(time.perf_counter() - start)
            sizes.append(size)
        results[name] = (statistics.median(times), sizes[0])
    base_t, base_s = results["compress(archive)"]
    print(f"{args.batches} batches x {args.rows} rows, {raw / 1e6:.1f} MB of Arrow data; medians of {args.runs} runs\n")
    print("| writer | MB/s | total bytes | ratio | size vs compress(archive) | speed vs compress(archive) |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, (t, s) in results.items():
        print(f"| {name} | {raw / t / 1e6:.1f} | {s:,} | {raw / s:.2f} | {s / base_s:.3f} | {base_t / t:.2f}x |")


if __name__ == "__main__":
    main()
