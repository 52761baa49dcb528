"""The ``--where`` language of the ``vesk`` tool.

SQL-like row conditions, typed against a file's schema (read from the footer) and turned into
one ``pyarrow.compute`` expression before any data is read:

    l_shipdate > 1998-09-01 and l_returnflag = 'R'
    o_totalprice between 1000 and 2500.50 or not (o_orderstatus in ('F', 'O'))
    comment is not null and is_late

Literals mean the value written: integer, decimal and float columns compare exactly
(``qty > 2.5`` keeps 3 and up; ``f > 3.5e38`` on a float32 column keeps its infinities), dates
and timestamps take ISO text (``2024-03-01``, ``2024-03-01T12:30:00.25+01:00``), strings are
single-quoted. A comparison with a null row is null (the row is dropped), also under ``not``.

Arrow evaluates and/or chains recursively (it flattens nested chains of one operator into one
chain), and a chain of some thousands of terms overflows the stack of the process. So ``in``
is one ``is_in``, ``x = a or x = b ...`` (and ``x != a and x != b ...``) become one as well, and
what is still too deep is refused before anything is read.
"""

from __future__ import annotations

import datetime as _dt
import functools
import math
import operator
import re
import struct
import sys
from dataclasses import dataclass
from decimal import Decimal, InvalidOperation
from fractions import Fraction
from typing import Any

__all__ = ["WhereError", "Where", "parse", "compile_where", "Assignment", "compile_set"]


class WhereError(ValueError):
    """A --where expression that cannot be parsed or does not fit the file's schema."""


# --- Tokens ------------------------------------------------------------------------------------

_DATE = r"\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)?(?:Z|[+-]\d{2}(?::?\d{2})?)?"
_TIME = r"\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?"
_NUMBER = r"[+-]?(?:\d[\d_]*(?:\.[\d_]*)?|\.\d[\d_]*)(?:[eE][+-]?\d+)?"
_TOKEN = re.compile(
    rf"\s*(?:(?P<date>{_DATE})(?![\w:.])|(?P<time>{_TIME})(?![\w:.])|(?P<num>{_NUMBER})(?![\w.])"
    r"|(?P<special>[+-](?:inf|infinity|nan))(?!\w)"
    r"|(?P<op>==|!=|<>|>=|<=|=|>|<)|(?P<punct>[(),])"
    r"|(?P<word>[A-Za-z_][A-Za-z0-9_.]*)"
    r"|(?P<name>\"(?:[^\"\\]|\\.)*\"|`[^`]*`)"
    r"|(?P<str>'(?:[^'\\]|\\.|'')*'))",
    re.IGNORECASE,
)
_KEYWORDS = {"and", "or", "not", "between", "in", "is"}
_LITERAL_WORDS = {"true", "false", "null", "inf", "infinity", "nan"}
_OPS = {"=": "=", "==": "=", "!=": "!=", "<>": "!=", "<": "<", "<=": "<=", ">": ">", ">=": ">="}
_FLIPPED = {"=": "=", "!=": "!=", "<": ">", "<=": ">=", ">": "<", ">=": "<="}


@dataclass(frozen=True)
class Token:
    kind: str  # date time num special op punct word name str kw end
    text: str
    pos: int


def _unquote_string(raw: str) -> str:
    body = raw[1:-1]
    return re.sub(r"''|\\(.)", lambda m: "'" if m.group(0) == "''" else m.group(1), body)


def _tokenize(text: str) -> list[Token]:
    tokens: list[Token] = []
    pos, end = 0, len(text.rstrip())
    while pos < end:
        m = _TOKEN.match(text, pos)
        if m is None or m.end() == pos:
            start = len(text) - len(text[pos:].lstrip())
            bad = text[start : start + 20]
            if bad.startswith("'"):
                raise WhereError(f"unterminated string starting at {bad!r}")
            raise WhereError(f"unexpected text at '{bad}'")
        kind = m.lastgroup
        value = m.group(kind)
        at = m.start(kind)
        if kind == "word" and value.lower() in _KEYWORDS:
            kind, value = "kw", value.lower()
        elif kind == "name":
            value = value[1:-1] if value[0] == "`" else re.sub(r"\\(.)", r"\1", value[1:-1])
            if not value:
                raise WhereError("empty column name")
        elif kind == "str":
            value = _unquote_string(value)
        elif kind == "num":
            digits = value.lstrip("+-")
            if digits.startswith("_") or digits.endswith("_") or "__" in digits or "_." in digits or "._" in digits:
                raise WhereError(f"bad number '{value}'")
            value = value.replace("_", "")
        tokens.append(Token(kind, value, at))
        pos = m.end()
    return tokens


# --- Syntax tree -------------------------------------------------------------------------------


@dataclass(frozen=True)
class Name:
    """A column reference: a top-level column, or a dotted path into struct columns."""

    text: str


