"""Filters through the file and dataset API return exactly what pyarrow.compute returns on the
same data, for every comparison on signed, float, date, timestamp, string and decimal columns;
and files whose footers exclude a filter are not decoded."""

import datetime
import decimal
import math

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import veskcompress as vc
import veskcompress.io as vio
from veskcompress.io import _dataset

N = 600


def _column_values():
    # Values on both sides of zero (and of the sign bit of each width), float specials, dates
    # before 1970, strings with a shared prefix; each column sorted differently so that every
    # file of the dataset has its own ranges.
    signed = [(i * 7919) % 1201 - 600 for i in range(N)]
    small = [(i % 255) - 128 for i in range(N)]
    floats = [(i - 300) / 7.0 for i in range(N)]
    floats[5], floats[6], floats[7], floats[8] = -0.0, math.inf, -math.inf, 0.0
    day0 = datetime.date(1969, 6, 1)
    dates = [day0 + datetime.timedelta(days=(i * 37) % 400) for i in range(N)]
    stamps = [datetime.datetime(1969, 12, 31, 23, 0) + datetime.timedelta(minutes=i * 3) for i in range(N)]
    strings = [f"k{(i * 13) % 97:03d}" for i in range(N)]
    decimals = [decimal.Decimal(i * 37 % 2001 - 1000).scaleb(-2) for i in range(N)]
    return signed, small, floats, dates, stamps, strings, decimals


@pytest.fixture(scope="module")
def source():
    signed, small, floats, dates, stamps, strings, decimals = _column_values()
    return pa.table(
        {
            "i64": pa.array(signed, pa.int64()),
            "i8": pa.array(small, pa.int8()),
            "f64": pa.array(floats, pa.float64()),
            "f32": pa.array(floats, pa.float32()),
            "d32": pa.array(dates, pa.date32()),
            "ts": pa.array(stamps, pa.timestamp("ms")),
            "s": pa.array(strings, pa.string()),
            "dec": pa.array(decimals, pa.decimal128(9, 2)),
        }
    )


@pytest.fixture(scope="module")
def written(source, tmp_path_factory):
    """The source as one file and as a dataset of small files sorted by i64 (so that files have
    disjoint i64 ranges and overlapping ranges of the others)."""
    root = tmp_path_factory.mktemp("filters")
    one = root / "all.vesk"
    vio.write_table(source.drop_columns(["dec"]), one)
    ds_dir = root / "ds"
    vio.write_dataset(source.drop_columns(["dec"]).sort_by("i64"), ds_dir, max_rows_per_file=64)
    return one, ds_dir


def same(got, want):
    """Same column names, types and values (field nullability is compared by the round-trip tests)."""
    return got.column_names == want.column_names and all(
        g.type == w.type and g.equals(w) for g, w in zip(got.columns, want.columns)
    )


