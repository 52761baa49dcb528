"""Where containers come from and go to: local paths, file objects, fsspec URLs, buffers.

Local files are read through a read-only memory map (only the pages of the decoded blocks are
touched) and written atomically (see _atomic), so readers never see half a file. Special files
(FIFOs, devices) are refused before anything is read from them: opening one for reading could
block forever.
"""

from __future__ import annotations

import contextlib
import errno
import mmap
import os
import stat
import struct
from collections.abc import Iterator
from typing import Any

import pyarrow as pa

import veskcompress as vc
from veskcompress.io import _atomic

__all__ = ["Source", "open_source", "write_bytes", "is_url", "url_filesystem"]

_TRAILER = 16
# One read from the end usually holds the whole footer.
_TAIL_GUESS = 64 * 1024


def is_url(text: str) -> bool:
    return "://" in text


def url_filesystem(url: str) -> tuple[Any, str]:
    """(fsspec filesystem, path) for a URL; ImportError naming the extra when fsspec is absent."""
    try:
        import fsspec
    except ImportError as e:  # pragma: no cover - exercised only without the optional extra
        raise ImportError(f"reading or writing {url!r} needs fsspec: pip install 'veskcompress[fsspec]'") from e
    return fsspec.core.url_to_fs(url)


def is_local_fs(fs: Any) -> bool:
    try:
        from fsspec.implementations.local import LocalFileSystem
    except ImportError:  # pragma: no cover
        return False
    return isinstance(fs, LocalFileSystem)


def _footer_length(trailer: bytes) -> int:
    return int.from_bytes(trailer[8:12], "little")


def _tail_of(read_at, size: int) -> bytes:
    """The footer bytes of a container of `size` bytes, read with read_at(offset, length).

    When the trailer's lengths do not fit, the whole input is returned so that the footer
    parser reports the fault with its own message.
    """
    if size <= _TRAILER:
        return read_at(0, size)
    guess = min(size, _TAIL_GUESS)
    tail = read_at(size - guess, guess)
    length = _footer_length(tail[-_TRAILER:])
    if length < _TRAILER or length > size:
        return tail if guess == size else read_at(0, size)
    if length <= guess:
        return tail[guess - length :]
    return read_at(size - length, length)


class Source:
    """One container to read: its footer alone, or all of its bytes."""

    name: str

    @contextlib.contextmanager
    def named(self) -> Iterator[None]:
        """Failures of reading this container as RuntimeError naming it.

        The core's messages do not know the file; damage met while taking the bytes apart in
        Python (a short struct, a type Arrow refuses) is reported as the core reports damage.
        """
        from veskcompress.errors import InvalidFileError, VeskError

        try:
            yield
        except RuntimeError as e:
            if self.name in str(e):
                raise
            # The core's classes keep their class; Arrow's own errors become plain RuntimeError.
            cls = type(e) if isinstance(e, VeskError) else RuntimeError
            raise cls(f"{self.name}: {e}") from e
        except (struct.error, pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowIndexError, pa.ArrowKeyError) as e:
            raise InvalidFileError(f"{self.name}: invalid vesk file: {e}") from e

    def tail(self) -> bytes:
        raise NotImplementedError

    @contextlib.contextmanager
    def data(self) -> Iterator[Any]:
        raise NotImplementedError
        yield  # pragma: no cover

    @property
    def size(self) -> int:
        raise NotImplementedError


