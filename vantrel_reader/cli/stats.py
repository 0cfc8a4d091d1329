"""stats CAPTURE...: event counts, overall or by one or more keys, and the time
histogram (a bar chart on the terminal, or drawn into a PNG file)."""

import argparse
import contextlib
from typing import Any, Dict, List, Optional, Sequence, Tuple

import pyarrow as pa
import pyarrow.compute as pc

from ..display import one_line
from ..fields import CAPTURE
from . import common
from .common import Source
from .plots import Row, Section
from .reports import print_csv, print_json, print_lines
from ..summaries import Bucket, Counts, with_empty_buckets

OVERVIEW = ("event_class", "operation", "process_name", "result")
DEFAULT_TOP = 10
DEFAULT_BUCKET: Bucket = (1, "second")
BAR_WIDTH = 50


HELP = "Event counts, overall or by one or more keys; a time histogram."
EPILOG = common.FILTER_HELP
STATS_FIELDS = ("operation", "result", "process_name", "path", "category", "event_class")


def stats_keys(text: str) -> List[str]:
    """The keys of stats --by: comma-separated, each once."""
    keys = [k.strip().lower() for k in text.split(",") if k.strip()]
    known = STATS_FIELDS + ("pid", "time")
    for k in keys:
        if k not in known:
            raise argparse.ArgumentTypeError("'%s' is not a key to count by (keys: %s)"
                                             % (k, ", ".join(known)))
    if not keys or len(set(keys)) != len(keys):
        raise argparse.ArgumentTypeError("expected keys separated by commas, each once, got "
                                         "'%s'" % text)
    return keys


