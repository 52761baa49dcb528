"""The ``vesk`` command-line tool: compress tables into .vesk files, read them back, look inside.

    vesk compress INPUT [INPUT ...] OUTPUT.vesk [--profile P] [--strategy S] [--union]
    vesk decompress INPUT.vesk OUTPUT.(parquet|arrow|feather|ipc|csv) [--columns a,b] [--where EXPR]
    vesk inspect FILE.vesk [--blocks]
    vesk schema FILE.vesk
    vesk table history|compact|vacuum|restore ROOT   (see cli_tables)

Every failure ends in one line on stderr ("vesk: error: ...") naming the file it concerns, and a
non-zero exit code (2 for a usage error, 1 for a failure while working); an output file is
written under a temporary name in its directory and renamed into place only when it is complete.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import stat
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any

PROG = "vesk"
STRATEGIES = ("auto", "rle", "delta", "dict", "bitslab", "lz4")
PROFILES = ("speed", "balanced", "archive", "brotli")
DEFAULT_PROFILE = "balanced"

# Extension -> reader kind. Compressed CSV (".csv.gz" ...) is decompressed by pyarrow itself.
_CSV_SUFFIXES = (".csv", ".csv.gz", ".csv.bz2", ".csv.zst", ".csv.lz4", ".tsv", ".tsv.gz")
_IPC_SUFFIXES = (".arrow", ".feather", ".ipc")
_PARQUET_SUFFIXES = (".parquet", ".pq")
_OUTPUT_SUFFIXES = (".parquet", ".pq", ".arrow", ".feather", ".ipc", ".csv")
_INPUT_KINDS = ".parquet, .arrow, .feather, .ipc or .csv"


class CliError(Exception):
    """A failure reported to the user as one line; never shown with a traceback.

    Exit code 2 means the command was wrong (a usage error, a missing input); 1 means the work
    itself failed (a damaged file, a full disk).
    """

    def __init__(self, message: str, code: int = 2):
        super().__init__(message)
        self.code = code


def _one_line(e: BaseException) -> str:
    text = str(e).strip() or type(e).__name__
    return " ".join(text.split())


def _os_reason(e: OSError) -> str:
    return (e.strerror or _one_line(e)).rstrip(".").lower() if isinstance(e, OSError) else _one_line(e)


@contextlib.contextmanager
def about(path: str, doing: str = "") -> Iterator[None]:
    """Turns a failure of work on `path` into one line that names the path."""
    import pyarrow as pa

    try:
        yield
    except CliError:
        raise
    except OSError as e:
        raise CliError(f"{doing + ' ' if doing else ''}{path}: {_os_reason(e)}", 1) from None
    except (RuntimeError, ValueError, pa.ArrowException) as e:
        message = _one_line(e)
        if path not in message:
            message = f"{doing + ' ' if doing else ''}{path}: {message}"
        raise CliError(message, 1) from None


# ---------------------------------------------------------------------------------------------
# Progress bar
# ---------------------------------------------------------------------------------------------


class Progress:
    """A one-line bar on stderr with the elapsed time; silent unless enabled.

    `update(done, label)` moves it; a ticker thread redraws the clock once a second, so a long
    single step (a whole table compressing) still shows that work goes on.
    """

    def __init__(self, total: int, enabled: bool, width: int = 28, percent: bool = False):
        self.total, self.enabled, self.width, self.percent = max(total, 1), enabled, width, percent
        self.start = time.monotonic()
        self._last_len = 0
        self._state = (0, "")
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._ticker: threading.Thread | None = None
        if enabled:
            self._ticker = threading.Thread(target=self._tick, name="vesk-progress", daemon=True)
            self._ticker.start()

    def _tick(self) -> None:
        while not self._stop.wait(1.0):
            self._draw()

    def _draw(self) -> None:
        with self._lock:
            if self._stop.is_set() and self._last_len == 0:
                return
            done, label = self._state
            filled = int(self.width * min(done, self.total) / self.total)
            bar = "#" * filled + "-" * (self.width - filled)
            elapsed = time.monotonic() - self.start
            count = f"{100 * min(done, self.total) // self.total:3d}%" if self.percent else f"{done}/{self.total}"
            # One line that never wraps: a wrapped line cannot be redrawn in place.
            columns = shutil.get_terminal_size((100, 24)).columns
            line = f"[{bar}] {count} {elapsed:5.1f}s {label}"[: max(columns - 1, 20)]
            pad = " " * max(0, self._last_len - len(line))
            sys.stderr.write("\r" + line + pad)
            sys.stderr.flush()
            self._last_len = len(line)

    def update(self, done: int, label: str) -> None:
        if not self.enabled:
            return
        self._state = (done, label)
        self._draw()

    def close(self) -> None:
        if not self.enabled:
            return
        self._stop.set()
        if self._ticker is not None:
            self._ticker.join()
        with self._lock:
            if self._last_len:
                sys.stderr.write("\r" + " " * self._last_len + "\r")
                sys.stderr.flush()
                self._last_len = 0


def _show_progress(args) -> bool:
    return bool(getattr(args, "progress", False)) or (sys.stderr.isatty() and not getattr(args, "quiet", False))


# ---------------------------------------------------------------------------------------------
# Paths and atomic output
# ---------------------------------------------------------------------------------------------


def check_input(path: str) -> None:
    """Refuses an input path that is missing, a directory or not a regular file."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise CliError(f"no such file: {path}") from None
    except OSError as e:
        raise CliError(f"cannot read {path}: {_os_reason(e)}") from None
    if stat.S_ISDIR(st.st_mode):
        raise CliError(f"input is a directory: {path}")
    if not stat.S_ISREG(st.st_mode):
        # A FIFO or a device would block the reader or never end.
        raise CliError(f"input is not a regular file: {path}")
    if not os.access(path, os.R_OK):
        raise CliError(f"cannot read {path}: permission denied")