def _thresholds(col):
    values = sorted(v for v in col.to_pylist() if v is not None and v == v)
    picks = [values[0], values[len(values) // 3], values[len(values) // 2], values[-1]]
    return picks


OPS = {
    "<": lambda f, v: f < v,
    "<=": lambda f, v: f <= v,
    "==": lambda f, v: f == v,
    "!=": lambda f, v: f != v,
    ">": lambda f, v: f > v,
    ">=": lambda f, v: f >= v,
}


def _cases(source):
    cases = []
    for name in ["i64", "i8", "f64", "f32", "d32", "ts", "s"]:
        for v in _thresholds(source.column(name)):
            for op in OPS:
                cases.append((name, op, v))
    return cases


def _expected(source, expr):
    return source.filter(expr)


def test_every_comparison_matches_pyarrow_compute(source, written):
    one, ds_dir = written
    data = source.drop_columns(["dec"])
    ds = vio.dataset(ds_dir)
    failures = []
    for name, op, v in _cases(data):
        expr = OPS[op](pc.field(name), pa.scalar(v, data.schema.field(name).type))
        want = _expected(data, expr)
        got_file = vio.read_table(one, filter=expr)
        got_ds = ds.to_table(filter=expr).sort_by("i64")
        if not same(got_file, want) or not same(got_ds, want.sort_by("i64")):
            failures.append(f"{name} {op} {v!r}: want {want.num_rows}, file {got_file.num_rows}, ds {got_ds.num_rows}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize(
    "expr",
    [
        pc.field("i64").isin([-600, -1, 0, 599, 10**9]),
        (pc.field("i64") > -50) & (pc.field("f64") < -1.0),
        (pc.field("i64") < -590) | (pc.field("s") == "k050"),
        ~(pc.field("d32") >= pa.scalar(datetime.date(1969, 12, 1))),
        pc.field("f64").is_nan() | (pc.field("f32") == 0.0),
        pc.field("i8").cast(pa.int64()) * 3 > 200,
        pc.field("s").isin(["k000", "k096"]) & (pc.field("i64") >= 0),
        pc.field("i64").is_null(),
        pc.field("i64").is_valid(),
    ],
    ids=str,
)
def test_compound_filters(source, written, expr):
    one, ds_dir = written
    data = source.drop_columns(["dec"])
    assert same(vio.read_table(one, filter=expr), data.filter(expr))
    assert same(vio.dataset(ds_dir).to_table(filter=expr).sort_by("i64"), data.filter(expr).sort_by("i64"))


def test_col_predicates_and_list_form(source, written):
    one, ds_dir = written
    data = source.drop_columns(["dec"])
    cases = [
        (vc.col("i64") > -3, pc.field("i64") > -3),
        (vc.col("i64") <= -3, pc.field("i64") < -2),
        (vc.col("i8") == -128, pc.field("i8") == -128),
        (
            vc.col("i64").between(-10, 10) | (vc.col("i8") < -120),
            ((pc.field("i64") >= -10) & (pc.field("i64") <= 10)) | (pc.field("i8") < -120),
        ),
        (vc.col("f64") > 40, pc.field("f64") > 40),
        # temporal columns compare in their stored unit: days, milliseconds
        (vc.col("d32") < -100, pc.field("d32") < pa.scalar(datetime.date(1970, 1, 1) - datetime.timedelta(days=100))),
        (vc.col("ts") >= 0, pc.field("ts") >= pa.scalar(datetime.datetime(1970, 1, 1), pa.timestamp("ms"))),
        (
            [("i64", ">", 0), ("s", "in", ["k001", "k002"])],
            (pc.field("i64") > 0) & pc.field("s").isin(["k001", "k002"]),
        ),
        ([[("i64", "<", -595)], [("i64", ">", 595)]], (pc.field("i64") < -595) | (pc.field("i64") > 595)),
    ]
    for flt, expr in cases:
        want = data.filter(expr)
        assert same(vio.read_table(one, filter=flt), want), flt
        assert same(vio.dataset(ds_dir).to_table(filter=flt).sort_by("i64"), want.sort_by("i64")), flt


def test_col_predicate_on_a_string_column_is_refused(written):
    one, _ = written
    with pytest.raises(TypeError, match="'s'"):
        vio.read_table(one, filter=vc.col("s") > 3)


def test_decimal_comparisons_match_pyarrow_compute(source, tmp_path):
    data = source.select(["i64", "dec"])
    vio.write_dataset(data.sort_by("dec"), tmp_path / "d", max_rows_per_file=50)
    ds = vio.dataset(tmp_path / "d")
    for v in _thresholds(data.column("dec")) + [decimal.Decimal("-0.01"), decimal.Decimal("10.005")]:
        for op, fn in OPS.items():
            expr = fn(pc.field("dec"), pa.scalar(v, pa.decimal128(9, 2)) if v.as_tuple().exponent == -2 else v)
            assert same(ds.to_table(filter=expr).sort_by("i64"), data.filter(expr).sort_by("i64")), (op, v)
    # vc.col() integers compare with the decimal values themselves
    want = data.filter(pc.field("dec") > pa.scalar(decimal.Decimal(3), pa.decimal128(9, 2))).sort_by("i64")
    assert same(ds.to_table(filter=vc.col("dec") > 3).sort_by("i64"), want)


def test_filters_see_nulls(tmp_path):
    t = pa.table(
        {
            "x": pa.array([1, None, -5, None, 7] * 20, pa.int64()),
            "f": pa.array([0.5, None, -1.5, 2.0, None] * 20, pa.float64()),
        }
    )
    vio.write_dataset(t, tmp_path / "n", max_rows_per_file=25)
    ds = vio.dataset(tmp_path / "n")
    for expr in [
        pc.field("x").is_null(),
        pc.field("x") > 0,
        pc.field("f").is_valid() & (pc.field("f") < 0),
        pc.field("x").is_null() | (pc.field("f") > 1),
    ]:
        assert same(ds.to_table(filter=expr), t.filter(expr)), expr


def test_pruning_skips_files_that_cannot_match(source, written, monkeypatch):
    _, ds_dir = written
    ds = vio.dataset(ds_dir)
    decoded = []
    real = _dataset.read_fragment

    def counting(frag, names, schema):
        decoded.append(frag.source.name)
        return real(frag, names, schema)

    monkeypatch.setattr(_dataset, "read_fragment", counting)
    # The files are sorted by i64: a narrow range lies in one or two of them.
    got = ds.to_table(filter=(pc.field("i64") >= 100) & (pc.field("i64") <= 110))
    assert got.num_rows == source.filter((pc.field("i64") >= 100) & (pc.field("i64") <= 110)).num_rows
    assert 1 <= len(set(decoded)) <= 2 < len(ds.files)
    decoded.clear()
    assert ds.to_table(filter=pc.field("i64") > 10**6).num_rows == 0
    # Only the file holding both signs is read: its stored bit patterns span everything.
    assert len(set(decoded)) <= 1


@pytest.mark.parametrize(
    "tag,z_min,z_max,expected",
    [
        (7, 5, 9, (5, 9)),  # int64 non-negative
        (7, 2**64 - 3, 2**64 - 1, (-3, -1)),  # int64 all negative
        (7, 4, 2**64 - 1, None),  # both signs: anything
        (4, 0x80, 0xFF, (-128, -1)),  # int8 at its own width
        (4, 0x7F, 0x80, None),
        (11, 2**32 - 10, 2**32 - 1, (-10, -1)),  # dates before 1970
        (3, 0, 2**64 - 1, (0, 2**64 - 1)),  # unsigned as stored
        (9, 0x3FF0000000000000, 0x4000000000000000, (1.0, 2.0)),
        (9, 0xBFF0000000000000, 0xC000000000000000, (-2.0, -1.0)),  # negatives in reverse
        (9, 0x3FF0000000000000, 0xBFF0000000000000, None),  # both signs
        (9, 0x3FF0000000000000, 0x7FF8000000000000, None),  # NaN at the top
        (8, 0x3F800000, 0x40000000, (1.0, 2.0)),
        (17, 2**128 - 100, 2**128 - 1, (-100, -1)),  # decimal as signed 128-bit
        (32, 0, 2**128 - 1, None),  # strings: no bounds
    ],
)
def test_block_bounds_are_read_through_the_dtype(tag, z_min, z_max, expected):
    from veskcompress.io import _filters

    assert _filters.column_bounds(tag, [(z_min, z_max, 10)]) == expected


def test_other_columns_are_decoded_only_when_a_row_matches(written, monkeypatch):
    from veskcompress.io import _files

    one, _ = written
    asked = []
    real = _files.decode
    monkeypatch.setattr(_files, "decode", lambda src, facts, cols: asked.append(cols) or real(src, facts, cols))
    # strings have no bounds, so the file cannot be ruled out by its footer
    assert vio.read_table(one, filter=pc.field("s") == "nothing").num_rows == 0
    assert asked == [["s"]]
    asked.clear()
    got = vio.read_table(one, columns=["i64", "s"], filter=pc.field("s") == "k003")
    assert got.column("s").to_pylist() == ["k003"] * got.num_rows and got.num_rows > 0
    assert asked == [["s"], ["i64"]]


def test_long_or_lists_are_one_membership_test(source, written, monkeypatch):
    """Ten thousand alternatives of one column would be a chain Arrow cannot evaluate (the
    process crashed); they become one is_in, and files are still pruned by it."""
    one, ds_dir = written
    data = source.drop_columns(["dec"])
    values = list(range(-5000, 5000))
    dnf = [[("i64", "=", v)] for v in values] + [[("s", "in", ["k001"])], [("i64", "in", [598, 599])]]
    want = data.filter(pc.field("i64").isin(values + [598, 599]) | (pc.field("s") == "k001"))
    assert same(vio.read_table(one, filter=dnf), want)
    # Values that do not convert exactly (2.5 on an integer column) keep their own comparison.
    assert same(vio.read_table(one, filter=[[("i64", "=", 2.5)], [("i64", "=", 3)]]), data.filter(pc.field("i64") == 3))
    # An = with null or NaN matches nothing, unlike is_in.
    assert vio.read_table(one, filter=[[("f64", "=", math.nan)], [("f64", "=", None)]]).num_rows == 0

    decoded = []
    real = _dataset.read_fragment
    monkeypatch.setattr(_dataset, "read_fragment", lambda f, n, s: decoded.append(f.source.name) or real(f, n, s))
    got = vio.dataset(ds_dir).to_table(filter=[[("i64", "=", v)] for v in range(100, 111)])
    assert got.num_rows == data.filter((pc.field("i64") >= 100) & (pc.field("i64") <= 110)).num_rows
    assert len(set(decoded)) <= 2


def test_too_many_alternatives_are_refused(written):
    one, _ = written
    with pytest.raises(ValueError, match=r"filter has 10,000 alternatives \(OR\), at most 2,000"):
        vio.read_table(one, filter=[[("i64", "<", v)] for v in range(10_000)])
