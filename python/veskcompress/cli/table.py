"""``vesk table``: history, compaction, vacuum and restore of a VeskTable from the command line.

    vesk table history ROOT [--limit N]
    vesk table compact ROOT [--target-size SIZE | --target-rows N] [--partition KEY=VALUE]...
                            [--before-version V] [--min-files N] [--profile P] [--selection S]
                            [--dry-run]
    vesk table vacuum ROOT [--retention DURATION] [--dry-run] [--list]
    vesk table restore ROOT VERSION

Progress goes to stderr (on a terminal, or with --progress), the summary to stdout.
"""

from __future__ import annotations

import argparse
import re
import sys
from typing import Any

from veskcompress.cli._args import PROFILES, SELECTIONS, ArgumentParser, Formatter, para
from veskcompress.cli._progress import Progress
from veskcompress.cli._progress import show_progress as _show_progress
from veskcompress.cli._text import human as _human

_SIZE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([kmgt]?)(i?b?)\s*$", re.IGNORECASE)
_DURATION = re.compile(r"(\d+(?:\.\d+)?)\s*(ms|w|d|h|m|s)?", re.IGNORECASE)
_DURATION_UNITS = {"w": 604800.0, "d": 86400.0, "h": 3600.0, "m": 60.0, "s": 1.0, "ms": 0.001}


def parse_size(text: str) -> int:
    """Bytes from "134217728", "128MiB", "128M", "1.5GB" (K/M/G/T are powers of 1024)."""
    m = _SIZE.match(text)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (e.g. 64MiB, 512K, 1G)")
    value = float(m.group(1)) * 1024 ** " kmgt".index((m.group(2) or " ").lower())
    if value < 1:
        raise argparse.ArgumentTypeError(f"size must be at least 1 byte: {text!r}")
    return int(value)


def parse_duration(text: str) -> float:
    """Seconds from "7d", "12h", "1h30m", "90s", "250ms", "2w" or "0".

    Every number but 0 needs its unit: a bare "7" read as seconds, where days were meant, would
    let vacuum delete the files of a week of versions.
    """
    stripped = text.strip().lower()
    pos, total = 0, 0.0
    while pos < len(stripped):
        m = _DURATION.match(stripped, pos)
        if not m or m.end() == pos:
            raise argparse.ArgumentTypeError(f"not a duration: {text!r} (e.g. 7d, 12h, 30m, 0)")
        if m.group(2) is None:
            if float(m.group(1)) == 0 and pos == 0 and m.end() == len(stripped):
                return 0.0
            n = m.group(1)
            raise argparse.ArgumentTypeError(
                f"not a duration: {text!r} needs a unit: {n}w (weeks), {n}d (days), {n}h (hours), {n}m (minutes), "
                f"{n}s (seconds) or {n}ms"
            )
        total += float(m.group(1)) * _DURATION_UNITS[m.group(2)]
        pos = m.end()
        while pos < len(stripped) and stripped[pos] == " ":
            pos += 1
    if not stripped:
        raise argparse.ArgumentTypeError("empty duration")
    return total


def _partition(text: str) -> tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, not {text!r}")
    return key, value


def _duration_text(seconds: float) -> str:
    for unit, size in (("d", 86400), ("h", 3600), ("m", 60)):
        if seconds >= size and seconds % size == 0:
            return f"{int(seconds // size)}{unit}"
    return f"{seconds:g}s"


def cmd_history(args) -> int:
    from veskcompress import tables

    entries = tables.history(args.root)
    shown = entries[-args.limit :] if args.limit else entries
    if not args.quiet:
        header = (
            f"{'version':>8}  {'committed (UTC)':<19}  {'operation':<13}  {'+files':>7}  {'-files':>7}  "
            f"{'rows':>12}  {'total rows':>12}  {'live files':>10}"
        )
        print(header)
        for e in shown:
            print(
                f"{e.version:>8}  {e.timestamp.strftime('%Y-%m-%d %H:%M:%S'):<19}  {e.operation:<13}  "
                f"{e.files_added:>7}  {e.files_removed:>7}  {e.rows_added:>+12}  {e.total_rows:>12}  "
                f"{e.live_files:>10}"
            )
    if not entries:
        print(f"{args.root}: no versions yet")
    else:
        last = entries[-1]
        counts: dict[str, int] = {}
        for e in entries:
            counts[e.operation] = counts.get(e.operation, 0) + 1
        ops = ", ".join(f"{n} {op}" for op, n in sorted(counts.items()))
        print(
            f"{len(entries)} versions ({ops}); latest {last.version} at "
            f"{last.timestamp.strftime('%Y-%m-%d %H:%M:%S')} UTC: {last.live_files} live files, "
            f"{last.total_rows} rows"
        )
    return 0


