"""The ``vesk`` command-line tool: compress tables into .vesk files, read them back, look inside.

    vesk compress INPUT... OUTPUT.vesk [--profile P] [--strategy S]
    vesk decompress INPUT.vesk OUTPUT.(parquet|arrow|feather|csv) [--columns a,b] [--where EXPR]
    vesk inspect FILE.vesk
    vesk schema FILE.vesk
    vesk table history|compact|vacuum ROOT   (see cli_tables)

Every failure ends in one line on stderr ("vesk: error: ...") and a non-zero exit code; an
output file is written under a temporary name in its directory and renamed into place only
when it is complete.
"""

from __future__ import annotations

import argparse
import os
import re
import stat
import struct
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable, Sequence

PROG = "vesk"
STRATEGIES = ("auto", "rle", "delta", "dict", "bitslab", "lz4")
PROFILES = ("speed", "balanced", "archive", "brotli")

# Extension -> reader kind. Compressed CSV (".csv.gz" ...) is decompressed by pyarrow itself.
_CSV_SUFFIXES = (".csv", ".csv.gz", ".csv.bz2", ".csv.zst", ".csv.lz4", ".tsv", ".tsv.gz")
_IPC_SUFFIXES = (".arrow", ".feather", ".ipc")
_PARQUET_SUFFIXES = (".parquet", ".pq")
_OUTPUT_SUFFIXES = (".parquet", ".pq", ".arrow", ".feather", ".ipc", ".csv")


class CliError(Exception):
    """A failure reported to the user as one line; never shown with a traceback."""


# ---------------------------------------------------------------------------------------------
# Predicate expressions: name OP int, name between A and B, and/or, parentheses.
# ---------------------------------------------------------------------------------------------

_I128_MIN, _I128_MAX = -(2**127), 2**127 - 1
_TOKEN = re.compile(
    r"\s*(?:(?P<num>[+-]?\d[\d_]*)|(?P<op>>=|<=|==|>|<)|(?P<paren>[()])"
    r"|(?P<name>[A-Za-z_][A-Za-z0-9_.]*)|(?P<quoted>\"(?:[^\"\\]|\\.)*\"|`[^`]*`))"
)
_KEYWORDS = ("and", "or", "between")


@dataclass(frozen=True)
class Compare:
    column: str
    op: str  # one of > >= < <= ==
    value: int


@dataclass(frozen=True)
class Between:
    column: str
    lo: int
    hi: int


@dataclass(frozen=True)
class BoolOp:
    op: str  # "and" | "or"
    left: object
    right: object


def _tokenize(text: str) -> list[tuple[str, str]]:
    tokens: list[tuple[str, str]] = []
    pos = 0
    text = text.rstrip()
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if m is None or m.end() == pos:
            bad = text[pos:].lstrip()[:20]
            raise CliError(f"--where: unexpected text at '{bad}'")
        kind = m.lastgroup
        value = m.group(kind)
        if kind == "name" and value.lower() in _KEYWORDS:
            kind, value = "kw", value.lower()
        elif kind == "quoted":
            kind = "name"
            value = value[1:-1] if value[0] == "`" else re.sub(r"\\(.)", r"\1", value[1:-1])
        tokens.append((kind, value))
        pos = m.end()
    return tokens