def check_output(path: str, force: bool) -> None:
    """Refuses an output path up front, before any slow work."""
    if os.path.isdir(path):
        raise CliError(f"output is a directory: {path}")
    if os.path.exists(path) and not force:
        raise CliError(f"output file exists: {path} (use --force to overwrite)")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CliError(f"output directory does not exist: {directory}")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise CliError(f"cannot write {path}: permission denied in {directory}")


def _new_file_mode(path: str) -> int:
    """The mode an ordinary new file gets (0666 less the umask), or the replaced file's mode."""
    with contextlib.suppress(OSError):
        return stat.S_IMODE(os.stat(path).st_mode)
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def write_atomically(path: str, writer: Callable[[str], None], force: bool) -> None:
    """Runs writer(tmp) on a temporary file beside path, then renames it into place."""
    check_output(path, force)
    directory = os.path.dirname(os.path.abspath(path))
    with about(path, "cannot write"):
        fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
        os.close(fd)
    try:
        with about(path, "cannot write"):
            writer(tmp)
            # mkstemp creates the file private to its owner; the result is an ordinary file.
            os.chmod(tmp, _new_file_mode(path))
            os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def _has_suffix(path: str, suffixes: Sequence[str]) -> bool:
    return path.lower().endswith(tuple(suffixes))


# ---------------------------------------------------------------------------------------------
# Table input, batch by batch
# ---------------------------------------------------------------------------------------------


def input_kind(path: str) -> str:
    if _has_suffix(path, _PARQUET_SUFFIXES):
        return "parquet"
    if _has_suffix(path, _IPC_SUFFIXES):
        return "ipc"
    if _has_suffix(path, _CSV_SUFFIXES):
        return "csv"
    if path.lower().endswith(".vesk"):
        raise CliError(f"input is already a .vesk file: {path} (vesk decompress turns it into another format)")
    raise CliError(f"unknown input format: {path} (use {_INPUT_KINDS})")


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
            raise CliError(f"--union: the inputs' columns cannot be unified: {_one_line(e)}", 1) from None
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


