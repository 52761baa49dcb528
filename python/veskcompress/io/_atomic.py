"""Files replaced whole: whoever opens the target sees the old file or all of the new one.

The new content is written to a temporary file in the target's directory, named
``.NAME.PID.RANDOM.tmp`` (readers of datasets skip names that start with "."), flushed to disk,
renamed over the target, and the directory is flushed so the rename survives a crash. The PID in
the name lets a later write into the same directory remove what a killed writer left behind.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import secrets
import stat
from collections.abc import Callable, Iterator

__all__ = ["replacing", "write_atomic", "remove_stale_temps"]

_TEMP = re.compile(r"^\..+\.(?P<pid>\d+)\.[0-9a-f]+\.tmp$")


def _process_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except (PermissionError, OverflowError, ValueError):
        return False  # another user's process is alive; a bad number is no name of ours
    return False


def remove_stale_temps(directory: str) -> list[str]:
    """Removes the temporary files in `directory` whose writing process is gone; returns them."""
    removed = []
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return removed
    for entry in entries:
        name = entry.name
        if not (name.startswith(".") and name.endswith(".tmp")):
            continue
        m = _TEMP.match(name)
        if m is None or not _process_gone(int(m.group("pid"))):
            continue
        with contextlib.suppress(OSError):
            if entry.is_file(follow_symlinks=False):
                os.unlink(entry.path)
                removed.append(entry.path)
    return removed


def _fsync_file(path: str) -> None:
    # The file was written and closed by whoever wrote it; any descriptor flushes its pages.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _fsync_dir(directory: str) -> None:
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems cannot sync a directory; the rename itself is still atomic
    finally:
        os.close(fd)


def _mode_to_keep(path: str) -> int | None:
    """The permission bits of the file being replaced, if there is one."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        return None


@contextlib.contextmanager
def replacing(path: str) -> Iterator[str]:
    """Yields a temporary path beside `path`; when the block ends without an error, that file
    (which the block has written and closed) replaces `path`. On an error it is removed.

    A new file gets the mode an ordinary new file gets (0666 less the umask); a replaced file
    keeps its mode.
    """
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise FileNotFoundError(errno.ENOENT, "no such directory to write into", directory)
    remove_stale_temps(directory)
    tmp = os.path.join(directory, f".{os.path.basename(path)}.{os.getpid()}.{secrets.token_hex(6)}.tmp")
    os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
    try:
        yield tmp
        mode = _mode_to_keep(path)
        if mode is not None:
            os.chmod(tmp, mode)
        _fsync_file(tmp)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    _fsync_dir(directory)


def write_atomic(path: str, write: Callable[[str], None]) -> None:
    """Runs write(tmp) on a temporary file beside `path`, then puts it in place of `path`."""
    with replacing(path) as tmp:
        write(tmp)