@dataclass(frozen=True)
class Literal:
    kind: str  # int dec special str date time bool null
    text: str


@dataclass(frozen=True)
class Compare:
    left: Any  # Name or Literal; at least one side is a Name
    op: str  # = != < <= > >=
    right: Any


@dataclass(frozen=True)
class Between:
    column: Name
    lo: Literal
    hi: Literal
    negated: bool = False


@dataclass(frozen=True)
class In:
    column: Name
    values: tuple
    negated: bool = False


@dataclass(frozen=True)
class IsNull:
    column: Name
    negated: bool = False


@dataclass(frozen=True)
class Truth:
    """A Boolean column on its own: rows where it is true."""

    column: Name


@dataclass(frozen=True)
class Not:
    operand: Any


@dataclass(frozen=True)
class BoolOp:
    op: str  # and | or
    operands: tuple  # two or more; a chain of one operator is one node


# Parentheses and 'not' nest at most this deep (the parser recurses per level).
MAX_NESTING = 100
# Terms Arrow meets along one path of and/or chains (see the module's docstring). A chain of
# about 8,000 overflows an 8 MiB stack; this leaves room for threads with smaller stacks.
MAX_TERMS = 2000


class _Parser:
    """Recursive descent; or binds looser than and, and than not; parentheses group."""

    def __init__(self, text: str):
        self.tokens = _tokenize(text)
        self.i = 0
        self.depth = 0

    def peek(self) -> Token:
        return self.tokens[self.i] if self.i < len(self.tokens) else Token("end", "", -1)

    def is_kw(self, word: str) -> bool:
        t = self.peek()
        return t.kind == "kw" and t.text == word

    @staticmethod
    def shown(t: Token) -> str:
        return "end of expression" if t.kind == "end" else f"'{t.text}'"

    def expect_kw(self, word: str) -> None:
        if not self.is_kw(word):
            raise WhereError(f"expected '{word}', found {self.shown(self.peek())}")
        self.i += 1

    def expect_punct(self, ch: str) -> None:
        t = self.peek()
        if t.kind != "punct" or t.text != ch:
            raise WhereError(f"expected '{ch}', found {self.shown(t)}")
        self.i += 1

    def parse(self):
        if not self.tokens:
            raise WhereError("empty expression")
        node = self.or_expr()
        if self.peek().kind != "end":
            raise WhereError(f"unexpected {self.shown(self.peek())}")
        return node

    def chain(self, op: str, operand):
        nodes = [operand()]
        while self.is_kw(op):
            self.i += 1
            nodes.append(operand())
        if len(nodes) == 1:
            return nodes[0]
        flat: list = []
        for n in nodes:  # (a or b) or c is one chain too
            flat.extend(n.operands if isinstance(n, BoolOp) and n.op == op else (n,))
        return BoolOp(op, tuple(flat))

    def or_expr(self):
        return self.chain("or", self.and_expr)

    def and_expr(self):
        return self.chain("and", self.not_expr)

    def nest(self) -> None:
        self.depth += 1
        if self.depth > MAX_NESTING:
            raise WhereError(f"expression nested too deeply (more than {MAX_NESTING} parentheses or 'not')")

    def not_expr(self):
        if self.is_kw("not"):
            self.i += 1
            self.nest()
            node = Not(self.not_expr())
            self.depth -= 1
            return node
        t = self.peek()
        if t.kind == "punct" and t.text == "(":
            self.i += 1
            self.nest()
            node = self.or_expr()
            self.expect_punct(")")
            self.depth -= 1
            return node
        return self.predicate()

    def operand(self, what: str = "a column name or a value"):
        t = self.peek()
        if t.kind == "word":
            self.i += 1
            low = t.text.lower()
            if low in _LITERAL_WORDS:
                if low in ("true", "false"):
                    return Literal("bool", low)
                if low == "null":
                    return Literal("null", low)
                return Literal("special", low)
            return Name(t.text)
        if t.kind == "name":
            self.i += 1
            return Name(t.text)
        if t.kind in ("num", "special", "str", "date", "time"):
            self.i += 1
            if t.kind == "num":
                is_int = re.fullmatch(r"[+-]?\d+", t.text) is not None
                return Literal("int" if is_int else "dec", t.text)
            return Literal(t.kind, t.text.lower() if t.kind == "special" else t.text)
        raise WhereError(f"expected {what}, found {self.shown(t)}")

    def value(self) -> Literal:
        v = self.operand("a value")
        if isinstance(v, Name):
            raise WhereError(f"expected a value, found column name '{v.text}' (quote text values: '{v.text}')")
        return v

    def column(self, first) -> Name:
        if not isinstance(first, Name):
            raise WhereError(f"expected a column name, found '{first.text}'")
        return first

    def predicate(self):
        left = self.operand()
        t = self.peek()
        if t.kind == "op":
            self.i += 1
            right = self.operand("a value")
            if not isinstance(left, Name) and not isinstance(right, Name):
                raise WhereError(f"'{left.text} {t.text} {right.text}' compares two values; one side must be a column")
            if isinstance(left, Literal):  # 5 < x  ->  x > 5
                return Compare(right, _FLIPPED[_OPS[t.text]], left)
            return Compare(left, _OPS[t.text], right)
        negated = False
        if self.is_kw("not"):
            self.i += 1
            negated = True
            if not (self.is_kw("between") or self.is_kw("in")):
                raise WhereError(f"expected 'between' or 'in' after 'not', found {self.shown(self.peek())}")
        if self.is_kw("between"):
            self.i += 1
            col = self.column(left)
            lo = self.value()
            self.expect_kw("and")
            hi = self.value()
            return Between(col, lo, hi, negated)
        if self.is_kw("in"):
            self.i += 1
            col = self.column(left)
            self.expect_punct("(")
            values = [self.value()]
            while self.peek().kind == "punct" and self.peek().text == ",":
                self.i += 1
                values.append(self.value())
            self.expect_punct(")")
            return In(col, tuple(values), negated)
        if self.is_kw("is"):
            self.i += 1
            col = self.column(left)
            neg = False
            if self.is_kw("not"):
                self.i += 1
                neg = True
            nxt = self.peek()
            if not (nxt.kind == "word" and nxt.text.lower() == "null"):
                raise WhereError(f"expected 'null' after 'is{' not' if neg else ''}', found {self.shown(nxt)}")
            self.i += 1
            return IsNull(col, neg)
        if isinstance(left, Name) and (
            t.kind == "end" or t.kind == "kw" and t.text in ("and", "or") or t.kind == "punct" and t.text == ")"
        ):
            return Truth(left)
        name = left.text
        raise WhereError(
            f"expected a comparison (= != < <= > >=), 'between', 'in' or 'is null' after '{name}', "
            f"found {self.shown(t)}"
        )


