"""Damage anywhere in the footer of a file the file API wrote never reads back as different
data: every read either fails with the documented error or returns the table as written.

Each trial changes a few random bytes of the entry table, the schema JSON or the trailer and
reads the file whole, projected and filtered. ``make soak`` runs many more trials.
"""

import os
import random
import struct

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import veskcompress as vc
import veskcompress.io as vio

TRIALS = int(os.environ.get("VESK_SOAK_EXAMPLES") or 150)


def sample_table(n=3000):
    return pa.table(
        {
            "id": pa.array(range(n), pa.int64()),
            "x": pa.array([None if i % 7 == 0 else (i * 37) % 1000 - 500 for i in range(n)], pa.int32()),
            "f": pa.array([i / 8 for i in range(n)], pa.float32()),
            "s": pa.array([f"k{i % 50}" for i in range(n)]),
            "ts": pa.array(range(n), pa.timestamp("ms", tz="Europe/Oslo")),
            "d": pa.array([i * 25 for i in range(n)], pa.decimal128(9, 2)),
            "l": pa.array([[i, None] if i % 3 else None for i in range(n)], pa.list_(pa.int16())),
        },
        metadata={"origin": "test"},
    )


READS = [
    ("whole", lambda p: vio.read_table(p)),
    ("projected", lambda p: vio.read_table(p, columns=["s", "x"])),
    ("filtered", lambda p: vio.read_table(p, filter=pc.field("id") >= 2500)),
    ("schema", lambda p: vio.read_schema(p)),
]


def expected(table):
    return {
        "whole": table,
        "projected": table.select(["s", "x"]),
        "filtered": table.filter(pc.field("id") >= 2500),
        "schema": table.schema,
    }


def damage(data: bytes, rng: random.Random) -> bytes:
    """A few bytes of the footer set at random: entries, schema JSON or trailer."""
    footer_len = struct.unpack_from("<I", data, len(data) - 8)[0]
    start = len(data) - footer_len
    out = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 4])):
        i = rng.randrange(start, len(data))
        out[i] = rng.choice([rng.randrange(256), out[i] ^ (1 << rng.randrange(8)), 0])
    return bytes(out)


def count_outcomes(data: bytes, table: pa.Table, trials: int, tmp_path) -> dict[str, int]:
    want = expected(table)
    rng = random.Random(27)
    counts = {"refused": 0, "unchanged": 0, "silently different": 0, "undocumented error": 0}
    path = tmp_path / "d.vesk"
    for _ in range(trials):
        bad = damage(data, rng)
        if bad == data:
            continue
        path.write_bytes(bad)
        for name, read in READS:
            try:
                got = read(path)
            except (RuntimeError, OSError, KeyError) as e:
                # KeyError: a damaged column name leaves the projected column missing, which the
                # file layer reports as for any column a file lacks.
                counts["refused"] += 1
                assert str(path) in str(e) or "invalid vesk file" in str(e), e
                continue
            except Exception as e:  # noqa: BLE001 - any other type is the fault counted here
                counts["undocumented error"] += 1
                print(name, type(e).__name__, e)
                continue
            counts["unchanged" if got.equals(want[name], check_metadata=True) else "silently different"] += 1
    return counts


@pytest.mark.parametrize("sealed", [True, False], ids=["file-api", "compress"])
def test_footer_damage_never_reads_as_different_data(sealed, tmp_path):
    """Files of the file API carry the footer checksum: no damage reads as other data. Containers
    of vc.compress have none; only the footer's validation guards them (counted, not asserted)."""
    table = sample_table()
    path = tmp_path / "t.vesk"
    if sealed:
        vio.write_table(table, path)
    else:
        vc.write_vesk(vc.compress(table), str(path))
        table = vio.read_table(path)  # the plain container's own reading is the reference
    data = path.read_bytes()
    counts = count_outcomes(data, table, TRIALS, tmp_path)
    print(f"\nfooter damage ({'file API' if sealed else 'vc.compress'}), {TRIALS} files x {len(READS)} reads: {counts}")
    assert counts["undocumented error"] == 0, counts
    if sealed:
        assert counts["silently different"] == 0, counts
