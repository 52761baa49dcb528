import pyarrow as pa
import pytest

import veskcompress as vc


def strings_batch(start, n=30000):
    return pa.table(
        {
            "id": pa.array(range(start, start + n), pa.int64()),
            "msg": pa.array(
                [
                    f"GET /api/v1/items/{(i * 7919) % 100003} status={200 + i % 3} region=eu-{i % 5}"
                    for i in range(start, start + n)
                ]
            ),
        }
    )


def test_writer_surface():
    import inspect

    w = vc.VeskWriter()
    assert repr(w) == "VeskWriter(profile=Archive, cached_dicts=0)"
    assert w.dict_count == 0
    assert repr(vc.VeskWriter(profile="speed")) == "VeskWriter(profile=Speed, cached_dicts=0)"
    with pytest.raises(ValueError, match=r"^unknown profile 'fast'\. Use: speed\|balanced\|archive\|brotli$"):
        vc.VeskWriter(profile="fast")
    with pytest.raises(AttributeError):
        w.dict_count = 3
    assert str(inspect.signature(vc.VeskWriter)) == "(profile='archive', u64_only=False)"
    assert vc.VeskWriter.__module__ == "veskcompress"


def test_writer_reuses_dictionaries():
    w = vc.VeskWriter(profile="archive")
    first, second = strings_batch(0), strings_batch(30000)
    a, b = w.compress(first), w.compress(second)
    assert w.dict_count == 1
    assert vc.decompress(a).to_pydict() == first.to_pydict()
    assert vc.decompress(b).to_pydict() == second.to_pydict()
    with pytest.raises(RuntimeError, match="^Arrow FFI: "):
        w.compress({"not": "a table"})
    assert w.dict_count == 1
    w.clear_cache()
    assert w.dict_count == 0
    w.compress(first)
    assert w.dict_count == 1


def write_parts(tmp_path, n=3):
    paths = []
    for k in range(n):
        table = pa.table({"id": pa.array(range(k * 10, k * 10 + 10), pa.int64()), "v": [f"x{k}"] * 10})
        path = str(tmp_path / f"part-{k}.vesk")
        vc.write_vesk(vc.compress(table), path)
        paths.append(path)
    return paths


def test_batch_reader_steps(tmp_path):
    paths = write_parts(tmp_path)
    reader = vc.VeskBatchReader(paths)
    assert reader.remaining == 3
    assert reader.schema is reader.schema
    assert reader.schema.names == ["id", "v"]
    batches = list(reader)
    assert [b.column(0).to_pylist()[0] for b in batches] == [0, 10, 20]
    assert all(isinstance(b, pa.RecordBatch) for b in batches)
    assert reader.remaining == 0
    with pytest.raises(StopIteration):
        next(reader)
    assert reader.remaining == 0


def test_batch_reader_projection_and_errors(tmp_path):
    paths = write_parts(tmp_path)
    only_id = vc.VeskBatchReader(paths, columns=["id"])
    assert only_id.schema.names == ["id"]
    assert all(b.schema.names == ["id"] for b in only_id.as_batch_list())
    nothing = vc.VeskBatchReader(paths, columns=["zz"])
    assert nothing.schema.names == ["id", "v"]
    # A step that decodes nothing yields a zero-row batch of the reader's schema.
    assert [(b.schema, b.num_rows) for b in nothing] == [(nothing.schema, 0)] * 3
    with pytest.raises(RuntimeError, match="^invalid vesk file: no files to iterate$"):
        vc.VeskBatchReader([])
    with pytest.raises(TypeError):
        vc.VeskBatchReader(paths[0])
    broken = [paths[0], str(tmp_path / "missing.vesk"), paths[2]]
    reader = vc.VeskBatchReader(broken)
    assert next(reader).num_rows == 10
    with pytest.raises(RuntimeError, match="^External error: io error: "):
        next(reader)
    assert next(reader).column(0).to_pylist()[0] == 20


def test_batch_reader_drains(tmp_path):
    paths = write_parts(tmp_path, 2)
    reader = vc.VeskBatchReader(paths)
    assert len(reader.as_batch_list()) == 2
    assert reader.as_batch_list() == []
    table = vc.VeskBatchReader(paths).to_reader().read_all()
    assert table.num_rows == 20
    r = vc.VeskBatchReader(paths, predicate=vc.col("id") > 100)
    assert [(b.schema, b.num_rows) for b in r] == [(r.schema, 0)] * 2
    empty = vc.VeskBatchReader(paths, predicate=vc.col("id") > 100).to_reader().read_all()
    assert (empty.schema, empty.num_rows) == (r.schema, 0)
