"""The private module of the package's own layers."""

import pyarrow as pa
import pytest

import veskcompress as vc
from veskcompress import _native


def test_compress_gives_container_bytes_that_the_public_reader_reads():
    table = pa.table({"a": [1, 2, 3], "s": ["x", "y", "z"]})
    data = _native.compress(table, profile="speed")
    assert isinstance(data, bytes)
    assert vc.decompress(data).equals(vc.decompress(vc.compress(table, profile="speed")))
    assert data == vc.compress(table, profile="speed").to_bytes()


def test_read_footer_reads_a_whole_container_or_its_tail():
    data = _native.compress(pa.table({"a": [1, 2, 3], "s": ["x", "y", "z"]}))
    entries, schema = _native.read_footer(data)
    assert [(e[6], e[5], e[8]) for e in entries] == [(0, 3, 7), (1, 3, 32)]
    assert entries[0][1:3] == (1, 3)
    assert '"name":"s"' in schema
    footer_len = int.from_bytes(data[-8:-4], "little")
    assert _native.read_footer(memoryview(data)[-footer_len:]) == (entries, schema)


def test_read_footer_errors():
    with pytest.raises(RuntimeError, match="file too small"):
        _native.read_footer(b"")
    with pytest.raises(TypeError, match="argument 'data'"):
        _native.read_footer(5)


def test_private_module_stays_out_of_the_public_surface():
    assert "_native" not in vc.__all__
    assert vc.__all__ == list(vc._veskcompress.__all__)


PROFILES = ["speed", "balanced", "archive", "brotli"]


@pytest.mark.parametrize("profile", PROFILES)
def test_searched_selection_round_trips_every_type(profile):
    from test_roundtrip import sample_table

    table = sample_table()
    data = _native.compress(table, profile=profile, selection="searched")
    # The reader needs nothing new: the searched blocks are blocks it already knows.
    assert vc.decompress(data).equals(vc.decompress(vc.compress(table, profile=profile)))
    assert len(data) <= len(vc.compress(table, profile=profile).to_bytes())


def test_searched_selection_with_nested_columns_cross_groups_and_forced_strategies():
    n = 4000
    table = pa.table(
        {
            "ids": pa.array(range(n), pa.int64()),
            "tags": pa.array([[f"t{i % 7}", f"u{i % 3}"] for i in range(n)]),
            "point": pa.array([{"x": i, "y": -i} for i in range(n)]),
        }
    )
    for profile in PROFILES:
        data = _native.compress(table, profile=profile, selection="searched")
        assert vc.decompress(data).equals(vc.decompress(vc.compress(table, profile=profile)))
    # Small similar string columns may share a cross-column group block.
    codes = [f"code-{i * 7919 % 5003:05d}" for i in range(20000)]
    grouped = pa.table({"a": codes, "b": codes[::-1], "c": list(range(20000))})
    data = _native.compress(grouped, profile="balanced", selection="searched")
    assert vc.decompress(data).equals(vc.decompress(vc.compress(grouped, profile="balanced")))
    # A forced strategy still forces every numeric block.
    forced = _native.compress(table.select(["ids"]), profile="speed", strategy="rle", selection="searched")
    assert forced == vc.compress(table.select(["ids"]), profile="speed", strategy="rle").to_bytes()


def test_specified_selection_is_the_public_compress_byte_for_byte():
    from test_roundtrip import sample_table

    table = sample_table(2000)
    for profile in PROFILES:
        assert (
            _native.compress(table, profile=profile, selection="specified")
            == vc.compress(table, profile=profile).to_bytes()
        )


def test_selection_errors():
    with pytest.raises(ValueError, match=r"^unknown selection 'best'\. Use: specified\|searched$"):
        _native.compress(pa.table({"a": [1]}), selection="best")
    with pytest.raises(TypeError, match="^argument 'selection': "):
        _native.compress(pa.table({"a": [1]}), selection=1)


def test_format_tables_are_the_cores():
    tables = _native.format_tables()
    # The strategy names are the ones compress accepts, in id order.
    assert [names[0] for names in tables["strategies"].values()] == ["rle", "delta", "dict", "bitslab", "lz4"]
    for name, _ in tables["strategies"].values():
        vc.compress(pa.table({"a": [1, 2, 3]}), strategy=name)
    assert tables["dtypes"][7][:3] == ("int64", "Int64", 64)
    assert {tag for tag, row in tables["dtypes"].items() if row[3] == "container"} == {64, 65, 66}
    assert tables["block_tags"] == {1: "rle", 2: "delta", 3: "dict", 4: "bitslab", 5: "lz4", 9: "alp"}
    assert tables["string_tag"] == 6 and tables["string_layouts"][15] == "row-groups"
    # Every block of a real container is named by the tables.
    data = _native.compress(pa.table({"f": [0.5 * i for i in range(100)], "s": ["x"] * 100}), profile="balanced")
    entries, _ = _native.read_footer(data)
    for e in entries:
        tag, codec = data[e[0]], data[e[0] + 1]
        assert tag in tables["block_tags"] or codec in tables["string_layouts"]


@pytest.mark.parametrize(
    "predicate,tree",
    [
        (vc.col("a") > 3, ("GreaterThan", "a", 3)),
        (vc.col("a") <= -(2**100), ("LessThan", "a", -(2**100) + 1)),
        (vc.col('we"ird\n名') == 0, ("Equal", 'we"ird\n名', 0)),
        (
            vc.col("a").between(1, 2) & ((vc.col("b") < 5) | (vc.col("c") == 7)),
            ("And", ("Between", "a", 1, 2), ("Or", ("LessThan", "b", 5), ("Equal", "c", 7))),
        ),
    ],
)
def test_predicate_tree_is_read_from_the_object(predicate, tree):
    assert _native.predicate_tree(predicate) == tree


def test_predicate_tree_refuses_other_objects():
    with pytest.raises(TypeError, match="argument 'predicate'"):
        _native.predicate_tree("a > 3")
