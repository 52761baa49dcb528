import os
import struct
import subprocess
import sys

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

import veskcompress as vc
from veskcompress import cli

MAGIC = 0x56534B32


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def container(payload, entries, schema_json=b""):
    """Container bytes around hand-made block entries (offset, z_min, z_max, strategy)."""
    table = b"".join(
        struct.pack(
            "<QQQQQQHIHIB",
            off, lo & (2**64 - 1), lo >> 64, hi & (2**64 - 1), hi >> 64, 0, strat, 1, 0, 0, 3,
        )
        for off, lo, hi, strat in entries
    )
    n, s = len(entries), len(schema_json)
    return payload + table + schema_json + struct.pack("<IIII", s, n, 61 * n + s + 16, MAGIC)


def leftovers(directory):
    return sorted(p for p in os.listdir(directory) if p.endswith(".tmp"))


def _pipelines_missing():
    try:
        vc.compress(pa.table({"a": pa.array([1], pa.int64())}))
    except NotImplementedError:
        return True
    return False


needs_pipelines = pytest.mark.skipif(_pipelines_missing(), reason="compression pipelines not built yet")


# --- the --where language ------------------------------------------------------------------------

GOOD = [
    ("id > 5", 'Predicate(GreaterThan { column: "id", value: 5 })'),
    ("id >= 10", 'Predicate(GreaterThan { column: "id", value: 9 })'),
    ("id <= 10", 'Predicate(LessThan { column: "id", value: 11 })'),
    ("id < -3", 'Predicate(LessThan { column: "id", value: -3 })'),
    ("id == 1_000", 'Predicate(Equal { column: "id", value: 1000 })'),
    ("r between 0 and 99", 'Predicate(Between { column: "r", lo: 0, hi: 99 })'),
    ("r BETWEEN 10 AND 1", 'Predicate(Between { column: "r", lo: 10, hi: 1 })'),
    (
        "a > 1 or b > 2 and c > 3",
        'Predicate(Or(GreaterThan { column: "a", value: 1 }, And(GreaterThan { column: "b", value: 2 }, '
        'GreaterThan { column: "c", value: 3 })))',
    ),
    (
        "(a > 1 or b > 2) and c > 3",
        'Predicate(And(Or(GreaterThan { column: "a", value: 1 }, GreaterThan { column: "b", value: 2 }), '
        'GreaterThan { column: "c", value: 3 }))',
    ),
    ("`odd name` == 1", 'Predicate(Equal { column: "odd name", value: 1 })'),
    ('"and" == 1', 'Predicate(Equal { column: "and", value: 1 })'),
    (f"x > {-(2**127)}", f'Predicate(GreaterThan {{ column: "x", value: {-(2**127)} }})'),
]

BAD = [
    ("", "empty expression"),
    ("id >", "expected an integer after '>', found end of expression"),
    ("id > 2.5", "unexpected text at '.5'"),
    ("id > 'a'", "unexpected text at ''a''"),
    ("id != 3", "unexpected text at '!= 3'"),
    ("id", "expected a comparison"),
    ("5 < id", "expected a column name, found '5'"),
    ("id > 1 and", "expected a column name, found end of expression"),
    ("(id > 1", "expected ')', found end of expression"),
    ("id > 1)", "unexpected ')'"),
    ("id between 1", "expected 'and', found end of expression"),
    ("id between 1 or 2", "expected 'and', found 'or'"),
    ("id > 1 id < 2", "unexpected 'id'"),
    (f"id > {2**127}", "integer out of range"),
    ("id > 1__0", "bad integer"),
]


@pytest.mark.parametrize("text,expected", GOOD)
def test_where_builds_module_predicates(text, expected):
    assert repr(cli.to_predicate(cli.parse_where(text))) == expected


@pytest.mark.parametrize("text,message", BAD)
def test_where_rejects_with_one_line(text, message, tmp_path, capsys):
    src = tmp_path / "in.vesk"
    src.write_bytes(container(b"", []))
    code, out, err = run(capsys, "decompress", src, tmp_path / "out.csv", "--where", text)
    assert code == 2
    assert err.startswith("vesk: error: --where: ") and err.count("\n") == 1
    assert message in err
    assert not (tmp_path / "out.csv").exists()


