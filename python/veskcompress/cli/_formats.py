"""Tables in and out of the formats the tool converts between: Parquet, Arrow IPC (file and
stream), CSV/TSV and newline-delimited JSON, the text formats also compressed, from and to files
or standard input and output.

A format is named by a file's suffix (``.csv.gz``) or by ``--format`` with the same words
(``csv.gz``); standard input and output (``-``, ``/dev/stdin``, ``/dev/stdout``) have no suffix
and need ``--format``.
"""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

from veskcompress.cli._errors import CliError, about, one_line

STDIN_NAMES = ("-", "/dev/stdin", "/dev/fd/0")
STDOUT_NAMES = ("-", "/dev/stdout", "/dev/fd/1")

# Suffix word -> kind. "arrows" is the registered suffix of the Arrow IPC stream format.
_KINDS = {
    "parquet": "parquet",
    "pq": "parquet",
    "arrow": "ipc",
    "feather": "ipc",
    "ipc": "ipc",
    "arrows": "ipc",
    "csv": "csv",
    "tsv": "csv",
    "json": "json",
    "ndjson": "json",
    "jsonl": "json",
}
# Compression suffixes of the text formats -> pyarrow codec names.
_COMPRESSIONS = {"gz": "gzip", "bz2": "bz2", "zst": "zstd", "lz4": "lz4"}
_TEXT_KINDS = ("csv", "json")

INPUT_KINDS = (
    ".parquet, .arrow/.feather/.ipc/.arrows (Arrow IPC file or stream), .csv, .tsv or .json/.ndjson"
    " (text also as .gz, .zst, .bz2, .lz4)"
)
OUTPUT_KINDS = (
    ".parquet, .arrow/.feather (Arrow IPC file, lz4), .ipc (uncompressed), .arrows (Arrow IPC stream), "
    ".csv, .tsv or .json/.ndjson/.jsonl (newline-delimited; text also as .gz or .zst)"
)
FORMAT_WORDS = (
    "parquet, arrow, feather, ipc, arrows, csv, tsv, json, ndjson, jsonl; text formats also csv.gz, csv.zst, ..."
)
# What shell completion offers for --format.
FORMAT_CHOICES = tuple(_KINDS) + tuple(f"{k}.{c}" for k in ("csv", "tsv", "json", "ndjson") for c in ("gz", "zst"))

_PARQUET_ROW_GROUP = 1 << 20  # pyarrow's own default row group size
_IPC_BATCH = 1 << 16  # as write_feather's chunks


@dataclass(frozen=True)
class Format:
    """A table format as a suffix names it: ``csv.gz`` is kind csv, compression gzip."""

    word: str  # the suffix without its dot, lower case: "parquet", "csv.gz", "arrows"
    kind: str  # parquet | ipc | csv | json
    compression: str | None = None

    @property
    def base(self) -> str:
        return self.word.split(".")[0]

    @property
    def binary(self) -> bool:
        return self.kind not in _TEXT_KINDS or self.compression is not None


def parse_format(text: str) -> Format | None:
    """The format a suffix or a --format word names ("csv.gz", ".parquet", "NDJSON"), or None."""
    words = text.strip().lower().lstrip(".").split(".")
    if len(words) == 1 and words[0] in _KINDS:
        return Format(words[0], _KINDS[words[0]])
    if len(words) == 2 and _KINDS.get(words[0]) in _TEXT_KINDS and words[1] in _COMPRESSIONS:
        return Format(".".join(words), _KINDS[words[0]], _COMPRESSIONS[words[1]])
    return None


def format_of_name(name: str) -> Format | None:
    """The format a file name's suffix names (the last two suffixes, then the last), or None."""
    base = os.path.basename(name).lower()
    parts = base.split(".")[1:]
    if len(parts) >= 2:
        found = parse_format(".".join(parts[-2:]))
        if found is not None:
            return found
    return parse_format(parts[-1]) if parts else None


def format_choice(text: str) -> Format:
    """argparse type of --format."""
    import argparse

    found = parse_format(text)
    if found is None:
        raise argparse.ArgumentTypeError(f"unknown format {text!r} (use {FORMAT_WORDS})")
    return found


def is_stdin(name: str) -> bool:
    return name in STDIN_NAMES


def is_stdout(name: str) -> bool:
    return name in STDOUT_NAMES


def shown(name: str, output: bool = False) -> str:
    """How messages name an input or output."""
    if output and is_stdout(name):
        return "standard output"
    if not output and is_stdin(name):
        return "standard input"
    return name


