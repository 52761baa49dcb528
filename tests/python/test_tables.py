import inspect
import os

import pyarrow as pa
import pytest

import veskcompress as vc
from veskcompress.errors import InvalidFileError, SchemaEvolutionError

VALID_DTYPES = (
    "uint8, uint16, uint32, uint64, int8, int16, int32, int64, float32, float64, boolean, date32, "
    "date64, timestamp_second, timestamp_millis, timestamp_micros, timestamp_nanos, decimal128, utf8, "
    "large_utf8, binary, large_binary"
)


def two_field_schema():
    return vc.TableSchema([vc.SchemaField(1, "id", "uint64", nullable=False), vc.SchemaField(2, "val", "int64")])


def id_val_buffer(ids, vals):
    return vc.compress(pa.table({"id": pa.array(ids, pa.uint64()), "val": pa.array(vals, pa.int64())}))


# --- SchemaField ---------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["uint64", "struct", "offsets", "map", "list", "large_binary", "uint\\u0036\\u0034"])
def test_schema_field_accepts_dtype_names(dtype):
    f = vc.SchemaField(1, "x", dtype)
    assert f.dtype == dtype.replace("\\u0036\\u0034", "64")


@pytest.mark.parametrize("dtype", ["UINT64", "Uint64", "uint64 ", "", "string", 'uint64"', "\\x", "\\"])
def test_schema_field_rejects_unknown_dtype(dtype):
    with pytest.raises(ValueError) as e:
        vc.SchemaField(1, "x", dtype)
    assert str(e.value) == f"unknown dtype '{dtype}'. Valid values: {VALID_DTYPES}"


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((-1, "x", "int8"), OverflowError, None),
        ((2**32, "x", "int8"), OverflowError, None),
        (("1", "x", "int8"), TypeError, "argument 'field_id': "),
        ((1.0, "x", "int8"), TypeError, "argument 'field_id': "),
        ((1, b"x", "int8"), TypeError, "argument 'name': "),
        ((1, "x", 5), TypeError, "argument 'dtype': "),
        ((1, "x", "int8", 1), TypeError, "argument 'nullable': "),
    ],
)
def test_schema_field_argument_errors(args, exc, text):
    with pytest.raises(exc) as e:
        vc.SchemaField(*args)
    if text is not None:
        assert str(e.value).startswith(text)


def test_schema_field_values_and_repr():
    f = vc.SchemaField(2**32 - 1, "val", "int64")
    assert (f.field_id, f.name, f.dtype, f.nullable, f.default_value, f.doc) == (
        2**32 - 1,
        "val",
        "int64",
        True,
        None,
        None,
    )
    assert repr(vc.SchemaField(2, "val", "int64")) == "SchemaField(field_id=2, name=val, dtype=int64, nullable=true)"
    assert (
        repr(vc.SchemaField(1, "id", "uint64", False))
        == "SchemaField(field_id=1, name=id, dtype=uint64, nullable=false)"
    )
    # Name verbatim, without quoting.
    assert repr(vc.SchemaField(3, 'a "b"', "utf8")) == 'SchemaField(field_id=3, name=a "b", dtype=utf8, nullable=true)'
    assert str(inspect.signature(vc.SchemaField)) == "(field_id, name, dtype, nullable=True)"


@pytest.mark.parametrize(
    "method, value, expected",
    [
        ("with_int_default", 0, 0),
        ("with_int_default", -(2**63), -(2**63)),
        ("with_uint_default", 2**64 - 1, 2**64 - 1),
        ("with_float_default", 3, 3.0),
        ("with_float_default", 1.5, 1.5),
        ("with_bool_default", True, True),
        ("with_str_default", "n/a", "n/a"),
    ],
)
def test_with_default_returns_copy(method, value, expected):
    base = vc.SchemaField(2, "r", "int64")
    made = getattr(base, method)(value)
    assert made.default_value == expected
    assert type(made.default_value) is type(expected)
    assert base.default_value is None
    assert repr(made) == repr(base)


@pytest.mark.parametrize(
    "method, value, exc",
    [
        ("with_int_default", 2**63, OverflowError),
        ("with_uint_default", -1, OverflowError),
        ("with_uint_default", 2**64, OverflowError),
        ("with_int_default", "1", TypeError),
        ("with_float_default", "1", TypeError),
        ("with_bool_default", 1, TypeError),
        ("with_str_default", 1, TypeError),
        ("with_doc", None, TypeError),
        ("with_nullable", 0, TypeError),
    ],
)
def test_with_methods_reject_bad_values(method, value, exc):
    with pytest.raises(exc) as e:
        getattr(vc.SchemaField(2, "r", "int64"), method)(value)
    if exc is TypeError:
        assert str(e.value).startswith("argument '")


