import datetime as dt
import os
import stat
import struct
import subprocess
import sys
from decimal import Decimal

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

import veskcompress as vc
import veskcompress.io as vio
from veskcompress import cli
from veskcompress.cli import _formats, _output
from veskcompress.cli.where import WhereError, compile_where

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
            off,
            lo & (2**64 - 1),
            lo >> 64,
            hi & (2**64 - 1),
            hi >> 64,
            0,
            strat,
            1,
            0,
            0,
            3,
        )
        for off, lo, hi, strat in entries
    )
    n, s = len(entries), len(schema_json)
    return payload + table + schema_json + struct.pack("<IIII", s, n, 61 * n + s + 16, MAGIC)


def leftovers(directory):
    return sorted(p for p in os.listdir(directory) if p.endswith(".tmp"))


# --- --where against pyarrow.compute on the same file -------------------------------------------

N = 70_000  # two blocks per numeric column


def typed_table(n=N):
    i = pa.array([(k * 37) % 101 - 50 for k in range(n)], pa.int64())
    return pa.table(
        {
            "i": i,
            "f": pa.array([((k * 13) % 41 - 20) / 8 for k in range(n)], pa.float64()),
            "d": pa.array([Decimal((k * 7919) % 200_001 - 100_000).scaleb(-2) for k in range(n)], pa.decimal128(12, 2)),
            "day": pa.array([dt.date(1998, 1, 1) + dt.timedelta(days=k % 400) for k in range(n)], pa.date32()),
            "ts": pa.array(
                [dt.datetime(2024, 1, 1) + dt.timedelta(minutes=17 * k) for k in range(n)], pa.timestamp("us")
            ),
            "s": pa.array([None if k % 11 == 0 else "ARNO"[k % 4] + str(k % 3) for k in range(n)], pa.string()),
            "b": pa.array([k % 3 == 0 for k in range(n)], pa.bool_()),
            "u": pa.array([k % 250 for k in range(n)], pa.uint8()),
        }
    )


F = pc.field

WHERE_CASES = [
    # comparisons on a signed column
    ("i = 5", F("i") == 5),
    ("i == -3", F("i") == -3),
    ("i != 1", F("i") != 1),
    ("i <> 1", F("i") != 1),
    ("i < -48", F("i") < -48),
    ("i <= -48", F("i") <= -48),
    ("i > 48", F("i") > 48),
    ("i >= 48", F("i") >= 48),
    ("-48 >= i", F("i") <= -48),
    ("i > 2.5", F("i") >= 3),  # exact: between two integers
    ("i = 2.5", F("i") < -(2**63)),  # never, nulls stay null
    ("i < 1e30", F("i") == F("i")),
    ("u > 300 or u < -1", F("u") < 0),
    # floats: the nearest double, inf and nan
    ("f > 1.5", F("f") > 1.5),
    ("f <= -0.25", F("f") <= -0.25),
    ("f = 0.125", F("f") == 0.125),
    ("f < inf and f > -inf", (F("f") < float("inf")) & (F("f") > float("-inf"))),
    ("f != nan", F("f") != float("nan")),
    # decimals compare exactly, at any scale
    ("d > 100.5", F("d") > pa.scalar(Decimal("100.50"), pa.decimal128(12, 2))),
    (
        "d between -1 and 1.255",
        (F("d") >= pa.scalar(Decimal("-1.00"), pa.decimal128(12, 2)))
        & (F("d") <= pa.scalar(Decimal("1.25"), pa.decimal128(12, 2))),
    ),
    (
        "d in (0.07, -999.99, 1.001)",
        (F("d") == pa.scalar(Decimal("0.07"), pa.decimal128(12, 2)))
        | (F("d") == pa.scalar(Decimal("-999.99"), pa.decimal128(12, 2))),
    ),
    # dates and timestamps as ISO text
    ("day > 1998-09-01", F("day") > pa.scalar(dt.date(1998, 9, 1))),
    (
        "day between 1998-02-01 and '1998-02-28'",
        (F("day") >= pa.scalar(dt.date(1998, 2, 1))) & (F("day") <= pa.scalar(dt.date(1998, 2, 28))),
    ),
    ("day < 1998-03-01T00:00:01", F("day") <= pa.scalar(dt.date(1998, 3, 1))),
    (
        "ts >= 2024-01-20T12:00:00.5",
        F("ts") > pa.scalar(dt.datetime(2024, 1, 20, 12, 0, 0, 499999), pa.timestamp("us")),
    ),
    ("ts < 2024-01-03T00:00+02:00", F("ts") < pa.scalar(dt.datetime(2024, 1, 2, 22, 0), pa.timestamp("us"))),
    ("ts = 2024-01-01T00:17", F("ts") == pa.scalar(dt.datetime(2024, 1, 1, 0, 17), pa.timestamp("us"))),
    # strings, Booleans, nulls
    ("s = 'R1'", F("s") == "R1"),
    ("s >= 'O'", F("s") >= "O"),
    ("s in ('A0', 'N2')", (F("s") == "A0") | (F("s") == "N2")),
    ("s not in ('A0', 'N2')", ~((F("s") == "A0") | (F("s") == "N2"))),
    ("s is null", F("s").is_null()),
    ("s is not null and i is not null", F("s").is_valid() & F("i").is_valid()),
    ("b", F("b") == True),  # noqa: E712
    ("not b", ~(F("b") == True)),  # noqa: E712
    ("b = false", F("b") == False),  # noqa: E712
    # logic and grouping
    ("(i > 0 or f < 0) and not s = 'R1'", ((F("i") > 0) | (F("f") < 0)) & ~(F("s") == "R1")),
    (
        "i not between -2 and 2 AND u IN (1, 2, 3)",
        ~((F("i") >= -2) & (F("i") <= 2)) & ((F("u") == 1) | (F("u") == 2) | (F("u") == 3)),
    ),
    ("not (not b or i < 0)", ~(~(F("b") == True) | (F("i") < 0))),  # noqa: E712
    ("i > 1000", F("i") > 1000),  # nothing matches
    # lists: one membership test, exact per type; a null row is left out under not as well
    ("i in (1, 2.5, -50, 1e30)", F("i").isin([1, -50])),
    ("not (i in (1, 2) or s = 'R1')", ~(F("i").isin([1, 2]) | (F("s") == "R1"))),
    ("s != 'A0' and s != 'N2' and i != 3", (F("s") != "A0") & (F("s") != "N2") & (F("i") != 3)),
    ("f in (0.125, nan, inf) or i = 4 or i = 5", F("f").isin([0.125]) | F("i").isin([4, 5])),
    ("not (f not in (-0.25))", F("f") == -0.25),
]


