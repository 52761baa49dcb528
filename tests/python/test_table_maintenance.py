"""Time travel, history, compaction and vacuum of VeskTable roots (veskcompress.tables), alone
and beside concurrent writers and crashes."""

import datetime as dt
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import veskcompress as vc
from veskcompress import _native, tables

WORKER = os.path.join(os.path.dirname(__file__), "table_worker.py")


def id_tag_schema():
    return vc.TableSchema([vc.SchemaField(1, "id", "int64", nullable=False), vc.SchemaField(2, "tag", "utf8")])


def make_table(root, batches, rows):
    """A table of `batches` appends of `rows` rows each, ids 0, 1, 2, ... in append order."""
    t = vc.VeskTable(str(root))
    t.evolve_schema(id_tag_schema())
    for b in range(batches):
        ids = list(range(b * rows, (b + 1) * rows))
        t.append(vc.compress(pa.table({"id": pa.array(ids, pa.int64()), "tag": [f"r{i}" for i in ids]})))
    return t


def ids_of(table: pa.Table) -> list:
    return table.column("id").to_pylist()


def data_dir_names(root):
    return sorted(os.listdir(os.path.join(root, "data")))


def live_names(root):
    return sorted(os.path.basename(f.path) for f in tables.snapshot(root).files)


def edit_log_entry(root, version, edit):
    """Rewrites one committed log entry in place: `edit` changes its parsed JSON."""
    path = os.path.join(root, "_vesk_log", f"{version:08d}.json")
    with open(path) as f:
        entry = json.load(f)
    edit(entry)
    with open(path, "w") as f:
        json.dump(entry, f)


# --- Time travel and history ------------------------------------------------------------------


def test_time_travel_by_version_and_time(tmp_path):
    root = str(tmp_path / "t.vesktable")
    t = make_table(root, 3, 4)  # versions 0 (schema), 1, 2, 3
    renamed = vc.TableSchema(
        [
            vc.SchemaField(1, "id", "int64", nullable=False),
            vc.SchemaField(2, "label", "utf8"),
            vc.SchemaField(3, "score", "float64"),
        ]
    )
    time.sleep(0.02)
    t.evolve_schema(renamed)  # version 4
    t.append(vc.compress(pa.table({"id": pa.array([100], pa.int64()), "label": ["x"], "score": [1.5]})))  # 5

    latest = tables.snapshot(root)
    assert (latest.version, latest.latest_version, latest.total_rows) == (5, 5, 13)
    assert latest.is_latest and latest.schema.names == ["id", "label", "score"]
    assert [f.added_version for f in latest.files] == [1, 2, 3, 5]

    v2 = tables.snapshot(root, version=2)
    assert not v2.is_latest
    assert v2.schema.names == ["id", "tag"] and v2.table_schema["schema_id"] == 0
    assert [os.path.basename(p) for p in v2.paths] == ["part-0001.vesk", "part-0002.vesk"]
    assert v2.to_table() == pa.table(
        {"id": pa.array(range(8), pa.int64()), "tag": [f"r{i}" for i in range(8)]}, schema=v2.schema
    )
    assert ids_of(v2.to_table(columns=["id"])) == list(range(8))
    assert v2.to_table(columns=["tag", "id"]).column_names == ["tag", "id"]
    # The current schema reads the same old files under their new names.
    assert latest.to_table().column("label").to_pylist()[:2] == ["r0", "r1"]
    assert latest.to_table().column("score").null_count == 12

    # As of a time: the newest version committed at or before it.
    hist = tables.history(root)
    at_v4 = hist[4].timestamp
    assert tables.snapshot(root, as_of=at_v4).version == 4
    assert tables.snapshot(root, as_of=at_v4 - dt.timedelta(milliseconds=1)).version == 3
    assert tables.snapshot(root, as_of=dt.datetime.now(dt.UTC)).version == 5
    naive_local = dt.datetime.fromtimestamp(at_v4.timestamp())  # naive datetimes are local time
    assert tables.snapshot(root, as_of=naive_local).version == 4

    vc.VeskTable(str(tmp_path / "empty"))
    empty = tables.snapshot(str(tmp_path / "empty"))
    assert (empty.version, empty.files, empty.to_table().num_rows) == (None, [], 0)


