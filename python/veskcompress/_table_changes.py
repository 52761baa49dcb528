"""Row-level changes on VeskTable roots: delete, update, merge and overwrite, copy-on-write.

Each change reads one version of the table, decides which files hold rows it changes, writes
new copies of those files (staged: on disk, named by no version yet) and commits one log entry
that removes the old files and adds the new ones. The commit goes through only while every file
it removes is still live; when another writer (a compaction, another change) removed one first,
the change is worked out again on the new version, reusing what it wrote for files that are
still live, or fails with TableConflictError once `max_retries` is used up. Appends committed
meanwhile are never touched: the change counts as made before them.

Files that cannot hold a changed row are never opened: first their footers' bounds rule them
out, then only the columns the filter (or the merge keys) read are decoded, and only files with
rows to change are decoded in full and rewritten.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import json
import os
import re
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as pads

from veskcompress import _native, tables
from veskcompress.errors import TableConflictError

__all__ = ["ChangeProgress", "ChangeResult", "delete", "update", "merge", "overwrite"]

DEFAULT_MAX_RETRIES = 10
DEFAULT_MAX_ROWS_PER_FILE = 1 << 20
_PROFILES = ("speed", "balanced", "archive", "brotli")
_SELECTIONS = ("searched", "specified")
# Files decoded and encoded at once: decoding and encoding release the GIL and use the core's
# own workers, so a second file in flight mostly hides the other's I/O and Python work.
_WINDOW = 2


@dataclass(frozen=True)
class ChangeProgress:
    """Reported to a ``progress`` callback as a change goes on."""

    phase: str  # "plan", "scan", "write", "commit", "retry", "done"
    files_done: int
    files_total: int  # files that may hold rows to change (after pruning by bounds)
    rows_changed: int  # rows deleted, updated or inserted so far


@dataclass
class ChangeResult:
    """What a committed change did (``version`` is None when there was nothing to change)."""

    operation: str  # "delete", "update", "merge", "overwrite"
    version: int | None
    read_version: int | None  # the version the committed change was worked out on
    rows_deleted: int = 0
    rows_updated: int = 0
    rows_inserted: int = 0
    files_rewritten: int = 0  # files replaced by a copy without (or with changed) rows
    files_removed: int = 0  # files dropped whole: every row deleted or replaced
    files_added: int = 0  # new files, rewritten copies and inserted rows together
    files_pruned: int = 0  # live files whose footer bounds ruled the change out
    files_scanned: int = 0  # live files whose filter or key columns were read
    bytes_removed: int = 0
    bytes_added: int = 0
    retries: int = 0  # times another writer's commit made the change start over


# --- The table as one version sees it -----------------------------------------------------------

_TIMESTAMP_UNITS = {
    "timestamp_second": "s",
    "timestamp_millis": "ms",
    "timestamp_micros": "us",
    "timestamp_nanos": "ns",
}
# The table dtypes of one Arrow type each (decimals and timestamps carry parameters).
ARROW_OF_PLAIN_DTYPE = {
    "uint8": pa.uint8(),
    "uint16": pa.uint16(),
    "uint32": pa.uint32(),
    "uint64": pa.uint64(),
    "int8": pa.int8(),
    "int16": pa.int16(),
    "int32": pa.int32(),
    "int64": pa.int64(),
    "float32": pa.float32(),
    "float64": pa.float64(),
    "boolean": pa.bool_(),
    "date32": pa.date32(),
    "date64": pa.date64(),
    "utf8": pa.string(),
    "large_utf8": pa.large_string(),
    "binary": pa.binary(),
    "large_binary": pa.large_binary(),
}
_DTYPE_OF_ARROW = {t: name for name, t in ARROW_OF_PLAIN_DTYPE.items()}


def dtype_name(t: pa.DataType) -> str | None:
    """The table dtype a column of Arrow type `t` is stored as, or None when there is none."""
    if pa.types.is_timestamp(t):
        return {v: k for k, v in _TIMESTAMP_UNITS.items()}[t.unit]
    if pa.types.is_decimal128(t):
        return "decimal128"
    if pa.types.is_dictionary(t):
        return dtype_name(t.value_type)
    if pa.types.is_string_view(t):
        return "utf8"
    if pa.types.is_binary_view(t):
        return "binary"
    if pa.types.is_struct(t):
        return "struct"
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        return "list"
    if pa.types.is_map(t):
        return "map"
    return _DTYPE_OF_ARROW.get(t)


def _arrow_of(field: Mapping[str, Any]) -> pa.DataType | None:
    name = field["dtype"]
    if name in _TIMESTAMP_UNITS:
        return pa.timestamp(_TIMESTAMP_UNITS[name])
    if name == "decimal128":
        return pa.decimal128(38, 10)
    return ARROW_OF_PLAIN_DTYPE.get(name)


class _Version:
    """One version of a table: its files, its schema, and how to read one of its files."""

    def __init__(self, snap: tables.Snapshot):
        self.snap = snap
        self.root = snap.root
        self.version = snap.version
        schema = snap.table_schema
        if schema is None:
            raise ValueError(f"table {snap.root!r} has no schema yet: there are no rows to change")
        self.schema_id: int = schema["schema_id"]
        self.fields: list[dict[str, Any]] = list(schema["fields"])
        self._schemas_json = json.dumps(list(snap.schemas.values()))
        self.arrow = _exact_schema(self)

    def field(self, name: str) -> dict[str, Any]:
        for f in reversed(self.fields):
            if f["name"] == name:
                return f
        raise KeyError(f"the table has no column {name!r}; its columns: {', '.join(self.arrow.names)}")

    def read(self, f: tables.DataFile, columns: list[str] | None = None) -> pa.Table:
        """The rows of one live file under this version's schema (only `columns` when given)."""
        return _native.table_read_file(
            self.root, json.dumps(dict(f.manifest)), self._schemas_json, self.schema_id, columns
        )

    def stamped(self, f: tables.DataFile) -> dict[int, dict[str, Any]]:
        """The file's own schema: field id -> field, empty when the file records none."""
        s = self.snap.schemas.get(f.schema_id) if f.schema_id is not None else None
        return {} if s is None else {x["field_id"]: x for x in s["fields"]}


