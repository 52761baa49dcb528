"""Round trips through compress / decompress / files, predicates and projection."""

import datetime
import decimal

import pyarrow as pa
import pytest

import veskcompress as vc

PROFILES = ["speed", "balanced", "archive", "brotli"]


def sample_table(n=5000):
    ids = list(range(n))
    return pa.table(
        {
            "u8": pa.array([i % 256 for i in ids], pa.uint8()),
            "u16": pa.array([i * 7 % 65536 for i in ids], pa.uint16()),
            "u32": pa.array([i * 2654435761 % 2**32 for i in ids], pa.uint32()),
            "u64": pa.array([i * 11400714819323198485 % 2**64 for i in ids], pa.uint64()),
            "i8": pa.array([(i % 256) - 128 for i in ids], pa.int8()),
            "i16": pa.array([-i for i in ids], pa.int16()),
            "i32": pa.array([i * 3 - 7000 for i in ids], pa.int32()),
            "i64": pa.array([(-1) ** i * i * 1_000_003 for i in ids], pa.int64()),
            "f32": pa.array([i * 0.5 for i in ids], pa.float32()),
            "f64": pa.array([round(i * 0.01, 2) - 3.0 for i in ids], pa.float64()),
            "flag": pa.array([i % 3 == 0 for i in ids], pa.bool_()),
            "d32": pa.array([datetime.date(2020, 1, 1) + datetime.timedelta(days=i % 900) for i in ids], pa.date32()),
            "d64": pa.array([1_600_000_000_000 + i * 86_400_000 for i in ids], pa.date64()),
            "ts": pa.array([1_700_000_000_000 + i * 1000 for i in ids], pa.timestamp("ms")),
            "ts_ns": pa.array([1_700_000_000_000_000_000 + i * 17 for i in ids], pa.timestamp("ns")),
            "dec": pa.array([decimal.Decimal(i * 13 - 500) / 100 for i in ids], pa.decimal128(10, 2)),
            "name": pa.array([f"user-{i % 37}" for i in ids], pa.string()),
            "url": pa.array([f"https://example.com/items/{i * 7919 % 100003}" for i in ids], pa.string()),
            "blob": pa.array([bytes([i % 251, (i * 3) % 256]) * (i % 5) for i in ids], pa.binary()),
        }
    )


@pytest.mark.parametrize("profile", PROFILES)
def test_every_type_round_trips(profile):
    table = sample_table()
    buf = vc.compress(table, profile=profile)
    back = vc.decompress(buf)
    assert back.num_rows == table.num_rows
    assert back.column_names == table.column_names
    for name in table.column_names:
        original, restored = table[name], back[name]
        assert restored.type == original.type, name
        assert restored.combine_chunks().equals(original.combine_chunks()), name
        assert restored.num_chunks == 1


@pytest.mark.parametrize("strategy", ["auto", "rle", "delta", "dict", "bitslab", "lz4"])
def test_forced_strategies(strategy):
    table = pa.table({"x": pa.array([(i * 37) % 1000 for i in range(70000)], pa.int64())})
    back = vc.decompress(vc.compress(table, strategy=strategy))
    assert back["x"].to_pylist() == table["x"].to_pylist()


def test_names_are_checked_after_the_table():
    with pytest.raises(ValueError, match=r"^unknown strategy 'AUTO'\. Use: auto\|rle\|delta\|dict\|bitslab\|lz4$"):
        vc.compress(pa.table({"a": [1]}), strategy="AUTO")
    with pytest.raises(ValueError, match=r"^unknown profile 'fast'\. Use: speed\|balanced\|archive\|brotli$"):
        vc.compress(pa.table({"a": [1]}), profile="fast")
    with pytest.raises(
        RuntimeError, match="^Arrow FFI: TypeError: Expected instance of pyarrow.lib.RecordBatch, got builtins.dict$"
    ):
        vc.compress({"a": [1]}, strategy="nope")
    with pytest.raises(TypeError, match="^argument 'u64_only': "):
        vc.compress(pa.table({"a": [1]}), u64_only=1)


def test_table_forms():
    batch = pa.record_batch(
        {"a": pa.array(range(10), pa.int64()), "s": pa.array([str(i) for i in range(10)], pa.large_string())}
    )
    one = vc.decompress(vc.compress(batch))
    two = vc.decompress(vc.compress(pa.Table.from_batches([batch])))
    assert one.equals(two)
    # Stored as a string column, read back as the large strings it was.
    assert one.schema.field("s").type == pa.large_string()
    chunked = pa.Table.from_batches([batch.slice(0, 3), batch.slice(3)])
    assert vc.decompress(vc.compress(chunked)).equals(one)
    with pytest.raises(ValueError, match="^empty Arrow table$"):
        vc.compress(pa.Table.from_batches([], schema=batch.schema))

    class StreamOnly:
        def __arrow_c_stream__(self, requested_schema=None):
            return pa.Table.from_batches([batch]).__arrow_c_stream__()

    with pytest.raises(RuntimeError, match="^Arrow FFI: "):
        vc.compress(StreamOnly())


