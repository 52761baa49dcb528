"""Stress run of a table under concurrent writers, with processes killed at random.

    python tests/stress/table_stress.py --seconds 600 [--root DIR] [--seed N]

For the given time, appenders add rows with unique ids, compactors rewrite small files, one
vacuum deletes what a short retention no longer needs and readers read the latest version;
every few hundred milliseconds an appender or a compactor is killed with SIGKILL and started
again. Then everything stops and the table is checked:

- every committed row reads back exactly once (no duplicate id, none lost): the rows of the
  latest version are the rows its log says it has, each id once;
- every append either landed whole or not at all;
- no data file is removed by two log entries;
- every version within the retention window reads back its own rows: as many as its log
  says, each id once, and each version's ids contain those of the version before.

Prints one line of figures and a verdict; exits 1 when a check fails. `make stress` runs it
(STRESS_SECONDS sets the time); a 20-second run is part of the tests.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter

ROWS_PER_APPEND = (50, 400)
ID_SPACE = 1 << 32  # ids of one incarnation of an appender: incarnation << 32 | counter


def _worker(kind: str, root: str, index: int, incarnation: int, retention: float, journal: str) -> None:
    import pyarrow as pa

    import veskcompress as vc
    from veskcompress import tables

    rng = random.Random(incarnation * 7919 + index)
    if kind == "append":
        table = vc.VeskTable(root)
        counter = 0
        with open(journal, "a", buffering=1) as out:
            while True:
                n = rng.randint(*ROWS_PER_APPEND)
                first = incarnation * ID_SPACE + counter
                counter += n
                ids = pa.array(range(first, first + n), pa.int64())
                batch = pa.table({"id": ids, "writer": pa.array([index] * n, pa.int32())})
                # The intent is on record before the append can commit.
                out.write(json.dumps({"first": first, "n": n}) + "\n")
                table.append(vc.compress(batch))
    elif kind == "compact":
        while True:
            try:
                tables.compact(root, target_rows=rng.choice([800, 2000, 5000]), min_files=2, selection="specified")
            except FileNotFoundError:
                pass  # inputs replaced and vacuumed meanwhile: nothing was committed
            time.sleep(rng.uniform(0.0, 0.2))
    elif kind == "vacuum":
        while True:
            tables.vacuum(root, retention=retention)
            time.sleep(rng.uniform(0.1, 0.5))
    elif kind == "read":
        checks = failures = stale = 0
        while True:
            snap = tables.snapshot(root)
            try:
                ids = snap.to_table(columns=["id"]).column("id").to_pylist() if snap.version is not None else []
            except FileNotFoundError:
                stale += 1  # the version left the retention window during the read
                continue
            checks += 1
            if len(ids) != snap.total_rows or len(set(ids)) != len(ids):
                failures += 1
                print(
                    f"reader: version {snap.version} read {len(ids)} rows ({len(set(ids))} distinct), "
                    f"its log says {snap.total_rows}",
                    file=sys.stderr,
                    flush=True,
                )
            with open(journal, "w") as out:
                json.dump({"checks": checks, "failures": failures, "stale": stale}, out)


def _spawn(kind: str, root: str, index: int, incarnation: int, retention: float, journal: str) -> subprocess.Popen:
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", kind, "--root", root, "--index", str(index)]
    cmd += ["--incarnation", str(incarnation), "--retention", str(retention), "--journal", journal]
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL)


def _check(root: str, work: str, retention_s: float, stopped: float) -> dict:
    import pyarrow as pa  # noqa: F401 (loads before the package)

    from veskcompress import tables

    problems: list[str] = []
    history = tables.history(root)
    latest = tables.snapshot(root)
    ids = latest.to_table(columns=["id"]).column("id").to_pylist() if latest.version is not None else []
    counts = Counter(ids)
    duplicates = sum(c - 1 for c in counts.values() if c > 1)
    lost = max(latest.total_rows - len(counts), 0)
    if duplicates:
        problems.append(f"{duplicates} rows read twice")
    if len(ids) != latest.total_rows:
        problems.append(f"latest version {latest.version} reads {len(ids)} rows, its log says {latest.total_rows}")

    # Every append landed whole or not at all.
    intents = 0
    partial = 0
    for name in os.listdir(work):
        if not name.startswith("append-"):
            continue
        with open(os.path.join(work, name)) as f:
            for line in f:
                try:
                    intent = json.loads(line)
                except json.JSONDecodeError:
                    continue  # a line cut short by a kill
                intents += 1
                present = sum(1 for i in range(intent["first"], intent["first"] + intent["n"]) if i in counts)
                if present not in (0, intent["n"]):
                    partial += 1
    if partial:
        problems.append(f"{partial} appends landed in part")

    # No file is removed by two entries.
    removed: Counter[str] = Counter()
    log_dir = os.path.join(root, "_vesk_log")
    for name in sorted(os.listdir(log_dir)):
        if name.endswith(".json"):
            with open(os.path.join(log_dir, name)) as f:
                removed.update(json.load(f)["data_files_removed"])
    twice = [p for p, c in removed.items() if c > 1]
    if twice:
        problems.append(f"{len(twice)} files removed by two entries, e.g. {twice[0]}")

    # Every version within the retention window (as of the moment vacuum stopped) reads back its
    # own rows.
    horizon = stopped - retention_s
    retained = [h.version for h in history if h.timestamp.timestamp() >= horizon]
    first_kept = max((h.version for h in history if h.timestamp.timestamp() < horizon), default=None)
    if first_kept is not None:
        retained.insert(0, first_kept)
    previous: set[int] | None = None
    versions_read = 0
    for v in retained:
        snap = tables.snapshot(root, version=v)
        got = snap.to_table(columns=["id"]).column("id").to_pylist()
        versions_read += 1
        got_set = set(got)
        if len(got) != snap.total_rows or len(got_set) != len(got):
            problems.append(
                f"version {v} reads {len(got)} rows ({len(got_set)} distinct), its log says {snap.total_rows}"
            )
        if previous is not None and not previous <= got_set:
            problems.append(f"version {v} lacks {len(previous - got_set)} rows of the version before")
        previous = got_set

    ops = Counter(h.operation for h in history)
    return {
        "versions": len(history),
        "appends": ops.get("append", 0) + ops.get("create", 0),
        "compactions": ops.get("compact", 0),
        "rows": latest.total_rows,
        "distinct": len(counts),
        "duplicates": duplicates,
        "lost": lost,
        "intents": intents,
        "files_removed_twice": len(twice),
        "versions_checked": versions_read,
        "problems": problems,
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("STRESS_SECONDS", 60)))
    ap.add_argument("--root", help="where to make the table (a fresh temporary directory by default)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--appenders", type=int, default=3)
    ap.add_argument("--compactors", type=int, default=4)
    ap.add_argument("--readers", type=int, default=2)
    ap.add_argument("--retention", type=float, default=3.0, help="vacuum's retention in seconds")
    ap.add_argument("--keep", action="store_true", help="keep the table afterwards")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--index", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--incarnation", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--journal", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        _worker(args.worker, args.root, args.index, args.incarnation, args.retention, args.journal)
        return 0

    import veskcompress as vc

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="vesk-stress-")
    root = args.root or os.path.join(work, "t.vesktable")
    table = vc.VeskTable(root)
    table.evolve_schema(
        vc.TableSchema([vc.SchemaField(1, "id", "int64", False), vc.SchemaField(2, "writer", "int32", False)])
    )

    incarnation = 0
    procs: dict[tuple[str, int], subprocess.Popen] = {}

    def start(kind: str, index: int) -> None:
        nonlocal incarnation
        incarnation += 1
        journal = os.path.join(work, f"{kind}-{index}-{incarnation}.log")
        procs[(kind, index)] = _spawn(kind, root, index, incarnation, args.retention, journal)

    for i in range(args.appenders):
        start("append", i)
    for i in range(args.compactors):
        start("compact", i)
    start("vacuum", 0)
    for i in range(args.readers):
        start("read", i)

    kills = 0
    crashed: list[str] = []
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        time.sleep(rng.uniform(0.2, 1.5))
        kind = rng.choice(["append", "compact"])
        index = rng.randrange(args.appenders if kind == "append" else args.compactors)
        victim = procs[(kind, index)]
        if victim.poll() is None:
            victim.send_signal(signal.SIGKILL)
            kills += 1
        victim.wait()
        start(kind, index)
        # A worker that ended by itself failed: note it and start it again.
        for key, p in list(procs.items()):
            if p.poll() is not None:
                crashed.append(f"{key[0]} {key[1]} exited with {p.returncode}")
                start(*key)

    stopped = time.time()
    for p in procs.values():
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
    for p in procs.values():
        p.wait()

    figures = _check(root, work, args.retention, stopped)
    reads = {"checks": 0, "failures": 0, "stale": 0}
    for name in os.listdir(work):
        if name.startswith("read-"):
            try:
                with open(os.path.join(work, name)) as f:
                    r = json.load(f)
            except (OSError, json.JSONDecodeError):
                continue
            for k in reads:
                reads[k] += r[k]
    if reads["failures"]:
        figures["problems"].append(f"{reads['failures']} reads of a latest version gave wrong rows")
    if crashed:
        figures["problems"].append(f"{len(crashed)} workers failed on their own, e.g. {crashed[0]}")
    ok = not figures["problems"]
    print(
        f"stress: {args.seconds:.0f} s, seed {seed}: {figures['versions']} versions "
        f"({figures['appends']} appends, {figures['compactions']} compactions), {kills} kills, "
        f"{figures['rows']} rows ({figures['distinct']} distinct), duplicates {figures['duplicates']}, "
        f"lost {figures['lost']}, files removed twice {figures['files_removed_twice']}, "
        f"{figures['versions_checked']} retained versions read back, {reads['checks']} reads "
        f"({reads['stale']} outlived by vacuum): {'ok' if ok else 'FAILED'}",
        flush=True,
    )
    for p in figures["problems"]:
        print(f"  {p}", flush=True)
    if args.keep or not ok:
        print(f"  table kept at {root}", flush=True)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
