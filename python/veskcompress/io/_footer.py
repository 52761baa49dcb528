"""What a container's footer tells without decoding: schema, rows, bounds, bytes and codecs."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.ipc  # noqa: F401  (pa.ipc)

from veskcompress import _native
from veskcompress.io import _filters
from veskcompress.io._sources import Source

__all__ = ["FileFacts", "read_facts", "FileMetadata", "ColumnMetadata"]

# The format's tables come from the core (_native.format_tables); nothing here restates them.
_TABLES = _native.format_tables()
_DTYPES: dict[int, tuple[str, str, int, str]] = _TABLES["dtypes"]
_DTYPE_NAMES = {tag: row[0] for tag, row in _DTYPES.items()}
_CONTAINERS = tuple(tag for tag, row in _DTYPES.items() if row[3] == "container")
_TAG_OF = {row[0]: tag for tag, row in _DTYPES.items()}
_STRATEGIES = {sid: names[0] for sid, names in _TABLES["strategies"].items()}
# Block tags of numeric blocks, and the general-purpose compressor byte that follows them.
_BLOCK_TAGS: dict[int, str] = _TABLES["block_tags"]
_WRAPPERS = {byte: f"+{name}" if name else "" for byte, name in _TABLES["secondary_codecs"].items()}
# String blocks: their tag, and the layout byte that follows it.
_STRING_TAG: int = _TABLES["string_tag"]
_STRING_LAYOUTS: dict[int, str] = _TABLES["string_layouts"]

# Entry tuple positions (see _native.read_footer).
OFFSET, ZMIN, ZMAX, STRATEGY, U64, ROWS, COLUMN, CRC, DTYPE = range(9)


@dataclass
class FileFacts:
    """A file's footer, read once and kept for pruning and planning."""

    name: str
    schema: pa.Schema
    descriptors: list[dict[str, Any]]
    entries: list[tuple]
    num_rows: int | None
    footer_bytes: int
    # Per top-level leaf column: (dtype_tag, (lo, hi) or None).
    bounds: dict[str, tuple[int, Any]] = field(default_factory=dict)
    # The types of the partition columns of the dataset the file was written into.
    partition_types: pa.Schema | None = None

    @property
    def legacy(self) -> bool:
        """A container without column tree: one unnamed column, read as "value"."""
        return not self.descriptors

    def guarantee(self, target: pa.Schema) -> pc.Expression | None:
        """What this file's footer proves about the columns of `target`, as one expression."""
        parts = []
        for tf in target:
            i = self.schema.get_field_index(tf.name)
            if i < 0:
                if not self.legacy:
                    parts.append(pc.field(tf.name).is_null())  # read back as nulls
                continue
            b = self.bounds.get(tf.name)
            if b is None:
                continue
            ff = self.schema.field(i)
            g = _guarantee_in(ff, tf, b[0], b[1])
            parts.append(g)
        return _filters.conjunction(parts)


def _guarantee_in(file_field: pa.Field, target: pa.Field, tag: int, bounds: Any) -> pc.Expression | None:
    # Bounds are scalars of the file's own type (its decimal scale, its unit), then widened to
    # the dataset's type exactly as the rows will be.
    if bounds is None:
        return None
    s = _filters.bound_scalars(tag, bounds[0], bounds[1], file_field.type)
    if s is None:
        return None
    try:
        lo, hi = (s[0].cast(target.type), s[1].cast(target.type)) if file_field.type != target.type else s
    except pa.ArrowException:
        return None
    ref = pc.field(target.name)
    if file_field.nullable:
        return ((ref >= lo) | ref.is_null()) & ((ref <= hi) | ref.is_null())
    return (ref >= lo) & (ref <= hi)


# Schema metadata key under which write_dataset records the types of the partition columns (an
# Arrow IPC schema), so that reading restores them instead of inferring them from directory names.
PARTITION_TYPES_KEY = b"veskcompress.partition_types"


def with_partition_types(schema: pa.Schema, partition: pa.Schema) -> pa.Schema:
    metadata = dict(schema.metadata or {})
    metadata[PARTITION_TYPES_KEY] = partition.serialize().to_pybytes()
    return schema.with_metadata(metadata)


def split_partition_types(schema: pa.Schema) -> tuple[pa.Schema, pa.Schema | None]:
    """(the schema without the record, the recorded partition schema or None)."""
    metadata = schema.metadata
    if not metadata or PARTITION_TYPES_KEY not in metadata:
        return schema, None
    rest = {k: v for k, v in metadata.items() if k != PARTITION_TYPES_KEY}
    try:
        recorded = pa.ipc.read_schema(pa.py_buffer(metadata[PARTITION_TYPES_KEY]))
    except (pa.ArrowException, ValueError):
        recorded = None
    return schema.with_metadata(rest) if rest else schema.remove_metadata(), recorded


