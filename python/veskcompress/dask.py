"""Dask dataframes over ``.vesk`` files: read a dataset across a cluster, write one file per
partition.

    >>> import veskcompress.dask as vdd
    >>> ddf = vdd.read_vesk("lineitem/", columns=["l_returnflag", "l_quantity"],
    ...                     filter=pc.field("l_shipdate") < datetime.date(1995, 1, 1))
    >>> ddf.groupby("l_returnflag").l_quantity.sum().compute()
    >>> vdd.to_vesk(ddf, "copy/")
    >>> vdd.merge_vesk(changes_ddf, "orders.vesktable", on="o_orderkey",
    ...                when_matched_update=True, when_not_matched_insert=True)

Needs the ``dask`` extra (``pip install 'veskcompress[dask]'``). Decoding releases the GIL, so
the threaded scheduler decodes several partitions at once as well.
"""

from __future__ import annotations

import os
from typing import Any, NamedTuple

import pyarrow as pa

import veskcompress as vc
from veskcompress import _native, tables
from veskcompress._table_changes import ARROW_OF_PLAIN_DTYPE
from veskcompress.io import _dataset, _files, _footer, _sources
from veskcompress.io._dataset import Dataset, dataset

try:
    import dask
    import dask.dataframe as dd
except ImportError as e:  # pragma: no cover - exercised only without the optional extra
    raise ImportError("veskcompress.dask needs Dask: pip install 'veskcompress[dask]'") from e

__all__ = ["read_vesk", "to_vesk", "merge_vesk"]


def _to_pandas(table: pa.Table, dtype_backend: str | None) -> Any:
    if dtype_backend == "pyarrow":
        import pandas as pd

        return table.to_pandas(types_mapper=pd.ArrowDtype)
    return table.to_pandas()


class _TablePart(NamedTuple):
    root: str
    version: int | None


class _ReadPart:
    """Reads one file as one partition: its needed columns, filtered, as pandas.

    Dask's optimizer passes `columns` when later steps use fewer of them; the filter's own
    columns are read whatever is projected.
    """

    def __init__(
        self, schema: pa.Schema, columns: list[str], filter_columns: list[str], expr: Any, dtype_backend: str | None
    ):
        self.schema = schema
        self.dtype_backend = dtype_backend
        self.all_columns = columns
        self.filter_columns = filter_columns
        self.expr = expr

    def read(self, part: Any, columns: list[str] | None = None) -> pa.Table:
        out = self.all_columns if columns is None else [c for c in self.all_columns if c in columns]
        read = out + [c for c in self.filter_columns if c not in out]
        if isinstance(part, _TablePart):  # one partition for the whole scan of a table version
            snap = tables.snapshot(part.root, version=part.version)
            tables_read = [
                _dataset.conform(t, read, self.schema, {}, part.root) for t in _dataset.table_scan(snap, read)
            ]
            table = (
                pa.concat_tables(tables_read)
                if tables_read
                else pa.schema([self.schema.field(c) for c in read]).empty_table()
            )
            return table if self.expr is None else table.filter(self.expr).select(out)
        source, partition = part
        frag = _dataset._Fragment(source, _footer.read_facts(source), partition)
        return _files.filtered_read(
            lambda names: _dataset.read_fragment(frag, names, self.schema),
            self.schema,
            out,
            self.filter_columns,
            self.expr,
        )

    def __call__(self, part: Any, columns: list[str] | None = None) -> Any:
        table = self.read(part, columns)
        if self.schema.metadata and not table.schema.metadata:
            # The pandas metadata gives nullable pandas types back, as the meta has them.
            table = table.replace_schema_metadata(self.schema.metadata)
        return _to_pandas(table, self.dtype_backend)


