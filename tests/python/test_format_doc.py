"""A reader written from docs/format.md alone, run over containers the library writes: when the
document and the writer drift apart, these tests fail. General-purpose codecs come from pyarrow
(LZ4 block, Zstandard, Brotli); everything else is decoded here from the document."""

import datetime
import decimal
import json
import re
import struct
import zlib
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

import veskcompress as vc

DOC = Path(__file__).resolve().parents[2] / "docs" / "format.md"
MASK128 = (1 << 128) - 1


# --- the reader -----------------------------------------------------------------------------------


def u128(b, at):
    lo, hi = struct.unpack_from("<QQ", b, at)
    return lo | hi << 64


def read_footer(data):
    s, n, footer_len, magic = struct.unpack_from("<IIII", data, len(data) - 16)
    assert magic == 0x56534B32 and footer_len == 61 * n + s + 16
    start = len(data) - footer_len
    entries = []
    for i in range(n):
        p = start + 61 * i
        (offset,) = struct.unpack_from("<Q", data, p)
        (reserved,) = struct.unpack_from("<Q", data, p + 40)
        mask, rows, column_id, checksum, dtype = struct.unpack_from("<HIHIB", data, p + 48)
        assert reserved == 0 and mask & 0xFF in range(1, 6) and mask & 0xFE00 == 0
        entries.append(
            dict(offset=offset, z_min=u128(data, p + 8), z_max=u128(data, p + 24), strategy=mask & 0xFF, rows=rows,
                 column_id=column_id, checksum=checksum, dtype=dtype)
        )  # fmt: skip
    tree = json.loads(data[start + 61 * n : start + 61 * n + s]) if s else []
    # A payload runs to the next larger offset or to the footer.
    ends = sorted({e["offset"] for e in entries} | {start})
    for e in entries:
        end = ends[ends.index(e["offset"]) + 1]
        assert zlib.crc32(data[e["offset"] : end]) == e["checksum"]
    return entries, tree


def lz4_prepended(b):
    (size,) = struct.unpack_from("<I", b)
    return pa.Codec("lz4_raw").decompress(b[4:], decompressed_size=size, asbytes=True)


def inflate(codec, b):
    if codec == 1:
        return lz4_prepended(b)
    return pa.CompressedInputStream(pa.BufferReader(b), {2: "zstd", 3: "brotli"}[codec]).read()


def unpack(b, n, w):
    """n values of width w, least significant bit first."""
    bits = np.unpackbits(np.frombuffer(b, np.uint8), bitorder="little")[: n * w].reshape(n, w).astype(object)
    return list(bits.dot([1 << k for k in range(w)])) if n else []


def numeric_block(b):
    """(values, bytes the block occupies) of a numeric block (tags 1-5, 9), wrapped or not."""
    tag, codec = b[0], b[1]
    if codec:
        (length,) = struct.unpack_from("<I", b, 2)
        values, _ = numeric_block(bytes([tag, 0]) + inflate(codec, b[6 : 6 + length]))
        return values, 6 + length
    if tag == 1:
        (runs,) = struct.unpack_from("<I", b, 2)
        out = []
        for r in range(runs):
            out += [u128(b, 6 + 18 * r)] * struct.unpack_from("<H", b, 22 + 18 * r)[0]
        return out, 6 + 18 * runs
    if tag == 2:
        (n,) = struct.unpack_from("<I", b, 2)
        v, d, (w, packed) = u128(b, 6), u128(b, 22), struct.unpack_from("<BI", b, 38)
        out = [v, (v + d) & MASK128]
        for x in unpack(b[43 : 43 + packed], n - 2, w):
            e = -(x & ((1 << (w - 1)) - 1)) if x >> (w - 1) else x
            d = (d + e) & MASK128
            out.append((out[-1] + d) & MASK128)
        return out[:n], 43 + packed
    if tag == 3:
        n, size = struct.unpack_from("<IH", b, 2)
        entries = [u128(b, 8 + 16 * i) for i in range(size)]
        w, packed = struct.unpack_from("<BI", b, 8 + 16 * size)
        at = 13 + 16 * size
        return [entries[i] for i in unpack(b[at : at + packed], n, w)], at + packed
    if tag == 4:
        w, n, base, packed = b[2], struct.unpack_from("<I", b, 3)[0], u128(b, 7), struct.unpack_from("<I", b, 23)[0]
        (count,) = struct.unpack_from("<I", b, 27 + packed)
        outliers = iter(u128(b, 31 + packed + 16 * i) for i in range(count))
        escape = (1 << w) - 1
        out = [next(outliers) if x == escape else (base + x) & MASK128 for x in unpack(b[27 : 27 + packed], n, w)]
        return out, 31 + packed + 16 * count
    if tag == 5:
        n, _, length = struct.unpack_from("<III", b, 2)
        raw = lz4_prepended(b[14 : 14 + length])
        return [u128(raw, 16 * i) for i in range(n)], 14 + length
    if tag == 9:
        n, e, single, count = struct.unpack_from("<IBBI", b, 2)
        exceptions = [struct.unpack_from("<IQ", b, 12 + 12 * i) for i in range(count)]
        (length,) = struct.unpack_from("<I", b, 12 + 12 * count)
        mantissas, _ = numeric_block(b[16 + 12 * count : 16 + 12 * count + length])
        signed = [(m & (2**64 - 1)) - (1 << 64 if m >> 63 & 1 else 0) for m in mantissas]
        doubles = [float(m) / 10.0**e for m in signed]
        for row, bits in exceptions:
            if row < n:
                doubles[row] = struct.unpack("<d", struct.pack("<Q", bits))[0]
        fmt = "<f" if single else "<d"
        out = [int.from_bytes(struct.pack(fmt, x), "little") for x in doubles]
        return out, 16 + 12 * count + length
    raise AssertionError(f"numeric tag {tag}")