def _leaf_rows(d: dict[str, Any], rows_by_id: dict[int, int]) -> int | None:
    """Rows of a top-level column from its leaves' entries, when the footer says it."""
    tag = d.get("dtype_tag")
    children = d.get("children") or []
    if tag not in _CONTAINERS:
        return rows_by_id.get(d.get("column_id"), 0)
    if tag == _TAG_OF["struct"]:
        for c in children:
            r = _leaf_rows(c, rows_by_id)
            if r is not None:
                return r
        return None
    if children and children[0].get("name") == "__lengths":
        return rows_by_id.get(children[0].get("column_id"), 0)
    return None


def _with_map_names(t: pa.DataType, d: dict[str, Any]) -> pa.DataType:
    """`t` with the key and value names the descriptor `d` records for its maps ("map_names"):
    Arrow's C data interface, through which every table leaves the extension, renames them."""
    children = d.get("children") or []
    if pa.types.is_map(t):
        key_t = _with_map_names(t.key_type, children[1]) if len(children) == 3 else t.key_type
        item_t = _with_map_names(t.item_type, children[2]) if len(children) == 3 else t.item_type
        names = d.get("map_names") or ["entries", t.key_field.name, t.item_field.name]
        return pa.map_(
            t.key_field.with_name(names[1]).with_type(key_t),
            t.item_field.with_name(names[2]).with_type(item_t),
            keys_sorted=t.keys_sorted,
        )
    if pa.types.is_struct(t) and len(children) == t.num_fields:
        return pa.struct([f.with_type(_with_map_names(f.type, c)) for f, c in zip(t, children)])
    if len(children) == 2 and (pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t)):
        item = t.value_field.with_type(_with_map_names(t.value_type, children[1]))
        if pa.types.is_list(t):
            return pa.list_(item)
        return pa.large_list(item) if pa.types.is_large_list(t) else pa.list_(item, t.list_size)
    if pa.types.is_dictionary(t) and isinstance(d.get("dictionary"), dict):
        return pa.dictionary(t.index_type, _with_map_names(t.value_type, d["dictionary"]), t.ordered)
    if pa.types.is_run_end_encoded(t):
        return pa.run_end_encoded(t.run_end_type, _with_map_names(t.value_type, d))
    return t


def named_maps(schema: pa.Schema, descriptors: list[dict[str, Any]]) -> pa.Schema:
    if "map_names" not in json.dumps(descriptors):
        return schema
    by_name = {d.get("name"): d for d in reversed(descriptors)}
    fields = [f.with_type(_with_map_names(f.type, by_name[f.name])) if f.name in by_name else f for f in schema]
    return pa.schema(fields, metadata=schema.metadata)


def facts_from_tail(name: str, tail: bytes) -> FileFacts:
    entries, tree = _native.read_footer(tail)
    descriptors = json.loads(tree) if tree else []
    schema, partition_types = split_partition_types(_native.read_schema(tail) if descriptors else pa.schema([]))
    schema = named_maps(schema, descriptors)
    rows_by_id: dict[int, int] = {}
    by_id: dict[int, list[tuple]] = {}
    for e in entries:
        rows_by_id[e[COLUMN]] = rows_by_id.get(e[COLUMN], 0) + e[ROWS]
        by_id.setdefault(e[COLUMN], []).append(e)
    num_rows: int | None = None
    if not descriptors:
        num_rows = sum(e[ROWS] for e in entries)
    else:
        for d in descriptors:
            num_rows = _leaf_rows(d, rows_by_id)
            if num_rows is not None:
                break
    bounds: dict[str, tuple[int, Any]] = {}
    for d in descriptors:
        if d.get("dtype_tag") in _CONTAINERS:
            continue
        col_entries = by_id.get(d.get("column_id"), [])
        tags = {e[DTYPE] for e in col_entries}
        if len(tags) != 1:
            continue
        tag = tags.pop()
        bounds[d["name"]] = (tag, _filters.column_bounds(tag, [(e[ZMIN], e[ZMAX], e[ROWS]) for e in col_entries]))
    return FileFacts(
        name=name,
        schema=schema,
        descriptors=descriptors,
        entries=entries,
        num_rows=num_rows,
        footer_bytes=len(tail),
        bounds=bounds,
        partition_types=partition_types,
    )


def read_facts(source: Source) -> FileFacts:
    tail = source.tail()
    with source.named():
        return facts_from_tail(source.name, tail)


# --- Metadata ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class ColumnMetadata:
    """One top-level column of a file: its blocks, stored bytes, codecs and value range."""

    name: str
    dtype: str
    num_blocks: int
    compressed_bytes: int
    codecs: dict[str, int]
    min: Any
    max: Any

    def to_dict(self) -> dict[str, Any]:
        return {
            "name": self.name,
            "dtype": self.dtype,
            "num_blocks": self.num_blocks,
            "compressed_bytes": self.compressed_bytes,
            "codecs": dict(self.codecs),
            "min": self.min,
            "max": self.max,
        }