def _exact_schema(v: _Version) -> pa.Schema:
    """The table's columns with the Arrow types its files hold (a decimal's precision and scale,
    a timestamp's zone), read from the footer of the newest file written under the current schema;
    the dtype's own type where no file tells."""
    from veskcompress.io import _footer, _sources

    exact: dict[str, pa.Field] = {}
    stamped = [f for f in v.snap.files if f.schema_id == v.schema_id]
    for f in sorted(stamped, key=lambda f: f.added_version or 0, reverse=True)[:1]:
        try:
            exact = {x.name: x for x in _footer.read_facts(_sources.LocalFile(tables.data_path(v.root, f.path))).schema}
        except (OSError, RuntimeError, ValueError):
            exact = {}
    fields = []
    for f in v.fields:
        have = exact.get(f["name"])
        t = have.type if have is not None and dtype_name(have.type) == f["dtype"] else _arrow_of(f)
        if t is None:
            t = v.snap.schema.field(f["name"]).type
        fields.append(pa.field(f["name"], t, f["nullable"], have.metadata if have is not None else None))
    return pa.schema(fields)


# --- Filters -----------------------------------------------------------------------------------


@dataclass
class _Filter:
    expression: pc.Expression | None  # None: every row
    text: str
    columns: list[str]


def _compile_filter(spec: Any, schema: pa.Schema) -> _Filter:
    """A filter in any form the package takes, or a ``--where`` text, typed against the table."""
    if spec is None:
        return _Filter(None, "", [])
    if isinstance(spec, str):
        from veskcompress.cli import where

        w = where.compile_where(spec, schema)
        return _Filter(w.expression, spec, w.columns)
    from veskcompress.io import _filters

    f = _filters.normalize_filter(spec)
    if f is None:
        return _Filter(None, "", [])
    expr = f.expression(schema)
    return _Filter(expr, str(expr), f.columns(schema))


def _arange(n: int) -> pa.Array:
    """0, 1, ..., n - 1 as int64, without a Python loop."""
    if n == 0:
        return pa.array([], pa.int64())
    return pc.subtract(pc.cumulative_sum(pa.repeat(pa.scalar(1, pa.int64()), n)), 1)


def _evaluate(table: pa.Table, expr: pc.Expression) -> pa.ChunkedArray:
    """`expr` computed for every row of `table`, in row order."""
    return pads.dataset(table).to_table(columns={"value": expr}, use_threads=False).column("value")


# Runs of deleted rows up to which `_without` cuts slices instead of filtering.
_MAX_SLICED_RUNS = 64


def _without(table: pa.Table, mask: pa.Array | pa.ChunkedArray) -> pa.Table:
    """Rows of `table` where `mask` is not true, in order. Rows deleted in a few runs (a
    clustered key) are cut out as zero-copy slices, which costs nothing next to Arrow's filter
    copying every column; scattered rows go through the filter."""
    n = table.num_rows
    if isinstance(mask, pa.ChunkedArray):
        mask = mask.combine_chunks()
    mask = pc.fill_null(mask, False)
    if n < 2:
        return table.filter(pc.invert(mask))
    changes = pc.indices_nonzero(pc.not_equal(mask.slice(1), mask.slice(0, n - 1)))
    if len(changes) > 2 * _MAX_SLICED_RUNS:
        return table.filter(pc.invert(mask))
    starts = [0, *(i + 1 for i in changes.to_pylist())]
    ends = [*starts[1:], n]
    first_deleted = mask[0].as_py()
    # Runs alternate between deleted and kept, starting with row 0's.
    parts = [table.slice(a, b - a) for k, (a, b) in enumerate(zip(starts, ends)) if (k % 2 == 0) != first_deleted]
    return pa.concat_tables(parts) if parts else table.slice(0, 0)


def _mask(table: pa.Table, expr: pc.Expression | None) -> pa.Array:
    """Rows where `expr` is true (null counts as false, as in a SQL WHERE)."""
    if expr is None:
        return pa.repeat(pa.scalar(True), table.num_rows)
    values = _evaluate(table, expr)
    if not pa.types.is_boolean(values.type):
        raise TypeError(f"filter {expr} gives {values.type} values, not booleans")
    return pc.fill_null(values, False).combine_chunks()


# --- Pruning by the files' footers --------------------------------------------------------------


def _facts(v: _Version, files: list[tables.DataFile]) -> list[Any]:
    from veskcompress.io import _footer, _sources

    def one(f: tables.DataFile) -> Any:
        try:
            return _footer.read_facts(_sources.LocalFile(tables.data_path(v.root, f.path)))
        except (OSError, RuntimeError, ValueError):
            return None  # read (and reported) when its rows are needed

    if len(files) <= 4:
        return [one(f) for f in files]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8, thread_name_prefix="vesk-footer") as pool:
        return list(pool.map(one, files))


def _guarantee(v: _Version, f: tables.DataFile, facts: Any) -> pc.Expression | None:
    """What a file's footer proves about the table's columns, by their names in this version:
    each column is found through its field id under the name the file stores it by."""
    from veskcompress.io import _filters, _footer

    if facts is None or f.schema_id is None:
        return None
    stamped = v.stamped(f)
    parts = []
    for target in v.arrow:
        tf = v.field(target.name)
        own = stamped.get(tf["field_id"])
        if own is None:
            if "default" not in tf:
                parts.append(pc.field(target.name).is_null())  # read as nulls
            continue
        b = facts.bounds.get(own["name"])
        i = facts.schema.get_field_index(own["name"])
        if b is None or i < 0:
            continue
        parts.append(_footer._guarantee_in(facts.schema.field(i), target, b[0], b[1]))
    return _filters.conjunction(parts)


def _prune(v: _Version, files: list[tables.DataFile], expr: pc.Expression | None) -> list[tables.DataFile]:
    """The files whose footers do not rule `expr` out."""
    from veskcompress.io import _filters

    if expr is None or not files:
        return list(files)
    facts = _facts(v, files)
    pruner = _filters.Pruner(v.arrow, [_guarantee(v, f, x) for f, x in zip(files, facts)])
    return [files[i] for i in pruner.select(expr)]


# --- Values written into the table --------------------------------------------------------------


def _same_family(a: pa.DataType, b: pa.DataType) -> bool:
    t = pa.types

    def family(x: pa.DataType) -> str:
        if t.is_integer(x) or t.is_floating(x) or t.is_decimal(x):
            return "number"
        if t.is_string(x) or t.is_large_string(x) or t.is_string_view(x):
            return "string"
        if t.is_binary(x) or t.is_large_binary(x) or t.is_binary_view(x) or t.is_fixed_size_binary(x):
            return "binary"
        if t.is_timestamp(x):
            return "timestamp"
        if t.is_date(x):
            return "date"
        if t.is_null(x):
            return "null"
        return str(x)

    fa, fb = family(a), family(b)
    return fa == fb or fa == "null"


