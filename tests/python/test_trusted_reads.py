"""Reads that can be trusted: sound pushdown, verified checksums, and no crash, bomb, hang or
wrong exception on hostile input; everything the writer produces reads back."""

import datetime
import json
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pyarrow as pa
import pytest
from _forge import block_ranges, drop_block, join, split
from hypothesis import given, settings
from hypothesis import strategies as st

import veskcompress as vc
from veskcompress.errors import InvalidFileError


def schema_json(columns):
    return json.dumps(
        [{"name": n, "dtype_tag": t, "children": [], "column_id": i} for i, (n, t) in enumerate(columns)],
        separators=(",", ":"),
    ).encode()


# --- 1. pushdown never drops a matching row -----------------------------------------------------

DAY = datetime.date(1970, 1, 1)

PUSHDOWN_TYPES = {
    "int8": (pa.int8(), lambda r: r.randrange(-128, 128)),
    "int32": (pa.int32(), lambda r: r.randrange(-(2**31), 2**31)),
    "int64": (pa.int64(), lambda r: r.randrange(-(2**63), 2**63)),
    "uint16": (pa.uint16(), lambda r: r.randrange(0, 2**16)),
    "float64": (pa.float64(), lambda r: r.choice([r.uniform(-1e6, 1e6), r.randrange(-50, 50) + 0.5, -0.0, 0.0])),
    "float32": (pa.float32(), lambda r: r.uniform(-1e3, 1e3)),
    "date32": (pa.date32(), lambda r: r.randrange(-30000, 30000)),
    "timestamp_ms": (pa.timestamp("ms"), lambda r: r.randrange(-(10**13), 10**13)),
}


def as_numbers(column):
    """The values as the integers or floats a predicate compares them with."""
    t = column.type
    if pa.types.is_date32(t):
        return column.cast(pa.int32())
    if pa.types.is_timestamp(t):
        return column.cast(pa.int64())
    return column


def expect_superset(table, predicate, matches):
    """The container comes back whole when a row matches and empty only when none can."""
    back = vc.decompress(vc.compress(table), predicate=predicate)
    if matches:
        assert back.num_rows == table.num_rows
    # A container that does come back is always whole: rows are never filtered.
    assert back.num_rows in (0, table.num_rows)


@pytest.mark.parametrize(
    "values, type_, predicate, matches",
    [
        (range(-50, 50), pa.int64(), vc.col("x") < 0, True),
        (range(-50, 50), pa.int64(), vc.col("x") == -5, True),
        ([0.5 + i for i in range(99)], pa.float64(), vc.col("x") < 100, True),
        ([0.5 + i for i in range(99)], pa.float64(), vc.col("x") > 99, False),
        ([-0.5 - i for i in range(99)], pa.float64(), vc.col("x") < -98, True),
        ([-0.5 - i for i in range(99)], pa.float64(), vc.col("x") > 0, False),
        ([-2.5, -1.5], pa.float32(), vc.col("x").between(-2, -2), False),
        ([DAY - datetime.timedelta(days=d) for d in range(1, 400)], pa.date32(), vc.col("x") < 0, True),
        ([DAY - datetime.timedelta(days=d) for d in range(1, 400)], pa.date32(), vc.col("x") > 0, False),
        (list(range(-(10**12), -(10**12) + 100)), pa.timestamp("ms"), vc.col("x") < 0, True),
        (list(range(-(10**12), -(10**12) + 100)), pa.timestamp("ms"), vc.col("x") >= 0, False),
        ([-(2**63), 2**63 - 1], pa.int64(), vc.col("x") == -(2**63), True),
        ([float("nan"), 1.0], pa.float64(), vc.col("x") == 5, False),
        ([float("-inf"), -1.0], pa.float64(), vc.col("x") < -(2**100), True),
        ([250, 255], pa.uint8(), vc.col("x") > 254, True),
        ([250, 255], pa.uint8(), vc.col("x") < 250, False),
    ],
)
def test_pushdown_keeps_matching_rows(values, type_, predicate, matches):
    table = pa.table({"x": pa.array(values, type_)})
    if not matches:
        # Only an exact miss may come back empty; the block test may still keep a superset.
        back = vc.decompress(vc.compress(table), predicate=predicate)
        assert back.num_rows in (0, table.num_rows)
        return
    expect_superset(table, predicate, True)


