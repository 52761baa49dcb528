"""Row filters: the accepted forms, the columns they read, and file pruning by block bounds.

A filter reaches this layer as a ``vc.col()`` predicate, a ``pyarrow.compute.Expression`` or
the ``[("x", "<", 5)]`` list form, and leaves it as one Expression bound to a schema. Rows are
always filtered exactly with Arrow compute; the footer's block bounds only decide which files
need to be read at all.

Pruning asks Arrow itself whether a filter can hold anywhere in a file: each file becomes a
fragment whose guarantee says what the footer proves about its columns (each value lies in
[lo, hi] or is null) and which partition it belongs to, and Arrow's expression simplifier drops
the fragments where the filter simplifies to false. The comparison semantics (types, casts,
nulls, NaN) are therefore Arrow's own, the same that filter the rows afterwards.
"""

from __future__ import annotations

import decimal
import re
from collections.abc import Sequence
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as pads
import pyarrow.fs as pafs

import veskcompress as vc
from veskcompress import _native

__all__ = ["normalize_filter", "referenced_columns", "column_bounds", "bound_scalars", "conjunction", "Pruner"]


# --- Filter forms -----------------------------------------------------------------------------


class _PredicateNode:
    """A vc.col() predicate as the core builds it: variant name, fields and operands."""

    def __init__(self, kind: str, fields: dict[str, Any] | None = None, operands: tuple = ()):
        self.kind = kind
        self.fields = fields or {}
        self.operands = operands


def _predicate_node(tree: tuple) -> _PredicateNode:
    """The node of a ``_native.predicate_tree`` tuple."""
    kind = tree[0]
    if kind in ("And", "Or"):
        return _PredicateNode(kind, operands=(_predicate_node(tree[1]), _predicate_node(tree[2])))
    if kind == "None":
        return _PredicateNode(kind)
    if kind == "Between":
        return _PredicateNode(kind, {"column": tree[1], "lo": tree[2], "hi": tree[3]})
    if kind == "InStr":
        return _PredicateNode(kind, {"column": tree[1], "values": list(tree[2])})
    return _PredicateNode(kind, {"column": tree[1], "value": tree[2]})


def _predicate_columns(node: _PredicateNode, out: list[str]) -> None:
    if node.operands:
        for op in node.operands:
            _predicate_columns(op, out)
    elif "column" in node.fields and node.fields["column"] not in out:
        out.append(node.fields["column"])


def _literal(value: int, field: pa.Field) -> tuple[pc.Expression, Any]:
    """The column reference and the literal that compare a vc.col() integer with a column.

    Predicates carry integers: they compare with a column's values, temporal values counted in
    their stored unit (days, seconds, ...), Booleans as 0 and 1.
    """
    t = field.type
    ref = pc.field(field.name)
    if pa.types.is_integer(t) or pa.types.is_floating(t):
        return ref, value if -(2**63) <= value < 2**64 else float(value)
    if pa.types.is_decimal(t):
        # A literal of the column's own type compares without widening; a value beyond the
        # type's range compares as a float, which orders it correctly against every value.
        if abs(value) < 10 ** (t.precision - t.scale):
            return ref, pa.scalar(decimal.Decimal(value), t)
        return ref, float(value)
    if pa.types.is_boolean(t):
        return ref.cast(pa.int8()), value
    if pa.types.is_temporal(t):
        storage = pa.int32() if t.bit_width == 32 else pa.int64()
        try:
            return ref, pa.array([value], storage).view(t)[0]
        except (pa.ArrowException, OverflowError):
            return ref.cast(storage), value
    raise TypeError(
        f"col() predicates compare integers, but column {field.name!r} holds {t}; "
        "use a pyarrow.compute expression to filter it"
    )


