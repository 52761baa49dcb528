"""Comparing tables exactly: schemas with their metadata, values, and float bit patterns (which
``Table.equals`` does not compare: -0.0 equals 0.0 there)."""

import pyarrow as pa
import pyarrow.compute as pc


def _float_leaves(arr: pa.Array):
    """The float arrays inside `arr` (valid slots only matter), in a fixed order."""
    t = arr.type
    if pa.types.is_floating(t):
        yield arr
    elif pa.types.is_struct(t):
        for i in range(t.num_fields):
            yield from _float_leaves(arr.field(i) if arr.null_count == 0 else arr.flatten()[i])
    elif pa.types.is_map(t):
        yield from _float_leaves(arr.keys)
        yield from _float_leaves(arr.items)
    elif (
        pa.types.is_list(t)
        or pa.types.is_large_list(t)
        or pa.types.is_fixed_size_list(t)
        or pa.types.is_list_view(t)
        or pa.types.is_large_list_view(t)
    ):
        yield from _float_leaves(arr.flatten())
    elif pa.types.is_dictionary(t):
        # Table.equals compares indices and dictionary; the dictionary's bits are left.
        yield from _float_leaves(arr.dictionary)
    elif pa.types.is_run_end_encoded(t):
        yield from _float_leaves(pc.run_end_decode(arr))
    elif pa.types.is_union(t):
        # Per slot, whatever the children's layout: dense children may hold unused values.
        codes = arr.type_codes.to_numpy(zero_copy_only=False)
        for i in range(t.num_fields):
            slots = pa.array((codes == t.type_codes[i]).nonzero()[0])
            child = arr.field(i)
            if t.mode == "dense":
                slots = pa.array(arr.offsets.to_numpy(zero_copy_only=False)[slots.to_numpy()])
            yield from _float_leaves(child.take(slots))


def _bits(arr: pa.Array) -> list:
    ints = {16: pa.uint16(), 32: pa.uint32(), 64: pa.uint64()}[arr.type.bit_width]
    return [v if ok else None for v, ok in zip(arr.view(ints).to_pylist(), arr.is_valid().to_pylist())]


def _bits_type(t: pa.DataType) -> pa.DataType:
    """`t` with every float replaced by the unsigned integer of its width (same layout)."""
    if pa.types.is_floating(t):
        return {16: pa.uint16(), 32: pa.uint32(), 64: pa.uint64()}[t.bit_width]
    if pa.types.is_struct(t):
        return pa.struct([t.field(i).with_type(_bits_type(t.field(i).type)) for i in range(t.num_fields)])
    if pa.types.is_map(t):
        return pa.map_(
            t.key_field.with_type(_bits_type(t.key_type)),
            t.item_field.with_type(_bits_type(t.item_type)),
            t.keys_sorted,
        )
    for is_list, make in (
        (pa.types.is_list, pa.list_),
        (pa.types.is_large_list, pa.large_list),
        (pa.types.is_list_view, pa.list_view),
        (pa.types.is_large_list_view, pa.large_list_view),
    ):
        if is_list(t):
            return make(t.value_field.with_type(_bits_type(t.value_type)))
    if pa.types.is_fixed_size_list(t):
        return pa.list_(t.value_field.with_type(_bits_type(t.value_type)), t.list_size)
    return t


def _same_column(got: pa.ChunkedArray, want: pa.ChunkedArray) -> bool:
    """Arrow's equality, except that NaN equals NaN: the float bits are compared on their own."""
    if got.equals(want):
        return True
    bits = _bits_type(want.type)
    if bits == want.type:
        return False
    try:
        return got.combine_chunks().view(bits).equals(want.combine_chunks().view(bits))
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError, pa.ArrowTypeError):
        return False


def assert_exact(got: pa.Table, want: pa.Table) -> None:
    assert got.schema.equals(want.schema, check_metadata=True), f"\n{got.schema}\n!=\n{want.schema}"
    differ = [n for n in want.column_names if not _same_column(got.column(n), want.column(n))]
    assert not differ, f"columns differ: {differ}\n" + "\n".join(
        f"{n}: {got.column(n)}\n!=\n{want.column(n)}" for n in differ[:2]
    )
    for name in want.column_names:
        g = got.column(name).combine_chunks() if got.column(name).num_chunks != 1 else got.column(name).chunk(0)
        w = want.column(name).combine_chunks() if want.column(name).num_chunks != 1 else want.column(name).chunk(0)
        for a, b in zip(_float_leaves(g), _float_leaves(w), strict=True):
            assert _bits(a) == _bits(b), name
