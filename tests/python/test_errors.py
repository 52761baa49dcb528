"""Core failures are raised as the classes of veskcompress.errors, with the core's messages."""

import pyarrow as pa
import pytest

import veskcompress as vc
from veskcompress import _native
from veskcompress.errors import (
    FieldMissingError,
    InvalidFileError,
    SchemaEvolutionError,
    TableConflictError,
    VeskError,
)


def test_classes_extend_runtime_error_without_touching_the_surface():
    for cls in (InvalidFileError, TableConflictError, SchemaEvolutionError, FieldMissingError):
        assert issubclass(cls, VeskError)
    assert issubclass(VeskError, RuntimeError)
    assert vc.errors.VeskError is VeskError
    assert not {"errors", "VeskError"} & set(vc.__all__)


def small_container():
    return vc.compress(pa.table({"a": pa.array(range(100), pa.int64())}), profile="speed").to_bytes()


def cut_block():
    # The run-length block of a constant column, its run cut off: a block that ends too early.
    data = bytearray(vc.compress(pa.table({"a": pa.array([4] * 10, pa.int64())}), profile="speed").to_bytes())
    data[2] = 9  # 9 runs claimed, 1 present; the checksum is checked after the decoder
    return bytes(data)


def broken_zstd_frame():
    column = pa.array([(i % 100) * 37 for i in range(5000)], pa.int64())  # a dictionary block, periodic
    data = bytearray(vc.compress(pa.table({"a": column}), profile="archive").to_bytes())
    assert data[1] == 2  # the first block is wrapped in a Zstandard frame, which starts at byte 6
    data[6:10] = b"\0\0\0\0"
    return bytes(data)


@pytest.mark.parametrize(
    "read, cls, message",
    [
        (lambda: vc.decompress(b"tiny"), InvalidFileError, "invalid vesk file: file too small for vesk footer"),
        (lambda: vc.inspect(bytes(16)), InvalidFileError, "invalid vesk file: bad magic: expected 0x56534b32, got 0x00000000"),
        (lambda: vc.decompress(b"\x77" + small_container()[1:]), InvalidFileError, "invalid vesk file: unknown block tag: 0x77"),
        (lambda: vc.decompress(cut_block()), InvalidFileError, "io error: failed to fill whole buffer"),
        (lambda: vc.decompress(broken_zstd_frame()), InvalidFileError, "internal: zstd decompress: "),
        (lambda: _native.read_footer(b"tiny"), InvalidFileError, "invalid vesk file: file too small for vesk footer"),
        (lambda: vc.VeskBatchReader([]), InvalidFileError, "invalid vesk file: no files to iterate"),
    ],
)  # fmt: skip
def test_damaged_input_is_invalid_file_error(read, cls, message):
    with pytest.raises(cls) as info:
        read()
    assert str(info.value).startswith(message)


def test_system_failures_keep_their_types(tmp_path):
    missing = str(tmp_path / "missing.vesk")
    # Inside the core: a VeskError of no narrower class.
    with pytest.raises(VeskError, match=r"^io error: No such file or directory \(os error 2\)$") as info:
        vc.decompress_file(missing)
    assert type(info.value) is VeskError
    # The batch reader's own prefix stays in front of the core's text.
    good = str(tmp_path / "good.vesk")
    vc.write_vesk(vc.compress(pa.table({"a": [1]})), good)
    reader = vc.VeskBatchReader([good, missing])
    next(reader)
    with pytest.raises(VeskError, match="^External error: io error: "):
        next(reader)
    # Whole-file reads and writes report the system's error as a plain RuntimeError.
    with pytest.raises(RuntimeError, match=r"\(os error 2\)$") as info:
        vc.read_vesk(missing)
    assert not isinstance(info.value, VeskError)


def test_table_failures(tmp_path):
    t = vc.VeskTable(str(tmp_path / "t"))
    # Written before the table had a schema, this file cannot supply a required field.
    t.append(vc.compress(pa.table({"a": pa.array([1], pa.int64())})))
    t.evolve_schema(vc.TableSchema([vc.SchemaField(1, "a", "int64", False)]))
    with pytest.raises(FieldMissingError) as info:
        next(t.scan())
    assert str(info.value) == (
        "field missing: field_id 1 ('a') is non-nullable and has no default, but is absent from the file"
    )
    with pytest.raises(SchemaEvolutionError, match="^schema evolution rejected: field_id 1 \\('a'\\): dtype change"):
        t.evolve_schema(vc.TableSchema([vc.SchemaField(1, "a", "int8", False)]))
    assert t.current_version() == 1


def test_a_name_other_writers_took_is_a_table_conflict(tmp_path):
    root = str(tmp_path / "t")
    vc.VeskTable(root)
    data = tmp_path / "t" / "data"
    # A staged file tries its name and 9,999 numbered variants before giving up.
    for k in range(10000):
        (data / ("part-0001-c0002.vesk" if k == 0 else f"part-0001-c0002-{k}.vesk")).touch()
    with pytest.raises(TableConflictError, match=r"^io error: File exists \(os error 17\)$"):
        _native.table_stage_file(root, small_container(), "part-0001-c0002.vesk")