@pytest.fixture(scope="module")
def typed_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("where") / "t.vesk"
    vc.write_vesk(vc.compress(typed_table()), str(path))
    # The reference is the file's own table: whatever the container gives back is what filters see.
    return path, vc.decompress_file(str(path))


@pytest.mark.parametrize("text, expected", WHERE_CASES, ids=[c[0] for c in WHERE_CASES])
def test_where_matches_pyarrow_compute(typed_file, tmp_path, capsys, text, expected):
    path, full = typed_file
    out = tmp_path / "o.arrow"
    code, _, err = run(capsys, "decompress", path, out, "--where", text)
    assert code == 0, err
    got = feather.read_table(out)
    want = full.filter(expected)
    assert got.equals(want), (text, got.num_rows, want.num_rows)


def test_where_with_columns_keeps_only_the_named_columns(typed_file, tmp_path, capsys):
    path, full = typed_file
    out = tmp_path / "o.parquet"
    code, out_text, err = run(
        capsys, "decompress", path, out, "--columns", "s,u", "--where", "i > 40 and day < 1998-06-01"
    )
    assert code == 0, err
    want = full.filter((F("i") > 40) & (F("day") < pa.scalar(dt.date(1998, 6, 1)))).select(["s", "u"])
    assert pq.read_table(out).equals(want)
    assert f"{want.num_rows:,} of {N:,} rows, 2 columns" in out_text


BAD_SYNTAX = [
    ("", "empty expression"),
    ("i >", "expected a value, found end of expression"),
    ("i > 1 and", "expected a column name or a value, found end of expression"),
    ("(i > 1", "expected ')', found end of expression"),
    ("i > 1)", "unexpected ')'"),
    ("i between 1", "expected 'and', found end of expression"),
    ("i between 1 or 2", "expected 'and', found 'or'"),
    ("i > 1 i < 2", "unexpected 'i'"),
    ("i in ()", "expected a value, found ')'"),
    ("i in (1, 2", "expected ')', found end of expression"),
    ("s = 'abc", "unterminated string"),
    ("i is nul", "expected 'null' after 'is'"),
    ("i not 5", "expected 'between' or 'in' after 'not'"),
    ("1 > 2", "compares two values"),
    ("i > 1__0", "bad number"),
    ("i ~ 3", "unexpected text at '~ 3'"),
    ("(" * 101 + "i > 1" + ")" * 101, "nested too deeply (more than 100 parentheses or 'not')"),
    ("not " * 101 + "b", "nested too deeply"),
    (" or ".join(f"i < {k}" for k in range(2500)), "expression too long: about 2,502 and/or terms in a row"),
]

