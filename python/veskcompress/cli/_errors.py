"""How the tool fails: one line on stderr naming the file concerned, and an exit code."""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Iterator

PROG = "vesk"


class CliError(Exception):
    """A failure reported to the user as one line; never shown with a traceback.

    Exit code 2 means the command was wrong (a usage error, a missing input); 1 means the work
    itself failed (a damaged file, a full disk).
    """

    def __init__(self, message: str, code: int = 2):
        super().__init__(message)
        self.code = code


def one_line(e: BaseException) -> str:
    text = str(e).strip() or type(e).__name__
    return " ".join(text.split())


def os_reason(e: OSError) -> str:
    return (e.strerror or one_line(e)).rstrip(".").lower() if isinstance(e, OSError) else one_line(e)


@contextlib.contextmanager
def about(path: str, doing: str = "") -> Iterator[None]:
    """Turns a failure of work on `path` into one line that names the path."""
    import pyarrow as pa

    try:
        yield
    except (CliError, BrokenPipeError):
        raise  # a reader that went away is no failure of the work (main ends quietly)
    except OSError as e:
        raise CliError(f"{doing + ' ' if doing else ''}{path}: {os_reason(e)}", 1) from None
    except (RuntimeError, ValueError, pa.ArrowException) as e:
        message = one_line(e)
        if message.startswith(f"{path}: "):  # the file layer names the file; say what failed
            message = message[len(path) + 2 :]
        if path not in message:
            message = f"{doing + ' ' if doing else ''}{path}: {message}"
        raise CliError(message, 1) from None


def report(message: str) -> None:
    try:
        sys.stderr.write(f"{PROG}: error: {message}\n")
        sys.stderr.flush()
    except Exception:
        pass