def _fit(values: Any, target: pa.Field, where: str) -> pa.ChunkedArray | pa.Array:
    """`values` as the column `target` holds them: cast when the type differs, refusing a value
    that does not fit (an overflow, a lost digit) and a null under a non-nullable field."""
    if not values.type.equals(target.type):
        if not _same_family(values.type, target.type):
            raise TypeError(
                f"{where}: {values.type} values cannot go into column {target.name!r} of type {target.type}"
            )
        try:
            values = values.cast(target.type)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
            raise ValueError(f"{where}: a value does not fit column {target.name!r} of type {target.type}: {e}") from e
    if not target.nullable and values.null_count:
        raise ValueError(
            f"{where}: column {target.name!r} is non-nullable, but {values.null_count} new values are null"
        )
    return values


def _conform_rows(table: pa.Table, v: _Version, where: str) -> pa.Table:
    """New rows as the table's columns: every column present (a missing nullable one as nulls),
    each of a type its dtype stores (kept as given when it is the column's dtype or widens to
    it, else cast), no column the table lacks."""
    names = set(v.arrow.names)
    extra = [n for n in table.column_names if n not in names]
    if extra:
        raise ValueError(f"{where}: column {extra[0]!r} is not in the table's schema; evolve the schema first")
    columns, fields = [], []
    for target in v.arrow:
        i = table.schema.get_field_index(target.name)
        if i < 0:
            if not target.nullable:
                raise ValueError(f"{where}: non-nullable column {target.name!r} is missing")
            col = pa.nulls(table.num_rows, target.type)
        else:
            col = table.column(i)
            want = v.field(target.name)["dtype"]
            have = dtype_name(col.type)
            if have != want:
                col = _fit(col, target, where)
            elif not target.nullable and col.null_count:
                raise ValueError(
                    f"{where}: column {target.name!r} is non-nullable, but {col.null_count} values are null"
                )
        columns.append(col)
        fields.append(pa.field(target.name, col.type, target.nullable, target.metadata))
    return pa.Table.from_arrays(columns, schema=pa.schema(fields))


def _value_array(value: Any, target: pa.Field, table: pa.Table, where: str) -> pa.ChunkedArray | pa.Array:
    """A `set` value for the rows of `table`: an expression computed on them, or one literal."""
    if isinstance(value, pc.Expression):
        return _fit(_evaluate(table, value), target, where)
    try:
        scalar = value if isinstance(value, pa.Scalar) else pa.scalar(value, target.type)
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError, TypeError, OverflowError) as e:
        raise TypeError(
            f"{where}: {value!r} cannot go into column {target.name!r} of type {target.type}: {e}"
        ) from None
    return _fit(pa.repeat(scalar, table.num_rows), target, where)


def _check_assignments(assignments: Mapping[str, Any], schema: pa.Schema, where: str) -> None:
    """Types of `set` values against the table, before anything is read or written."""
    if not isinstance(assignments, Mapping) or not assignments:
        raise TypeError(f"{where} must be a non-empty dict of column -> value or pyarrow.compute expression")
    for name, value in assignments.items():
        i = schema.get_field_index(name)
        if i < 0:
            raise KeyError(f"{where}: the table has no column {name!r}; its columns: {', '.join(schema.names)}")
        target = schema.field(i)
        empty = schema.empty_table()
        if isinstance(value, pc.Expression):
            try:
                t = _evaluate(empty, value).type
            except (pa.ArrowException, TypeError) as e:
                raise TypeError(f"{where}: {name!r} = {value} cannot be computed on the table's columns: {e}") from None
            if not _same_family(t, target.type):
                raise TypeError(f"{where}: {name!r} = {value} gives {t} values, which cannot go into {target.type}")
        else:
            _value_array(value, target, pa.table({"_": pa.array([0])}), where)


def _describe(value: Any) -> str:
    if isinstance(value, pc.Expression):
        return str(value)
    if isinstance(value, pa.Scalar):
        value = value.as_py()
    return repr(value)


# --- Staging and committing ---------------------------------------------------------------------

_SUFFIXES = re.compile(r"(-r\d+)?(-\d+)?$")


def _rewrite_name(path: str, next_version: int) -> str:
    # Beside the file it replaces, so its rows keep their place in scan (path) order.
    stem = os.path.basename(path)
    stem = stem[: -len(".vesk")] if stem.endswith(".vesk") else stem
    stem = _SUFFIXES.sub("", stem) or "part"
    if stem.startswith("."):
        stem = "part" + stem
    return f"{stem}-r{next_version:04d}.vesk"


@dataclass
class _Staged:
    path: str
    hold: str
    manifest: dict[str, Any]


@dataclass
class _FileOutcome:
    """What a change does to one live file."""

    file: tables.DataFile
    kind: str  # "untouched", "removed", "rewritten"
    output: _Staged | None = None
    deleted: int = 0
    updated: int = 0
    pairs: Any = None  # merge: (target row, source row) indices of the file's matches


class _Writer:
    """Stages new data files for one change and removes those that are not committed."""

    def __init__(self, root: str, profile: str, selection: str):
        if profile not in _PROFILES:
            raise ValueError(f"unknown profile '{profile}'. Use: {'|'.join(_PROFILES)}")
        if selection not in _SELECTIONS:
            raise ValueError(f"unknown selection '{selection}'. Use: {'|'.join(_SELECTIONS)}")
        self.root = root
        self.profile = profile
        self.selection = selection
        self.staged: list[_Staged] = []

    def stage(self, table: pa.Table, name: str, schema_id: int, like: tables.DataFile | None = None) -> _Staged:
        from veskcompress.io._files import compress_table

        data = compress_table(table.combine_chunks(), self.profile, None, self.selection)
        path, hold, rows, size = _native.table_stage_file(self.root, data, name)
        manifest: dict[str, Any] = {
            "path": path,
            "partition_values": dict(like.partition_values) if like is not None else {},
            "spec_id": like.spec_id if like is not None else 0,
            "schema_id": schema_id,
            "row_count": rows,
            "file_size_bytes": size,
        }
        staged = _Staged(path, hold, manifest)
        self.staged.append(staged)
        if rows != table.num_rows:
            raise RuntimeError(f"staged file {path} holds {rows} rows, {table.num_rows} were written")
        return staged

    def abandon(self, staged: _Staged) -> None:
        _native.table_release_staged(self.root, staged.path, staged.hold, True)
        self.staged = [s for s in self.staged if s is not staged]

    def finish(self, committed: set[str]) -> None:
        """Committed files lose their temporary names; every other staged file goes."""
        for s in self.staged:
            try:
                _native.table_release_staged(self.root, s.path, s.hold, s.path not in committed)
            except ValueError:
                # In the log after all (its commit failed only after publishing): it stays.
                _native.table_release_staged(self.root, s.path, s.hold, False)
        self.staged = []