# ---------------------------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------------------------


def _human(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{int(n)} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return str(n)


def cmd_compress(args) -> int:
    import veskcompress.io as vio

    inputs, output = list(args.inputs), args.output
    if not output.lower().endswith(".vesk"):
        hint = (
            f" (the last name is the output; did you mean {output}.vesk?)"
            if not _has_suffix(output, _OUTPUT_SUFFIXES + _CSV_SUFFIXES)
            else ""
        )
        raise CliError(f"output must end in .vesk: {output}{hint}")
    for p in inputs:
        check_input(p)
        input_kind(p)
        if os.path.abspath(p) == os.path.abspath(output):
            raise CliError(f"input and output are the same file: {p}")
    check_output(output, args.force)

    # Schemas that the files state up front are compared before any row is read.
    if not args.union:
        known = [(p, s) for p, s in ((p, read_input_schema(p)) for p in inputs) if s is not None]
        if known:
            check_same_columns(known)

    sizes = [os.path.getsize(p) for p in inputs]
    total = sum(sizes) or 1
    # Reading and compressing take about as long as each other: half of the bar each.
    bar = Progress(1000, _show_progress(args), percent=True)
    start = time.perf_counter()
    try:
        tables = []
        done_before = 0
        for p, size in zip(inputs, sizes):

            def step(fraction: float, label: str, base=done_before, size=size) -> None:
                bar.update(int(500 * (base + fraction * size) / total), label)

            like = tables[0].schema if tables and not args.union else None
            tables.append(read_input(p, step, like))
            done_before += size
        table = combine_inputs(inputs, tables, args.union)
        del tables
        if table.num_columns == 0:
            raise CliError(f"nothing to compress: {inputs[0]} has no columns", 1)
        bar.update(
            500,
            f"compressing {_rows(table.num_rows)} x {_count(table.num_columns, 'column')} ({args.profile}, "
            f"{args.selection} selection)",
        )
        raw = table.nbytes
        replaced = _new_file_mode(output) if os.path.exists(output) else None
        with about(output, "cannot write"):
            vio.write_table(
                table,
                output,
                profile=args.profile,
                strategy=None if args.strategy == "auto" else args.strategy,
                selection=args.selection,
            )
            if replaced is not None:
                os.chmod(output, replaced)  # --force keeps the mode the user gave the file
            written = os.path.getsize(output)
        bar.update(1000, "done")
    finally:
        bar.close()
    elapsed = time.perf_counter() - start
    if not args.quiet:
        files = f"{len(inputs)} file" + ("s" if len(inputs) > 1 else "")
        print(
            f"{output}: {_rows(table.num_rows)}, {_count(table.num_columns, 'column')}, {_human(written)} in {elapsed:.1f} s"
        )
        print(
            f"  {written / total:.2f}x the size of the input ({_human(total)} in {files}); "
            f"{raw / max(written, 1):.2f}x smaller than in memory ({_human(raw)})"
        )
    return 0


def _parse_columns(text: str | None) -> list[str] | None:
    if text is None:
        return None
    columns = list(dict.fromkeys(c.strip() for c in text.split(",") if c.strip()))
    if not columns:
        raise CliError("--columns: no column names given")
    return columns


def _column_groups(names: list[str], groups: int = 8) -> list[list[str]]:
    """Columns in up to `groups` runs of neighbours, decoded one run per step."""
    if not names:
        return [[]]
    size = max(1, -(-len(names) // groups))
    return [names[i : i + size] for i in range(0, len(names), size)]


def _count(n: int, word: str) -> str:
    return f"{n:,} {word}" + ("" if n == 1 else "s")


def _rows(n: int) -> str:
    return _count(n, "row")


class _OpenFile:
    """A .vesk file opened through the file layer: its source, footer facts and schema."""

    def __init__(self, path: str):
        from veskcompress.io import _files, _footer, _sources

        self.path = path
        with about(path, "cannot read"):
            self.source = _sources.open_source(path)
            self.facts = _footer.read_facts(self.source)
            self.schema = _files.file_schema(self.source, self.facts)

    def decode(self, names: list[str]):
        from veskcompress.io import _files

        with about(self.path, "cannot read"):
            return _files.decode(self.source, self.facts, names)


def cmd_decompress(args) -> int:
    from veskcompress.cli_where import WhereError, compile_where

    check_input(args.input)
    if not _has_suffix(args.output, _OUTPUT_SUFFIXES):
        raise CliError(f"unknown output format: {args.output} (use .parquet, .arrow, .feather, .ipc or .csv)")
    if os.path.abspath(args.input) == os.path.abspath(args.output):
        raise CliError(f"input and output are the same file: {args.input}")
    check_output(args.output, args.force)
    columns = _parse_columns(args.columns)

    # Everything about the request is checked against the footer before any block is decoded.
    f = _OpenFile(args.input)
    schema = f.schema
    if columns is not None:
        missing = [c for c in columns if c not in schema.names]
        if missing:
            raise CliError(f"--columns: no column named '{missing[0]}' (columns: {', '.join(schema.names)})")
    where = None
    if args.where is not None:
        try:
            where = compile_where(args.where, schema)
        except WhereError as e:
            raise CliError(f"--where: {e}") from None
    wanted = columns if columns is not None else list(schema.names)

    bar = Progress(1, _show_progress(args))
    try:
        table = read_selected(f, wanted, where, bar)

        def step(i: int, n: int) -> None:
            bar.total = n
            bar.update(i, f"writing {os.path.basename(args.output)}: {_rows(table.num_rows)}")

        write_atomically(args.output, lambda tmp: write_output(table, tmp, args.output, step), args.force)
    finally:
        bar.close()
    if not args.quiet:
        total = f.facts.num_rows
        of = f" of {total:,}" if where is not None and total is not None else ""
        print(
            f"{args.output}: {table.num_rows:,}{of} row{'' if table.num_rows == 1 and not of else 's'}, "
            f"{_count(table.num_columns, 'column')}"
        )
    return 0


def read_selected(f: _OpenFile, wanted: list[str], where, bar: Progress):
    """The rows matching `where` (all without it) of the columns `wanted`, through the file layer.

    The file layer decides what is read: a file whose block bounds rule the filter out is not
    decoded, the filter's columns come first and the rest only when a row matches. Columns are
    decoded in groups here, one step of the bar each.
    """
    import pyarrow as pa

    from veskcompress.io import _files

    schema = f.schema
    first = list(where.columns) if where is not None else []
    rest = [c for c in wanted if c not in first]
    bar.total = len(_column_groups(first) if first else []) + len(_column_groups(rest) if rest else [])
    done = [0]

    def read(names: list[str]):
        fields, arrays = {}, {}
        for group in _column_groups(names):
            bar.update(done[0], f"decoding {', '.join(group)}")
            part = f.decode(group)
            done[0] += 1
            bar.update(done[0], f"decoded {', '.join(group)}")
            for field in part.schema:
                fields[field.name], arrays[field.name] = field, part.column(field.name)
        if not names or not fields:
            return part
        return pa.table(
            [arrays[n] for n in names], schema=pa.schema([fields[n] for n in names], metadata=schema.metadata)
        )

    if where is None:
        return read(wanted)
    with about(f.path, "cannot filter"):
        return _files.pruned_read(read, f.facts, schema, wanted, first, where.expression)


def _schema_tree(schema) -> list[str]:
    import pyarrow as pa

    lines: list[str] = []

    def walk(field, depth):
        t = field.type
        if pa.types.is_struct(t):
            lines.append(f"{'  ' * depth}{field.name}: struct")
            for i in range(t.num_fields):
                walk(t.field(i), depth + 1)
        elif pa.types.is_list(t) or pa.types.is_large_list(t):
            lines.append(f"{'  ' * depth}{field.name}: list")
            walk(t.value_field, depth + 1)
        elif pa.types.is_map(t):
            lines.append(f"{'  ' * depth}{field.name}: map")
            walk(t.key_field, depth + 1)
            walk(t.item_field, depth + 1)
        else:
            lines.append(f"{'  ' * depth}{field.name}: {t}")

    for field in schema:
        walk(field, 1)
    return lines


def cmd_schema(args) -> int:
    check_input(args.input)
    for line in _schema_tree(_OpenFile(args.input).schema):
        print(line[2:])
    return 0


def cmd_inspect(args) -> int:
    from veskcompress import cli_inspect

    check_input(args.input)
    with about(args.input, "cannot read"):
        report = cli_inspect.inspect_file(args.input, blocks=args.blocks)
    print(report)
    return 0


# ---------------------------------------------------------------------------------------------
# Help texts and the entry point
# ---------------------------------------------------------------------------------------------

PROFILE_HELP = """\
profiles (--profile) trade write time against size; every reader reads every profile. Figures
from bench/results/formats.md, searched selection: nycflights13 flights (50.8 MB in memory) and
TPC-H lineitem at scale 1 (1,013 MB); Parquet with zstd writes them in 5.3 MB and 162 MB.
  speed     numeric blocks stay as their codec wrote them; strings get LZ4. The fastest
            writes (flights: 6.4 MB in 0.17 s; lineitem: 146 MB in 5.4 s).
  balanced  (default) numeric blocks also get LZ4 where that pays: a little smaller at
            about the same speed (flights: 5.7 MB in 0.23 s; lineitem: 143 MB in 6.3 s).
  archive   Zstandard behind numeric blocks, Zstandard and trained dictionaries for strings:
            the smallest files, slower writes (flights: 4.9 MB in 0.37 s; lineitem: 121 MB in
            9.1 s). For data written once and kept.
  brotli    numeric blocks as archive, strings with Brotli: as small as archive on mixed
            tables, about twice its write time; for text-heavy data.
Reads take about the same time under every profile (lineitem: 2.8 to 2.9 s; Parquet: 6.7 s).
"""

SELECTION_HELP = """\
selection (--selection):
  searched  (default) sizes the candidate codecs and string layouts of every block on samples
            and keeps the smallest (lineitem, archive: 121 MB in 9.1 s).
  specified the fixed rules of Python's veskcompress.compress, byte for byte the same file;
            faster to decide, usually larger (lineitem, archive: 143 MB in 15.0 s).
"""

STRATEGY_HELP = """\
strategies (--strategy) choose how numeric columns are encoded; strings always pick their own
layout (dictionary, front coding, FSST or plain, behind the profile's compressor):
  auto      (default) each run of up to 65,536 rows gets the codec that suits it, chosen
            from samples of 1,024 rows; floats are first tried as ALP (decimal floats stored
            as integers). Almost always the right choice.
  rle       run-length: (value, count) pairs. Constant or sorted low-cardinality columns.
  delta     delta of deltas: regular steps such as sequence numbers and timestamps.
  dict      a dictionary of the distinct values plus small indexes: few distinct values.
  bitslab   frame of reference: a base plus a fixed bit width per value, outliers kept apart.
            Values in a narrow range.
  lz4       LZ4 over the raw values; only when forced. For data the others do not suit.
"""

COMPRESS_EXAMPLES = """\
examples:
  vesk compress lineitem.parquet lineitem.vesk
  vesk compress part-*.csv all.vesk --profile archive
  vesk compress jan.parquet feb.parquet q1.vesk --union     # columns differ: fill with nulls
"""

WHERE_HELP = """\
--where keeps the rows for which a condition holds (exactly; blocks whose stored minimum and
maximum rule the condition out are skipped first). The condition is checked against the
file's schema before anything is decoded:
  comparisons   col = 5, col == 5, col != 5 (or <>), <, <=, >, >=
  ranges, sets  col between 10 and 20, col not between ..., col in (1, 2, 3), col not in (...)
  nulls         col is null, col is not null
  logic         and, or, not, parentheses; a Boolean column alone means "is true"
  values        integers and decimals (exact: qty > 2.5 keeps 3 and up), floats (1e-3, inf,
                nan), 'text' in single quotes ('' for a quote), true/false, dates and times
                as ISO text: 1998-09-01, 2024-03-01T12:30:00.250, 2024-03-01T12:30+01:00
                (a time without an offset is UTC), times of day 12:30:05
  names         letters, digits, _ and dots (struct fields: address.city); anything else
                in double quotes or backticks: "order date" > 2024-01-01
  a comparison with a null value is null: the row is left out, also under not.
"""

DECOMPRESS_EXAMPLES = """\
examples:
  vesk decompress lineitem.vesk returns.parquet --where "l_returnflag = 'R'"
  vesk decompress lineitem.vesk late.csv --columns l_orderkey,l_shipdate \\
       --where "l_shipdate > 1998-09-01 and l_quantity between 10 and 20.5"
  vesk decompress orders.vesk big.arrow --where "o_totalprice > 100000.5 or o_orderpriority in ('1-URGENT', '2-HIGH')"
"""

MAIN_DESCRIPTION = """\
Compress Arrow tables (Parquet, Arrow IPC/Feather, CSV) into .vesk files and read them back.

A .vesk file holds one table: every column is cut into blocks of up to 65,536 rows, each block
stored by the codec that suits its values, and a footer at the end records every block's place
and its minimum and maximum. Readers use the footer to read only the columns they need and to
skip blocks that cannot match a filter.
"""

MAIN_EPILOG = """\
examples:
  vesk compress lineitem.parquet lineitem.vesk --profile archive
  vesk inspect lineitem.vesk
  vesk decompress lineitem.vesk 1998.parquet --where "l_shipdate >= 1998-01-01"

run "vesk COMMAND --help" for a command's options, profiles, strategies and the --where syntax.
exit codes: 0 done, 1 the work failed (a damaged file, a full disk), 2 the command was wrong.
"""


def _para(text: str) -> str:
    """A paragraph wrapped to the help's width (the raw formatter keeps line breaks as written)."""
    import textwrap

    return textwrap.fill(text, 96)


class _ArgumentParser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, not the usage block
        raise CliError(message)


class _Formatter(argparse.RawDescriptionHelpFormatter):
    def __init__(self, prog: str):
        super().__init__(prog, max_help_position=28, width=100)


def build_parser() -> argparse.ArgumentParser:
    import veskcompress as vc

    p = _ArgumentParser(prog=PROG, description=MAIN_DESCRIPTION, epilog=MAIN_EPILOG, formatter_class=_Formatter)
    p.add_argument("--version", action="version", version=f"{PROG} {vc.__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_ArgumentParser)

    c = sub.add_parser(
        "compress",
        help="compress Parquet, Arrow IPC/Feather or CSV files into one .vesk file",
        description=_para(
            "Compress one or more input files into one .vesk file. Several inputs are "
            "concatenated in the order given and must have the same columns and types "
            "(or use --union)."
        ),
        epilog="\n".join((PROFILE_HELP, SELECTION_HELP, STRATEGY_HELP, COMPRESS_EXAMPLES)),
        formatter_class=_Formatter,
    )
    c.add_argument("inputs", nargs="+", metavar="INPUT", help=f"input files ({_INPUT_KINDS}; .csv.gz and friends too)")
    c.add_argument("output", metavar="OUTPUT.vesk", help="the file to write")
    c.add_argument(
        "--profile", choices=PROFILES, default=DEFAULT_PROFILE, help="write profile, see below (default: balanced)"
    )
    c.add_argument(
        "--selection",
        choices=("searched", "specified"),
        default="searched",
        help="how codecs and layouts are chosen, see below (default: searched)",
    )
    c.add_argument("--strategy", choices=STRATEGIES, default="auto", help="numeric codec, see below (default: auto)")
    c.add_argument(
        "--union",
        action="store_true",
        help="combine inputs whose columns differ: all columns of all inputs, missing ones as nulls, "
        "types widened where needed",
    )
    c.add_argument("--progress", action="store_true", help="show progress even when stderr is not a terminal")
    c.add_argument("-f", "--force", action="store_true", help="overwrite an existing output file")
    c.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    c.set_defaults(func=cmd_compress)

    d = sub.add_parser(
        "decompress",
        help="write a .vesk file (or the rows and columns you pick) as Parquet, Arrow IPC/Feather or CSV",
        description=_para(
            "Write the table of a .vesk file as Parquet (zstd), Arrow IPC/Feather (.arrow and "
            ".feather with lz4, .ipc uncompressed) or CSV, optionally only some columns and rows."
        ),
        epilog=WHERE_HELP + "\n" + DECOMPRESS_EXAMPLES,
        formatter_class=_Formatter,
    )
    d.add_argument("input", metavar="INPUT.vesk")
    d.add_argument("output", metavar="OUTPUT", help="OUTPUT.parquet, .arrow, .feather, .ipc or .csv")
    d.add_argument("--columns", metavar="a,b", help="only these columns, in this order (comma separated)")
    d.add_argument("--where", metavar="EXPR", help="only the rows for which EXPR holds (syntax below)")
    d.add_argument("--progress", action="store_true", help="show progress even when stderr is not a terminal")
    d.add_argument("-f", "--force", action="store_true", help="overwrite an existing output file")
    d.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    d.set_defaults(func=cmd_decompress)

    i = sub.add_parser(
        "inspect",
        help="rows, columns, codecs, sizes and value ranges of a .vesk file (from its footer)",
        description=_para(
            "Summarise a .vesk file from its footer, without decoding any data: one line per "
            "column with its type, rows, blocks, the encodings its blocks use, its stored bytes, "
            "the compression ratio (fixed-width columns) and its smallest and largest value."
        ),
        formatter_class=_Formatter,
    )
    i.add_argument("input", metavar="FILE.vesk")
    i.add_argument(
        "--blocks", action="store_true", help="also list every block: column, encoding, rows, bytes, min, max"
    )
    i.set_defaults(func=cmd_inspect)

    s = sub.add_parser("schema", help="print the columns and types of a .vesk file", formatter_class=_Formatter)
    s.add_argument("input", metavar="FILE.vesk")
    s.set_defaults(func=cmd_schema)

    from veskcompress import cli_tables

    cli_tables.register(sub, _ArgumentParser)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        if args.command is None:
            raise CliError("a command is required: compress, decompress, inspect, schema or table (see vesk --help)")
        return args.func(args)
    except CliError as e:
        _report(str(e))
        return e.code
    except NotImplementedError as e:
        _report(f"not available in this build: {_one_line(e)}")
        return 1
    except KeyboardInterrupt:
        _report("interrupted")
        return 130
    except BrokenPipeError:
        # The reader went away (vesk inspect ... | head): stop quietly, as other tools do.
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 141
    except SystemExit as e:  # --help and --version end here
        return e.code if isinstance(e.code, int) else 0
    except (RuntimeError, OSError, ValueError, TypeError, MemoryError) as e:
        _report(_one_line(e))
        return 1
    except Exception as e:  # an Arrow or other library error: still one line
        _report(f"{type(e).__name__}: {_one_line(e)}")
        return 1


def _report(message: str) -> None:
    try:
        sys.stderr.write(f"{PROG}: error: {message}\n")
        sys.stderr.flush()
    except Exception:
        pass


if __name__ == "__main__":
    sys.exit(main())
