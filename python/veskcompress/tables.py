"""Tables that live for years: time travel, history, compaction and vacuum for ``VeskTable`` roots.

    snapshot(root, version=None, as_of=None)  the table as it was: files, schema, rows; readable
    history(root)                             one record per committed version
    compact(root, target_bytes=..., ...)      rewrite many small files into few, one "compact" commit
    vacuum(root, retention=7 days, ...)       delete files no retained version needs
    restore(root, version)                    a new version that is an older one again (undo)
    delete(root, filter)                      rows removed, files rewritten copy-on-write
    update(root, filter, set={...})           rows given new values
    merge(root, source, on=[...], ...)        upsert by key: update, delete, insert
    overwrite(root, data, partition=...)      the whole table or some partitions replaced

Every function reads the table's log afresh and takes no lock: appends, compactions, vacuums and
row-level changes may run at the same time in any number of processes. See docs/tables.md for what each
operation guarantees under concurrency.
"""

from __future__ import annotations

import datetime as _dt
import functools
import json
import math
import os
import re
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import pyarrow as pa

from veskcompress import _native
from veskcompress import _veskcompress as _vc

__all__ = [
    "DataFile",
    "Snapshot",
    "HistoryEntry",
    "CompactionBin",
    "CompactionProgress",
    "CompactionResult",
    "VacuumResult",
    "snapshot",
    "history",
    "compact",
    "vacuum",
    "restore",
    "delete",
    "update",
    "merge",
    "overwrite",
    "ChangeResult",
    "ChangeProgress",
    "data_path",
    "DEFAULT_RETENTION",
    "DEFAULT_TARGET_BYTES",
]

DEFAULT_RETENTION = _dt.timedelta(days=7)
DEFAULT_TARGET_BYTES = 64 * 1024 * 1024
_PROFILES = ("speed", "balanced", "archive", "brotli")
_SELECTIONS = ("searched", "specified")


def _table_root(root: Any) -> str:
    path = os.fsdecode(os.fspath(root))
    if not os.path.isdir(os.path.join(path, "_vesk_log")):
        raise FileNotFoundError(f"not a VeskTable (no _vesk_log directory): {path!r}")
    return path


# The last millisecond of the year 9999: a stored commit time beyond it (written by hand, or by
# an earlier release from a clock far off) reads as that moment instead of failing.
_MAX_MS = 253402300799999


def _utc(ms: int) -> _dt.datetime:
    if ms >= _MAX_MS:
        return _dt.datetime.max.replace(tzinfo=_dt.UTC)
    return _dt.datetime.fromtimestamp(ms / 1000, tz=_dt.UTC)


def data_path(root: Any, path: str) -> str:
    """The file that a table's log path (``"data/..."``) names, ready to open: its canonical path
    inside the table's real data directory.

    Every reader of the package opens data files through this. RuntimeError for a path that
    leaves ``data/`` (as text or through a symbolic link, or with ``data/`` itself a link);
    FileNotFoundError naming the file when it does not exist (vacuum deleted it).
    """
    return _native.table_data_path(os.fsdecode(os.fspath(root)), path)


def _as_of_ms(as_of: Any) -> int:
    if not isinstance(as_of, _dt.datetime):
        raise TypeError(f"as_of must be a datetime, not {type(as_of).__name__}")
    # A naive datetime is local time, as datetime.timestamp() reads it.
    return math.floor(as_of.timestamp() * 1000)


def _check_version(version: Any) -> int | None:
    if version is None:
        return None
    if isinstance(version, bool) or not isinstance(version, int):
        raise TypeError(f"version must be an int, not {type(version).__name__}")
    if version < 0:
        raise ValueError(f"version must be 0 or more, not {version}")
    return version


# --- Snapshots --------------------------------------------------------------------------------


@dataclass(frozen=True)
class DataFile:
    """One live data file of a snapshot."""

    path: str  # relative to the table root, "data/..."
    row_count: int
    file_size_bytes: int
    added_version: int | None  # the version whose commit made the file live
    schema_id: int | None  # the schema the file was written under
    spec_id: int = 0
    partition_values: Mapping[str, str | None] = field(default_factory=dict)
    manifest: Mapping[str, Any] = field(default_factory=dict, repr=False)  # as recorded in the log