def test_where_edges_of_the_integer_range():
    # >= min and <= max cannot step outside 128 bits: they become the loosest bound instead.
    assert "value: -170141183460469231731687303715884105728" in repr(cli.to_predicate(cli.parse_where(f"x >= {-(2**127)}")))
    assert "value: 170141183460469231731687303715884105727" in repr(cli.to_predicate(cli.parse_where(f"x <= {2**127 - 1}")))


def test_row_mask_is_exact():
    t = pa.table({"a": pa.array([-5, 0, 5, 10], pa.int64()), "b": pa.array([1.5, 2.5, 3.5, 4.5]),
                  "ts": pa.array([0, 1, 2, 3], pa.timestamp("s")), "s": ["w", "x", "y", "z"]})
    cases = [("a < 0", [-5]), ("a between 0 and 5", [0, 5]), ("a >= 5 or b < 2", [-5, 5, 10]),
             ("b > 3 and a <= 5", [5]), ("ts == 2", [5]), ("(a > 0) and (a < 10)", [5])]
    for text, ids in cases:
        assert t.filter(cli.row_mask(cli.parse_where(text), t)).column("a").to_pylist() == ids, text
    with pytest.raises(cli.CliError, match="column 's' has type string"):
        cli.row_mask(cli.parse_where("s > 1"), t)


# --- errors and exit codes -------------------------------------------------------------------------


def test_usage_errors(tmp_path, capsys):
    cases = [
        ((), 2, "a command is required"),
        (("frob",), 2, "invalid choice: 'frob'"),
        (("compress", tmp_path / "x.vesk"), 2, "needs at least one input"),
        (("compress", tmp_path / "missing.parquet", tmp_path / "o.vesk"), 2, "no such file"),
        (("compress", tmp_path / "in.txt", tmp_path / "o.vesk"), 2, "unknown input format"),
        (("compress", tmp_path / "in.csv", tmp_path / "o.parquet"), 2, "output must end in .vesk"),
        (("compress", tmp_path / "in.csv", tmp_path / "o.vesk", "--profile", "fast"), 2, "invalid choice: 'fast'"),
        (("decompress", tmp_path / "none.vesk", tmp_path / "o.csv"), 2, "no such file"),
        (("decompress", tmp_path / "in.csv", tmp_path / "o.xlsx"), 2, "unknown output format"),
        (("inspect", tmp_path / "none.vesk"), 2, "no such file"),
        (("inspect", tmp_path), 2, "input is a directory"),
        (("inspect", tmp_path / "in.csv"), 1, "bad magic: expected 0x56534b32"),
        (("inspect", tmp_path / "empty.vesk"), 1, "file too small for vesk footer"),
    ]
    (tmp_path / "in.txt").write_text("x")
    (tmp_path / "in.csv").write_text("a,b\n1,2\n3,4\n5,6\n7,8\n")
    (tmp_path / "empty.vesk").write_bytes(b"")
    for argv, code, message in cases:
        got, out, err = run(capsys, *argv)
        assert got == code, argv
        assert err.startswith("vesk: error: ") and message in err, (argv, err)
        assert "Traceback" not in err and err.count("vesk: error:") == 1


def test_compress_refuses_inputs_of_different_schemas(tmp_path, capsys):
    pacsv.write_csv(pa.table({"a": [1, 2]}), tmp_path / "a.csv")
    pacsv.write_csv(pa.table({"a": ["x", "y"]}), tmp_path / "b.csv")
    code, _, err = run(capsys, "compress", tmp_path / "a.csv", tmp_path / "b.csv", tmp_path / "o.vesk")
    assert code == 2 and "inputs do not share a schema" in err
    assert os.listdir(tmp_path) == sorted(os.listdir(tmp_path)) and not (tmp_path / "o.vesk").exists()


def test_existing_output_needs_force(tmp_path, capsys):
    pacsv.write_csv(pa.table({"a": [1, 2]}), tmp_path / "a.csv")
    (tmp_path / "o.vesk").write_bytes(b"keep")
    code, _, err = run(capsys, "compress", tmp_path / "a.csv", tmp_path / "o.vesk")
    assert code == 2 and "output file exists" in err and "--force" in err
    assert (tmp_path / "o.vesk").read_bytes() == b"keep"


