"""Taking containers apart and putting them back together, for tests that forge footers."""

import struct
import zlib

MAGIC = 0x56534B32
ENTRY = struct.Struct("<QQQQQQHIHIB")  # offset, z_min lo/hi, z_max lo/hi, reserved, mask, rows, id, crc, dtype
TRAILER = struct.Struct("<IIII")


def split(data: bytes):
    """(block payload bytes, list of entry dicts, schema JSON bytes) of a container."""
    schema_len, count, footer_len, magic = TRAILER.unpack_from(data, len(data) - 16)
    assert magic == MAGIC
    start = len(data) - footer_len
    entries = []
    for i in range(count):
        f = ENTRY.unpack_from(data, start + 61 * i)
        entries.append(
            {
                "offset": f[0],
                "z_min": f[1] | f[2] << 64,
                "z_max": f[3] | f[4] << 64,
                "mask": f[6],
                "rows": f[7],
                "column_id": f[8],
                "checksum": f[9],
                "dtype": f[10],
            }
        )
    schema = data[start + 61 * count : start + 61 * count + schema_len]
    return data[:start], entries, schema


def pack_entry(e) -> bytes:
    lo = (1 << 64) - 1
    return ENTRY.pack(
        e["offset"],
        e["z_min"] & lo,
        e["z_min"] >> 64,
        e["z_max"] & lo,
        e["z_max"] >> 64,
        0,
        e.get("mask", 4),
        e["rows"],
        e["column_id"],
        e.get("checksum", 0),
        e["dtype"],
    )


def join(payload: bytes, entries, schema: bytes = b"") -> bytes:
    table = b"".join(pack_entry(e) for e in entries)
    return payload + table + schema + TRAILER.pack(len(schema), len(entries), len(table) + len(schema) + 16, MAGIC)


def crc(data: bytes) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


def block_ranges(data: bytes):
    """(start, end) of every distinct block payload of a container."""
    payload, entries, _ = split(data)
    starts = sorted({e["offset"] for e in entries})
    return [(s, starts[k + 1] if k + 1 < len(starts) else len(payload)) for k, s in enumerate(starts)]


def drop_block(payload: bytes, entries, index: int):
    """The payload and entries without entry `index` and its block (as a writer that never wrote it)."""
    start = entries[index]["offset"]
    later = sorted(e["offset"] for e in entries if e["offset"] > start)
    end = later[0] if later else len(payload)
    kept = [dict(e) for k, e in enumerate(entries) if k != index]
    for e in kept:
        if e["offset"] > start:
            e["offset"] -= end - start
    return payload[:start] + payload[end:], kept