class Snapshot:
    """A table as of one version: its live files and its schema then, readable as long as its
    files are (vacuum keeps every version within its retention window).

    Made by :func:`snapshot`. ``version`` is None only for a table without commits.
    """

    def __init__(self, root: str, record: dict[str, Any]):
        self.root = root
        self.version: int | None = record["version"]
        self.latest_version: int | None = record["latest_version"]
        self.timestamp: _dt.datetime | None = _utc(record["timestamp_ms"]) if self.version is not None else None
        self.total_rows: int = record["total_rows"]
        self.schema_id: int | None = record["current_schema_id"]
        self.schemas: dict[int, dict[str, Any]] = {s["schema_id"]: s for s in record["schemas"]}
        self.files = [
            DataFile(
                path=f["path"],
                row_count=f.get("row_count", 0),
                file_size_bytes=f.get("file_size_bytes", 0),
                added_version=f.get("added_version"),
                schema_id=f.get("schema_id"),
                spec_id=f.get("spec_id", 0),
                partition_values=dict(f.get("partition_values", {})),
                manifest=f,
            )
            for f in record["files"]
        ]

    @property
    def is_latest(self) -> bool:
        return self.version == self.latest_version

    @property
    def table_schema(self) -> dict[str, Any] | None:
        """The logical schema in force at this version, as recorded in the log (a dict with
        "schema_id" and "fields"), or None before the first schema."""
        return None if self.schema_id is None else self.schemas.get(self.schema_id)

    @functools.cached_property
    def schema(self) -> pa.Schema:
        """The Arrow schema the scan of this version yields."""
        if self.version is None:
            return pa.schema([])
        return _native.table_scan(self.root, self.version).schema

    @property
    def paths(self) -> list[str]:
        """The live files to open, in scan order (see :func:`data_path`)."""
        return [data_path(self.root, f.path) for f in self.files]

    def missing_files(self) -> list[str]:
        """Live files of this version that no longer exist (removed by vacuum)."""
        missing = []
        for f in self.files:
            try:
                data_path(self.root, f.path)
            except FileNotFoundError:
                missing.append(f.path)
        return missing

    def scan(self, columns: Sequence[str] | None = None) -> Iterator[pa.Table]:
        """One table per live file, projected to this version's schema (and to `columns`)."""
        if self.version is None:
            return iter(())
        # A stat per file is cheap next to reading it, and names the cause before a read fails.
        missing = self.missing_files()
        if missing:
            raise FileNotFoundError(
                f"version {self.version} of {self.root!r} is no longer readable: its data file {missing[0]} "
                f"no longer exists ({len(missing)} missing; vacuum deletes files of versions older than its "
                "retention window)"
            )
        return _native.table_scan(self.root, self.version, None if columns is None else list(columns))

    def to_batches(self, columns: Sequence[str] | None = None) -> Iterator[pa.RecordBatch]:
        for table in self.scan(columns):
            yield from table.to_batches()

    def to_table(self, columns: Sequence[str] | None = None) -> pa.Table:
        """Every row of this version as one table."""
        scan = self.scan(columns)
        parts = [t for t in scan]
        if parts:
            return pa.concat_tables(parts, promote_options="permissive")
        schema = self.schema
        if columns is not None:
            schema = pa.schema([schema.field(c) for c in columns])
        return schema.empty_table()

    def __repr__(self) -> str:
        when = self.timestamp.isoformat() if self.timestamp else "-"
        return (
            f"<veskcompress.tables.Snapshot {self.root!r} version={self.version} at {when}: "
            f"{len(self.files)} files, {self.total_rows} rows>"
        )


def snapshot(root: Any, version: int | None = None, as_of: _dt.datetime | None = None) -> Snapshot:
    """The table at `root` as of a version, or as of a time (the newest version committed at or
    before `as_of`; a naive datetime is local time), or its latest version.

    ValueError for a version the log does not hold or a time before the first commit.
    """
    path = _table_root(root)
    version = _check_version(version)
    if version is not None and as_of is not None:
        raise ValueError("give version or as_of, not both")
    as_of_ms = None if as_of is None else _as_of_ms(as_of)
    record = json.loads(_native.table_snapshot(path, version, None if as_of_ms is None else max(as_of_ms, 0)))
    if as_of is not None and (record["version"] is None or as_of_ms < 0):
        raise ValueError(f"table {path!r} has no version at or before {as_of.isoformat()}")
    return Snapshot(path, record)