def test_datasets_read_a_table_version(tmp_path):
    import veskcompress.io as vio

    root = str(tmp_path / "t.vesktable")
    t = make_table(root, 2, 3)  # versions 0 (schema), 1, 2
    t.evolve_schema(
        vc.TableSchema([vc.SchemaField(1, "id", "int64", nullable=False), vc.SchemaField(2, "name", "utf8")])
    )
    t.append(vc.compress(pa.table({"id": pa.array([6], pa.int64()), "name": ["six"]})))  # version 4

    old = vio.dataset(root, version=2)
    assert old.version == 2 and old.schema.names == ["id", "tag"] and len(old.files) == 2
    assert "version 2" in repr(old)
    assert ids_of(old.to_table(filter=pc.field("tag") != "r0")) == [1, 2, 3, 4, 5]
    assert old.to_table(columns=["tag"]).column("tag").to_pylist()[:2] == ["r0", "r1"]
    assert old.count_rows() == 6
    when = tables.history(root)[1].timestamp
    assert vio.dataset(root, as_of=when).to_table().num_rows == 3
    assert vio.read_table(root, columns=["id"], version=4).column("id").to_pylist() == list(range(7))
    assert vio.read_table(root, version=4).schema.names == ["id", "name"]

    # A dataset reads the version it was made at, whatever is committed later.
    latest = vio.dataset(root)
    t.append(vc.compress(pa.table({"id": pa.array([7], pa.int64()), "name": ["seven"]})))
    assert latest.version == 4 and latest.count_rows() == 7 and latest.to_table().num_rows == 7
    assert vio.dataset(root).to_table().num_rows == 8

    vio.write_table(pa.table({"a": [1]}), str(tmp_path / "f.vesk"))
    with pytest.raises(ValueError, match="is not a table root"):
        vio.dataset(str(tmp_path / "f.vesk"), version=1)
    with pytest.raises(ValueError, match="table has no version 9"):
        vio.dataset(root, version=9)

    vdd = pytest.importorskip("veskcompress.dask")
    frame = vdd.read_vesk(root, version=2).compute()
    assert sorted(frame["id"].tolist()) == list(range(6))


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"version": 9}, ValueError, "table has no version 9; its versions run from 0 to 3"),
        ({"version": -1}, ValueError, "version must be 0 or more"),
        ({"version": True}, TypeError, "version must be an int"),
        ({"as_of": dt.datetime(1990, 1, 1, tzinfo=dt.UTC)}, ValueError, "has no version at or before 1990"),
        ({"as_of": dt.datetime(1960, 1, 1, tzinfo=dt.UTC)}, ValueError, "has no version at or before 1960"),
        ({"as_of": 1234}, TypeError, "as_of must be a datetime"),
        ({"version": 1, "as_of": dt.datetime.now()}, ValueError, "not both"),
    ],
)
def test_snapshot_errors(tmp_path, kwargs, exc, text):
    root = str(tmp_path / "t.vesktable")
    make_table(root, 3, 2)
    with pytest.raises(exc, match=text):
        tables.snapshot(root, **kwargs)


def test_not_a_table(tmp_path):
    for fn in (tables.snapshot, tables.history, tables.compact, tables.vacuum):
        with pytest.raises(FileNotFoundError, match="not a VeskTable"):
            fn(str(tmp_path / "missing"))
    assert not os.path.exists(tmp_path / "missing")  # nothing is created


def test_history(tmp_path):
    root = str(tmp_path / "t.vesktable")
    make_table(root, 4, 5)
    tables.compact(root, target_rows=100)
    h = tables.history(root)
    assert [e.operation for e in h] == ["schema_change", "append", "append", "append", "append", "compact"]
    assert [e.total_rows for e in h] == [0, 5, 10, 15, 20, 20]
    assert [e.live_files for e in h] == [0, 1, 2, 3, 4, 1]
    assert (h[1].files_added, h[1].rows_added) == (1, 5)
    assert (h[5].files_added, h[5].files_removed, h[5].rows_added) == (1, 4, 0)
    assert h[5].metadata["compact.input_files"] == "4" and h[5].metadata["compact.selection"] == "searched"
    assert all(a.timestamp <= b.timestamp for a, b in zip(h, h[1:]))
    assert h[0].timestamp.tzinfo is dt.UTC


# --- Compaction -------------------------------------------------------------------------------