def test_failed_write_leaves_nothing_behind(tmp_path):
    target = tmp_path / "out.parquet"

    def half_then_fail(tmp):
        with open(tmp, "wb") as f:
            f.write(b"PAR1 half")
        raise RuntimeError("disk full")

    with pytest.raises(RuntimeError):
        cli.write_atomically(str(target), half_then_fail, force=False)
    assert os.listdir(tmp_path) == []
    target.write_bytes(b"old")
    with pytest.raises(RuntimeError):
        cli.write_atomically(str(target), half_then_fail, force=True)
    assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["out.parquet"]


def test_failed_decompress_writes_no_output(tmp_path, capsys):
    bad = tmp_path / "bad.vesk"
    # A valid footer naming a block whose bytes are garbage.
    bad.write_bytes(container(b"\xff" * 8, [(0, 0, 10, 4)], b'[{"name":"a","dtype_tag":3,"children":[],"column_id":0}]'))
    code, _, err = run(capsys, "decompress", bad, tmp_path / "out.parquet")
    assert code == 1 and err.startswith("vesk: error: ") and err.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == ["bad.vesk"]


# --- inspect and schema on hand-made footers --------------------------------------------------------


def test_inspect_lists_blocks_with_their_byte_sizes(tmp_path, capsys, monkeypatch):
    path = tmp_path / "x.vesk"
    schema = b'[{"name":"a","dtype_tag":3,"children":[],"column_id":0}]'
    path.write_bytes(container(b"ABCDEFGHIJ", [(0, 1, 1024, 4), (4, 0, 2**128 - 1, 5), (4, 0, 2**128 - 1, 5)], schema))
    try:
        vc.read_vesk_schema(str(path))
    except NotImplementedError:  # schema reads arrive with the pipelines; the block table does not need them
        monkeypatch.setattr(vc, "read_vesk_schema", lambda p: pa.schema([("a", pa.int64())]))
    code, out, err = run(capsys, "inspect", path)
    assert code == 0, err
    lines = out.splitlines()
    assert "3 blocks" in lines[1]
    table = [l.split() for l in lines if l[:1].isdigit()]
    # index, strategy, offset, bytes up to the next block or the footer, min, max
    assert table == [["0", "BitSlab", "0", "4", "1", "1024"], ["1", "SimdLz4", "4", "6", "0", "*"],
                     ["2", "SimdLz4", "4", "6", "0", "*"]]
    assert "columns (1):" in out and "  a: " in out


# --- real round trips (need the compression pipelines) -------------------------------------------


def sample_table(n=3000, start=0):
    ids = list(range(start, start + n))
    return pa.table({
        "id": pa.array(ids, pa.uint32()),
        "delta": pa.array([i % 200 - 100 for i in ids], pa.int64()),
        "price": pa.array([i * 0.25 for i in ids]),
        "name": pa.array([f"n{i % 17}" for i in ids]),
    })


@needs_pipelines
def test_compress_several_formats_and_decompress_to_each(tmp_path, capsys):
    a, b, c = sample_table(1000, 0), sample_table(1000, 1000), sample_table(1000, 2000)
    pq.write_table(a, tmp_path / "a.parquet")
    feather.write_feather(b, tmp_path / "b.feather")
    pacsv.write_csv(c, tmp_path / "c.csv")
    code, out, err = run(capsys, "compress", tmp_path / "a.parquet", tmp_path / "b.feather", tmp_path / "c.csv",
                         tmp_path / "all.vesk", "--profile", "archive", "--progress")
    assert code == 0, err
    assert "3000 rows" in out and "[" in err and "#" in err  # the bar, forced on
    expected = pa.concat_tables([a, b, c], promote_options="permissive")
    readers = {".parquet": pq.read_table, ".arrow": feather.read_table, ".feather": feather.read_table,
               ".csv": pacsv.read_csv}
    for ext, read in readers.items():
        out_path = tmp_path / f"back{ext}"
        code, _, err = run(capsys, "decompress", tmp_path / "all.vesk", out_path)
        assert code == 0, err
        back = read(out_path)
        assert back.column_names == expected.column_names
        for name in ("id", "delta", "name"):
            assert back.column(name).to_pylist() == expected.column(name).to_pylist(), (ext, name)
    assert leftovers(tmp_path) == []


