import pytest

import veskcompress as vc


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: vc.col("id") > 500000, 'Predicate(GreaterThan { column: "id", value: 500000 })'),
        (lambda: vc.col("id") >= 10, 'Predicate(GreaterThan { column: "id", value: 9 })'),
        (lambda: vc.col("id") <= 10, 'Predicate(LessThan { column: "id", value: 11 })'),
        (lambda: vc.col("id") < -3, 'Predicate(LessThan { column: "id", value: -3 })'),
        (lambda: vc.col("id") == 7, 'Predicate(Equal { column: "id", value: 7 })'),
        (lambda: 5 < vc.col("x"), 'Predicate(GreaterThan { column: "x", value: 5 })'),
        (lambda: vc.col("x") > True, 'Predicate(GreaterThan { column: "x", value: 1 })'),
        (lambda: vc.col("x").between(10, 1), 'Predicate(Between { column: "x", lo: 10, hi: 1 })'),
        (
            lambda: vc.col("x") > -(2**127),
            'Predicate(GreaterThan { column: "x", value: -170141183460469231731687303715884105728 })',
        ),
        (lambda: vc.col("x") > 2**64, 'Predicate(GreaterThan { column: "x", value: 18446744073709551616 })'),
        (
            lambda: (vc.col("r") >= 0) & (vc.col("r") <= 99_999),
            'Predicate(And(GreaterThan { column: "r", value: -1 }, LessThan { column: "r", value: 100000 }))',
        ),
        (
            lambda: (vc.col("a") > 1) | (vc.col("b") < 2),
            'Predicate(Or(GreaterThan { column: "a", value: 1 }, LessThan { column: "b", value: 2 }))',
        ),
        (lambda: vc.col('q"\\\n') == 1, 'Predicate(Equal { column: "q\\"\\\\\\n", value: 1 })'),
    ],
)
def test_predicate_reprs(build, text):
    assert repr(build()) == text


def test_column_repr_and_inequality():
    assert repr(vc.col("id")) == 'col("id")'
    assert repr(vc.col('a"b')) == 'col("a"b")'
    assert (vc.col("x") != 3) is False
    assert (vc.col("x") == "a") is False


@pytest.mark.parametrize(
    "bad",
    [
        lambda: vc.col("x") > 2.5,
        lambda: vc.col("x") > 2**127,
        lambda: vc.col("x") < "a",
        lambda: (vc.col("x") > 1) & 3,
        lambda: 3 | (vc.col("x") > 1),
        lambda: vc.col(1),
        lambda: vc.col("x").between(1.5, 2),
        lambda: vc.Predicate(),
        lambda: vc.Column(),
    ],
)
def test_type_errors(bad):
    with pytest.raises(TypeError):
        bad()


def test_argument_errors_name_the_parameter():
    with pytest.raises(TypeError, match=r"^argument 'name': "):
        vc.col(1)
    with pytest.raises(TypeError, match=r"^argument 'hi': "):
        vc.col("x").between(1, "2")
    with pytest.raises(OverflowError):
        vc.col("x").between(0, 2**200)


def test_combining_leaves_operands_alone():
    p, q = vc.col("a") > 1, vc.col("b") < 2
    before = (repr(p), repr(q))
    r = p & q
    assert (repr(p), repr(q)) == before
    assert repr(r).startswith("Predicate(And(")


def test_module_surface():
    import inspect

    assert vc.__version__ == "0.6.5"
    assert vc.__all__ == [
        "Predicate",
        "Column",
        "BlockInfo",
        "FileInfo",
        "VeskBuffer",
        "VeskBatchReader",
        "VeskWriter",
        "SchemaField",
        "TableSchema",
        "EvolveOptions",
        "VeskScan",
        "VeskTable",
        "compress",
        "decompress",
        "inspect",
        "col",
        "read_vesk",
        "write_vesk",
        "merge_vesk_buffers",
        "decompress_file",
        "read_vesk_schema",
        "__version__",
    ]
    for name in ["Predicate", "Column", "BlockInfo", "FileInfo", "VeskBuffer"]:
        cls = getattr(vc, name)
        assert cls.__module__ == "veskcompress"
        assert cls.__bases__ == (object,)
    assert str(inspect.signature(vc.compress)) == "(table, strategy='auto', profile='speed', u64_only=False)"
    assert str(inspect.signature(vc.decompress_file)) == "(path, predicate=None, columns=None)"
    assert str(inspect.signature(vc.col("x").between)) == "(lo, hi)"