def tpchgen_cli() -> str:
    # Installed beside the interpreter, which need not be on PATH.
    beside = os.path.join(os.path.dirname(sys.executable), "tpchgen-cli")
    return beside if os.path.exists(beside) else "tpchgen-cli"


@pytest.fixture(scope="module")
def lineitem(tmp_path_factory):
    """TPC-H lineitem at a small scale."""
    out = tmp_path_factory.mktemp("tpch")
    subprocess.run(
        [tpchgen_cli(), "parquet", "-s", "0.005", "--tables", "lineitem", "--output-dir", str(out)],
        check=True,
        capture_output=True,
    )
    import pyarrow.parquet as pq

    table = pq.read_table(next(p for p in out.rglob("*.parquet")))
    # As the table layer declares them: plain strings, decimals of precision 38 and scale 10.
    return table.cast(
        pa.schema(
            [
                pa.field(
                    f.name,
                    pa.string()
                    if pa.types.is_string_view(f.type)
                    else pa.decimal128(38, 10)
                    if pa.types.is_decimal(f.type)
                    else f.type,
                )
                for f in table.schema
            ]
        )
    )


def test_compaction_of_real_data_changes_nothing_a_scan_sees(tmp_path, lineitem):
    root = str(tmp_path / "lineitem.vesktable")
    t = vc.VeskTable(root)
    # Hourly-append style: many small files.
    for chunk in lineitem.to_batches(max_chunksize=800):
        t.append(vc.compress(pa.Table.from_batches([chunk])))
    dtypes = {
        "int64": "int64",
        "int32": "int32",
        "string": "utf8",
        "date32[day]": "date32",
        "decimal128(38, 10)": "decimal128",
    }
    fields = [vc.SchemaField(i + 1, f.name, dtypes[str(f.type)], nullable=True) for i, f in enumerate(lineitem.schema)]
    t.evolve_schema(vc.TableSchema(fields))
    before = tables.snapshot(root)
    files_before = len(before.files)
    before_table = before.to_table()

    steps = []
    r = tables.compact(root, target_rows=12_000, progress=lambda p: steps.append(p))
    assert r.version == before.version + 1
    assert r.files_removed == files_before and r.rows == lineitem.num_rows
    after = tables.snapshot(root)
    assert len(after.files) == r.files_added == -(-lineitem.num_rows // 12_000)
    assert all(f.row_count <= 12_000 for f in after.files)
    assert after.total_rows == before.total_rows
    assert after.to_table().equals(before_table)  # same rows, same order
    assert steps[0].phase == "plan" and steps[-1].phase == "done" and steps[-1].bins_done == steps[-1].bins_total
    # The version before the compaction is still there to read.
    assert tables.snapshot(root, version=before.version).to_table().equals(before_table)
    # Nothing is left to compact.
    again = tables.compact(root, target_rows=12_000)
    assert (again.version, again.bins) == (None, [])


def test_compaction_rewrites_files_exactly(tmp_path):
    root = str(tmp_path / "t.vesktable")
    t = vc.VeskTable(root)
    t.evolve_schema(
        vc.TableSchema(
            [
                vc.SchemaField(1, "n", "int64"),
                vc.SchemaField(2, "s", "utf8"),
                vc.SchemaField(3, "ts", "timestamp_micros"),
            ]
        )
    )
    parts = []
    for b in range(4):
        part = pa.table(
            {
                "n": pa.array([b, None, b * 10], pa.int64()),
                "s": pa.array(["x", None, f"b{b}"]),
                "ts": pa.array([b * 1_000_000, None, 5], pa.timestamp("us", tz="UTC")),
            }
        )
        parts.append(part)
        t.append(vc.compress(part))
    inputs = [vc.decompress_file(p) for p in t.live_files()]
    before = tables.snapshot(root).to_table()
    r = tables.compact(root, target_rows=100)
    (out,) = r.bins
    assert vc.decompress_file(os.path.join(root, out.output)).equals(pa.concat_tables(inputs))
    # Written with the searched selection unless told otherwise.
    with open(os.path.join(root, out.output), "rb") as f:
        assert f.read() == _native.compress(pa.concat_tables(inputs), selection="searched")
    assert tables.snapshot(root).to_table().equals(before)

    # Files that record a nullable field without nulls (as veskcompress.io writes them) keep it.
    import veskcompress.io as vio

    nullable = pa.schema(
        [
            pa.field("n", pa.int64(), nullable=True),
            pa.field("s", pa.string(), nullable=True),
            pa.field("ts", pa.timestamp("us", tz="UTC"), nullable=True),
        ]
    )
    n_root = str(tmp_path / "n.vesktable")
    t = vc.VeskTable(n_root)
    for b in range(2):
        path = str(tmp_path / f"n{b}.vesk")
        vio.write_table(
            pa.table({"n": [b], "s": ["y"], "ts": pa.array([b], pa.timestamp("us", tz="UTC"))}, schema=nullable), path
        )
        t.append(vc.read_vesk(path))
    (out,) = tables.compact(n_root, target_rows=100).bins
    assert vc.decompress_file(os.path.join(n_root, out.output)).schema == nullable


def test_compaction_limits(tmp_path):
    root = str(tmp_path / "t.vesktable")
    make_table(root, 8, 10)  # versions 1..8, one file each
    # Files at or above the target are left alone and end a run.
    plan = tables.compact(root, target_rows=10, dry_run=True)
    assert plan.dry_run and plan.bins == []
    plan = tables.compact(root, target_rows=35, dry_run=True)
    assert [len(b.inputs) for b in plan.bins] == [3, 3, 2]
    assert data_dir_names(root) == [f"part-000{i}.vesk" for i in range(1, 9)]  # a dry run writes nothing
    # Only files added before version 5.
    r = tables.compact(root, target_rows=1000, before_version=5)
    assert r.files_removed == 4
    assert live_names(root) == [
        "part-0001-c0009.vesk",
        "part-0005.vesk",
        "part-0006.vesk",
        "part-0007.vesk",
        "part-0008.vesk",
    ]
    assert ids_of(tables.snapshot(root).to_table()) == list(range(80))
    # Bytes as the measure: everything small goes into one file, named after its first input.
    r = tables.compact(root, target_bytes=1 << 20, min_files=3)
    assert r.files_removed == 5 and live_names(root) == ["part-0001-c0010.vesk"]
    assert ids_of(tables.snapshot(root).to_table()) == list(range(80))
    with pytest.raises(ValueError, match="min_files must be an int of at least 2"):
        tables.compact(root, min_files=1)
    with pytest.raises(ValueError, match="not both"):
        tables.compact(root, target_rows=1, target_bytes=1)
    with pytest.raises(ValueError, match="unknown profile"):
        tables.compact(root, profile="fast")
    with pytest.raises(ValueError, match="unknown selection"):
        tables.compact(root, selection="best")


def test_compaction_leaves_damaged_files_where_they_are(tmp_path):
    root = str(tmp_path / "t.vesktable")
    make_table(root, 5, 4)
    damaged = os.path.join(root, "data", "part-0003.vesk")
    size = os.path.getsize(damaged)
    with open(damaged, "wb") as f:
        f.write(b"\0" * size)
    r = tables.compact(root, target_rows=100)
    assert [p for p, _ in r.skipped] == ["data/part-0003.vesk"] and "cannot be read" in r.skipped[0][1]
    # The files on either side are compacted apart, so the damaged one keeps its place.
    assert [[os.path.basename(f.path) for f in b.inputs] for b in r.bins] == [
        ["part-0001.vesk", "part-0002.vesk"],
        ["part-0004.vesk", "part-0005.vesk"],
    ]
    assert live_names(root) == ["part-0001-c0006.vesk", "part-0003.vesk", "part-0004-c0006.vesk"]
    assert tables.snapshot(root).total_rows == 20


def test_compaction_keeps_partitions_and_schemas_apart(tmp_path):
    root = str(tmp_path / "t.vesktable")
    t = make_table(root, 2, 3)
    t.evolve_schema(
        vc.TableSchema(
            [
                vc.SchemaField(1, "id", "int64", nullable=False),
                vc.SchemaField(2, "tag", "utf8"),
                vc.SchemaField(3, "n", "int32"),
            ]
        )
    )
    for first in (6, 9):
        t.append(
            vc.compress(
                pa.table(
                    {
                        "id": pa.array([first, first + 1, first + 2], pa.int64()),
                        "tag": ["a", "b", "c"],
                        "n": pa.array([1, 2, 3], pa.int32()),
                    }
                )
            )
        )
    # Rewrite the log's manifests to give the two newest files different partitions.
    for version, part in ((4, "2024"), (5, "2025")):
        edit_log_entry(
            root, version, lambda e, part=part: e["file_manifests"][0].update(partition_values={"year": part})
        )
    assert tables.compact(root, target_rows=100).files_removed == 2  # only the two schema-0 files
    assert tables.compact(root, target_rows=100).bins == []
    assert tables.compact(root, target_rows=100, partition={"year": 2024}, min_files=2).bins == []
    snap = tables.snapshot(root)
    assert sorted(ids_of(snap.to_table())) == list(range(12))
    assert sorted({f.schema_id for f in snap.files}) == [0, 1]


def test_compaction_loses_to_a_writer_that_removed_its_inputs(tmp_path):
    root = str(tmp_path / "t.vesktable")
    make_table(root, 6, 5)
    rivals = []

    def progress(p):
        # Just before this compaction commits, another one replaces the same files.
        if p.phase == "commit" and not rivals:
            rivals.append(tables.compact(root, target_rows=1000))

    r = tables.compact(root, target_rows=1000, progress=progress)
    assert rivals[0].version is not None
    assert r.version is None and r.bins == [] and len(r.dropped) == 1
    assert live_names(root) == [os.path.basename(rivals[0].bins[0].output)]
    assert ids_of(tables.snapshot(root).to_table()) == list(range(30))
    # The loser's file is gone, with its temporary name.
    assert data_dir_names(root) == sorted([f"part-000{i}.vesk" for i in range(1, 7)] + live_names(root))


# --- Vacuum -----------------------------------------------------------------------------------


def test_vacuum_retention(tmp_path):
    root = str(tmp_path / "t.vesktable")
    make_table(root, 4, 5)
    tables.compact(root, target_rows=10)  # version 5: two files from four
    held = tables.snapshot(root)  # the latest, until the next commit
    tables.compact(root, target_rows=100)  # version 6: one file from two
    # Commits an hour apart, the last a minute ago, so no window below depends on how fast this runs.
    now_ms = int(time.time() * 1000)
    for version in range(7):
        edit_log_entry(root, version, lambda e, v=version: e.update(timestamp_ms=now_ms - (6 - v) * 3_600_000 - 60_000))
    # A window that reaches back past version 6 keeps the version in force at its start readable.
    dry = tables.vacuum(root, retention=dt.timedelta(minutes=30), dry_run=True)
    assert dry.dry_run and dry.retained_from == 5 and dry.latest_version == 6
    assert [os.path.basename(p) for p in dry.expired] == [f"part-000{i}.vesk" for i in range(1, 5)]
    assert dry.orphans == [] and dry.temp_files == [] and dry.bytes > 0
    assert len(data_dir_names(root)) == 7
    r = tables.vacuum(root, retention=1800)
    assert r.expired == dry.expired and not r.dry_run
    for version in (5, 6):
        assert ids_of(tables.snapshot(root, version=version).to_table()) == list(range(20))
    with pytest.raises(
        FileNotFoundError,
        match="version 3 of .* is no longer readable: its data file "
        r"data/part-0001.vesk no longer exists \(3 missing",
    ):
        tables.snapshot(root, version=3).to_table()
    # The default keeps a week.
    assert tables.vacuum(root).deleted == []
    r = tables.vacuum(root, retention=0)
    assert len(r.expired) == 2 and live_names(root) == data_dir_names(root)
    with pytest.raises(FileNotFoundError, match="version 5 of .* is no longer readable"):
        held.to_table()
    for bad, exc in ((-1, ValueError), ("7d", TypeError), (float("nan"), ValueError)):
        with pytest.raises(exc):
            tables.vacuum(root, retention=bad)


# --- Crashes and concurrent writers -----------------------------------------------------------


def run_worker(*args, **kwargs):
    return subprocess.Popen(
        [sys.executable, WORKER, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs
    )


def check_intact(root, expected_ids):
    snap = tables.snapshot(root)
    assert sorted(ids_of(snap.to_table())) == expected_ids
    assert snap.total_rows == len(expected_ids)
    for f in snap.files:
        assert os.path.getsize(os.path.join(root, f.path)) == f.file_size_bytes


@pytest.mark.slow
def test_sigkill_during_compaction(tmp_path):
    template = str(tmp_path / "template.vesktable")
    make_table(template, 12, 20)  # 12 files, compacted in 3 bins of 4
    expected = list(range(240))

    def fresh(name):
        root = str(tmp_path / name)
        shutil.copytree(template, root)
        return root

    # One run to the end measures how long the work after planning takes on this machine now.
    p = run_worker("compact-kill", fresh("whole.vesktable"), -1, 80)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    span = float(out.split()[-1])
    # Kills at each progress report (plan, three bins written, commit, done), then at random
    # moments after the plan: inside decoding, encoding, staging and the commit.
    rng = random.Random(7)
    points = [("event", n) for n in range(1, 7)] + [("delay", rng.uniform(0.0, 1.2) * span) for _ in range(8)]
    outcomes = set()
    for i, (kind, value) in enumerate(points):
        root = fresh(f"t{i}.vesktable")
        if kind == "event":
            p = run_worker("compact-kill", root, value, 80)
            out, err = p.communicate(timeout=120)
            assert p.returncode == -signal.SIGKILL, (out, err)
        else:
            p = run_worker("compact-kill", root, -1, 80)
            assert p.stdout.readline() == "planned\n"
            time.sleep(value)
            p.kill()
            p.communicate(timeout=120)
        committed = tables.history(root)[-1].operation == "compact"
        outcomes.add(committed)
        check_intact(root, expected)
        # Vacuum clears what the dead compaction left; only live files remain.
        tables.vacuum(root, retention=0)
        assert data_dir_names(root) == live_names(root)
        assert [n for n in os.listdir(os.path.join(root, "_vesk_log")) if not n.endswith(".json")] == []
        # And the table compacts fine afterwards.
        tables.compact(root, target_rows=80)
        check_intact(root, expected)
        assert len(tables.snapshot(root).files) == 3
    assert outcomes == {True, False}


@pytest.mark.slow
def test_appends_beside_compaction_and_vacuum(tmp_path):
    root = str(tmp_path / "t.vesktable")
    vc.VeskTable(root).evolve_schema(id_tag_schema())
    stop = str(tmp_path / "stop")
    compactor = run_worker("compact", root, stop, 60)
    vacuumer = run_worker("vacuum", root, stop, 0.1)
    for p in (compactor, vacuumer):  # both at work before the first append
        assert p.stdout.readline() == "ready\n"
    appenders = [run_worker("append", root, w * 100_000, 25, 7) for w in range(3)]
    appended = {}  # version -> ids
    for p in appenders:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
        for line in out.splitlines():
            _, version, first = line.split()
            appended[int(version)] = list(range(int(first), int(first) + 7))
    # Wait for a vacuum run that deleted files compactions replaced, however slowly this machine
    # runs: the compactor keeps going, and once a compaction is older than the retention, the
    # next run deletes its inputs.
    vacuum_lines = []
    while not vacuum_lines or vacuum_lines[-1].split()[2] == "0":
        line = vacuumer.stdout.readline()
        assert line, vacuumer.stderr.read()
        vacuum_lines.append(line)
    open(stop, "w").close()  # each does one more round
    outputs = {}
    for name, p in (("compact", compactor), ("vacuum", vacuumer)):
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
        outputs[name] = out.splitlines()
    outputs["vacuum"][:0] = [line.rstrip("\n") for line in vacuum_lines]
    assert len(appended) == 75

    # Every appended row exactly once at the latest version.
    all_ids = sorted(i for ids in appended.values() for i in ids)
    check_intact(root, all_ids)
    hist = tables.history(root)
    compactions = [e for e in hist if e.operation == "compact"]
    assert compactions, outputs["compact"][-5:]
    # Every version the last vacuum retained reads exactly the rows appended up to it.
    runs = [line.split() for line in outputs["vacuum"]]
    retained_from = max(int(r[1]) for r in runs if r[1] != "None")
    checked = 0
    for e in hist:
        if e.version < retained_from:
            continue
        expected = sorted(i for v, ids in appended.items() if v <= e.version for i in ids)
        assert sorted(ids_of(tables.snapshot(root, version=e.version).to_table())) == expected, e.version
        checked += 1
    assert checked >= 1
    # Nothing the writers left behind outlives a final vacuum.
    tables.vacuum(root, retention=0)
    assert data_dir_names(root) == live_names(root)