def cmd_compact(args) -> int:
    from veskcompress import tables

    bar = Progress(1, _show_progress(args))

    def progress(p: Any) -> None:
        bar.total = max(p.bins_total, 1)
        label = {
            "plan": f"planned {p.bins_total} files from {p.files_total}",
            "write": f"{p.files_done}/{p.files_total} files read, {_human(p.bytes_in)} -> {_human(p.bytes_out)}",
            "commit": "committing",
            "done": "done",
        }[p.phase]
        bar.update(p.bins_done, label)

    try:
        result = tables.compact(
            args.root,
            target_rows=args.target_rows,
            target_bytes=args.target_size,
            partition=dict(args.partition) if args.partition else None,
            before_version=args.before_version,
            min_files=args.min_files,
            profile=args.profile,
            selection=args.selection,
            dry_run=args.dry_run,
            progress=progress,
        )
    finally:
        bar.close()
    for path, reason in result.skipped:
        print(f"skipped {path}: {reason}", file=sys.stderr)
    if args.quiet:
        return 0
    if result.dry_run:
        if not result.bins:
            print("nothing to compact")
        else:
            print(
                f"would compact {result.files_removed} files ({_human(result.bytes_in)}, {result.rows} rows) "
                f"into {result.files_added}"
            )
            if args.list:
                for b in result.bins:
                    print(f"  {len(b.inputs)} files from {b.inputs[0].path} to {b.inputs[-1].path}")
    elif result.version is None:
        if result.dropped:
            print(f"nothing committed: other writers removed the inputs of all {len(result.dropped)} files planned")
        else:
            print("nothing to compact")
    else:
        line = (
            f"compacted {result.files_removed} files into {result.files_added} at version {result.version}: "
            f"{_human(result.bytes_in)} -> {_human(result.bytes_out)}, {result.rows} rows"
        )
        if result.dropped:
            line += f" ({len(result.dropped)} planned files dropped: other writers removed their inputs)"
        print(line)
        if args.list:
            for b in result.bins:
                print(f"  {b.output}: {len(b.inputs)} files, {b.rows} rows")
    return 0


def cmd_vacuum(args) -> int:
    from veskcompress import tables

    if _show_progress(args):
        sys.stderr.write(f"vacuuming {args.root} (retention {_duration_text(args.retention)})...\n")
        sys.stderr.flush()
    r = tables.vacuum(args.root, retention=args.retention, dry_run=args.dry_run)
    if args.quiet:
        return 0
    if args.list:
        for p in r.deleted:
            print(p)
    verb = "would delete" if r.dry_run else "deleted"
    kinds = f"{len(r.expired)} of old versions, {len(r.orphans)} orphaned, {len(r.temp_files)} temporary"
    line = f"{verb} {len(r.deleted)} files ({_human(r.bytes)}): {kinds}"
    if r.latest_version is not None:
        line += f"; versions {r.retained_from} to {r.latest_version} stay readable"
    if r.in_flight:
        line += f"; {r.in_flight} files of running writers kept"
    print(line)
    return 0


def cmd_restore(args) -> int:
    from veskcompress import tables

    version = tables.restore(args.root, args.version)
    if args.quiet:
        return 0
    if version is None:
        print(f"version {args.version} is already the table's state; nothing committed")
    else:
        snap = tables.snapshot(args.root, version=version)
        print(f"version {version} restores version {args.version}: {len(snap.files)} files, {snap.total_rows} rows")
    return 0


TABLE_DESCRIPTION = """\
Keep a VeskTable (a directory of .vesk data files and a log of versions, written by
veskcompress.VeskTable, veskcompress.io or veskcompress.dask) in shape: list its versions,
rewrite many small data files into fewer large ones, delete the files that no version you keep
needs, and undo commits by restoring an older version. Every action is safe beside other
processes appending to or reading the table on the same host; see docs/tables.md.
"""

