"""``vesk compress``: one or more tables (Parquet, Arrow IPC, CSV) into one .vesk file."""

from __future__ import annotations

import os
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
"""


def cmd_compress(args) -> int:
    import veskcompress.io as vio

    inputs, output = list(args.inputs), args.output
    if not output.lower().endswith(".vesk"):
        hint = (
            f" (the last name is the output; did you mean {output}.vesk?)"
            if not _formats.has_suffix(output, _formats.OUTPUT_SUFFIXES + _formats.CSV_SUFFIXES)
            else ""
        )
        raise CliError(f"output must end in .vesk: {output}{hint}")
    for p in inputs:
        check_input(p)
        _formats.input_kind(p)
        if os.path.abspath(p) == os.path.abspath(output):
            raise CliError(f"input and output are the same file: {p}")
    check_output(output, args.force)

    # Schemas that the files state up front are compared before any row is read.
    if not args.union:
        known = [(p, s) for p, s in ((p, _formats.read_input_schema(p)) for p in inputs) if s is not None]
        if known:
            _formats.check_same_columns(known)

    sizes = [os.path.getsize(p) for p in inputs]
    total = sum(sizes) or 1
    # Reading and compressing take about as long as each other: half of the bar each.
    bar = Progress(1000, show_progress(args), percent=True)
    start = time.perf_counter()
    try:
        tables = []
        done_before = 0
        for p, size in zip(inputs, sizes):

            def step(fraction: float, label: str, base=done_before, size=size) -> None:
                bar.update(int(500 * (base + fraction * size) / total), label)

            like = tables[0].schema if tables and not args.union else None
            tables.append(_formats.read_input(p, step, like))
            done_before += size
        table = _formats.combine_inputs(inputs, tables, args.union)
        del tables
        if table.num_columns == 0:
            raise CliError(f"nothing to compress: {inputs[0]} has no columns", 1)
        bar.update(
            500,
            f"compressing {rows(table.num_rows)} x {count(table.num_columns, 'column')} ({args.profile}, "
            f"{args.selection} selection)",
        )
        raw = table.nbytes
        with about(output, "cannot write"):
            # Written atomically by the file layer; --force keeps the mode of the file replaced.
            vio.write_table(
                table,
                output,
                profile=args.profile,
                strategy=None if args.strategy == "auto" else args.strategy,
                selection=args.selection,
            )
            written = os.path.getsize(output)
        bar.update(1000, "done")
    finally:
        bar.close()
    elapsed = time.perf_counter() - start
    if not args.quiet:
        files = f"{len(inputs)} file" + ("s" if len(inputs) > 1 else "")
        print(
            f"{output}: {rows(table.num_rows)}, {count(table.num_columns, 'column')}, {human(written)} in {elapsed:.1f} s"
        )
        print(
            f"  {written / total:.2f}x the size of the input ({human(total)} in {files}); "
            f"{raw / max(written, 1):.2f}x smaller than in memory ({human(raw)})"
        )
    return 0


def register(sub: Any) -> None:
    c = sub.add_parser(
        "compress",
        help="compress Parquet, Arrow IPC/Feather or CSV files into one .vesk file",
        description=para(
            "Compress one or more input files into one .vesk file. Several inputs are "
            "concatenated in the order given and must have the same columns and types "
            "(or use --union)."
        ),
        epilog="\n".join((PROFILE_HELP, SELECTION_HELP, STRATEGY_HELP, COMPRESS_EXAMPLES)),
        formatter_class=Formatter,
    )
    c.add_argument(
        "inputs", nargs="+", metavar="INPUT", help=f"input files ({_formats.INPUT_KINDS}; .csv.gz and friends too)"
    )
    c.add_argument("output", metavar="OUTPUT.vesk", help="the file to write")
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
