"""``vesk decompress``: a .vesk file, or the rows and columns picked, as Parquet, Arrow IPC or CSV."""

from __future__ import annotations

import os
import sys
from typing import Any

from veskcompress.cli import _formats
from veskcompress.cli._args import Formatter, add_output_flags, para
from veskcompress.cli._container import OpenFile
from veskcompress.cli._errors import CliError, about
from veskcompress.cli._output import check_input, check_output, write_atomically
from veskcompress.cli._progress import Progress, show_progress
from veskcompress.cli._text import count, rows

WHERE_HELP = """\
--where keeps the rows for which a condition holds (exactly; blocks whose stored minimum and
maximum rule the condition out are skipped first). The condition is checked against the
file's schema before anything is decoded:
  comparisons   col = 5, col == 5, col != 5 (or <>), <, <=, >, >=
  ranges, sets  col between 10 and 20, col not between ..., col in (1, 2, 3), col not in (...)
  nulls         col is null, col is not null
  logic         and, or, not, parentheses; a Boolean column alone means "is true"
  values        integers and decimals (exact: qty > 2.5 keeps 3 and up), floats (1e-3, inf,
                nan), 'text' in single quotes ('' for a quote), true/false, dates and times
                as ISO text: 1998-09-01, 2024-03-01T12:30:00.250, 2024-03-01T12:30+01:00
                (a time without an offset is UTC), times of day 12:30:05
  names         letters, digits, _ and dots (struct fields: address.city); anything else
                in double quotes or backticks: "order date" > 2024-01-01
  a comparison with a null value is null: the row is left out, also under not.
"""

DECOMPRESS_EXAMPLES = """\
examples:
  vesk decompress lineitem.vesk returns.parquet --where "l_returnflag = 'R'"
  vesk decompress lineitem.vesk late.csv --columns l_orderkey,l_shipdate \\
       --where "l_shipdate > 1998-09-01 and l_quantity between 10 and 20.5"
  vesk decompress orders.vesk big.arrow --where "o_totalprice > 100000.5 or o_orderpriority in ('1-URGENT', '2-HIGH')"
  vesk decompress orders.vesk - --format csv | duckdb -c "SELECT count(*) FROM read_csv('/dev/stdin')"
  vesk decompress orders.vesk - --format ndjson --where "o_orderstatus = 'F'" | jq .o_totalprice
"""


def _parse_columns(text: str | None) -> list[str] | None:
    if text is None:
        return None
    columns = list(dict.fromkeys(c.strip() for c in text.split(",") if c.strip()))
    if not columns:
        raise CliError("--columns: no column names given")
    return columns