def _predicate_expression(node: _PredicateNode, schema: pa.Schema) -> pc.Expression:
    kind, f = node.kind, node.fields
    if kind == "And":
        return _predicate_expression(node.operands[0], schema) & _predicate_expression(node.operands[1], schema)
    if kind == "Or":
        return _predicate_expression(node.operands[0], schema) | _predicate_expression(node.operands[1], schema)
    if kind == "None":
        return pc.scalar(True)
    field = _field(schema, f["column"])
    if kind == "EqualStr":
        return pc.field(field.name) == f["value"]
    if kind == "InStr":
        return pc.field(field.name).isin(f["values"])
    if kind == "Between":
        ref, lo = _literal(f["lo"], field)
        _, hi = _literal(f["hi"], field)
        return (ref >= lo) & (ref <= hi)
    ref, value = _literal(f["value"], field)
    if kind == "GreaterThan":
        return ref > value
    if kind == "LessThan":
        return ref < value
    if kind == "Equal":
        return ref == value
    raise ValueError(f"unknown predicate variant {kind!r}")


def _field(schema: pa.Schema, name: str) -> pa.Field:
    i = schema.get_field_index(name)
    if i < 0:
        raise KeyError(f"filter names column {name!r}, which the data does not have")
    return schema.field(i)


class Filter:
    """A filter in one of the accepted forms, turned into an Expression once a schema is known."""

    def __init__(self, spec: Any):
        self.spec = spec
        self._node: _PredicateNode | None = None
        self._dnf: _Disjunction | None = None
        if isinstance(spec, vc.Predicate):
            self._node = _predicate_node(_native.predicate_tree(spec))
        elif isinstance(spec, pc.Expression):
            pass
        elif isinstance(spec, Sequence) and not isinstance(spec, (str, bytes)):
            self._dnf = _Disjunction(spec) if len(spec) else None
            self.spec = None
        else:
            raise TypeError(
                "filter must be a vc.col() predicate, a pyarrow.compute.Expression or a "
                f"list of (column, op, value) tuples, not {type(spec).__name__}"
            )

    def expression(self, schema: pa.Schema) -> pc.Expression | None:
        if self._node is not None:
            return _predicate_expression(self._node, schema)
        if self._dnf is not None:
            return self._dnf.expression(schema)
        return self.spec

    def columns(self, schema: pa.Schema) -> list[str]:
        """The top-level columns of `schema` the filter reads, in schema order; KeyError for a
        column the schema lacks."""
        if self._node is not None:
            names: list[str] = []
            _predicate_columns(self._node, names)
            for n in names:
                _field(schema, n)
            return [n for n in schema.names if n in names]
        expr = self.expression(schema)
        if expr is None:
            return []
        return referenced_columns(expr, schema)


def normalize_filter(spec: Any) -> Filter | None:
    if spec is None:
        return None
    f = Filter(spec)
    return None if f._node is None and f._dnf is None and f.spec is None else f


# Terms Arrow meets in one and/or chain: it evaluates chains recursively (nested chains of one
# operator are flattened into one), and some thousands of terms overflow the process's stack.
MAX_FILTER_TERMS = 2000