def _ordered(fn: Callable[[Any], Any], items: list[Any]) -> contextlib.closing[Iterator[Any]]:
    """fn over items in order, two at a time; use in a with block, so that a failure waits for
    the file still in flight before the change cleans up."""
    from veskcompress.io._dataset import _ordered_map

    return contextlib.closing(_ordered_map(fn, items, _WINDOW))


@dataclass
class _Plan:
    """One attempt's decision: per-file outcomes and new files, ready to commit."""

    outcomes: list[_FileOutcome]
    inserted: list[_Staged] = field(default_factory=list)
    keep_inserted: bool = False  # the inserted files stand for every attempt (overwrite's data)
    rows_inserted: int = 0
    files_pruned: int = 0
    files_scanned: int = 0
    metadata: dict[str, str] = field(default_factory=dict)


class _Change:
    """The retry loop shared by all four changes."""

    def __init__(
        self,
        operation: str,
        root: Any,
        *,
        profile: str,
        selection: str,
        max_retries: int,
        progress: Callable[[ChangeProgress], None] | None,
        metadata: Mapping[str, str] | None,
    ):
        if isinstance(max_retries, bool) or not isinstance(max_retries, int) or max_retries < 0:
            raise ValueError(f"max_retries must be an int of at least 0, not {max_retries!r}")
        self.operation = operation
        self.root = tables._table_root(root)
        self.writer = _Writer(self.root, profile, selection)
        self.max_retries = max_retries
        self.progress = progress
        self.extra = _user_metadata(metadata, operation)
        # Outcomes of files already worked out, by (path, the version that added it): a file that
        # is still live on a later attempt holds the same rows, so its outcome stands.
        self.cache: dict[tuple[str, int | None], _FileOutcome] = {}
        self.done = self.total = self.changed = 0

    def report(self, phase: str) -> None:
        if self.progress is not None:
            self.progress(ChangeProgress(phase, self.done, self.total, self.changed))

    def run(self, plan: Callable[[_Version], _Plan]) -> ChangeResult:
        retries = 0
        committed: set[str] = set()
        try:
            while True:
                v = _Version(tables.snapshot(self.root))
                self.report("plan")
                work = plan(v)
                changed = [o for o in work.outcomes if o.kind != "untouched"]
                result = ChangeResult(self.operation, None, v.version, retries=retries)
                result.files_pruned, result.files_scanned = work.files_pruned, work.files_scanned
                result.rows_deleted = sum(o.deleted for o in changed)
                result.rows_updated = sum(o.updated for o in changed)
                result.rows_inserted = work.rows_inserted
                if not changed and not work.inserted:
                    self.report("done")
                    return result
                removed = [o.file.path for o in changed]
                added = [o.output for o in changed if o.output is not None] + work.inserted
                result.files_rewritten = sum(1 for o in changed if o.kind == "rewritten")
                result.files_removed = sum(1 for o in changed if o.kind == "removed")
                result.files_added = len(added)
                result.bytes_removed = sum(o.file.file_size_bytes for o in changed)
                result.bytes_added = sum(s.manifest["file_size_bytes"] for s in added)
                metadata = dict(work.metadata)
                metadata[f"{self.operation}.read_version"] = str(v.version)
                metadata.update(self.extra)
                self.report("commit")
                version, gone, _ = _native.table_commit_rewrite(
                    self.root, removed, json.dumps([s.manifest for s in added]), metadata
                )
                if version is not None:
                    committed = {s.path for s in added}
                    result.version = version
                    self.report("done")
                    return result
                # Another writer removed files this change read: work it out again on the new
                # version. Outcomes of the files that are gone are void; inserted rows are
                # placed anew, since which rows match may have changed.
                gone_set = set(gone)
                for key, o in list(self.cache.items()):
                    if o.file.path in gone_set:
                        if o.output is not None:
                            self.writer.abandon(o.output)
                        del self.cache[key]
                if not work.keep_inserted:
                    for s in work.inserted:
                        self.writer.abandon(s)
                retries += 1
                if retries > self.max_retries:
                    raise TableConflictError(
                        f"{self.operation} of {self.root!r} gave up after {retries} attempts: other writers removed "
                        f"files it had read ({', '.join(sorted(gone_set)[:3])}); nothing was committed"
                    )
                self.report("retry")
        finally:
            self.writer.finish(committed)

    # Per-file work shared by delete, update and the removal side of overwrite ------------------

    def filtered(
        self,
        v: _Version,
        flt: _Filter,
        rewrite: Callable[[pa.Table, pa.Array], tuple[pa.Table, int, int]],
        whole_file_goes: bool,
    ) -> tuple[list[_FileOutcome], int, int]:
        """Outcome of every live file for a change of the rows `flt` matches. `rewrite` gets a
        file's full rows and the mask of matching ones and returns the new rows with the counts
        of rows deleted and updated; `whole_file_goes` drops a file whose rows all match unread."""
        candidates = _prune(v, v.snap.files, flt.expression)
        pruned = len(v.snap.files) - len(candidates)
        todo = [f for f in candidates if (f.path, f.added_version) not in self.cache]
        self.total, self.done = len(candidates), len(candidates) - len(todo)
        next_version = (v.snap.latest_version or 0) + 1

        def one(f: tables.DataFile) -> _FileOutcome:
            # Only the filter's columns first (one column for a filter that reads none): most
            # files of a selective change end here.
            if flt.expression is not None:
                probe = v.read(f, flt.columns or v.arrow.names[:1])
                mask = _mask(probe, flt.expression)
                if mask.true_count == 0:
                    return _FileOutcome(f, "untouched")
                if whole_file_goes and mask.false_count == 0:
                    return _FileOutcome(f, "removed", deleted=len(mask))
            full = v.read(f)
            if flt.expression is None:
                mask = _mask(full, None)
                if whole_file_goes:
                    return _FileOutcome(f, "removed", deleted=full.num_rows)
            if len(mask) != full.num_rows:
                raise RuntimeError(f"{f.path}: {full.num_rows} rows read, its filter columns gave {len(mask)}")
            o = _FileOutcome(f, "rewritten")
            kept, o.deleted, o.updated = rewrite(full, mask)
            if kept.num_rows == 0:
                o.kind = "removed"
                return o
            o.output = self.writer.stage(kept, _rewrite_name(f.path, next_version), v.schema_id, f)
            return o

        with _ordered(one, todo) as results:
            for o in results:
                self.cache[(o.file.path, o.file.added_version)] = o
                self.done += 1
                self.changed += o.deleted + o.updated
                self.report("write")
        outcomes = [self.cache[(f.path, f.added_version)] for f in candidates]
        return outcomes, pruned, len(candidates)