def input_format(path: str, given: Format | None) -> Format:
    if given is not None:
        return given
    if is_stdin(path):
        raise CliError(f"reading standard input needs --format ({FORMAT_WORDS})")
    found = format_of_name(path)
    if found is not None:
        return found
    if path.lower().endswith(".vesk"):
        raise CliError(f"input is already a .vesk file: {path} (vesk decompress turns it into another format)")
    raise CliError(f"unknown input format: {path} (use {INPUT_KINDS}, or say which with --format)")


def output_format(path: str, given: Format | None) -> Format:
    if given is not None:
        return given
    if is_stdout(path):
        raise CliError(f"writing standard output needs --format ({FORMAT_WORDS})")
    found = format_of_name(path)
    if found is None:
        raise CliError(f"unknown output format: {path} (use {OUTPUT_KINDS}, or say which with --format)")
    return found


# --- Reading ------------------------------------------------------------------------------------


class _CountingFile:
    """A read-only file object that reports how far it has been read."""

    def __init__(self, raw: Any, on_read: Callable[[int], None], close_raw: bool = True):
        self._f = raw
        self._on_read = on_read
        self._close_raw = close_raw
        self._pos = 0
        self.closed = False

    def read(self, n: int = -1) -> bytes:
        data = self._f.read(n)
        self._pos += len(data)
        self._on_read(self._pos)
        return data

    def tell(self) -> int:
        return self._pos

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def close(self) -> None:
        if self._close_raw:
            self._f.close()
        self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


_GZIP_MAGIC, _ZSTD_MAGIC, _BZ2_MAGIC = b"\x1f\x8b", b"\x28\xb5\x2f\xfd", b"BZh"


def _sniffed_compression(head: bytes) -> str | None:
    """The compression a text input's first bytes show, so `--format csv` reads gzip too."""
    if head.startswith(_GZIP_MAGIC):
        return "gzip"
    if head.startswith(_ZSTD_MAGIC):
        return "zstd"
    return None


def _stdin_buffer():
    return sys.stdin.buffer


def read_input_schema(path: str, fmt: Format):
    """The schema of an input without reading its rows, or None where only the rows tell."""
    import pyarrow as pa

    if is_stdin(path):
        return None
    with about(path, "cannot read"):
        if fmt.kind == "parquet":
            import pyarrow.parquet as pq

            return pq.read_schema(path)
        if fmt.kind == "ipc":
            with pa.memory_map(path) as source:
                try:
                    return pa.ipc.open_file(source).schema
                except pa.ArrowInvalid:
                    source.seek(0)
                    try:
                        return pa.ipc.open_stream(source).schema
                    except pa.ArrowInvalid:
                        return None  # Feather version 1: read whole below
    return None


def _read_ipc(source: Any, name: str, size: int, step: Callable[[float, str], None]):
    """An Arrow IPC file or stream from a seekable pyarrow source."""
    import pyarrow as pa

    try:
        reader = pa.ipc.open_file(source)
    except pa.ArrowInvalid:
        reader = None
    if reader is not None:
        n = reader.num_record_batches
        batches = []
        for i in range(n):
            batches.append(reader.get_batch(i))
            step((i + 1) / n, f"reading {name}: batch {i + 1}/{n}")
        return pa.Table.from_batches(batches, schema=reader.schema)
    source.seek(0)
    try:
        stream = pa.ipc.open_stream(source)
    except pa.ArrowInvalid:
        return None
    batches = []
    for batch in stream:
        batches.append(batch)
        step(source.tell() / max(size, 1), f"reading {name}: batch {len(batches)}")
    return pa.Table.from_batches(batches, schema=stream.schema)


def _read_json(stream: Any, first: bytes):
    """Newline-delimited JSON with pyarrow's reader; a JSON array of objects with Python's."""
    import pyarrow as pa
    import pyarrow.json as pj

    if first.lstrip()[:1] == b"[":
        import json

        rows = json.loads(stream.read())
        if not isinstance(rows, list) or not all(isinstance(r, dict) for r in rows):
            raise CliError("a JSON input holds one object per line, or one array of objects", 1)
        return pa.Table.from_pylist(rows)
    # Blocks large enough for long lines: pyarrow refuses an object that straddles two blocks.
    return pj.read_json(stream, read_options=pj.ReadOptions(block_size=16 << 20))


