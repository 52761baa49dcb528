"""write_dataset and dataset(): partitions, bounded files, streaming, differing schemas, tables."""

import os

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import veskcompress as vc
import veskcompress.io as vio
from veskcompress.io import _dataset

fsspec = pytest.importorskip("fsspec")


@pytest.fixture
def flights():
    n = 3000
    return pa.table(
        {
            "id": pa.array(range(n), pa.int64()),
            "month": pa.array([1 + i % 3 for i in range(n)], pa.int64()),
            "origin": pa.array([["JFK", "LGA", "EWR", "a/b c"][i % 4] for i in range(n)]),
            "delay": pa.array([(i * 31) % 300 - 60 for i in range(n)], pa.int64()),
        }
    )


def rows(t, key="id"):
    t = t.sort_by(key)
    return {name: t.column(name).to_pylist() for name in t.column_names}


def test_partitioned_round_trip(flights, tmp_path):
    written = vio.write_dataset(flights, tmp_path / "ds", partitioning=["month", "origin"], max_rows_per_file=100)
    rels = sorted(os.path.relpath(p, tmp_path / "ds") for p in written)
    assert any(r.startswith("month=1/origin=JFK/part-") for r in rels)
    assert any(r.startswith("month=2/origin=a%2Fb%20c/") for r in rels)  # values are escaped
    ds = vio.dataset(tmp_path / "ds")
    assert ds.schema.names == ["id", "delay", "month", "origin"]
    # partition keys come back with the types they were written with (recorded in each file)
    assert ds.partitioning.field("month").type == pa.int64() and ds.partitioning.field("origin").type == pa.string()
    assert all(vio.read_metadata(p).num_rows <= 100 for p in ds.files)
    back = ds.to_table()
    assert rows(back) == rows(flights.select(back.column_names))
    assert ds.count_rows() == 3000
    assert (
        ds.count_rows(filter=(pc.field("month") == 2) & (pc.field("delay") > 100))
        == flights.filter((pc.field("month") == 2) & (pc.field("delay") > 100)).num_rows
    )


def test_partition_filters_open_only_their_files(flights, tmp_path, monkeypatch):
    vio.write_dataset(flights, tmp_path / "ds", partitioning=["origin"])
    ds = vio.dataset(tmp_path / "ds")
    opened = []
    real = _dataset.read_fragment
    monkeypatch.setattr(_dataset, "read_fragment", lambda f, n, s: opened.append(f.source.name) or real(f, n, s))
    got = ds.to_table(columns=["id"], filter=pc.field("origin") == "LGA")
    assert got.column("id").to_pylist() == list(range(1, 3000, 4))
    assert len(set(opened)) == 1 and "origin=LGA" in opened[0]


def test_partition_columns_keep_their_types(tmp_path):
    import datetime

    t = pa.table(
        {
            "day": pa.array([datetime.date(2024, 1, 1 + i % 3) for i in range(30)]),
            "flag": pa.array([i % 2 == 0 for i in range(30)]),
            "n": pa.array([i % 4 for i in range(30)], pa.int64()),
            "v": pa.array(range(30), pa.int64()),
        }
    )
    vio.write_dataset(t, tmp_path / "ds", partitioning=["day", "flag", "n"])
    ds = vio.dataset(tmp_path / "ds")
    assert ds.partitioning == pa.schema([("day", pa.date32()), ("flag", pa.bool_()), ("n", pa.int64())])
    assert rows(ds.to_table(), "v") == rows(t.select(["v", "day", "flag", "n"]), "v")
    assert not (ds.schema.metadata or {})  # the record is not part of the data's metadata


def test_null_partition_values(tmp_path):
    t = pa.table({"k": pa.array(["a", None, "a", None]), "v": pa.array([1, 2, 3, 4], pa.int64())})
    vio.write_dataset(t, tmp_path / "ds", partitioning=["k"])
    assert os.path.isdir(tmp_path / "ds" / "k=__HIVE_DEFAULT_PARTITION__")
    ds = vio.dataset(tmp_path / "ds")
    assert rows(ds.to_table(), "v") == {"v": [1, 2, 3, 4], "k": ["a", None, "a", None]}
    assert ds.to_table(filter=pc.field("k").is_null()).column("v").to_pylist() == [2, 4]


def test_streams_are_written_batch_by_batch(tmp_path):
    seen = []
    schema = pa.schema([("i", pa.int64()), ("p", pa.int64())])

    def batches():
        for b in range(20):
            seen.append(b)
            yield pa.record_batch([pa.array(range(b * 1000, (b + 1) * 1000)), pa.array([b % 2] * 1000)], schema=schema)

    reader = pa.RecordBatchReader.from_batches(schema, batches())
    written = []
    real = _dataset._Writer._write

    def spy(self, key, table):
        written.append((len(seen), self.buffered, table.num_rows))
        real(self, key, table)

    orig = _dataset._Writer._write
    _dataset._Writer._write = spy
    try:
        vio.write_dataset(reader, tmp_path / "ds", partitioning=["p"], max_rows_per_file=2500, max_rows_buffered=4000)
    finally:
        _dataset._Writer._write = orig
    # files were written while the stream was still being read, never holding more than allowed
    assert written[0][0] < 20
    assert all(buffered <= 4000 for _, buffered, _ in written)
    assert all(n <= 2500 for _, _, n in written)
    ds = vio.dataset(tmp_path / "ds")
    assert ds.count_rows() == 20000
    assert sorted(ds.to_table(columns=["i"]).column("i").to_pylist()) == list(range(20000))


