"""Exact round trips: nulls at every level, decimal precision and scale, time zones, the types
stored through another type, metadata; and containers that readers of the plain format still
read."""

import decimal
import json
import struct

import numpy as np
import pyarrow as pa
import pytest

import veskcompress as vc

PROFILES = ["speed", "balanced", "archive", "brotli"]


class Rational(pa.ExtensionType):
    """A user extension type with a nested storage type."""

    def __init__(self):
        super().__init__(pa.struct([("num", pa.int64()), ("den", pa.int64())]), "test.rational")

    def __arrow_ext_serialize__(self):
        return b"\x00\xffv1"  # not UTF-8: the member must survive as base64

    @classmethod
    def __arrow_ext_deserialize__(cls, storage_type, serialized):
        return cls()


@pytest.fixture(scope="module", autouse=True)
def _rational_registered():
    pa.register_extension_type(Rational())
    yield
    pa.unregister_extension_type("test.rational")


def col(values, type, nullable=None):
    arr = pa.array(values, type)
    return arr, pa.field("", type, nullable=arr.null_count > 0 if nullable is None else nullable)


def every_type_table():
    """Every type the writer accepts. Each field is nullable exactly when its column holds nulls
    (what a read returns without recorded nullability), except the items of lists of numbers,
    which read back nullable."""
    D = decimal.Decimal
    ts = [0, None, 1_700_000_000_123, -86_400_000, None, 2**40]
    big = D("1234567890123456789012345678901234567890.12345")
    cols = {
        "bool": col([True, None, False, True, None, False], pa.bool_()),
        "i8": col([-128, None, 127, -1, 0, 5], pa.int8()),
        "i16": col([-32768, 1, None, 32767, -1, 0], pa.int16()),
        "i32": col([-(2**31), None, 2**31 - 1, 0, -5, None], pa.int32()),
        "i64": col([-(2**63), 2**63 - 1, None, 0, -1, 7], pa.int64()),
        "u8": col([0, 255, None, 1, 2, 3], pa.uint8()),
        "u16": col([0, 65535, 9, None, 2, 3], pa.uint16()),
        "u32": col([0, 2**32 - 1, 9, None, 2, 3], pa.uint32()),
        "u64": col([0, 2**64 - 1, 9, 8, None, 3], pa.uint64()),
        "u64_full": col([0, 2**64 - 1, 9, 8, 1, 3], pa.uint64()),
        "f16": col(np.array([1.5, -0.0, np.inf, 65504, 0.25, 2], np.float16), pa.float16()),
        "f32": col([1.5, None, 2.5, -0.0, float("inf"), 3.25], pa.float32()),
        "f64": col([1.5, None, 5e-324, -0.0, float("-inf"), 1e300], pa.float64()),
        "date32": col([0, None, -1, 19000, 1, 2], pa.date32()),
        "date64": col([0, None, 86_400_000, 1, 2, 3], pa.date64()),
        "ts_s": col([0, None, 1, 2, 3, 4], pa.timestamp("s")),
        "ts_ms_paris": col(ts, pa.timestamp("ms", tz="Europe/Paris")),
        "ts_us_utc": col([1, 2, 3, 4, 5, 6], pa.timestamp("us", tz="UTC")),
        "ts_ns": col([None, 2, 3, 4, 5, 6], pa.timestamp("ns")),
        "t32s": col([0, 86399, None, 1, 2, 3], pa.time32("s")),
        "t32ms": col([0, 86_399_999, None, 1, 2, 3], pa.time32("ms")),
        "t64us": col([0, None, 86_399_999_999, 1, 2, 3], pa.time64("us")),
        "t64ns": col([0, None, 86_399_999_999_999, 1, 2, 3], pa.time64("ns")),
        "dur_s": col([-5, None, 2**62, 0, 1, 2], pa.duration("s")),
        "dur_ms": col([-5, 1, 2, 0, 1, 2], pa.duration("ms")),
        "dur_us": col([-5, None, 2, 0, 1, 2], pa.duration("us")),
        "dur_ns": col([-5, None, 2, 0, 1, 2], pa.duration("ns")),
        "dec_10_2": col([D("711.56"), None, D("-99999999.99"), D("0"), D("1.01"), None], pa.decimal128(10, 2)),
        "dec_38_10": col([D("1.0000000001"), None, D("0"), D("-3"), D("2"), D("4")], pa.decimal128(38, 10)),
        "dec_38_0": col([D(10**37), None, D(-(10**37)), D(0), D(1), D(2)], pa.decimal128(38, 0)),
        "dec_neg_scale": col([D("1E+3"), D("2E+3"), None, D(0), D(0), D(0)], pa.decimal128(5, -3)),
        "dec32": col([D("123.45"), None, D("-999.99"), D(0), D(1), D(2)], pa.decimal32(5, 2)),
        "dec64": col([D("1234567890.123"), None, D("-1"), D(0), D(1), D(2)], pa.decimal64(13, 3)),
        "dec256_big": col([big, None, -big, D(0), D(1), D(2)], pa.decimal256(45, 5)),
        "dec256_small": col([D("1.5"), None, D("-2.25"), D(0), D(1), D(2)], pa.decimal256(40, 2)),
        "str": col(["a", None, "", "héllo", "x" * 100, None], pa.string()),
        "bin": col([b"\x00\xff", None, b"", b"abc", b"d", b"e"], pa.binary()),
        "fsb": col([b"abcd", None, b"\x00\x00\x00\x00", b"wxyz", b"1234", b"5678"], pa.binary(4)),
        "fsb_full": col([b"ab", b"cd", b"ef", b"gh", b"ij", b"kl"], pa.binary(2)),
        "null": col([None] * 6, pa.null()),
        "uuid": (
            pa.ExtensionArray.from_storage(pa.uuid(), pa.array([b"0123456789abcdef", None] * 3, pa.binary(16))),
            None,
        ),
    }
    cols["uuid"] = (cols["uuid"][0], pa.field("", pa.uuid(), nullable=True))
    # Nested columns with nulls at the row, the child and the item level.
    point = pa.struct(
        [
            pa.field("x", pa.int32(), nullable=True),
            pa.field("label", pa.string(), nullable=False),
            pa.field("when", pa.timestamp("ms", tz="America/New_York"), nullable=True),
            pa.field("amount", pa.decimal128(9, 3), nullable=True),
            pa.field("raw", pa.large_binary(), nullable=False),
            pa.field("name", pa.large_string(), nullable=True),
        ]
    )
    cols["struct"] = col(
        [
            {"x": 1, "label": "a", "when": 5, "amount": D("1.5"), "raw": b"r", "name": "n"},
            None,
            {"x": None, "label": "b", "when": None, "amount": None, "raw": b"", "name": None},
            {"x": 3, "label": "", "when": -7, "amount": D("-2.125"), "raw": b"zz", "name": "m"},
            {"x": 4, "label": "c", "when": 0, "amount": D("0"), "raw": b"y", "name": ""},
            None,
        ],
        point,
    )
    cols["list_i32"] = col([[1, -2], None, [], [None, 5], [2**31 - 1], None], pa.list_(pa.int32()))
    cols["list_f16_element"] = col(
        [np.array([1, 2], np.float16), None, [], np.array([0.5], np.float16), [], np.array([3], np.float16)],
        pa.list_(pa.field("element", pa.float16())),
    )
    cols["list_i64_same_len"] = col([[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12]], pa.list_(pa.int64()))
    cols["list_u64"] = col([[2**64 - 1], [0], [], None, [1, 2, 3], [4]], pa.list_(pa.uint64()))
    cols["list_str"] = col([["a", None], None, [], ["b"], ["c", "d", "e"], [""]], pa.list_(pa.string()))
    cols["list_dec"] = col(
        [[D("1.5")], None, [D("-2.5"), None], [], [D("0.1")], [D("9.9")]], pa.list_(pa.decimal128(5, 1))
    )
    cols["list_time"] = col([[1, 2], [None], None, [], [3], [4]], pa.list_(pa.time32("s")))
    cols["large_list"] = col([[1, 2], None, [], [3, None], [4], [5]], pa.large_list(pa.int16()))
    cols["fixed_list"] = col(
        [[1.5, 2.5], None, [None, 0.0], [3.0, 4.0], [5.0, 6.0], [7.0, 8.0]], pa.list_(pa.float32(), 2)
    )
    cols["list_struct"] = col(
        [[{"a": 1, "b": "x"}, None], None, [], [{"a": None, "b": None}], [{"a": 2, "b": "y"}], []],
        pa.list_(pa.struct([("a", pa.int64()), ("b", pa.string())])),
    )
    cols["list_list"] = col([[[1], None, []], None, [], [[2, None]], [[3]], [[4, 5]]], pa.list_(pa.list_(pa.int8())))
    # String keys come back sorted within each row (the format stores them so); these already are.
    cols["map_str"] = col(
        [[("a", 1), ("b", None)], None, [], [("k", 5)], [("x", 1), ("y", 2)], [("z", 0)]],
        pa.map_(pa.string(), pa.int64()),
    )
    cols["map_int"] = col(
        [[(3, "c"), (1, None)], [], None, [(2, "b")], [(5, "e")], [(9, "")]],
        pa.map_(pa.int32(), pa.string()),
    )
    cols["map_of_struct"] = col(
        [[("a", {"v": 1})], [("b", None)], [], None, [("c", {"v": None})], [("d", {"v": 2})]],
        pa.map_(pa.string(), pa.struct([("v", pa.int16())])),
    )
    storage = pa.array(
        [{"num": 1, "den": 2}, None, {"num": -3, "den": 4}, {"num": 0, "den": 1}, None, {"num": 5, "den": 6}],
        pa.struct([("num", pa.int64()), ("den", pa.int64())]),
    )
    cols["rational"] = (pa.ExtensionArray.from_storage(Rational(), storage), pa.field("", Rational(), nullable=True))

    fields, arrays = [], []
    for name, (arr, field) in cols.items():
        md = {"origin": "fixture", "note": f"column {name}"} if name in ("i32", "struct", "uuid") else None
        fields.append(pa.field(name, field.type, nullable=field.nullable, metadata=md))
        arrays.append(arr)
    schema = pa.schema(fields, metadata={"pandas": json.dumps({"index_columns": []}), "bytes": b"\xfe\x01"})
    return pa.Table.from_arrays(arrays, schema=schema)