class _Disjunction:
    """The list form of ``pyarrow.parquet``: an OR of ANDs of (column, op, value) tuples.

    Built as ``pyarrow.parquet.filters_to_expression`` builds it, except that alternatives which
    each test one column for equality or membership become one ``is_in`` of that column, where
    the values convert to its type without change: ten thousand ``[("x", "=", v)]`` alternatives
    would otherwise be a chain Arrow cannot evaluate. What is still too long is refused.
    """

    def __init__(self, spec: Sequence):
        import pyarrow.parquet as pq

        first = spec[0]
        single = (
            not isinstance(first, Sequence)
            or isinstance(first, str)
            or (len(first) and (not isinstance(first[0], Sequence) or isinstance(first[0], str)))
        )
        self.conjunctions = [list(spec)] if single else [list(c) for c in spec]
        # Checks every tuple as pyarrow does (its errors and messages); each conjunction's
        # expression is kept for the alternatives that are not merged.
        self.parts = [pq.filters_to_expression([c]) for c in self.conjunctions]
        longest = max(len(c) for c in self.conjunctions)
        if longest > MAX_FILTER_TERMS:
            raise ValueError(f"filter has {longest:,} conditions in one AND, at most {MAX_FILTER_TERMS:,}")

    @staticmethod
    def _values(term: Sequence, field: pa.Field) -> pa.Array | None:
        col, op, val = term
        try:
            values = pa.array(list(val) if op == "in" else [val])
            typed = values.cast(field.type)
            if not typed.cast(values.type).equals(values):
                return None
            # x == null and x == NaN hold for no row, where is_in would match them.
            if op != "in" and (typed.null_count or (pa.types.is_floating(typed.type) and pc.is_nan(typed)[0].as_py())):
                return None
        except (pa.ArrowException, TypeError, ValueError, OverflowError):
            return None
        return typed

    def expression(self, schema: pa.Schema) -> pc.Expression:
        out: list[pc.Expression | tuple[str, list[pa.Array]]] = []
        lists: dict[str, int] = {}
        for conj, part in zip(self.conjunctions, self.parts):
            term = conj[0] if len(conj) == 1 else None
            col = term[0] if term is not None and isinstance(term[0], str) else None
            i = schema.get_field_index(col) if col is not None and term[1] in ("=", "==", "in") else -1
            values = self._values(term, schema.field(i)) if i >= 0 else None
            if values is None:
                out.append(part)
            elif col in lists:
                out[lists[col]][1].append(values)
            else:
                lists[col] = len(out)
                out.append((col, [values]))
        exprs = [pc.field(o[0]).isin(pa.concat_arrays(o[1])) if isinstance(o, tuple) else o for o in out]
        if len(exprs) > MAX_FILTER_TERMS:
            raise ValueError(
                f"filter has {len(exprs):,} alternatives (OR), at most {MAX_FILTER_TERMS:,}: put the values "
                "of one column into one (column, 'in', [...]) tuple"
            )
        out_expr = exprs[0]
        for e in exprs[1:]:
            out_expr = out_expr | e
        return out_expr


# --- Which columns an expression reads --------------------------------------------------------

_MISSING = re.compile(r"No match for FieldRef\.Name\((.*?)\) in ")


def _plain_schema(schema: pa.Schema) -> pa.Schema:
    """The schema filters are evaluated against: views and run-end-encoded columns in the plain
    types pyarrow's kernels take (the file layer casts them so before filtering)."""
    from veskcompress.io._files import plain_type

    return pa.schema([f.with_type(plain_type(f.type)) for f in schema], metadata=schema.metadata)


def _bind(expr: pc.Expression, schema: pa.Schema) -> None:
    """Raises what Arrow raises when `expr` cannot be bound to `schema`."""
    schema = _plain_schema(schema)
    ds = pads.FileSystemDataset.from_paths(
        ["0"], schema=schema, format=pads.IpcFileFormat(), filesystem=pafs.LocalFileSystem()
    )
    for _ in ds.get_fragments(filter=expr):
        pass


def referenced_columns(expr: pc.Expression, schema: pa.Schema) -> list[str]:
    """The top-level fields of `schema` that `expr` refers to, in schema order.

    Expressions expose no tree in Python, so binding tells: a field is referenced exactly when
    the expression cannot be bound without it. Bind against the fields found so far and add the
    one Arrow reports missing; fall back to leaving out one field at a time.
    """
    by_name = {f.name: f for f in schema}
    found: list[str] = []
    for _ in range(len(schema) + 1):
        try:
            _bind(expr, pa.schema([by_name[n] for n in found]))
            return [n for n in schema.names if n in found]
        except pa.ArrowInvalid as e:
            m = _MISSING.search(str(e))
            if not m or m.group(1) in found:
                break
            name = m.group(1)
            if name not in by_name:
                raise KeyError(f"filter names column {name!r}, which the data does not have") from None
            found.append(name)
        except (pa.ArrowNotImplementedError, pa.ArrowTypeError):
            break
    _bind(expr, schema)  # a filter that cannot bind to the whole schema fails here, as it would later
    needed = []
    for name in schema.names:
        try:
            _bind(expr, pa.schema([f for f in schema if f.name != name]))
        except pa.ArrowException:
            needed.append(name)
    return needed