class Cursor:
    def __init__(self, b, at=0):
        self.b, self.at = b, at

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.b, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def bytes(self, n):
        self.at += n
        return self.b[self.at - n : self.at]

    def section(self):
        return self.bytes(self.take("I"))


def int_array(b):
    c, out = Cursor(b), []
    for _ in range(c.take("I")):
        length, _rows = c.take("II")
        out += [v & (2**64 - 1) for v in numeric_block(c.bytes(length))[0]]
    return out


def slices(data, offsets):
    assert all(a <= b <= len(data) for a, b in zip(offsets, offsets[1:]))
    return [data[a:b] for a, b in zip(offsets, offsets[1:])]


def fsst_decode(table, codes):
    # Per symbol: its length, then 8 bytes holding it from the lowest byte up.
    symbols = [table[2 + 9 * i : 2 + 9 * i + table[1 + 9 * i]] for i in range(table[0])]
    out, i = bytearray(), 0
    while i < len(codes):
        if codes[i] == 255:
            out.append(codes[i + 1])
            i += 2
        else:
            out += symbols[codes[i]]
            i += 1
    return bytes(out)


def string_block(b, layouts, column_id=None):
    """The strings of a string block; the sub-strategies met on the way are added to `layouts`."""
    c = Cursor(b, 1)
    sub, n = c.take("BI")
    layouts.add(sub)
    if sub == 0:
        entries = [c.bytes(c.take("I")) for _ in range(c.take("I"))]
        return [entries[i] for i in int_array(c.section())]
    if sub in (7, 8, 16):
        offsets = int_array(c.section())
        return slices(inflate({7: 1, 8: 2, 16: 3}[sub], c.section()), offsets)
    if sub in (9, 10, 17):
        table = c.bytes(c.take("H"))
        offsets = int_array(c.section())
        codes = slices(inflate({9: 1, 10: 2, 17: 3}[sub], c.section()), offsets)
        return [fsst_decode(table, s) for s in codes]
    if sub == 13:
        codec = c.take("B")
        stream, out, at = inflate(codec, c.section()), [], 0

        def leb128():
            nonlocal at
            value = shift = 0
            while True:
                byte = stream[at]
                at += 1
                value |= (byte & 0x7F) << shift
                shift += 7
                if byte < 0x80:
                    return value

        for _ in range(n):
            shared, rest = leb128(), leb128()
            out.append((out[-1][:shared] if out else b"") + stream[at : at + rest])
            at += rest
        return out
    if sub == 15:
        groups = c.take("I")
        lengths = [c.take("II")[1] for _ in range(groups)]
        return [s for length in lengths for s in string_block(c.bytes(length), layouts)]
    if sub == 14:
        k = c.take("B")
        ids = [c.take("H") for _ in range(k)]
        counts = [c.take("I") for _ in range(k)]
        strings = string_block(c.section(), layouts)
        j = ids.index(column_id)
        return strings[sum(counts[:j]) : sum(counts[: j + 1])]
    raise AssertionError(f"string layout {sub}")


