"""Input and output paths: checked before any slow work, outputs written whole or not at all."""

from __future__ import annotations

import os
import stat
from collections.abc import Callable

from veskcompress.cli._errors import CliError, about, os_reason


def check_input(path: str) -> None:
    """Refuses an input path that is missing, a directory or not a regular file."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise CliError(f"no such file: {path}") from None
    except OSError as e:
        raise CliError(f"cannot read {path}: {os_reason(e)}") from None
    if stat.S_ISDIR(st.st_mode):
        raise CliError(f"input is a directory: {path}")
    if not stat.S_ISREG(st.st_mode):
        # A FIFO or a device would block the reader or never end.
        raise CliError(f"input is not a regular file: {path}")
    if not os.access(path, os.R_OK):
        raise CliError(f"cannot read {path}: permission denied")


def check_output(path: str, force: bool) -> None:
    """Refuses an output path up front, before any slow work."""
    if os.path.isdir(path):
        raise CliError(f"output is a directory: {path}")
    if os.path.exists(path) and not force:
        raise CliError(f"output file exists: {path} (use --force to overwrite)")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CliError(f"output directory does not exist: {directory}")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise CliError(f"cannot write {path}: permission denied in {directory}")


def write_atomically(path: str, writer: Callable[[str], None], force: bool) -> None:
    """Runs writer(tmp) on a temporary file beside path, then puts it in place (io's atomic writer)."""
    from veskcompress.io import _atomic

    check_output(path, force)
    with about(path, "cannot write"):
        _atomic.write_atomic(path, writer)