class _Parser:
    """Recursive descent: or binds looser than and; parentheses group."""

    def __init__(self, text: str):
        self.text = text
        self.tokens = _tokenize(text)
        self.i = 0

    def _peek(self):
        return self.tokens[self.i] if self.i < len(self.tokens) else ("end", "")

    def _take(self, kind: str, value: str | None = None, what: str = "") -> str:
        tok = self._peek()
        if tok[0] != kind or (value is not None and tok[1] != value):
            found = "end of expression" if tok[0] == "end" else f"'{tok[1]}'"
            raise CliError(f"--where: expected {what}, found {found}")
        self.i += 1
        return tok[1]

    def parse(self):
        if not self.tokens:
            raise CliError("--where: empty expression")
        node = self._or()
        if self._peek()[0] != "end":
            raise CliError(f"--where: unexpected '{self._peek()[1]}'")
        return node

    def _or(self):
        node = self._and()
        while self._peek() == ("kw", "or"):
            self.i += 1
            node = BoolOp("or", node, self._and())
        return node

    def _and(self):
        node = self._atom()
        while self._peek() == ("kw", "and"):
            self.i += 1
            node = BoolOp("and", node, self._atom())
        return node

    def _int(self) -> int:
        text = self._take("num", what="an integer")
        if "_" in text.lstrip("+-")[:1] or text.endswith("_") or "__" in text:
            raise CliError(f"--where: bad integer '{text}'")
        value = int(text.replace("_", ""))
        if not _I128_MIN <= value <= _I128_MAX:
            raise CliError(f"--where: integer out of range: {text}")
        return value

    def _atom(self):
        if self._peek() == ("paren", "("):
            self.i += 1
            node = self._or()
            self._take("paren", ")", "')'")
            return node
        name = self._take("name", what="a column name")
        tok = self._peek()
        if tok == ("kw", "between"):
            self.i += 1
            lo = self._int()
            self._take("kw", "and", "'and'")
            hi = self._int()
            return Between(name, lo, hi)
        if tok[0] == "op":
            self.i += 1
            nxt = self._peek()
            if nxt[0] != "num":
                found = "end of expression" if nxt[0] == "end" else f"'{nxt[1]}'"
                raise CliError(f"--where: expected an integer after '{tok[1]}', found {found}")
            return Compare(name, tok[1], self._int())
        found = "end of expression" if tok[0] == "end" else f"'{tok[1]}'"
        raise CliError(f"--where: expected a comparison (> >= < <= ==) or 'between' after '{name}', found {found}")


def parse_where(text: str):
    """Parses a --where expression into a small tree of Compare, Between and BoolOp nodes."""
    return _Parser(text).parse()


def to_predicate(node, vc=None):
    """Builds the module's Predicate for a parsed expression."""
    if vc is None:
        import veskcompress as vc
    if isinstance(node, Compare):
        c = vc.col(node.column)
        v = node.value
        # The module adjusts >= and <= by one; at the 128-bit edges that step leaves the range,
        # and the bound is then as loose as it can be (every value satisfies it).
        if node.op == ">=" and v == _I128_MIN:
            return c > _I128_MIN  # GreaterThan(min) is the loosest lower bound available
        if node.op == "<=" and v == _I128_MAX:
            return c < _I128_MAX
        return {">": c.__gt__, ">=": c.__ge__, "<": c.__lt__, "<=": c.__le__, "==": c.__eq__}[node.op](v)
    if isinstance(node, Between):
        return vc.col(node.column).between(node.lo, node.hi)
    left, right = to_predicate(node.left, vc), to_predicate(node.right, vc)
    return (left & right) if node.op == "and" else (left | right)


def columns_of(node) -> list[str]:
    out: list[str] = []

    def walk(n):
        if isinstance(n, BoolOp):
            walk(n.left)
            walk(n.right)
        elif n.column not in out:
            out.append(n.column)

    walk(node)
    return out


def _comparable(column, name: str):
    """The column as numbers that compare like the integers of an expression."""
    import pyarrow as pa
    import pyarrow.compute as pc

    t = column.type
    if pa.types.is_integer(t) or pa.types.is_floating(t):
        return column
    if pa.types.is_boolean(t):
        return pc.cast(column, pa.int8())
    if pa.types.is_timestamp(t) or pa.types.is_date(t) or pa.types.is_time(t) or pa.types.is_duration(t):
        # Timestamps compare by their stored count of units since the epoch, as in the footer.
        width = pa.int32() if t in (pa.date32(), pa.time32("s"), pa.time32("ms")) else pa.int64()
        return column.cast(width)
    raise CliError(f"--where: column '{name}' has type {t}; only numeric, Boolean and temporal columns can be compared")