def with_exact_nullability(table):
    """The table as a read without recorded nullability returns it: nested fields as
    `every_type_table` declares them, top-level fields nullable exactly when they hold nulls."""
    fields = [
        f.with_nullable(table.column(i).null_count > 0 or pa.types.is_null(f.type)) for i, f in enumerate(table.schema)
    ]
    return table.cast(pa.schema(fields, metadata=table.schema.metadata))


def assert_equal(got, want):
    assert got.schema.equals(want.schema, check_metadata=True), f"\n{got.schema}\n!=\n{want.schema}"
    assert got.equals(want, check_metadata=True)


@pytest.mark.parametrize("profile", PROFILES)
def test_every_type_round_trips_exactly(profile, tmp_path):
    table = every_type_table()
    buf = vc.compress(table, profile=profile)
    assert_equal(vc.decompress(buf), table)
    assert_equal(buf.decompress(), table)
    path = str(tmp_path / "t.vesk")
    vc.write_vesk(buf, path)
    assert_equal(vc.decompress_file(path), table)
    assert vc.read_vesk_schema(path).equals(table.schema, check_metadata=True)
    picked = ["struct", "dec_10_2", "ts_ms_paris", "rational"]
    assert_equal(vc.decompress_file(path, columns=picked), table.select(sorted(picked, key=table.column_names.index)))


