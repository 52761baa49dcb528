"""Tables that can be trusted: nothing read or deleted outside the root, appends that keep a
table readable, logs that are reported rather than built on, and the smaller faults of the same
audit. Each test starts from the situation that showed the fault."""

import datetime as dt
import json
import os
import pathlib
import re
import subprocess
import sys

import pyarrow as pa
import pytest

import veskcompress as vc
from veskcompress import io as vio
from veskcompress import tables

REPO = pathlib.Path(__file__).resolve().parents[2]


def make_table(root, appends=2, rows=3):
    """Schema id (int64, not null), tag (utf8); ids 0, 1, 2, ... in append order."""
    t = vc.VeskTable(str(root))
    t.evolve_schema(vc.TableSchema([vc.SchemaField(1, "id", "int64", False), vc.SchemaField(2, "tag", "utf8")]))
    for a in range(appends):
        ids = list(range(a * rows, (a + 1) * rows))
        t.append(vc.compress(pa.table({"id": pa.array(ids, pa.int64()), "tag": [f"r{i}" for i in ids]})))
    return t


def log_path(root, version):
    return os.path.join(root, "_vesk_log", f"{version:08d}.json")


def forge_append(root, path, rows, schema_id=0):
    """Commits an entry adding `path` by hand, as a forged log (or an earlier release) would."""
    version = tables.snapshot(root).latest_version + 1
    manifest = {"path": path, "schema_id": schema_id, "row_count": rows, "file_size_bytes": 1}
    entry = {
        "version": version,
        "timestamp_ms": 1,
        "operation": "append",
        "data_files_added": [path],
        "data_files_removed": [],
        "file_manifests": [manifest],
        "row_count_delta": rows,
        "metadata": {},
    }
    with open(log_path(root, version), "w") as f:
        json.dump(entry, f)
    return version


def ids(table):
    return table.column("id").to_pylist()


# --- Confinement ------------------------------------------------------------------------------


@pytest.mark.parametrize("forged", ["data/../../outside/secret.vesk", "../outside/secret.vesk", "ABSOLUTE"])
def test_paths_outside_the_data_directory_are_refused_everywhere(tmp_path, forged):
    root = str(tmp_path / "t.vesktable")
    make_table(root)
    os.makedirs(tmp_path / "outside")
    secret = tmp_path / "outside" / "secret.vesk"
    vc.compress(pa.table({"id": pa.array([999], pa.int64()), "tag": ["secret"]})).save(str(secret))
    forged = str(secret) if forged == "ABSOLUTE" else forged
    forge_append(root, forged, 1)

    with pytest.raises(RuntimeError, match="outside the table's data/ directory"):
        tables.data_path(root, forged)
    with pytest.raises(RuntimeError, match="outside"):
        list(vc.VeskTable(root).scan())
    with pytest.raises(RuntimeError, match="outside"):
        vio.dataset(root).to_table()
    # Compaction never reads it: the other files are compacted, the forged one is skipped.
    result = tables.compact(root, target_rows=1000)
    assert [p for p, _ in result.skipped] == [forged]
    assert result.version is not None
    compacted = tables.data_path(root, result.bins[0].output)
    assert sorted(ids(vc.decompress_file(compacted))) == list(range(6))
    assert secret.exists()