def read_vesk(
    source: Any,
    columns: list[str] | None = None,
    filter: Any = None,
    *,
    partitioning: Any = "hive",
    filesystem: Any = None,
    dtype_backend: str | None = None,
    version: int | None = None,
    as_of: Any = None,
) -> dd.DataFrame:
    """A Dask DataFrame over ``.vesk`` files, one partition per file.

    Args:
        source: what :func:`veskcompress.io.dataset` takes (a directory, glob, list of files,
            fsspec URL, ``VeskTable`` root) or a :class:`veskcompress.io.Dataset`.
        columns: the columns to read (default all); Dask narrows them further when a computation
            uses fewer.
        filter: rows to keep, in any form :func:`veskcompress.io.read_table` takes. Files that
            cannot hold a matching row (by their footers' bounds or partition directories) get
            no partition at all; the rest are filtered exactly as they are read.
        partitioning, filesystem, version, as_of: as for :func:`veskcompress.io.dataset`
            (version and as_of pick the version of a ``VeskTable`` root to read).
        dtype_backend: None for pandas' default types, ``"pyarrow"`` for ``pd.ArrowDtype``
            columns (exact decimals, dates and nulls of every type), as in ``dd.read_parquet``.
    """
    if dtype_backend not in (None, "pyarrow"):
        raise ValueError(f"dtype_backend must be None or 'pyarrow', not {dtype_backend!r}")
    ds = (
        source
        if isinstance(source, Dataset)
        else dataset(source, partitioning=partitioning, filesystem=filesystem, version=version, as_of=as_of)
    )
    out, _, expr, filter_columns = ds._plan(columns, filter)
    func = _ReadPart(ds.schema, out, filter_columns, expr, dtype_backend)
    meta = _to_pandas(
        pa.schema([ds.schema.field(c) for c in out], metadata=ds.schema.metadata).empty_table(), dtype_backend
    )
    if ds._table is not None:
        parts: list[Any] = [_TablePart(ds._table.root, ds._table.version)]
    else:
        parts = [(f.source, f.partition) for f in ds._selected(expr)]
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_map(func, parts, meta=meta, label="read-vesk", enforce_metadata=False)


# --- Writing ----------------------------------------------------------------------------------

_DTYPE_NAMES = {
    pa.uint8(): "uint8",
    pa.uint16(): "uint16",
    pa.uint32(): "uint32",
    pa.uint64(): "uint64",
    pa.int8(): "int8",
    pa.int16(): "int16",
    pa.int32(): "int32",
    pa.int64(): "int64",
    pa.float32(): "float32",
    pa.float64(): "float64",
    pa.bool_(): "boolean",
    pa.date32(): "date32",
    pa.date64(): "date64",
    pa.string(): "utf8",
    pa.large_string(): "utf8",
    pa.binary(): "binary",
    pa.large_binary(): "binary",
}
_TIMESTAMP_NAMES = {
    "s": "timestamp_second",
    "ms": "timestamp_millis",
    "us": "timestamp_micros",
    "ns": "timestamp_nanos",
}


def _table_dtype(t: pa.DataType) -> str:
    if pa.types.is_timestamp(t):
        return _TIMESTAMP_NAMES[t.unit]
    if pa.types.is_decimal128(t):
        return "decimal128"
    if pa.types.is_dictionary(t):
        return _table_dtype(t.value_type)
    try:
        return _DTYPE_NAMES[t]
    except KeyError:
        raise TypeError(f"a VeskTable column cannot hold {t}") from None


def _arrow(df: Any, write_index: bool | None) -> pa.Table:
    return pa.Table.from_pandas(df, preserve_index=write_index)


def _files_index(meta: Any, write_index: bool | None) -> bool | None:
    """preserve_index for the files: a Dask partition's unnamed RangeIndex only numbers its rows,
    so it is not stored (pandas would put each partition's range into the metadata)."""
    import pandas as pd

    if write_index is None and isinstance(meta.index, pd.RangeIndex) and meta.index.name is None:
        return False
    return write_index


class _FilesLayout(NamedTuple):
    schema: pa.Schema
    preserve_index: bool | None


def _files_layout(meta: Any, write_index: bool | None) -> _FilesLayout:
    """The schema every file of a DataFrame gets, from its meta as dd.to_parquet takes it: a
    partition whose integers came out as floats (nulls) is written with the meta's integers.
    Strings and binaries as Arrow's string and binary, as they were read (pandas would say large_*)."""
    preserve = _files_index(meta, write_index)
    schema = pa.Schema.from_pandas(meta, preserve_index=preserve)
    narrow = {pa.large_string(): pa.string(), pa.large_binary(): pa.binary()}
    fields = [f.with_type(narrow.get(f.type, f.type)) for f in schema]
    return _FilesLayout(pa.schema(fields, metadata=schema.metadata), preserve)


def _conform(table: pa.Table, schema: pa.Schema) -> pa.Table:
    """One partition's table in the files' schema, column by column."""
    columns = []
    for field, column in zip(schema, table.columns):
        if pa.types.is_null(field.type) or column.type.equals(field.type):
            columns.append(column)  # an object column empty in the meta: what the data holds
            continue
        try:
            columns.append(column.cast(field.type))
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            if field.type in (pa.string(), pa.binary()):
                columns.append(column)  # over 2 GiB of text in one partition needs 64-bit offsets
            else:
                raise
    fields = [field.with_type(c.type) for field, c in zip(schema, columns)]
    return pa.Table.from_arrays(columns, schema=pa.schema(fields, metadata=schema.metadata))


