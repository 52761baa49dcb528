"""``vesk inspect``: what a .vesk file holds, told from its footer alone (nothing is decoded)."""

from __future__ import annotations

import os
from typing import Any

from veskcompress.cli import _formats
from veskcompress.cli._args import Formatter, para
from veskcompress.cli._container import explain, read_stdin
from veskcompress.cli._errors import CliError, about
from veskcompress.cli._output import check_input, check_output, write_atomically
from veskcompress.cli._text import count as _count
from veskcompress.cli._text import human as _human
from veskcompress.io._footer import _CONTAINERS


def _value(v: Any) -> str:
    """A bound as --where would take it: ISO dates and times, true/false."""
    if v is None:
        return "-"
    if isinstance(v, bool):
        return "true" if v else "false"
    text = v.isoformat() if hasattr(v, "isoformat") else str(v)
    return text if len(text) <= 28 else text[:25] + "..."


def _fixed_width(t) -> int | None:
    """Bytes per value in Arrow memory, for the types that have a whole number of them."""
    import pyarrow as pa

    if t is None or pa.types.is_boolean(t):
        return None
    try:
        width = t.bit_width
    except ValueError:  # variable width: strings, lists, ...
        return None
    return width // 8 if width and width % 8 == 0 else None


def _table(head: tuple[str, ...], rows: list[tuple[str, ...]], right: set[int]) -> list[str]:
    widths = [max([len(h)] + [len(r[k]) for r in rows]) for k, h in enumerate(head)]
    fmt = "  ".join(f"{{:>{w}}}" if k in right else f"{{:<{w}}}" for k, w in enumerate(widths))
    return [fmt.format(*head).rstrip()] + [fmt.format(*r).rstrip() for r in rows]


def _has_nulls(d: dict) -> bool:
    return d.get("validity") is not None or any(_has_nulls(c) for c in d.get("children") or [])


def _leaves(descriptors: list[dict], schema) -> dict[int, tuple[str, Any]]:
    """Column id -> (name shown, Arrow type for its bounds or None), validity leaves included."""
    out: dict[int, tuple[str, Any]] = {}

    def walk(d: dict, path: str, t) -> None:
        name = d.get("name")
        here = f"{path}.{name}" if path else str(name)
        if isinstance(d.get("validity"), int):
            out.setdefault(d["validity"], (f"{here} (nulls)", None))
        children = d.get("children") or []
        if d.get("dtype_tag") in _CONTAINERS:
            for c in children:
                walk(c, here, None)
        elif isinstance(d.get("column_id"), int):
            out[d["column_id"]] = (here, t)

    for d in descriptors:
        i = schema.get_field_index(str(d.get("name")))
        walk(d, "", schema.field(i).type if i >= 0 else None)
    return out


def _ratio(meta, schema, c) -> float | None:
    """A column's size in Arrow memory over its stored bytes, for fixed-width types."""
    i = schema.get_field_index(c.name)
    width = _fixed_width(schema.field(i).type if i >= 0 else None)
    raw = meta.num_rows * width if width and meta.num_rows else None
    return raw / c.compressed_bytes if raw and c.compressed_bytes else None


def _codecs(c) -> str:
    return ", ".join(f"{k} {v}" if v > 1 else k for k, v in sorted(c.codecs.items(), key=lambda kv: (-kv[1], kv[0])))


def inspect_file(path: Any, blocks: bool = False, name: str | None = None) -> str:
    """The report on a container: `path` is its path or its bytes, `name` how to call it."""
    import veskcompress.io as vio
    from veskcompress.io import _footer, _sources

    src = _sources.open_source(path)
    facts = _footer.read_facts(src)
    meta = vio.read_metadata(path)
    schema = meta.schema
    path = name if name is not None else path
    nulls = {str(d.get("name")): _has_nulls(d) for d in facts.descriptors}
    rows_text = _count(meta.num_rows, "row") if meta.num_rows is not None else "? rows"
    lines = [
        f"{path}: {rows_text}, {_count(meta.num_columns, 'column')}, {_count(meta.num_blocks, 'block')}, "
        f"{_human(meta.size_bytes)} (footer {_human(meta.footer_bytes)})",
        "",
    ]
    rows = []
    for c in meta.columns:
        i = schema.get_field_index(c.name)
        t = schema.field(i).type if i >= 0 else None
        r = _ratio(meta, schema, c)
        ratio = f"{r:.1f}x" if r is not None else "-"
        codecs = _codecs(c)
        rows.append(
            (
                c.name,
                str(t) if t is not None else c.dtype,
                f"{meta.num_rows:,}" if meta.num_rows is not None else "?",
                "yes" if nulls.get(c.name) else "no",
                str(c.num_blocks),
                codecs or "-",
                _human(c.compressed_bytes),
                ratio,
                _value(c.min),
                _value(c.max),
            )
        )
    lines += _table(
        ("column", "type", "rows", "nulls", "blocks", "encodings", "stored", "ratio", "min", "max"), rows, {2, 4, 6, 7}
    )
    lines += [
        "",
        "stored: the column's block bytes; ratio: its size in Arrow memory over them (fixed-width types);",
        "min and max: from the blocks' stored bounds; - where the footer keeps none (strings, nested columns,",
        "and signed, float or decimal blocks holding both negative and positive values).",
    ]
    if blocks:
        lines += [""] + _block_lines(src, facts, schema, meta.size_bytes)
    return "\n".join(lines)