def test_predicate_pushdown_and_empty_results():
    table = pa.table({"id": pa.array(range(1_000_000), pa.uint64()), "s": pa.array(["x"] * 1_000_000)})
    buf = vc.compress(table)
    assert vc.decompress(buf, predicate=vc.col("id") > 500_000).num_rows == 1_000_000
    empty = vc.decompress(buf, predicate=vc.col("id") > 2_000_000)
    assert empty.num_rows == 0
    assert empty.schema == pa.schema([pa.field("value", pa.uint64(), nullable=False)])
    named = vc.decompress(buf, predicate=vc.col("nope") > 2_000_000, column_name="ids")
    assert named.column_names == ["ids"]
    assert vc.decompress(buf, predicate=None).num_rows == 1_000_000


def test_decompress_argument_types():
    buf = vc.compress(pa.table({"a": [1, 2]}))
    assert vc.decompress(buf.to_bytes()).equals(vc.decompress(buf))
    for bad in [bytearray(buf.to_bytes()), memoryview(buf.to_bytes()), "x", 3]:
        with pytest.raises(TypeError, match="^expected VeskBuffer or bytes-like object$"):
            vc.decompress(bad)
    with pytest.raises(TypeError, match="^argument 'predicate': "):
        vc.decompress(buf, predicate=3)


def test_files_projection_and_schema(tmp_path):
    table = pa.table({"a": [1, 2, 3], "b": ["x", "y", "z"], "c": [1.5, 2.5, 3.5]})
    path = str(tmp_path / "t.vesk")
    vc.write_vesk(vc.compress(table), path)
    assert vc.decompress_file(path).column_names == ["a", "b", "c"]
    assert vc.decompress_file(path, columns=["b"]).column_names == ["b"]
    assert vc.decompress_file(path, columns=["c", "a"]).column_names == ["a", "c"]
    none = vc.decompress_file(path, columns=["x"])
    assert none.column_names == ["value"] and none.num_rows == 0
    assert vc.decompress_file(path, predicate=vc.col("a") > 100, columns=["a"]).num_rows == 3
    schema = vc.read_vesk_schema(path)
    assert schema.names == ["a", "b", "c"]
    assert schema.field("b").type == pa.string()
    with pytest.raises(TypeError):
        vc.decompress_file(path, columns="a")
    with pytest.raises(RuntimeError, match=r"^io error: "):
        vc.decompress_file(str(tmp_path / "missing.vesk"))
    (tmp_path / "empty.vesk").write_bytes(b"")
    with pytest.raises(RuntimeError, match="file too small for vesk footer"):
        vc.decompress_file(str(tmp_path / "empty.vesk"))


def test_nested_columns():
    table = pa.table(
        {
            "id": pa.array(range(4), pa.int64()),
            "tags": pa.array([["a", "b"], [], ["c"], ["d", "e", "f"]], pa.list_(pa.string())),
            "nums": pa.array([[1, -2], [], [5], [7]], pa.list_(pa.int32())),
            "point": pa.array(
                [{"x": 1, "y": "p"}, {"x": 2, "y": "q"}, {"x": 3, "y": "r"}, {"x": 4, "y": "s"}],
                pa.struct([("x", pa.int64()), ("y", pa.string())]),
            ),
            "attrs": pa.array(
                [[("b", 1), ("a", 2)], [], [("z", 3)], [("m", 4), ("c", 5)]], pa.map_(pa.string(), pa.int64())
            ),
        }
    )
    back = vc.decompress(vc.compress(table))
    assert back["id"].to_pylist() == [0, 1, 2, 3]
    assert back["tags"].to_pylist() == [["a", "b"], [], ["c"], ["d", "e", "f"]]
    assert back["nums"].to_pylist() == [[1, -2], [], [5], [7]]
    assert back["nums"].type == pa.list_(pa.int32())
    assert back["point"].to_pylist() == table["point"].to_pylist()
    assert back["attrs"].to_pylist() == [[("a", 2), ("b", 1)], [], [("z", 3)], [("c", 5), ("m", 4)]]


def test_merge_round_trip():
    a = vc.compress(pa.table({"v": pa.array(range(100), pa.int64())}))
    b = vc.compress(pa.table({"v": pa.array(range(100, 150), pa.int64())}))
    merged = vc.merge_vesk_buffers([a, b])
    assert vc.decompress(merged)["v"].to_pylist() == list(range(150))
    offsets = [blk.offset for blk in vc.inspect(merged).blocks]
    assert offsets[0] == 0 and offsets == sorted(offsets)
