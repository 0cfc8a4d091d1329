"""events CAPTURE...: the selected events, as a table or exported to a file."""

import argparse
import os
import sys
from typing import Any, Generator, Optional, Tuple

from ..fields import CAPTURE, DEFAULT_COLUMNS, parse_columns
from . import common
from .output import BINARY_FORMATS, WRITERS, OutputFile, Progress, format_for_path, load_columns
from .read_ahead import read_ahead

HELP = "The selected events, as a table or exported."
EPILOG = common.FILTER_HELP


def add_arguments(p: argparse.ArgumentParser) -> None:
    common.add_capture(p, several=True)
    common.add_filter(p)
    p.add_argument("--columns", "-c", default=",".join(DEFAULT_COLUMNS), metavar="LIST",
                   help="comma-separated field names, or 'all' (default: %(default)s)")
    p.add_argument("--limit", "-n", type=common.count(0), metavar="N",
                   help="at most N events (the first ones selected)")
    common.add_tz(p)
    common.add_format(p, sorted(WRITERS), "table (default), csv, jsonl or parquet; by default "
                                          "taken from the output file's extension")
    p.add_argument("--output", "-o", metavar="FILE",
                   help="write to FILE instead of standard output ('-')")
    p.add_argument("--page-size", type=common.count(1), default=common.DEFAULT_PAGE_SIZE,
                   metavar="N", help="events read at a time (default %(default)s)")
    progress = p.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show a progress bar on standard error (default: when "
                               "writing to a file and standard error is a terminal)")
    progress.add_argument("--no-progress", dest="progress", action="store_false",
                          help="never show the progress bar")


def resolve_format(args: argparse.Namespace) -> str:
    fmt: str = args.format or (format_for_path(args.output)
                               if args.output and args.output != "-" else "table")
    return fmt


def run(args: argparse.Namespace) -> None:
    common.load_core()  # the column names come from the native field table
    fmt = resolve_format(args)
    try:
        columns = parse_columns(args.columns)
    except ValueError as e:
        raise common.CliError("--columns: %s" % e) from None
    if len(args.captures) > 1 and CAPTURE not in columns:
        columns.insert(0, CAPTURE)
    to_file = args.output not in (None, "-")
    if fmt in BINARY_FORMATS and not to_file:
        raise common.CliError("the %s format is written to a file: give --output FILE" % fmt)
    for capture in args.captures:
        if to_file and os.path.exists(args.output) and os.path.samefile(args.output, capture):
            raise common.CliError("refusing to write the output over the capture '%s'" % capture)
    sources, left_out = common.open_sources(args, columns)
    total = sum(len(events) for _, _, events in sources)
    show_progress = args.progress
    if show_progress is None:
        show_progress = to_file and sys.stderr.isatty()

    out = OutputFile(args.output)
    progress: Optional[Progress] = None
    writer: Any = None
    columns_module = load_columns()
    # Fewer rows per page where rows are large (long process texts fan out
    # into every row of their process), so that memory stays flat.
    read = common.source_pages(sources, columns, args.page_size, shown=True)
    # The table shows the first items of a list (a stack's frames) only.
    items = columns_module.MAX_SHOWN_ITEMS if fmt == "table" else None
    pages = (page for batch in read
             for page in columns_module.budget_pages(batch, columns, items=items))
    prepared: Optional[Generator[Tuple[Any, int], None, None]] = None
    try:
        stream = out.open()
        writer = WRITERS[fmt](stream, columns, args.tz)
        if show_progress:
            progress = Progress(total, "Writing %s" % (args.output if to_file else fmt))
        # Three steps at once where converting costs: the native reader reads
        # a page, a worker converts the one before, and this thread writes
        # the one before that.
        prepared = ((writer.prepare(batch), batch.num_rows) for batch in pages)
        if writer.PREPARE_AHEAD:
            prepared = read_ahead(prepared)
        for page, rows in prepared:
            writer.write(page)
            if not to_file:
                stream.flush()
            if progress:
                progress.advance(rows)
        writer.close()
        out.commit()
        if progress:
            progress.finish()
        common.note_left_out(left_out)
    except BaseException:
        if progress:
            progress.interrupt()
        if hasattr(writer, "discard"):  # a writer that holds its stream itself
            writer.discard()
        out.abandon()
        raise
    finally:
        # No page is being converted or read ahead when the captures close.
        if prepared is not None:
            prepared.close()
        for generator in (pages, read):
            try:
                generator.close()
            except ValueError:
                # Still running in the read-ahead thread after an interrupt
                # that came while it started: it ends with the closed capture.
                pass
        for _, capture, _ in sources:
            capture.close()