def _user_metadata(metadata: Mapping[str, str] | None, operation: str) -> dict[str, str]:
    if metadata is None:
        return {}
    out = {}
    for k, val in metadata.items():
        if not isinstance(k, str) or not isinstance(val, str):
            raise TypeError("metadata must map str to str")
        if k.split(".", 1)[0] in ("delete", "update", "merge", "overwrite", "restore", "compact"):
            raise ValueError(f"metadata key {k!r} is reserved for the change's own record")
        out[k] = val
    return out


# --- delete -------------------------------------------------------------------------------------


def delete(
    root: Any,
    filter: Any = None,
    *,
    profile: str = "balanced",
    selection: str = "searched",
    max_retries: int = DEFAULT_MAX_RETRIES,
    metadata: Mapping[str, str] | None = None,
    progress: Callable[[ChangeProgress], None] | None = None,
) -> ChangeResult:
    """Delete the rows of the table at `root` that `filter` matches, as one new version.

    `filter` takes every form :func:`veskcompress.io.read_table` takes (a ``vc.col()``
    predicate, a ``pyarrow.compute`` expression, ``[("x", "<", 5)]``) or a ``--where`` text
    (``"o_custkey = 42"``); None deletes every row. A row where the filter is null is kept.
    Files whose footers rule the filter out are not opened; files with matching rows are
    rewritten without them (written with `profile` and `selection`), or dropped when every row
    matches. The result tells rows deleted and files rewritten; the entry's metadata records the
    filter and the counts. `restore` undoes it; `vacuum` later deletes the old files.
    """
    change = _Change(
        "delete",
        root,
        profile=profile,
        selection=selection,
        max_retries=max_retries,
        progress=progress,
        metadata=metadata,
    )

    def plan(v: _Version) -> _Plan:
        flt = _compile_filter(filter, v.arrow)

        def rewrite(full: pa.Table, mask: pa.Array) -> tuple[pa.Table, int, int]:
            hits = pc.sum(mask).as_py() or 0
            return _without(full, mask), hits, 0

        outcomes, pruned, scanned = change.filtered(v, flt, rewrite, True)
        p = _Plan(outcomes, files_pruned=pruned, files_scanned=scanned)
        changed = [o for o in outcomes if o.kind != "untouched"]
        p.metadata = {
            "delete.predicate": flt.text or "true",
            "delete.rows_deleted": str(sum(o.deleted for o in changed)),
            "delete.files_rewritten": str(sum(1 for o in changed if o.kind == "rewritten")),
            "delete.files_removed": str(sum(1 for o in changed if o.kind == "removed")),
        }
        return p

    return change.run(plan)


# --- update -------------------------------------------------------------------------------------


def update(
    root: Any,
    filter: Any = None,
    set: Mapping[str, Any] | None = None,  # noqa: A002 (the SQL word)
    *,
    profile: str = "balanced",
    selection: str = "searched",
    max_retries: int = DEFAULT_MAX_RETRIES,
    metadata: Mapping[str, str] | None = None,
    progress: Callable[[ChangeProgress], None] | None = None,
) -> ChangeResult:
    """Give the rows of the table at `root` that `filter` matches new values, as one new version.

    `set` maps columns to a value (a Python value or ``pyarrow`` scalar, the same in every
    row) or a ``pyarrow.compute`` expression over the row's columns (``pc.field("price") *
    1.1``). Types are checked against the table's schema before anything is read: an expression
    must give values of the column's kind (numbers for a number column, text for text, ...);
    values are cast to the column's type, and one that does not fit (an overflow, a lost decimal
    digit, a null under a non-nullable column) fails the update before anything is committed.
    Files are treated as by :func:`delete`.
    """
    if set is None:
        raise TypeError("update needs set={column: value or expression}")
    change = _Change(
        "update",
        root,
        profile=profile,
        selection=selection,
        max_retries=max_retries,
        progress=progress,
        metadata=metadata,
    )
    assignments = dict(set)

    def plan(v: _Version) -> _Plan:
        _check_assignments(assignments, v.arrow, "update set")
        flt = _compile_filter(filter, v.arrow)

        def rewrite(full: pa.Table, mask: pa.Array) -> tuple[pa.Table, int, int]:
            hits = pc.sum(mask).as_py() or 0
            chosen = full.filter(mask)
            out = full
            for name, value in assignments.items():
                i = out.schema.get_field_index(name)
                target = out.schema.field(i)
                new = _value_array(value, target, chosen, "update set")
                old = out.column(i).combine_chunks()
                new = new.combine_chunks() if isinstance(new, pa.ChunkedArray) else new
                out = out.set_column(i, target, pc.replace_with_mask(old, mask, new.cast(old.type)))
            return out, 0, hits

        outcomes, pruned, scanned = change.filtered(v, flt, rewrite, False)
        p = _Plan(outcomes, files_pruned=pruned, files_scanned=scanned)
        changed = [o for o in outcomes if o.kind != "untouched"]
        p.metadata = {
            "update.predicate": flt.text or "true",
            "update.set": json.dumps({k: _describe(val) for k, val in assignments.items()}),
            "update.rows_updated": str(sum(o.updated for o in changed)),
            "update.files_rewritten": str(len(changed)),
        }
        return p

    return change.run(plan)


# --- merge --------------------------------------------------------------------------------------

_SOURCE = "source."