def test_symbolic_links_never_lead_reads_or_deletions_outside(tmp_path):
    root = str(tmp_path / "t.vesktable")
    make_table(root)
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    vc.compress(pa.table({"id": pa.array([999], pa.int64()), "tag": ["x"]})).save(str(outside / "victim.vesk"))
    # A directory link inside data/, and a data file that links to an outside file.
    os.symlink(outside, os.path.join(root, "data", "link"))
    os.symlink(outside / "victim.vesk", os.path.join(root, "data", "evil.vesk"))
    for forged in ("data/link/victim.vesk", "data/evil.vesk"):
        with pytest.raises(RuntimeError, match="through a symbolic link"):
            tables.data_path(root, forged)
        v = forge_append(root, forged, 1)
        with pytest.raises(RuntimeError, match="through a symbolic link"):
            tables.snapshot(root).to_table()
        # Removing it again and vacuuming without retention deletes nothing outside.
        with open(log_path(root, v)) as f:
            entry = json.load(f)
        entry.update(version=v + 1, data_files_added=[], file_manifests=[], data_files_removed=[forged])
        entry["row_count_delta"] = -1
        with open(log_path(root, v + 1), "w") as f:
            json.dump(entry, f)
        tables.vacuum(root, retention=0)
        assert (outside / "victim.vesk").exists()
    assert ids(tables.snapshot(root).to_table()) == list(range(6))

    # data/ itself a link to a shared directory: vacuum, appends and reads refuse.
    (outside / "part-0007.vesk").write_bytes(b"someone else's")
    os.rename(os.path.join(root, "data"), tmp_path / "moved-data")
    os.symlink(outside, os.path.join(root, "data"))
    with pytest.raises(RuntimeError, match="is a symbolic link"):
        tables.vacuum(root, retention=0)
    with pytest.raises(RuntimeError, match="is a symbolic link"):
        vc.VeskTable(root).append(vc.compress(pa.table({"id": pa.array([1], pa.int64()), "tag": ["a"]})))
    with pytest.raises(RuntimeError, match="is a symbolic link"):
        tables.snapshot(root).to_table()
    assert sorted(os.listdir(outside)) == ["part-0007.vesk", "victim.vesk"]


# --- Appends that would break a table ---------------------------------------------------------


def test_appends_are_checked_against_the_schema(tmp_path):
    t = make_table(tmp_path / "t.vesktable", appends=1)
    good = pa.table({"id": pa.array([10], pa.int64()), "tag": ["g"]})
    damaged = bytearray(vc.compress(good).to_bytes())
    damaged[3] ^= 0x40
    cases = [
        # A permitted widening is accepted; the scan casts it.
        (pa.table({"id": pa.array([7], pa.int32()), "tag": ["w"]}), None),
        (
            pa.table({"id": pa.array(["x"]), "tag": ["s"]}),
            "field_id 1 ('id') is Utf8 in the container but Int64 in the table; Utf8 → Int64 is not a "
            "permitted promotion",
        ),
        (pa.table({"tag": ["m"]}), "field_id 1 ('id') of dtype Int64 is missing from the container"),
        (pa.table({"id": pa.array([None, 1], pa.int64()), "tag": ["n", "n"]}), "non-nullable but the container holds"),
        (pa.table({"id": pa.array([1], pa.int64()), "tag": ["e"], "more": [1.5]}), "column 'more' of the container"),
    ]
    for data, error in cases:
        if error is None:
            t.append(vc.compress(data))
        else:
            with pytest.raises(RuntimeError, match=re.escape(error)):
                t.append(vc.compress(data))
    with pytest.raises(RuntimeError, match="invalid vesk file"):
        t.append(_buffer(bytes(damaged)))
    out = pa.concat_tables(list(t.scan()))
    assert out.schema.field("id").type == pa.int64()
    assert ids(out) == [0, 1, 2, 7]


def _buffer(data: bytes) -> vc.VeskBuffer:
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vesk-trust-{os.getpid()}.vesk")
    with open(path, "wb") as f:
        f.write(data)
    try:
        return vc.VeskBuffer.load(path)
    finally:
        os.remove(path)


def test_files_appended_unchecked_by_earlier_releases_still_read(tmp_path):
    root = str(tmp_path / "t.vesktable")
    make_table(root, appends=1)
    for name, column in (("old-int32.vesk", pa.array([5], pa.int32())), ("old-float.vesk", pa.array([6.0]))):
        vc.compress(pa.table({"id": column, "tag": ["o"]})).save(os.path.join(root, "data", name))
        forge_append(root, f"data/{name}", 1)
    scan = vc.VeskTable(root).scan()  # files in path order
    with pytest.raises(RuntimeError, match=re.escape("data file data/old-float.vesk cannot be read")):
        next(scan)
    assert ids(next(scan)) == [5]  # int32 under int64: cast
    assert ids(next(scan)) == [0, 1, 2]