def _read_text(raw: Any, fmt: Format, name: str, step: Callable[[float, str], None], size: int | None, like):
    """CSV, TSV or JSON from a byte stream, decompressing what the suffix or the bytes say."""
    import pyarrow as pa
    import pyarrow.csv as csv

    head = raw.peek(4)[:4] if hasattr(raw, "peek") else b""
    compression = fmt.compression or _sniffed_compression(head)

    def progress(pos: int) -> None:
        step(min(pos / size, 1.0) if size else 0.0, f"reading {name}" + ("" if size else f": {pos:,} bytes"))

    def open_stream(counting):
        stream = pa.PythonFile(counting, mode="r")
        return pa.CompressedInputStream(stream, compression) if compression else stream

    if fmt.kind == "json":
        # Read whole: pyarrow's JSON reader wants all of it, and an array of objects is parsed at once.
        with _CountingFile(raw, progress, close_raw=False) as counting:
            chunks = []
            while chunk := counting.read(1 << 20):
                chunks.append(chunk)
        data: Any = b"".join(chunks)
        if compression:
            data = pa.CompressedInputStream(pa.BufferReader(data), compression).read()
        return _read_json(pa.BufferReader(data), bytes(data[:64]))

    delimiter = "\t" if fmt.base == "tsv" else ","

    def read_csv(types, raw_stream):
        with _CountingFile(raw_stream, progress, close_raw=False) as counting:
            return csv.read_csv(
                open_stream(counting),
                parse_options=csv.ParseOptions(delimiter=delimiter),
                convert_options=csv.ConvertOptions(column_types=types or None),
            )

    types = {f.name: f.type for f in like} if like is not None else None
    if types and raw.seekable():
        try:
            return read_csv(types, raw)
        except pa.ArrowInvalid:
            raw.seek(0)  # the comparison of schemas names the column that differs
    return read_csv(None, raw)


def read_input(path: str, fmt: Format, step: Callable[[float, str], None], like=None):
    """Reads one input as a table, calling step(fraction done, label) as it goes.

    CSV states no types: with `like` (the schema of an earlier input) its columns are read as
    that schema's types, and by inference where they do not convert.
    """
    import pyarrow as pa

    name = "standard input" if is_stdin(path) else os.path.basename(path)
    with about(shown(path), "cannot read"):
        if is_stdin(path):
            raw = _stdin_buffer()
            if fmt.kind in _TEXT_KINDS:
                return _read_text(raw, fmt, name, step, None, like)
            # Parquet and IPC files are read from their end: standard input is held in memory.
            data = raw.read()
            step(1.0, f"read {name}: {len(data):,} bytes")
            source = pa.BufferReader(data)
            if fmt.kind == "parquet":
                import pyarrow.parquet as pq

                return pq.read_table(source)
            table = _read_ipc(source, name, len(data), step)
            if table is None:
                raise CliError("standard input is no Arrow IPC file or stream", 1)
            return table
        if fmt.kind == "parquet":
            import pyarrow.parquet as pq

            pf = pq.ParquetFile(path)
            n = pf.metadata.num_row_groups
            if n == 0:
                return pf.schema_arrow.empty_table()
            parts = []
            for i in range(n):
                parts.append(pf.read_row_group(i))
                step((i + 1) / n, f"reading {name}: row group {i + 1}/{n}")
            return pa.concat_tables(parts)
        if fmt.kind == "ipc":
            with pa.memory_map(path) as source:
                table = _read_ipc(source, name, os.path.getsize(path), step)
            if table is not None:
                return table
            import pyarrow.feather as feather  # Feather version 1

            table = feather.read_table(path)
            step(1.0, f"read {name}")
            return table
        with open(path, "rb") as raw:
            return _read_text(raw, fmt, name, step, max(os.path.getsize(path), 1), like)


# --- Combining inputs ---------------------------------------------------------------------------


def _schema_difference(a, b) -> str:
    """What differs between two schemas, in a few words."""
    names_a, names_b = a.names, b.names
    missing = [n for n in names_a if n not in names_b]
    extra = [n for n in names_b if n not in names_a]
    if missing or extra:
        parts = []
        if extra:
            parts.append("has " + ", ".join(f"'{n}'" for n in extra[:3]) + (" ..." if len(extra) > 3 else ""))
        if missing:
            parts.append("lacks " + ", ".join(f"'{n}'" for n in missing[:3]) + (" ..." if len(missing) > 3 else ""))
        return " and ".join(parts)
    if names_a != names_b:
        return "has the same columns in another order"
    for fa, fb in zip(a, b):
        if not fa.type.equals(fb.type):
            return f"has '{fa.name}' as {fb.type}, not {fa.type}"
    return "differs"


def _same_columns(a, b) -> bool:
    return a.names == b.names and all(fa.type.equals(fb.type) for fa, fb in zip(a, b))