@settings(max_examples=150, deadline=None)
@given(
    kind=st.sampled_from(sorted(PUSHDOWN_TYPES)),
    seed=st.integers(0, 2**32),
    op=st.sampled_from(["<", ">", "==", "between"]),
    rows=st.integers(1, 3000),
)
def test_pushdown_is_a_superset_for_every_numeric_type(kind, seed, op, rows):
    type_, draw = PUSHDOWN_TYPES[kind]
    rng = random.Random(seed)
    values = [draw(rng) for _ in range(rows)]
    table = pa.table({"x": pa.array(values, type_), "other": pa.array(range(rows), pa.int64())})
    pivot = int(draw(rng)) if rng.random() < 0.8 else rng.randrange(-(2**64), 2**64)
    # Python compares its integers with floats exactly, as the block test must.
    numbers = as_numbers(table.column("x")).to_pylist()
    if op == "<":
        predicate, test = vc.col("x") < pivot, lambda v: v < pivot
    elif op == ">":
        predicate, test = vc.col("x") > pivot, lambda v: v > pivot
    elif op == "==":
        pivot = int(numbers[rng.randrange(rows)]) if rng.random() < 0.5 else pivot
        predicate, test = vc.col("x") == pivot, lambda v: v == pivot
    else:
        hi = pivot + rng.randrange(0, 2**20)
        predicate, test = vc.col("x").between(pivot, hi), lambda v: pivot <= v <= hi
    # The other column's blocks take part in the test too: the result is a superset either way.
    matches = any(test(v) for v in numbers)
    back = vc.decompress(vc.compress(table), predicate=predicate)
    if matches:
        assert back.num_rows == rows
    assert back.num_rows in (0, rows)


def test_decimal_blocks_straddling_zero_may_match():
    table = pa.table({"d": pa.array([-5, 3], pa.decimal128(10, 0))})
    assert vc.decompress(vc.compress(table), predicate=vc.col("d") > 0).num_rows == 2
    assert vc.decompress(vc.compress(table), predicate=vc.col("d") < 0).num_rows == 2


# --- 2. checksums catch corruption --------------------------------------------------------------


def four_columns(n=20_000):
    rng = random.Random(3)
    return pa.table(
        {
            "id": pa.array(range(n), pa.int64()),
            "price": pa.array([round(rng.uniform(0, 1000), 2) for _ in range(n)], pa.float64()),
            "flag": pa.array([rng.random() < 0.1 for _ in range(n)]),
            "city": pa.array([rng.choice(["Oslo", "Lima", "Pune", "Nome"]) + str(rng.randrange(40)) for _ in range(n)]),
        }
    )


def test_every_payload_bit_flip_is_detected():
    data = vc.compress(four_columns()).to_bytes()
    payload_end = block_ranges(data)[-1][1]
    rng = random.Random(7)
    silent = 0
    for _ in range(400):
        pos, bit = rng.randrange(payload_end), rng.randrange(8)
        flipped = bytearray(data)
        flipped[pos] ^= 1 << bit
        try:
            vc.decompress(bytes(flipped))
            silent += 1
        except InvalidFileError:
            pass
    assert silent == 0


def test_checksum_mismatch_names_entry_and_values():
    data = vc.compress(four_columns(100)).to_bytes()
    payload, entries, schema = split(data)
    stored = entries[2]["checksum"]
    entries[2]["checksum"] = stored ^ 0x10
    with pytest.raises(InvalidFileError) as info:
        vc.decompress(join(payload, entries, schema))
    assert str(info.value) == (
        f"invalid vesk file: block 2 of column_id 2 fails its checksum: stored 0x{stored ^ 0x10:08x}, "
        f"computed 0x{stored:08x}"
    )
    # A stored checksum of 0 (a container made by hand) is not checked.
    entries[2]["checksum"] = 0
    assert vc.decompress(join(payload, entries, schema)).equals(vc.decompress(data))