# --- Block bounds -----------------------------------------------------------------------------

# The type table of the core: (text name, variant name, value bits, kind) by dtype_tag.
_DTYPES: dict[int, tuple[str, str, int, str]] = _native.format_tables()["dtypes"]


def column_bounds(tag: int, entries: list[tuple[int, int, int]]) -> tuple[Any, Any] | None:
    """The union of the ranges of one column's block entries (z_min, z_max, row_count)."""
    lo = hi = None
    for z_min, z_max, rows in entries:
        if rows == 0:
            continue
        # What the stored bounds prove about the values is the core's rule (one per type).
        r = _native.value_range(tag, z_min, z_max)
        if r is None:
            return None
        lo = r[0] if lo is None else min(lo, r[0])
        hi = r[1] if hi is None else max(hi, r[1])
    return None if lo is None else (lo, hi)


def _kind_matches(tag: int, t: pa.DataType) -> bool:
    row = _DTYPES.get(tag)
    if row is None or row[3] != "value":
        return False
    variant = row[1]
    if variant in ("Float32", "Float64"):
        return pa.types.is_floating(t) and not pa.types.is_float16(t)
    if variant == "Decimal128":
        return pa.types.is_decimal(t)
    if variant == "Boolean":
        return pa.types.is_boolean(t)
    # Intervals do not order as their stored integers do (and Arrow does not compare them).
    temporal = pa.types.is_temporal(t) and not pa.types.is_interval(t)
    return pa.types.is_integer(t) or (temporal and t.bit_width in (32, 64))


def bound_scalars(tag: int, lo: Any, hi: Any, t: pa.DataType) -> tuple[pa.Scalar, pa.Scalar] | None:
    """The bounds as scalars of the column's type, or None when they do not convert exactly."""
    if not _kind_matches(tag, t):
        return None
    try:
        if pa.types.is_decimal(t):
            return (
                pa.scalar(decimal.Decimal(lo).scaleb(-t.scale), t),
                pa.scalar(decimal.Decimal(hi).scaleb(-t.scale), t),
            )
        if pa.types.is_boolean(t):
            return pa.scalar(bool(lo), t), pa.scalar(bool(hi), t)
        if pa.types.is_temporal(t):
            storage = pa.int32() if t.bit_width == 32 else pa.int64()
            arr = pa.array([lo, hi], storage).view(t)
            return arr[0], arr[1]
        return pa.scalar(lo, t), pa.scalar(hi, t)
    except (pa.ArrowException, OverflowError, ValueError, TypeError, decimal.InvalidOperation):
        return None


def conjunction(parts: list[pc.Expression | None]) -> pc.Expression | None:
    """All of `parts` (those that are not None), or None when there are none."""
    present = [p for p in parts if p is not None]
    if not present:
        return None
    out = present[0]
    for p in present[1:]:
        out = out & p
    return out


class Pruner:
    """Which of many units (files) a filter may match, from one guarantee per unit."""

    def __init__(self, schema: pa.Schema, guarantees: list[pc.Expression | None]):
        self.schema = _plain_schema(schema)
        self.guarantees = guarantees

    def select(self, expr: pc.Expression | None) -> list[int]:
        everything = list(range(len(self.guarantees)))
        if expr is None or not any(g is not None for g in self.guarantees):
            return everything
        parts = [g if g is not None else pc.scalar(True) for g in self.guarantees]
        try:
            ds = pads.FileSystemDataset.from_paths(
                [str(i) for i in everything],
                schema=self.schema,
                format=pads.IpcFileFormat(),
                filesystem=pafs.LocalFileSystem(),
                partitions=parts,
            )
            return [int(f.path) for f in ds.get_fragments(filter=expr)]
        except pa.ArrowException:
            # A filter Arrow cannot simplify prunes nothing; the row filter reports real errors.
            return everything
