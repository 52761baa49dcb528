"""The README's "Using it" section runs as written: every Python block, in order, in an empty
directory (DuckDB, Polars, pandas and Dask recipes included)."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def _blocks():
    text = README.read_text()
    section = text[text.index("## Using it") :]
    section = section[: section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


BLOCKS = _blocks()


@pytest.fixture(scope="module")
def namespace(tmp_path_factory):
    return {"__name__": "readme", "dir": tmp_path_factory.mktemp("readme"), "failed": []}


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_using_it_block(index, namespace, monkeypatch):
    pytest.importorskip("duckdb")
    pytest.importorskip("polars")
    pytest.importorskip("dask")
    monkeypatch.chdir(namespace["dir"])
    if namespace["failed"]:
        pytest.fail(f"an earlier block ({namespace['failed'][0]}) failed")
    try:
        exec(compile(BLOCKS[index], f"README block {index}", "exec"), namespace)
    except BaseException:
        namespace["failed"].append(index)
        raise


def test_readme_has_the_recipes():
    text = "\n".join(BLOCKS)
    for needle in ["duckdb.sql", "to_reader(", "pl.from_arrow", "to_pandas()", "read_vesk(", "to_vesk("]:
        assert needle in text
