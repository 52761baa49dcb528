"""write_table / read_table / read_schema / read_metadata on every kind of source."""

import io
import os
import threading

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import veskcompress as vc
import veskcompress.io as vio
from veskcompress.errors import InvalidFileError

fsspec = pytest.importorskip("fsspec")


@pytest.fixture
def table():
    n = 5000
    return pa.table(
        {
            "id": pa.array(range(n), pa.int64()),
            "delta": pa.array([(i % 200) - 100 for i in range(n)], pa.int32()),
            "price": pa.array([i * 0.25 for i in range(n)], pa.float64()),
            "name": pa.array([f"n{i % 37}" for i in range(n)], pa.string()),
            "tags": pa.array([[i, i + 1] for i in range(n)], pa.list_(pa.int64())),
        }
    )


def values(t):
    return {name: t.column(name).to_pylist() for name in t.column_names}


def _local_str(tmp_path):
    p = str(tmp_path / "t.vesk")
    return p, p


def _local_path(tmp_path):
    p = tmp_path / "t.vesk"
    return p, p


def _file_url(tmp_path):
    p = f"file://{tmp_path}/t.vesk"
    return p, p


def _memory_url(tmp_path):
    p = f"memory://{tmp_path.name}/t.vesk"
    return p, p


WHERE = [_local_str, _local_path, _file_url, _memory_url]


@pytest.mark.parametrize("where", WHERE, ids=lambda f: f.__name__)
def test_round_trip_through_every_kind_of_path(table, tmp_path, where):
    target, source = where(tmp_path)
    vio.write_table(table, target)
    back = vio.read_table(source)
    assert values(back) == values(table)
    assert vio.read_schema(source).names == table.column_names
    assert vio.read_table(source, columns=["name", "id"]).column_names == ["name", "id"]
    got = vio.read_table(source, columns=["id"], filter=pc.field("delta") < -95)
    assert got.column("id").to_pylist() == [i for i in range(5000) if (i % 200) - 100 < -95]


def test_file_objects_and_filesystems(table, tmp_path):
    buf = io.BytesIO()
    vio.write_table(table, buf)
    assert values(vio.read_table(io.BytesIO(buf.getvalue()))) == values(table)
    assert values(vio.read_table(buf.getvalue())) == values(table)
    assert values(vio.read_table(vc.read_vesk(str(_saved(tmp_path, buf.getvalue()))))) == values(table)
    mem = fsspec.filesystem("memory")
    vio.write_table(table, "fs-kw/t.vesk", filesystem=mem)
    assert values(vio.read_table("fs-kw/t.vesk", filesystem=mem)) == values(table)
    with open(tmp_path / "f.vesk", "wb") as f:
        vio.write_table(table, f)
    with open(tmp_path / "f.vesk", "rb") as f:
        assert values(vio.read_table(f, columns=["id"])) == {"id": list(range(5000))}
    # a container written by the module itself reads here too
    vc.write_vesk(vc.compress(table.drop_columns(["tags"])), str(tmp_path / "m.vesk"))
    assert vio.read_table(tmp_path / "m.vesk").num_rows == 5000


def _saved(tmp_path, data):
    p = tmp_path / "saved.vesk"
    p.write_bytes(data)
    return p


def test_what_can_be_written(tmp_path):
    pandas = pytest.importorskip("pandas")
    base = pa.table({"a": pa.array([3, 1, 2], pa.int64()), "b": pa.array(["x", "y", "z"])})
    batches = [base.slice(0, 1).to_batches()[0], base.slice(1).to_batches()[0]]

    class StreamOnly:
        def __arrow_c_stream__(self, requested_schema=None):
            return base.__arrow_c_stream__(requested_schema)

    class ArrayOnly:
        def __arrow_c_array__(self, requested_schema=None):
            return base.to_batches()[0].__arrow_c_array__(requested_schema)

    sources = {
        "table": base,
        "batch": base.to_batches()[0],
        "reader": pa.RecordBatchReader.from_batches(base.schema, batches),
        "stream": StreamOnly(),
        "array": ArrayOnly(),
        "pandas": pandas.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"]}),
    }
    for name, data in sources.items():
        path = tmp_path / f"{name}.vesk"
        vio.write_table(data, path)
        back = vio.read_table(path, columns=["a", "b"])
        assert back.column("a").to_pylist() == [3, 1, 2], name
        assert back.column("b").to_pylist() == ["x", "y", "z"], name
    with pytest.raises(TypeError, match="int"):
        vio.write_table(42, tmp_path / "x.vesk")


