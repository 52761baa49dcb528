"""Many containers as one table: directories, globs, file lists and versioned tables.

A dataset reads every file's footer once, when it is opened: the schemas are checked (and
unified where that loses nothing), and the block bounds are kept so that a filter can skip whole
files before anything is decoded. Reading then decodes one file at a time (a small read-ahead
overlaps decoding with the caller's work), so memory stays bounded by a few files.
"""

from __future__ import annotations

import collections
import concurrent.futures
import glob as globlib
import itertools
import os
import re
import shutil
import urllib.parse
import uuid
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any, NamedTuple

import pyarrow as pa
import pyarrow.compute as pc

from veskcompress import tables as _tables
from veskcompress.io import _filters, _footer, _sources
from veskcompress.io._files import (
    _rows_only,
    as_reader,
    check_columns,
    compress_table,
    decode,
    filter_table,
    filtered_read,
    select_rows,
)
from veskcompress.io._footer import FileFacts
from veskcompress.io._sources import Source

__all__ = ["Dataset", "dataset", "write_dataset", "unify_schemas"]

_NULL_PARTITION = "__HIVE_DEFAULT_PARTITION__"
_SUFFIX = ".vesk"
_GLOB_CHARS = re.compile(r"[*?\[]")


# --- Finding files ----------------------------------------------------------------------------


def _natural_key(path: str) -> list[Any]:
    # part-2 before part-10: files written in sequence read back in sequence.
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", path)]


def _ignored(name: str, prefixes: tuple[str, ...]) -> bool:
    return name.startswith(prefixes)


@dataclass
class _Located:
    sources: list[Source]
    # Each file's path below the directory its partition directories start from ("" if none).
    relative: list[str]


def _relative_parts(path: str, base: str | None) -> str:
    if base is None:
        return ""
    base = base.rstrip("/")
    return path[len(base) :].lstrip("/") if path.startswith(base + "/") else ""


def _locate_local(path: str, prefixes: tuple[str, ...]) -> _Located:
    if _GLOB_CHARS.search(path) and not os.path.exists(path):
        matches = sorted((p for p in globlib.glob(path, recursive=True) if os.path.isfile(p)), key=_natural_key)
        base = os.path.dirname(_GLOB_CHARS.split(path, 1)[0]) or "."
        return _Located([_sources.LocalFile(p) for p in matches], [_relative_parts(p, base) for p in matches])
    if os.path.isdir(path):
        found = []
        for root, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if not _ignored(d, prefixes))
            found.extend(os.path.join(root, f) for f in files if f.endswith(_SUFFIX) and not _ignored(f, prefixes))
        found.sort(key=_natural_key)
        return _Located([_sources.LocalFile(p) for p in found], [_relative_parts(p, path) for p in found])
    if not os.path.exists(path):
        raise FileNotFoundError(f"no such file or directory: {path}")
    return _Located([_sources.LocalFile(path)], [""])


def _locate_fs(fs: Any, path: str, prefixes: tuple[str, ...]) -> _Located:
    def keep(p: str) -> bool:
        return not any(_ignored(part, prefixes) for part in p.split("/"))

    if _GLOB_CHARS.search(path) and not fs.exists(path):
        matches = sorted((p for p in fs.glob(path) if fs.isfile(p)), key=_natural_key)
        base = os.path.dirname(_GLOB_CHARS.split(path, 1)[0])
        return _Located([_sources.FsspecFile(fs, p) for p in matches], [_relative_parts(p, base) for p in matches])
    if fs.isdir(path):
        base = path.rstrip("/")
        found = sorted(
            (p for p in fs.find(path) if p.endswith(_SUFFIX) and keep(_relative_parts(p, base))), key=_natural_key
        )
        return _Located([_sources.FsspecFile(fs, p) for p in found], [_relative_parts(p, base) for p in found])
    if not fs.exists(path):
        raise FileNotFoundError(f"no such file or directory: {path}")
    return _Located([_sources.FsspecFile(fs, path)], [""])


def _locate(source: Any, filesystem: Any, prefixes: tuple[str, ...]) -> _Located:
    if isinstance(source, (list, tuple)):
        srcs = [_sources.open_source(s, filesystem) for s in source]
        return _Located(srcs, [""] * len(srcs))
    path = os.fsdecode(os.fspath(source))
    if filesystem is not None:
        if _sources.is_local_fs(filesystem):
            return _locate_local(path, prefixes)
        return _locate_fs(filesystem, path, prefixes)
    if _sources.is_url(path):
        fs, p = _sources.url_filesystem(path)
        return _locate_local(p, prefixes) if _sources.is_local_fs(fs) else _locate_fs(fs, p, prefixes)
    return _locate_local(path, prefixes)