def bucket(text: str) -> Tuple[int, str]:
    from ..summaries import parse_bucket

    try:
        size: Tuple[int, str] = parse_bucket(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return size


def add_arguments(p: argparse.ArgumentParser) -> None:
    common.add_capture(p, several=True)
    common.add_filter(p)
    p.add_argument("--by", action=common.Once, type=stats_keys, metavar="KEYS",
                   help="count by these comma-separated keys (%s, or time); default: event "
                        "class, operation, process name and result, each on its own"
                        % ", ".join(STATS_FIELDS))
    p.add_argument("--bucket", action=common.Once, type=bucket, metavar="SIZE",
                   help="the time buckets of --by time: a whole number and ms, s, min or h "
                        "(default 1s)")
    p.add_argument("--top", type=common.count(0), metavar="N",
                   help="show the N most frequent values, 0 for all (default 10; every "
                        "bucket when counting by time)")
    p.add_argument("--plot", metavar="FILE.png",
                   help="also draw the counts as a chart into FILE.png (needs matplotlib)")
    common.add_tz(p)
    common.add_format(p)
    common.add_page_size(p)


def run(args: argparse.Namespace) -> None:
    """Prints the counts args.by asks for (or the overview), or draws them."""
    by_time = args.by is not None and "time" in args.by
    if args.top is not None and by_time:
        raise common.CliError("--top does not apply to counts by time (every bucket is shown)")
    if args.bucket is not None and not by_time:
        raise common.CliError("--bucket applies to counts by time: give --by time")
    bucket = args.bucket or DEFAULT_BUCKET
    lead = [CAPTURE] if len(args.captures) > 1 else []
    key_sets = [args.by] if args.by else [[f] for f in OVERVIEW]
    counts = [Counts(lead + keys, bucket) for keys in key_sets]
    columns = _columns_read(counts, lead)
    sources, left_out = common.open_sources(args, columns)
    total = sum(len(events) for _, _, events in sources)
    of = sum(capture.event_count for _, capture, _ in sources)
    try:
        for source in sources:
            paged = [n for n in counts if not _counted_natively(n, source, lead)]
            if not paged:
                continue
            read = _columns_read(paged, lead)
            with contextlib.closing(common.source_pages([source], read, args.page_size)) as pages:
                for batch in pages:
                    for n in paged:
                        n.add(batch)
    finally:
        common.close_sources(sources)
    sections = []
    for keys, n in zip(key_sets, counts):
        table = n.result()
        distinct = table.num_rows
        if by_time:
            try:
                table = with_empty_buckets(table, bucket)
            except ValueError as e:
                raise common.CliError(str(e)) from None
        else:
            top = DEFAULT_TOP if args.top is None else args.top
            table = table.slice(0, top or None)
        sections.append((keys, _texts(table, bucket), distinct))
    if args.plot:
        from .plots import PlotError, plot_counts
        try:
            plot_counts(sections, args.plot, by_time, bucket)
        except PlotError as e:
            raise common.CliError(str(e)) from None
    if args.format == "json":
        print_json({"events": total, "of": of, "profiling_left_out": left_out,
                    "by": {",".join(keys): _objects(rows) for keys, rows, _ in sections}})
    elif args.format == "csv":
        _print_csv(sections, total, lead)
    elif by_time:
        print_lines(histogram_lines(sections[0][1], total, of, bucket))
    else:
        print_lines(table_lines(sections, total, of))
    common.note_left_out(left_out)


def _columns_read(counts: Sequence[Counts], lead: List[str]) -> List[str]:
    """The columns of the pages that `counts` are counted from."""
    return lead + sorted({c for n in counts for c in n.columns()})


def _counted_natively(counts: Counts, source: Source, lead: List[str]) -> bool:
    """Adds the source's events to `counts` counted by the native reader,
    when it counts by their one key (beside the capture); False otherwise."""
    name, _, events = source
    keys = [k for k in counts.keys if k != CAPTURE]
    if len(keys) != 1:
        return False
    with common.read_faults():
        table = events.native_counts(keys[0])
    if table is None:
        return False
    if lead:
        table = table.add_column(0, CAPTURE, pa.array([name] * table.num_rows, pa.string()))
    counts.add_counts(table)
    return True


def _texts(table: pa.Table, bucket: Bucket) -> List[Row]:
    """The counts as rows of (key texts, count): times as their bucket's start."""
    columns: List[Tuple[str, List[Any]]] = []
    for name in table.column_names[:-1]:
        column = table.column(name)
        if name == "time":
            unit = "ms" if bucket[1] == "millisecond" else "s"
            column = pc.strftime(column.cast(pa.timestamp(unit)), format="%Y-%m-%dT%H:%M:%S")
        columns.append((name, column.to_pylist()))
    counts = table.column("count").to_pylist()
    return [(dict((name, values[i]) for name, values in columns), counts[i])
            for i in range(table.num_rows)]


def _objects(rows: Sequence[Row]) -> List[Dict[str, Any]]:
    # One key alone keeps the shape of a single count: {"value", "count"}.
    if rows and len(rows[0][0]) == 1:
        return [{"value": next(iter(keys.values())), "count": n} for keys, n in rows]
    return [dict(keys, count=n) for keys, n in rows]


def _print_csv(sections: Sequence[Section], total: int, lead: List[str]) -> None:
    """One key per section: rows of field, value, count and share (after the
    capture with several captures); several keys: a column per key."""
    def share(n: int) -> str:
        return "%.4f" % (n / total if total else 0)
    if all(len(keys) == 1 for keys, _, _ in sections):
        print_csv([["field"] + lead + ["value", "count", "share"]] + [
            [keys[0]] + [k[c] for c in lead] + [k[keys[0]], n, share(n)]
            for keys, rows, _ in sections for k, n in rows])
    else:
        names = lead + list(sections[0][0])
        print_csv([names + ["count", "share"]] + [
            [k[c] for c in names] + [n, share(n)] for k, n in sections[0][1]])


def _shown(value: Any) -> str:
    if value is None:
        return "(none)"
    return one_line(str(value)) if value != "" else "(empty)"


def table_lines(sections: Sequence[Section], total: int, of: int) -> List[str]:
    """Each section: the count, the share of the selected events and the keys."""
    out = ["Events: %d of %d" % (total, of)]
    for keys, rows, distinct in sections:
        if not rows:
            continue
        shown = ("top %d of %d values" % (len(rows), distinct) if len(rows) < distinct
                 else "%d value%s" % (distinct, "" if distinct == 1 else "s"))
        out += ["", "By %s (%s):" % (", ".join(keys), shown)]
        names = list(rows[0][0])
        cells = [["count", "share"] + names] + [
            [str(n), "%.1f%%" % (100.0 * n / total)] + [_shown(k[c]) for c in names]
            for k, n in rows]
        widths = [max(len(r[i]) for r in cells) for i in range(len(cells[0]))]
        for r in cells:
            line = [r[0].rjust(widths[0]), r[1].rjust(widths[1])]
            line += [c.ljust(widths[i + 2]) for i, c in enumerate(r[2:-1])] + [r[-1]]
            out.append("  " + "  ".join(line))
    return out


def histogram_lines(rows: Sequence[Row], total: int, of: int, bucket: Bucket) -> List[str]:
    """The counts by time as a bar chart, one line per bucket; with several
    captures, one chart after the other. With other keys beside the time, a
    line per bucket and combination of their values, labelled with them (a
    bucket without events shows no value)."""
    size = "%d %s" % (bucket[0], {"millisecond": "ms", "second": "s", "minute": "min",
                                  "hour": "h"}[bucket[1]])
    others = [k for k in (rows[0][0] if rows else {}) if k not in ("time", CAPTURE)]
    out = ["Events: %d of %d, by time%s (buckets of %s)"
           % (total, of, "".join(", " + k for k in others), size)]
    peak = max((n for _, n in rows), default=0)
    width = max((len(str(n)) for _, n in rows), default=1)
    labels = [" ".join("" if n == 0 and keys[k] is None else _shown(keys[k]) for k in others)
              for keys, n in rows]
    label_width = max((len(label) for label in labels), default=0)
    capture: Optional[str] = None

    for (keys, n), label in zip(rows, labels):
        if keys.get(CAPTURE, capture) != capture or (capture is None and CAPTURE in keys):
            capture = keys[CAPTURE]
            out += ["", "%s:" % capture]
        bar = "#" * (round(BAR_WIDTH * n / peak) if peak else 0)
        if n and not bar:
            bar = "."  # fewer events than one mark stands for, but some
        cells = [keys["time"]] + ([label.ljust(label_width)] if others else [])
        out.append(("%s  %s  %s" % ("  ".join(cells), str(n).rjust(width), bar)).rstrip())
    return out