@needs_pipelines
def test_decompress_columns_and_exact_where(tmp_path, capsys):
    t = sample_table()
    src = tmp_path / "s.vesk"
    vc.write_vesk(vc.compress(t), str(src))
    cases = [
        # Negative values of a signed column live in blocks whose stored bounds are unsigned bit
        # patterns; the filter must still find them.
        ("delta < -90", None),
        ("delta between -5 and 5 and id > 1500", None),
        ("id >= 2990", "name,id"),  # projected, filter column kept
        ("price > 100 or id < 3", "name"),  # filter column not projected
        ("id > 100000", None),  # nothing matches: an empty table with the file's columns
    ]
    for text, cols in cases:
        out_path = tmp_path / "o.parquet"
        argv = ["decompress", src, out_path, "--where", text, "--force"] + (["--columns", cols] if cols else [])
        code, _, err = run(capsys, *argv)
        assert code == 0, (text, err)
        back = pq.read_table(out_path)
        want = t.filter(cli.row_mask(cli.parse_where(text), t))
        if cols:
            want = want.select(cols.split(","))
        assert back.column_names == want.column_names, text
        assert back.num_rows == want.num_rows, text
        assert back.column(want.column_names[0]).to_pylist() == want.column(0).to_pylist(), text
    code, _, err = run(capsys, "decompress", src, tmp_path / "x.csv", "--columns", "nope")
    assert code == 2 and "no column named 'nope'" in err
    code, _, err = run(capsys, "decompress", src, tmp_path / "x.csv", "--where", "name > 1")
    assert code == 2 and "column 'name' has type" in err
    assert not (tmp_path / "x.csv").exists() and leftovers(tmp_path) == []


@pytest.mark.parametrize(
    "text, pushed",
    [
        ("delta < -90", "delta < -90"),  # signed columns are pushed down too
        ("price > 100 or id < 3", "price > 100 or id < 3"),
        ("delta between -5 and 5 and id > 1500", "delta between -5 and 5"),  # one side of an and across columns
        ("delta > 1 and delta < 9", "delta > 1 and delta < 9"),
        ("(id > 1 and price < 2) or delta == 0", "id > 1 or delta == 0"),
        ("name > 1", None),  # not a numeric column
        ("name > 1 or id > 3", None),
        ("name > 1 and id > 3", "id > 3"),
    ],
)
def test_where_hands_the_reader_only_what_keeps_every_row(text, pushed):
    schema = sample_table(1).schema
    got = cli._pushable(cli.parse_where(text), schema)
    expected = cli.parse_where(pushed) if pushed is not None else None
    assert got == expected


def test_special_files_are_refused(tmp_path, capsys):
    fifo = tmp_path / "f.vesk"
    os.mkfifo(fifo)
    for command in (["decompress", fifo, tmp_path / "o.csv"], ["inspect", fifo], ["schema", fifo]):
        code, _, err = run(capsys, *command)
        assert code == 2 and err == f"vesk: error: input is not a regular file: {fifo}\n", command


@needs_pipelines
def test_where_on_signed_columns_skips_containers_without_matches(tmp_path, capsys, monkeypatch):
    src = tmp_path / "s.vesk"
    vc.write_vesk(vc.compress(sample_table()), str(src))
    calls = []
    real = vc.decompress_file
    monkeypatch.setattr(vc, "decompress_file", lambda *a, **k: calls.append(a) or real(*a, **k))
    for text, rows in [("delta < -100", 0), ("delta < -99", 15), ("price < -1", 0)]:
        calls.clear()
        code, _, err = run(capsys, "decompress", src, tmp_path / "o.parquet", "--where", text, "--force")
        assert code == 0, err
        assert pq.read_table(tmp_path / "o.parquet").num_rows == rows
        assert len(calls) == 1 and calls[0][1] is not None, text  # the whole file, with a predicate


@needs_pipelines
def test_inspect_and_schema_of_a_real_file(tmp_path, capsys):
    src = tmp_path / "s.vesk"
    buf = vc.compress(sample_table(100_000))
    vc.write_vesk(buf, str(src))
    code, out, err = run(capsys, "inspect", src)
    assert code == 0, err
    info = vc.inspect(buf)
    assert f"{info.num_blocks} blocks" in out
    rows = [l.split() for l in out.splitlines() if l[:1].isdigit()]
    assert len(rows) == info.num_blocks
    assert [r[1] for r in rows] == [b.strategy for b in info.blocks]
    sizes = [int(r[3]) for r in rows]
    assert all(s > 0 for s in sizes) and sum(sizes) <= len(buf)
    code, out, err = run(capsys, "schema", src)
    assert code == 0 and [l.split(":")[0] for l in out.splitlines()] == ["id", "delta", "price", "name"]