# --- Partitions -------------------------------------------------------------------------------


def _hive_values(relative: str) -> dict[str, str | None]:
    out: dict[str, str | None] = {}
    for part in relative.split("/")[:-1]:
        if "=" in part:
            key, _, value = part.partition("=")
            key = urllib.parse.unquote(key)
            value = urllib.parse.unquote(value)
            out[key] = None if value == _NULL_PARTITION else value
    return out


def _infer_partition_type(values: Iterable[str | None]) -> pa.DataType:
    present = [v for v in values if v is not None]
    if present and all(re.fullmatch(r"-?\d+", v) for v in present):
        if all(-(2**31) <= int(v) < 2**31 for v in present):
            return pa.int32()
        return pa.int64()
    return pa.string()


def _recorded_type(name: str, facts: list[FileFacts]) -> pa.DataType | None:
    """The type write_dataset recorded for a partition column, when every file that records one
    agrees."""
    found = {
        f.partition_types.field(name).type
        for f in facts
        if f.partition_types is not None and f.partition_types.get_field_index(name) >= 0
    }
    return found.pop() if len(found) == 1 else None


def _partition_schema(partitioning: Any, raw: list[dict[str, str | None]], facts: list[FileFacts]) -> pa.Schema:
    keys: list[str] = []
    for values in raw:
        for k in values:
            if k not in keys:
                keys.append(k)
    if partitioning is None:
        return pa.schema([])
    if isinstance(partitioning, pa.Schema):
        return partitioning
    if partitioning == "hive":
        names = keys
    elif isinstance(partitioning, (list, tuple)):
        names = list(partitioning)
    else:
        raise ValueError(
            f"partitioning must be 'hive', a list of names, a pyarrow.Schema or None, not {partitioning!r}"
        )
    return pa.schema(
        [pa.field(k, _recorded_type(k, facts) or _infer_partition_type(v.get(k) for v in raw)) for k in names]
    )


def _partition_scalars(values: dict[str, str | None], schema: pa.Schema) -> dict[str, pa.Scalar]:
    out = {}
    for f in schema:
        text = values.get(f.name)
        try:
            out[f.name] = pa.scalar(None, f.type) if text is None else pa.scalar(text).cast(f.type)
        except pa.ArrowException as e:
            raise ValueError(f"partition value {f.name}={text!r} is not a {f.type}") from e
    return out


def _partition_guarantee(scalars: dict[str, pa.Scalar]) -> pc.Expression | None:
    return _filters.conjunction(
        [pc.field(k).is_null() if not s.is_valid else pc.field(k) == s for k, s in scalars.items()]
    )


# --- Schemas ----------------------------------------------------------------------------------


def _widens(src: pa.DataType, dst: pa.DataType) -> bool:
    """Whether every value of `src` has one exact value in `dst`."""
    if src == dst or pa.types.is_null(src):
        return True
    t = pa.types
    if t.is_integer(src) and t.is_integer(dst):
        if t.is_signed_integer(src) and not t.is_signed_integer(dst):
            return False
        if t.is_signed_integer(dst) and not t.is_signed_integer(src):
            return dst.bit_width > src.bit_width
        return dst.bit_width >= src.bit_width
    if t.is_integer(src) and t.is_floating(dst):
        return src.bit_width <= {16: 8, 32: 16, 64: 32}[dst.bit_width]
    if t.is_floating(src) and t.is_floating(dst):
        return dst.bit_width >= src.bit_width
    if t.is_decimal(src) and t.is_decimal(dst):
        return dst.scale >= src.scale and dst.precision - dst.scale >= src.precision - src.scale
    pairs = {(pa.string(), pa.large_string()), (pa.binary(), pa.large_binary())}
    return (src, dst) in pairs


def _describe(source: str, field: pa.Field) -> str:
    return f"{source} has {field.name}: {field.type}"