def _source_table(source: Any) -> pa.Table:
    if isinstance(source, pa.Table):
        return source
    if isinstance(source, pads.Dataset):
        return source.to_table()
    from veskcompress.io._files import as_reader

    return as_reader(source).read_all()


def _prefixed(table: pa.Table) -> pa.Table:
    return table.rename_columns([_SOURCE + n for n in table.column_names])


def _merge_pairs(probe: pa.Table, keys: pa.Table, on: list[str]) -> pa.Table:
    """(target row, source row) of every key match between a file's keys and the source's."""
    left = probe.select(on).append_column("__t", _arange(probe.num_rows))
    # The file's own key types (a decimal's scale may differ from file to file).
    for k in on:
        want = left.schema.field(k).type
        if keys.schema.field(k).type != want:
            keys = keys.set_column(keys.schema.get_field_index(k), k, keys.column(k).cast(want))
    right = keys.append_column("__s", _arange(keys.num_rows))
    joined = left.join(right, keys=on, join_type="inner", use_threads=False)
    pairs = joined.select(["__t", "__s"])
    return pairs.sort_by([("__t", "ascending"), ("__s", "ascending")])


def merge(
    root: Any,
    source: Any,
    on: str | Sequence[str],
    *,
    when_matched_update: bool | Mapping[str, Any] | None = None,
    when_matched_delete: bool | pc.Expression | None = None,
    when_not_matched_insert: bool | Mapping[str, Any] | None = None,
    allow_multiple_matches: bool = False,
    profile: str = "balanced",
    selection: str = "searched",
    max_rows_per_file: int = DEFAULT_MAX_ROWS_PER_FILE,
    max_retries: int = DEFAULT_MAX_RETRIES,
    metadata: Mapping[str, str] | None = None,
    progress: Callable[[ChangeProgress], None] | None = None,
) -> ChangeResult:
    """Upsert `source` into the table at `root` by the key columns `on`, as one new version.

    `source` is a ``pyarrow.Table``, a record batch reader, a ``veskcompress.io`` or
    ``pyarrow.dataset`` dataset, or anything else with the Arrow stream interface. A target row
    matches a source row when every key column is equal (a null key matches nothing).

    - `when_matched_delete`: True deletes every matched target row; an expression deletes those
      where it holds. Target columns are named as in the table, source columns ``source.NAME``
      (``pc.field("source.op") == "D"``).
    - `when_matched_update`: True sets every table column the source has from the source row;
      a dict sets the named columns to values or expressions (same names as above). A matched
      row that is deleted is not updated.
    - `when_not_matched_insert`: True inserts every source row that matched no target row
      (columns the source lacks are null); a dict gives each column a value or an expression over
      the source (``source.NAME``).

    A target row matched by two source rows is an error (which would win?), and so, unless
    `allow_multiple_matches`, is a source row that matches several target rows. Only files whose
    keys match are rewritten; the rest are untouched. Inserted rows go to new files of at most
    `max_rows_per_file` rows.
    """
    keys = [on] if isinstance(on, str) else list(on)
    if not keys:
        raise ValueError("merge needs at least one key column in `on`")
    if when_matched_update is None and when_matched_delete is None and when_not_matched_insert is None:
        raise ValueError("merge needs when_matched_update, when_matched_delete or when_not_matched_insert")
    if max_rows_per_file < 1:
        raise ValueError("max_rows_per_file must be at least 1")
    change = _Change(
        "merge",
        root,
        profile=profile,
        selection=selection,
        max_retries=max_retries,
        progress=progress,
        metadata=metadata,
    )
    src = _source_table(source)
    for k in keys:
        if src.schema.get_field_index(k) < 0:
            raise KeyError(f"merge key {k!r} is not a column of the source; it has: {', '.join(src.column_names)}")
    src_prefixed = _prefixed(src)
    inserted_once: dict[str, Any] = {}

    def plan(v: _Version) -> _Plan:
        for k in keys:
            v.field(k)
        key_fields = [v.arrow.field(k) for k in keys]
        src_keys = pa.table(
            {k: _fit(src.column(k), f.with_nullable(True), f"merge key {k!r}") for k, f in zip(keys, key_fields)}
        )
        update_cols = _update_columns(when_matched_update, src, v)
        insert_table = _insert_rows(when_not_matched_insert, src, src_prefixed, v) if "t" not in inserted_once else None
        if insert_table is not None:
            inserted_once["t"] = insert_table
        candidates = _merge_candidates(v, keys, src_keys) if src.num_rows else []
        pruned = len(v.snap.files) - len(candidates)
        change.total = len(candidates)
        todo = [f for f in candidates if (f.path, f.added_version) not in change.cache]
        change.done = len(candidates) - len(todo)

        def probe(f: tables.DataFile) -> _FileOutcome:
            pairs = _merge_pairs(v.read(f, keys), src_keys, keys)
            return _FileOutcome(f, "untouched" if pairs.num_rows == 0 else "pending", pairs=pairs)

        with _ordered(probe, todo) as results:
            for o in results:
                change.cache[(o.file.path, o.file.added_version)] = o
                change.done += 1
                change.report("scan")
        outcomes = [change.cache[(f.path, f.added_version)] for f in candidates]

        # Cardinality, over every file: all of them are known before anything is written.
        all_s = [c for o in outcomes if o.pairs is not None for c in o.pairs.column("__s").chunks]
        matched_sources = pa.chunked_array(all_s, pa.int64()) if all_s else pa.chunked_array([], pa.int64())
        counts = pc.value_counts(matched_sources) if len(matched_sources) else None
        if counts is not None and not allow_multiple_matches:
            many = pc.filter(counts, pc.greater(counts.field("counts"), 1))
            if len(many):
                s = many[0]["values"].as_py()
                key = {k: src_keys.column(k)[s].as_py() for k in keys}
                raise ValueError(
                    f"merge: source row {s} (key {key}) matches {many[0]['counts'].as_py()} target rows; "
                    "pass allow_multiple_matches=True to change every one of them"
                )
        for o in outcomes:
            if o.pairs is not None and o.pairs.num_rows:
                t = o.pairs.column("__t")
                if len(pc.unique(t)) != len(t):
                    dup = pc.value_counts(t)
                    row = pc.filter(dup, pc.greater(dup.field("counts"), 1))[0]["values"].as_py()
                    raise ValueError(
                        f"merge: row {row} of {o.file.path} is matched by several source rows with the same key; "
                        "which one's values should it take? Make the source's keys unique"
                    )

        next_version = (v.snap.latest_version or 0) + 1
        pending = [o for o in outcomes if o.kind == "pending"]

        def rewrite(o: _FileOutcome) -> _FileOutcome:
            full = v.read(o.file)
            t_idx = o.pairs.column("__t").combine_chunks()
            s_idx = o.pairs.column("__s").combine_chunks()
            joined = full.take(t_idx)
            matched_src = src_prefixed.take(s_idx)
            for name, col in zip(matched_src.column_names, matched_src.columns):
                joined = joined.append_column(name, col)
            delete_mask = None
            if when_matched_delete is True:
                delete_mask = pa.repeat(pa.scalar(True), len(t_idx))
            elif isinstance(when_matched_delete, pc.Expression):
                delete_mask = _mask(joined, when_matched_delete)
            deleted = 0 if delete_mask is None else pc.sum(delete_mask).as_py() or 0
            out = full
            updated = 0
            if update_cols:
                upd = pc.invert(delete_mask) if delete_mask is not None else pa.repeat(pa.scalar(True), len(t_idx))
                rows = joined.filter(upd)
                upd_t = pc.filter(t_idx, upd)
                updated = len(upd_t)
                if updated:
                    row_mask = _row_mask(full.num_rows, upd_t)
                    for name, value in update_cols.items():
                        i = out.schema.get_field_index(name)
                        target = out.schema.field(i)
                        new = _value_array(value, target, rows, "merge update")
                        new = new.combine_chunks() if isinstance(new, pa.ChunkedArray) else new
                        old = out.column(i).combine_chunks()
                        out = out.set_column(i, target, pc.replace_with_mask(old, row_mask, new.cast(old.type)))
            if deleted:
                out = _without(out, _row_mask(full.num_rows, pc.filter(t_idx, delete_mask)))
            res = _FileOutcome(o.file, "rewritten", deleted=deleted, updated=updated, pairs=o.pairs)
            if not deleted and not updated:
                res.kind = "untouched"
            elif out.num_rows == 0:
                res.kind = "removed"
            else:
                res.output = change.writer.stage(out, _rewrite_name(o.file.path, next_version), v.schema_id, o.file)
            return res

        with _ordered(rewrite, pending) as results:
            for res in results:
                change.cache[(res.file.path, res.file.added_version)] = res
                change.changed += res.deleted + res.updated
                change.report("write")
        outcomes = [change.cache[(f.path, f.added_version)] for f in candidates]

        p = _Plan(outcomes, files_pruned=pruned, files_scanned=len(candidates))
        table = inserted_once.get("t")
        if table is not None:
            matched = pc.unique(matched_sources) if len(matched_sources) else pa.array([], pa.int64())
            fresh = table.filter(pc.invert(pc.is_in(_arange(src.num_rows), value_set=matched)))
            p.rows_inserted = fresh.num_rows
            for start in range(0, fresh.num_rows, max_rows_per_file):
                part = fresh.slice(start, max_rows_per_file)
                p.inserted.append(change.writer.stage(part, f"part-{next_version:04d}.vesk", v.schema_id))
            change.changed += fresh.num_rows
        changed = [o for o in outcomes if o.kind != "untouched"]
        p.metadata = {
            "merge.on": json.dumps(keys),
            "merge.source_rows": str(src.num_rows),
            "merge.rows_updated": str(sum(o.updated for o in changed)),
            "merge.rows_deleted": str(sum(o.deleted for o in changed)),
            "merge.rows_inserted": str(p.rows_inserted),
            "merge.files_rewritten": str(sum(1 for o in changed if o.kind == "rewritten")),
            "merge.clauses": _clauses(when_matched_update, when_matched_delete, when_not_matched_insert),
        }
        return p

    return change.run(plan)


