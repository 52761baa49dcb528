"""A .vesk file opened through the file layer, for the commands that read one; and, for a file
that is no container, what it is instead and what to do with it."""

from __future__ import annotations

import os
from typing import Any

from veskcompress.cli import _formats
from veskcompress.cli._errors import CliError, about
from veskcompress.cli._output import check_input

# Every container ends in this number, little-endian.
_MAGIC = (0x56534B32).to_bytes(4, "little")
_HEAD = 4096


def read_stdin() -> bytes:
    """Standard input, whole: a container is read from its end."""
    import sys

    with about("standard input", "cannot read"):
        return sys.stdin.buffer.read()


def _what(head: bytes, tail: bytes) -> tuple[str, bool] | None:
    """(what the bytes are, whether vesk compress reads it), or None when nothing fits."""
    if head.startswith(b"PAR1") and tail.endswith(b"PAR1"):
        return "a Parquet file", True
    if head.startswith(b"ARROW1"):
        return "an Arrow IPC file", True
    if head.startswith(b"\xff\xff\xff\xff"):
        return "an Arrow IPC stream", True
    if head.startswith(b"FEA1"):
        return "a Feather (version 1) file", True
    if head.startswith(b"\x1f\x8b"):
        return "a gzip-compressed file", False
    if head.startswith(b"\x28\xb5\x2f\xfd"):
        return "a Zstandard-compressed file", False
    if head.startswith(b"ORC"):
        return "an ORC file", False
    if head.startswith(b"Obj\x01"):
        return "an Avro file", False
    if not head or b"\0" in head:
        return None
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError as e:
        # A character cut at the end of the sample is still text.
        if e.start < len(head) - 3:
            return None
        text = head[: e.start].decode("utf-8")
    first = text.lstrip("\ufeff \r\n\t")
    if first.startswith(("{", "[")):
        return "a JSON file", True
    line = first.split("\n", 1)[0]
    if "\t" in line:
        return "a TSV file", True
    if "," in line:
        return "a CSV file", True
    return "a text file", False


def not_a_container(name: str, head: bytes, tail: bytes, reason: str) -> CliError | None:
    """The error to report for bytes that do not end as a container does; None when they do
    (then the container is damaged, and the reader's own message says how)."""
    if tail.endswith(_MAGIC):
        return None
    found = _what(head, tail)
    if found is None:
        return CliError(
            f"cannot read {name}: {reason}; it is not Parquet, Arrow IPC, CSV or JSON either "
            "(a damaged or truncated file?)",
            1,
        )
    what, convertible = found
    named = _formats.format_of_name(name) if name != "standard input" else None
    if what.endswith("-compressed file") and named is not None and named.compression is not None:
        what, convertible = what.replace(" file", f" {named.base.upper()} file"), True
    if not convertible:
        return CliError(f"{name} is {what}, not a .vesk file")
    if name == "standard input":
        fmt = {"Parquet": "parquet", "Arrow": "arrow", "Feather": "arrow", "JSON": "json", "TSV": "tsv"}
        word = next((w for k, w in fmt.items() if k in what), "csv")
        todo = f"vesk compress - OUT.vesk --format {word} makes one from it"
    else:
        if named is not None and name.lower().endswith("." + named.word):
            stem = name[: -len(named.word) - 1]
        else:
            stem = os.path.splitext(name)[0]
        todo = f"vesk compress {name} {stem}.vesk makes one from it"
    return CliError(f"{name} is {what}, not a .vesk file: {todo}")


def _ends(path: str) -> tuple[bytes, bytes]:
    with open(path, "rb") as f:
        head = f.read(_HEAD)
        size = os.fstat(f.fileno()).st_size
        f.seek(max(size - 16, 0))
        return head, f.read(16)


def explain(name: str, data: Any, error: CliError) -> CliError:
    """`error` from reading a container, or a clearer one when the file is none."""
    try:
        if isinstance(data, (bytes, bytearray, memoryview)):
            view = memoryview(data)
            head, tail = bytes(view[:_HEAD]), bytes(view[-16:])
        else:
            head, tail = _ends(data)
    except OSError:
        return error
    reason = str(error).split(": ", 1)[1] if str(error).startswith(f"cannot read {name}: ") else str(error)
    return not_a_container(name, head, tail, reason) or error


class OpenFile:
    """A .vesk file (or standard input holding one) opened through the file layer: its source,
    footer facts and schema."""

    def __init__(self, path: str):
        from veskcompress.io import _files, _footer, _sources

        if _formats.is_stdin(path):
            self.path = "standard input"
            self.data: Any = read_stdin()
        else:
            check_input(path)
            self.path = path
            self.data = path
        try:
            with about(self.path, "cannot read"):
                self.source = _sources.open_source(self.data)
                self.facts = _footer.read_facts(self.source)
                self.schema = _files.file_schema(self.source, self.facts)
        except CliError as e:
            raise explain(self.path, self.data, e) from None

    def decode(self, names: list[str]):
        from veskcompress.io import _files

        with about(self.path, "cannot read"):
            return _files.decode(self.source, self.facts, names)