def unify_schemas(schemas: list[tuple[str, pa.Schema]]) -> pa.Schema:
    """One schema for files whose schemas differ, or ValueError naming the conflict.

    Columns missing from some files read as nulls there. A column whose type differs between
    files takes the common type only when every file's values widen to it exactly (int32 to
    int64, float32 to float64, decimal(9,2) to decimal(12,2)); anything else is refused rather
    than mixed.
    """
    if not schemas:
        return pa.schema([])
    first = schemas[0][1]
    if all(s.equals(first) for _, s in schemas[1:]):
        return first
    order: list[str] = []
    fields: dict[str, list[tuple[str, pa.Field]]] = {}
    for src, s in schemas:
        for f in s:
            if f.name not in fields:
                order.append(f.name)
                fields[f.name] = []
            fields[f.name].append((src, f))
    out = []
    for name in order:
        seen = fields[name]
        types = [f.type for _, f in seen]
        target = types[0]
        for ty in types[1:]:
            if ty == target:
                continue
            try:
                common = (
                    pa.unify_schemas(
                        [pa.schema([pa.field(name, target)]), pa.schema([pa.field(name, ty)])],
                        promote_options="permissive",
                    )
                    .field(0)
                    .type
                )
            except (pa.ArrowException, TypeError):
                common = None
            if common is None or not all(_widens(x, common) for x in (target, ty)):
                a = next(s for s, f in seen if f.type == target)
                b = next(s for s, f in seen if f.type == ty)
                raise ValueError(
                    f"files have incompatible schemas: {_describe(a, pa.field(name, target))}, "
                    f"{_describe(b, pa.field(name, ty))}"
                )
            target = common
        nullable = any(f.nullable for _, f in seen) or len(seen) < len(schemas)
        metadata = seen[0][1].metadata
        out.append(pa.field(name, target, nullable, metadata))
    return pa.schema(out, metadata=first.metadata)


# --- Reading units ----------------------------------------------------------------------------


@dataclass
class _Fragment:
    source: Source
    facts: FileFacts
    partition: dict[str, pa.Scalar]


def _constant(scalar: pa.Scalar, n: int) -> pa.Array:
    return pa.nulls(n, scalar.type) if not scalar.is_valid else pa.repeat(scalar, n)


def conform(
    table: pa.Table, names: list[str], schema: pa.Schema, partition: dict[str, pa.Scalar], where: str
) -> pa.Table:
    """`table` (a file's columns) as the dataset's columns `names`: partition values added,
    missing columns as nulls, types widened to the dataset's."""
    n = table.num_rows
    if not names:
        return _rows_only(n)
    arrays = []
    for name in names:
        f = schema.field(name)
        if name in partition:
            arrays.append(_constant(partition[name], n))
            continue
        i = table.schema.get_field_index(name)
        if i < 0:
            arrays.append(pa.nulls(n, f.type))
            continue
        col = table.column(i)
        if col.type != f.type:
            try:
                col = col.cast(f.type)
            except pa.ArrowException as e:
                raise ValueError(f"{where}: column {name!r} of type {col.type} does not read as {f.type}: {e}") from e
        arrays.append(col)
    return pa.table(arrays, schema=pa.schema([schema.field(x) for x in names]))


def read_fragment(frag: _Fragment, names: list[str], schema: pa.Schema) -> pa.Table:
    """The dataset columns `names` of one file: decoded, completed and widened."""
    file_cols = [x for x in names if x not in frag.partition and frag.facts.schema.get_field_index(x) >= 0]
    return conform(decode(frag.source, frag.facts, file_cols), names, schema, frag.partition, frag.source.name)


def _ordered_map(fn: Callable[[Any], Any], items: list[Any], ahead: int) -> Iterator[Any]:
    """fn over items, results in order; with ahead > 0, up to `ahead` items are being worked on
    by threads while the caller holds the previous result.

    Decoding runs without the GIL, so files overlap each other and the consumer's work; memory
    holds at most ahead + 1 decoded files.
    """
    if ahead < 1 or len(items) <= 1:
        for item in items:
            yield fn(item)
        return
    with concurrent.futures.ThreadPoolExecutor(max_workers=ahead, thread_name_prefix="vesk-read") as pool:
        it = iter(items)
        pending = collections.deque(pool.submit(fn, item) for item in itertools.islice(it, ahead))
        try:
            while pending:
                result = pending.popleft().result()
                pending.extend(pool.submit(fn, item) for item in itertools.islice(it, 1))
                yield result
        finally:
            for f in pending:
                f.cancel()


# --- The dataset ------------------------------------------------------------------------------