def check_same_columns(named: list[tuple[str, Any]]) -> None:
    """Refuses (path, schema) pairs whose columns or types differ from the first."""
    first_path, first = named[0]
    for path, schema in named[1:]:
        if not _same_columns(first, schema):
            raise CliError(
                f"inputs do not share a schema: {shown(path)} {_schema_difference(first, schema)} compared with "
                f"{shown(first_path)} (use --union to combine them, missing columns as nulls)"
            )


def _common_schema(schemas: list):
    """The first schema, with a field nullable where any input's is."""
    import pyarrow as pa

    first = schemas[0]
    fields = [f.with_nullable(any(s.field(i).nullable for s in schemas)) for i, f in enumerate(first)]
    return pa.schema(fields, metadata=first.metadata)


def combine_inputs(paths: list[str], tables: list, union: bool):
    """One table of all inputs: equal columns and types required, or unified with --union."""
    import pyarrow as pa

    if len(tables) == 1:
        return tables[0]
    if union:
        try:
            return pa.concat_tables(tables, promote_options="permissive")
        except (pa.ArrowException, ValueError) as e:
            raise CliError(f"--union: the inputs' columns cannot be unified: {one_line(e)}", 1) from None
    schemas = [t.schema for t in tables]
    check_same_columns(list(zip(paths, schemas)))
    common = _common_schema(schemas)
    return pa.concat_tables([t.cast(common) for t in tables])


# --- Writing ------------------------------------------------------------------------------------


class StdoutSink:
    """Standard output as a file that pyarrow writes to: counts its position (a pipe cannot
    tell), and closing it only flushes, so the process's stdout stays usable."""

    def __init__(self, raw: Any = None):
        self._raw = raw if raw is not None else sys.stdout.buffer
        self._pos = 0
        self.closed = False
        self.broken = False  # the reader went away; whatever the writer makes of that

    def write(self, data) -> int:
        try:
            n = self._raw.write(data)
        except BrokenPipeError:
            self.broken = True
            raise
        self._pos += len(memoryview(data))
        return n if n is not None else len(memoryview(data))

    @contextlib.contextmanager
    def writing(self) -> Iterator[None]:
        """Turns any failure after the reader left into the BrokenPipeError it comes from."""
        try:
            yield
            self.flush()
        except Exception:
            if self.broken:
                raise BrokenPipeError from None
            raise

    def tell(self) -> int:
        return self._pos

    def flush(self) -> None:
        try:
            self._raw.flush()
        except BrokenPipeError:
            self.broken = True
            raise

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def readable(self) -> bool:
        return False

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self.flush()


def refuse_terminal(fmt_binary: bool, what: str) -> None:
    """Binary data on a terminal is of use to no one and can leave it in a strange state."""
    if fmt_binary and sys.stdout.isatty():
        raise CliError(f"refusing to write {what} to a terminal: redirect standard output to a file or a pipe")


def _json_values(column) -> Any:
    """The JSON text of every value of one column (nulls as null), as an Arrow string array."""
    import pyarrow as pa
    import pyarrow.compute as pc

    t = column.type
    if pa.types.is_dictionary(t):
        column = column.dictionary_decode()
        t = column.type
    if pa.types.is_null(t):
        return pa.array(["null"] * len(column), pa.string())
    if pa.types.is_boolean(t) or pa.types.is_integer(t) or pa.types.is_decimal(t) or pa.types.is_duration(t):
        # Decimals keep their scale (901.00); durations are their count of units.
        text = pc.cast(column, pa.string())
    elif pa.types.is_floating(t):
        text = pc.cast(column, pa.string())
        # Integral floats keep a decimal point, so readers take them as floats again; JSON has no
        # word for NaN and infinities, so they are written as Python's and pyarrow's readers take them.
        integral = pc.match_substring_regex(text, r"^-?\d+$")
        text = pc.if_else(integral, pc.binary_join_element_wise(text, ".0", ""), text)
        for word, json_word in (("nan", "NaN"), ("inf", "Infinity"), ("-inf", "-Infinity")):
            text = pc.if_else(pc.equal(text, word), json_word, text)
    elif pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t):
        text = _json_strings(pc.cast(column, pa.large_string()))
    elif pa.types.is_temporal(t):
        text = _json_strings(pc.cast(column, pa.large_string()))
    else:
        import base64
        import json

        def default(v):
            if isinstance(v, bytes):
                return base64.b64encode(v).decode("ascii")
            if hasattr(v, "isoformat"):
                return v.isoformat()
            if hasattr(v, "total_seconds"):
                return v.total_seconds()
            return str(v)

        def plain(v):
            if isinstance(v, list) and v and isinstance(v[0], tuple):  # a map's (key, value) pairs
                return [list(p) for p in v]
            return v

        text = pa.array(
            ["null" if v is None else json.dumps(plain(v), default=default) for v in column.to_pylist()],
            pa.large_string(),
        )
    return pc.fill_null(pc.cast(text, pa.large_string()), "null")