def parse(text: str):
    """The syntax tree of a --where expression (nothing about types yet)."""
    return _Parser(text).parse()


# --- Literals as exact numbers -----------------------------------------------------------------

_ISO = re.compile(
    r"(?P<y>\d{4})-(?P<mo>\d{2})-(?P<d>\d{2})"
    r"(?:[T ](?P<h>\d{2}):(?P<mi>\d{2})(?::(?P<s>\d{2})(?:\.(?P<f>\d+))?)?)?"
    r"(?P<tz>Z|[+-]\d{2}(?::?\d{2})?)?$",
    re.IGNORECASE,
)
_TIME_OF_DAY = re.compile(r"(?P<h>\d{2}):(?P<mi>\d{2})(?::(?P<s>\d{2})(?:\.(?P<f>\d+))?)?$")
_EPOCH_ORDINAL = _dt.date(1970, 1, 1).toordinal()


def _seconds_of_day(m: re.Match, text: str) -> Fraction:
    h, mi = int(m.group("h") or 0), int(m.group("mi") or 0)
    s = int(m.group("s") or 0)
    if h > 23 or mi > 59 or s > 59:
        raise WhereError(f"'{text}' is not a valid time of day")
    frac = Fraction(int(m.group("f")), 10 ** len(m.group("f"))) if m.group("f") else Fraction(0)
    return Fraction(h * 3600 + mi * 60 + s) + frac


def iso_seconds(text: str) -> tuple[Fraction, bool]:
    """Seconds since 1970-01-01T00:00 UTC of an ISO date or date-time, and whether it named a zone.

    Without a zone the text is taken as UTC.
    """
    m = _ISO.match(text.strip())
    if m is None:
        raise WhereError(f"'{text}' is not an ISO date or timestamp (like 2024-03-01 or 2024-03-01T12:30:00)")
    try:
        day = _dt.date(int(m.group("y")), int(m.group("mo")), int(m.group("d")))
    except ValueError:
        raise WhereError(f"'{text}' is not a valid date") from None
    seconds = Fraction((day.toordinal() - _EPOCH_ORDINAL) * 86400) + _seconds_of_day(m, text)
    tz = m.group("tz")
    if tz and tz.upper() != "Z":
        sign = -1 if tz[0] == "-" else 1
        digits = tz[1:].replace(":", "")
        hours, minutes = int(digits[:2]), int(digits[2:] or 0)
        if hours > 23 or minutes > 59:
            raise WhereError(f"'{text}' has an invalid UTC offset")
        seconds -= sign * (hours * 3600 + minutes * 60)
    return seconds, bool(tz)


def _number(lit: Literal) -> Fraction | float:
    """An int or decimal literal as an exact fraction; inf and nan as floats."""
    if lit.kind == "special":
        return float(lit.text.replace("infinity", "inf"))
    try:
        return Fraction(Decimal(lit.text))
    except (InvalidOperation, ValueError):
        raise WhereError(f"bad number '{lit.text}'") from None


