"""The progress bar on stderr."""

from __future__ import annotations

import shutil
import sys
import threading
import time


class Progress:
    """A one-line bar on stderr with the elapsed time; silent unless enabled.

    `update(done, label)` moves it; a ticker thread redraws the clock once a second, so a long
    single step (a whole table compressing) still shows that work goes on.
    """

    def __init__(self, total: int, enabled: bool, width: int = 28, percent: bool = False):
        self.total, self.enabled, self.width, self.percent = max(total, 1), enabled, width, percent
        self.start = time.monotonic()
        self._last_len = 0
        self._state = (0, "")
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._ticker: threading.Thread | None = None
        if enabled:
            self._ticker = threading.Thread(target=self._tick, name="vesk-progress", daemon=True)
            self._ticker.start()

    def _tick(self) -> None:
        while not self._stop.wait(1.0):
            self._draw()

    def _draw(self) -> None:
        with self._lock:
            if self._stop.is_set() and self._last_len == 0:
                return
            done, label = self._state
            filled = int(self.width * min(done, self.total) / self.total)
            bar = "#" * filled + "-" * (self.width - filled)
            elapsed = time.monotonic() - self.start
            count = f"{100 * min(done, self.total) // self.total:3d}%" if self.percent else f"{done}/{self.total}"
            # One line that never wraps: a wrapped line cannot be redrawn in place.
            columns = shutil.get_terminal_size((100, 24)).columns
            line = f"[{bar}] {count} {elapsed:5.1f}s {label}"[: max(columns - 1, 20)]
            pad = " " * max(0, self._last_len - len(line))
            sys.stderr.write("\r" + line + pad)
            sys.stderr.flush()
            self._last_len = len(line)

    def update(self, done: int, label: str) -> None:
        if not self.enabled:
            return
        self._state = (done, label)
        self._draw()

    def close(self) -> None:
        if not self.enabled:
            return
        self._stop.set()
        if self._ticker is not None:
            self._ticker.join()
        with self._lock:
            if self._last_len:
                sys.stderr.write("\r" + " " * self._last_len + "\r")
                sys.stderr.flush()
                self._last_len = 0


def show_progress(args, to_stdout: bool = False) -> bool:
    """--progress, or a terminal on stderr; not by default when the data goes to standard output,
    whose reader likely writes to the same terminal."""
    if getattr(args, "progress", False):
        return True
    return sys.stderr.isatty() and not getattr(args, "quiet", False) and not to_stdout