def _block_lines(src, facts, schema, size: int) -> list[str]:
    from veskcompress.io import _filters, _footer

    owners = _leaves(facts.descriptors, schema)
    spans = _footer._block_spans(facts.entries, size - facts.footer_bytes)
    rows = []
    # The views are released before the map closes: a view still alive would keep it open.
    with src.data() as data, memoryview(data) as raw, raw.cast("B") as view:
        for n, e in enumerate(facts.entries):
            off = e[_footer.OFFSET]
            head = bytes(view[off : off + 2]) if off < len(view) else b""
            name, t = owners.get(e[_footer.COLUMN], (f"column id {e[_footer.COLUMN]}", None))
            lo = hi = None
            r = _filters.column_bounds(e[_footer.DTYPE], [(e[_footer.ZMIN], e[_footer.ZMAX], e[_footer.ROWS])])
            if r is not None and t is not None:
                s = _filters.bound_scalars(e[_footer.DTYPE], r[0], r[1], t)
                if s is not None:
                    lo, hi = s[0].as_py(), s[1].as_py()
            rows.append(
                (
                    str(n),
                    name,
                    _footer._codec_name(head, e),
                    f"{e[_footer.ROWS]:,}",
                    str(off),
                    str(spans.get(off, 0)),
                    _value(lo),
                    _value(hi),
                )
            )
    return _table(("block", "column", "encoding", "rows", "offset", "bytes", "min", "max"), rows, {0, 3, 4, 5})


def draw_chart(data: Any, name: str, out: str) -> None:
    """Draws the per-column view of a container (stored bytes, ratio, encodings) into `out`
    (.png, .svg or .pdf)."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise CliError("--chart needs matplotlib: pip install 'veskcompress[chart]'", 1) from None
    import veskcompress.io as vio

    meta = vio.read_metadata(data)
    columns = list(meta.columns)
    height = max(2.5, 0.42 * len(columns) + 1.6)
    fig, ax = plt.subplots(figsize=(11, height))
    try:
        stored = [c.compressed_bytes for c in columns]
        positions = list(range(len(columns)))[::-1]  # the first column at the top, as in the table
        ax.barh(positions, stored, color="#3b75af")
        ax.set_yticks(positions, [c.name for c in columns])
        ax.set_xlabel("stored bytes")
        top = max(stored, default=0) or 1
        ax.set_xlim(0, top * 1.9)  # room for the labels right of the bars
        for y, c in zip(positions, columns):
            r = _ratio(meta, meta.schema, c)
            label = f" {_human(c.compressed_bytes)}" + (f", {r:.1f}x" if r is not None else "")
            label += f"  {_codecs(c) or '-'}"
            ax.text(c.compressed_bytes, y, label if len(label) < 80 else label[:77] + "...", va="center", fontsize=8)
        rows_text = _count(meta.num_rows, "row") if meta.num_rows is not None else "? rows"
        ax.set_title(
            f"{os.path.basename(name)}: {rows_text}, {_count(meta.num_columns, 'column')}, "
            f"{_human(meta.size_bytes)}\nstored bytes per column, ratio to Arrow memory (fixed-width types), encodings",
            fontsize=10,
        )
        ax.spines[["top", "right"]].set_visible(False)
        fig.tight_layout()
        fmt = os.path.splitext(out)[1].lstrip(".").lower()
        write_atomically(out, lambda tmp: fig.savefig(tmp, format=fmt, dpi=110), force=True)
    finally:
        plt.close(fig)


def cmd_inspect(args) -> int:
    chart = args.chart
    if chart is not None:
        if os.path.splitext(chart)[1].lower() not in (".png", ".svg", ".pdf"):
            raise CliError(f"--chart: the picture's name must end in .png, .svg or .pdf: {chart}")
        check_output(chart, args.force)
    if _formats.is_stdin(args.input):
        name, data = "standard input", read_stdin()
    else:
        check_input(args.input)
        name, data = args.input, args.input
    try:
        with about(name, "cannot read"):
            report = inspect_file(data, blocks=args.blocks, name=name)
    except CliError as e:
        raise explain(name, data, e) from None
    print(report)
    if chart is not None:
        with about(chart, "cannot write"):
            draw_chart(data, name, chart)
        print(f"\nchart: {chart}")
    return 0


INSPECT_EXAMPLES = """\
examples:
  vesk inspect lineitem.vesk
  vesk inspect lineitem.vesk --blocks | less -S
  vesk inspect lineitem.vesk --chart lineitem.png     # the same per column, drawn
"""


def register(sub: Any) -> None:
    i = sub.add_parser(
        "inspect",
        help="rows, columns, codecs, sizes and value ranges of a .vesk file (from its footer)",
        description=para(
            "Summarise a .vesk file from its footer, without decoding any data: one line per "
            "column with its type, rows, blocks, the encodings its blocks use, its stored bytes, "
            "the compression ratio (fixed-width columns) and its smallest and largest value. "
            "A file that is no .vesk file is named for what it is (Parquet, Arrow IPC, CSV, ...)."
        ),
        epilog=INSPECT_EXAMPLES,
        formatter_class=Formatter,
    )
    i.add_argument("input", metavar="FILE.vesk", help="the .vesk file, or - for standard input")
    i.add_argument(
        "--blocks", action="store_true", help="also list every block: column, encoding, rows, bytes, min, max"
    )
    i.add_argument(
        "--chart",
        metavar="OUT.png",
        help="also draw stored bytes, ratio and encodings per column into a picture (.png, .svg or .pdf; "
        "needs matplotlib: pip install 'veskcompress[chart]')",
    )
    i.add_argument("-f", "--force", action="store_true", help="overwrite an existing --chart file")
    i.set_defaults(func=cmd_inspect)