# --- History ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class HistoryEntry:
    """One committed version."""

    version: int
    timestamp: _dt.datetime  # commit time (UTC), never before the previous version's
    operation: str  # "create", "append", "schema_change", "compact", "delete", "update", "merge", ...
    files_added: int
    files_removed: int
    rows_added: int  # the entry's row_count_delta (0 for a compaction)
    total_rows: int  # rows of the table after this version
    live_files: int  # live files after this version
    metadata: Mapping[str, str] = field(default_factory=dict)


# Changes recorded as "delete" entries (an operation every reader of the log knows), told apart
# by the metadata key each one always writes.
_DELETE_KINDS = (
    ("restore.version", "restore"),
    ("update.set", "update"),
    ("merge.on", "merge"),
    ("overwrite.partition", "overwrite"),
)


def _operation(op: str, meta: Mapping[str, str]) -> str:
    if op == "delete":
        for key, name in _DELETE_KINDS:
            if key in meta:
                return name
    return op


def history(root: Any) -> list[HistoryEntry]:
    """Every version of the table at `root`, oldest first."""
    path = _table_root(root)
    return [
        HistoryEntry(v, _utc(ts), _operation(op, meta), added, removed, delta, total, live, meta)
        for v, ts, op, added, removed, delta, total, live, meta in _native.table_history(path)
    ]


# --- Restore ----------------------------------------------------------------------------------


def restore(root: Any, version: int) -> int | None:
    """Make the table at `root` what it was at `version` again, as a new version: its live files
    (with their manifests) and its current schema become those of `version`. The way to undo a
    bad commit; nothing is rewritten or deleted, so the undone versions stay readable too.

    Returns the new version, or None when the latest version already is that state.
    ValueError for a version the log does not hold; FileNotFoundError when a file the version
    needs was deleted by vacuum.
    """
    path = _table_root(root)
    version = _check_version(version)
    if version is None:
        raise TypeError("version must be an int, not None")
    return _native.table_restore(path, version)


# --- Compaction -------------------------------------------------------------------------------


@dataclass
class CompactionBin:
    """Small files of one schema and partition, next to each other in scan order, that become one."""

    inputs: list[DataFile]
    output: str | None = None  # relative path of the written file
    rows: int = 0
    bytes_in: int = 0
    bytes_out: int = 0

    @property
    def key(self) -> tuple:
        f = self.inputs[0]
        return (f.schema_id, f.spec_id, tuple(sorted(f.partition_values.items())))


@dataclass(frozen=True)
class CompactionProgress:
    """Reported to a ``progress`` callback after each bin is written and at the commit."""

    phase: str  # "plan", "write", "commit", "done"
    bins_done: int
    bins_total: int
    files_done: int
    files_total: int
    bytes_in: int
    bytes_out: int


@dataclass
class CompactionResult:
    version: int | None  # the "compact" commit, None when nothing was committed
    bins: list[CompactionBin]  # the bins committed (planned, for a dry run)
    dropped: list[CompactionBin] = field(default_factory=list)  # lost to another writer
    skipped: list[tuple[str, str]] = field(default_factory=list)  # (file, reason) left alone
    dry_run: bool = False

    @property
    def files_removed(self) -> int:
        return sum(len(b.inputs) for b in self.bins)

    @property
    def files_added(self) -> int:
        return len(self.bins)

    @property
    def rows(self) -> int:
        return sum(b.rows for b in self.bins)

    @property
    def bytes_in(self) -> int:
        return sum(b.bytes_in for b in self.bins)

    @property
    def bytes_out(self) -> int:
        return sum(b.bytes_out for b in self.bins)


def _partition_matches(f: DataFile, partition: Mapping[str, Any] | None) -> bool:
    if not partition:
        return True
    for key, value in partition.items():
        if key not in f.partition_values:
            return False
        have = f.partition_values[key]
        if (None if value is None else str(value)) != have:
            return False
    return True