def test_dask_appends_cast_to_the_table_schema_in_partition_order(tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    import veskcompress.dask as vdd

    root = str(tmp_path / "t.vesktable")
    t = vc.VeskTable(root)
    t.evolve_schema(vc.TableSchema([vc.SchemaField(1, "id", "int64", False), vc.SchemaField(2, "n", "int64")]))
    df = pd.DataFrame({"id": range(12), "n": pd.array([1, None, 3] * 4, dtype="Int64")})
    # Arriving as float64 (what a nullable Int64 column becomes after many pandas operations).
    ddf = dd.from_pandas(df.astype({"n": "float64"}), npartitions=4)
    vdd.to_vesk(ddf, table=root)
    out = tables.snapshot(root).to_table()
    assert out.schema.field("n").type == pa.int64()
    assert ids(out) == list(range(12))
    assert out.column("n").to_pylist()[:3] == [1, None, 3]
    assert [h.operation for h in tables.history(root)].count("append") == 4


def test_scan_keeps_field_and_schema_metadata(tmp_path):
    t = make_table(tmp_path / "t.vesktable", appends=0)
    data = pa.table(
        {"id": pa.array([1], pa.int64()), "tag": ["a"]},
        schema=pa.schema(
            [pa.field("id", pa.int64(), metadata={"unit": "count"}), pa.field("tag", pa.string())],
            metadata={"source": "sensor-7"},
        ),
    )
    buf = vc.compress(data)
    t.append(buf)
    scanned = next(t.scan())
    plain = vc.decompress(buf)
    assert scanned.schema.metadata == plain.schema.metadata
    assert scanned.schema.field("id").metadata == plain.schema.field("id").metadata == {b"unit": b"count"}


# --- The log ----------------------------------------------------------------------------------


def test_far_and_fast_commit_times(tmp_path):
    root = str(tmp_path / "t.vesktable")
    make_table(root, appends=2)
    now = dt.datetime.now(dt.UTC)
    year_ahead = int((now + dt.timedelta(days=365)).timestamp() * 1000)
    for version, stamp in ((1, year_ahead), (2, 253402300800000 * 3)):
        with open(log_path(root, version)) as f:
            entry = json.load(f)
        entry["timestamp_ms"] = stamp
        with open(log_path(root, version), "w") as f:
            json.dump(entry, f)
    # A stamp past the year 9999 reads as its end; every reader still works.
    assert tables.history(root)[-1].timestamp.year == 9999
    assert tables.snapshot(root).timestamp.year == 9999
    assert vio.dataset(root).to_table().num_rows == 6
    # The next commit by a correct clock is found at its own time, not a year (or millennia) later.
    vc.VeskTable(root).append(vc.compress(pa.table({"id": pa.array([100], pa.int64()), "tag": ["late"]})))
    history = tables.history(root)
    assert history[1].timestamp <= history[3].timestamp <= dt.datetime.now(dt.UTC)
    assert tables.snapshot(root, as_of=dt.datetime.now(dt.UTC)).version == 3


def test_damaged_or_doubled_log_entries_are_reported_and_never_built_on(tmp_path):
    root = str(tmp_path / "t.vesktable")
    t = make_table(root, appends=1)
    more = vc.compress(pa.table({"id": pa.array([1], pa.int64()), "tag": ["x"]}))
    log = os.path.join(root, "_vesk_log")
    with open(log_path(root, 1)) as f:
        second = f.read()
    cases = [
        ("1.json", second, "version 1 is also claimed by"),
        ("00000002.json", second, "it records version 1 but its file name does not"),
        ("00000002.json", "", ""),
    ]
    for name, text, error in cases:
        with open(os.path.join(log, name), "w") as f:
            f.write(text)
        for call in (lambda: tables.snapshot(root), lambda: t.append(more), lambda: tables.history(root)):  # noqa: B023
            with pytest.raises(RuntimeError, match="bad log entry .*" + re.escape(f"/{name}: " + error)):
                call()
        os.remove(os.path.join(log, name))
    assert tables.snapshot(root).latest_version == 1


# --- Datasets ---------------------------------------------------------------------------------


def test_delete_matching_replaces_only_the_partitions_written_and_only_when_complete(tmp_path):
    base = str(tmp_path / "ds")
    first = pa.table({"k": ["a", "a", "b"], "v": [1, 2, 3]})
    vio.write_dataset(first, base, partitioning=["k"])
    (tmp_path / "ds" / "README").write_text("keep me")

    def failing():
        yield pa.record_batch({"k": ["a"], "v": [10]})
        raise OSError("disk full")

    schema = pa.schema([("k", pa.string()), ("v", pa.int64())])
    with pytest.raises(Exception, match="disk full"):
        vio.write_dataset(
            pa.RecordBatchReader.from_batches(schema, failing()),
            base,
            partitioning=["k"],
            existing_data_behavior="delete_matching",
            max_rows_per_file=1,
        )
    assert sorted(vio.read_table(base).column("v").to_pylist()) == [1, 2, 3]
    assert sorted(os.listdir(base)) == ["README", "k=a", "k=b"]

    vio.write_dataset(
        pa.table({"k": ["a"], "v": [10]}), base, partitioning=["k"], existing_data_behavior="delete_matching"
    )
    out = vio.read_table(base)
    assert sorted(zip(out.column("k").to_pylist(), out.column("v").to_pylist())) == [("a", 10), ("b", 3)]
    assert (tmp_path / "ds" / "README").read_text() == "keep me"
    assert sorted(os.listdir(base)) == ["README", "k=a", "k=b"]


@pytest.mark.parametrize("name", ["_k", ".k"])
def test_partition_columns_that_readers_would_skip_are_refused(tmp_path, name):
    with pytest.raises(ValueError, match=re.escape(f"partition column {name!r} cannot name a directory")):
        vio.write_dataset(pa.table({name: ["a"], "v": [1]}), str(tmp_path / "ds"), partitioning=[name])
    assert not (tmp_path / "ds").exists() or not os.listdir(tmp_path / "ds")


# --- Reads beside vacuum, restore -------------------------------------------------------------


def test_a_data_file_gone_beside_a_read_is_named(tmp_path):
    root = str(tmp_path / "t.vesktable")
    t = make_table(root)
    ds = vio.dataset(root)
    scan = t.scan()
    gone = os.path.join(root, "data", "part-0002.vesk")
    os.remove(gone)
    next(scan)
    with pytest.raises(FileNotFoundError) as err:
        next(scan)
    assert err.value.filename == gone
    assert isinstance(err.value, RuntimeError)  # callers catching the core's errors still do
    with pytest.raises(FileNotFoundError, match="part-0002.vesk"):
        ds.to_table()


def test_restore_undoes_a_bad_commit(tmp_path):
    root = str(tmp_path / "t.vesktable")
    t = make_table(root, appends=2)
    t.append(vc.compress(pa.table({"id": pa.array([666], pa.int64()), "tag": ["bad"]})))
    tables.compact(root, target_rows=1000)
    assert tables.restore(root, 2) == 5
    assert ids(tables.snapshot(root).to_table()) == list(range(6))
    assert tables.history(root)[-1].operation == "restore"
    assert tables.restore(root, 2) is None  # already that state
    with pytest.raises(ValueError, match="no version 42"):
        tables.restore(root, 42)
    # The CLI does the same.
    cli = subprocess.run(
        [sys.executable, "-m", "veskcompress", "table", "restore", root, "4"], capture_output=True, text=True
    )
    assert cli.returncode == 0, cli.stderr
    assert 666 in ids(tables.snapshot(root).to_table())


def test_the_tables_guide_runs_as_written(tmp_path, monkeypatch):
    text = (REPO / "docs" / "tables.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert blocks
    monkeypatch.chdir(tmp_path)
    for i, block in enumerate(blocks):
        exec(compile(block, f"docs/tables.md block {i}", "exec"), {"__name__": "guide"})