def _ensure_table_schema(root: str, schema: pa.Schema) -> None:
    table = vc.VeskTable(root)
    if table.current_schema() is not None:
        return
    fields = [vc.SchemaField(i + 1, f.name, _table_dtype(f.type), True) for i, f in enumerate(schema)]
    table.evolve_schema(vc.TableSchema(fields))


def _table_fields(root: str) -> dict[str, tuple[str, bool]]:
    """The current schema of the table at `root`: column name -> (dtype name, nullable)."""
    schema = vc.VeskTable(root).current_schema()
    return {} if schema is None else {f.name: (f.dtype, f.nullable) for f in schema.fields}


def _cast_to_table(table: pa.Table, fields: dict[str, tuple[str, bool]], where: str) -> pa.Table:
    """A partition's columns as the table declares them (a pandas nullable Int64 that arrived as
    float64 goes back to int64, large strings to utf8), so that the append fits the schema.
    Values that do not fit the declared type are an error naming the column."""
    out = []
    for f in table.schema:
        declared = fields.get(f.name)
        want = None
        if declared is not None:
            name = declared[0]
            if name in ARROW_OF_PLAIN_DTYPE:
                want = ARROW_OF_PLAIN_DTYPE[name]
            elif name.startswith("timestamp_") and pa.types.is_timestamp(f.type):
                unit = {v: k for k, v in _TIMESTAMP_NAMES.items()}[name]
                want = pa.timestamp(unit, f.type.tz)
        if want is None or f.type == want:
            out.append(f)
            continue
        try:
            table = table.set_column(table.schema.get_field_index(f.name), f.name, table.column(f.name).cast(want))
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
            raise ValueError(
                f"{where}: column {f.name!r} is {f.type}, which does not fit the table's {declared[0]}: {e}"
            ) from e
        out.append(f.with_type(want))
    return table.cast(pa.schema(out, metadata=table.schema.metadata))


def _encode_for_table(
    df: Any, index: int, table_root: str, profile: str, strategy: str | None, write_index: bool | None
) -> bytes:
    table = _cast_to_table(_arrow(df, write_index), _table_fields(table_root), f"partition {index}")
    buf = (
        vc.compress(table, profile=profile) if not strategy else vc.compress(table, strategy=strategy, profile=profile)
    )
    return buf.to_bytes()


def _append_in_order(table_root: str, data: bytes, index: int, previous: Any) -> list[str]:
    # `previous` (the result of the partition before) only orders the appends.
    version = _native.table_append(table_root, data)
    return [f"{table_root}@{version}"]


def _write_part(
    df: Any,
    index: int,
    base_dir: str,
    fs: Any,
    profile: str,
    strategy: str | None,
    partition_on: list[str] | None,
    write_index: bool | None,
    layout: _FilesLayout | None = None,
) -> list[str]:
    if layout is not None:
        table = _conform(pa.Table.from_pandas(df, preserve_index=layout.preserve_index), layout.schema)
    else:
        table = _arrow(df, write_index)
    if partition_on:
        return _dataset.write_dataset(
            table,
            base_dir,
            partitioning=partition_on,
            profile=profile,
            strategy=strategy,
            basename_template=f"part-{index}-{{i}}.vesk",
            existing_data_behavior="overwrite_or_ignore",
            filesystem=fs,
        )
    path = f"{base_dir.rstrip('/')}/part-{index}.vesk"
    _sources.write_bytes(path, _files.compress_table(table, profile, strategy), fs)
    return [path]