class _Plan(NamedTuple):
    """What a read needs: the output columns, the columns to decode, the filter and its columns."""

    out: list[str]
    read: list[str]
    expr: pc.Expression | None
    filter_columns: list[str]


def _concat(parts: list[pa.Table], schema: pa.Schema) -> pa.Table:
    if not schema.names:
        # Tables without columns keep their row counts only one by one.
        return _rows_only(sum(t.num_rows for t in parts))
    if not parts:
        return schema.empty_table()
    return pa.concat_tables(parts).replace_schema_metadata(schema.metadata)


class Dataset:
    """Many ``.vesk`` files (or a ``VeskTable``) read as one table.

    Made by :func:`dataset`. Filters take the forms that :func:`read_table` takes and return
    exactly the matching rows; files whose footers (or partition directories) prove that no row
    can match are not opened. ``to_reader`` and ``to_batches`` stream file by file.
    """

    def __init__(
        self,
        fragments: list[_Fragment],
        schema: pa.Schema,
        partitioning: pa.Schema,
        table: _tables.Snapshot | None = None,
    ):
        self._fragments = fragments
        self._schema = schema
        self._partitioning = partitioning
        # A table is read at one version, fixed when the dataset is made.
        self._table = table
        self._table_root = None if table is None else table.root
        self._pruner: _filters.Pruner | None = None

    # Description -------------------------------------------------------------------------------

    @property
    def schema(self) -> pa.Schema:
        """The dataset's schema: the files' (unified) columns, then the partition columns."""
        return self._schema

    @property
    def files(self) -> list[str]:
        """The data files, in reading order."""
        if self._table is not None:
            return self._table.paths
        return [f.source.name for f in self._fragments]

    @property
    def version(self) -> int | None:
        """For a ``VeskTable``: the version read (None for a table without commits, and for files)."""
        return None if self._table is None else self._table.version

    @property
    def partitioning(self) -> pa.Schema:
        """The partition columns taken from ``key=value`` directories (an empty schema if none)."""
        return self._partitioning

    def __repr__(self) -> str:
        kind = (
            f"table {self._table.root!r} version {self._table.version}"
            if self._table is not None
            else f"{len(self._fragments)} files"
        )
        return f"<veskcompress.io.Dataset: {kind}>\n{self._schema.to_string(show_schema_metadata=False)}"

    # Planning ----------------------------------------------------------------------------------

    def _plan(self, columns: Any, filter: Any) -> _Plan:
        out = self._schema.names if columns is None else check_columns(columns, self._schema, "the dataset")
        flt = _filters.normalize_filter(filter)
        if flt is None:
            return _Plan(out, out, None, [])
        needed = flt.columns(self._schema)
        return _Plan(out, out + [n for n in needed if n not in out], flt.expression(self._schema), needed)

    def _selected(self, expr: pc.Expression | None) -> list[_Fragment]:
        if expr is None:
            return self._fragments
        if self._pruner is None:
            guarantees = []
            for frag in self._fragments:
                guarantees.append(
                    _filters.conjunction([_partition_guarantee(frag.partition), frag.facts.guarantee(self._schema)])
                )
            self._pruner = _filters.Pruner(self._schema, guarantees)
        return [self._fragments[i] for i in self._pruner.select(expr)]

    def _tables(self, plan: _Plan, window: int) -> Iterator[pa.Table]:
        """The matching rows of every file that may hold some, file by file."""
        if self._table is not None:
            for table in table_scan(self._table, plan.read):
                table = conform(table, plan.read, self._schema, {}, self._table.root)
                yield table if plan.expr is None else filter_table(table, plan.expr).select(plan.out)
            return

        def one(frag: _Fragment) -> pa.Table:
            return filtered_read(
                lambda names: read_fragment(frag, names, self._schema),
                self._schema,
                plan.out,
                plan.filter_columns,
                plan.expr,
            )

        yield from _ordered_map(one, self._selected(plan.expr), window)

    def _stream(self, columns: Any, filter: Any, window: int) -> tuple[pa.Schema, Iterator[pa.Table]]:
        plan = self._plan(columns, filter)
        schema = pa.schema([self._schema.field(n) for n in plan.out], metadata=self._schema.metadata)
        return schema, self._tables(plan, window)

    # Reading -----------------------------------------------------------------------------------

    def to_table(self, columns: list[str] | None = None, filter: Any = None) -> pa.Table:
        """All matching rows of the named columns (all columns by default) as one table."""
        schema, tables = self._stream(columns, filter, window=max(1, min(8, os.cpu_count() or 2)))
        parts = [t for t in tables if t.num_rows]
        return _concat(parts, schema)

    def to_batches(self, columns: list[str] | None = None, filter: Any = None) -> Iterator[pa.RecordBatch]:
        """The matching rows as record batches, file by file."""
        _, tables = self._stream(columns, filter, window=1)
        for table in tables:
            yield from table.to_batches()

    def to_reader(self, columns: list[str] | None = None, filter: Any = None) -> pa.RecordBatchReader:
        """A ``pyarrow.RecordBatchReader`` that decodes one file at a time as it is read (one more
        file is decoded ahead), so a dataset larger than memory streams through it."""
        schema, tables = self._stream(columns, filter, window=1)

        def batches() -> Iterator[pa.RecordBatch]:
            for table in tables:
                yield from table.to_batches()

        return pa.RecordBatchReader.from_batches(schema, batches())

    def head(self, num_rows: int, columns: list[str] | None = None, filter: Any = None) -> pa.Table:
        """The first `num_rows` matching rows."""
        schema, tables = self._stream(columns, filter, window=0)
        parts, have = [], 0
        for table in tables:
            if have >= num_rows:
                break
            parts.append(table.slice(0, num_rows - have))
            have += parts[-1].num_rows
        return _concat(parts, schema)

    def count_rows(self, filter: Any = None) -> int:
        """The number of matching rows; without a filter, from the footers alone."""
        if filter is None:
            facts = (
                [f.facts for f in self._fragments]
                if self._table is None
                else [_footer.read_facts(_sources.LocalFile(p)) for p in self.files]
            )
            if all(f.num_rows is not None for f in facts):
                return sum(f.num_rows for f in facts)
        return sum(table.num_rows for table in self._tables(self._plan([], filter), window=1))

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self.to_reader().__arrow_c_stream__(requested_schema)