@needs_pipelines
def test_python_dash_m_runs_the_tool(tmp_path):
    pq.write_table(sample_table(10), tmp_path / "a.parquet")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-m", "veskcompress", "compress", "a.parquet", "a.vesk", "-q"],
                       cwd=tmp_path, capture_output=True, text=True, env=env)
    assert r.returncode == 0 and r.stdout == "" and r.stderr == ""  # no bar when stderr is not a terminal
    r = subprocess.run([sys.executable, "-m", "veskcompress", "schema", "missing.vesk"],
                       cwd=tmp_path, capture_output=True, text=True, env=env)
    assert r.returncode == 2 and r.stderr == "vesk: error: no such file: missing.vesk\n"


# --- the tool's own logic over a stand-in store (runs before the pipelines exist) ----------------


class _StandInBuffer:
    def __init__(self, table):
        self.table = table

    def __len__(self):
        return self.table.nbytes


@pytest.fixture
def stand_in(monkeypatch):
    """Replaces the module's file functions by Arrow IPC files with the reader's result shapes."""

    def decompress_file(path, predicate=None, columns=None):
        t = feather.read_table(path)
        if columns is not None:
            return t.select([c for c in t.column_names if c in columns])
        if predicate is not None and "nothing" in repr(predicate):
            # the reader's empty result when no block can match
            return pa.table({"value": pa.array([], pa.uint64())})
        return t

    monkeypatch.setattr(vc, "compress", lambda table, strategy="auto", profile="speed": _StandInBuffer(table))
    monkeypatch.setattr(vc, "write_vesk", lambda buf, path: feather.write_feather(buf.table, path))
    monkeypatch.setattr(vc, "decompress_file", decompress_file)
    monkeypatch.setattr(vc, "read_vesk_schema", lambda path: feather.read_table(path).schema)


def test_where_and_columns_over_stand_in(stand_in, tmp_path, capsys):
    t = sample_table(500)
    t = t.append_column("nothing", pa.array([7] * 500, pa.uint8()))
    pq.write_table(t, tmp_path / "in.parquet")
    code, out, err = run(capsys, "compress", tmp_path / "in.parquet", tmp_path / "s.vesk", "--strategy", "rle")
    assert code == 0, err
    cases = [
        ("delta < -90", None),
        ("delta between -5 and 5 and id > 150", None),
        ("id >= 490", "name,id"),
        ("price > 100 or id < 3", "name"),
        ("nothing > 7", None),  # pushed down, reader answers with its placeholder
        ("nothing > 7", "id"),
    ]
    for text, cols in cases:
        argv = ["decompress", tmp_path / "s.vesk", tmp_path / "o.arrow", "--where", text, "-f"]
        code, _, err = run(capsys, *argv + (["--columns", cols] if cols else []))
        assert code == 0, (text, err)
        back = feather.read_table(tmp_path / "o.arrow")
        want = t.filter(cli.row_mask(cli.parse_where(text), t))
        want = want.select(cols.split(",")) if cols else want
        assert back.equals(want), text
    assert leftovers(tmp_path) == []


def test_compress_concatenates_inputs_with_a_bar(stand_in, tmp_path, capsys):
    parts = [sample_table(100, 100 * i) for i in range(3)]
    pq.write_table(parts[0], tmp_path / "a.parquet")
    feather.write_feather(parts[1], tmp_path / "b.arrow")
    pacsv.write_csv(parts[2], tmp_path / "c.csv")
    code, out, err = run(capsys, "compress", tmp_path / "a.parquet", tmp_path / "b.arrow", tmp_path / "c.csv",
                         tmp_path / "o.vesk", "--progress")
    assert code == 0, err
    assert "300 rows, 4 columns" in out
    assert "\r[" in err and "3/4 compressing 300 rows" in err and err.endswith("\r")
    back = feather.read_table(tmp_path / "o.vesk")
    assert back.column("id").to_pylist() == list(range(300))
    code, out, err = run(capsys, "compress", tmp_path / "a.parquet", tmp_path / "o.vesk", "-f", "-q")
    assert (code, out, err) == (0, "", "")  # no bar when stderr is not a terminal