BAD_TYPES = [
    ("nope > 1", "no column named 'nope' (columns: i, f, d, day, ts, s, b, u)"),
    ("s = R1", "no column named 'R1'"),  # ... and the hint to quote it
    ("s > 5", "column 's' has type string; it cannot be compared with the number 5 (quote text values: '5')"),
    ("i > 'x'", "column 'i' has type int64; it cannot be compared with the text 'x'"),
    ("day > 5", "write dates and timestamps as ISO text"),
    ("day > 1998-02-30", "'1998-02-30' is not a valid date"),
    ("b > 1", "use true or false"),
    ("i", "column 'i' has type int64, not boolean"),
    ("i = null", "compare with null using 'i is null'"),
    ("s < i", "cannot evaluate on this file's columns"),
    ("d > 'x'", "cannot be compared with the text 'x'"),
]


@pytest.mark.parametrize(
    "text, message", BAD_SYNTAX + BAD_TYPES, ids=[c[0][:40] or "empty" for c in BAD_SYNTAX + BAD_TYPES]
)
def test_where_errors_come_before_any_data_is_read(typed_file, tmp_path, capsys, monkeypatch, text, message):
    path, _ = typed_file

    def no_reads(*a, **k):
        raise AssertionError("data was read")

    from veskcompress import _native

    monkeypatch.setattr(_native, "decompress", no_reads)
    code, _, err = run(capsys, "decompress", path, tmp_path / "o.csv", "--where", text)
    assert code == 2, err
    assert err.startswith("vesk: error: --where: ") and err.count("\n") == 1
    assert message in err
    assert os.listdir(tmp_path) == []


def test_where_long_lists_run_in_the_process(typed_file, tmp_path, capsys):
    """10,000 values in one 'in' and 12,000 '=' alternatives crashed the process (Arrow recursed
    through one comparison per value); both are one membership test now."""
    path, full = typed_file
    values = list(range(-5000, 5000))
    for text in [f"i in ({', '.join(map(str, values))})", " or ".join(f"i = {v}" for v in range(-6000, 6000))]:
        out = tmp_path / "o.arrow"
        code, _, err = run(capsys, "decompress", path, out, "--where", text, "--force")
        assert code == 0, err
        assert feather.read_table(out).equals(full.filter(F("i").isin(values)))


def test_where_compares_floats_exactly():
    """A float32 column against the literal's own value: 3.5e38 lies above every finite float32,
    so only the infinities match, and 0.1 equals no float32."""
    t = pa.table({"f": pa.array([1.0, float("inf"), 3.4e38, float("nan"), None, 0.1], pa.float32())})
    cases = [
        ("f > 3.5e38", [float("inf")]),
        ("f >= 3.4e38", [float("inf")]),  # float32(3.4e38) is just below 3.4e38
        ("f <= 1e400", [1.0, pytest.approx(3.4e38, rel=1e-7), pytest.approx(0.1)]),
        ("f > 1e400", [float("inf")]),
        ("f = 0.1", []),
        ("f = 1", [1.0]),
        ("f in (1, 0.1, inf)", [1.0, float("inf")]),
    ]
    for text, want in cases:
        got = t.filter(compile_where(text, t.schema).expression)["f"].to_pylist()
        assert got == want, text
    assert t.filter(compile_where("f != 0.1", t.schema).expression).num_rows == 5  # NaN included, null not


def test_where_quoted_names_and_struct_fields():
    schema = pa.schema(
        [
            ("order date", pa.date32()),
            ("and", pa.int8()),
            ("addr", pa.struct([("zip", pa.int32()), ("city", pa.string())])),
        ]
    )
    w = compile_where("\"order date\" > 2024-01-01 and `and` = 1 or addr.city = 'Oslo' and addr.zip < 500", schema)
    assert w.columns == ["order date", "and", "addr"]
    t = pa.table(
        {
            "order date": pa.array([dt.date(2024, 1, 2), dt.date(2023, 1, 1)]),
            "and": pa.array([1, 1], pa.int8()),
            "addr": pa.array([{"zip": 1, "city": "Oslo"}, {"zip": 2, "city": "Oslo"}]),
        }
    )
    assert t.filter(w.expression).num_rows == 2
    with pytest.raises(WhereError, match="no column named 'addr.street'"):
        compile_where("addr.street = 'x'", schema)