def test_with_methods_chain_and_replace():
    base = vc.SchemaField(2, "price", "int64")
    f = base.with_int_default(0).with_doc("Cents").with_nullable(False).with_str_default("x")
    assert (f.default_value, f.doc, f.nullable) == ("x", "Cents", False)
    assert (base.default_value, base.doc, base.nullable) == (None, None, True)


def test_attributes_are_read_only():
    objects = [
        (vc.SchemaField(1, "x", "int8"), ["field_id", "name", "dtype", "nullable", "default_value", "doc"]),
        (vc.TableSchema([]), ["schema_id", "parent_schema_id", "fields", "change_summary"]),
        (vc.EvolveOptions(), ["allow_null_tightening"]),
    ]
    for obj, names in objects:
        for name in names:
            with pytest.raises(AttributeError):
                setattr(obj, name, getattr(obj, name))


# --- TableSchema and EvolveOptions ---------------------------------------------------------------


def test_table_schema():
    empty = vc.TableSchema([])
    assert (empty.schema_id, empty.parent_schema_id, empty.fields, empty.change_summary) == (0, None, [], None)
    f = vc.SchemaField(1, "a", "int8")
    g = vc.SchemaField(1, "b", "int16")
    s = vc.TableSchema((f, f, g))
    assert [repr(x) for x in s.fields] == [repr(f)] * 2 + [repr(g)]
    assert s.fields is not s.fields
    assert s.field_by_id(1).name == "a"
    assert s.field_by_id(9) is None
    assert s.field_by_name("b").dtype == "int16"
    assert s.field_by_name("B") is None
    assert repr(s) == "TableSchema(schema_id=0, fields=3)"
    assert repr(two_field_schema()) == "TableSchema(schema_id=0, fields=2)"
    with pytest.raises(OverflowError):
        s.field_by_id(-1)
    assert str(inspect.signature(vc.TableSchema)) == "(fields)"


@pytest.mark.parametrize("fields", ["ab", 5, [vc.SchemaField(1, "a", "int8"), "x"]])
def test_table_schema_rejects_bad_fields(fields):
    with pytest.raises(TypeError, match="^argument 'fields': "):
        vc.TableSchema(fields)


def test_evolve_options():
    assert vc.EvolveOptions().allow_null_tightening is False
    assert vc.EvolveOptions(True).allow_null_tightening is True
    assert vc.EvolveOptions.with_null_tightening().allow_null_tightening is True
    assert repr(vc.EvolveOptions()) == "EvolveOptions(allow_null_tightening=false)"
    assert repr(vc.EvolveOptions(allow_null_tightening=True)) == "EvolveOptions(allow_null_tightening=true)"
    assert str(inspect.signature(vc.EvolveOptions)) == "(allow_null_tightening=False)"
    with pytest.raises(TypeError, match="^argument 'allow_null_tightening': "):
        vc.EvolveOptions(1)


# --- VeskTable -----------------------------------------------------------------------------------


def test_fresh_table(tmp_path):
    root = tmp_path / "t.vesktable"
    t = vc.VeskTable(str(root))
    assert (root / "_vesk_log").is_dir() and (root / "data").is_dir()
    assert t.current_version() is None
    assert t.live_files() == []
    assert t.current_schema() is None
    assert t.field_ids_for_current_schema() == {}
    s = t.scan()
    assert s.remaining == 0
    assert list(s) == []
    assert isinstance(vc.VeskTable.open(str(root)), vc.VeskTable)
    assert str(inspect.signature(vc.VeskTable)) == "(path)"


