"""Files and datasets of ``.vesk`` containers, in the manner of ``pyarrow.parquet`` and
``pyarrow.dataset``.

    >>> import veskcompress.io as vio
    >>> vio.write_table(table, "flights.vesk")
    >>> vio.read_table("flights.vesk", columns=["carrier", "dep_delay"],
    ...                filter=pc.field("dep_delay") > 60)
    >>> vio.write_dataset(table, "flights/", partitioning=["month"])
    >>> ds = vio.dataset("flights/")
    >>> ds.to_table(filter=(pc.field("month") == 7) & (pc.field("origin") == "JFK"))

Sources and destinations are paths (``str`` or ``os.PathLike``), fsspec URLs (``memory://``,
``s3://``, ...; needs fsspec), binary file objects, or bytes. Filters are ``vc.col()``
predicates, ``pyarrow.compute`` expressions, or the ``[("x", ">", 5), ...]`` list form; they
return exactly the matching rows, and files whose block bounds prove that no row can match are
never decoded.
"""

from __future__ import annotations

import os
from typing import Any

import pyarrow as pa

from veskcompress.io import _footer, _sources
from veskcompress.io._dataset import Dataset, dataset, unify_schemas, write_dataset
from veskcompress.io._files import file_schema, read_file, write_table
from veskcompress.io._footer import ColumnMetadata, FileMetadata

__all__ = [
    "write_table",
    "read_table",
    "read_schema",
    "read_metadata",
    "write_dataset",
    "dataset",
    "Dataset",
    "FileMetadata",
    "ColumnMetadata",
    "unify_schemas",
]


def _is_many(source: Any, filesystem: Any) -> bool:
    """Whether `source` names several files (a list, a directory, a glob) rather than one."""
    if isinstance(source, (list, tuple, Dataset)):
        return True
    if not isinstance(source, (str, os.PathLike)):
        return False
    path = os.fsdecode(os.fspath(source))
    if filesystem is None and _sources.is_url(path):
        filesystem, path = _sources.url_filesystem(path)
    if filesystem is not None and not _sources.is_local_fs(filesystem):
        return filesystem.isdir(path) or (any(c in path for c in "*?[") and not filesystem.exists(path))
    return os.path.isdir(path) or (any(c in path for c in "*?[") and not os.path.exists(path))


def read_table(
    source: Any,
    columns: list[str] | None = None,
    filter: Any = None,
    *,
    filesystem: Any = None,
    partitioning: Any = "hive",
    version: int | None = None,
    as_of: Any = None,
) -> pa.Table:
    """Read a ``.vesk`` file (or a directory, glob or list of them) as a ``pyarrow.Table``.

    Args:
        source: a path, an fsspec URL, a binary file object, bytes or a ``VeskBuffer``; a
            directory, glob or list is read as a :func:`dataset`.
        columns: the columns to return, in this order (default all). KeyError names a column the
            data lacks.
        filter: rows to keep: a ``vc.col()`` predicate (integers compared with the column's
            values; temporal columns in their stored unit), a ``pyarrow.compute.Expression``, or
            the ``[("x", "<", 5)]`` / ``[[...], [...]]`` list form of ``pyarrow.parquet``. Exactly
            the matching rows come back; blocks' bounds only decide what need not be decoded.
        filesystem: an fsspec filesystem that `source` is a path on.
        partitioning: for directories, as for :func:`dataset`.
        version, as_of: for a ``VeskTable`` root, the version to read, as for :func:`dataset`.
    """
    if _is_many(source, filesystem) or version is not None or as_of is not None:
        return dataset(source, partitioning=partitioning, filesystem=filesystem, version=version, as_of=as_of).to_table(
            columns, filter
        )
    return read_file(_sources.open_source(source, filesystem), columns, filter)


def read_schema(source: Any, *, filesystem: Any = None) -> pa.Schema:
    """The schema of a ``.vesk`` file (from its footer; nothing is decoded) or of a dataset."""
    if _is_many(source, filesystem):
        return dataset(source, filesystem=filesystem).schema
    src = _sources.open_source(source, filesystem)
    return file_schema(src, _footer.read_facts(src))


def read_metadata(source: Any, *, filesystem: Any = None) -> FileMetadata:
    """Rows, columns and, per column, blocks, stored bytes, codecs and value range of a file."""
    src = _sources.open_source(source, filesystem)
    facts = _footer.read_facts(src)
    if isinstance(src, (_sources.LocalFile, _sources.BufferSource)):
        with src.data() as data:
            return _footer.metadata(facts, src.size, data)
    return _footer.metadata(facts, src.size, None)