def read_leaves(data):
    """Every leaf's values by column_id, its tree (JSON) and the string layouts met."""
    entries, tree = read_footer(data)
    leaves, layouts = {}, set()
    for e in entries:
        block = data[e["offset"] :]
        if block[0] == 6:
            values = string_block(block, layouts, e["column_id"])
        else:
            values, _ = numeric_block(block)
            if values:
                assert e["z_min"] <= min(values) and max(values) <= e["z_max"]
        assert len(values) == e["rows"]
        leaves.setdefault(e["column_id"], []).extend(values)
    return leaves, tree, layouts


# --- what the table's columns should read as ------------------------------------------------------


def patterns(column):
    """Values as the document says blocks hold them: unsigned bit patterns, or bytes."""
    column = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    t = column.type
    if pa.types.is_string(t) or pa.types.is_binary(t):
        return [s.encode() if isinstance(s, str) else s for s in column.to_pylist()]
    if pa.types.is_decimal(t):
        return [int(d.scaleb(t.scale)) & MASK128 for d in column.to_pylist()]
    if pa.types.is_boolean(t):
        return [int(v) for v in column.to_pylist()]
    width = t.bit_width
    raw = np.frombuffer(column.buffers()[1], dtype=f"<u{width // 8}")
    return [int(v) for v in raw[column.offset : column.offset + len(column)]]


def flat_table(n=6000):
    rng = np.random.default_rng(5)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
    wide = rng.integers(0, 1000, n).astype(np.uint64)
    wide[::500] = 2**63 + 12345  # far values: bit-slab outliers
    return pa.table(
        {
            "i8": pa.array(rng.integers(-100, 100, n), pa.int8()),
            "seq": pa.array(np.arange(n) * 3 + 10, pa.int64()),
            "const": pa.array(np.full(n, 5), pa.int32()),
            "few": pa.array(rng.choice([7, -9, 11], n), pa.int64()),
            "wide": pa.array(wide, pa.uint64()),
            "price": pa.array(np.round(rng.uniform(0, 500, n), 2)),
            "noise": pa.array(rng.standard_normal(n)),
            "half": pa.array(np.round(rng.uniform(-50, 50, n) * 2) / 2, pa.float32()),
            "flag": pa.array(np.arange(n) % 7 == 0),
            "day": pa.array([datetime.date(2020, 1, 1) + datetime.timedelta(days=int(i % 900)) for i in range(n)]),
            "ts": pa.array(np.arange(n, dtype=np.int64) * 1_000_000 + 1_700_000_000_000_000, pa.timestamp("us")),
            "dec": pa.array([decimal.Decimal(int(v)).scaleb(-2) for v in rng.integers(-(10**8), 10**8, n)],
                            pa.decimal128(10, 2)),
            "city": pa.array([words[i] for i in rng.integers(0, len(words), n)]),
            "uid": pa.array([f"u{i:07d}" for i in rng.permutation(n)]),
            "url": pa.array(sorted(f"https://example.com/catalogue/items/{i:06d}/detail" for i in range(n))),
            "text": pa.array([" ".join(words[j] for j in rng.integers(0, 8, 4)) + f" #{i}" for i in range(n)]),
            "blob": pa.array([bytes([i % 256, 0, 255]) * (1 + i % 4) for i in range(n)], pa.binary()),
        }
    )  # fmt: skip


@pytest.mark.parametrize("profile", ["speed", "balanced", "archive", "brotli"])
def test_flat_columns_read_by_the_document(profile):
    table = flat_table()
    data = vc.compress(table, profile=profile).to_bytes()
    leaves, tree, layouts = read_leaves(data)
    assert [d["name"] for d in tree] == table.column_names
    for d, column in zip(tree, table.columns):
        assert d["children"] == [] and d["dtype_tag"] in range(0, 36)
        assert leaves[d["column_id"]] == patterns(column), d["name"]
    # Dictionary, plain and front-coded layouts met under the profile's codec; FSST too, but
    # under archive Zstandard alone beats it on these strings.
    assert {0, 13} <= layouts and layouts & {7, 8, 16}
    assert layouts & {9, 10, 17} or profile == "archive"


