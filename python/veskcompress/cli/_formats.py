"""Tables in and out of the formats the tool converts between: Parquet, Arrow IPC, CSV."""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from typing import Any

from veskcompress.cli._errors import CliError, about, one_line

# Extension -> reader kind. Compressed CSV (".csv.gz" ...) is decompressed by pyarrow itself.
CSV_SUFFIXES = (".csv", ".csv.gz", ".csv.bz2", ".csv.zst", ".csv.lz4", ".tsv", ".tsv.gz")
IPC_SUFFIXES = (".arrow", ".feather", ".ipc")
PARQUET_SUFFIXES = (".parquet", ".pq")
OUTPUT_SUFFIXES = (".parquet", ".pq", ".arrow", ".feather", ".ipc", ".csv")
INPUT_KINDS = ".parquet, .arrow, .feather, .ipc or .csv"


def has_suffix(path: str, suffixes: Sequence[str]) -> bool:
    return path.lower().endswith(tuple(suffixes))


def input_kind(path: str) -> str:
    if has_suffix(path, PARQUET_SUFFIXES):
        return "parquet"
    if has_suffix(path, IPC_SUFFIXES):
        return "ipc"
    if has_suffix(path, CSV_SUFFIXES):
        return "csv"
    if path.lower().endswith(".vesk"):
        raise CliError(f"input is already a .vesk file: {path} (vesk decompress turns it into another format)")
    raise CliError(f"unknown input format: {path} (use {INPUT_KINDS})")


def read_input_schema(path: str):
    """The schema of an input without reading its rows, or None where only the rows tell (CSV)."""
    import pyarrow as pa

    kind = input_kind(path)
    with about(path, "cannot read"):
        if kind == "parquet":
            import pyarrow.parquet as pq

            return pq.read_schema(path)
        if kind == "ipc":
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


class _CountingFile:
    """A read-only file object that reports how far it has been read."""

    def __init__(self, path: str, on_read: Callable[[int], None]):
        self._f = open(path, "rb")
        self._on_read = on_read
        self.closed = False

    def read(self, n: int = -1) -> bytes:
        data = self._f.read(n)
        self._on_read(self._f.tell())
        return data

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def close(self) -> None:
        self._f.close()
        self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def read_input(path: str, step: Callable[[float, str], None], like=None):
    """Reads one input file as a table, calling step(fraction done, label) after every batch.

    CSV states no types: with `like` (the schema of an earlier input) its columns are read as
    that schema's types, and by inference where they do not convert.
    """
    import pyarrow as pa

    kind = input_kind(path)
    name = os.path.basename(path)
    with about(path, "cannot read"):
        if kind == "parquet":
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
        if kind == "ipc":
            with pa.memory_map(path) as source:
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
                    stream = None
                if stream is not None:
                    size = max(os.path.getsize(path), 1)
                    batches = []
                    for batch in stream:
                        batches.append(batch)
                        step(source.tell() / size, f"reading {name}: batch {len(batches)}")
                    return pa.Table.from_batches(batches, schema=stream.schema)
            import pyarrow.feather as feather  # Feather version 1

            table = feather.read_table(path)
            step(1.0, f"read {name}")
            return table
        import pyarrow.csv as csv

        size = max(os.path.getsize(path), 1)
        delimiter = "\t" if ".tsv" in path.lower() else ","
        compression = next(
            (
                c
                for c in ("gzip", "bz2", "zstd", "lz4")
                if path.lower().endswith({"gzip": ".gz", "bz2": ".bz2", "zstd": ".zst", "lz4": ".lz4"}[c])
            ),
            None,
        )

        def read_csv(types):
            with _CountingFile(path, lambda pos: step(min(pos / size, 1.0), f"reading {name}")) as raw:
                stream = pa.PythonFile(raw, mode="r")
                if compression:
                    stream = pa.CompressedInputStream(stream, compression)
                return csv.read_csv(
                    stream,
                    parse_options=csv.ParseOptions(delimiter=delimiter),
                    convert_options=csv.ConvertOptions(column_types=types or None),
                )

        types = {f.name: f.type for f in like} if like is not None else None
        if types:
            try:
                return read_csv(types)
            except pa.ArrowInvalid:
                pass  # the comparison of schemas names the column that differs
        return read_csv(None)


def _types_text(schema) -> str:
    return ", ".join(f"{f.name} {f.type}" for f in schema)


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
                f"inputs do not share a schema: {path} {_schema_difference(first, schema)} compared with "
                f"{first_path} (use --union to combine them, missing columns as nulls)"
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


# ---------------------------------------------------------------------------------------------
# Table output
# ---------------------------------------------------------------------------------------------

_PARQUET_ROW_GROUP = 1 << 20  # pyarrow's own default row group size
_IPC_BATCH = 1 << 16  # as write_feather's chunks


def write_output(table, path: str, named: str | None, step: Callable[[int, int], None]) -> None:
    """Writes `table` in the format that the name `named` (default: path) asks for, batch by batch."""
    import pyarrow as pa

    lower = (named or path).lower()
    if lower.endswith((".parquet", ".pq")):
        import pyarrow.parquet as pq

        chunk = _PARQUET_ROW_GROUP
        n = max(1, -(-table.num_rows // chunk))
        with pq.ParquetWriter(path, table.schema, compression="zstd") as w:
            if table.num_rows == 0:
                w.write_table(table)
            for i in range(0, table.num_rows, chunk):
                w.write_table(table.slice(i, chunk), row_group_size=chunk)
                step(i // chunk + 1, n)
    elif lower.endswith((".arrow", ".feather", ".ipc")):
        compression = None if lower.endswith(".ipc") else "lz4"
        batches = table.to_batches(max_chunksize=_IPC_BATCH)
        options = pa.ipc.IpcWriteOptions(compression=compression)
        with pa.OSFile(path, "wb") as sink, pa.ipc.new_file(sink, table.schema, options=options) as w:
            for i, batch in enumerate(batches):
                w.write_batch(batch)
                step(i + 1, len(batches))
    elif lower.endswith(".csv"):
        import pyarrow.csv as csv

        batches = table.to_batches(max_chunksize=_IPC_BATCH)
        with csv.CSVWriter(path, table.schema) as w:
            for i, batch in enumerate(batches):
                w.write_batch(batch)
                step(i + 1, len(batches))
    else:  # checked before any work starts
        raise CliError(f"unknown output format: {path}")