def test_footer_only_operations_do_not_verify(tmp_path):
    data = vc.compress(four_columns(100)).to_bytes()
    payload, entries, schema = split(data)
    entries[0]["checksum"] ^= 1
    path = tmp_path / "f.vesk"
    path.write_bytes(join(payload, entries, schema))
    forged = vc.read_vesk(str(path))
    assert vc.inspect(forged).num_blocks == len(entries)
    assert vc.read_vesk_schema(str(path)).names == ["id", "price", "flag", "city"]
    merged = vc.merge_vesk_buffers([forged, vc.VeskBuffer.load(str(path))])
    with pytest.raises(RuntimeError, match="fails its checksum"):
        vc.decompress(merged)


def test_decoder_errors_keep_their_messages():
    # The block's tag is damaged: the decoder's own message, not the checksum's.
    data = bytearray(vc.compress(pa.table({"a": pa.array(range(100), pa.int64())})).to_bytes())
    data[0] = 0x77
    with pytest.raises(RuntimeError, match="^invalid vesk file: unknown block tag: 0x77$"):
        vc.decompress(bytes(data))


# --- 3. no crash, bomb or hang on hostile input -------------------------------------------------


def test_huge_string_offset_fails_cleanly_on_every_path(tmp_path, capsys):
    data = vc.compress(pa.table({"a": pa.array(range(10), pa.int64()), "s": [f"w{i}" for i in range(10)]})).to_bytes()
    payload, entries, schema = split(data)
    entries[1]["offset"] = 2**64 - 1
    path = str(tmp_path / "bad.vesk")
    with open(path, "wb") as f:
        f.write(join(payload, entries, schema))
    message = "block 1 offset 18446744073709551615 exceeds file length"
    for read in (
        lambda: vc.decompress(vc.read_vesk(path)),
        lambda: vc.decompress_file(path),
        lambda: vc.decompress_file(path, columns=["s"]),
        lambda: next(vc.VeskBatchReader([path])),
    ):
        with pytest.raises(RuntimeError, match=message):
            read()
    from veskcompress import cli

    # The tool decodes column by column: whichever block it meets first, it fails naming the file.
    assert cli.main(["decompress", path, str(tmp_path / "o.csv")]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"vesk: error: cannot read {path}: invalid vesk file: ") and err.count("\n") == 1


def test_row_count_bombs_are_refused():
    # 171 bytes: a Zstandard-wrapped run-length block of 1000 runs of 65535 rows, whose entry
    # claims 65535 rows.
    runs = 1000
    body = struct.pack("<I", runs) + struct.pack("<QQH", 7, 0, 65535) * runs
    frame = pa.compress(body, codec="zstd", asbytes=True)
    block = bytes([1, 2]) + struct.pack("<I", len(frame)) + frame
    entry = {"offset": 0, "z_min": 7, "z_max": 7, "mask": 1, "rows": 65535, "column_id": 0, "dtype": 3}
    bomb = join(block, [entry], schema_json([("x", 3)]))
    assert len(bomb) < 200
    with pytest.raises(RuntimeError, match="^invalid vesk file: block 0 of column_id 0 holds more than the 65535 rows"):
        vc.decompress(bomb)
    # One honest block named by 2000 entries.
    payload, entries, schema = split(vc.compress(pa.table({"x": pa.array([5] * 65535, pa.uint64())})).to_bytes())
    for tree in (schema, b""):
        with pytest.raises(RuntimeError, match="^invalid vesk file: blocks 0 and 1 share offset 0, which only"):
            vc.decompress(join(payload, entries * 2000, tree))
    # An entry that claims more rows than its block yields.
    entries[0]["rows"] += 1
    with pytest.raises(
        RuntimeError, match="^invalid vesk file: block 0 of column_id 0 yields 65535 rows but its entry records 65536$"
    ):
        vc.decompress(join(payload, entries, schema))