def _json_strings(text) -> Any:
    """Strings as JSON string literals: quoted, with quotes, backslashes and control characters escaped."""
    import pyarrow as pa
    import pyarrow.compute as pc

    text = pc.replace_substring(text, "\\", "\\\\")
    text = pc.replace_substring(text, '"', '\\"')
    if pc.any(pc.match_substring_regex(text, r"[\x00-\x1f]")).as_py():
        for code in range(32):
            escaped = {8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r"}.get(code, f"\\u{code:04x}")
            text = pc.replace_substring(text, chr(code), escaped)
    quote = pa.scalar('"', pa.large_string())
    return pc.binary_join_element_wise(quote, text, quote, pa.scalar("", pa.large_string()))


def _json_lines(batch) -> bytes:
    """One JSON object per row, each followed by a newline."""
    import json

    import pyarrow as pa
    import pyarrow.compute as pc

    if batch.num_rows == 0:
        return b""

    def text(s: str):
        return pa.scalar(s, pa.large_string())

    parts: list[Any] = []
    for i, (name, column) in enumerate(zip(batch.schema.names, batch.columns)):
        parts.append(text(("{" if i == 0 else ",") + json.dumps(name) + ":"))
        parts.append(_json_values(column))
    if not parts:
        return b"{}\n" * batch.num_rows
    parts.append(text("}\n"))
    lines = pc.binary_join_element_wise(*parts, text(""))
    lines = pa.concat_arrays([lines]) if isinstance(lines, pa.ChunkedArray) else lines
    # The values buffer of a string array without nulls is the lines one after another.
    _, offsets, values = lines.buffers()
    start, end = (
        int.from_bytes(offsets[8 * i : 8 * i + 8], "little", signed=True)
        for i in (lines.offset, lines.offset + len(lines))
    )
    return values.to_pybytes()[start:end]


def write_output(table, sink: Any, fmt: Format, step: Callable[[int, int], None]) -> None:
    """Writes `table` as `fmt` to `sink` (a path or a writable file object), batch by batch."""
    import pyarrow as pa

    if isinstance(sink, str):
        out = pa.OSFile(sink, "wb")
    else:
        out = pa.PythonFile(sink, mode="w")
    with out:
        if fmt.compression is not None:
            stream = pa.CompressedOutputStream(out, fmt.compression)
        else:
            stream = out
        try:
            _write(table, stream, fmt, step)
        finally:
            if stream is not out:
                stream.close()


def _write(table, out: Any, fmt: Format, step: Callable[[int, int], None]) -> None:
    import pyarrow as pa

    if fmt.kind != "ipc":
        # Parquet, CSV and JSON writers take no string views or run-end-encoded columns.
        from veskcompress.io._files import plain_table

        table = plain_table(table)

    if fmt.kind == "parquet":
        import pyarrow.parquet as pq

        chunk = _PARQUET_ROW_GROUP
        n = max(1, -(-table.num_rows // chunk))
        with pq.ParquetWriter(out, table.schema, compression="zstd") as w:
            if table.num_rows == 0:
                w.write_table(table)
            for i in range(0, table.num_rows, chunk):
                w.write_table(table.slice(i, chunk), row_group_size=chunk)
                step(i // chunk + 1, n)
        return
    batches = table.to_batches(max_chunksize=_IPC_BATCH)
    if fmt.kind == "ipc":
        # .arrow and .feather as write_feather writes them (lz4); .ipc and the stream uncompressed,
        # which every IPC reader takes.
        compression = "lz4" if fmt.base in ("arrow", "feather") else None
        options = pa.ipc.IpcWriteOptions(compression=compression)
        opener = pa.ipc.new_stream if fmt.base == "arrows" else pa.ipc.new_file
        with opener(out, table.schema, options=options) as w:
            for i, batch in enumerate(batches):
                w.write_batch(batch)
                step(i + 1, len(batches))
        return
    if fmt.kind == "csv":
        import pyarrow.csv as csv

        # pyarrow's CSV writer with its defaults: a header, strings quoted, decimals with their scale.
        options = csv.WriteOptions(delimiter="\t" if fmt.base == "tsv" else ",")
        with csv.CSVWriter(out, table.schema, write_options=options) as w:
            for i, batch in enumerate(batches):
                w.write_batch(batch)
                step(i + 1, len(batches))
        return
    for i, batch in enumerate(batches):
        out.write(_json_lines(batch))
        step(i + 1, len(batches))