# --- Typing against the schema -----------------------------------------------------------------


def _describe(lit: Literal) -> str:
    return {
        "str": f"the text '{lit.text}'",
        "bool": f"the Boolean {lit.text}",
        "date": f"the date {lit.text}",
        "time": f"the time {lit.text}",
        "null": "null",
    }.get(lit.kind, f"the number {lit.text}")


class _Column:
    """A resolved column reference: its expression, type and display name."""

    def __init__(self, name: str, ref: Any, type_: Any, top: str):
        self.name, self.ref, self.type, self.top = name, ref, type_, top

    def wrong(self, lit: Literal, hint: str = "") -> WhereError:
        msg = f"column '{self.name}' has type {self.type}; it cannot be compared with {_describe(lit)}"
        return WhereError(msg + (f" ({hint})" if hint else ""))


def _resolve(name: Name, schema) -> _Column:
    import pyarrow as pa
    import pyarrow.compute as pc

    text = name.text
    if text in schema.names:
        if schema.names.count(text) > 1:
            raise WhereError(f"column name '{text}' is ambiguous: the file has several columns of that name")
        t = schema.field(text).type
        # A run-end-encoded column compares as its values (the file layer decodes it to filter).
        return _Column(text, pc.field(text), t.value_type if pa.types.is_run_end_encoded(t) else t, text)
    # A dotted path into struct columns.
    parts = text.split(".")
    if len(parts) > 1 and parts[0] in schema.names:
        t = schema.field(parts[0]).type
        for p in parts[1:]:
            if not pa.types.is_struct(t) or t.get_field_index(p) < 0:
                break
            t = t.field(p).type
        else:
            return _Column(text, pc.field(*parts), t, parts[0])
    shown = ", ".join(schema.names[:20]) + (", ..." if len(schema.names) > 20 else "")
    raise WhereError(f"no column named '{text}' (columns: {shown})")