def to_vesk(
    ddf: dd.DataFrame,
    base_dir: Any = None,
    *,
    profile: str = "balanced",
    strategy: str | None = None,
    partition_on: list[str] | None = None,
    table: Any = None,
    write_index: bool | None = None,
    filesystem: Any = None,
    compute: bool = True,
) -> Any:
    """Write a Dask DataFrame, one ``.vesk`` file per partition, all partitions in parallel.

    Args:
        ddf: the DataFrame.
        base_dir: the directory for ``part-{n}.vesk`` files (a path or fsspec URL); not needed
            with `table`.
        profile, strategy: as for :func:`veskcompress.io.write_table`.
        partition_on: columns to partition by, in Hive-style directories (as
            :func:`veskcompress.io.write_dataset`).
        table: the root of a ``VeskTable`` to append every partition to instead (one commit per
            partition, in partition order; the table takes concurrent appends). A table without
            a schema gets one from the DataFrame's columns first; each partition is cast to the
            table's schema (a pandas nullable ``Int64`` column lands as int64).
        write_index: as pandas' ``preserve_index``: None writes any index but an unnamed
            RangeIndex (which only numbers a partition's rows) as columns; True writes it too.
            Every file gets the schema that ``dd.to_parquet`` takes from the DataFrame's meta
            (integers stay integers in a partition where nulls made them floats, nullable
            pandas types come back through the pandas metadata), strings as ``string``.
        filesystem: an fsspec filesystem that `base_dir` is a path on.
        compute: write now and return the written paths (or "root@version" per appended
            partition); False returns a Dask Delayed that does so.
    """
    if (base_dir is None) == (table is None):
        raise ValueError("give exactly one of base_dir and table")
    fs = filesystem
    path = None
    table_root = None
    layout = None
    if table is not None:
        table_root = os.fsdecode(os.fspath(table))
        meta_table = _arrow(ddf._meta, write_index)
        _ensure_table_schema(table_root, meta_table.schema)
    else:
        path = os.fsdecode(os.fspath(base_dir))
        if fs is None and _sources.is_url(path):
            fs, path = _sources.url_filesystem(path)
        if fs is not None and _sources.is_local_fs(fs):
            fs = None
        if fs is None:
            os.makedirs(path, exist_ok=True)
        else:
            fs.makedirs(path, exist_ok=True)
        layout = _files_layout(ddf._meta, write_index)
    if table_root is not None:
        # Partitions are encoded in parallel and appended one after the other in partition order,
        # so the table's versions (and its scan order) follow the DataFrame's rows.
        encode = dask.delayed(_encode_for_table, pure=False)
        append = dask.delayed(_append_in_order, pure=False)
        parts = []
        previous = None
        for i, part in enumerate(ddf.to_delayed()):
            previous = append(table_root, encode(part, i, table_root, profile, strategy, write_index), i, previous)
            parts.append(previous)
    else:
        write = dask.delayed(_write_part, pure=False)
        parts = [
            write(part, i, path, fs, profile, strategy, partition_on, write_index, layout)
            for i, part in enumerate(ddf.to_delayed())
        ]
    done = dask.delayed(lambda lists: [p for ps in lists for p in ps], pure=False)(parts)
    return done.compute() if compute else done


def _partition_arrow(df: Any, layout: _FilesLayout) -> pa.Table:
    return _conform(pa.Table.from_pandas(df, preserve_index=layout.preserve_index), layout.schema)


def _merge_parts(root: str, parts: list[pa.Table], schema: pa.Schema, on: Any, options: dict[str, Any]) -> Any:
    source = pa.concat_tables(parts, promote_options="permissive") if parts else schema.empty_table()
    return tables.merge(root, source, on, **options)


def merge_vesk(
    ddf: dd.DataFrame,
    table: Any,
    on: str | list[str],
    *,
    when_matched_update: Any = None,
    when_matched_delete: Any = None,
    when_not_matched_insert: Any = None,
    write_index: bool | None = None,
    compute: bool = True,
    **options: Any,
) -> Any:
    """Merge (upsert) a Dask DataFrame into the ``VeskTable`` at `table` by the key columns `on`,
    as one commit: :func:`veskcompress.tables.merge` with the DataFrame as its source.

    The partitions are converted to Arrow in parallel (each in the schema of the DataFrame's
    meta, so an integer column that nulls turned into floats in one partition stays integer) and
    gathered for the merge, which needs every source key at once to tell matched rows from new
    ones and to refuse a key that matches twice. The rewrite of the table's files runs where
    the merge runs. `options` are those of :func:`veskcompress.tables.merge` (profile,
    allow_multiple_matches, max_retries, ...). Returns its ``ChangeResult``, or with
    ``compute=False`` a Dask Delayed that does.
    """
    root = tables._table_root(table)
    layout = _files_layout(ddf._meta, write_index)
    convert = dask.delayed(_partition_arrow, pure=True)
    parts = [convert(part, layout) for part in ddf.to_delayed()]
    options = dict(options)
    options.update(
        when_matched_update=when_matched_update,
        when_matched_delete=when_matched_delete,
        when_not_matched_insert=when_not_matched_insert,
    )
    done = dask.delayed(_merge_parts, pure=False)(root, parts, layout.schema, on, options)
    return done.compute() if compute else done
