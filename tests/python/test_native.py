"""The private module of the package's own layers."""

import pyarrow as pa
import pytest

import veskcompress as vc
from veskcompress import _native


def test_compress_gives_container_bytes_that_the_public_reader_reads():
    table = pa.table({"a": [1, 2, 3], "s": ["x", "y", "z"]})
    data = _native.compress(table, profile="speed")
    assert isinstance(data, bytes)
    assert vc.decompress(data).equals(vc.decompress(vc.compress(table, profile="speed")))
    assert data == vc.compress(table, profile="speed").to_bytes()


def test_read_footer_reads_a_whole_container_or_its_tail():
    data = _native.compress(pa.table({"a": [1, 2, 3], "s": ["x", "y", "z"]}))
    entries, schema = _native.read_footer(data)
    assert [(e[6], e[5], e[8]) for e in entries] == [(0, 3, 7), (1, 3, 32)]
    assert entries[0][1:3] == (1, 3)
    assert '"name":"s"' in schema
    footer_len = int.from_bytes(data[-8:-4], "little")
    assert _native.read_footer(memoryview(data)[-footer_len:]) == (entries, schema)


def test_read_footer_errors():
    with pytest.raises(RuntimeError, match="file too small"):
        _native.read_footer(b"")
    with pytest.raises(TypeError, match="argument 'data'"):
        _native.read_footer(5)


def test_private_module_stays_out_of_the_public_surface():
    assert "_native" not in vc.__all__
    assert vc.__all__ == list(vc._veskcompress.__all__)