class _Scaled:
    """How a column's values map to integers: ints, decimals (x 10^scale), dates, times, timestamps."""

    def __init__(self, type_):
        import pyarrow as pa

        t = type_
        self.type = t
        self.kind = "int"
        self.unit = Fraction(1)  # one stored step in the literal's unit (seconds for temporal types)
        if pa.types.is_integer(t):
            bits = t.bit_width
            self.lo, self.hi = (
                (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if pa.types.is_signed_integer(t) else (0, 2**bits - 1)
            )
            return
        if pa.types.is_decimal(t):
            self.kind = "decimal"
            self.unit = Fraction(1, 10**t.scale)
            self.lo, self.hi = -(10**t.precision - 1), 10**t.precision - 1
            return
        units = {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}
        if pa.types.is_date32(t) or pa.types.is_date64(t):
            self.kind = "date"
            self.unit = Fraction(86400) if pa.types.is_date32(t) else Fraction(1, 1000)
            self.lo, self.hi = (-(2**31), 2**31 - 1) if pa.types.is_date32(t) else (-(2**63), 2**63 - 1)
        elif pa.types.is_timestamp(t):
            self.kind = "timestamp"
            self.unit = Fraction(1, units[t.unit])
            self.lo, self.hi = -(2**63), 2**63 - 1
        elif pa.types.is_time(t):
            self.kind = "time"
            self.unit = Fraction(1, units[t.unit])
            self.lo, self.hi = 0, 86400 * units[t.unit] - 1
        elif pa.types.is_duration(t):
            self.kind = "duration"
            self.lo, self.hi = -(2**63), 2**63 - 1
        else:
            raise TypeError(t)

    def literal_steps(self, col: _Column, lit: Literal) -> Fraction | float:
        """The literal as a (possibly fractional) number of stored steps; inf and nan as floats."""
        k = self.kind
        if k in ("int", "decimal", "duration"):
            if lit.kind not in ("int", "dec", "special"):
                raise col.wrong(lit)
            v = _number(lit)
            return v if isinstance(v, float) else v / self.unit
        if k in ("date", "timestamp"):
            if lit.kind in ("date", "str"):
                seconds, _ = iso_seconds(lit.text)
                return seconds / self.unit
            raise col.wrong(lit, "write dates and timestamps as ISO text, like 2024-03-01 or 2024-03-01T12:30:00")
        if k == "time":
            if lit.kind in ("time", "str"):
                m = _TIME_OF_DAY.match(lit.text.strip())
                if m is None:
                    raise WhereError(f"'{lit.text}' is not a time of day (like 12:30 or 12:30:05.25)")
                return _seconds_of_day(m, lit.text) / self.unit
            raise col.wrong(lit, "write times of day like 12:30:05")
        raise AssertionError(k)

    def scalar(self, n: int):
        import pyarrow as pa

        t = self.type
        if self.kind == "int":
            return pa.scalar(n, t)
        if self.kind == "decimal":
            return pa.scalar(Decimal(n).scaleb(-t.scale), t)
        narrow = pa.types.is_date32(t) or (pa.types.is_time(t) and t.bit_width == 32)
        return pa.scalar(n, pa.int32() if narrow else pa.int64()).cast(t)


def _always(col: _Column, scaled: _Scaled):
    """True for every value, null for a null row: as a comparison would be."""
    return col.ref >= scaled.scalar(scaled.lo)


def _never(col: _Column, scaled: _Scaled):
    return col.ref < scaled.scalar(scaled.lo)


def _compare_scaled(col: _Column, op: str, lit: Literal):
    """An exact comparison of an integer-like column with a literal that may fall between its steps."""
    s = _Scaled(col.type)
    v = s.literal_steps(col, lit)
    if isinstance(v, float):  # inf or nan
        if math.isnan(v):
            return _always(col, s) if op == "!=" else _never(col, s)
        above = v > 0  # +inf lies above every value, -inf below
        true_ops = {"<", "<=", "!="} if above else {">", ">=", "!="}
        return _always(col, s) if op in true_ops else _never(col, s)
    whole = v.denominator == 1
    if op in ("=", "!="):
        n = int(v)
        if not whole or not s.lo <= n <= s.hi:
            return _never(col, s) if op == "=" else _always(col, s)
        return (col.ref == s.scalar(n)) if op == "=" else (col.ref != s.scalar(n))
    # x < v  <=>  x < ceil(v);  x <= v  <=>  x <= floor(v);  and so on.
    if op in ("<", ">="):
        n = math.ceil(v)
    else:
        n = math.floor(v)
    if op == "<":
        return _always(col, s) if n > s.hi else _never(col, s) if n <= s.lo else col.ref < s.scalar(n)
    if op == "<=":
        return _always(col, s) if n >= s.hi else _never(col, s) if n < s.lo else col.ref <= s.scalar(n)
    if op == ">":
        return _never(col, s) if n >= s.hi else _always(col, s) if n < s.lo else col.ref > s.scalar(n)
    return _never(col, s) if n > s.hi else _always(col, s) if n <= s.lo else col.ref >= s.scalar(n)


def _apply(op: str, ref, value):
    return {"=": ref.__eq__, "!=": ref.__ne__, "<": ref.__lt__, "<=": ref.__le__, ">": ref.__gt__, ">=": ref.__ge__}[
        op
    ](value)


def _compare(col: _Column, op: str, lit: Literal):
    import pyarrow as pa

    t = col.type
    if lit.kind == "null":
        raise WhereError(f"compare with null using '{col.name} is null' or '{col.name} is not null'")
    if (pa.types.is_integer(t) or pa.types.is_decimal(t) or pa.types.is_temporal(t)) and not pa.types.is_interval(t):
        return _compare_scaled(col, op, lit)
    if pa.types.is_floating(t):
        if lit.kind not in ("int", "dec", "special"):
            raise col.wrong(lit)
        return _compare_float(col, op, _number(lit))
    if pa.types.is_boolean(t):
        if lit.kind != "bool":
            raise col.wrong(lit, "use true or false")
        return _apply(op, col.ref, pa.scalar(lit.text == "true"))
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t):
        if lit.kind != "str":
            raise col.wrong(lit, f"quote text values: '{lit.text}'")
        # Views are compared in their plain type, as the file layer evaluates filters.
        return _apply(op, col.ref, pa.scalar(lit.text, pa.large_string() if pa.types.is_string_view(t) else t))
    if (
        pa.types.is_binary(t)
        or pa.types.is_large_binary(t)
        or pa.types.is_fixed_size_binary(t)
        or pa.types.is_binary_view(t)
    ):
        if lit.kind != "str":
            raise col.wrong(lit, f"quote values: '{lit.text}'")
        return _apply(op, col.ref, pa.scalar(lit.text.encode(), pa.binary()))
    raise WhereError(f"column '{col.name}' has type {t}; only 'is null' and 'is not null' apply to it")


def _double_bounds(v: Fraction) -> tuple[float, float]:
    """The largest double at or below `v` and the smallest at or above it (equal when `v` is one)."""
    try:
        f = float(v)  # correctly rounded
    except OverflowError:
        f = math.inf if v > 0 else -math.inf
    if math.isinf(f):
        return (sys.float_info.max, math.inf) if f > 0 else (-math.inf, -sys.float_info.max)
    exact = Fraction(f)
    if exact == v:
        return f, f
    return (f, math.nextafter(f, math.inf)) if exact < v else (math.nextafter(f, -math.inf), f)


