"""`vesk table history|compact|vacuum ROOT`."""

import argparse
import os

import pyarrow as pa
import pytest

import veskcompress as vc
from veskcompress import cli, tables
from veskcompress.cli import table as cli_tables


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture
def table_root(tmp_path):
    root = str(tmp_path / "t.vesktable")
    t = vc.VeskTable(root)
    t.evolve_schema(vc.TableSchema([vc.SchemaField(1, "id", "int64", nullable=False)]))
    for b in range(5):
        t.append(vc.compress(pa.table({"id": pa.array(range(b * 10, b * 10 + 10), pa.int64())})))
    return root


def test_history(capsys, table_root):
    code, out, err = run(capsys, "table", "history", table_root)
    assert code == 0 and err == ""
    lines = out.splitlines()
    assert lines[0].split()[:3] == ["version", "committed", "(UTC)"]
    assert lines[1].split()[0] == "0" and "schema_change" in lines[1]
    assert lines[2].split()[3:] == ["append", "1", "0", "+10", "10", "1"]
    assert lines[-1].startswith("6 versions (5 append, 1 schema_change); latest 5 at ")
    assert lines[-1].endswith("UTC: 5 live files, 50 rows")
    code, out, _ = run(capsys, "table", "history", table_root, "--limit", "2")
    assert len(out.splitlines()) == 4


def test_compact_and_vacuum(capsys, table_root):
    code, out, _ = run(capsys, "table", "compact", table_root, "--target-rows", "100", "--dry-run", "--list")
    assert code == 0
    assert out.splitlines() == [
        "would compact 5 files (" + out.split("(")[1].split(",")[0] + ", 50 rows) into 1",
        "  5 files from data/part-0001.vesk to data/part-0005.vesk",
    ]
    code, out, err = run(
        capsys, "table", "compact", table_root, "--target-size", "1MiB", "--progress", "--selection", "specified"
    )
    assert code == 0
    assert out.startswith("compacted 5 files into 1 at version 6: ") and out.rstrip().endswith("50 rows")
    assert "done" in err  # the progress line
    assert tables.history(table_root)[-1].metadata["compact.selection"] == "specified"
    code, out, _ = run(capsys, "table", "compact", table_root)
    assert out == "nothing to compact\n"

    code, out, _ = run(capsys, "table", "vacuum", table_root, "--dry-run")
    assert out.startswith("would delete 0 files (0 B)") and "versions 0 to 6 stay readable" in out
    code, out, _ = run(capsys, "table", "vacuum", table_root, "--retention", "0", "--list")
    lines = out.splitlines()
    assert lines[:5] == [f"data/part-000{i}.vesk" for i in range(1, 6)]
    assert lines[5].startswith("deleted 5 files (") and "5 of old versions, 0 orphaned, 0 temporary" in lines[5]
    assert lines[5].endswith("versions 6 to 6 stay readable")
    assert [os.path.basename(p) for p in tables.snapshot(table_root).paths] == os.listdir(table_root + "/data")


@pytest.mark.parametrize(
    "argv, message",
    [
        (["table"], "the following arguments are required: ACTION"),
        (["table", "vacuum"], "the following arguments are required: ROOT"),
        (["table", "vacuum", "{root}", "--retention", "soon"], "not a duration: 'soon'"),
        (["table", "vacuum", "{root}", "--retention", "7"], "not a duration: '7' needs a unit: 7w (weeks), 7d (days)"),
        (["table", "vacuum", "{root}", "--retention", "1h30"], "needs a unit"),
        (["table", "compact", "{root}", "--target-size", "big"], "not a size: 'big'"),
        (["table", "compact", "{root}", "--target-size", "1M", "--target-rows", "5"], "not allowed with argument"),
        (["table", "compact", "{root}", "--partition", "day"], "expected KEY=VALUE"),
    ],
)
def test_usage_errors(capsys, table_root, argv, message):
    code, out, err = run(capsys, *[a.format(root=table_root) for a in argv])
    assert code == 2 and out == ""
    assert err.startswith("vesk: error: ") and message in err


def test_runtime_errors(capsys, tmp_path):
    code, _, err = run(capsys, "table", "history", tmp_path / "nope")
    assert code == 1 and "not a VeskTable" in err


@pytest.mark.parametrize(
    "text, seconds",
    [
        ("7d", 604800),
        ("12h", 43200),
        ("1h30m", 5400),
        ("90s", 90),
        ("0", 0),
        ("250ms", 0.25),
        ("2w", 1209600),
        ("1.5h", 5400),
    ],
)
def test_parse_duration(text, seconds):
    assert cli_tables.parse_duration(text) == pytest.approx(seconds)


@pytest.mark.parametrize(
    "text, size",
    [
        ("1024", 1024),
        ("64MiB", 64 << 20),
        ("64M", 64 << 20),
        ("1.5G", 3 << 29),
        ("512k", 512 << 10),
        ("10 MB", 10 << 20),
    ],
)
def test_parse_size(text, size):
    assert cli_tables.parse_size(text) == size
    with pytest.raises(argparse.ArgumentTypeError):
        cli_tables.parse_size("0")
