"""The ``vesk`` command-line tool: compress tables into .vesk files, read them back, look inside.

    vesk compress INPUT [INPUT ...] OUTPUT.vesk [--format F] [--profile P] [--strategy S] [--union]
    vesk decompress INPUT.vesk OUTPUT [--format F] [--columns a,b] [--where EXPR]
    vesk inspect FILE.vesk [--blocks] [--chart OUT.png]
    vesk schema FILE.vesk
    vesk table history|compact|vacuum|restore ROOT
    vesk completion bash|zsh

One module per subcommand (compress, decompress, inspect, schema, table, completion); they share the
modules that start with "_" and the --where language (where). Every failure ends in one line on
stderr ("vesk: error: ...") naming the file it concerns, and a non-zero exit code (2 for a usage
error, 1 for a failure while working); an output file is written under a temporary name in its
directory and renamed into place only when it is complete.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Sequence

from veskcompress.cli._args import ArgumentParser, Formatter
from veskcompress.cli._errors import PROG, CliError, one_line, report

__all__ = ["main", "build_parser", "CliError"]

MAIN_DESCRIPTION = """\
Compress Arrow tables (Parquet, Arrow IPC file or stream, CSV, JSON) into .vesk files and read
them back, from and to files or pipes (- is standard input or output).

A .vesk file holds one table: every column is cut into blocks of up to 65,536 rows, each block
stored by the codec that suits its values, and a footer at the end records every block's place
and its minimum and maximum. Readers use the footer to read only the columns they need and to
skip blocks that cannot match a filter.
"""

MAIN_EPILOG = """\
examples:
  vesk compress lineitem.parquet lineitem.vesk --profile archive
  vesk inspect lineitem.vesk
  vesk decompress lineitem.vesk 1998.parquet --where "l_shipdate >= 1998-01-01"
  vesk decompress lineitem.vesk - --format csv --columns l_orderkey,l_quantity | head

run "vesk COMMAND --help" for a command's options, profiles, strategies and the --where syntax.
exit codes: 0 done, 1 the work failed (a damaged file, a full disk), 2 the command was wrong.
"""


# The subcommands in the order --help lists them.
_COMMANDS = ("compress", "decompress", "inspect", "schema", "table", "completion")


def build_parser() -> argparse.ArgumentParser:
    import importlib

    import veskcompress as vc

    p = ArgumentParser(prog=PROG, description=MAIN_DESCRIPTION, epilog=MAIN_EPILOG, formatter_class=Formatter)
    p.add_argument("--version", action="version", version=f"{PROG} {vc.__version__}")
    p.set_defaults(root_parser=p)  # for the completion scripts, written from the parser itself
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=ArgumentParser)
    for name in _COMMANDS:
        importlib.import_module(f"veskcompress.cli.{name}").register(sub)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        if args.command is None:
            raise CliError(
                "a command is required: compress, decompress, inspect, schema, table or completion (see vesk --help)"
            )
        return args.func(args)
    except CliError as e:
        report(str(e))
        return e.code
    except NotImplementedError as e:
        report(f"not available in this build: {one_line(e)}")
        return 1
    except KeyboardInterrupt:
        report("interrupted")
        return 130
    except BrokenPipeError:
        # The reader went away (vesk inspect ... | head): stop quietly, as other tools do.
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 141
    except SystemExit as e:  # --help and --version end here
        return e.code if isinstance(e.code, int) else 0
    except (RuntimeError, OSError, ValueError, TypeError, MemoryError) as e:
        report(one_line(e))
        return 1
    except Exception as e:  # an Arrow or other library error: still one line
        report(f"{type(e).__name__}: {one_line(e)}")
        return 1
