"""A .vesk file opened through the file layer, for the commands that read one."""

from __future__ import annotations

from veskcompress.cli._errors import about


class OpenFile:
    """A .vesk file opened through the file layer: its source, footer facts and schema."""

    def __init__(self, path: str):
        from veskcompress.io import _files, _footer, _sources

        self.path = path
        with about(path, "cannot read"):
            self.source = _sources.open_source(path)
            self.facts = _footer.read_facts(self.source)
            self.schema = _files.file_schema(self.source, self.facts)

    def decode(self, names: list[str]):
        from veskcompress.io import _files

        with about(self.path, "cannot read"):
            return _files.decode(self.source, self.facts, names)
