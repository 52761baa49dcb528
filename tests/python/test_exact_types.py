"""Every Arrow type the file API takes comes back exactly (Table.equals, metadata and float bits
included), or is refused before anything is written.

month_interval and day_time_interval are not here: pyarrow has no array class for them, so no
table holding one reaches or leaves the file API; the C++ tests cover them."""

import decimal
import os

import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from _exact import assert_exact

import veskcompress.io as vio


def table_of(arr, nullable=True, name="c"):
    return pa.table([arr], schema=pa.schema([pa.field(name, arr.type, nullable=nullable)]))


def map_names_from_parquet():
    # pyarrow's Parquet reader names the entries field after the column: a real case of a
    # map whose field names are not "entries"/"key"/"value".
    t = pa.table({"m": pa.array([[("b", 1), ("a", 2)], []], pa.map_(pa.string(), pa.int64()))})
    sink = pa.BufferOutputStream()
    pq.write_table(t, sink)
    return pq.read_table(pa.BufferReader(sink.getvalue()))


def cases():
    D = decimal.Decimal
    mdn = pa.array([(1, 2, 3), None, (-1, -2, -(2**63)), (2**31 - 1, 0, 2**63 - 1)], pa.month_day_nano_interval())
    sparse = pa.UnionArray.from_sparse(
        pa.array([0, 1, 5, 0], pa.int8()),
        [pa.array([1, None, 3, 4]), pa.array(["a", "b", None, "d"]), pa.array([0.5, float("nan"), -0.0, 2.0])],
        ["i", "s", "f"],
        [0, 1, 5],
    )
    dense = pa.UnionArray.from_dense(
        pa.array([0, 1, 0, 1, 0], pa.int8()),
        pa.array([2, 0, 0, 1, 1], pa.int32()),
        [pa.array([10, None, 30, 99]), pa.array(["x", None])],
        ["n", "t"],
    )
    categories = pa.array(["low", "mid", "high", "unused"])
    return {
        "map_unsorted_keys": table_of(
            pa.array([[("b", 1), ("a", 2), ("b", 0)], None, []], pa.map_(pa.string(), pa.int64()))
        ),
        "map_field_names": table_of(
            pa.array([[("b", 1)], [("a", None)]], pa.map_(pa.field("k", pa.string(), False), pa.field("v", pa.int64())))
        ),
        "dictionary_ordered": table_of(
            pa.DictionaryArray.from_arrays(pa.array([2, None, 0, 2], pa.int8()), categories, ordered=True)
        ),
        "dictionary_of_ints": table_of(
            pa.DictionaryArray.from_arrays(pa.array([1, 0, 1], pa.uint32()), pa.array([7, None], pa.int64()))
        ),
        "dictionary_in_struct": table_of(
            pa.StructArray.from_arrays([pa.array(["a", "b", "a"]).dictionary_encode()], ["d"])
        ),
        "string_view": table_of(pa.array(["a", None, "a string longer than twelve bytes", ""], pa.string_view())),
        "binary_view": table_of(pa.array([b"\x00", None, b"x" * 40], pa.binary_view())),
        "month_day_nano_interval": table_of(mdn),
        "list_view": table_of(
            pa.ListViewArray.from_arrays(
                pa.array([2, 0, 1], pa.int32()), pa.array([1, 2, 0], pa.int32()), pa.array([1, 2, 3])
            )
        ),
        "large_list_view": table_of(
            pa.LargeListViewArray.from_arrays(
                pa.array([0, 0], pa.int64()), pa.array([2, 1], pa.int64()), pa.array(["x", None])
            )
        ),
        "run_end_encoded": table_of(
            pa.RunEndEncodedArray.from_arrays(pa.array([2, 3, 7], pa.int16()), pa.array([D("1.5"), None, D("-2.25")]))
        ),
        "sparse_union": table_of(sparse),
        "dense_union": table_of(dense),
        "dictionary_in_fixed_size_list": table_of(
            pa.FixedSizeListArray.from_arrays(pa.array(["a", "b", "a", "c"]).dictionary_encode(), 2)
        ),
        "struct_without_fields": pa.table(
            {"e": pa.StructArray.from_arrays([], fields=[], mask=pa.array([False, True, False])), "n": [1, 2, 3]}
        ),
    }


CASES = cases()


@pytest.mark.parametrize("name", list(CASES))
def test_type_round_trips_or_is_refused_before_writing(name, tmp_path):
    table = CASES[name]
    path = tmp_path / "t.vesk"
    try:
        vio.write_table(table, path)
    except (ValueError, TypeError) as e:  # a refusal must name the column and write nothing
        assert not os.path.exists(path), e
        pytest.fail(f"refused: {e}")
    assert_exact(vio.read_table(path), table)


def test_polars_categorical_and_enum(tmp_path):
    pl = pytest.importorskip("polars")
    df = pl.DataFrame(
        {
            "c": pl.Series(["a", "b", "a", None], dtype=pl.Categorical),
            "e": pl.Series(["x", "y", "x", "y"], dtype=pl.Enum(["y", "x", "z"])),
        }
    )
    vio.write_table(df, tmp_path / "p.vesk")
    assert_exact(vio.read_table(tmp_path / "p.vesk"), pa.table(df))
    assert pl.from_arrow(vio.read_table(tmp_path / "p.vesk")).equals(df)


def test_a_zone_arrow_does_not_know_is_refused_before_writing(tmp_path):
    """Every read refuses such a zone (a forged footer could hold one), so no file gets one."""
    table = pa.table({"t": pa.array([0], pa.timestamp("s", tz="right/Asia/Krasnoyarsk"))})
    with pytest.raises(RuntimeError, match="time zone 'right/Asia/Krasnoyarsk', which Arrow's time zone database"):
        vio.write_table(table, tmp_path / "z.vesk")
    assert not (tmp_path / "z.vesk").exists()


def test_a_map_entries_name_comes_back_as_entries(tmp_path):
    """The one documented loss: pyarrow can neither pass a map's entries field name through the
    C data interface nor build a map type with one, so Parquet's "key_value"-style names (here
    the column's own name) read back as "entries"; the footer keeps the name for other readers."""
    table = map_names_from_parquet()
    assert table.schema.field("m").type.field(0).name == "m"
    vio.write_table(table, tmp_path / "m.vesk")
    got = vio.read_table(tmp_path / "m.vesk")
    assert got.schema.field("m").type.field(0).name == "entries"
    assert got.column("m").to_pylist() == table.column("m").to_pylist()
    assert got.schema.field("m").type.key_field == table.schema.field("m").type.key_field