TABLE_EXAMPLES = """\
examples:
  vesk table history events.vesktable --limit 10
  vesk table compact events.vesktable --dry-run --list       # what would be rewritten
  vesk table compact events.vesktable --target-size 128MiB
  vesk table compact events.vesktable --partition day=2024-03-01 --profile archive
  vesk table vacuum events.vesktable --retention 7d --dry-run
  vesk table vacuum events.vesktable --retention 12h --list
  vesk table restore events.vesktable 41                     # version 41's rows come back

durations take a unit: 2w, 7d, 12h, 30m, 90s, 250ms (or 0: keep only the latest version).
sizes: 64MiB, 512K, 1G (powers of 1024) or a number of bytes.
"""


def register(sub: Any) -> None:
    """Adds ``vesk table ...`` to the tool's subcommands."""
    t = sub.add_parser(
        "table",
        help="history, compaction, vacuum and restore of a VeskTable",
        description=TABLE_DESCRIPTION,
        epilog=TABLE_EXAMPLES,
        formatter_class=Formatter,
    )
    tsub = t.add_subparsers(dest="table_command", metavar="ACTION", parser_class=ArgumentParser, required=True)

    def common(p: argparse.ArgumentParser) -> None:
        p.add_argument("root", metavar="ROOT", help="the table's root directory")
        p.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")

    h = tsub.add_parser(
        "history",
        help="list the table's versions",
        description=para(
            "List the table's versions, oldest first: when each was committed, what it did (append, "
            "compact, schema change, ...), the files it added and removed, and the rows and live "
            "files after it."
        ),
        formatter_class=Formatter,
    )
    common(h)
    h.add_argument("--limit", type=int, default=0, metavar="N", help="only the last N versions")
    h.set_defaults(func=cmd_history)

    c = tsub.add_parser(
        "compact",
        help="rewrite small data files into larger ones",
        description=para(
            "Rewrite groups of small data files into files of about the target size, as one new "
            "version. Readers of older versions keep their files until vacuum removes them; "
            "appends running meanwhile are kept."
        ),
        epilog=TABLE_EXAMPLES,
        formatter_class=Formatter,
    )
    common(c)
    size = c.add_mutually_exclusive_group()
    size.add_argument(
        "--target-size", type=parse_size, metavar="SIZE", help="target file size, e.g. 64MiB (the default)"
    )
    size.add_argument("--target-rows", type=int, metavar="N", help="target rows per file instead of a size")
    c.add_argument(
        "--partition",
        type=_partition,
        action="append",
        metavar="KEY=VALUE",
        help="only files of this partition (repeatable)",
    )
    c.add_argument("--before-version", type=int, metavar="V", help="only files added before version V")
    c.add_argument("--min-files", type=int, default=2, metavar="N", help="rewrite groups of at least N files")
    c.add_argument(
        "--profile",
        choices=PROFILES,
        default="balanced",
        help="write profile of the new files (default: balanced)",
    )
    c.add_argument(
        "--selection",
        choices=SELECTIONS,
        default="searched",
        help="how blocks choose their codecs: measured (searched, the default) or by fixed rules",
    )
    c.add_argument("--dry-run", action="store_true", help="only show what would be compacted")
    c.add_argument("--list", action="store_true", help="list the files written (or planned)")
    c.add_argument("--progress", action="store_true", help="show progress even when stderr is not a terminal")
    c.set_defaults(func=cmd_compact)

    v = tsub.add_parser(
        "vacuum",
        help="delete files that no retained version needs",
        description=para(
            "Delete the data files that no version committed within the retention period needs, "
            "files that no version ever listed (a crashed writer's) and temporary files of writers "
            "that are gone. Every version of the period stays readable; older ones may not."
        ),
        epilog=TABLE_EXAMPLES,
        formatter_class=Formatter,
    )
    common(v)
    v.add_argument(
        "--retention",
        type=parse_duration,
        default=7 * 86400.0,
        metavar="DURATION",
        help="keep every version of this last period readable: a number with its unit, e.g. 7d, 12h, 30m "
        "(days, hours, minutes; also w, s, ms), or 0 (default: 7d)",
    )
    v.add_argument("--dry-run", action="store_true", help="only list what would be deleted")
    v.add_argument("--list", action="store_true", help="print each file deleted (or to be deleted)")
    v.add_argument("--progress", action="store_true", help="show progress even when stderr is not a terminal")
    v.set_defaults(func=cmd_vacuum)

    r = tsub.add_parser("restore", help="commit a version that is an older one again (undo)")
    common(r)
    r.add_argument("version", type=int, metavar="VERSION", help="the version whose files and schema come back")
    r.set_defaults(func=cmd_restore)