def test_to_reader_decodes_lazily(flights, tmp_path, monkeypatch):
    vio.write_dataset(flights, tmp_path / "ds", max_rows_per_file=300)
    ds = vio.dataset(tmp_path / "ds")
    assert len(ds.files) == 10
    opened = []
    real = _dataset.read_fragment
    monkeypatch.setattr(_dataset, "read_fragment", lambda f, n, s: opened.append(f.source.name) or real(f, n, s))
    reader = ds.to_reader(columns=["id", "delay"], filter=pc.field("delay") < 0)
    assert isinstance(reader, pa.RecordBatchReader)
    first = reader.read_next_batch()
    assert len(set(opened)) <= 2  # the file being read and the one decoded ahead
    rest = reader.read_all()
    got = pa.concat_tables([pa.Table.from_batches([first]), rest])
    assert got.column("id").to_pylist() == flights.filter(pc.field("delay") < 0).column("id").to_pylist()
    assert sum(b.num_rows for b in ds.to_batches(filter=pc.field("delay") < 0)) == got.num_rows
    assert ds.head(7, columns=["id"]).column("id").to_pylist() == list(range(7))
    assert ds.to_table(columns=[], filter=pc.field("delay") < 0).num_rows == got.num_rows


@pytest.mark.parametrize("how", ["dir", "glob", "list", "url"])
def test_sources(flights, tmp_path, how):
    vio.write_dataset(flights, tmp_path / "ds", max_rows_per_file=1000)
    (tmp_path / "ds" / "_SUCCESS").write_text("")  # names starting with _ or . are skipped
    (tmp_path / "ds" / ".part-9.vesk.123.tmp").write_bytes(b"partial")
    src = {
        "dir": tmp_path / "ds",
        "glob": str(tmp_path / "ds" / "*.vesk"),
        "list": [tmp_path / "ds" / f"part-{i}.vesk" for i in range(3)],
        "url": f"file://{tmp_path}/ds",
    }[how]
    ds = vio.dataset(src)
    assert [os.path.basename(f) for f in ds.files] == ["part-0.vesk", "part-1.vesk", "part-2.vesk"]
    assert rows(ds.to_table()) == rows(flights)
    assert rows(vio.read_table(src)) == rows(flights)


def test_fsspec_memory_dataset(flights):
    vio.write_dataset(flights, "memory://dsmem", partitioning=["month"], max_rows_per_file=700)
    ds = vio.dataset("memory://dsmem")
    assert ds.count_rows(filter=pc.field("month") == 3) == 1000
    assert rows(ds.to_table(columns=["id", "delay"])) == rows(flights.select(["id", "delay"]))


def test_existing_data(flights, tmp_path):
    vio.write_dataset(flights, tmp_path / "ds")
    with pytest.raises(FileExistsError):
        vio.write_dataset(flights, tmp_path / "ds")
    vio.write_dataset(
        flights.slice(0, 10),
        tmp_path / "ds",
        existing_data_behavior="overwrite_or_ignore",
        basename_template="more-{i}.vesk",
    )
    assert vio.dataset(tmp_path / "ds").count_rows() == 3010
    vio.write_dataset(flights.slice(0, 5), tmp_path / "ds", existing_data_behavior="delete_matching")
    assert vio.dataset(tmp_path / "ds").count_rows() == 5


def test_differing_schemas_are_unified_or_refused(tmp_path):
    d = tmp_path / "ds"
    d.mkdir()
    vio.write_table(pa.table({"a": pa.array([1, 2], pa.int32()), "b": ["x", "y"]}), d / "part-0.vesk")
    vio.write_table(pa.table({"a": pa.array([3], pa.int64()), "c": pa.array([1.5])}), d / "part-1.vesk")
    ds = vio.dataset(d)
    assert ds.schema.field("a").type == pa.int64()
    t = ds.to_table()
    assert t.column("a").to_pylist() == [1, 2, 3]
    assert t.column("b").to_pylist() == ["x", "y", None]
    assert t.column("c").to_pylist() == [None, None, 1.5]
    # a column missing from a file reads as nulls there, so filters see nulls
    assert ds.to_table(filter=pc.field("c").is_null()).column("a").to_pylist() == [1, 2]
    assert ds.to_table(filter=pc.field("c") > 1).column("a").to_pylist() == [3]
    vio.write_table(pa.table({"a": ["three"]}), d / "part-2.vesk")
    with pytest.raises(ValueError, match=r"part-[01]\.vesk has a: int(32|64), .*part-2\.vesk has a: string"):
        vio.dataset(d)
    # a schema given explicitly reads every file as it
    given = pa.schema([("a", pa.string())])
    assert vio.dataset([d / "part-2.vesk"], schema=given).to_table().column("a").to_pylist() == ["three"]


def test_versioned_table_as_dataset(tmp_path):
    root = str(tmp_path / "t.vesktable")
    table = vc.VeskTable(root)
    table.evolve_schema(vc.TableSchema([vc.SchemaField(1, "id", "int64", False), vc.SchemaField(2, "val", "int64")]))
    table.append(vc.compress(pa.table({"id": pa.array([1, 2], pa.int64()), "val": pa.array([10, 20], pa.int64())})))
    table.append(vc.compress(pa.table({"id": pa.array([3], pa.int64()), "val": pa.array([30], pa.int64())})))
    # a rename: older files are read through the table's schema-aware scan
    table.evolve_schema(vc.TableSchema([vc.SchemaField(1, "id", "int64", False), vc.SchemaField(2, "value", "int64")]))
    ds = vio.dataset(root)
    assert ds.schema.names == ["id", "value"]
    assert len(ds.files) == 2
    assert ds.to_table(filter=pc.field("value") >= 20).column("id").to_pylist() == [2, 3]
    assert ds.count_rows() == 3