def _plan_bins(
    snap: Snapshot,
    measure: Callable[[DataFile], int],
    target: int,
    partition: Mapping[str, Any] | None,
    before_version: int | None,
    min_files: int,
) -> list[CompactionBin]:
    # Bins are runs of small files that sit next to each other in scan (path) order within one
    # schema and partition, so rows keep their order: a file left alone ends the run.
    runs: dict[tuple, list[DataFile]] = {}
    finished: list[list[DataFile]] = []

    def key_of(f: DataFile) -> tuple:
        return (f.schema_id, f.spec_id, tuple(sorted(f.partition_values.items())))

    for f in snap.files:
        k = key_of(f)
        eligible = (
            _partition_matches(f, partition)
            and measure(f) < target
            and (before_version is None or (f.added_version is not None and f.added_version < before_version))
        )
        if eligible:
            runs.setdefault(k, []).append(f)
        elif runs.get(k):
            finished.append(runs.pop(k))
    finished.extend(r for r in runs.values() if r)

    bins: list[CompactionBin] = []
    for run in finished:
        current: list[DataFile] = []
        size = 0
        for f in run:
            if current and size + measure(f) > target:
                bins.append(CompactionBin(current))
                current, size = [], 0
            current.append(f)
            size += measure(f)
        if current:
            bins.append(CompactionBin(current))
    bins = [b for b in bins if len(b.inputs) >= min_files]
    bins.sort(key=lambda b: b.inputs[0].path)
    for b in bins:
        b.bytes_in = sum(f.file_size_bytes for f in b.inputs)
        b.rows = sum(f.row_count for f in b.inputs)
    return bins


_COMPACTED_SUFFIX = re.compile(r"(-c\d+)+(-\d+)?$")


def _output_name(first: DataFile, next_version: int) -> str:
    # Named after the first input, so the compacted rows sit where those files sat in scan order.
    stem = os.path.basename(first.path)
    if stem.endswith(".vesk"):
        stem = stem[: -len(".vesk")]
    stem = _COMPACTED_SUFFIX.sub("", stem) or "part"
    if stem.startswith("."):
        stem = "part" + stem
    return f"{stem}-c{next_version:04d}.vesk"


def _merged_stats(stats: list[Mapping[str, Any]]) -> dict[str, Any]:
    # Null counts add up; min and max are text of unknown order, kept only when all agree.
    if not stats:
        return {}
    out = {}
    for key in stats[0]:
        items = [s.get(key) for s in stats]
        if any(i is None for i in items):
            continue
        mins = {i.get("min") for i in items}
        maxs = {i.get("max") for i in items}
        out[key] = {
            "min": mins.pop() if len(mins) == 1 else None,
            "max": maxs.pop() if len(maxs) == 1 else None,
            "null_count": sum(int(i.get("null_count", 0)) for i in items),
        }
    return out


def _output_manifest(b: CompactionBin, path: str, rows: int, size: int) -> dict[str, Any]:
    first = b.inputs[0]
    manifest: dict[str, Any] = {
        "path": path,
        "partition_values": dict(first.partition_values),
        "spec_id": first.spec_id,
    }
    if first.schema_id is not None:
        manifest["schema_id"] = first.schema_id
    manifest["row_count"] = rows
    manifest["file_size_bytes"] = size
    manifest["column_stats"] = _merged_stats([f.manifest.get("column_stats", {}) for f in b.inputs])
    manifest["column_stats_by_field_id"] = _merged_stats(
        [f.manifest.get("column_stats_by_field_id", {}) for f in b.inputs]
    )
    return manifest


class _Staged:
    """Staged outputs of a compaction run: committed, or removed on every way out."""

    def __init__(self, root: str):
        self.root = root
        self.files: list[tuple[CompactionBin, str, str, dict[str, Any]]] = []  # bin, path, hold, manifest

    def stage(self, b: CompactionBin, data: bytes, name: str) -> tuple[str, int, int]:
        path, hold, rows, size = _native.table_stage_file(self.root, data, name)
        manifest = _output_manifest(b, path, rows, size)
        self.files.append((b, path, hold, manifest))
        return path, rows, size

    def abandon(self, keep: Callable[[CompactionBin], bool] = lambda b: False) -> None:
        kept = []
        for item in self.files:
            b, path, hold, _ = item
            if keep(b):
                kept.append(item)
            else:
                _native.table_release_staged(self.root, path, hold, True)
        self.files = kept

    def release(self) -> None:
        for _, path, hold, _ in self.files:
            _native.table_release_staged(self.root, path, hold, False)
        self.files = []