def test_forced_strategies_and_nested_trees():
    values = pa.array([3, 3, 9, 4, 100, 2**40, 7, 7] * 64, pa.int64())
    for strategy, tag in [("rle", 1), ("delta", 2), ("dict", 3), ("bitslab", 4), ("lz4", 5)]:
        data = vc.compress(pa.table({"v": values}), profile="speed", strategy=strategy).to_bytes()
        entries, _ = read_footer(data)
        assert data[entries[0]["offset"]] == tag and entries[0]["strategy"] == tag
        assert read_leaves(data)[0][0] == patterns(values)
    # The entry records the strategy asked for; the tag tells the codec: one row is too few for
    # delta of deltas, so that block is bit-slab.
    data = vc.compress(pa.table({"v": values[:1]}), profile="speed", strategy="delta").to_bytes()
    assert (data[0], read_footer(data)[0][0]["strategy"]) == (4, 2)

    nested = pa.table(
        {
            "s": pa.array([{"a": 1, "b": "x"}, {"a": 2, "b": "y"}, {"a": 3, "b": "x"}]),
            "l": pa.array([[1, -2], [], [5]], pa.list_(pa.int32())),
            "m": pa.array([[("k", 1)], [], [("j", 2), ("i", 3)]], pa.map_(pa.string(), pa.int64())),
        }
    )
    leaves, tree, _ = read_leaves(vc.compress(nested).to_bytes())
    names = [(d["name"], d["dtype_tag"], d["column_id"], [c["name"] for c in d["children"]]) for d in tree]
    assert names == [("s", 64, 65535, ["a", "b"]), ("l", 65, 65535, ["__lengths", "__bases", "__deltas"]),
                     ("m", 66, 65535, ["__lengths", "key", "value"])]  # fmt: skip
    # Leaves are numbered from the number of top-level columns on, depth first.
    assert [c["column_id"] for d in tree for c in d["children"]] == list(range(3, 11))
    ids = {c["name"]: c["column_id"] for d in tree for c in d["children"]}
    assert leaves[ids["b"]] == [b"x", b"y", b"x"]
    lengths, bases, deltas = (leaves[c["column_id"]] for c in tree[1]["children"])
    # The 64-bit pattern of an int32 -2 is 0xFFFFFFFE; items are deltas from their row's first item.
    assert (lengths, bases, deltas) == ([2, 0, 1], [1, 0, 5], [0, 4294967293, 0])
    # Map entries are sorted by key within each row.
    assert leaves[ids["key"]] == [b"k", b"i", b"j"] and leaves[ids["value"]] == [1, 3, 2]


def test_row_groups_and_cross_column_groups():
    rng = np.random.default_rng(9)
    # Under brotli a column above 1 MiB is cut into row groups.
    big = pa.array([bytes(rng.integers(97, 123, 1024, dtype=np.uint8)).decode() for _ in range(1500)])
    leaves, _, layouts = read_leaves(vc.compress(pa.table({"big": big}), profile="brotli").to_bytes())
    assert 15 in layouts and leaves[0] == patterns(big)

    # Two columns drawing from one vocabulary: compressed together they share it.
    vocabulary = [f"{rng.integers(10**9):x}-{rng.integers(10**9):x}" for _ in range(1000)]
    a, b = ([vocabulary[i] for i in rng.integers(0, 1000, 4000)] for _ in range(2))
    table = pa.table({"a": a, "n": range(4000), "b": b})
    data = vc.compress(table, profile="speed").to_bytes()
    entries, tree = read_footer(data)
    leaves, _, layouts = read_leaves(data)
    assert 14 in layouts
    # Both members point at one block; the grouped columns come after the others.
    assert [d["name"] for d in tree] == ["n", "a", "b"]
    assert len({e["offset"] for e in entries if e["column_id"] in (0, 2)}) == 1
    assert leaves[0] == patterns(table["a"]) and leaves[2] == patterns(table["b"])


def test_the_documented_example_is_what_the_library_writes():
    text = DOC.read_text()
    example = text[text.index("## An example") :]
    assert 'vc.compress(pa.table({"a": pa.array([7, 7, 7], pa.int64())}), profile="speed")' in example
    documented = bytearray()
    for line in example.splitlines():
        if m := re.match(r"^([0-9a-f]{4})  ((?:[0-9a-f]{2} ?)+)", line):
            assert int(m.group(1), 16) == len(documented), line
            documented += bytes.fromhex(m.group(2))
    data = vc.compress(pa.table({"a": pa.array([7, 7, 7], pa.int64())}), profile="speed").to_bytes()
    assert bytes(documented) == data