@dataclass(frozen=True)
class FileMetadata:
    """What a container's footer says: rows, columns, per-column bytes and codecs."""

    num_rows: int | None
    num_columns: int
    num_blocks: int
    size_bytes: int
    footer_bytes: int
    schema: pa.Schema
    columns: tuple[ColumnMetadata, ...]

    def column(self, name: str) -> ColumnMetadata:
        for c in self.columns:
            if c.name == name:
                return c
        raise KeyError(name)

    def to_dict(self) -> dict[str, Any]:
        return {
            "num_rows": self.num_rows,
            "num_columns": self.num_columns,
            "num_blocks": self.num_blocks,
            "size_bytes": self.size_bytes,
            "footer_bytes": self.footer_bytes,
            "columns": [c.to_dict() for c in self.columns],
        }

    def __repr__(self) -> str:
        lines = [
            f"<veskcompress.io.FileMetadata> rows={self.num_rows} columns={self.num_columns} "
            f"blocks={self.num_blocks} bytes={self.size_bytes}"
        ]
        for c in self.columns:
            codecs = ", ".join(f"{k}×{v}" for k, v in sorted(c.codecs.items()))
            lines.append(f"  {c.name}: {c.dtype}, {c.num_blocks} blocks, {c.compressed_bytes} bytes [{codecs}]")
        return "\n".join(lines)


def _block_spans(entries: list[tuple], footer_start: int) -> dict[int, int]:
    """Stored length of every distinct block offset: up to the next block or the footer."""
    offsets = sorted({e[OFFSET] for e in entries})
    spans = {}
    for i, off in enumerate(offsets):
        end = offsets[i + 1] if i + 1 < len(offsets) else footer_start
        spans[off] = max(0, end - off)
    return spans


def _codec_name(head: bytes, entry: tuple) -> str:
    if len(head) >= 2 and head[0] == _STRING_TAG:
        return _STRING_LAYOUTS.get(head[1], f"string-{head[1]}")
    if len(head) >= 2 and head[0] in _BLOCK_TAGS:
        return _BLOCK_TAGS[head[0]] + _WRAPPERS.get(head[1], f"+{head[1]}")
    return _STRATEGIES.get(entry[STRATEGY], str(entry[STRATEGY]))


def _leaf_ids(d: dict[str, Any], out: list[int]) -> None:
    if d.get("dtype_tag") not in _CONTAINERS:
        out.append(d.get("column_id"))
    if isinstance(d.get("validity"), int):  # the null bitmap's blocks are the column's bytes too
        out.append(d["validity"])
    for c in d.get("children") or []:
        _leaf_ids(c, out)


def metadata(facts: FileFacts, size: int, data: Any) -> FileMetadata:
    """Per-column figures; `data` (the whole container, or None) lets block headers name codecs."""
    entries = facts.entries
    spans = _block_spans(entries, size - facts.footer_bytes)
    sharing: dict[int, int] = {}
    for e in entries:
        sharing[e[OFFSET]] = sharing.get(e[OFFSET], 0) + 1
    view = memoryview(data).cast("B") if data is not None else None

    def head(off: int) -> bytes:
        return bytes(view[off : off + 2]) if view is not None and off < len(view) else b""

    descriptors = facts.descriptors or [
        {
            "name": "value",
            "dtype_tag": entries[0][DTYPE] if entries else _TAG_OF["uint64"],
            "children": [],
            "column_id": None,
        }
    ]
    columns = []
    for d in descriptors:
        ids: list[int] = []
        _leaf_ids(d, ids)
        mine = [e for e in entries if facts.legacy or e[COLUMN] in ids]
        codecs: dict[str, int] = {}
        stored = 0.0
        for e in mine:
            name = _codec_name(head(e[OFFSET]), e)
            codecs[name] = codecs.get(name, 0) + 1
            # A block several columns share counts for each of them in equal parts.
            stored += spans.get(e[OFFSET], 0) / sharing[e[OFFSET]]
        lo = hi = None
        b = facts.bounds.get(d["name"])
        if b is not None and b[1] is not None and not facts.legacy:
            i = facts.schema.get_field_index(d["name"])
            s = _filters.bound_scalars(b[0], b[1][0], b[1][1], facts.schema.field(i).type) if i >= 0 else None
            if s is not None:
                lo, hi = s[0].as_py(), s[1].as_py()
        columns.append(
            ColumnMetadata(
                name=d["name"],
                dtype=_DTYPE_NAMES.get(d.get("dtype_tag"), str(d.get("dtype_tag"))),
                num_blocks=len(mine),
                compressed_bytes=round(stored),
                codecs=codecs,
                min=lo,
                max=hi,
            )
        )
    return FileMetadata(
        num_rows=facts.num_rows,
        num_columns=len(columns),
        num_blocks=len(entries),
        size_bytes=size,
        footer_bytes=facts.footer_bytes,
        schema=facts.schema,
        columns=tuple(columns),
    )
