"""Random tables from pyarrow's own hypothesis strategies through every write path of the file
API, read back and compared with ``Table.equals`` (schema metadata included) and float bit
patterns.

``make test`` runs a bounded number of examples per path; ``make soak`` sets VESK_SOAK_EXAMPLES
to run many more.
"""

import os
import subprocess
import sys

import hypothesis as h
import hypothesis.strategies as st
import numpy as np
import pyarrow as pa
import pyarrow.compute  # noqa: F401 - pa.compute
import pyarrow.feather as feather
import pytest
from _exact import assert_exact

import veskcompress.io as vio

past = pytest.importorskip("pyarrow.tests.strategies")

EXAMPLES = int(os.environ.get("VESK_SOAK_EXAMPLES") or 30)
SOAK = bool(os.environ.get("VESK_SOAK_EXAMPLES"))
SETTINGS = h.settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=not SOAK,
    # Shrinking a failure can take minutes; the soak run shrinks, the bounded run reports at once.
    phases=list(h.Phase) if SOAK else [h.Phase.explicit, h.Phase.reuse, h.Phase.generate],
    suppress_health_check=list(h.HealthCheck),
)


# --- Types and tables -------------------------------------------------------------------------


# pyarrow's array strategy skips the whole test on a timestamp without a zone; such columns come
# from `extra_arrays` below instead.
def _arrow_knows(tz: str) -> bool:
    # The zones of the system's database include some Arrow's does not ("right/..."): those are
    # refused before writing (test_exact_types), not stored.
    try:
        pa.compute.local_timestamp(pa.array([0], pa.timestamp("s", tz=tz)))
        return True
    except pa.ArrowException:
        return False


_zoned = past.timestamp_types.filter(lambda t: t.tz is not None and _arrow_knows(t.tz))

_primitive = st.one_of(
    past.null_type,
    past.bool_type,
    past.integer_types,
    past.floating_types,
    past.date_types,
    past.time_types,
    _zoned,
    past.duration_types,
    past.interval_types,
    past.binary_like_types,
)

_all_types = st.deferred(
    lambda: (
        _primitive
        | past.list_types(_primitive)
        | past.struct_types(_primitive)
        | past.dictionary_types()
        | past.map_types(_primitive, _primitive)
        | past.list_types(_all_types)
        | past.struct_types(_all_types)
    )
)


def _float_bits(width: int):
    """Floats of any bit pattern: NaN payloads, signed zeros, subnormals, infinities."""
    ints = pa.uint32() if width == 32 else pa.uint64()
    floats = pa.float32() if width == 32 else pa.float64()
    return st.lists(st.integers(0, 2**width - 1), max_size=20).map(lambda v: pa.array(v, ints).view(floats))


def _naive_timestamps():
    return st.builds(
        lambda unit, v: pa.array(v, pa.int64()).view(pa.timestamp(unit)),
        st.sampled_from(["s", "ms", "us", "ns"]),
        st.lists(st.one_of(st.none(), st.integers(-(2**63), 2**63 - 1)), max_size=20),
    )


def _decimals():
    @st.composite
    def draw(draw):
        precision = draw(st.integers(1, 38))
        scale = draw(st.integers(-5, precision))
        bound = 10**precision - 1
        values = draw(st.lists(st.one_of(st.none(), st.integers(-bound, bound)), max_size=20))
        raw = b"".join((v or 0).to_bytes(16, "little", signed=True) for v in values)
        valid = pa.array([v is not None for v in values], pa.bool_()).buffers()[1]
        return pa.Array.from_buffers(pa.decimal128(precision, scale), len(values), [valid, pa.py_buffer(raw)])

    return draw()


extra_arrays = st.one_of(_float_bits(32), _float_bits(64), _naive_timestamps(), _decimals())


def _nulls_fit(arr: pa.Array, nullable: bool) -> bool:
    """Whether no field declared non-nullable holds a null (pyarrow's strategies ignore the flag
    below the top level, and such a table is not valid Arrow data)."""
    if not nullable and arr.null_count:
        return False
    t = arr.type
    if pa.types.is_struct(t):
        parts = arr.flatten()
        return all(_nulls_fit(parts[i], t.field(i).nullable) for i in range(t.num_fields))
    if pa.types.is_map(t):
        return _nulls_fit(arr.items, t.item_field.nullable)
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
        return _nulls_fit(arr.flatten(), t.value_field.nullable)
    if pa.types.is_list_view(t) or pa.types.is_large_list_view(t):
        return _nulls_fit(arr.flatten(), t.value_field.nullable)
    return True


@st.composite
def tables(draw):
    rows = draw(st.integers(0, 20))
    schema = draw(past.schemas(_all_types, max_fields=4))
    h.assume(len(set(schema.names)) == len(schema.names))
    columns = [draw(past.arrays(f.type, size=rows, nullable=f.nullable)) for f in schema]
    fields = list(schema)
    for i in range(draw(st.integers(0, 2))):
        arr = draw(extra_arrays)
        h.assume(len(arr) >= rows)
        columns.append(arr.slice(0, rows))
        fields.append(
            pa.field(f"extra {i}", arr.type, nullable=draw(st.booleans()) or arr.slice(0, rows).null_count > 0)
        )
    h.assume(fields)
    metadata = draw(st.one_of(st.none(), st.dictionaries(st.text(max_size=8), st.text(max_size=8), max_size=2)))
    h.assume(all(_nulls_fit(c, f.nullable) for c, f in zip(columns, fields)))
    return pa.Table.from_arrays(columns, schema=pa.schema(fields, metadata=metadata or None))


# --- Write paths ------------------------------------------------------------------------------


def via_file(table, d):
    path = d / "t.vesk"
    vio.write_table(table, path)
    return vio.read_table(path)


def via_stream_and_file_object(table, d):
    path = d / "t.vesk"
    reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=7))
    with open(path, "wb") as out:
        vio.write_table(reader, out, profile="archive", selection="specified")
    with open(path, "rb") as src:
        return vio.read_table(src)


def via_dataset(table, d):
    vio.write_dataset(table, d / "ds", max_rows_per_file=8, profile="speed")
    return vio.dataset(d / "ds").to_table()


def via_tool(table, d):
    src, out = d / "in.arrow", d / "t.vesk"
    feather.write_feather(table, src, compression="uncompressed")
    done = subprocess.run(
        [sys.executable, "-m", "veskcompress.cli", "compress", str(src), str(out)],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    return vio.read_table(out)


PATHS = [via_file, via_stream_and_file_object, via_dataset, via_tool]


@pytest.mark.parametrize("path", PATHS, ids=[p.__name__ for p in PATHS])
def test_random_tables_come_back_exactly(path, tmp_path_factory):
    @SETTINGS
    @h.given(tables())
    def check(table):
        d = tmp_path_factory.mktemp("t")
        assert_exact(path(table, d), table)

    check()


def test_float_leaves_see_nested_floats():
    """The bit comparison reaches floats inside lists and structs, so -0.0 against 0.0 fails."""
    a = pa.table({"l": pa.array([[0.0]], pa.list_(pa.float64())), "s": pa.array([{"x": np.float32(0.0)}])})
    b = pa.table({"l": pa.array([[-0.0]], pa.list_(pa.float64())), "s": pa.array([{"x": np.float32(-0.0)}])})
    assert a.equals(b)
    with pytest.raises(AssertionError):
        assert_exact(a, b)