def row_mask(node, table):
    """Evaluates the expression row by row over a table (exact, unlike block skipping)."""
    import pyarrow.compute as pc

    if isinstance(node, BoolOp):
        left, right = row_mask(node.left, table), row_mask(node.right, table)
        return pc.and_kleene(left, right) if node.op == "and" else pc.or_kleene(left, right)
    if node.column not in table.column_names:
        raise CliError(f"--where: no column named '{node.column}'")
    col = _comparable(table.column(node.column), node.column)
    if isinstance(node, Between):
        return pc.and_(pc.greater_equal(col, node.lo), pc.less_equal(col, node.hi))
    fn = {">": pc.greater, ">=": pc.greater_equal, "<": pc.less, "<=": pc.less_equal, "==": pc.equal}[node.op]
    return fn(col, node.value)


def _pushable(node, schema):
    """The part of the expression the reader's block test may use without losing a row, or None.

    The reader tests every block of every column against the whole predicate, each block by its
    own bounds read through its type. An expression over one numeric, Boolean or temporal column
    never excludes the blocks of that column that hold a matching row, and an `or` of such parts
    keeps that property. An `and` across columns does not (no single block need pass both
    sides), so only one of its sides is handed on: it matches more, and rows are filtered
    exactly afterwards anyway.
    """
    import pyarrow as pa

    def numeric(name: str) -> bool:
        if name not in schema.names:
            return False
        t = schema.field(name).type
        return pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_boolean(t) or pa.types.is_temporal(t)

    def walk(n):
        names = columns_of(n)
        if len(names) == 1:
            return n if numeric(names[0]) else None
        left, right = walk(n.left), walk(n.right)
        if n.op == "or":
            return BoolOp("or", left, right) if left is not None and right is not None else None
        return left if left is not None else right

    return walk(node)


# ---------------------------------------------------------------------------------------------
# Progress bar and atomic output
# ---------------------------------------------------------------------------------------------


class Progress:
    """A one-line bar on stderr; silent unless enabled."""

    def __init__(self, total: int, enabled: bool, width: int = 30):
        self.total, self.enabled, self.width = max(total, 1), enabled, width
        self.start = time.monotonic()
        self._last_len = 0

    def update(self, done: int, label: str) -> None:
        if not self.enabled:
            return
        filled = int(self.width * min(done, self.total) / self.total)
        bar = "#" * filled + "-" * (self.width - filled)
        line = f"[{bar}] {done}/{self.total} {label}"[:100]
        pad = " " * max(0, self._last_len - len(line))
        sys.stderr.write("\r" + line + pad)
        sys.stderr.flush()
        self._last_len = len(line)

    def close(self) -> None:
        if self.enabled and self._last_len:
            sys.stderr.write("\r" + " " * self._last_len + "\r")
            sys.stderr.flush()
            self._last_len = 0


def check_output(path: str, force: bool) -> None:
    """Refuses an output path up front, before any slow work."""
    if os.path.isdir(path):
        raise CliError(f"output is a directory: {path}")
    if os.path.exists(path) and not force:
        raise CliError(f"output file exists: {path} (use --force to overwrite)")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CliError(f"output directory does not exist: {directory}")


def write_atomically(path: str, writer: Callable[[str], None], force: bool) -> None:
    """Runs writer(tmp) on a temporary file beside path, then renames it into place."""
    if os.path.isdir(path):
        raise CliError(f"output is a directory: {path}")
    if os.path.exists(path) and not force:
        raise CliError(f"output file exists: {path} (use --force to overwrite)")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CliError(f"output directory does not exist: {directory}")
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    os.close(fd)
    try:
        writer(tmp)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _has_suffix(path: str, suffixes: Sequence[str]) -> bool:
    return path.lower().endswith(tuple(suffixes))


# ---------------------------------------------------------------------------------------------
# Table input and output through pyarrow
# ---------------------------------------------------------------------------------------------