def _read_bin(root: str, b: CompactionBin, skipped: list[tuple[str, str]]) -> list[list[tuple[DataFile, pa.Table]]]:
    """The bin's files decoded, as groups of neighbours that can become one file. A file that
    cannot join ends its group, so rows keep their order."""
    groups: list[list[tuple[DataFile, pa.Table]]] = [[]]
    for f in b.inputs:
        try:
            table = _vc.decompress_file(data_path(root, f.path))
        except (OSError, RuntimeError) as e:
            # An input that another compaction replaced may be gone already: the bin could
            # not commit anyway. A damaged file stays as it is.
            if not _still_live(root, [f.path]):
                raise _InputGone(f.path) from e
            skipped.append((f.path, f"cannot be read: {e}"))
            groups.append([])
            continue
        if table.num_rows != f.row_count:
            # The scan of a file it does not decode trusts the manifest's count; a rewrite
            # would change what such a scan yields.
            skipped.append((f.path, f"holds {table.num_rows} rows, its manifest says {f.row_count}"))
            groups.append([])
            continue
        # Files stamped with one schema usually hold the same columns, but nothing forces it:
        # only neighbours with equal physical schemas are merged.
        if groups[-1] and not groups[-1][-1][1].schema.equals(table.schema, check_metadata=True):
            groups.append([])
        groups[-1].append((f, table))
    return [g for g in groups if g]


class _InputGone(Exception):
    pass


def _still_live(root: str, paths: list[str]) -> bool:
    live = {f.path for f in snapshot(root).files}
    return all(p in live for p in paths)


def compact(
    root: Any,
    *,
    target_rows: int | None = None,
    target_bytes: int | None = None,
    partition: Mapping[str, Any] | None = None,
    before_version: int | None = None,
    min_files: int = 2,
    profile: str = "balanced",
    selection: str = "searched",
    dry_run: bool = False,
    progress: Callable[[CompactionProgress], None] | None = None,
) -> CompactionResult:
    """Rewrite the small files of the table at `root` into files of about a target size.

    Files smaller than the target (in rows with `target_rows`, else in bytes, by default
    64 MiB) are grouped by schema and partition into runs of neighbours in scan order and packed
    into bins of at most the target; each bin of at least `min_files` files is decoded and
    written as one file with `profile`; `selection` is as for ``veskcompress.io.write_table``
    (the searched default suits files that are written once and read for years). `partition` ({"key": value}) limits the rewrite to one
    partition, `before_version` to files added before that version.

    All bins are committed as one "compact" entry. Appends may run meanwhile; before the
    commit every input is checked to be still live, and bins whose inputs another writer
    removed are dropped (their new files deleted) while the rest commit. A crash at any point
    leaves the table as it was or compacted, never with rows lost or doubled; files of a
    crashed run are removed by :func:`vacuum`.
    """
    path = _table_root(root)
    if target_rows is not None and target_bytes is not None:
        raise ValueError("give target_rows or target_bytes, not both")
    if profile not in _PROFILES:
        raise ValueError(f"unknown profile '{profile}'. Use: {'|'.join(_PROFILES)}")
    if selection not in _SELECTIONS:
        raise ValueError(f"unknown selection '{selection}'. Use: {'|'.join(_SELECTIONS)}")
    for name, value, low in (
        ("target_rows", target_rows, 1),
        ("target_bytes", target_bytes, 1),
        ("min_files", min_files, 2),
    ):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < low):
            raise ValueError(f"{name} must be an int of at least {low}, not {value!r}")
    before_version = _check_version(before_version)
    if target_rows is not None:
        target, measure = target_rows, (lambda f: f.row_count)
    else:
        target, measure = (target_bytes or DEFAULT_TARGET_BYTES), (lambda f: f.file_size_bytes)

    snap = snapshot(path)
    bins = _plan_bins(snap, measure, target, partition, before_version, min_files)
    files_total = sum(len(b.inputs) for b in bins)
    written: list[CompactionBin] = []
    state = {"bins": 0, "files": 0, "bytes_in": 0}

    def report(phase: str) -> None:
        if progress is not None:
            progress(
                CompactionProgress(
                    phase,
                    state["bins"],
                    len(bins),
                    state["files"],
                    files_total,
                    state["bytes_in"],
                    sum(b.bytes_out for b in written),
                )
            )

    report("plan")
    if dry_run or not bins:
        return CompactionResult(None, bins, dry_run=dry_run)

    next_version = (snap.latest_version or 0) + 1
    staged = _Staged(path)
    skipped: list[tuple[str, str]] = []
    dropped: list[CompactionBin] = []
    try:
        for b in bins:
            try:
                groups = _read_bin(path, b, skipped)
            except _InputGone:
                dropped.append(b)
                groups = []
            for group in groups:
                if len(group) < min_files:
                    continue
                part = CompactionBin([f for f, _ in group])
                table = pa.concat_tables([t for _, t in group])
                del group
                data = _native.compress(table, profile=profile, selection=selection)
                if not _native.read_schema(data).equals(table.schema, check_metadata=True):
                    # The inputs recorded what the plain form cannot say (a nullable field without
                    # nulls, a dictionary): write as the file API does, or the rewrite would read
                    # back differently.
                    data = _native.compress(table, profile=profile, selection=selection, exact=True)
                del table
                part.rows = sum(f.row_count for f in part.inputs)
                part.bytes_in = sum(f.file_size_bytes for f in part.inputs)
                part.output, rows, part.bytes_out = staged.stage(part, data, _output_name(part.inputs[0], next_version))
                if rows != part.rows:
                    raise RuntimeError(f"compacted file {part.output} holds {rows} rows, its inputs {part.rows}")
                written.append(part)
            state["bins"] += 1
            state["files"] += len(b.inputs)
            state["bytes_in"] += b.bytes_in
            report("write")

        version = None
        while staged.files:
            report("commit")
            inputs = [f.path for b, _, _, _ in staged.files for f in b.inputs]
            manifests = [m for _, _, _, m in staged.files]
            metadata = {
                "compact.input_files": str(len(inputs)),
                "compact.output_files": str(len(manifests)),
                "compact.profile": profile,
                "compact.selection": selection,
            }
            version, gone = _native.table_commit_compaction(path, inputs, json.dumps(manifests), metadata)
            if version is not None:
                break
            # Another writer removed some inputs: their bins go, the rest try again.
            gone_set = set(gone)
            lost = {id(b) for b, _, _, _ in staged.files if any(f.path in gone_set for f in b.inputs)}
            dropped.extend(b for b in written if id(b) in lost)
            staged.abandon(keep=lambda b: id(b) not in lost)  # noqa: B023 (called at once)
        dropped_ids = {id(b) for b in dropped}
        committed = [b for b in written if id(b) not in dropped_ids] if version is not None else []
        staged.release()
        report("done")
        return CompactionResult(version, committed, dropped, skipped)
    finally:
        staged.abandon()


