"""Writer processes for the table maintenance tests: run as `python table_worker.py ROLE ROOT ...`.

append ROOT FIRST COUNT ROWS   COUNT appends of ROWS rows, ids FIRST, FIRST+1, ...; prints
                               "ok VERSION FIRST_ID" after each
compact ROOT STOPFILE ROWS     compacts (target ROWS rows) until STOPFILE exists, then once more
vacuum ROOT STOPFILE SECONDS   vacuums with that retention until STOPFILE exists, then once
                               more; prints "retained VERSION EXPIRED ORPHANS IN_FLIGHT" after
                               each run
(compact and vacuum print "ready" first)
compact-kill ROOT EVENT ROWS   compacts and kills itself with SIGKILL at the EVENT-th
                               progress report (a negative EVENT never); prints "planned"
                               once the plan is made, and at the end "done VERSION events
                               N SECONDS", the time from the plan to the end
"""

import os
import signal
import sys
import time

import pyarrow as pa

import veskcompress as vc
from veskcompress import tables


def batch(first: int, rows: int) -> vc.VeskBuffer:
    ids = pa.array(range(first, first + rows), pa.int64())
    return vc.compress(pa.table({"id": ids, "tag": pa.array([f"r{i}" for i in range(first, first + rows)])}))


def main(argv):
    role, root = argv[1], argv[2]
    out = sys.stdout
    if role == "append":
        first, count, rows = int(argv[3]), int(argv[4]), int(argv[5])
        table = vc.VeskTable(root)
        for i in range(count):
            start = first + i * rows
            version = table.append(batch(start, rows))
            print(f"ok {version} {start}", file=out, flush=True)
    elif role in ("compact", "vacuum"):
        stop = argv[3]
        print("ready", file=out, flush=True)
        last = False
        while not last:
            last = os.path.exists(stop)
            if role == "compact":
                r = tables.compact(root, target_rows=int(argv[4]))
                print(f"compacted {r.version} {r.files_removed}", file=out, flush=True)
            else:
                r = tables.vacuum(root, retention=float(argv[4]))
                print(
                    f"retained {r.retained_from} {len(r.expired)} {len(r.orphans)} {r.in_flight}", file=out, flush=True
                )
            time.sleep(0.01)
    elif role == "compact-kill":
        event, rows = int(argv[3]), int(argv[4])
        seen = []
        planned = []

        def progress(p):
            seen.append(p.phase)
            if len(seen) == event:
                print(f"killed at {p.phase}", file=out, flush=True)
                os.kill(os.getpid(), signal.SIGKILL)
            if p.phase == "plan":
                planned.append(time.perf_counter())
                print("planned", file=out, flush=True)

        r = tables.compact(root, target_rows=rows, progress=progress)
        print(f"done {r.version} events {len(seen)} {time.perf_counter() - planned[0]:.6f}", file=out, flush=True)
    else:
        raise SystemExit(f"unknown role {role}")


if __name__ == "__main__":
    main(sys.argv)