def test_every_type_round_trips_through_the_batch_reader(tmp_path):
    table = every_type_table()
    paths = []
    for k in range(2):
        paths.append(str(tmp_path / f"{k}.vesk"))
        vc.write_vesk(vc.compress(table), paths[-1])
    reader = vc.VeskBatchReader(paths)
    assert reader.schema.equals(table.schema, check_metadata=True)
    assert_equal(reader.to_reader().read_all(), pa.concat_tables([table, table]))


def test_sliced_and_chunked_input():
    table = every_type_table()
    chunked = pa.concat_tables([table.slice(0, 2), table.slice(2, 3), table.slice(5)])
    assert_equal(vc.decompress(vc.compress(chunked)), table)
    # A slice holds fewer nulls, so fewer fields come back nullable; the values are the same.
    got, want = vc.decompress(vc.compress(table.slice(1, 4))), table.slice(1, 4)
    for name in want.column_names:
        assert got.column(name).equals(want.column(name).cast(got.column(name).type)), name


def test_null_free_containers_are_unchanged_and_nullability_follows_the_data():
    nulls = pa.table({"a": pa.array([1, None, 3], pa.int64()), "b": pa.array(["x", "y", "z"])})
    free = pa.table({"a": pa.array([1, 2, 3], pa.int64()), "b": pa.array(["x", "y", "z"])})
    got = vc.decompress(vc.compress(nulls))
    assert got.schema.field("a").nullable and not got.schema.field("b").nullable
    assert got.column("a").to_pylist() == [1, None, 3]
    footer = footer_json(vc.compress(free).to_bytes())
    assert all(set(d) == {"name", "dtype_tag", "children", "column_id"} for d in footer)
    assert vc.decompress(vc.compress(free)).equals(
        free.cast(pa.schema([pa.field("a", pa.int64(), False), pa.field("b", pa.string(), False)]))
    )