def table_scan(snap: _tables.Snapshot, names: list[str]) -> Iterator[pa.Table]:
    """The files of a table version, decoding only those of `names` its schema has (a given
    dataset schema may name others; conform fills them)."""
    have = set(snap.schema.names)
    wanted = [n for n in names if n in have]
    return snap.scan(wanted or None)


def _table_schema(snap: _tables.Snapshot) -> pa.Schema:
    """The schema a table's scan yields: that of its first batch, or the declared schema's."""
    if snap.table_schema is None:
        return pa.schema([])
    if snap.files:
        for first in snap.scan():
            return first.schema
    return snap.schema


def dataset(
    source: Any,
    schema: pa.Schema | None = None,
    partitioning: Any = "hive",
    *,
    filesystem: Any = None,
    ignore_prefixes: tuple[str, ...] = (".", "_"),
    version: int | None = None,
    as_of: Any = None,
) -> Dataset:
    """Open many ``.vesk`` files as one :class:`Dataset`.

    Args:
        source: a directory (searched recursively for ``*.vesk`` files, skipping names that start
            with one of `ignore_prefixes`), a glob pattern ("data/**/*.vesk"), a list of files, an
            fsspec URL of any of these, or the root of a ``VeskTable`` (its live files at one
            version, read through the table's schema-aware scan under that version's schema).
        schema: the schema to read the files as; by default the files' schemas, unified when
            they differ only in ways that lose nothing (missing columns become nulls, int32 widens
            to int64, ...) and refused with ValueError otherwise.
        partitioning: ``"hive"`` (``key=value`` directories, types inferred: integers as int32,
            anything else as string), a list of partition key names, a ``pyarrow.Schema`` giving
            their types, or None to ignore directory names.
        filesystem: an fsspec filesystem that `source` is a path on.
        version, as_of: for a ``VeskTable`` root, the version to read, or the newest version
            committed at or before the datetime `as_of` (a naive one is local time); by
            default the latest when the dataset is made. See :mod:`veskcompress.tables`.
    """
    if isinstance(source, Dataset):
        if version is not None or as_of is not None:
            raise ValueError("version and as_of apply when a dataset is made from a VeskTable root")
        return source
    if not isinstance(source, (list, tuple)):
        path = os.fsdecode(os.fspath(source))
        if filesystem is None and not _sources.is_url(path) and os.path.isdir(os.path.join(path, "_vesk_log")):
            snap = _tables.snapshot(path, version=version, as_of=as_of)
            table_schema = schema if schema is not None else _table_schema(snap)
            return Dataset([], table_schema, pa.schema([]), table=snap)
    if version is not None or as_of is not None:
        raise ValueError(f"version and as_of select a version of a VeskTable; {source!r} is not a table root")
    located = _locate(source, filesystem, tuple(ignore_prefixes))
    sources = located.sources
    facts = _read_all_facts(sources)
    raw = [_hive_values(rel) for rel in located.relative]
    part_schema = _partition_schema(partitioning, raw, facts)
    for src, f in zip(sources, facts):
        if f.legacy:
            raise ValueError(
                f"{src.name} holds no column names (a container without column tree); read it with read_table"
            )
    if schema is None:
        file_schema = unify_schemas([(s.name, f.schema) for s, f in zip(sources, facts)])
        clash = [p.name for p in part_schema if file_schema.get_field_index(p.name) >= 0]
        if clash:
            raise ValueError(f"partition key {clash[0]!r} is also a column of the files")
        full = pa.schema(list(file_schema) + list(part_schema), metadata=file_schema.metadata)
    else:
        full = schema
        part_schema = pa.schema([p for p in part_schema if schema.get_field_index(p.name) >= 0])
    fragments = [_Fragment(s, f, _partition_scalars(r, part_schema)) for s, f, r in zip(sources, facts, raw)]
    return Dataset(fragments, full, part_schema)