# --- errors, exit codes, paths --------------------------------------------------------------------


def test_usage_errors(tmp_path, capsys):
    cases = [
        ((), 2, "a command is required"),
        (("frob",), 2, "invalid choice: 'frob'"),
        (("compress", tmp_path / "x.vesk"), 2, "the following arguments are required: OUTPUT.vesk"),
        (
            ("compress", tmp_path / "missing.parquet", tmp_path / "o.vesk"),
            2,
            f"no such file: {tmp_path / 'missing.parquet'}",
        ),
        (("compress", tmp_path / "in.txt", tmp_path / "o.vesk"), 2, "unknown input format"),
        (("compress", tmp_path / "in.csv", tmp_path / "o.parquet"), 2, "output must end in .vesk"),
        (("compress", tmp_path / "in.csv", tmp_path / "o.vesk", "--profile", "fast"), 2, "invalid choice: 'fast'"),
        (("compress", tmp_path / "in.csv", tmp_path / "nodir" / "o.vesk"), 2, "output directory does not exist"),
        (("decompress", tmp_path / "none.vesk", tmp_path / "o.csv"), 2, f"no such file: {tmp_path / 'none.vesk'}"),
        (("decompress", tmp_path / "in.csv", tmp_path / "o.xlsx"), 2, "unknown output format"),
        (("inspect", tmp_path / "none.vesk"), 2, "no such file"),
        (("inspect", tmp_path), 2, f"input is a directory: {tmp_path}"),
        (("inspect", tmp_path / "in.csv"), 2, f"{tmp_path / 'in.csv'} is a CSV file, not a .vesk file"),
        (("inspect", tmp_path / "empty.vesk"), 1, "file too small for vesk footer"),
        (("schema", tmp_path / "in.csv"), 2, str(tmp_path / "in.csv")),
        (("decompress", tmp_path / "in.csv", tmp_path / "o.parquet"), 2, str(tmp_path / "in.csv")),
    ]
    (tmp_path / "in.txt").write_text("x")
    (tmp_path / "in.csv").write_text("a,b\n1,2\n3,4\n5,6\n7,8\n")
    (tmp_path / "empty.vesk").write_bytes(b"")
    for argv, code, message in cases:
        got, out, err = run(capsys, *argv)
        assert got == code, (argv, err)
        assert err.startswith("vesk: error: ") and message in err, (argv, err)
        assert "Traceback" not in err and err.count("vesk: error:") == 1
    assert leftovers(tmp_path) == []


def test_failures_while_working_name_the_file(tmp_path, capsys):
    bad = tmp_path / "bad.vesk"
    # A valid footer naming a block whose bytes are garbage.
    bad.write_bytes(
        container(b"\xff" * 8, [(0, 0, 10, 4)], b'[{"name":"a","dtype_tag":3,"children":[],"column_id":0}]')
    )
    code, _, err = run(capsys, "decompress", bad, tmp_path / "out.parquet")
    assert code == 1 and err.startswith(f"vesk: error: cannot read {bad}: ") and err.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == ["bad.vesk"]
    broken = tmp_path / "broken.parquet"
    broken.write_bytes(b"PAR1 not really")
    code, _, err = run(capsys, "compress", broken, tmp_path / "o.vesk")
    assert code == 1 and str(broken) in err and err.count("\n") == 1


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

    with pytest.raises(cli.CliError, match=f"cannot write {target}: disk full"):
        _output.write_atomically(str(target), half_then_fail, force=False)
    assert os.listdir(tmp_path) == []
    target.write_bytes(b"old")
    with pytest.raises(cli.CliError):
        _output.write_atomically(str(target), half_then_fail, force=True)
    assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["out.parquet"]


# A vesk decompress whose output writer stops halfway, so that the test can kill it mid-write.
HANGING_WRITER = """
import sys, time
from veskcompress.cli import _formats, main

def half_then_hang(table, path, *args, **kwargs):
    with open(path, "wb") as f:
        f.write(b"PAR1 half")
    print("writing", flush=True)
    time.sleep(600)

_formats.write_output = half_then_hang
sys.exit(main(sys.argv[1:]))
"""