HANG_SCRIPT = textwrap.dedent(
    """
    import json, os, sys
    import pyarrow as pa
    import veskcompress as vc
    d = sys.argv[1]
    fifo = os.path.join(d, "f.vesk")
    os.mkfifo(fifo)
    good = os.path.join(d, "g.vesk")
    vc.write_vesk(vc.compress(pa.table({"a": [1, 2]})), good)
    root = os.path.join(d, "t.vesktable")
    table = vc.VeskTable(root)
    table.append(vc.compress(pa.table({"a": [1, 2]})))
    os.mkfifo(os.path.join(root, "_vesk_log", "00000001.json"))
    zero_root = os.path.join(d, "z.vesktable")
    zero = vc.VeskTable(zero_root)
    zero.evolve_schema(vc.TableSchema([vc.SchemaField(1, "a", "int64")]))
    zero.append(vc.compress(pa.table({"a": [1, 2]})))
    data_file = zero.live_files()[0]
    os.remove(data_file)
    os.symlink("/dev/zero", data_file)
    cases = {
        "decompress_file": lambda: vc.decompress_file(fifo),
        "read_vesk": lambda: vc.read_vesk(fifo),
        "read_vesk_schema": lambda: vc.read_vesk_schema(fifo),
        "batch reader": lambda: vc.VeskBatchReader([fifo]),
        "batch reader step": lambda: list(vc.VeskBatchReader([good, fifo])),
        "dev zero": lambda: vc.decompress_file("/dev/zero"),
        "table log": lambda: table.current_version(),
        "table append": lambda: table.append(vc.compress(pa.table({"a": [3]}))),
        "table data file": lambda: list(zero.scan()),
    }
    out = {}
    for name, call in cases.items():
        try:
            call()
            out[name] = "no error"
        except Exception as e:  # RuntimeError or its subclasses of veskcompress.errors
            out[name] = ("RuntimeError" if isinstance(e, RuntimeError) else type(e).__name__) + ": " + str(e)
    print(json.dumps(out))
    """
)