def _read_all_facts(sources: list[Source]) -> list[FileFacts]:
    # Footers are small; reading them side by side hides the latency of remote file systems.
    if len(sources) <= 4:
        return [_footer.read_facts(s) for s in sources]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8, thread_name_prefix="vesk-footer") as pool:
        return list(pool.map(_footer.read_facts, sources))


# --- Writing ----------------------------------------------------------------------------------


def _partition_dir(names: list[str], values: tuple[Any, ...]) -> str:
    parts = []
    for name, value in zip(names, values):
        text = _NULL_PARTITION if value is None else str(value).lower() if isinstance(value, bool) else str(value)
        parts.append(f"{urllib.parse.quote(name, safe='')}={urllib.parse.quote(text, safe='')}")
    return "/".join(parts)


def _split_by_keys(table: pa.Table, keys: list[str]) -> Iterator[tuple[tuple[Any, ...], pa.Table]]:
    """The rows of `table` grouped by the values of `keys` (each group's rows keep their order)."""
    if table.num_rows == 0:
        return
    # A stable sort keeps each group's rows in their arriving order.
    order = pc.sort_indices(table.select(keys), sort_keys=[(k, "ascending", "at_end") for k in keys])
    table = select_rows(table, order, take=True)
    n = table.num_rows
    change = None
    for k in keys:
        col = table.column(k)
        a, b = col.slice(1), col.slice(0, n - 1)
        differs = pc.or_(pc.fill_null(pc.not_equal(a, b), False), pc.not_equal(pc.is_null(a), pc.is_null(b)))
        change = differs if change is None else pc.or_(change, differs)
    starts = [0] + [int(i) + 1 for i in pc.indices_nonzero(change).to_pylist()] if n > 1 else [0]
    ends = starts[1:] + [n]
    for s, e in zip(starts, ends):
        part = table.slice(s, e - s)
        yield tuple(part.column(k)[0].as_py() for k in keys), part.drop_columns(keys)


