"""One container per file: write_table, read_table, read_schema, read_metadata."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from veskcompress import _native
from veskcompress.io import _filters, _footer, _sources
from veskcompress.io._footer import FileFacts
from veskcompress.io._sources import Source

__all__ = ["as_reader", "compress_table", "write_table", "decode", "pruned_read", "read_file", "check_columns"]


# --- Writing ----------------------------------------------------------------------------------


def as_reader(data: Any) -> pa.RecordBatchReader:
    """Anything that speaks Arrow, as a stream of record batches (nothing is read yet)."""
    if isinstance(data, pa.RecordBatchReader):
        return data
    if isinstance(data, pa.Table):
        return data.to_reader()
    if isinstance(data, pa.RecordBatch):
        return pa.RecordBatchReader.from_batches(data.schema, [data])
    to_reader = getattr(data, "to_reader", None)
    if to_reader is not None and type(data).__module__.startswith("veskcompress"):
        return to_reader()
    module = type(data).__module__
    if module.startswith("pandas"):
        # From pandas directly, so that its index travels in the schema metadata.
        return pa.Table.from_pandas(data).to_reader()
    if hasattr(data, "__arrow_c_stream__"):
        return pa.RecordBatchReader.from_stream(data)
    if hasattr(data, "__arrow_c_array__"):
        batch = pa.record_batch(data)
        return pa.RecordBatchReader.from_batches(batch.schema, [batch])
    if hasattr(data, "fetch_arrow_reader"):  # DuckDB relations of versions without the capsule
        return data.fetch_arrow_reader()
    if isinstance(data, dict):
        return pa.table(data).to_reader()
    raise TypeError(
        "data must be a pyarrow Table, RecordBatch or RecordBatchReader, or an object offering "
        f"__arrow_c_stream__ or __arrow_c_array__, not {type(data).__name__}"
    )


def _one_batch(table: pa.Table) -> pa.RecordBatch | pa.Table:
    if table.num_rows:
        return table
    # An empty table has no batch to hand over; an empty batch of its schema keeps the columns.
    return pa.RecordBatch.from_arrays([pa.array([], type=f.type) for f in table.schema], schema=table.schema)


def _map_names(schema: pa.Schema) -> list[str] | None:
    """The entries, key and value names of every map, depth first (dictionaries and run-end-encoded
    columns by their values), where any differs from Arrow's defaults: the C data interface that
    hands the table to the writer renames them."""
    names: list[str] = []

    def walk(t: pa.DataType) -> None:
        if pa.types.is_map(t):
            names.extend([t.field(0).name, t.key_field.name, t.item_field.name])
            walk(t.key_type)
            walk(t.item_type)
        elif pa.types.is_dictionary(t) or pa.types.is_run_end_encoded(t):
            walk(t.value_type)
        else:
            for i in range(t.num_fields):
                walk(t.field(i).type)

    for f in schema:
        walk(f.type)
    defaults = ["entries", "key", "value"] * (len(names) // 3)
    return names if names != defaults else None


def compress_table(
    table: pa.Table, profile: str = "balanced", strategy: str | None = None, selection: str = "searched"
) -> bytes:
    """One table as container bytes, with the options the file layer writes with."""
    if table.num_columns == 0:
        raise ValueError("a table without columns cannot be written: a container stores columns")
    # Files keep every field's nullable flag, so that a read gives back the table's schema exactly.
    return _native.compress(
        _one_batch(table),
        profile=profile,
        strategy=strategy or "auto",
        exact=True,
        selection=selection,
        map_names=_map_names(table.schema),
    )


def write_table(
    data: Any,
    where: Any,
    profile: str = "balanced",
    strategy: str | None = None,
    *,
    filesystem: Any = None,
    selection: str = "searched",
) -> None:
    """Write Arrow data as one ``.vesk`` container.

    Args:
        data: a ``pyarrow.Table``, ``RecordBatch`` or ``RecordBatchReader``, or any object offering
            ``__arrow_c_stream__`` / ``__arrow_c_array__`` (Polars and pandas DataFrames, DuckDB
            relations). A stream is read to its end: one file is one container. Zero-row tables are
            written with their schema.
        where: a path (``str`` or ``os.PathLike``), an fsspec URL ("memory://x.vesk",
            "s3://bucket/x.vesk") or a writable binary file object. Local files are written
            atomically: a temporary file in the same directory, fsync, then rename.
        profile: ``"speed"``, ``"balanced"`` (default), ``"archive"`` or ``"brotli"``.
        strategy: force one numeric strategy (``"rle"``, ``"delta"``, ``"dict"``, ``"bitslab"``,
            ``"lz4"``); None chooses per block.
        filesystem: an fsspec filesystem that `where` is a path on.
        selection: ``"searched"`` (default) measures the candidate codecs and layouts of every
            block on samples and keeps the smallest; ``"specified"`` uses the fixed rules of
            ``veskcompress.compress``, faster to write and usually larger. Both read the same way.
    """
    table = as_reader(data).read_all()
    _sources.write_bytes(where, compress_table(table, profile, strategy, selection), filesystem)


# --- Reading ----------------------------------------------------------------------------------


def check_columns(columns: Any, schema: pa.Schema, where: str) -> list[str]:
    """The requested columns as a list; KeyError naming the first one `schema` lacks."""
    if isinstance(columns, (str, bytes)):
        raise TypeError("columns must be a list of column names, not a single string")
    out = list(columns)
    for name in out:
        if not isinstance(name, str):
            raise TypeError(f"column names must be str, not {type(name).__name__}")
        if schema.get_field_index(name) < 0:
            raise KeyError(f"column {name!r} not found in {where}; it has: {', '.join(schema.names) or 'no columns'}")
    return out


def _rows_only(n: int) -> pa.Table:
    return pa.table([pa.nulls(n)], names=["_"]).select([])


def decode(source: Source, facts: FileFacts, columns: list[str] | None) -> pa.Table:
    """The file's columns (all, or the named ones in that order), decoded without filtering."""
    if facts.legacy:
        with source.data() as data:
            table = _native.decompress(data)
        return table if columns is None else table.select(columns)
    if columns is not None and not columns:
        if facts.num_rows is not None:
            return _rows_only(facts.num_rows)
        return _rows_only(decode(source, facts, facts.schema.names[:1]).num_rows)
    if facts.num_rows == 0:
        # Nothing to decode: the footer's schema says it all.
        empty = facts.schema.empty_table()
        return empty if columns is None else empty.select(columns)
    with source.data() as data:
        table = _native.decompress(data, columns)
    if columns is not None and table.column_names != columns:
        table = table.select(columns)
    table = _with_map_names(table, facts.schema)
    if facts.partition_types is not None:
        table = table.replace_schema_metadata(facts.schema.metadata)
    return table


