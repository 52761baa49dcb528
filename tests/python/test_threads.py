"""Encoding and decoding release the GIL, and objects that hold a position refuse a step that
starts while another thread's step runs (instead of corrupting their state)."""

import sys
import threading
import time

import pyarrow as pa
import pytest

import veskcompress as vc
from veskcompress import _native


@pytest.fixture(scope="module")
def big():
    n = 1 << 21
    return pa.table(
        {
            "a": pa.array([(i * 2654435761) % 1000003 for i in range(n)], pa.int64()),
            "b": pa.array([f"s{i % 5000}" for i in range(n)]),
        }
    )


def _other_thread_runs_during(call):
    """Whether this thread gets to run while another thread is inside `call`.

    With a switch interval far longer than the test, a thread that holds the GIL is never asked
    to give it up; this thread can only run while the other one has released it.
    """
    started, progressed, done = threading.Event(), threading.Event(), threading.Event()
    errors = []

    def work():
        started.set()
        try:
            for _ in range(20):
                call()
                if progressed.is_set():
                    break
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)
        done.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(100)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        count = 0
        while not done.is_set():
            count += 1
            progressed.set()
            time.sleep(0)
        worker.join()
    finally:
        sys.setswitchinterval(old)
    assert not errors, errors
    return count > 0


def test_the_gil_is_released_while_coding(big, tmp_path):
    buf = vc.compress(big)
    raw = buf.to_bytes()
    path = str(tmp_path / "big.vesk")
    vc.write_vesk(buf, path)
    writer = vc.VeskWriter()
    table = vc.VeskTable(str(tmp_path / "t.vesktable"))
    table.evolve_schema(vc.TableSchema([vc.SchemaField(1, "a", "int64"), vc.SchemaField(2, "b", "utf8")]))
    table.append(buf)
    calls = {
        "compress": lambda: vc.compress(big),
        "decompress": lambda: vc.decompress(raw),
        "VeskBuffer.decompress": lambda: buf.decompress(),
        "decompress_file": lambda: vc.decompress_file(path),
        "read_vesk": lambda: vc.read_vesk(path),
        "VeskWriter.compress": lambda: writer.compress(big),
        "VeskBatchReader": lambda: vc.VeskBatchReader([path]).as_batch_list(),
        "VeskScan": lambda: list(table.scan()),
        "_native.compress": lambda: _native.compress(big),
        "_native.decompress": lambda: _native.decompress(raw),
    }
    blocked = [name for name, call in calls.items() if not _other_thread_runs_during(call)]
    assert blocked == []


def _hammer(step, threads=4):
    """Calls step() from several threads until each sees StopIteration; returns what they got
    and how many steps were refused because another was running."""
    got, refused, errors = [], [], []

    def loop():
        while True:
            try:
                got.append(step())
            except StopIteration:
                return
            except RuntimeError as e:
                if "busy" not in str(e):
                    errors.append(e)
                    return
                refused.append(e)
            except BaseException as e:  # InvariantViolation reached callers here once
                errors.append(e)
                return

    ts = [threading.Thread(target=loop) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors, errors
    return got, refused


def test_concurrent_steps_never_lose_or_repeat_a_file(tmp_path):
    paths = []
    for i in range(24):
        p = str(tmp_path / f"part-{i}.vesk")
        vc.write_vesk(vc.compress(pa.table({"file": pa.array([i] * 50000, pa.int64())})), p)
        paths.append(p)
    reader = vc.VeskBatchReader(paths)
    got, _ = _hammer(lambda: next(reader))
    assert sorted(b.column(0)[0].as_py() for b in got) == list(range(24))

    table = vc.VeskTable(str(tmp_path / "t.vesktable"))
    table.evolve_schema(vc.TableSchema([vc.SchemaField(1, "file", "int64")]))
    for p in paths:
        table.append(vc.read_vesk(p))
    scan = table.scan()
    got, _ = _hammer(lambda: next(scan))
    assert sorted(t.column(0)[0].as_py() for t in got) == list(range(24))
    assert scan.remaining == 0
