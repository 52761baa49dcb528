import pyarrow as pa

import veskcompress
from veskcompress import _veskcompress


def test_version():
    assert veskcompress.__version__ == "0.6.5"
    assert _veskcompress.__version__ == "0.6.5"


def test_core_array_reaches_pyarrow():
    schema, array = _veskcompress._row_index(1000)
    arr = pa.Array._import_from_c_capsule(schema, array)
    assert arr.type == pa.int64()
    assert arr.to_pylist() == list(range(1000))


def test_negative_length_is_a_runtime_error():
    import pytest

    with pytest.raises(RuntimeError, match="row index length"):
        _veskcompress._row_index(-1)