def _merge_candidates(v: _Version, keys: list[str], src_keys: pa.Table) -> list[tables.DataFile]:
    """The live files that may hold a source key: for every key column of integers, dates or
    timestamps, some source key must lie within the file's bounds (a file of other keys, or in
    the gaps between the source's keys, is never opened)."""
    import bisect

    sorted_keys = {}
    for k in keys:
        col = src_keys.column(k)
        t = col.type
        if pa.types.is_integer(t) or pa.types.is_date(t) or pa.types.is_timestamp(t):
            storage = pa.int32() if pa.types.is_date32(t) else pa.int64() if not pa.types.is_integer(t) else t
            values = col.cast(storage).drop_null() if storage != t else col.drop_null()
            sorted_keys[k] = pc.unique(values).sort().to_pylist()
    if not sorted_keys:
        return list(v.snap.files)
    out = []
    for f, facts in zip(v.snap.files, _facts(v, v.snap.files)):
        stamped = v.stamped(f)
        keep = True
        for k, values in sorted_keys.items():
            own = stamped.get(v.field(k)["field_id"])
            b = facts.bounds.get(own["name"]) if facts is not None and own is not None else None
            if b is None or b[1] is None or not all(isinstance(x, int) for x in b[1]):
                continue
            lo, hi = b[1]
            i = bisect.bisect_left(values, lo)
            if i == len(values) or values[i] > hi:
                keep = False
                break
        if keep:
            out.append(f)
    return out


def _row_mask(n: int, indices: Any) -> pa.Array:
    """True at the row numbers `indices` of `n` rows."""
    return pc.is_in(_arange(n), value_set=indices)


def _update_columns(spec: Any, src: pa.Table, v: _Version) -> dict[str, Any]:
    if spec is None or spec is False:
        return {}
    if spec is True:
        spec = {n: pc.field(_SOURCE + n) for n in src.column_names if n in v.arrow.names}
        if not spec:
            raise ValueError("merge: the source has none of the table's columns to update")
    _check_assignments(spec, _joined_schema(v.arrow, src.schema), "merge when_matched_update")
    return dict(spec)


def _joined_schema(target: pa.Schema, source: pa.Schema) -> pa.Schema:
    return pa.schema(list(target) + [f.with_name(_SOURCE + f.name) for f in source])


def _insert_rows(spec: Any, src: pa.Table, src_prefixed: pa.Table, v: _Version) -> pa.Table | None:
    if spec is None or spec is False:
        return None
    if spec is True:
        return _conform_rows(src.select([n for n in src.column_names if n in v.arrow.names]), v, "merge insert")
    if not isinstance(spec, Mapping):
        raise TypeError("when_not_matched_insert must be True or a dict of column -> value or expression")
    for name in spec:
        v.field(name)
    columns = {}
    for name, value in spec.items():
        target = v.arrow.field(name)
        columns[name] = _value_array(value, target.with_nullable(True), src_prefixed, "merge insert")
    return _conform_rows(pa.table(columns) if columns else pa.table({}), v, "merge insert")