def read_table(path: str):
    import pyarrow as pa

    if not os.path.exists(path):
        raise CliError(f"no such file: {path}")
    if os.path.isdir(path):
        raise CliError(f"input is a directory: {path}")
    if not stat.S_ISREG(os.stat(path).st_mode):
        # A FIFO or a device would block the reader or never end.
        raise CliError(f"input is not a regular file: {path}")
    if _has_suffix(path, _PARQUET_SUFFIXES):
        import pyarrow.parquet as pq

        return pq.read_table(path)
    if _has_suffix(path, _IPC_SUFFIXES):
        import pyarrow.feather as feather

        try:
            return feather.read_table(path)
        except pa.ArrowInvalid:
            # An IPC stream (not file) under one of these names.
            with pa.OSFile(path) as f:
                return pa.ipc.open_stream(f).read_all()
    if _has_suffix(path, _CSV_SUFFIXES):
        import pyarrow.csv as csv

        delimiter = "\t" if ".tsv" in path.lower() else ","
        return csv.read_csv(path, parse_options=csv.ParseOptions(delimiter=delimiter))
    if path.lower().endswith(".vesk"):
        raise CliError(f"input is already a .vesk file: {path}")
    raise CliError(f"unknown input format: {path} (use .parquet, .arrow, .feather or .csv)")


def write_table(table, path: str, named: str | None = None) -> None:
    """Writes table to path in the format that the name `named` (default: path) asks for."""
    lower = (named or path).lower()
    if lower.endswith((".parquet", ".pq")):
        import pyarrow.parquet as pq

        pq.write_table(table, path, compression="zstd")
    elif lower.endswith((".arrow", ".feather", ".ipc")):
        import pyarrow.feather as feather

        feather.write_feather(table, path, compression="uncompressed" if lower.endswith(".ipc") else "lz4")
    elif lower.endswith(".csv"):
        import pyarrow.csv as csv

        csv.write_csv(table, path)
    else:  # checked before any work starts
        raise CliError(f"unknown output format: {path}")


# ---------------------------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------------------------