class _Writer:
    """Buffers rows per partition and writes files of at most max_rows_per_file rows."""

    def __init__(
        self,
        base_dir: str,
        filesystem: Any,
        keys: list[str],
        max_rows_per_file: int,
        max_rows_buffered: int,
        profile: str,
        strategy: str | None,
        template: str,
        partition_types: pa.Schema | None,
        selection: str = "searched",
    ):
        self.base_dir = base_dir.rstrip("/") or "/"
        self.fs = filesystem
        self.keys = keys
        self.max_rows = max_rows_per_file
        self.max_buffered = max_rows_buffered
        self.profile = profile
        self.strategy = strategy
        self.selection = selection
        self.template = template
        self.partition_types = partition_types
        self.buffers: dict[tuple, list[pa.Table]] = {}
        self.counts: dict[tuple, int] = {}
        self.buffered = 0
        self.counter = 0
        self.written: list[str] = []
        self.made_dirs: set[str] = set()

    def add(self, table: pa.Table) -> None:
        groups = _split_by_keys(table, self.keys) if self.keys else [((), table)]
        for key, part in groups:
            if part.num_rows == 0:
                continue
            self.buffers.setdefault(key, []).append(part)
            self.counts[key] = self.counts.get(key, 0) + part.num_rows
            self.buffered += part.num_rows
            while self.counts.get(key, 0) >= self.max_rows:
                self._flush(key, self.max_rows)
        while self.buffered > self.max_buffered:
            self._flush(max(self.counts, key=self.counts.__getitem__), None)

    def _flush(self, key: tuple, rows: int | None) -> None:
        table = pa.concat_tables(self.buffers.pop(key))
        count = self.counts.pop(key)
        if rows is not None and rows < count:
            rest = table.slice(rows)
            table = table.slice(0, rows)
            self.buffers[key] = [rest]
            self.counts[key] = rest.num_rows
        self.buffered -= table.num_rows
        self._write(key, table)

    def _write(self, key: tuple, table: pa.Table) -> None:
        directory = self.base_dir
        if self.keys:
            directory = f"{self.base_dir}/{_partition_dir(self.keys, key)}"
        if directory not in self.made_dirs:
            if self.fs is None:
                os.makedirs(directory, exist_ok=True)
            else:
                self.fs.makedirs(directory, exist_ok=True)
            self.made_dirs.add(directory)
        if self.partition_types is not None:
            table = table.replace_schema_metadata(
                _footer.with_partition_types(table.schema, self.partition_types).metadata
            )
        path = f"{directory}/{self.template.format(i=self.counter)}"
        self.counter += 1
        _sources.write_bytes(path, compress_table(table, self.profile, self.strategy, self.selection), self.fs)
        self.written.append(path)

    def close(self) -> None:
        for key in list(self.buffers):
            self._flush(key, None)


def _prepare_base(base_dir: str, fs: Any, behavior: str) -> None:
    exists = os.path.isdir(base_dir) if fs is None else fs.isdir(base_dir)
    if behavior == "error":
        if exists and (os.listdir(base_dir) if fs is None else fs.ls(base_dir)):
            raise FileExistsError(
                f"{base_dir} already holds data; pass existing_data_behavior='overwrite_or_ignore' or 'delete_matching'"
            )
    elif behavior not in ("overwrite_or_ignore", "delete_matching"):
        raise ValueError("existing_data_behavior must be 'error', 'overwrite_or_ignore' or 'delete_matching'")
    if fs is None:
        os.makedirs(base_dir, exist_ok=True)
    else:
        fs.makedirs(base_dir, exist_ok=True)


def _check_partition_names(keys: list[str]) -> None:
    for k in keys:
        if k.startswith(("_", ".")) or not k:
            raise ValueError(
                f"partition column {k!r} cannot name a directory: readers skip directories whose names start "
                "with '_' or '.'; rename the column before partitioning by it"
            )


def _data_files_below(directory: str, fs: Any) -> list[str]:
    """The .vesk files a dataset read of `directory` would find (hidden and '_' names skipped)."""
    if fs is None:
        if not os.path.isdir(directory):
            return []
        located = _locate_local(directory, (".", "_"))
        return [src.name for src in located.sources]
    if not fs.isdir(directory):
        return []
    return [src.name for src in _locate_fs(fs, directory, (".", "_")).sources]


def _replace_partitions(base_dir: str, staging: str, written: list[str], fs: Any) -> list[str]:
    """Moves the complete new files from `staging` into place, first deleting the data files of
    each partition directory they go to (the whole base directory for an unpartitioned write).
    Other partitions, and files that are not data files (a README), stay."""
    by_dir: dict[str, list[str]] = {}
    for path in written:
        rel = path[len(staging) + 1 :]
        by_dir.setdefault(os.path.dirname(rel), []).append(rel)
    final = []
    for rel_dir, rels in sorted(by_dir.items()):
        target_dir = f"{base_dir}/{rel_dir}" if rel_dir else base_dir
        for old in _data_files_below(target_dir, fs):
            if fs is None:
                os.remove(old)
            else:
                fs.rm(old)
        for rel in rels:
            src, dst = f"{staging}/{rel}", f"{base_dir}/{rel}"
            if fs is None:
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                os.replace(src, dst)
            else:
                fs.makedirs(os.path.dirname(dst), exist_ok=True)
                fs.mv(src, dst)
            final.append(dst)
    return final


def _remove_tree(path: str, fs: Any) -> None:
    if fs is None:
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            fs.rm(path, recursive=True)
        except FileNotFoundError:
            pass