def _clauses(update: Any, delete: Any, insert: Any) -> str:
    parts = []
    if delete is not None:
        parts.append("matched: delete" + ("" if delete is True else f" where {delete}"))
    if update is not None:
        parts.append("matched: update " + ("all" if update is True else ", ".join(update)))
    if insert is not None:
        parts.append("not matched: insert " + ("all" if insert is True else ", ".join(insert)))
    return "; ".join(parts)


# --- overwrite ----------------------------------------------------------------------------------


def _partition_filter(partition: Any) -> tuple[pc.Expression | None, str]:
    """The rows of the listed partitions: {col: value} or a list of such dicts."""
    if partition is None:
        return None, "*"
    items = [partition] if isinstance(partition, Mapping) else list(partition)
    if not items or not all(isinstance(p, Mapping) and p for p in items):
        raise TypeError("partition must be a dict {column: value} or a list of such dicts")
    expr = None
    for p in items:
        part = None
        for k, val in p.items():
            term = pc.field(k).is_null() if val is None else pc.field(k) == val
            part = term if part is None else part & term
        expr = part if expr is None else expr | part
    return expr, json.dumps([{k: (None if val is None else str(val)) for k, val in p.items()} for p in items])


def overwrite(
    root: Any,
    data: Any,
    partition: Mapping[str, Any] | Sequence[Mapping[str, Any]] | None = None,
    *,
    profile: str = "balanced",
    selection: str = "searched",
    max_rows_per_file: int = DEFAULT_MAX_ROWS_PER_FILE,
    max_retries: int = DEFAULT_MAX_RETRIES,
    metadata: Mapping[str, str] | None = None,
    progress: Callable[[ChangeProgress], None] | None = None,
) -> ChangeResult:
    """Replace the rows of the table at `root` by `data`, as one new version.

    Without `partition` every row of the table is replaced. With `partition` ({"col": value}, or
    a list of such dicts for several partitions) only the rows whose columns equal those values
    are replaced, and every row of `data` must belong to one of them (ValueError otherwise,
    before anything is committed). `data` is anything :func:`veskcompress.io.write_table` takes
    (a stream is written as it comes, in files of at most `max_rows_per_file` rows) and must fit
    the table's schema. A missing table is made, and a table without a schema takes the data's first.
    """
    if max_rows_per_file < 1:
        raise ValueError("max_rows_per_file must be at least 1")
    import veskcompress as vc
    from veskcompress.io._files import as_reader

    path = os.fsdecode(os.fspath(root))
    reader = as_reader(data)
    vc.VeskTable(path)  # made when missing, as the first write of a new table
    _ensure_schema(path, reader.schema)
    change = _Change(
        "overwrite",
        path,
        profile=profile,
        selection=selection,
        max_retries=max_retries,
        progress=progress,
        metadata=metadata,
    )
    written: dict[str, Any] = {}

    def stage_data(v: _Version, expr: pc.Expression | None) -> None:
        # The data is read once, on the first attempt; later attempts only redo the removals.
        name = f"part-{(v.snap.latest_version or 0) + 1:04d}.vesk"
        staged, rows, buffered, count = [], 0, [], 0

        def flush() -> None:
            nonlocal buffered, count
            if buffered:
                staged.append(change.writer.stage(pa.concat_tables(buffered), name, v.schema_id))
                buffered, count = [], 0

        for batch in reader:
            part = _conform_rows(pa.Table.from_batches([batch]), v, "overwrite data")
            if expr is not None and part.num_rows:
                outside = part.num_rows - (pc.sum(_mask(part, expr)).as_py() or 0)
                if outside:
                    raise ValueError(
                        f"overwrite: {outside} rows of the data are outside the partitions being replaced "
                        f"({expr}); nothing was committed"
                    )
            rows += part.num_rows
            while part.num_rows:
                take = part.slice(0, max_rows_per_file - count)
                buffered.append(take)
                count += take.num_rows
                part = part.slice(take.num_rows)
                if count >= max_rows_per_file:
                    flush()
            change.changed = rows
            change.report("write")
        flush()
        written["files"], written["rows"] = staged, rows

    def plan(v: _Version) -> _Plan:
        expr, text = _partition_filter(partition)
        if expr is not None:
            for k in _compile_filter(expr, v.arrow).columns:
                v.field(k)
        if "files" not in written:
            stage_data(v, expr)
        flt = _compile_filter(expr, v.arrow) if expr is not None else _Filter(None, "", [])

        def rewrite(full: pa.Table, mask: pa.Array) -> tuple[pa.Table, int, int]:
            return _without(full, mask), pc.sum(mask).as_py() or 0, 0

        if expr is None:
            outcomes = [_FileOutcome(f, "removed", deleted=f.row_count) for f in v.snap.files]
            pruned, scanned = 0, 0
        else:
            outcomes, pruned, scanned = change.filtered(v, flt, rewrite, True)
        p = _Plan(
            outcomes,
            inserted=list(written["files"]),
            keep_inserted=True,
            rows_inserted=written["rows"],
            files_pruned=pruned,
            files_scanned=scanned,
        )
        changed = [o for o in outcomes if o.kind != "untouched"]
        p.metadata = {
            "overwrite.partition": text,
            "overwrite.rows_deleted": str(sum(o.deleted for o in changed)),
            "overwrite.rows_written": str(written["rows"]),
            "overwrite.files_rewritten": str(sum(1 for o in changed if o.kind == "rewritten")),
            "overwrite.files_removed": str(sum(1 for o in changed if o.kind == "removed")),
        }
        return p

    result = change.run(plan)
    return result


def _ensure_schema(root: str, schema: pa.Schema) -> None:
    import veskcompress as vc

    table = vc.VeskTable(root)
    if table.current_schema() is not None:
        return
    fields = []
    for i, f in enumerate(schema):
        name = dtype_name(f.type)
        if name is None:
            raise TypeError(f"a VeskTable column cannot hold {f.type} (column {f.name!r})")
        fields.append(vc.SchemaField(i + 1, f.name, name, f.nullable))
    table.evolve_schema(vc.TableSchema(fields))
