"""`vesk compress` and `vesk decompress` in every format, from and to files and pipes, each result
checked with `Table.equals` against what pyarrow's own readers make of the same bytes."""

import datetime as dt
import gzip
import io
import json
import os
import subprocess
import sys
from decimal import Decimal

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.json as pajson
import pyarrow.parquet as pq
import pytest

import veskcompress.io as vio
from veskcompress import cli

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def vesk(*argv, input=None):
    """The tool in its own process, as a shell pipeline runs it."""
    return subprocess.run(
        [sys.executable, "-m", "veskcompress", *map(str, argv)], input=input, capture_output=True, env=ENV
    )


@pytest.fixture(scope="module")
def table():
    n = 2500
    return pa.table(
        {
            "id": pa.array(range(n), pa.int64()),
            "price": pa.array([Decimal(k * 37 % 90_001).scaleb(-2) for k in range(n)], pa.decimal128(9, 2)),
            "x": pa.array([None if k % 13 == 0 else (k % 7) / 4 for k in range(n)], pa.float64()),
            "name": pa.array([None if k % 11 == 0 else f'n"{k % 50}, ok' for k in range(n)], pa.string()),
            "flag": pa.array([k % 3 == 0 for k in range(n)], pa.bool_()),
            "day": pa.array([dt.date(2024, 1, 1) + dt.timedelta(days=k % 300) for k in range(n)], pa.date32()),
        }
    )


@pytest.fixture(scope="module")
def vesk_file(table, tmp_path_factory):
    path = tmp_path_factory.mktemp("src") / "t.vesk"
    vio.write_table(table, path)
    return path


def typed_csv(data, schema, delimiter=","):
    """pyarrow's CSV reader told the types (CSV states none), nulls and empty strings apart."""
    return pacsv.read_csv(
        io.BytesIO(data) if isinstance(data, bytes) else data,
        parse_options=pacsv.ParseOptions(delimiter=delimiter),
        convert_options=pacsv.ConvertOptions(
            column_types={f.name: f.type for f in schema}, strings_can_be_null=True, quoted_strings_can_be_null=False
        ),
    )


def typed_json(data, schema):
    """pyarrow's JSON reader: dates and decimals come as text and numbers, cast to the schema."""
    got = pajson.read_json(io.BytesIO(data))
    return pa.table([got.column(f.name).cast(f.type) for f in schema], schema=schema)


def ipc(data):
    try:
        return pa.ipc.open_file(pa.BufferReader(data)).read_all()
    except pa.ArrowInvalid:
        return pa.ipc.open_stream(pa.BufferReader(data)).read_all()


# (suffix, how pyarrow reads the bytes back as the table)
OUTPUTS = [
    ("parquet", lambda b, s: pq.read_table(pa.BufferReader(b))),
    ("arrow", lambda b, s: ipc(b)),
    ("ipc", lambda b, s: ipc(b)),
    ("arrows", lambda b, s: pa.ipc.open_stream(b).read_all()),
    ("csv", typed_csv),
    ("tsv", lambda b, s: typed_csv(b, s, "\t")),
    ("csv.gz", lambda b, s: typed_csv(gzip.decompress(b), s)),
    ("csv.zst", lambda b, s: typed_csv(pa.CompressedInputStream(pa.BufferReader(b), "zstd").read(), s)),
    ("ndjson", typed_json),
    ("jsonl", typed_json),
]


@pytest.mark.parametrize("suffix, read", OUTPUTS, ids=[o[0] for o in OUTPUTS])
def test_decompress_to_a_file_and_to_standard_output(table, vesk_file, tmp_path, capsys, suffix, read):
    out = tmp_path / f"out.{suffix}"
    code, text, err = run(capsys, "decompress", vesk_file, out)
    assert code == 0, err
    assert read(out.read_bytes(), table.schema).equals(table)
    assert text == f"{out}: 2,500 rows, 6 columns\n"
    # The same through a pipe: the bytes on stdout, the summary on stderr.
    r = vesk("decompress", vesk_file, "-", "--format", suffix)
    assert r.returncode == 0, r.stderr
    assert read(r.stdout, table.schema).equals(table)
    assert r.stderr == b"standard output: 2,500 rows, 6 columns\n"


def test_csv_is_what_pyarrows_writer_writes(table, vesk_file, tmp_path, capsys):
    out = tmp_path / "o.csv"
    assert run(capsys, "decompress", vesk_file, out)[0] == 0
    expected = io.BytesIO()
    pacsv.write_csv(table, expected)
    assert out.read_bytes() == expected.getvalue()
    assert b"\n0,0.00," in out.read_bytes() and b'"n\\"' not in out.read_bytes()  # decimals keep their scale


