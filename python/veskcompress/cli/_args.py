"""The argument parser every subcommand is built with: errors as one line, help as written."""

from __future__ import annotations

import argparse
import textwrap

from veskcompress.cli._errors import CliError

STRATEGIES = ("auto", "rle", "delta", "dict", "bitslab", "lz4")
PROFILES = ("speed", "balanced", "archive", "brotli")
DEFAULT_PROFILE = "balanced"
SELECTIONS = ("searched", "specified")


def para(text: str) -> str:
    """A paragraph wrapped to the help's width (the raw formatter keeps line breaks as written)."""
    return textwrap.fill(text, 96)


class ArgumentParser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, not the usage block
        raise CliError(message)


class Formatter(argparse.RawDescriptionHelpFormatter):
    def __init__(self, prog: str):
        super().__init__(prog, max_help_position=28, width=100)


def add_output_flags(p: argparse.ArgumentParser) -> None:
    """--progress, --force and --quiet, as every command that writes a file takes them."""
    p.add_argument("--progress", action="store_true", help="show progress even when stderr is not a terminal")
    p.add_argument("-f", "--force", action="store_true", help="overwrite an existing output file")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