def _compare_float(col: _Column, op: str, v: Fraction | float):
    """A float column against the literal's exact value.

    Float32 and float64 values are doubles, so no value lies strictly between a literal and the
    doubles next to it: comparing with those doubles is exact. Rounding the literal to the
    column's own type is not (``f > 3.5e38`` on float32 would miss its infinities).
    """
    import pyarrow as pa

    ref = col.ref

    def lit(x: float):
        return pa.scalar(x, pa.float64())

    never = ref < lit(-math.inf)  # false for every value, NaN included; null for a null row
    if isinstance(v, float):  # inf or nan, a double already
        return _apply(op, ref, lit(v))
    lo, hi = _double_bounds(v)
    if lo == hi:
        return _apply(op, ref, lit(lo))
    if op == "=":
        return never
    if op == "!=":
        return ~never
    if op in ("<", "<="):
        return ref <= lit(lo)
    return ref >= lit(hi)


def _exact_double_in(t, v: Fraction | float) -> float | None:
    """The value of `v` in float type `t` when it is exactly one, else None (NaN equals nothing)."""
    if isinstance(v, float):
        return None if math.isnan(v) else v
    lo, hi = _double_bounds(v)
    if lo != hi:
        return None
    if t.bit_width == 32:
        try:
            if struct.unpack("<f", struct.pack("<f", lo))[0] != lo:
                return None
        except OverflowError:
            return None
    return lo


def _in_values(col: _Column, values: tuple):
    """The literals that some value of the column equals, as one array of the column's type.

    None for a type ``is_in`` does not take: the caller compares one by one.
    """
    import pyarrow as pa

    t = col.type
    for v in values:  # the same errors as a comparison would raise
        _compare(col, "=", v)
    if (pa.types.is_integer(t) or pa.types.is_decimal(t) or pa.types.is_temporal(t)) and not pa.types.is_interval(t):
        s = _Scaled(t)
        steps = []
        for v in values:
            n = s.literal_steps(col, v)
            if not isinstance(n, float) and n.denominator == 1 and s.lo <= n <= s.hi:
                steps.append(int(n))
        return pa.array([s.scalar(n) for n in steps], t)
    if pa.types.is_float32(t) or pa.types.is_float64(t):
        exact = [_exact_double_in(t, _number(v)) for v in values]
        return pa.array([x for x in exact if x is not None], t)
    if pa.types.is_boolean(t):
        return pa.array([v.text == "true" for v in values], t)
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t):
        return pa.array([v.text for v in values], pa.large_string() if pa.types.is_string_view(t) else t)
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_binary_view(t):
        return pa.array([v.text.encode() for v in values], pa.large_binary() if pa.types.is_binary_view(t) else t)
    if pa.types.is_fixed_size_binary(t):
        return pa.array([b for b in (v.text.encode() for v in values) if len(b) == t.byte_width], t)
    return None


def _in(col: _Column, values: tuple, negated: bool):
    """``col in (values)`` as one ``is_in``; a null row is left out either way.

    Used where no negation lies above it (see `compile_where`), so false may stand for null.
    """
    arr = _in_values(col, values)
    if arr is None:
        if len(values) > MAX_TERMS:
            raise WhereError(f"column '{col.name}' has type {col.type}; 'in' takes at most {MAX_TERMS:,} values for it")
        expr = functools.reduce(operator.or_, [_compare(col, "=", v) for v in values])
        return ~expr if negated else expr
    found = col.ref.isin(arr)
    return (~found & col.ref.is_valid()) if negated else found


def _merge_lists(node):
    """Joins ``x = a or x = b`` (and ``x != a and x != b``) on one column into one ``in``."""
    if isinstance(node, Not):
        return Not(_merge_lists(node.operand))
    if not isinstance(node, BoolOp):
        return node
    negated = node.op == "and"
    out: list = []
    lists: dict[str, int] = {}
    for child in node.operands:
        child = _merge_lists(child)
        values = None
        if isinstance(child, In) and child.negated == negated:
            values = child.values
        elif isinstance(child, Compare) and isinstance(child.right, Literal) and child.op == ("!=" if negated else "="):
            values = (child.right,)
        if values is None:
            out.append(child)
            continue
        name = child.column.text if isinstance(child, In) else child.left.text
        if name in lists:
            i = lists[name]
            prev = out[i]
            out[i] = In(prev.column, prev.values + values, negated)
        else:
            lists[name] = len(out)
            out.append(In(Name(name), values, negated))
    if len(out) == 1:
        return out[0]
    return BoolOp(node.op, tuple(out))


def _terms(node) -> int:
    """How deep Arrow recurses into `node`: each and/or chain is as deep as it is long."""
    if isinstance(node, BoolOp):
        return len(node.operands) + max(_terms(c) for c in node.operands)
    if isinstance(node, Not):
        return 1 + _terms(node.operand)
    return 2