def _column_groups(names: list[str], groups: int = 8) -> list[list[str]]:
    """Columns in up to `groups` runs of neighbours, decoded one run per step."""
    if not names:
        return [[]]
    size = max(1, -(-len(names) // groups))
    return [names[i : i + size] for i in range(0, len(names), size)]


def cmd_decompress(args) -> int:
    from veskcompress.cli.where import WhereError, compile_where

    from_stdin, to_stdout = _formats.is_stdin(args.input), _formats.is_stdout(args.output)
    if not from_stdin:
        check_input(args.input)
    fmt = _formats.output_format(args.output, args.format)
    if to_stdout:
        _formats.refuse_terminal(fmt.binary, f"{fmt.word} data")
    else:
        if not from_stdin and os.path.abspath(args.input) == os.path.abspath(args.output):
            raise CliError(f"input and output are the same file: {args.input}")
        check_output(args.output, args.force)
    columns = _parse_columns(args.columns)

    # Everything about the request is checked against the footer before any block is decoded.
    f = OpenFile(args.input)
    schema = f.schema
    if columns is not None:
        missing = [c for c in columns if c not in schema.names]
        if missing:
            raise CliError(f"--columns: no column named '{missing[0]}' (columns: {', '.join(schema.names)})")
    where = None
    if args.where is not None:
        try:
            where = compile_where(args.where, schema)
        except WhereError as e:
            raise CliError(f"--where: {e}") from None
    wanted = columns if columns is not None else list(schema.names)

    shown = _formats.shown(args.output, output=True)
    bar = Progress(1, show_progress(args, to_stdout))
    try:
        table = read_selected(f, wanted, where, bar)

        def step(i: int, n: int) -> None:
            bar.total = n
            bar.update(i, f"writing {os.path.basename(shown)}: {rows(table.num_rows)}")

        if to_stdout:
            sink = _formats.StdoutSink()
            with sink.writing(), about(shown, "cannot write"):
                _formats.write_output(table, sink, fmt, step)
        else:
            write_atomically(args.output, lambda tmp: _formats.write_output(table, tmp, fmt, step), args.force)
    finally:
        bar.close()
    if not args.quiet:
        total = f.facts.num_rows
        of = f" of {total:,}" if where is not None and total is not None else ""
        # With the table on standard output, the summary goes to stderr.
        print(
            f"{shown}: {table.num_rows:,}{of} row{'' if table.num_rows == 1 and not of else 's'}, "
            f"{count(table.num_columns, 'column')}",
            file=sys.stderr if to_stdout else sys.stdout,
        )
    return 0


def read_selected(f: OpenFile, wanted: list[str], where, bar: Progress):
    """The rows matching `where` (all without it) of the columns `wanted`, through the file layer.

    The file layer decides what is read: a file whose block bounds rule the filter out is not
    decoded, the filter's columns come first and the rest only when a row matches. Columns are
    decoded in groups here, one step of the bar each.
    """
    import pyarrow as pa

    from veskcompress.io import _files

    schema = f.schema
    first = list(where.columns) if where is not None else []
    rest = [c for c in wanted if c not in first]
    bar.total = len(_column_groups(first) if first else []) + len(_column_groups(rest) if rest else [])
    done = [0]

    def read(names: list[str]):
        fields, arrays = {}, {}
        for group in _column_groups(names):
            bar.update(done[0], f"decoding {', '.join(group)}")
            part = f.decode(group)
            done[0] += 1
            bar.update(done[0], f"decoded {', '.join(group)}")
            for field in part.schema:
                fields[field.name], arrays[field.name] = field, part.column(field.name)
        if not names or not fields:
            return part
        return pa.table(
            [arrays[n] for n in names], schema=pa.schema([fields[n] for n in names], metadata=schema.metadata)
        )

    if where is None:
        return read(wanted)
    with about(f.path, "cannot filter"):
        return _files.pruned_read(read, f.facts, schema, wanted, first, where.expression)


def register(sub: Any) -> None:
    d = sub.add_parser(
        "decompress",
        help="write a .vesk file (or the rows and columns you pick) as Parquet, Arrow IPC, CSV or JSON",
        description=para(
            "Write the table of a .vesk file, optionally only some columns and rows, in the format "
            "the output's suffix names. The input may be - for standard input, the output - for "
            "standard output (also /dev/stdin, /dev/stdout); standard output needs --format."
        )
        + "\n\n"
        + para(
            f"outputs: {_formats.OUTPUT_KINDS}. CSV is written as pyarrow's CSV writer writes it by default "
            "(a header, strings quoted, decimals with their scale); JSON as one object per line."
        ),
        epilog=WHERE_HELP + "\n" + DECOMPRESS_EXAMPLES,
        formatter_class=Formatter,
    )
    d.add_argument("input", metavar="INPUT.vesk", help="the .vesk file, or - for standard input")
    d.add_argument("output", metavar="OUTPUT", help="the file to write (its suffix names the format), or -")
    fmt = d.add_argument(
        "--format",
        type=_formats.format_choice,
        metavar="FORMAT",
        help="the output's format where no suffix tells (standard output): parquet, arrow, arrows, csv, tsv, "
        "json, csv.gz, ...",
    )
    fmt.completions = _formats.FORMAT_CHOICES  # what shell completion offers
    d.add_argument("--columns", metavar="a,b", help="only these columns, in this order (comma separated)")
    d.add_argument("--where", metavar="EXPR", help="only the rows for which EXPR holds (syntax below)")
    add_output_flags(d)
    d.set_defaults(func=cmd_decompress)
