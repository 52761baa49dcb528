"""``vesk compress``: one or more tables (Parquet, Arrow IPC, CSV) into one .vesk file."""

from __future__ import annotations

import os
import sys
import time
from typing import Any

from veskcompress.cli import _formats
from veskcompress.cli._args import DEFAULT_PROFILE, PROFILES, SELECTIONS, STRATEGIES, Formatter, add_output_flags, para
from veskcompress.cli._errors import CliError, about
from veskcompress.cli._output import check_input, check_output
from veskcompress.cli._progress import Progress, show_progress
from veskcompress.cli._text import count, human, rows

PROFILE_HELP = """\
profiles (--profile) trade write time against size; every reader reads every profile, and reads
take about the same time under each. Sizes and times measured against Parquet, Arrow IPC and
Vortex: bench/results/formats.md (chart: bench/results/formats.png).
  speed     numeric blocks stay as their codec wrote them; strings get LZ4. The fastest
            writes: scratch files and caches.
  balanced  (default) numeric blocks also get LZ4 where that pays: a little smaller at
            about the same speed. The choice when in doubt.
  archive   Zstandard behind numeric blocks, Zstandard and trained dictionaries for strings:
            the smallest files, slower writes. For data written once and kept.
  brotli    numeric blocks as archive, strings with Brotli: about as small as archive on
            mixed tables and slower to write; for text-heavy data.
"""

SELECTION_HELP = """\
selection (--selection):
  searched  (default) sizes the candidate codecs and string layouts of every block on samples
            and keeps the smallest. Use it unless a file must match the other.
  specified the fixed rules of Python's veskcompress.compress, byte for byte the same file;
            usually larger and no faster to write (bench/results/formats.md).
"""

STRATEGY_HELP = """\
strategies (--strategy) choose how numeric columns are encoded; strings always pick their own
layout (dictionary, front coding, FSST or plain, behind the profile's compressor):
  auto      (default) each run of up to 65,536 rows gets the codec that suits it, chosen
            from samples of 1,024 rows; floats are first tried as ALP (decimal floats stored
            as integers). Almost always the right choice.
  rle       run-length: (value, count) pairs. Constant or sorted low-cardinality columns.
  delta     delta of deltas: regular steps such as sequence numbers and timestamps.
  dict      a dictionary of the distinct values plus small indexes: few distinct values.
  bitslab   frame of reference: a base plus a fixed bit width per value, outliers kept apart.
            Values in a narrow range.
  lz4       LZ4 over the raw values; only when forced. For data the others do not suit.
"""

COMPRESS_EXAMPLES = """\
examples:
  vesk compress lineitem.parquet lineitem.vesk
  vesk compress part-*.csv all.vesk --profile archive
  vesk compress jan.parquet feb.parquet q1.vesk --union     # columns differ: fill with nulls
  vesk compress events.ndjson.gz events.vesk
  curl -s https://example.com/data.csv | vesk compress - data.vesk --format csv
"""


def _check_paths(inputs: list[str], output: str, args) -> list[_formats.Format]:
    to_stdout = _formats.is_stdout(output)
    if not to_stdout and not output.lower().endswith(".vesk"):
        hint = (
            f" (the last name is the output; did you mean {output}.vesk?)"
            if _formats.format_of_name(output) is None
            else ""
        )
        raise CliError(f"output must end in .vesk: {output}{hint}")
    if sum(_formats.is_stdin(p) for p in inputs) > 1:
        raise CliError("standard input can be read only once")
    formats = []
    for p in inputs:
        if not _formats.is_stdin(p):
            check_input(p)
        formats.append(_formats.input_format(p, args.format))
        if not to_stdout and not _formats.is_stdin(p) and os.path.abspath(p) == os.path.abspath(output):
            raise CliError(f"input and output are the same file: {p}")
    if to_stdout:
        _formats.refuse_terminal(True, "a .vesk file")
    else:
        check_output(output, args.force)
    return formats