def test_validity_blocks_take_no_part_in_the_predicate_test():
    # Null slots hold 10 here, so the data blocks span 10..20 while a validity block spans 0..1.
    n = 300
    values = pa.array([10 + i % 11 for i in range(n)], pa.int64())
    valid = pa.array([i % 3 != 1 for i in range(n)]).buffers()[1]
    x = pa.Array.from_buffers(pa.int64(), n, [valid, values.buffers()[1]])
    buf = vc.compress(pa.table({"x": x}))
    assert vc.decompress(buf, predicate=vc.col("x") == 1).num_rows == 0
    assert vc.decompress(buf, predicate=vc.col("x") == 15).column("x").null_count == 100


def test_large_string_comes_back_large():
    table = pa.table(
        {"s": pa.array(["a", None, "c"], pa.large_string()), "b": pa.array([b"x", b"y", b"z"], pa.large_binary())}
    )
    assert_equal(vc.decompress(vc.compress(table)), with_exact_nullability(table))


def test_writer_stream_keeps_nulls():
    w = vc.VeskWriter(profile="archive")
    table = pa.table({"s": pa.array(["a", None, "c"] * 50), "n": pa.array([None, 1.5, 2.5] * 50)})
    for _ in range(2):
        assert_equal(vc.decompress(w.compress(table)), table)


# --- the container without the extension members -----------------------------------------------


def footer_parts(data: bytes):
    schema_len, count, footer_len, magic = struct.unpack_from("<IIII", data, len(data) - 16)
    assert magic == 0x56534B32
    start = len(data) - footer_len
    entries = [bytearray(data[start + 61 * i : start + 61 * (i + 1)]) for i in range(count)]
    schema = json.loads(data[start + 61 * count : start + 61 * count + schema_len]) if schema_len else []
    return data[:start], entries, schema


def footer_json(data: bytes):
    return footer_parts(data)[2]


PLAIN_MEMBERS = ("name", "dtype_tag", "children", "column_id", "field_id")


def strip(data: bytes) -> bytes:
    """What a writer of the plain format would have written: descriptors with their five
    members only, and neither the validity leaves' entries nor their blocks (they come last)."""
    blocks, entries, schema = footer_parts(data)
    validity = set()

    def plain(d):
        if "validity" in d:
            validity.add(d["validity"])
        return {k: ([plain(c) for c in d[k]] if k == "children" else d[k]) for k in PLAIN_MEMBERS if k in d}

    schema = [plain(d) for d in schema]
    kept = [e for e in entries if struct.unpack_from("<H", e, 54)[0] not in validity]
    dropped = [struct.unpack_from("<Q", e, 0)[0] for e in entries if e not in kept]
    if dropped:
        blocks = blocks[: min(dropped)]
    text = json.dumps(schema, separators=(",", ":"), ensure_ascii=False).encode()
    footer_len = 61 * len(kept) + len(text) + 16
    return blocks + b"".join(kept) + text + struct.pack("<IIII", len(text), len(kept), footer_len, 0x56534B32)


def without_validity(arr: pa.Array) -> pa.Array:
    """The same slots with the validity bitmap gone (what the plain format reads back)."""
    return pa.Array.from_buffers(arr.type, len(arr), [None, *arr.buffers()[1:]], offset=arr.offset)