def test_json_values_keep_their_kind(tmp_path, capsys):
    t = pa.table(
        {
            "f": pa.array([1.0, -0.0, float("nan"), float("inf"), 2.5e-300, None]),
            "s": pa.array(['q"\\', "tab\tnl\n", "\x01", "é", "", None]),
            "d": pa.array([Decimal("901.00"), Decimal("-0.05"), None, Decimal("1"), Decimal("0"), Decimal("2")]),
            "l": pa.array([[1, 2], [], None, [3], [None], [4]]),
            "st": pa.array([{"a": 1}, None, {"a": None}, {"a": 2}, {"a": 3}, {"a": 4}]),
            "b": pa.array([b"\x00\xff", b"", None, b"x", b"y", b"z"]),
            "ts": pa.array([dt.datetime(2024, 3, 1, 12, 30, 0, 250000)] * 6, pa.timestamp("ms")),
        }
    )
    src = tmp_path / "t.vesk"
    vio.write_table(t, src)
    out = tmp_path / "t.ndjson"
    assert run(capsys, "decompress", src, out)[0] == 0
    rows = [json.loads(line) for line in out.read_text().splitlines()]
    assert [r["f"] for r in rows][:2] == [1.0, -0.0] and isinstance(rows[0]["f"], float)
    assert str(rows[2]["f"]) == "nan" and rows[3]["f"] == float("inf") and rows[5]["f"] is None
    assert [r["s"] for r in rows] == t.column("s").to_pylist()
    assert '"d":901.00,' in out.read_text().splitlines()[0]  # a number, with its scale
    assert [r["l"] for r in rows] == t.column("l").to_pylist()
    assert [r["st"] for r in rows] == t.column("st").to_pylist()
    assert rows[0]["b"] == "AP8=" and rows[2]["b"] is None  # base64
    assert rows[0]["ts"] == "2024-03-01 12:30:00.250"
    # pyarrow reads it back to the same values where JSON can say them.
    back = pajson.read_json(out)
    assert back.column("s").equals(pa.chunked_array([t.column("s").combine_chunks()]))
    assert back.column("l").to_pylist() == t.column("l").to_pylist()


# (suffix, bytes of the table in that format)
def _csv(t, **kw):
    b = io.BytesIO()
    pacsv.write_csv(t, b, **kw)
    return b.getvalue()


def _ndjson(t):
    return "".join(json.dumps(r, default=str) + "\n" for r in t.to_pylist()).encode()


def _ipc(t, stream):
    sink = io.BytesIO()
    with (pa.ipc.new_stream if stream else pa.ipc.new_file)(sink, t.schema) as w:
        w.write_table(t)
    return sink.getvalue()


def _parquet(t):
    sink = io.BytesIO()
    pq.write_table(t, sink)
    return sink.getvalue()


INPUTS = [
    ("csv", lambda t: _csv(t), lambda b: pacsv.read_csv(io.BytesIO(b))),
    ("tsv", lambda t: _csv(t, write_options=pacsv.WriteOptions(delimiter="\t")), None),
    ("csv.gz", lambda t: gzip.compress(_csv(t)), lambda b: pacsv.read_csv(io.BytesIO(gzip.decompress(b)))),
    ("ndjson", _ndjson, lambda b: pajson.read_json(io.BytesIO(b))),
    ("json", lambda t: json.dumps(t.to_pylist(), default=str).encode(), None),
    ("arrows", lambda t: _ipc(t, True), lambda b: pa.ipc.open_stream(b).read_all()),
    ("arrow", lambda t: _ipc(t, False), lambda b: pa.ipc.open_file(pa.BufferReader(b)).read_all()),
    ("parquet", _parquet, lambda b: pq.read_table(pa.BufferReader(b))),
]


@pytest.mark.parametrize("suffix, make, read", INPUTS, ids=[i[0] for i in INPUTS])
def test_compress_from_a_file_and_from_standard_input(tmp_path, capsys, suffix, make, read):
    t = pa.table({"id": pa.array(range(3000), pa.int64()), "name": [f"n{k % 7}" for k in range(3000)]})
    data = make(t)
    expected = read(data) if read is not None else t
    src = tmp_path / f"in.{suffix}"
    src.write_bytes(data)
    code, _, err = run(capsys, "compress", src, tmp_path / "a.vesk")
    assert code == 0, err
    assert vio.read_table(tmp_path / "a.vesk").equals(expected)
    for name in ("-", "/dev/stdin"):
        r = vesk("compress", name, tmp_path / "b.vesk", "--format", suffix, "-f", "-q", input=data)
        assert r.returncode == 0 and r.stderr == b"" and r.stdout == b"", r.stderr
        assert vio.read_table(tmp_path / "b.vesk").equals(expected)