def test_table_repr(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    plain = vc.VeskTable("t.vesktable")
    assert repr(plain) == 'VeskTable("t.vesktable")'
    for variant in ["t.vesktable/", "t.vesktable//", "t.vesktable/.", "t.vesktable/./"]:
        assert repr(vc.VeskTable(variant)) == repr(plain)
    assert repr(vc.VeskTable("./")) == 'VeskTable(".")'
    assert repr(vc.VeskTable(str(tmp_path) + "/")) == f'VeskTable("{tmp_path}")'
    assert repr(vc.VeskTable('q"\\\n')) == 'VeskTable("q\\"\\\\\\n")'


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda t: t.append(b"bytes"), "argument 'buf': "),
        (lambda t: t.evolve_schema([]), "argument 'schema': "),
        (lambda t: t.evolve_schema_with_options(vc.TableSchema([]), True), "argument 'opts': "),
        (lambda t: vc.VeskTable(b"x"), "argument 'path': "),
        (lambda t: vc.VeskTable.open(1), "argument 'path': "),
    ],
)
def test_table_argument_errors(tmp_path, call, text):
    t = vc.VeskTable(str(tmp_path / "t"))
    with pytest.raises(TypeError) as e:
        call(t)
    assert str(e.value).startswith(text)
    assert t.current_version() is None


def test_no_constructor_for_scan():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        vc.VeskScan()


def test_evolve_assigns_ids_and_rejects(tmp_path):
    t = vc.VeskTable(str(tmp_path / "t"))
    assert t.evolve_schema(two_field_schema()) == 0
    first = t.current_schema()
    assert (first.schema_id, first.parent_schema_id) == (0, None)
    assert t.field_ids_for_current_schema() == {"id": 1, "val": 2}
    narrowed = vc.TableSchema([vc.SchemaField(1, "id", "uint64", False), vc.SchemaField(2, "val", "int32")])
    with pytest.raises(SchemaEvolutionError) as e:
        t.evolve_schema(narrowed)
    assert str(e.value) == (
        "schema evolution rejected: field_id 2 ('val'): dtype change Int64 \u2192 Int32 is not a permitted "
        "promotion; narrowing and cross-family changes require a rewrite (see Phase 2 mutations)"
    )
    tightened = vc.TableSchema([vc.SchemaField(1, "id", "uint64", False), vc.SchemaField(2, "val", "int64", False)])
    with pytest.raises(SchemaEvolutionError, match="^schema evolution rejected: field_id 2 \\('val'\\): nullable"):
        t.evolve_schema(tightened)
    assert t.current_version() == 0
    # No data files yet, so tightening passes with the flag.
    assert t.evolve_schema_with_options(tightened, vc.EvolveOptions.with_null_tightening()) == 1
    second = t.current_schema()
    assert (second.schema_id, second.parent_schema_id) == (1, 0)
    assert second.field_by_id(2).nullable is False


def test_scan_remaining_and_end(tmp_path):
    t = vc.VeskTable(str(tmp_path / "t"))
    t.evolve_schema(two_field_schema())
    assert t.append(id_val_buffer([1, 2], [10, 20])) == 1
    assert t.append(id_val_buffer([3], [30])) == 2
    s = t.scan()
    assert iter(s) is s
    assert s.remaining == 2
    assert next(s).column("id").to_pylist() == [1, 2]
    assert s.remaining == 1
    assert next(s).column("val").to_pylist() == [30]
    assert s.remaining == 0
    with pytest.raises(StopIteration):
        next(s)
    assert s.remaining == 0
    with pytest.raises(StopIteration):
        next(s)
    # A scan sees the files of the moment it was created.
    s = t.scan()
    t.append(id_val_buffer([4], [40]))
    assert s.remaining == 2 and len(list(s)) == 2
    assert len(t.live_files()) == 3


def test_scan_continues_after_corrupt_file(tmp_path):
    t = vc.VeskTable(str(tmp_path / "t"))
    t.evolve_schema(two_field_schema())
    t.append(id_val_buffer([1], [10]))
    t.append(id_val_buffer([2, 3], [20, 30]))
    first, second = t.live_files()
    with open(first, "wb") as f:
        f.write(b"not a vesk file at all" * 4)
    s = t.scan()
    with pytest.raises(InvalidFileError):
        next(s)
    assert s.remaining == 1
    assert next(s).column("id").to_pylist() == [2, 3]
    with pytest.raises(StopIteration):
        next(s)


def test_scan_without_schema_fails_at_first_step(tmp_path):
    t = vc.VeskTable(str(tmp_path / "t"))
    t.append(id_val_buffer([1], [10]))
    s = t.scan()
    with pytest.raises(RuntimeError) as e:
        next(s)
    assert "scan has no target schema" in str(e.value)