@dataclass
class Where:
    """A typed --where expression: the pyarrow.compute expression and the top-level columns it reads."""

    text: str
    expression: Any
    columns: list[str]


def compile_where(text: str, schema) -> Where:
    """Parses `text` and types it against `schema`; WhereError says what does not fit."""
    import pyarrow as pa

    tree = parse(text)
    used: list[str] = []

    def column(name: Name) -> _Column:
        c = _resolve(name, schema)
        if c.top not in used:
            used.append(c.top)
        return c

    def build(n, negated: bool = False):
        # Negation is carried down to the conditions (De Morgan holds in SQL's three-valued
        # logic), so no 'not' lies above an 'in' and its null rows may read false.
        if isinstance(n, BoolOp):
            op = n.op if not negated else ("or" if n.op == "and" else "and")
            parts = [build(c, negated) for c in n.operands]
            return functools.reduce(operator.and_ if op == "and" else operator.or_, parts)
        if isinstance(n, Not):
            return build(n.operand, not negated)
        if isinstance(n, In):
            return _in(column(n.column), n.values, n.negated != negated)
        expr = condition(n)
        return ~expr if negated else expr

    def condition(n):
        if isinstance(n, Compare):
            left = column(n.left)
            if isinstance(n.right, Name):
                try:
                    right = column(n.right)
                except WhereError as e:
                    raise WhereError(f"{e}; to compare with text, quote it: '{n.right.text}'") from None
                return _apply(n.op, left.ref, right.ref)
            return _compare(left, n.op, n.right)
        if isinstance(n, Between):
            c = column(n.column)
            expr = _compare(c, ">=", n.lo) & _compare(c, "<=", n.hi)
            return ~expr if n.negated else expr
        if isinstance(n, IsNull):
            c = column(n.column)
            return c.ref.is_valid() if n.negated else c.ref.is_null()
        if isinstance(n, Truth):
            c = column(n.column)
            if not pa.types.is_boolean(c.type):
                raise WhereError(f"column '{c.name}' has type {c.type}, not boolean: compare it with a value")
            return c.ref == pa.scalar(True)
        raise AssertionError(n)

    tree = _merge_lists(tree)
    terms = _terms(tree)
    if terms > MAX_TERMS:
        raise WhereError(
            f"expression too long: about {terms:,} and/or terms in a row, at most {MAX_TERMS:,} "
            "(write a list of values as 'x in (...)')"
        )
    expression = build(tree)
    # Whatever the rules above let through (two columns of unrelated types, say) is caught here,
    # on an empty table of the file's schema, still before any data is read.
    from veskcompress.io._files import plain_type

    try:
        pa.schema([f.with_type(plain_type(f.type)) for f in schema]).empty_table().filter(expression)
    except (pa.ArrowException, TypeError, ValueError) as e:
        message = " ".join(str(e).split())
        raise WhereError(f"cannot evaluate on this file's columns: {message}") from None
    return Where(text, expression, used)


# --- SET assignments ---------------------------------------------------------------------------

_SET_TOKEN = re.compile(
    rf"\s*(?:(?P<date>{_DATE})(?![\w:.])|(?P<num>(?:\d[\d_]*(?:\.[\d_]*)?|\.\d[\d_]*)(?:[eE][+-]?\d+)?)(?![\w.])"
    r"|(?P<op>[-+*/(),])"
    r"|(?P<word>[A-Za-z_][A-Za-z0-9_.]*)"
    r"|(?P<name>\"(?:[^\"\\]|\\.)*\"|`[^`]*`)"
    r"|(?P<str>'(?:[^'\\]|\\.|'')*'))",
    re.IGNORECASE,
)


@dataclass
class Assignment:
    """One ``COLUMN=EXPRESSION`` of ``vesk table update --set``: a value or a pyarrow expression."""

    column: str
    value: Any
    text: str