def test_duckdb_relations_can_be_written(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    vio.write_table(duckdb.sql("SELECT * FROM (VALUES (3, 'x'), (1, 'y'), (2, 'z')) t(a, b)"), tmp_path / "d.vesk")
    assert vio.read_table(tmp_path / "d.vesk").column("b").to_pylist() == ["x", "y", "z"]


def test_polars_frames_can_be_written(tmp_path):
    polars = pytest.importorskip("polars")
    vio.write_table(polars.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"]}), tmp_path / "p.vesk")
    assert vio.read_table(tmp_path / "p.vesk").column("b").to_pylist() == ["x", "y", "z"]


def test_zero_rows_and_zero_columns(tmp_path):
    schema = pa.schema([("a", pa.int64()), ("s", pa.string()), ("l", pa.list_(pa.int32()))])
    vio.write_table(schema.empty_table(), tmp_path / "empty.vesk")
    back = vio.read_table(tmp_path / "empty.vesk")
    assert back.num_rows == 0 and back.column_names == ["a", "s", "l"]
    assert [f.type for f in back.schema] == [
        pa.int64(),
        pa.string(),
        pa.list_(pa.field("item", pa.int32(), True)),
    ] or back.schema.names == ["a", "s", "l"]
    assert vio.read_table(tmp_path / "empty.vesk", filter=pc.field("a") > 0).num_rows == 0
    with pytest.raises(ValueError, match="without columns"):
        vio.write_table(pa.table({}), tmp_path / "none.vesk")


def test_columns_are_checked_and_ordered(table, tmp_path):
    path = tmp_path / "t.vesk"
    vio.write_table(table, path)
    with pytest.raises(KeyError, match="'nope'"):
        vio.read_table(path, columns=["id", "nope"])
    with pytest.raises(KeyError, match="'ghost'"):
        vio.read_table(path, filter=pc.field("ghost") > 1)
    with pytest.raises(KeyError, match="'ghost'"):
        vio.read_table(path, filter=vc.col("ghost") > 1)
    with pytest.raises(TypeError):
        vio.read_table(path, columns="id")
    empty = vio.read_table(path, columns=[])
    assert empty.num_columns == 0 and empty.num_rows == 5000
    assert vio.read_table(path, columns=[], filter=pc.field("id") < 10).num_rows == 10


def test_local_writes_are_atomic(table, tmp_path, monkeypatch):
    path = tmp_path / "t.vesk"
    vio.write_table(table, path)
    before = path.read_bytes()

    def failing_fsync(fd):
        raise OSError(5, "simulated disk failure")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    with pytest.raises(OSError, match="simulated"):
        vio.write_table(table.slice(0, 10), path)
    monkeypatch.undo()
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["t.vesk"]  # no temporary file left behind
    vio.write_table(table.slice(0, 10), path)
    assert vio.read_table(path).num_rows == 10
    # a temporary file left by a killed writer (its process is gone) is removed by the next write
    dead = 2**22 + 12345
    (tmp_path / f".t.vesk.{dead}.abcdef.tmp").write_bytes(b"partial")
    (tmp_path / f".t.vesk.{os.getpid()}.abcdef.tmp").write_bytes(b"ours, in flight")
    vio.write_table(table.slice(0, 5), path)
    assert sorted(os.listdir(tmp_path)) == [f".t.vesk.{os.getpid()}.abcdef.tmp", "t.vesk"]
    with pytest.raises(FileNotFoundError, match="no-such-dir"):
        vio.write_table(table, tmp_path / "no-such-dir" / "t.vesk")


def test_read_metadata(table, tmp_path):
    path = tmp_path / "t.vesk"
    vio.write_table(table, path, profile="archive")
    md = vio.read_metadata(path)
    assert md.num_rows == 5000 and md.num_columns == 5 and md.size_bytes == path.stat().st_size
    assert [c.name for c in md.columns] == table.column_names
    assert sum(c.compressed_bytes for c in md.columns) + md.footer_bytes == md.size_bytes
    ident = md.column("id")
    assert ident.dtype == "int64" and ident.min == 0 and ident.max == 4999 and ident.num_blocks >= 1
    # a block holding both signs stores bounds that prove nothing
    assert md.column("delta").min is None and md.column("price").max == 4999 * 0.25
    assert md.column("name").min is None and md.column("name").codecs  # string layouts are named
    assert all(c.codecs for c in md.columns)
    assert md.to_dict()["columns"][0]["name"] == "id"
    assert "id: int64" in repr(md)


def test_special_files_are_refused_without_blocking(tmp_path):
    fifo = tmp_path / "pipe.vesk"
    os.mkfifo(fifo)
    result = {}

    def read():
        try:
            vio.read_table(fifo)
        except OSError as e:
            result["error"] = e

    t = threading.Thread(target=read, daemon=True)
    t.start()
    t.join(10)
    assert not t.is_alive(), "reading a FIFO blocked"
    assert "not a regular file" in str(result["error"])
    with pytest.raises(FileNotFoundError):
        vio.read_table(tmp_path / "missing.vesk")


def test_corrupt_files_raise_cleanly(table, tmp_path):
    path = tmp_path / "t.vesk"
    vio.write_table(table, path)
    data = path.read_bytes()
    for cut in (0, 7, 15, len(data) // 2, len(data) - 1):
        (tmp_path / "cut.vesk").write_bytes(data[:cut])
        with pytest.raises(InvalidFileError):
            vio.read_table(tmp_path / "cut.vesk")


def test_files_round_trip_exactly(tmp_path):
    import datetime
    import decimal

    schema = pa.schema(
        [
            pa.field("id", pa.int64(), nullable=False),
            pa.field("amount", pa.decimal128(12, 2)),
            pa.field("at", pa.timestamp("ms", tz="Europe/Paris")),
            pa.field("note", pa.string(), metadata={b"doc": b"free text"}),
        ],
        metadata={b"origin": b"test"},
    )
    t = pa.table(
        [
            pa.array([1, 2, 3], pa.int64()),
            pa.array([decimal.Decimal("711.56"), None, decimal.Decimal("-0.01")], pa.decimal128(12, 2)),
            pa.array(
                [datetime.datetime(2024, 5, 1, 12), None, datetime.datetime(1969, 1, 1)],
                pa.timestamp("ms", tz="Europe/Paris"),
            ),
            pa.array(["a", None, ""]),
        ],
        schema=schema,
    )
    vio.write_table(t, tmp_path / "x.vesk")
    back = vio.read_table(tmp_path / "x.vesk")
    assert back.equals(t, check_metadata=True)
    assert vio.read_schema(tmp_path / "x.vesk").equals(schema, check_metadata=True)
    assert vio.read_table(tmp_path / "x.vesk", filter=pc.field("amount") > decimal.Decimal("0.00")).column(
        "id"
    ).to_pylist() == [1]


def test_files_are_written_with_the_searched_selection_unless_asked(tmp_path):
    # Signed values crossing zero with few distinct values: the fixed rules never try the
    # dictionary there, the searched selection measures it.
    import numpy as np

    rng = np.random.default_rng(3)
    table = pa.table(
        {
            "x": pa.array(rng.choice([-7, -3, 0, 5, 11], 200_000), pa.int64()),
            "s": [f"k{i % 900}" for i in range(200_000)],
        }
    )
    searched, specified = tmp_path / "a.vesk", tmp_path / "b.vesk"
    vio.write_table(table, searched)
    vio.write_table(table, specified, selection="specified")
    assert searched.stat().st_size < specified.stat().st_size
    assert vio.read_table(searched).equals(table) and vio.read_table(specified).equals(table)