def test_plain_readers_still_read_containers_with_extensions():
    D = decimal.Decimal
    n = 3000
    table = pa.table(
        {
            "i": pa.array([None if i % 7 == 0 else i for i in range(n)], pa.int64()),
            "f": pa.array([None if i % 5 == 0 else i / 4 for i in range(n)], pa.float64()),
            "s": pa.array([None if i % 11 == 0 else f"s{i % 13}" for i in range(n)], pa.string()),
            "ts": pa.array([1_700_000_000_000 + i for i in range(n)], pa.timestamp("ms", tz="Europe/Paris")),
            "dec": pa.array([D(i) / 100 for i in range(n)], pa.decimal128(10, 2)),
            "same_nulls": pa.array([None if i % 7 == 0 else -i for i in range(n)], pa.int32()),
        }
    )
    data = vc.compress(table).to_bytes()
    stripped = strip(data)
    # Exactly what the writer produces for the same slots without validity, zone or scale.
    plain = pa.table(
        {
            "i": without_validity(table.column("i").chunk(0)),
            "f": without_validity(table.column("f").chunk(0)),
            "s": without_validity(table.column("s").chunk(0)),
            "ts": table.column("ts").cast(pa.timestamp("ms")),
            "dec": pa.Array.from_buffers(pa.decimal128(38, 10), n, table.column("dec").chunk(0).buffers()),
            "same_nulls": without_validity(table.column("same_nulls").chunk(0)),
        }
    )
    assert stripped == vc.compress(plain).to_bytes()
    back = vc.decompress(stripped)
    assert back.column("i").null_count == 0 and back.column("dec").type == pa.decimal128(38, 10)
    # Equal validity is stored once: i and same_nulls share a leaf.
    ids = [d.get("validity") for d in footer_json(data)]
    assert ids[0] == ids[5] and ids[0] is not None and len({x for x in ids if x is not None}) == 3


def test_plain_readers_read_every_type_container():
    back = vc.decompress(strip(vc.compress(every_type_table()).to_bytes()))
    assert back.num_rows == 6
    assert back.schema.field("t32ms").type == pa.int32()
    assert back.schema.field("fsb").type == pa.binary()
    assert back.schema.field("null").type == pa.bool_()
    assert back.schema.field("large_list").type == pa.list_(pa.int64())


@pytest.mark.parametrize(
    "member, value, message",
    [
        ("validity", 60000, "missing leaf data for column_id 60000"),
        ("type", "time64[ns]", "column 'a': type \"time64[ns]\" does not fit its stored type int32"),
        ("type", "no_such_type", "unknown type"),
        ("tz", "UTC", "column 'a': time zone does not fit its stored type int32"),
    ],
)
def test_forged_members_fail_cleanly(member, value, message):
    data = vc.compress(pa.table({"a": pa.array([1, 2, 3], pa.int32())})).to_bytes()
    blocks, entries, schema = footer_parts(data)
    schema[0][member] = value
    text = json.dumps(schema, separators=(",", ":")).encode()
    forged = (
        blocks
        + b"".join(entries)
        + text
        + struct.pack("<IIII", len(text), len(entries), 61 * len(entries) + len(text) + 16, 0x56534B32)
    )
    with pytest.raises(RuntimeError, match=message.replace("[", "\\[").replace("]", "\\]").replace("(", "\\(")):
        vc.decompress(forged)


def test_validity_of_the_wrong_length_is_refused():
    table = pa.table({"a": pa.array([1, None, 3]), "l": pa.array([[1, 2], [3], [4, 5]])})
    blocks, entries, schema = footer_parts(vc.compress(table).to_bytes())
    deltas = schema[1]["children"][2]
    assert deltas["name"] == "__deltas"
    schema[0]["validity"] = deltas["column_id"]
    text = json.dumps(schema, separators=(",", ":")).encode()
    forged = (
        blocks
        + b"".join(entries)
        + text
        + struct.pack("<IIII", len(text), len(entries), 61 * len(entries) + len(text) + 16, 0x56534B32)
    )
    # Pointing at a data leaf (of another length) is refused by the footer's own checks.
    with pytest.raises(RuntimeError, match=f"validity leaf {deltas['column_id']} is also the data leaf '__deltas'"):
        vc.decompress(forged)


