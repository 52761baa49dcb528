"""Exception classes of veskcompress.

Every failure that the library's core reports is raised as one of these classes. They all derive
from RuntimeError, and the text of each exception is the core's message, so code that catches
RuntimeError or reads the message keeps working; catching a class below is the sharper test.

    RuntimeError
    └── VeskError                  any failure the core reports
        ├── InvalidFileError       not a container, or a damaged one
        ├── TableConflictError     another writer took the version or file name first
        ├── SchemaEvolutionError   a schema change the table refuses
        ├── FieldMissingError      a scan needs a field that a file lacks and has no default for
        └── DataFileNotFoundError  a data file a table's log names is gone (also a FileNotFoundError)

Failures outside the core keep their own types: ValueError for a bad argument value, TypeError
for a wrong argument type, FileNotFoundError and OSError where the package's file layers already
raise them, and RuntimeError "... (os error N)" when reading or writing a whole file fails.
"""

from __future__ import annotations

__all__ = [
    "VeskError",
    "InvalidFileError",
    "TableConflictError",
    "SchemaEvolutionError",
    "FieldMissingError",
    "DataFileNotFoundError",
]


class VeskError(RuntimeError):
    """A failure reported by the VeskCompress core; the base of the classes in this module.

    Raised as it is for the failures no subclass names: an Arrow error ("arrow error: ..."), an
    operating-system error inside the core ("io error: ... (os error N)") and the rest
    ("internal: ...").
    """


class InvalidFileError(VeskError):
    """The bytes are not a vesk container, or a damaged one.

    Raised for a bad magic number, a footer or column tree that does not hold together, a block
    whose checksum or header is wrong, a block cut short ("io error: failed to fill whole
    buffer", "buffer overflow: ..."), an impossible bit width, a compressed section that LZ4,
    Zstandard or Brotli refuses ("lz4 error: ...", "internal: zstd decompress: ..."), and a table
    log entry that cannot be read.
    """


class TableConflictError(VeskError):
    """Another writer took the table's version, or the data file name, that this commit needed.

    Writers retry on a taken version by themselves; this is raised only when that cannot go on.
    Nothing of the failed commit is live: read the table again and repeat the change.
    """


class SchemaEvolutionError(VeskError):
    """A schema change that the table refuses ("schema evolution rejected: ...").

    Nothing is committed.
    """


class FieldMissingError(VeskError):
    """A scan needs a field that a data file does not hold and that has no default
    ("field missing: ...")."""


class DataFileNotFoundError(FileNotFoundError, VeskError):
    """A data file that a table's log names does not exist (vacuum deleted it beside a reader of
    an old version, or it was removed by hand). ``filename`` is its path; it is both a
    FileNotFoundError and a VeskError."""