def _open_regular(path: str) -> int:
    # O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused right after.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, "is a directory", path)
        if not stat.S_ISREG(st.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
    except BaseException:
        os.close(fd)
        raise
    return fd


class LocalFile(Source):
    def __init__(self, path: str):
        self.path = path
        self.name = path

    @property
    def size(self) -> int:
        return os.stat(self.path).st_size

    def tail(self) -> bytes:
        fd = _open_regular(self.path)
        try:
            size = os.fstat(fd).st_size
            return _tail_of(lambda off, n: os.pread(fd, n, off), size)
        finally:
            os.close(fd)

    @contextlib.contextmanager
    def data(self) -> Iterator[Any]:
        fd = _open_regular(self.path)
        try:
            if os.fstat(fd).st_size == 0:
                with self.named():
                    yield b""
                return
            mapped = mmap.mmap(fd, 0, access=mmap.ACCESS_READ)
        finally:
            os.close(fd)
        try:
            with self.named():
                yield mapped
        finally:
            try:
                mapped.close()
            except BufferError:
                # A view is still held (by a failure's traceback); the mapping goes with it.
                pass


class FsspecFile(Source):
    def __init__(self, fs: Any, path: str):
        self.fs = fs
        self.path = path
        protocol = fs.protocol[0] if isinstance(fs.protocol, (tuple, list)) else fs.protocol
        self.name = f"{protocol}://{path}" if protocol else path

    @property
    def size(self) -> int:
        return int(self.fs.size(self.path))

    def tail(self) -> bytes:
        with self.fs.open(self.path, "rb") as f:
            size = f.size if getattr(f, "size", None) is not None else self.size

            def read_at(off: int, n: int) -> bytes:
                f.seek(off)
                return f.read(n)

            return _tail_of(read_at, size)

    @contextlib.contextmanager
    def data(self) -> Iterator[Any]:
        data = self.fs.cat_file(self.path)
        with self.named():
            yield data


class BufferSource(Source):
    def __init__(self, data: Any, name: str = "<buffer>"):
        self._data = data
        self.name = name

    @property
    def size(self) -> int:
        return memoryview(self._data).nbytes

    def tail(self) -> bytes:
        view = memoryview(self._data).cast("B")
        return _tail_of(lambda off, n: bytes(view[off : off + n]), len(view))

    @contextlib.contextmanager
    def data(self) -> Iterator[Any]:
        with self.named():
            yield self._data


def _file_object_source(f: Any) -> Source:
    # A file object is read once, from its start when it can seek: the container is the file.
    if getattr(f, "seekable", lambda: False)():
        f.seek(0)
    data = f.read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"file object must be opened in binary mode, read() gave {type(data).__name__}")
    return BufferSource(data, getattr(f, "name", "<file object>"))


def open_source(source: Any, filesystem: Any = None) -> Source:
    """A Source for a path, URL, file object or buffer."""
    if filesystem is not None:
        path = os.fspath(source)
        return LocalFile(path) if is_local_fs(filesystem) else FsspecFile(filesystem, path)
    if isinstance(source, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(source))
        if is_url(path):
            fs, p = url_filesystem(path)
            return LocalFile(p) if is_local_fs(fs) else FsspecFile(fs, p)
        return LocalFile(path)
    if isinstance(source, vc.VeskBuffer):
        return BufferSource(source.to_bytes(), "<VeskBuffer>")
    if isinstance(source, (bytes, bytearray, memoryview, pa.Buffer)):
        return BufferSource(source)
    if hasattr(source, "read"):
        return _file_object_source(source)
    raise TypeError(
        "source must be a path, an fsspec URL, a binary file object or a bytes-like object, "
        f"not {type(source).__name__}"
    )


# --- Writing ----------------------------------------------------------------------------------


def write_local_atomic(path: str, data: bytes) -> None:
    """Writes `data` to `path` so that the path holds either the old file or all of the new one."""

    def write(tmp: str) -> None:
        with open(tmp, "wb") as f:
            f.write(data)

    _atomic.write_atomic(path, write)


def write_bytes(where: Any, data: bytes, filesystem: Any = None) -> str | None:
    """Writes a whole container; returns the path written, None for a file object."""
    if filesystem is not None:
        path = os.fspath(where)
        if is_local_fs(filesystem):
            write_local_atomic(path, data)
        else:
            with filesystem.open(path, "wb") as f:
                f.write(data)
        return path
    if isinstance(where, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(where))
        if is_url(path):
            fs, p = url_filesystem(path)
            write_bytes(p, data, fs)
            return path
        write_local_atomic(path, data)
        return path
    if hasattr(where, "write"):
        where.write(data)
        return None
    raise TypeError(f"where must be a path, an fsspec URL or a writable binary file object, not {type(where).__name__}")