def test_a_killed_write_leaves_a_temporary_that_the_next_write_removes(tmp_path, capsys):
    import signal

    src = tmp_path / "t.vesk"
    vio.write_table(sample_table(100), src)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen(
        [sys.executable, "-c", HANGING_WRITER, "decompress", str(src), str(tmp_path / "out.parquet")],
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        assert proc.stdout.readline() == "writing\n"
        os.kill(proc.pid, signal.SIGKILL)
    finally:
        proc.wait(timeout=60)
        proc.stdout.close()
    assert proc.returncode == -signal.SIGKILL
    left = leftovers(tmp_path)
    assert len(left) == 1 and left[0].startswith(f".out.parquet.{proc.pid}.")
    assert not (tmp_path / "out.parquet").exists()
    # Any later write into the directory clears what the killed writer left.
    assert run(capsys, "decompress", src, tmp_path / "other.csv")[0] == 0
    assert leftovers(tmp_path) == [] and sorted(os.listdir(tmp_path)) == ["other.csv", "t.vesk"]


def test_special_files_are_refused(tmp_path, capsys):
    fifo = tmp_path / "f.vesk"
    os.mkfifo(fifo)
    for command in (
        ["decompress", fifo, tmp_path / "o.csv"],
        ["inspect", fifo],
        ["schema", fifo],
        ["compress", tmp_path / "f.csv", tmp_path / "o.vesk"],
    ):
        if command[0] == "compress":
            os.mkfifo(tmp_path / "f.csv")
        code, _, err = run(capsys, *command)
        assert code == 2 and err == f"vesk: error: input is not a regular file: {command[1]}\n", command


def test_outputs_are_ordinary_files(tmp_path, capsys):
    pq.write_table(pa.table({"a": list(range(10))}), tmp_path / "in.parquet")
    old = os.umask(0o022)
    try:
        assert run(capsys, "compress", tmp_path / "in.parquet", tmp_path / "o.vesk")[0] == 0
        for ext in (".parquet", ".arrow", ".csv"):
            assert run(capsys, "decompress", tmp_path / "o.vesk", tmp_path / f"o{ext}")[0] == 0
        for name in ("o.vesk", "o.parquet", "o.arrow", "o.csv"):
            assert stat.S_IMODE(os.stat(tmp_path / name).st_mode) == 0o644, name
        # Overwriting keeps the mode the user gave the file.
        os.chmod(tmp_path / "o.parquet", 0o600)
        assert run(capsys, "decompress", tmp_path / "o.vesk", tmp_path / "o.parquet", "-f")[0] == 0
        assert stat.S_IMODE(os.stat(tmp_path / "o.parquet").st_mode) == 0o600
    finally:
        os.umask(old)


# --- compress ---------------------------------------------------------------------------------------


def sample_table(n=3000, start=0):
    ids = list(range(start, start + n))
    return pa.table(
        {
            "id": pa.array(ids, pa.uint32()),
            "delta": pa.array([i % 200 - 100 for i in ids], pa.int64()),
            "price": pa.array([i * 0.25 for i in ids]),
            "name": pa.array([f"n{i % 17}" for i in ids]),
        }
    )


def test_compress_several_formats_and_decompress_to_each(tmp_path, capsys):
    a, b, c = sample_table(1000, 0), sample_table(1000, 1000), sample_table(1000, 2000)
    pq.write_table(a, tmp_path / "a.parquet", row_group_size=300)
    feather.write_feather(b, tmp_path / "b.feather", chunksize=250)
    pacsv.write_csv(c, tmp_path / "c.csv")
    code, out, err = run(
        capsys,
        "compress",
        tmp_path / "a.parquet",
        tmp_path / "b.feather",
        tmp_path / "c.csv",
        tmp_path / "all.vesk",
        "--profile",
        "archive",
        "--progress",
    )
    assert code == 0, err
    assert (
        "all.vesk: 3,000 rows, 4 columns" in out and "the size of the input" in out and "smaller than in memory" in out
    )
    # The bar moved through every row group and batch, and ended cleared.
    assert "row group 4/4" in err and "batch 4/4" in err and "compressing 3,000 rows" in err and err.endswith("\r")
    expected = pa.concat_tables([a, b, c])
    readers = {
        ".parquet": pq.read_table,
        ".arrow": feather.read_table,
        ".feather": feather.read_table,
        ".ipc": feather.read_table,
        ".csv": pacsv.read_csv,
    }
    for ext, read in readers.items():
        out_path = tmp_path / f"back{ext}"
        code, _, err = run(capsys, "decompress", tmp_path / "all.vesk", out_path, "--progress")
        assert code == 0, err
        assert "decoding" in err and "writing" in err
        back = read(out_path)
        assert back.column_names == expected.column_names
        for name in ("id", "delta", "name"):
            assert back.column(name).to_pylist() == expected.column(name).to_pylist(), (ext, name)
    assert leftovers(tmp_path) == []


def test_compress_refuses_differing_schemas_before_reading_rows(tmp_path, capsys, monkeypatch):
    pq.write_table(pa.table({"o_orderkey": [1, 2], "o_total": [1.5, 2.5]}), tmp_path / "orders.parquet")
    pq.write_table(pa.table({"c_custkey": [7], "c_name": ["x"]}), tmp_path / "customer.parquet")
    pq.write_table(pa.table({"o_orderkey": [3], "o_total": ["3.5"]}), tmp_path / "typed.parquet")
    monkeypatch.setattr(_formats, "read_input", lambda *a: pytest.fail("rows were read"))
    code, _, err = run(
        capsys, "compress", tmp_path / "orders.parquet", tmp_path / "customer.parquet", tmp_path / "o.vesk"
    )
    assert code == 2
    assert f"inputs do not share a schema: {tmp_path / 'customer.parquet'} has 'c_custkey', 'c_name' and lacks " in err
    assert "--union" in err
    code, _, err = run(capsys, "compress", tmp_path / "orders.parquet", tmp_path / "typed.parquet", tmp_path / "o.vesk")
    assert code == 2 and "has 'o_total' as string, not double" in err
    assert not (tmp_path / "o.vesk").exists() and leftovers(tmp_path) == []


def test_compress_refuses_differing_csv_schemas_before_writing(tmp_path, capsys):
    pacsv.write_csv(pa.table({"a": [1, 2]}), tmp_path / "a.csv")
    pacsv.write_csv(pa.table({"a": ["x", "y"]}), tmp_path / "b.csv")
    code, _, err = run(capsys, "compress", tmp_path / "a.csv", tmp_path / "b.csv", tmp_path / "o.vesk")
    assert code == 2 and "inputs do not share a schema" in err and "has 'a' as string, not int64" in err
    assert not (tmp_path / "o.vesk").exists() and leftovers(tmp_path) == []


def test_compress_union_combines_differing_inputs(tmp_path, capsys):
    pq.write_table(pa.table({"k": pa.array([1, 2], pa.int32()), "a": ["x", "y"]}), tmp_path / "one.parquet")
    pq.write_table(pa.table({"k": pa.array([3], pa.int64()), "b": [0.5]}), tmp_path / "two.parquet")
    code, out, err = run(
        capsys, "compress", tmp_path / "one.parquet", tmp_path / "two.parquet", tmp_path / "u.vesk", "--union"
    )
    assert code == 0, err
    back = vc.decompress_file(str(tmp_path / "u.vesk"))
    assert back.column_names == ["k", "a", "b"] and back.column("k").type == pa.int64()
    assert back.column("k").to_pylist() == [1, 2, 3]


def test_help_explains_profiles_strategies_and_where(capsys):
    code, out, _ = run(capsys, "compress", "--help")
    assert code == 0
    assert "usage: vesk compress [-h]" in out and "INPUT [INPUT ...] OUTPUT.vesk" in out
    for word in ("speed ", "balanced ", "archive ", "brotli ", "auto ", "rle ", "delta ", "dict ", "bitslab ", "lz4 "):
        assert f"\n  {word}" in out, word
    code, out, _ = run(capsys, "decompress", "--help")
    for form in ("between", "not in", "is null", "is not null", "2024-03-01T12:30", "'text'", "parentheses"):
        assert form in out, form
    code, out, _ = run(capsys, "--help")
    assert "exit codes" in out and "vesk COMMAND --help" in out


def test_python_dash_m_runs_the_tool(tmp_path):
    pq.write_table(sample_table(10), tmp_path / "a.parquet")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run(
        [sys.executable, "-m", "veskcompress", "compress", "a.parquet", "a.vesk", "-q"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=env,
    )
    assert r.returncode == 0 and r.stdout == "" and r.stderr == ""  # no bar when stderr is not a terminal
    r = subprocess.run(
        [sys.executable, "-m", "veskcompress", "schema", "missing.vesk"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=env,
    )
    assert r.returncode == 2 and r.stderr == "vesk: error: no such file: missing.vesk\n"


def test_a_closed_pipe_ends_the_tool_quietly(typed_file):
    path, _ = typed_file
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    read_end, write_end = os.pipe()
    os.close(read_end)  # as `vesk inspect ... | head -n 1` once head has its line
    try:
        r = subprocess.run(
            [sys.executable, "-m", "veskcompress", "inspect", str(path), "--blocks"],
            stdout=write_end,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
    finally:
        os.close(write_end)
    assert r.returncode == 141 and r.stderr == ""


# --- inspect and schema --------------------------------------------------------------------------


def _inspect_columns(out):
    """{column: its words} of the per-column table that inspect prints."""
    table = out.split("\n\n")[1].splitlines()
    assert table[0].split() == [
        "column",
        "type",
        "rows",
        "nulls",
        "blocks",
        "encodings",
        "stored",
        "ratio",
        "min",
        "max",
    ]
    return {line.split()[0]: line.split() for line in table[1:]}


def test_inspect_shows_one_readable_line_per_column(typed_file, capsys):
    path, full = typed_file
    blocks = vc.inspect(vc.read_vesk(str(path))).num_blocks
    code, out, err = run(capsys, "inspect", path)
    assert code == 0, err
    assert out.startswith(f"{path}: {N:,} rows, 8 columns, {blocks:,} blocks, ")
    lines = _inspect_columns(out)
    assert list(lines) == full.column_names
    expect = {  # column: (type, nulls, min, max); - where no block range is known (both signs in a block)
        "i": ("int64", "no", "-", "-"),
        "day": ("date32[day]", "no", "1998-01-01", "1999-02-04"),
        "ts": ("timestamp[us]", "no", "2024-01-01T00:00:00", pc.max(full["ts"]).as_py().isoformat()),
        "s": ("string", "yes", "-", "-"),
        "b": ("bool", "no", "false", "true"),
        "u": ("uint8", "no", "0", "249"),
    }
    for name, (type_, nulls, lo, hi) in expect.items():
        words = lines[name]
        assert words[1] == type_ and f"{N:,}" in words and nulls in words, words
        assert words[-2:] == [lo, hi], words
    assert lines["u"][-3] == "1.0x" and lines["s"][-3] == "-"  # ratio: fixed-width types only
    # Stored bytes per column add up to the blocks' bytes (the file less its footer).
    meta = vio.read_metadata(path)
    assert sum(c.compressed_bytes for c in meta.columns) == pytest.approx(meta.size_bytes - meta.footer_bytes, abs=8)

    code, out, err = run(capsys, "inspect", path, "--blocks")
    assert code == 0, err
    rows = out.split("\n\n")[-1].splitlines()
    assert rows[0].split()[:3] == ["block", "column", "encoding"] and len(rows) - 1 == blocks
    assert {r.split()[1] for r in rows[1:]} == set(full.column_names) | {"s"}
    assert any("s (nulls)" in r for r in rows[1:])


def test_inspect_shows_bounds_as_values_of_the_column_type(tmp_path, capsys):
    path = tmp_path / "b.vesk"
    table = pa.table(
        {
            "neg": pa.array([-7, -3, -1], pa.int64()),
            "price": pa.array([Decimal("1.25"), Decimal("905.5"), Decimal("3.10")], pa.decimal128(9, 2)),
            "x": pa.array([0.5, 2.25, 1.0]),
            "at": pa.array([dt.datetime(2024, 3, 1, 12, 30, 5)] * 3, pa.timestamp("ms", tz="UTC")),
        }
    )
    vio.write_table(table, path)
    code, out, err = run(capsys, "inspect", path)
    assert code == 0, err
    lines = _inspect_columns(out)
    got = {name: lines[name][-2:] for name in table.column_names}
    assert got == {
        "neg": ["-7", "-1"],
        "price": ["1.25", "905.50"],
        "x": ["0.5", "2.25"],
        "at": ["2024-03-01T12:30:05+00:00"] * 2,
    }


def _ipc_bytes(t, stream):
    sink = pa.BufferOutputStream()
    with (pa.ipc.new_stream if stream else pa.ipc.new_file)(sink, t.schema) as w:
        w.write_table(t)
    return sink.getvalue().to_pybytes()


def test_inspect_says_what_a_file_that_is_no_container_is(tmp_path, capsys):
    t = pa.table({"a": [1, 2], "b": ["x", "y"]})
    pq.write_table(t, tmp_path / "part.parquet")
    csv_text = b'"a","b"\n1,"x"\n'
    files = {
        "part.parquet": None,
        "t.arrow": _ipc_bytes(t, False),
        "t.arrows": _ipc_bytes(t, True),
        "t.csv": csv_text,
        "t.tsv": b"a\tb\n1\tx\n",
        "t.ndjson": b'{"a": 1}\n',
        "t.csv.gz": __import__("gzip").compress(csv_text),
        "notes.txt": b"hello\n",
        "junk.bin": bytes(range(256)) * 4,
    }
    for name, data in files.items():
        if data is not None:
            (tmp_path / name).write_bytes(data)
    P = tmp_path
    expected = {
        "part.parquet": (
            2,
            f"{P}/part.parquet is a Parquet file, not a .vesk file: vesk compress {P}/part.parquet {P}/part.vesk makes one from it",
        ),
        "t.arrow": (
            2,
            f"{P}/t.arrow is an Arrow IPC file, not a .vesk file: vesk compress {P}/t.arrow {P}/t.vesk makes one",
        ),
        "t.arrows": (2, f"{P}/t.arrows is an Arrow IPC stream, not a .vesk file: vesk compress"),
        "t.csv": (2, f"{P}/t.csv is a CSV file, not a .vesk file: vesk compress {P}/t.csv {P}/t.vesk makes one"),
        "t.tsv": (2, f"{P}/t.tsv is a TSV file, not a .vesk file"),
        "t.ndjson": (2, f"{P}/t.ndjson is a JSON file, not a .vesk file"),
        "t.csv.gz": (
            2,
            f"{P}/t.csv.gz is a gzip-compressed CSV file, not a .vesk file: vesk compress {P}/t.csv.gz {P}/t.vesk",
        ),
        "notes.txt": (2, f"{P}/notes.txt is a text file, not a .vesk file"),
        "junk.bin": (
            1,
            f"cannot read {P}/junk.bin: invalid vesk file: bad magic: expected 0x56534b32, got 0xfffefdfc; "
            "it is not Parquet, Arrow IPC, CSV or JSON either (a damaged or truncated file?)",
        ),
    }
    for name, (code, message) in expected.items():
        got, out, err = run(capsys, "inspect", tmp_path / name)
        assert (got, out) == (code, ""), (name, err)
        assert err.startswith(f"vesk: error: {message}") and err.count("\n") == 1, (name, err)
    # From standard input the advice names --format.
    r = subprocess.run(
        [sys.executable, "-m", "veskcompress", "inspect", "-"],
        input=(tmp_path / "part.parquet").read_bytes(),
        capture_output=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert r.returncode == 2 and r.stderr.decode() == (
        "vesk: error: standard input is a Parquet file, not a .vesk file: "
        "vesk compress - OUT.vesk --format parquet makes one from it\n"
    )


def test_inspect_draws_a_chart(typed_file, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path, _ = typed_file
    chart = tmp_path / "cols.png"
    code, out, err = run(capsys, "inspect", path, "--chart", chart)
    assert code == 0, err
    assert out.endswith(f"\nchart: {chart}\n")
    data = chart.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 10_000
    assert leftovers(tmp_path) == []
    code, _, err = run(capsys, "inspect", path, "--chart", chart)
    assert code == 2 and "output file exists" in err
    code, _, err = run(capsys, "inspect", path, "--chart", tmp_path / "cols.gif")
    assert code == 2 and "must end in .png, .svg or .pdf" in err


def test_schema_prints_the_column_tree(tmp_path, capsys):
    src = tmp_path / "s.vesk"
    vc.write_vesk(vc.compress(pa.table({"id": [1], "addr": [{"zip": 1, "city": "x"}], "tags": [["a"]]})), str(src))
    code, out, err = run(capsys, "schema", src)
    assert code == 0, err
    assert out.splitlines() == [
        "id: int64",
        "addr: struct",
        "  zip: int64",
        "  city: string",
        "tags: list",
        "  item: string",
    ]