def _with_map_names(table: pa.Table, schema: pa.Schema) -> pa.Table:
    """Map columns under the key and value names the footer records (see _footer.named_maps)."""
    for i, f in enumerate(table.schema):
        j = schema.get_field_index(f.name)
        # Map types compare equal whatever their field names; their text shows the names.
        if j >= 0 and "map<" in str(f.type) and str(schema.field(j).type) != str(f.type):
            table = table.set_column(i, f.with_type(schema.field(j).type), table.column(i).cast(schema.field(j).type))
    return table


def file_schema(source: Source, facts: FileFacts) -> pa.Schema:
    if facts.legacy:
        return decode(source, facts, None).schema
    return facts.schema


def plain_type(t: pa.DataType) -> pa.DataType:
    """A type holding the same values that Arrow's compute kernels take: pyarrow's kernels do not
    compare, filter or take string and binary views or run-end-encoded columns."""
    if pa.types.is_string_view(t):
        return pa.large_string()
    if pa.types.is_binary_view(t):
        return pa.large_binary()
    if pa.types.is_run_end_encoded(t):
        return plain_type(t.value_type)
    if pa.types.is_struct(t):
        return pa.struct([f.with_type(plain_type(f.type)) for f in t])
    if pa.types.is_map(t):
        return pa.map_(t.key_field.with_type(plain_type(t.key_type)), t.item_field.with_type(plain_type(t.item_type)))
    if pa.types.is_list(t) or pa.types.is_list_view(t):
        return pa.list_(t.value_field.with_type(plain_type(t.value_type)))
    if pa.types.is_large_list(t) or pa.types.is_large_list_view(t):
        return pa.large_list(t.value_field.with_type(plain_type(t.value_type)))
    if pa.types.is_fixed_size_list(t):
        return pa.list_(t.value_field.with_type(plain_type(t.value_type)), t.list_size)
    return t


def _to_plain(col: pa.ChunkedArray) -> pa.ChunkedArray:
    if pa.types.is_run_end_encoded(col.type):
        col = pc.run_end_decode(col)
    target = plain_type(col.type)
    return col if target == col.type else col.cast(target)


