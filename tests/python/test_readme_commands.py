"""The README's shell commands run as written: each ```sh block as one bash script, from the
repository root, the way a new user would paste it."""

import os
import pathlib
import re
import subprocess
import sys

import pyarrow.parquet as pq
import pytest

from veskcompress.cli.where import compile_where

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
BLOCKS = re.findall(r"```sh\n(.*?)```", README.read_text(), re.S)


def _script(block: str) -> str:
    lines = []
    for line in block.splitlines():
        m = re.match(r"make (\w+)", line)
        if m:
            # A dry run: the target exists and its recipe expands. Running it here would run this
            # very test suite again.
            line = f"make --dry-run {m.group(1)} > /dev/null"
        lines.append(line)
    return "set -euo pipefail\n" + "\n".join(lines) + "\n"


def test_readme_has_the_commands_a_new_user_needs():
    text = "\n".join(BLOCKS)
    for needle in (
        "make demo",
        "make test",
        ".venv/bin/vesk",
        "source .venv/bin/activate",
        "vesk compress",
        "vesk inspect",
        "vesk decompress",
        "--where",
        "pytest",
        "ctest",
    ):
        assert needle in text, needle
    assert "(docs/guide.md)" in README.read_text()
    assert (ROOT / "docs" / "guide.md").exists()


@pytest.mark.parametrize("index", range(len(BLOCKS)), ids=[b.split("\n")[0][:40] for b in BLOCKS])
def test_readme_shell_block(index, tmp_path):
    block = BLOCKS[index]
    if not (ROOT / ".venv" / "bin" / "vesk").exists():
        pytest.skip("the README's commands use the .venv that make demo and make test create")
    if "build/py/tests/cpp" in block and not (ROOT / "build/py/tests/cpp/vesk_tests").exists():
        pytest.skip("the C++ tests are built by make test, not make demo")
    env = dict(os.environ, TMPDIR=str(tmp_path))  # mktemp -d lands in this test's directory
    for var in ("VIRTUAL_ENV", "PYTHONPATH"):
        env.pop(var, None)
    r = subprocess.run(["bash", "-c", _script(block)], cwd=ROOT, env=env, capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, (
        f"README block {index} failed:\n{block}\n--- stdout\n{r.stdout[-3000:]}\n--- stderr\n{r.stderr[-3000:]}"
    )
    assert "vesk: error" not in r.stderr


GUIDE = ROOT / "docs" / "guide.md"


def test_guide_python_runs_as_written(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for block in re.findall(r"```python\n(.*?)```", GUIDE.read_text(), re.S):
        exec(compile(block, "docs/guide.md", "exec"), {"__name__": "guide"})


def test_every_vesk_command_in_the_docs_parses(tmp_path):
    import shlex

    from veskcompress import cli
    from veskcompress.cli import compress, decompress, inspect, schema, table

    examples = (
        compress.COMPRESS_EXAMPLES,
        decompress.DECOMPRESS_EXAMPLES,
        inspect.INSPECT_EXAMPLES,
        schema.SCHEMA_EXAMPLES,
        table.TABLE_EXAMPLES,
    )
    text = README.read_text() + GUIDE.read_text() + cli.MAIN_EPILOG + "".join(examples)
    text = text.replace("\\\n", " ")
    commands = []
    for line in text.splitlines():
        # Every vesk of a pipeline: `... | vesk compress - x.vesk --format csv | ...`
        line = line.split(" #")[0].strip()
        if not (line.startswith("vesk ") or (" | vesk " in line and not line.startswith("`"))):
            continue
        lexer = shlex.shlex(line, posix=True, punctuation_chars="|")
        lexer.whitespace_split = True
        words, part = list(lexer), []
        for word in words + ["|"]:
            if word == "|":
                if part[:1] == ["vesk"] and len(part) > 1 and not part[1].startswith("-"):  # not --help
                    commands.append(part)
                part = []
            else:
                part.append(word)
    assert len(commands) > 20
    wheres = []
    for argv in commands:
        args = cli.build_parser().parse_args(argv[1:])
        assert args.command in ("compress", "decompress", "inspect", "schema", "table", "completion"), argv
        if getattr(args, "where", None):
            wheres.append(args.where)
    # The TPC-H filters of the examples hold against the generator's own schemas.
    tpchgen = pathlib.Path(sys.executable).with_name("tpchgen-cli")
    if not tpchgen.exists():
        pytest.skip("tpchgen-cli is installed with the test tools")
    subprocess.run(
        [
            str(tpchgen),
            "parquet",
            "--scale-factor",
            "0.001",
            "--tables",
            "lineitem,orders",
            "--output-dir",
            str(tmp_path),
        ],
        check=True,
        capture_output=True,
    )
    schemas = {p: pq.read_schema(tmp_path / f"{t}.parquet") for p, t in (("l_", "lineitem"), ("o_", "orders"))}
    checked = 0
    for text in wheres:
        schema = next((s for prefix, s in schemas.items() if f" {prefix}" in f" {text}"), None)
        if schema is not None:
            compile_where(text, schema)
            checked += 1
    assert checked >= 5


def test_every_benchmark_chart_is_linked_from_the_readme_and_the_guide():
    charts = sorted(p.name for p in (ROOT / "bench" / "results").glob("*.png"))
    assert charts
    for doc, prefix in ((README, "bench/results/"), (GUIDE, "../bench/results/")):
        missing = [c for c in charts if f"]({prefix}{c})" not in doc.read_text()]
        assert not missing, (doc.name, missing)


def test_make_demo_builds_only_the_extension_and_says_what_it_does():
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}  # under make test
    r = subprocess.run(
        ["make", "--dry-run", "--always-make", "demo"], cwd=ROOT, capture_output=True, text=True, timeout=120, env=env
    )
    assert r.returncode == 0, r.stderr
    stages = re.findall(r"printf '==> %s\\n' \"(.*)\"", r.stdout)
    assert [s.split()[0] for s in stages] == ["creating", "building", "installing", "running"], stages
    assert "build.targets=" in r.stdout and "VESK_BUILD_TESTS" not in r.stdout and "ctest" not in r.stdout
    # After the demo, the last words tell how to run the tool.
    ending = r.stdout[r.stdout.index("bench/flights_demo.py") :]
    assert ".venv/bin/vesk --help" in ending and "source .venv/bin/activate" in ending