def test_special_files_are_refused_without_blocking(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", HANG_SCRIPT, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    # A table's data file that links outside the table is refused before it is opened.
    assert "leads outside the table's data/ directory" in results.pop("table data file")
    for name, text in results.items():
        assert text.startswith("RuntimeError: ") and "is not a regular file (" in text, (name, text)
    assert "(a FIFO)" in results["decompress_file"] and "(a character device)" in results["dev zero"]
    assert results["batch reader step"].startswith("RuntimeError: External error: io error: ")


def test_invalid_utf8_names_are_invalid_files(tmp_path):
    table = pa.table({"a": [1, 2]})
    payload, entries, schema = split(vc.compress(table).to_bytes())
    bad = join(payload, entries, schema.replace(b'"a"', b'"\xff"'))
    path = str(tmp_path / "u.vesk")
    with open(path, "wb") as f:
        f.write(bad)
    reads = {
        "decompress": lambda: vc.decompress(bad),
        "inspect": lambda: vc.inspect(bad),
        "decompress_file": lambda: vc.decompress_file(path),
        "projected": lambda: vc.decompress_file(path, columns=["a"]),
        "read_vesk_schema": lambda: vc.read_vesk_schema(path),
        "batch reader": lambda: vc.VeskBatchReader([path]),
        "merge": lambda: vc.merge_vesk_buffers([vc.compress(table), vc.read_vesk(path)]),
        "table append": lambda: vc.VeskTable(str(tmp_path / "t")).append(vc.read_vesk(path)),
    }
    for read in reads.values():
        with pytest.raises(RuntimeError, match=r"^invalid vesk file: column tree is not valid UTF-8 \(byte 10 "):
            read()


def test_merge_refuses_offsets_outside_the_buffer(tmp_path):
    table = pa.table({"a": [1, 2]})
    payload, entries, schema = split(vc.compress(table).to_bytes())
    for offset in (2**63, 2**64 - 1, len(payload) + 1):
        entries[0]["offset"] = offset
        path = tmp_path / "m.vesk"
        path.write_bytes(join(payload, entries, schema))
        with pytest.raises(
            RuntimeError, match=f"^invalid vesk file: merge_vesk_buffers: block 0 of buffer 1 at offset {offset} "
        ):
            vc.merge_vesk_buffers([vc.compress(table), vc.read_vesk(str(path))])


KILLED_WRITER = textwrap.dedent(
    """
    import os, sys
    import veskcompress as vc
    table = vc.VeskTable(sys.argv[1])
    buf = vc.VeskBuffer.load(sys.argv[2])
    print("ready", flush=True)
    while True:
        table.append(buf)
    """
)


@pytest.mark.slow
def test_next_writer_removes_temporary_files_of_killed_writers(tmp_path):
    root = str(tmp_path / "t.vesktable")
    # About 8 MB of incompressible values, so that a kill often lands inside a write.
    big = vc.compress(pa.table({"a": pa.array(np.frombuffer(os.urandom(8_000_000), dtype=np.int64))}))
    big.save(str(tmp_path / "big.vesk"))
    data_dir = os.path.join(root, "data")
    vc.VeskTable(root)
    # Kill writers while they append; at least one leftover is made certain by hand.
    for _ in range(3):
        writer = subprocess.Popen(
            [sys.executable, "-c", KILLED_WRITER, root, str(tmp_path / "big.vesk")], stdout=subprocess.PIPE, text=True
        )
        assert writer.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        writer.send_signal(signal.SIGKILL)
        writer.wait()
    dead = writer.pid
    with open(os.path.join(data_dir, f".tmp-{dead}-0-0"), "wb") as f:
        f.write(b"half a container")
    mine = os.path.join(data_dir, f".tmp-{os.getpid()}-0-0")
    with open(mine, "wb") as f:
        f.write(b"a running writer's file")
    table = vc.VeskTable(root)
    before = table.current_version() or 0
    version = table.append(vc.compress(pa.table({"a": [1]})))
    assert version > before and table.current_version() == version
    left = [n for n in os.listdir(data_dir) if n.startswith(".tmp-")]
    assert left == [os.path.basename(mine)]


# --- 4. nothing that succeeds leaves data unreadable --------------------------------------------


@pytest.mark.parametrize(
    "table",
    [
        pa.table({"l": pa.array([[], [], []], pa.list_(pa.int64()))}),
        pa.table({"l": pa.array([None, None], pa.list_(pa.int64()))}),
        pa.table({"l": pa.array([[], []], pa.list_(pa.string())), "n": [1, 2]}),
        pa.table({"m": pa.array([[], []], pa.map_(pa.string(), pa.int32()))}),
        pa.table({"s": pa.array([{"a": []}], pa.struct([("a", pa.list_(pa.float64()))]))}),
        pa.record_batch({"n": pa.array([], pa.int64()), "s": pa.array([], pa.string())}),
        pa.record_batch({"n": pa.array([], pa.int64()), "d": pa.array([], pa.decimal128(10, 2))}),
        pa.record_batch({"n": pa.array([], pa.float32())}),
    ],
    ids=[
        "empty lists",
        "null lists",
        "empty string lists",
        "empty maps",
        "struct of empty list",
        "zero rows",
        "zero-row decimal",
        "zero-row float",
    ],
)
def test_every_written_container_reads_back(table, tmp_path):
    buf = vc.compress(table)
    back = vc.decompress(buf)
    assert back.column_names == table.schema.names
    assert back.num_rows == table.num_rows
    path = str(tmp_path / "e.vesk")
    buf.save(path)
    assert vc.decompress_file(path).num_rows == table.num_rows
    assert vc.decompress_file(path, columns=table.schema.names[:1]).num_rows == table.num_rows


def test_leaves_without_blocks_from_earlier_writers_read_as_empty():
    # Earlier writers recorded no block for a leaf of no values.
    table = pa.table({"l": pa.array([[], []], pa.list_(pa.string())), "n": pa.array([7, 8], pa.int64())})
    payload, entries, schema = split(vc.compress(table).to_bytes())
    empty = [k for k, e in enumerate(entries) if e["rows"] == 0]
    assert len(empty) == 1
    back = vc.decompress(join(*drop_block(payload, entries, empty[0]), schema))
    assert back.column("l").to_pylist() == [[], []] and back.column("n").to_pylist() == [7, 8]
    # A leaf without blocks beside columns that have rows is still reported missing.
    n = [k for k, e in enumerate(entries) if e["column_id"] == 1]
    with pytest.raises(RuntimeError, match="^invalid vesk file: missing leaf data for column_id 1$"):
        vc.decompress(join(*drop_block(payload, entries, n[0]), schema))


@pytest.mark.parametrize(
    "first, second, difference",
    [
        (
            {"a": [1]},
            {"q": [2], "a": [3]},
            "column 'a' is int64 with column_id 1 here but int64 with column_id 0 in the first tree",
        ),
        (
            {"a": [1]},
            {"a": ["x"]},
            "column 'a' is utf8 with column_id 0 here but int64 with column_id 0 in the first tree",
        ),
        ({"a": [1]}, {"b": [1]}, "column 'a' of the first tree is missing"),
        ({"a": [1]}, {"a": [1], "b": [2]}, "column 'b' is not in the first tree"),
        ({"l": [[1]]}, {"l": [["x"]]}, "column 'l' has 2 children here but 3 in the first tree"),
    ],
)
def test_merge_refuses_other_column_trees(first, second, difference):
    a, b = vc.compress(pa.table(first)), vc.compress(pa.table(second))
    with pytest.raises(InvalidFileError) as info:
        vc.merge_vesk_buffers([a, a, b])
    assert str(info.value) == (
        "invalid vesk file: merge_vesk_buffers: buffer 2 has another column tree than buffer 0: " + difference
    )


def test_merge_of_equal_trees_is_unchanged():
    parts = [
        pa.table({"id": pa.array(range(k, k + 50), pa.int64()), "s": [f"v{i}" for i in range(50)]}) for k in (0, 50)
    ]
    merged = vc.merge_vesk_buffers([vc.compress(p) for p in parts])
    assert vc.decompress(merged).equals(vc.decompress(vc.compress(pa.concat_tables(parts))))
    # Chunks whose string columns were grouped differently keep their column ids: they merge.
    wide = [
        pa.table(
            {
                "id": pa.array(range(k, k + 4000), pa.int64()),
                "s1": [f"https://example.com/{k}/{i}" for i in range(4000)],
                "s2": [f"https://example.com/{k}/{i * 7}" for i in range(4000)],
            }
        )
        for k in (0, 1)
    ]
    bufs = [vc.compress(wide[0]), vc.compress(wide[1].slice(0, 1))]
    assert vc.decompress(vc.merge_vesk_buffers(bufs)).num_rows == 4001


def test_table_append_refuses_bytes_that_are_not_a_container(tmp_path):
    root = str(tmp_path / "t.vesktable")
    table = vc.VeskTable(root)
    table.append(vc.compress(pa.table({"a": [1]})))
    junk = tmp_path / "junk.vesk"
    junk.write_bytes(b"not a container at all")
    with pytest.raises(InvalidFileError, match="^invalid vesk file: bad magic: "):
        table.append(vc.read_vesk(str(junk)))
    assert table.current_version() == 0
    assert sorted(os.listdir(os.path.join(root, "data"))) == ["part-0000.vesk"]


def test_batch_reader_batches_always_match_its_schema(tmp_path):
    paths = []
    for k, t in enumerate(
        [
            pa.table({"id": pa.array([1, 2], pa.int64()), "v": ["a", "b"]}),
            pa.table({"id": pa.array([3], pa.int64()), "v": ["c"], "extra": [1.5]}),  # more columns: left out
            pa.table({"v": ["d"], "id": pa.array([4], pa.int64())}),  # another order
            pa.table({"id": pa.array([5], pa.int32()), "v": ["e"]}),  # another type: a failing file
            pa.table({"id": pa.array([6], pa.int64())}),  # a missing column: a failing file
            pa.table({"id": pa.array([7], pa.int64()), "v": ["g"]}),
        ]
    ):
        paths.append(str(tmp_path / f"p{k}.vesk"))
        vc.write_vesk(vc.compress(t), paths[-1])
    reader = vc.VeskBatchReader(paths)
    got, errors = [], []
    while True:
        try:
            got.append(next(reader))
        except StopIteration:
            break
        except RuntimeError as e:
            errors.append(str(e))
    assert all(b.schema == reader.schema for b in got)
    assert [b.column(0).to_pylist() for b in got] == [[1, 2], [3], [4], [7]]
    assert errors == [
        f"External error: invalid vesk file: {paths[3]} does not match the reader's schema: column 'id' is int32, "
        "the schema has int64",
        f"External error: invalid vesk file: {paths[4]} does not match the reader's schema: it has no column 'v'",
    ]
    ok = [paths[0], paths[1], paths[2], paths[5]]
    assert vc.VeskBatchReader(ok).to_reader().read_all().column("id").to_pylist() == [1, 2, 3, 4, 7]
    # Steps emptied by a projection or a predicate: zero-row batches of the schema.
    emptied = vc.VeskBatchReader(ok, predicate=vc.col("id") > 100).to_reader().read_all()
    assert emptied.num_rows == 0 and emptied.schema == vc.VeskBatchReader(ok).schema
    # A list of numbers: the schema describes the batches, not the stored bases.
    lists = str(tmp_path / "lists.vesk")
    vc.write_vesk(vc.compress(pa.table({"l": pa.array([[1, -2], []], pa.list_(pa.int64()))})), lists)
    table = vc.VeskBatchReader([lists, lists]).to_reader().read_all()
    assert table.column("l").to_pylist() == [[1, -2], [], [1, -2], []]


# --- 5. inputs that today's tools produce -------------------------------------------------------


def test_view_and_dictionary_columns_are_normalised():
    strings = ["alpha", "", None, "a much longer string than twelve bytes", "alpha"]
    table = pa.table(
        {
            "sv": pa.array(strings, pa.string_view()),
            "bv": pa.array([b"\x00\x01", b"", None, b"x" * 40, b"z"], pa.binary_view()),
            "cat": pa.array(["x", "y", "x", None, "y"]).dictionary_encode(),
            "lcat": pa.array(["p", "q", "p", "p", "q"], pa.large_string()).dictionary_encode(),
            "nested": pa.array([["a"], [], ["b", "c"], None, ["d"]], pa.list_(pa.string_view())),
            "n": pa.array(range(5), pa.int64()),
        }
    )
    back = vc.decompress(vc.compress(table))
    assert back.schema.field("sv").type == pa.string()
    assert back.schema.field("bv").type == pa.binary()
    assert back.schema.field("cat").type == pa.string()
    assert back.schema.field("lcat").type == pa.string()
    assert back.schema.field("nested").type.value_type == pa.string()
    # Nulls read back as nulls, at every level.
    assert back.column("sv").to_pylist() == strings
    assert back.column("bv").to_pylist() == table.column("bv").to_pylist()
    assert back.column("cat").to_pylist() == table.column("cat").to_pylist()
    assert back.column("lcat").to_pylist() == ["p", "q", "p", "p", "q"]
    assert back.column("nested").to_pylist() == table.column("nested").to_pylist()