# --- Vacuum -----------------------------------------------------------------------------------


@dataclass(frozen=True)
class VacuumResult:
    latest_version: int | None
    retained_from: int | None  # the oldest version that stays readable
    expired: list[str]  # data files of versions older than the retention window
    orphans: list[str]  # data files no commit names, left by writers that are gone
    temp_files: list[str]  # temporary files of writers that are gone
    bytes: int  # total size of the files above
    in_flight: int  # data files that running writers are about to commit (kept)
    dry_run: bool

    @property
    def deleted(self) -> list[str]:
        """Everything removed (or, for a dry run, that would be), relative to the root."""
        return self.expired + self.orphans + self.temp_files


def _retention_ms(retention: Any) -> int:
    if isinstance(retention, _dt.timedelta):
        seconds = retention.total_seconds()
    elif isinstance(retention, (int, float)) and not isinstance(retention, bool):
        seconds = float(retention)
    else:
        raise TypeError(f"retention must be a timedelta or a number of seconds, not {type(retention).__name__}")
    if not seconds >= 0:
        raise ValueError(f"retention must not be negative, not {retention!r}")
    return 2**63 - 1 if math.isinf(seconds) else min(int(seconds * 1000), 2**63 - 1)


def vacuum(root: Any, retention: _dt.timedelta | float = DEFAULT_RETENTION, *, dry_run: bool = False) -> VacuumResult:
    """Delete the files of the table at `root` that no version within the retention window needs.

    Every version committed within `retention` (a timedelta or seconds) before now stays
    readable, and so does the version in force at the start of the window and always the
    latest. Deleted are: data files that only older versions used, data files no commit names
    whose writer is gone (a crashed append or compaction), and temporary files of writers
    that are gone. Files that running writers are about to commit are never touched. With
    `dry_run` nothing is deleted and the result lists what would be.
    """
    path = _table_root(root)
    r = _native.table_vacuum(path, _retention_ms(retention), bool(dry_run))
    return VacuumResult(
        r["latest_version"],
        r["retained_from"],
        r["expired"],
        r["orphans"],
        r["temp_files"],
        r["bytes"],
        r["in_flight"],
        bool(dry_run),
    )


# Row-level changes live beside; they use the functions above.
from veskcompress._table_changes import (  # noqa: E402
    ChangeProgress,
    ChangeResult,
    delete,
    merge,
    overwrite,
    update,
)