def write_dataset(
    data: Any,
    base_dir: Any,
    partitioning: Any = None,
    max_rows_per_file: int = 1 << 20,
    profile: str = "balanced",
    strategy: str | None = None,
    *,
    basename_template: str = "part-{i}.vesk",
    existing_data_behavior: str = "error",
    max_rows_buffered: int | None = None,
    filesystem: Any = None,
    selection: str = "searched",
) -> list[str]:
    """Write Arrow data as a directory of ``.vesk`` files; returns the paths written.

    Args:
        data: anything :func:`write_table` takes, or a :class:`Dataset`. A ``RecordBatchReader``
            (or any stream) is consumed batch by batch: at most `max_rows_buffered` rows are held
            at once, so streams larger than memory can be written.
        base_dir: the directory (a path or an fsspec URL).
        partitioning: column names to partition by: rows go to Hive-style directories
            ``name=value/...`` and the columns themselves are not stored in the files (reading
            the dataset restores them from the directory names).
        max_rows_per_file: the most rows one file holds.
        profile, strategy: as for :func:`write_table`.
        basename_template: file names, "{i}" numbered from 0 within this call.
        existing_data_behavior: ``"error"`` (default) when `base_dir` is not empty,
            ``"overwrite_or_ignore"`` to write beside (or over) what is there, ``"delete_matching"``
            to replace the partitions this write produces (as pyarrow: the data files of each
            partition directory written to, or of `base_dir` without partitioning, are deleted;
            other partitions and other files stay), once every new file is complete.
        max_rows_buffered: rows held across all partitions before the fullest is written out
            early (default four files' worth).
        filesystem: an fsspec filesystem that `base_dir` is a path on.
        selection: as for :func:`write_table`.
    """
    if max_rows_per_file < 1:
        raise ValueError("max_rows_per_file must be at least 1")
    if "{i}" not in basename_template:
        raise ValueError("basename_template must contain '{i}'")
    path = os.fsdecode(os.fspath(base_dir))
    fs = filesystem
    if fs is None and _sources.is_url(path):
        fs, path = _sources.url_filesystem(path)
    if fs is not None and _sources.is_local_fs(fs):
        fs = None
    keys = (
        [partitioning]
        if isinstance(partitioning, str)
        else list(partitioning.names if isinstance(partitioning, pa.Schema) else (partitioning or []))
    )
    reader = as_reader(data)
    for k in keys:
        if reader.schema.get_field_index(k) < 0:
            raise KeyError(f"partition column {k!r} not found; the data has: {', '.join(reader.schema.names)}")
    if len(keys) == len(reader.schema):
        raise ValueError("partitioning by every column leaves nothing to store in the files")
    _check_partition_names(keys)
    _prepare_base(path, fs, existing_data_behavior)
    partition_types = pa.schema([reader.schema.field(k) for k in keys]) if keys else None
    # delete_matching writes into a hidden staging directory (readers skip it) and replaces the
    # partitions it produced only once every new file is complete: a failing write deletes nothing.
    replacing = existing_data_behavior == "delete_matching"
    target = f"{path.rstrip('/')}/.vesk-write-{uuid.uuid4().hex}" if replacing else path
    try:
        written = _write_all(
            reader,
            target,
            fs,
            keys,
            max_rows_per_file,
            max_rows_buffered,
            profile,
            strategy,
            basename_template,
            partition_types,
            selection,
        )
        if replacing:
            written = _replace_partitions(path.rstrip("/") or "/", target.rstrip("/"), written, fs)
    finally:
        if replacing:
            _remove_tree(target, fs)
    return written


def _write_all(
    reader: pa.RecordBatchReader,
    path: str,
    fs: Any,
    keys: list[str],
    max_rows_per_file: int,
    max_rows_buffered: int | None,
    profile: str,
    strategy: str | None,
    basename_template: str,
    partition_types: pa.Schema | None,
    selection: str,
) -> list[str]:
    writer = _Writer(
        path,
        fs,
        keys,
        max_rows_per_file,
        max_rows_buffered or 4 * max_rows_per_file,
        profile,
        strategy,
        basename_template,
        partition_types,
        selection,
    )
    for batch in reader:
        writer.add(pa.Table.from_batches([batch]))
    writer.close()
    if not writer.written and not keys:
        # An empty input still leaves a readable dataset: one file of zero rows with the schema.
        writer._write((), reader.schema.empty_table())
    return writer.written
