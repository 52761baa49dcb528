"""``vesk schema``: the column tree of a .vesk file, from its footer."""

from __future__ import annotations

from typing import Any

from veskcompress.cli._args import Formatter
from veskcompress.cli._container import OpenFile
from veskcompress.cli._output import check_input


def _schema_tree(schema) -> list[str]:
    import pyarrow as pa

    lines: list[str] = []

    def walk(field, depth):
        t = field.type
        if pa.types.is_struct(t):
            lines.append(f"{'  ' * depth}{field.name}: struct")
            for i in range(t.num_fields):
                walk(t.field(i), depth + 1)
        elif pa.types.is_list(t) or pa.types.is_large_list(t):
            lines.append(f"{'  ' * depth}{field.name}: list")
            walk(t.value_field, depth + 1)
        elif pa.types.is_map(t):
            lines.append(f"{'  ' * depth}{field.name}: map")
            walk(t.key_field, depth + 1)
            walk(t.item_field, depth + 1)
        else:
            lines.append(f"{'  ' * depth}{field.name}: {t}")

    for field in schema:
        walk(field, 1)
    return lines


def cmd_schema(args) -> int:
    check_input(args.input)
    for line in _schema_tree(OpenFile(args.input).schema):
        print(line[2:])
    return 0


def register(sub: Any) -> None:
    s = sub.add_parser("schema", help="print the columns and types of a .vesk file", formatter_class=Formatter)
    s.add_argument("input", metavar="FILE.vesk")
    s.set_defaults(func=cmd_schema)