def test_table_scans_restore_before_casting(tmp_path):
    t = vc.VeskTable(str(tmp_path / "t"))
    schema = vc.TableSchema(
        [
            vc.SchemaField(1, "id", "int32"),
            vc.SchemaField(2, "price", "decimal128"),
            vc.SchemaField(3, "at", "timestamp_millis"),
        ]
    )
    t.evolve_schema(schema)
    D = decimal.Decimal
    data = pa.table(
        {
            "id": pa.array([1, None, 3], pa.int32()),
            "price": pa.array([D("711.56"), None, D("-0.01")], pa.decimal128(15, 2)),
            "at": pa.array([1, 2, None], pa.timestamp("ms", tz="Europe/Paris")),
        }
    )
    t.append(vc.compress(data))
    t.evolve_schema(vc.TableSchema([vc.SchemaField(1, "id", "int64"), schema.fields[1], schema.fields[2]]))
    got = next(t.scan())
    # The promotion casts the restored column, nulls included; the others keep their exact types.
    assert got.column("id").type == pa.int64() and got.column("id").to_pylist() == [1, None, 3]
    assert got.column("price").equals(data.column("price"))
    assert got.column("at").equals(data.column("at"))


def test_batch_reader_schema_admits_nulls_of_any_file(tmp_path):
    point = pa.struct([("a", pa.int64())])
    files = [
        pa.table({"x": pa.array([1, 2]), "s": pa.array([{"a": 1}, {"a": 2}], point)}),
        pa.table({"x": pa.array([None, 2]), "s": pa.array([{"a": None}, {"a": 2}], point)}),
    ]
    paths = [str(tmp_path / f"{k}.vesk") for k in range(2)]
    for t, p in zip(files, paths):
        vc.write_vesk(vc.compress(t), p)
    reader = vc.VeskBatchReader(paths)
    want = pa.schema([pa.field("x", pa.int64()), pa.field("s", pa.struct([("a", pa.int64())]), nullable=False)])
    assert reader.schema == want
    got = reader.to_reader().read_all()
    assert got.column("x").to_pylist() == [1, 2, None, 2]
    assert got.column("s").to_pylist() == [{"a": 1}, {"a": 2}, {"a": None}, {"a": 2}]
    assert vc.VeskBatchReader(paths, columns=["x"]).to_reader().read_all().schema == pa.schema([want.field("x")])


def test_merged_chunks_keep_every_chunks_nulls():
    point = pa.struct([("a", pa.int64()), ("b", pa.string())])
    chunks = [
        pa.table(
            {
                "x": pa.array([1, 2]),
                "y": pa.array(["p", "q"]),
                "s": pa.array([{"a": 1, "b": "u"}, {"a": 2, "b": "v"}], point),
            }
        ),
        pa.table(
            {"x": pa.array([None, 4]), "y": pa.array(["r", None]), "s": pa.array([None, {"a": None, "b": "w"}], point)}
        ),
        pa.table(
            {
                "x": pa.array([5, None]),
                "y": pa.array([None, "t"]),
                "s": pa.array([{"a": 5, "b": None}, {"a": 6, "b": "z"}], point),
            }
        ),
    ]
    merged = vc.merge_vesk_buffers([vc.compress(c) for c in chunks])
    # The first chunk has no nulls; the merged tree still reads every later chunk's nulls.
    assert_equal(vc.decompress(merged), with_exact_nullability(pa.concat_tables(chunks)))
    # Without nulls nothing is added: the plain merge.
    plain = [pa.table({"x": pa.array([1, 2])}), pa.table({"x": pa.array([3])})]
    assert "validity" not in footer_json(vc.merge_vesk_buffers([vc.compress(c) for c in plain]).to_bytes())[0]


def test_merge_refuses_chunks_of_other_types():
    D = decimal.Decimal
    a = vc.compress(pa.table({"d": pa.array([D("1.5")], pa.decimal128(10, 1))}))
    b = vc.compress(pa.table({"d": pa.array([D("1.55")], pa.decimal128(10, 2))}))
    with pytest.raises(RuntimeError, match="column 'd' of buffer 1 has another type, zone, scale or metadata"):
        vc.merge_vesk_buffers([a, b])


def test_merge_splits_validity_that_one_chunk_shares():
    # In the first chunk x and y are null in the same rows and share one validity leaf; in the
    # second they differ, so the merged container needs a leaf for each.
    chunks = [
        pa.table({"x": pa.array([1, None, 3]), "y": pa.array([4.0, None, 6.0])}),
        pa.table({"x": pa.array([None, 8]), "y": pa.array([9.0, None])}),
    ]
    ids = [d.get("validity") for d in footer_json(vc.compress(chunks[0]).to_bytes())]
    assert ids[0] == ids[1] is not None
    merged = vc.merge_vesk_buffers([vc.compress(c) for c in chunks])
    assert_equal(vc.decompress(merged), with_exact_nullability(pa.concat_tables(chunks)))