def _human(n: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return str(n)


def cmd_compress(args) -> int:
    import pyarrow as pa

    import veskcompress as vc

    if len(args.files) < 2:
        raise CliError("compress needs at least one input and an OUTPUT.vesk")
    *inputs, output = args.files
    if not output.lower().endswith(".vesk"):
        raise CliError(f"output must end in .vesk: {output}")
    for p in inputs:
        if os.path.abspath(p) == os.path.abspath(output):
            raise CliError(f"input and output are the same file: {p}")
    check_output(output, args.force)

    show = args.progress or (sys.stderr.isatty() and not args.quiet)
    bar = Progress(len(inputs) + 1, show)
    try:
        tables = []
        for i, p in enumerate(inputs):
            bar.update(i, f"reading {os.path.basename(p)}")
            try:
                tables.append(read_table(p))
            except (pa.ArrowException, OSError, ValueError) as e:
                raise CliError(f"cannot read {p}: {_one_line(e)}") from None
        if len(tables) == 1:
            table = tables[0]
        else:
            try:
                table = pa.concat_tables(tables, promote_options="permissive")
            except (pa.ArrowException, ValueError) as e:
                raise CliError(f"inputs do not share a schema: {_one_line(e)}") from None
        bar.update(len(inputs), f"compressing {table.num_rows} rows")
        start = time.perf_counter()
        buf = vc.compress(table, strategy=args.strategy, profile=args.profile)
        elapsed = time.perf_counter() - start
        write_atomically(output, lambda tmp: vc.write_vesk(buf, tmp), args.force)
        bar.update(len(inputs) + 1, "done")
    finally:
        bar.close()
    if not args.quiet:
        raw = table.nbytes
        ratio = raw / len(buf) if len(buf) else float("inf")
        print(
            f"{output}: {table.num_rows} rows, {table.num_columns} columns, "
            f"{_human(raw)} in memory -> {_human(len(buf))} ({ratio:.2f}x) in {elapsed:.2f} s"
        )
    return 0


def _check_vesk_input(path: str) -> None:
    if not os.path.exists(path):
        raise CliError(f"no such file: {path}")
    if os.path.isdir(path):
        raise CliError(f"input is a directory: {path}")
    if not stat.S_ISREG(os.stat(path).st_mode):
        # A FIFO or a device would block the reader or never end.
        raise CliError(f"input is not a regular file: {path}")


def cmd_decompress(args) -> int:
    import pyarrow as pa

    import veskcompress as vc

    _check_vesk_input(args.input)
    if not _has_suffix(args.output, _OUTPUT_SUFFIXES):
        raise CliError(f"unknown output format: {args.output} (use .parquet, .arrow, .feather or .csv)")
    if os.path.abspath(args.input) == os.path.abspath(args.output):
        raise CliError(f"input and output are the same file: {args.input}")
    check_output(args.output, args.force)

    columns = None
    if args.columns is not None:
        columns = list(dict.fromkeys(c.strip() for c in args.columns.split(",") if c.strip()))
        if not columns:
            raise CliError("--columns: no column names given")
    where = parse_where(args.where) if args.where is not None else None

    schema = vc.read_vesk_schema(args.input)
    if columns is not None:
        missing = [c for c in columns if c not in schema.names]
        if missing:
            raise CliError(f"--columns: no column named '{missing[0]}' (have: {', '.join(schema.names)})")
    if where is not None:
        for c in columns_of(where):
            if c not in schema.names:
                raise CliError(f"--where: no column named '{c}'")

    wanted = columns if columns is not None else list(schema.names)
    if where is None:
        table = vc.decompress_file(args.input, None, columns)
    else:
        needed = wanted + [c for c in columns_of(where) if c not in wanted]
        skipped = False
        pushed = _pushable(where, schema)
        if pushed is not None and columns is None:
            # The reader's block test runs only on whole-file reads: decode nothing when no block can match.
            table = vc.decompress_file(args.input, to_predicate(pushed, vc))
            skipped = table.num_rows == 0 and table.schema.names != list(schema.names)
        else:
            table = vc.decompress_file(args.input, None, needed if columns is not None else None)
        if skipped:
            table = schema.empty_table()
        table = table.filter(row_mask(where, table)).select(wanted)
    if table.num_rows == 0 and table.schema.names != wanted:
        # An empty container reads back as a placeholder column; keep the file's own columns.
        table = pa.schema([schema.field(c) for c in wanted]).empty_table()
    if columns is not None:
        table = table.select(columns)
    write_atomically(args.output, lambda tmp: write_table(table, tmp, args.output), args.force)
    if not args.quiet:
        print(f"{args.output}: {table.num_rows} rows, {table.num_columns} columns")
    return 0


def _read_footer_tail(path: str) -> tuple[bytes, int, int]:
    """The footer bytes (not the blocks), the file size and the footer's start offset."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        if size >= 16:
            f.seek(size - 16)
            _, _, footer_len, magic = struct.unpack("<IIII", f.read(16))
            if magic == 0x56534B32 and 16 <= footer_len <= size:
                f.seek(size - footer_len)
                return f.read(footer_len), size, size - footer_len
            # A broken trailer: hand over just the trailer so the footer parser names the fault.
            f.seek(size - 16)
            return f.read(16), size, size
        return f.read(), size, size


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


def _bound(v: int) -> str:
    return "*" if v == 2**128 - 1 else str(v)


def cmd_inspect(args) -> int:
    import veskcompress as vc

    _check_vesk_input(args.input)
    footer, size, footer_start = _read_footer_tail(args.input)
    info = vc.inspect(footer)
    blocks = info.blocks
    starts = sorted({b.offset for b in blocks})
    rows = []
    for i, b in enumerate(blocks):
        later = [o for o in starts if o > b.offset]
        end = later[0] if later else footer_start
        rows.append((str(i), b.strategy, str(b.offset), str(max(0, end - b.offset)), str(b.z_min), _bound(b.z_max)))
    schema = vc.read_vesk_schema(args.input)

    print(f"file: {args.input}")
    print(f"size: {size} bytes, {len(blocks)} blocks, footer {size - footer_start} bytes")
    if rows:
        head = ("block", "strategy", "offset", "bytes", "min", "max")
        widths = [max(len(h), *(len(r[k]) for r in rows)) for k, h in enumerate(head)]
        fmt = "  ".join(f"{{:<{w}}}" if k < 2 else f"{{:>{w}}}" for k, w in enumerate(widths))
        print()
        print(fmt.format(*head))
        for r in rows:
            print(fmt.format(*r))
        print("(min and max are the stored bounds: raw bit patterns; * marks a block without bounds)")
    print()
    print(f"columns ({len(schema)}):")
    for line in _schema_tree(schema):
        print(line)
    return 0


def cmd_schema(args) -> int:
    import veskcompress as vc

    _check_vesk_input(args.input)
    schema = vc.read_vesk_schema(args.input)
    for line in _schema_tree(schema):
        print(line[2:])
    return 0


# ---------------------------------------------------------------------------------------------
# Entry point
# ---------------------------------------------------------------------------------------------


class _ArgumentParser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, not the usage block
        raise CliError(message)


def build_parser() -> argparse.ArgumentParser:
    import veskcompress as vc

    p = _ArgumentParser(prog=PROG, description="Compress Arrow tables into .vesk files and read them back.")
    p.add_argument("--version", action="version", version=f"{PROG} {vc.__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_ArgumentParser)

    c = sub.add_parser("compress", help="compress Parquet, Arrow IPC/Feather or CSV files into one .vesk file")
    c.add_argument("files", nargs="+", metavar="INPUT... OUTPUT.vesk")
    c.add_argument("--profile", choices=PROFILES, default="speed", help="write profile (default: speed)")
    c.add_argument("--strategy", choices=STRATEGIES, default="auto", help="block strategy (default: auto)")
    c.add_argument("--progress", action="store_true", help="show progress even when stderr is not a terminal")
    c.add_argument("-f", "--force", action="store_true", help="overwrite an existing output file")
    c.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    c.set_defaults(func=cmd_compress)

    d = sub.add_parser("decompress", help="write a .vesk file as Parquet, Arrow IPC/Feather or CSV")
    d.add_argument("input", metavar="INPUT.vesk")
    d.add_argument("output", metavar="OUTPUT")
    d.add_argument("--columns", metavar="a,b", help="only these columns (comma separated)")
    d.add_argument("--where", metavar="EXPR", help='row filter, e.g. "id > 5 and (x between 1 and 9 or y == 0)"')
    d.add_argument("-f", "--force", action="store_true", help="overwrite an existing output file")
    d.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    d.set_defaults(func=cmd_decompress)

    i = sub.add_parser("inspect", help="list the blocks and columns of a .vesk file")
    i.add_argument("input", metavar="FILE.vesk")
    i.set_defaults(func=cmd_inspect)

    s = sub.add_parser("schema", help="print the column tree of a .vesk file")
    s.add_argument("input", metavar="FILE.vesk")
    s.set_defaults(func=cmd_schema)

    from veskcompress import cli_tables

    cli_tables.register(sub, _ArgumentParser)
    return p


def _one_line(e: BaseException) -> str:
    text = str(e).strip() or type(e).__name__
    return " ".join(text.split())


def main(argv: Sequence[str] | None = None) -> int:
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        if args.command is None:
            raise CliError("a command is required: compress, decompress, inspect, schema or table (see vesk --help)")
        return args.func(args)
    except CliError as e:
        _report(str(e))
        return 2
    except NotImplementedError as e:
        _report(f"not available in this build: {_one_line(e)}")
        return 1
    except KeyboardInterrupt:
        _report("interrupted")
        return 130
    except SystemExit as e:  # --help and --version end here
        return e.code if isinstance(e.code, int) else 0
    except (RuntimeError, OSError, ValueError, TypeError, MemoryError) as e:
        _report(_one_line(e))
        return 1
    except Exception as e:  # an Arrow or other library error: still one line
        _report(f"{type(e).__name__}: {_one_line(e)}")
        return 1


def _report(message: str) -> None:
    try:
        sys.stderr.write(f"{PROG}: error: {message}\n")
        sys.stderr.flush()
    except Exception:
        pass


if __name__ == "__main__":
    sys.exit(main())