def test_gzip_on_standard_input_is_recognised(tmp_path):
    t = pa.table({"a": [1, 2, 3]})
    r = vesk("compress", "-", tmp_path / "a.vesk", "--format", "csv", input=gzip.compress(_csv(t)))
    assert r.returncode == 0, r.stderr
    assert vio.read_table(tmp_path / "a.vesk").equals(t)


def test_a_container_through_pipes_both_ways(table, vesk_file, tmp_path):
    # vesk decompress | vesk compress | vesk decompress, and vesk compress - (a container on stdout)
    stream = vesk("decompress", vesk_file, "/dev/stdout", "--format", "arrows").stdout
    r = vesk("compress", "-", "-", "--format", "arrows", input=stream)
    assert r.returncode == 0, r.stderr
    assert b"standard output: 2,500 rows, 6 columns" in r.stderr
    assert vio.read_table(r.stdout).equals(table)
    r = vesk("decompress", "-", "-", "--format", "parquet", "--where", "id < 10", input=r.stdout)
    assert r.returncode == 0, r.stderr
    assert pq.read_table(pa.BufferReader(r.stdout)).equals(table.slice(0, 10))
    r = vesk("schema", "-", input=vesk_file.read_bytes())
    assert r.stdout.decode().splitlines()[:2] == ["id: int64", "price: decimal128(9, 2)"]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["compress", "-", "{d}/o.vesk"], "reading standard input needs --format"),
        (["compress", "-", "-", "{d}/o.vesk", "--format", "csv"], "standard input can be read only once"),
        (["decompress", "{v}", "-"], "writing standard output needs --format"),
        (["decompress", "{v}", "{d}/o.txt"], "unknown output format"),
        (["decompress", "{v}", "{d}/o", "--format", "xlsx"], "unknown format 'xlsx'"),
        (["compress", "{d}/data.txt", "{d}/o.vesk"], "say which with --format"),
    ],
)
def test_pipe_usage_errors(vesk_file, tmp_path, capsys, argv, message):
    (tmp_path / "data.txt").write_text("a\n1\n")
    code, out, err = run(capsys, *[a.format(d=tmp_path, v=vesk_file) for a in argv])
    assert code == 2 and out == "" and message in err and err.count("\n") == 1, err


def test_format_names_a_file_whose_suffix_cannot(tmp_path, capsys):
    (tmp_path / "data.txt").write_text("a,b\n1,x\n2,y\n")
    code, _, err = run(capsys, "compress", tmp_path / "data.txt", tmp_path / "o.vesk", "--format", "csv")
    assert code == 0, err
    assert vio.read_table(tmp_path / "o.vesk").equals(pacsv.read_csv(tmp_path / "data.txt"))


def test_binary_data_is_not_written_to_a_terminal(vesk_file):
    import pty

    leader, follower = pty.openpty()
    try:
        r = subprocess.run(
            [sys.executable, "-m", "veskcompress", "decompress", str(vesk_file), "-", "--format", "parquet"],
            stdout=follower,
            stderr=subprocess.PIPE,
            env=ENV,
        )
    finally:
        os.close(follower)
        os.close(leader)
    assert r.returncode == 2 and b"refusing to write parquet data to a terminal" in r.stderr


def test_no_progress_bar_beside_data_on_standard_output(vesk_file, tmp_path):
    # stderr a terminal: the bar shows for a file, not when the data goes down a pipe whose reader
    # likely prints to the same terminal.
    import pty

    def stderr_on_a_terminal(output):
        leader, follower = pty.openpty()
        try:
            r = subprocess.run(
                [sys.executable, "-m", "veskcompress", "decompress", str(vesk_file), str(output), "--format", "csv"],
                stdout=subprocess.PIPE,
                stderr=follower,
                env=ENV,
            )
            assert r.returncode == 0
            return os.read(leader, 65536).decode()
        finally:
            os.close(follower)
            os.close(leader)

    assert "[#" in stderr_on_a_terminal(tmp_path / "o.csv")
    assert stderr_on_a_terminal("-").strip() == "standard output: 2,500 rows, 6 columns"


def test_a_reader_that_stops_early_ends_the_tool_quietly(vesk_file):
    # vesk decompress ... - | head -n 1: the pipe closes while the tool still writes.
    proc = subprocess.Popen(
        [sys.executable, "-m", "veskcompress", "decompress", str(vesk_file), "-", "--format", "csv"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=ENV,
    )
    assert proc.stdout.readline().startswith(b'"id"')
    proc.stdout.close()
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.wait(timeout=120) == 141 and err == b""
