"""``vesk schema``: the column tree of a .vesk file, from its footer."""

from __future__ import annotations

from typing import Any

from veskcompress.cli._args import Formatter, para
from veskcompress.cli._container import OpenFile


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
    for line in _schema_tree(OpenFile(args.input).schema):
        print(line[2:])
    return 0


SCHEMA_EXAMPLES = """\
examples:
  vesk schema lineitem.vesk
  vesk schema lineitem.vesk | grep decimal          # which columns are decimals
  cat lineitem.vesk | vesk schema -
"""


def register(sub: Any) -> None:
    s = sub.add_parser(
        "schema",
        help="print the columns and types of a .vesk file",
        description=para(
            "Print the column tree of a .vesk file: one line per column with its Arrow type, the "
            "fields of structs, the items of lists and the keys and values of maps indented below "
            "it. Only the footer is read; nothing is decoded. For rows, sizes, encodings and value "
            "ranges use vesk inspect."
        ),
        epilog=SCHEMA_EXAMPLES,
        formatter_class=Formatter,
    )
    s.add_argument("input", metavar="FILE.vesk", help="the .vesk file, or - for standard input")
    s.set_defaults(func=cmd_schema)