def test_live_files_follow_root_form(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rel = vc.VeskTable("rel")
    rel.append(id_val_buffer([1], [1]))
    (path,) = rel.live_files()
    assert not os.path.isabs(path) and os.path.exists(path)
    absolute = vc.VeskTable(str(tmp_path / "rel"))
    assert absolute.live_files() == [os.path.join(str(tmp_path), path)]


# --- The whole story -----------------------------------------------------------------------------


def test_evolve_append_scan_read_back(tmp_path):
    table = vc.VeskTable.open(str(tmp_path / "sales.vesktable"))
    writer = vc.VeskWriter()

    v0 = vc.TableSchema([vc.SchemaField(1, "id", "uint64", nullable=False), vc.SchemaField(2, "val", "int32")])
    assert table.evolve_schema(v0) == 0
    old = pa.table({"id": pa.array([1, 2, 3], pa.uint64()), "val": pa.array([10, -20, 30], pa.int32())})
    assert table.append(writer.compress(old)) == 1

    # Rename val -> amount and promote it to int64; add a nullable note and a defaulted score.
    v1 = vc.TableSchema(
        [
            vc.SchemaField(1, "id", "uint64", nullable=False),
            vc.SchemaField(2, "amount", "int64"),
            vc.SchemaField(3, "note", "utf8"),
            vc.SchemaField(4, "score", "int64", nullable=False).with_int_default(7).with_doc("Points"),
        ]
    )
    assert table.evolve_schema(v1) == 2
    new = pa.table(
        {
            "id": pa.array([4, 5], pa.uint64()),
            "amount": pa.array([2**40, -1], pa.int64()),
            "note": pa.array(["a", "b"], pa.utf8()),
            "score": pa.array([1, 2], pa.int64()),
        }
    )
    assert table.append(writer.compress(new)) == 3

    assert table.current_version() == 3
    current = table.current_schema()
    assert (current.schema_id, current.parent_schema_id) == (1, 0)
    assert [f.name for f in current.fields] == ["id", "amount", "note", "score"]
    assert current.field_by_id(4).default_value == 7 and current.field_by_id(4).doc == "Points"
    assert table.field_ids_for_current_schema() == {"id": 1, "amount": 2, "note": 3, "score": 4}

    scanned = list(table.scan())
    assert len(scanned) == 2
    for t in scanned:
        assert t.column_names == ["id", "amount", "note", "score"]
    assert scanned[0].column("id").to_pylist() == [1, 2, 3]
    assert scanned[0].column("amount").to_pylist() == [10, -20, 30]
    assert scanned[0].schema.field("amount").type == pa.int64()
    assert scanned[0].column("note").to_pylist() == [None, None, None]
    assert scanned[0].column("score").to_pylist() == [7, 7, 7]
    assert scanned[1].to_pydict() == {"id": [4, 5], "amount": [2**40, -1], "note": ["a", "b"], "score": [1, 2]}

    # The files keep their physical names and types.
    files = table.live_files()
    assert [os.path.basename(p) for p in files] == ["part-0001.vesk", "part-0003.vesk"]
    batches = [next(vc.VeskBatchReader([f])) for f in files]
    assert batches[0].schema.names == ["id", "val"]
    assert batches[0].column(1).to_pylist() == [10, -20, 30]
    assert batches[0].schema.field("val").type == pa.int32()
    assert batches[1].schema.names == ["id", "amount", "note", "score"]
    assert batches[1].column(2).to_pylist() == ["a", "b"]


def test_class_surface():
    for cls in [vc.SchemaField, vc.TableSchema, vc.EvolveOptions, vc.VeskScan, vc.VeskTable]:
        assert cls.__module__ == "veskcompress"
        assert cls.__bases__ == (object,)
    signatures = {
        vc.VeskTable.open: "(path)",
        vc.VeskTable.append: "($self, buf)",
        vc.VeskTable.evolve_schema_with_options: "($self, schema, opts)",
        vc.EvolveOptions.with_null_tightening: "()",
        vc.SchemaField.with_float_default: "($self, value)",
        vc.TableSchema.field_by_id: "($self, field_id)",
    }
    for fn, sig in signatures.items():
        assert fn.__text_signature__ == sig
    assert vc.VeskTable.live_files.__doc__.endswith("List absolute paths of all live data files at the latest version.")
    assert vc.VeskScan.remaining.__doc__ == "Number of live files remaining (including the current position)."
    assert vc.EvolveOptions.__doc__.splitlines()[0] == "Options controlling schema-evolution behaviour."