def _from_plain(col: pa.ChunkedArray, t: pa.DataType) -> pa.ChunkedArray:
    if pa.types.is_run_end_encoded(t):
        values = col.cast(t.value_type) if col.type != t.value_type else col
        return pc.run_end_encode(values, run_end_type=t.run_end_type)
    return col if col.type == t else col.cast(t)


def plain_table(table: pa.Table) -> pa.Table:
    """`table` with every column in its plain type (for evaluating filters)."""
    if all(plain_type(t) == t for t in table.schema.types):
        return table
    columns = [_to_plain(c) for c in table.columns]
    return pa.table(columns, schema=pa.schema([f.with_type(c.type) for f, c in zip(table.schema, columns)]))


def select_rows(table: pa.Table, rows: Any, *, take: bool = False) -> pa.Table:
    """table.filter(rows) (a Boolean mask) or table.take(rows), also where Arrow's kernels do not
    take a column's type: such a column goes through its plain type and back."""
    try:
        return table.take(rows) if take else table.filter(rows)
    except pa.ArrowNotImplementedError:
        pass
    columns = []
    for col in table.columns:
        try:
            columns.append(col.take(rows) if take else col.filter(rows))
        except pa.ArrowNotImplementedError:
            plain = _to_plain(col)
            columns.append(_from_plain(plain.take(rows) if take else plain.filter(rows), col.type))
    return pa.table(columns, schema=table.schema)


def filter_table(table: pa.Table, expr: Any) -> pa.Table:
    """The rows of `table` for which `expr` holds, whatever its column types."""
    return select_rows(table, _mask(plain_table(table), expr))


def _mask(table: pa.Table, expr: Any) -> pa.ChunkedArray:
    """The filter's value for every row of `table` (true, false or null), in row order."""
    import pyarrow.acero as ac

    plan = ac.Declaration.from_sequence(
        [
            ac.Declaration("table_source", ac.TableSourceNodeOptions(table)),
            ac.Declaration("project", ac.ProjectNodeOptions([expr], ["mask"])),
        ]
    )
    return plan.to_table(use_threads=False).column(0)


def filtered_read(
    read: Callable[[list[str]], pa.Table], schema: pa.Schema, out: list[str], filter_columns: list[str], expr: Any
) -> pa.Table:
    """The rows matching `expr`, of the columns `out`, read with read(names).

    The filter's own columns are decoded first; the other columns only when some row matches,
    so a file whose bounds could not rule a filter out (strings, a block holding both signs)
    still costs only its filter columns when nothing in it matches.
    """
    if expr is None:
        return read(out)
    if not filter_columns:
        return filter_table(read(out), expr)
    first = read(filter_columns)
    # One pass of the expression to a mask, then a plain take of the rows: cheaper than
    # filtering by expression, which plans a multi-threaded query per table.
    mask = _mask(plain_table(first), expr)
    if not pc.any(mask).as_py():
        return pa.schema([schema.field(c) for c in out], metadata=schema.metadata).empty_table()
    if not out:
        return _rows_only(pc.sum(mask).as_py())
    rest = [c for c in dict.fromkeys(out) if c not in filter_columns]
    parts = [first, read(rest)] if rest else [first]
    columns = {name: part.column(name) for part in parts for name in part.column_names}
    fields = {f.name: f for part in parts for f in part.schema}
    table = pa.table([columns[c] for c in out], schema=pa.schema([fields[c] for c in out], metadata=schema.metadata))
    return select_rows(table, mask)


def pruned_read(
    read: Callable[[list[str]], pa.Table],
    facts: FileFacts,
    schema: pa.Schema,
    out: list[str],
    filter_columns: list[str],
    expr: Any,
) -> pa.Table:
    """As filtered_read, but nothing is decoded when the footer's bounds rule `expr` out."""
    if not facts.legacy and not _filters.Pruner(schema, [facts.guarantee(schema)]).select(expr):
        return schema.empty_table().select(out)
    return filtered_read(read, schema, out, filter_columns, expr)


def read_file(source: Source, columns: Any = None, filter: Any = None) -> pa.Table:
    facts = _footer.read_facts(source)
    schema = file_schema(source, facts)
    wanted = None if columns is None else check_columns(columns, schema, source.name)
    flt = _filters.normalize_filter(filter)
    if flt is None:
        return decode(source, facts, wanted)
    out_names = schema.names if wanted is None else wanted
    return pruned_read(
        lambda names: decode(source, facts, names),
        facts,
        schema,
        out_names,
        flt.columns(schema),
        flt.expression(schema),
    )
