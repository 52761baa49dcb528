# Private entry points of the package's own layers; not a stable interface.
from typing import Any

def compress(
    table: Any, profile: str = "balanced", strategy: str = "auto", u64_only: bool = False, selection: str = "specified"
) -> bytes: ...
def read_footer(
    data: bytes | bytearray | memoryview,
) -> tuple[list[tuple[int, int, int, int, bool, int, int, int, int]], str | None]: ...