def cmd_compress(args) -> int:
    import veskcompress.io as vio

    inputs, output = list(args.inputs), args.output
    formats = _check_paths(inputs, output, args)
    to_stdout = _formats.is_stdout(output)

    # Schemas that the files state up front are compared before any row is read.
    if not args.union:
        known = [(p, _formats.read_input_schema(p, f)) for p, f in zip(inputs, formats)]
        known = [(p, s) for p, s in known if s is not None]
        if known:
            _formats.check_same_columns(known)

    sizes = [0 if _formats.is_stdin(p) else os.path.getsize(p) for p in inputs]
    total = sum(sizes) or 1
    # Reading and compressing take about as long as each other: half of the bar each.
    bar = Progress(1000, show_progress(args, to_stdout), percent=True)
    start = time.perf_counter()
    try:
        tables = []
        done_before = 0
        for p, fmt, size in zip(inputs, formats, sizes):

            def step(fraction: float, label: str, base=done_before, size=size) -> None:
                bar.update(int(500 * (base + fraction * size) / total), label)

            like = tables[0].schema if tables and not args.union else None
            tables.append(_formats.read_input(p, fmt, step, like))
            done_before += size
        table = _formats.combine_inputs(inputs, tables, args.union)
        del tables
        if table.num_columns == 0:
            raise CliError(f"nothing to compress: {_formats.shown(inputs[0])} has no columns", 1)
        bar.update(
            500,
            f"compressing {rows(table.num_rows)} x {count(table.num_columns, 'column')} ({args.profile}, "
            f"{args.selection} selection)",
        )
        raw = table.nbytes
        options = dict(
            profile=args.profile,
            strategy=None if args.strategy == "auto" else args.strategy,
            selection=args.selection,
        )
        if to_stdout:
            sink = _formats.StdoutSink()
            with sink.writing(), about("standard output", "cannot write"):
                vio.write_table(table, sink, **options)
            written = sink.tell()
        else:
            with about(output, "cannot write"):
                # Written atomically by the file layer; --force keeps the mode of the file replaced.
                vio.write_table(table, output, **options)
                written = os.path.getsize(output)
        bar.update(1000, "done")
    finally:
        bar.close()
    elapsed = time.perf_counter() - start
    if not args.quiet:
        # With the container on standard output, the summary goes to stderr.
        say = sys.stderr if to_stdout else sys.stdout
        print(
            f"{_formats.shown(output, output=True)}: {rows(table.num_rows)}, {count(table.num_columns, 'column')}, "
            f"{human(written)} in {elapsed:.1f} s",
            file=say,
        )
        from_files = [s for p, s in zip(inputs, sizes) if not _formats.is_stdin(p)]
        against = ""
        if len(from_files) == len(inputs):
            files = f"{len(inputs)} file" + ("s" if len(inputs) > 1 else "")
            against = f"{written / total:.2f}x the size of the input ({human(total)} in {files}); "
        print(f"  {against}{raw / max(written, 1):.2f}x smaller than in memory ({human(raw)})", file=say)
    return 0


def register(sub: Any) -> None:
    c = sub.add_parser(
        "compress",
        help="compress Parquet, Arrow IPC, CSV or JSON files (or standard input) into one .vesk file",
        description=para(
            "Compress one or more input files into one .vesk file. Several inputs are "
            "concatenated in the order given and must have the same columns and types "
            "(or use --union). An input or the output may be - for standard input or output "
            "(also /dev/stdin, /dev/stdout); standard input needs --format."
        )
        + "\n\n"
        + para(f"inputs: {_formats.INPUT_KINDS}."),
        epilog="\n".join((PROFILE_HELP, SELECTION_HELP, STRATEGY_HELP, COMPRESS_EXAMPLES)),
        formatter_class=Formatter,
    )
    c.add_argument("inputs", nargs="+", metavar="INPUT", help="input files, or - for standard input")
    c.add_argument("output", metavar="OUTPUT.vesk", help="the file to write, or - for standard output")
    fmt = c.add_argument(
        "--format",
        type=_formats.format_choice,
        metavar="FORMAT",
        help="the inputs' format where no suffix tells (standard input): parquet, arrow, arrows, csv, tsv, "
        "json, csv.gz, ...; it applies to every input",
    )
    fmt.completions = _formats.FORMAT_CHOICES  # what shell completion offers
    c.add_argument(
        "--profile", choices=PROFILES, default=DEFAULT_PROFILE, help="write profile, see below (default: balanced)"
    )
    c.add_argument(
        "--selection",
        choices=SELECTIONS,
        default="searched",
        help="how codecs and layouts are chosen, see below (default: searched)",
    )
    c.add_argument("--strategy", choices=STRATEGIES, default="auto", help="numeric codec, see below (default: auto)")
    c.add_argument(
        "--union",
        action="store_true",
        help="combine inputs whose columns differ: all columns of all inputs, missing ones as nulls, "
        "types widened where needed",
    )
    add_output_flags(c)
    c.set_defaults(func=cmd_compress)
