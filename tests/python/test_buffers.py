import struct

import pytest

import veskcompress as vc

EMPTY = bytes(8) + struct.pack("<II", 16, 0x56534B32)


def entry(offset, z_min, z_max, strategy, rows=1, column_id=0, dtype=3):
    return struct.pack(
        "<QQQQQQHIHIB",
        offset,
        z_min & (2**64 - 1),
        z_min >> 64,
        z_max & (2**64 - 1),
        z_max >> 64,
        0,
        strategy,
        rows,
        column_id,
        0,
        dtype,
    )


def container(payload, entries):
    table = b"".join(entries)
    return payload + table + struct.pack("<IIII", 0, len(entries), 61 * len(entries) + 16, 0x56534B32)


def buffer_of(data, tmp_path, name="x.vesk"):
    path = tmp_path / name
    path.write_bytes(data)
    return vc.read_vesk(str(path))


def test_inspect_forms_agree(tmp_path):
    data = container(b"ABCDEFGH", [entry(0, 1, 1024, 4), entry(4, 0, 2**128 - 1, 5)])
    buf = buffer_of(data, tmp_path)
    infos = [vc.inspect(buf), vc.inspect(data), vc.inspect(list(data)), vc.inspect(bytearray(data)), buf.inspect()]
    for info in infos:
        assert (info.size_bytes, info.num_blocks) == (len(data), 2)
        assert [repr(b) for b in info.blocks] == [
            "BlockInfo(offset=0, z_min=1, z_max=1024, strategy='BitSlab')",
            "BlockInfo(offset=4, z_min=0, z_max=340282366920938463463374607431768211455, strategy='SimdLz4')",
        ]
    info = infos[0]
    assert repr(info) == f"FileInfo(size_bytes={len(data)}, num_blocks=2)"
    assert info.blocks[0] is not info.blocks[0]
    with pytest.raises(AttributeError):
        info.num_blocks = 3
    with pytest.raises(AttributeError):
        info.blocks[0].offset = 3


@pytest.mark.parametrize("bad", ["abc", 5, [1, 256], [1, "a"], None])
def test_inspect_refuses(bad):
    with pytest.raises(TypeError, match="^expected VeskBuffer or bytes$"):
        vc.inspect(bad)


def test_inspect_errors_come_from_the_footer():
    with pytest.raises(RuntimeError, match="^invalid vesk file: file too small for vesk footer$"):
        vc.inspect(b"")
    with pytest.raises(RuntimeError, match="bad magic: expected 0x56534b32, got 0x00000000"):
        vc.inspect(bytes(16))


def test_buffer_basics(tmp_path):
    data = b"not a container at all"
    buf = buffer_of(data, tmp_path)
    assert len(buf) == len(data)
    assert repr(buf) == f"VeskBuffer({len(data)} bytes)"
    a, b = buf.to_bytes(), buf.to_bytes()
    assert a == b == data and a is not b
    with pytest.raises(TypeError):
        bytes(buf)
    with pytest.raises(TypeError):
        memoryview(buf)
    out = tmp_path / "copy.vesk"
    buf.save(str(out))
    assert vc.VeskBuffer.load(str(out)).to_bytes() == data
    assert buf.load(str(out)).to_bytes() == data
    vc.write_vesk(buf, str(out))
    assert vc.read_vesk(str(out)).to_bytes() == data
    with pytest.raises(RuntimeError, match=r"\(os error 2\)$"):
        vc.read_vesk(str(tmp_path / "missing.vesk"))
    with pytest.raises(TypeError, match="^argument 'path': "):
        buf.save(out)
    with pytest.raises(TypeError):
        vc.VeskBuffer()


def test_merge(tmp_path):
    a = buffer_of(
        container(b"AAAA" + b"BB", [entry(0, 1, 2, 1, column_id=0), entry(4, 3, 4, 2, column_id=1)]), tmp_path, "a"
    )
    b = buffer_of(container(b"CCC", [entry(0, 5, 6, 3)]), tmp_path, "b")
    with pytest.raises(ValueError, match="^no buffers to merge$"):
        vc.merge_vesk_buffers([])
    assert vc.merge_vesk_buffers([a]).to_bytes() == a.to_bytes()
    merged = vc.merge_vesk_buffers([a, b])
    info = vc.inspect(merged)
    assert [(x.offset, x.z_min, x.strategy) for x in info.blocks] == [
        (0, 1, "Rle"),
        (4, 3, "DeltaDelta"),
        (6, 5, "Dictionary"),
    ]
    assert merged.to_bytes()[:9] == b"AAAABBCCC"
    with pytest.raises(TypeError, match="^argument 'buffers': "):
        vc.merge_vesk_buffers("ab")
    with pytest.raises(TypeError, match="^argument 'buffers': "):
        vc.merge_vesk_buffers([a, b"raw"])
    # An entry pointing past its own buffer cannot be copied.
    bad = buffer_of(container(b"Z", [entry(500, 0, 0, 1)]), tmp_path, "bad")
    with pytest.raises(RuntimeError, match="does not lie inside its buffer"):
        vc.merge_vesk_buffers([a, bad])