def compile_set(text: str, schema) -> Assignment:
    """Parses ``COLUMN = EXPRESSION``: a literal (typed by the column: numbers, 'text', ISO dates,
    true, false, null) or arithmetic (+ - * /, parentheses, round(x, digits)) over columns and
    number literals. WhereError says what does not fit."""
    import pyarrow as pa
    import pyarrow.compute as pc

    column, sep, rhs = text.partition("=")
    column = column.strip()
    if len(column) > 1 and column[0] == column[-1] and column[0] in '"`':
        column = column[1:-1]
    if not sep or not column:
        raise WhereError(f"expected COLUMN=EXPRESSION, not {text!r}")
    if column not in schema.names:
        raise WhereError(f"no column named '{column}' (columns: {', '.join(schema.names[:20])})")
    target = schema.field(column).type
    tokens: list[Token] = []
    pos, end = 0, len(rhs.rstrip())
    while pos < end:
        m = _SET_TOKEN.match(rhs, pos)
        if m is None or m.end() == pos:
            raise WhereError(f"unexpected text at '{rhs[pos:].strip()[:20]}'")
        kind = m.lastgroup
        value = m.group(kind)
        if kind == "name":
            value = value[1:-1] if value[0] == "`" else re.sub(r"\\(.)", r"\1", value[1:-1])
        elif kind == "str":
            value = _unquote_string(value)
        elif kind == "num":
            value = value.replace("_", "")
        tokens.append(Token(kind, value, m.start(kind)))
        pos = m.end()
    if not tokens:
        raise WhereError(f"nothing after '=' in {text!r}")

    # A literal alone takes the column's type.
    if len(tokens) == 1 or (len(tokens) == 2 and tokens[0].text == "-" and tokens[1].kind == "num"):
        t = tokens[-1]
        low = t.text.lower()
        if t.kind == "word" and low in ("true", "false", "null"):
            value = None if low == "null" else low == "true"
            return Assignment(column, pa.scalar(value, target) if value is not None else None, text)
        if t.kind in ("str", "date") and (pa.types.is_temporal(target) and not pa.types.is_string(target)):
            seconds, _ = iso_seconds(t.text)
            return Assignment(column, _temporal_scalar(seconds, target), text)
        if t.kind == "str":
            return Assignment(column, t.text, text)
        if t.kind == "num":
            number = Decimal(("-" if len(tokens) == 2 else "") + t.text)
            if pa.types.is_floating(target):
                return Assignment(column, float(number), text)
            if pa.types.is_integer(target):
                if number != number.to_integral_value():
                    raise WhereError(f"column '{column}' holds integers; {number} is not one")
                return Assignment(column, int(number), text)
            if pa.types.is_decimal(target):
                return Assignment(column, number, text)
            raise WhereError(f"column '{column}' has type {target}; it cannot take the number {number}")

    i = 0

    def peek() -> Token:
        return tokens[i] if i < len(tokens) else Token("end", "", -1)

    def take_op(chars: str) -> str | None:
        nonlocal i
        t = peek()
        if t.kind == "op" and t.text in chars:
            i += 1
            return t.text
        return None

    def expr():
        node = term()
        while (op := take_op("+-")) is not None:
            node = pc.add_checked(node, term()) if op == "+" else pc.subtract_checked(node, term())
        return node

    def term():
        node = factor()
        while (op := take_op("*/")) is not None:
            node = pc.multiply_checked(node, factor()) if op == "*" else pc.divide_checked(node, factor())
        return node

    def factor():
        nonlocal i
        if take_op("-") is not None:
            return pc.negate_checked(factor())
        if take_op("(") is not None:
            node = expr()
            if take_op(")") is None:
                raise WhereError(f"expected ')' in {rhs.strip()!r}")
            return node
        t = peek()
        i += 1
        if t.kind == "num":
            number = Decimal(t.text)
            if number == number.to_integral_value() and "." not in t.text and "e" not in t.text.lower():
                # The narrowest integer type: a decimal operand widens it to the fewest digits.
                n = int(number)
                for it in (pa.int8(), pa.int16(), pa.int32(), pa.int64()):
                    if -(2 ** (it.bit_width - 1)) <= n < 2 ** (it.bit_width - 1):
                        return pc.scalar(pa.scalar(n, it))
                return pc.scalar(pa.scalar(number))
            return pc.scalar(pa.scalar(number))
        if t.kind == "word" and t.text.lower() == "round" and take_op("(") is not None:
            inner = expr()
            if take_op(",") is None or peek().kind != "num":
                raise WhereError("round takes (expression, digits)")
            digits = int(peek().text)
            i += 1
            if take_op(")") is None:
                raise WhereError("round takes (expression, digits)")
            return pc.round(inner, ndigits=digits, round_mode="half_to_even")
        if t.kind in ("word", "name"):
            c = _resolve(Name(t.text), schema)
            return c.ref
        raise WhereError(
            f"expected a column, a number or '(' in {rhs.strip()!r}, found {'end' if t.kind == 'end' else repr(t.text)}"
        )

    node = expr()
    if peek().kind != "end":
        raise WhereError(f"unexpected '{peek().text}' in {rhs.strip()!r}")
    try:
        import pyarrow.dataset as pads

        pads.dataset(schema.empty_table()).to_table(columns={"v": node})
    except (pa.ArrowException, TypeError, ValueError) as e:
        raise WhereError(f"cannot compute {rhs.strip()!r} on the table's columns: {' '.join(str(e).split())}") from None
    return Assignment(column, node, text)


def _temporal_scalar(seconds: Fraction, t):
    import pyarrow as pa

    if pa.types.is_date(t):
        days = seconds / 86400
        return pa.scalar(int(days), pa.int32()).cast(pa.date32()).cast(t)
    units = {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}
    return pa.scalar(int(seconds * units[t.unit]), pa.int64()).cast(t)
