"""The vantrel-reader command: a look at a capture from the shell, and exports.

    vantrel-reader info CAPTURE [--format table|json|csv]
    vantrel-reader processes CAPTURE [--modules | --tree] [--format table|json|csv]
    vantrel-reader stack CAPTURE EVENT_INDEX [--format table|json|csv]
    vantrel-reader events CAPTURE... [--filter F]... [--from T] [--to T] [--columns C]
                                     [--limit N] [--tz TZ] [--profiling]
                                     [--format table|csv|jsonl|parquet] [--output FILE]
    vantrel-reader stats CAPTURE... [--filter F]... [--from T] [--to T] [--profiling]
                                    [--by KEY,...] [--bucket SIZE] [--top N] [--plot FILE.png]
                                    [--format table|json|csv]
    vantrel-reader summary files|registry|network|processes|stacks CAPTURE... [--filter F]...
                                    [--from T] [--to T] [--profiling] [--top N]
                                    [--changed] [--writes] [--by host] [--user-frames]
                                    [--format table|json|csv]
    vantrel-reader fields [--format table|json|csv]
    vantrel-reader export-dataset OUT_DIR CAPTURES... [--filter F] [--columns C] [--tz TZ]
                                  [--overwrite] [--skip-damaged]
    vantrel-reader view CAPTURE [--port N] [--no-browser] [--tz TZ]

Captures are opened, filtered and selected through the Python API
(vantrel_reader.open and Capture.events): filter parsing, times and the
selection live there; this module turns their faults into messages. Profiling
events are left out unless --profiling is given, with a note on standard error
saying how many. The commands with a module of their own are
in commands/.

Bad input ends with one line on standard error and exit status 2, as does
running out of memory (most often a capture that asks for more than the
machine has); a failure of the machine (standard output that cannot be
written) with one line and exit status 1.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import signal
import sys
from types import ModuleType
from typing import (TYPE_CHECKING, Any, Callable, Dict, Generator, Iterable, Iterator, List,
                    NoReturn, Optional, Sequence, Tuple, cast)

from . import __version__
from .fields import CAPTURE, DEFAULT_COLUMNS, parse_columns
from .output import (BINARY_FORMATS, WRITERS, OutputError, OutputFile, Progress,
                     format_for_path, load_columns)
from .read_ahead import read_ahead
from .reports import REPORT_FORMATS, aligned, print_csv, print_json, print_lines, print_pairs
from .timezones import offset_text_seconds, parse_tz
from . import views
from .commands import Source

if TYPE_CHECKING:
    import pyarrow as pa

    from .capture import Capture
    from .events import Events

PROG = "vantrel-reader"
EXIT_FAILURE = 1
EXIT_BAD_INPUT = 2
# How the native reader says that the capture was cut while it was read.
CHANGED_FILE = "capture file changed while reading"
DEFAULT_PAGE_SIZE = 10000
# Counts and summaries keep no page once it is counted: larger pages spend
# less on each group-by's fixed cost.
COUNTING_PAGE_SIZE = 100000
STATS_FIELDS = ("operation", "result", "process_name", "path", "category", "event_class")


class CliError(Exception):
    """Bad input: the message is printed as one line and the exit status is 2."""


def _load_core() -> ModuleType:
    try:
        import _pml_core
    except ImportError as e:
        raise CliError("the native module _pml_core cannot be loaded: %s" % e) from None
    return _pml_core


# -- arguments --------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    """Usage errors as one line, like every other bad input."""

    def error(self, message: str) -> NoReturn:
        raise CliError("%s (see %s --help)" % (message, self.prog))


class _Once(argparse.Action):
    """An option that may be given once: a second value is an error rather
    than silently replacing the first."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: Optional[str] = None) -> None:
        if getattr(namespace, self.dest, None) is not None:
            raise argparse.ArgumentError(self, "given more than once")
        setattr(namespace, self.dest, values)


def tz_offset(text: str) -> int:
    """Seconds east of UTC from "local", a number of seconds, or [+-]HH:MM."""
    text = text.strip()
    try:
        # One offset for the whole run: the machine's offset now.
        value = parse_tz("local") if text.lower() == "local" else offset_text_seconds(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    if value is None:
        raise argparse.ArgumentTypeError(
            "expected seconds east of UTC, [+-]HH:MM or 'local', got '%s'" % text)
    return value


def _count(minimum: int) -> Callable[[str], int]:
    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected a whole number, got '%s'" % text) from None
        if value < minimum:
            raise argparse.ArgumentTypeError("must be at least %d, got %d" % (minimum, value))
        return value
    return convert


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
    from .summaries import parse_bucket

    try:
        size: Tuple[int, str] = parse_bucket(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return size


FILTER_HELP = """\
filters:
  A readable filter is made of terms FIELD OP VALUE joined with and, or, not
  and parentheses; not binds tighter than and, and tighter than or.
    process_name regex svchost and not (pid is 4 or pid is 8)
    "process name" regex "^svchost\\.exe$" and timestamp >= 2024-01-17T21:20:00
    event_class is "File System" and duration >= 0.5
  Fields: the column names and their aliases (process_name, "process name",
  pid, path, detail, ...), and detail.NAME for one member of the detail
  (detail.Disposition, detail."Desired Access"); vantrel-reader fields lists
  them with their operators. Operators: ==, !=, <=, >= (or is, is_not, le,
  ge) for numbers, times and booleans; for texts == and != (the whole text),
  contains, begins_with, ends_with (taken literally) and regex (a search),
  all ignoring letter case. Texts are tested as the columns show them.
  Values are checked by the field: whole numbers (decimal or 0x...), durations
  with an optional unit (1.5ms; ns, us, ms, s, min; seconds without), times
  as 2024-01-17 21:20:00[.1234567] (a blank or T; Z or +01:00 at the end is
  honoured), 21:20:00 alone (the first event's day), or +30s / +2min after
  the first event; true or false.
  Quote a value that holds blanks or parentheses, with ' or "; a quote inside
  is written twice; backslashes are taken as they are. A filter that starts
  with { or [ is the JSON tree form, e.g. {"NOT": ["pid", "is", 4]}.
"""


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Read process-monitoring captures (PML version 9).")
    parser.add_argument("--version", action="version", version="%s %s" % (PROG, __version__))
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    def command(name: str, help_text: str, epilog: Optional[str] = None,
                captures: str = "one",
                before: Sequence[Tuple[str, str]] = ()) -> argparse.ArgumentParser:
        """A subcommand reading one capture, several ("several"), after
        the positional arguments `before` (name, help) if any."""
        p = sub.add_parser(name, help=help_text, description=help_text, epilog=epilog,
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        for positional, positional_help in before:
            p.add_argument(positional, help=positional_help)
        if captures == "several":
            p.add_argument("captures", metavar="CAPTURE", nargs="+",
                           help="capture files (.pml); with several, rows gain a "
                                "'capture' column (the file name)")
        else:
            p.add_argument("capture", metavar="CAPTURE", help="the capture file (.pml)")
        p.add_argument("--salvage", action="store_true",
                       help="read a capture cut short (copied while it was recorded, or its "
                            "disk full): the events up to the first incomplete one, and the "
                            "process table if it is still whole")
        return p

    def add_format(p: argparse.ArgumentParser, formats: Iterable[str], help_text: str) -> None:
        p.add_argument("--format", action=_Once, choices=formats, help=help_text)

    def add_tz(p: argparse.ArgumentParser) -> None:
        p.add_argument("--tz", type=tz_offset, default=0, metavar="TZ",
                       help="time zone of shown and filtered times: seconds east of UTC, "
                            "[+-]HH:MM (a negative one as --tz=-05:00; HH:MM is east), or "
                            "'local' (this machine's offset now); default 0 (UTC)")

    def add_filter(p: argparse.ArgumentParser) -> None:
        p.add_argument("--filter", "-f", action="append", default=[], metavar="FILTER",
                       help="select events: a readable filter such as "
                            "\"process_name regex svchost and not pid is 4\", or the JSON tree "
                            "form; given more than once, every filter must hold")
        p.add_argument("--from", dest="time_from", metavar="TIME",
                       help="only events at TIME or later (the time forms of filters, "
                            "e.g. '2024-01-17 21:20', 21:20:05 or +30s)")
        p.add_argument("--to", dest="time_to", metavar="TIME",
                       help="only events at TIME or earlier")
        p.add_argument("--profiling", action="store_true",
                       help="keep profiling events (left out by default: they are most of "
                            "a capture and seldom what is looked for)")

    report_help = "table (default), json or csv"
    p = command("info", "System details, event and process counts, first and last time stamp.")
    add_tz(p)
    add_format(p, REPORT_FORMATS, report_help)

    p = command("processes", "The process table.")
    shape = p.add_mutually_exclusive_group()
    shape.add_argument("--modules", action="store_true", help="list each process's modules")
    shape.add_argument("--tree", action="store_true",
                       help="children under their parent (by parent pid and start time); "
                            "json gives the nested tree")
    add_tz(p)
    add_format(p, REPORT_FORMATS, report_help + " (csv with --modules: one row per module)")

    p = command("stack", "One event's stack: frame, location, address and module path.")
    p.add_argument("event_index", metavar="EVENT_INDEX", type=_count(0),
                   help="the event's index (the event_index column)")
    add_format(p, REPORT_FORMATS, report_help)

    p = command("events", "The selected events, as a table or exported.", FILTER_HELP,
                captures="several")
    add_filter(p)
    p.add_argument("--columns", "-c", default=",".join(DEFAULT_COLUMNS), metavar="LIST",
                   help="comma-separated field names, or 'all' (default: %(default)s)")
    p.add_argument("--limit", "-n", type=_count(0), metavar="N",
                   help="at most N events (the first ones selected)")
    add_tz(p)
    add_format(p, sorted(WRITERS), "table (default), csv, jsonl or parquet; by default taken "
                                   "from the output file's extension")
    p.add_argument("--output", "-o", metavar="FILE",
                   help="write to FILE instead of standard output ('-')")
    p.add_argument("--page-size", type=_count(1), default=DEFAULT_PAGE_SIZE, metavar="N",
                   help="events read at a time (default %(default)s)")
    progress = p.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show a progress bar on standard error (default: when "
                               "writing to a file and standard error is a terminal)")
    progress.add_argument("--no-progress", dest="progress", action="store_false",
                          help="never show the progress bar")

    p = command("stats", "Event counts, overall or by one or more keys; a time histogram.",
                FILTER_HELP, captures="several")
    add_filter(p)
    p.add_argument("--by", action=_Once, type=stats_keys, metavar="KEYS",
                   help="count by these comma-separated keys (%s, or time); default: event "
                        "class, operation, process name and result, each on its own"
                        % ", ".join(STATS_FIELDS))
    p.add_argument("--bucket", action=_Once, type=bucket, metavar="SIZE",
                   help="the time buckets of --by time: a whole number and ms, s, min or h "
                        "(default 1s)")
    p.add_argument("--top", type=_count(0), metavar="N",
                   help="show the N most frequent values, 0 for all (default 10; every "
                        "bucket when counting by time)")
    p.add_argument("--plot", metavar="FILE.png",
                   help="also draw the counts as a chart into FILE.png (needs matplotlib)")
    add_tz(p)
    add_format(p, REPORT_FORMATS, report_help)
    p.add_argument("--page-size", type=_count(1), default=COUNTING_PAGE_SIZE,
                   help=argparse.SUPPRESS)

    p = command("summary", "Per file, registry key, network endpoint pair, process or stack "
                           "frame: what the selected events did.", FILTER_HELP,
                captures="several",
                before=[("kind", "files, registry, network, processes or stacks")])
    add_filter(p)
    p.add_argument("--top", type=_count(0), metavar="N",
                   help="show the N most active rows, 0 for all (default 20; every row of "
                        "--changed and --writes)")
    p.add_argument("--changed", action="store_true",
                   help="files: only the paths created, written, renamed or deleted, with "
                        "the first and last such time and the processes")
    p.add_argument("--writes", action="store_true",
                   help="registry: every value set or deleted and key created or deleted")
    p.add_argument("--by", choices=["host"],
                   help="network: per remote host rather than per endpoint pair")
    p.add_argument("--user-frames", action="store_true",
                   help="stacks: only each event's first frame outside the System "
                        "process's modules")
    add_tz(p)
    add_format(p, REPORT_FORMATS, report_help)
    p.add_argument("--page-size", type=_count(1), default=COUNTING_PAGE_SIZE,
                   help=argparse.SUPPRESS)

    p = sub.add_parser("export-dataset", help="Captures as one Parquet dataset partitioned by "
                                              "capture (OUT_DIR/capture=NAME/part-N.parquet).",
                       description="Writes the selected events of each capture into "
                                   "OUT_DIR/capture=NAME/ (NAME: the file name without .pml), "
                                   "typed as the Parquet export; a capture already there is "
                                   "left as it is.", epilog=FILTER_HELP,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out_dir", metavar="OUT_DIR", help="the dataset's directory")
    p.add_argument("captures", metavar="CAPTURES", nargs="+",
                   help="capture files, globs or directories of .pml files")
    p.add_argument("--filter", "-f", action=_Once, metavar="FILTER", help="select events")
    p.add_argument("--columns", "-c", default=",".join(DEFAULT_COLUMNS), metavar="LIST",
                   help="as for events; event_index is always written")
    add_tz(p)
    p.add_argument("--overwrite", action="store_true", help="write captures already there again")
    p.add_argument("--skip-damaged", action="store_true",
                   help="report a capture that cannot be read and go on with the others")
    p = command("view", "Browse the capture in a web browser (needs the [viewer] extra).")
    p.add_argument("--port", type=_count(0), default=0, metavar="N",
                   help="serve on 127.0.0.1:N (default: a free port)")
    p.add_argument("--no-browser", action="store_true",
                   help="only print the address to open")
    add_tz(p)

    p = sub.add_parser("fields", help="The fields of filters and columns: names, aliases, "
                                      "value types and operators.",
                       description="The fields of filters and columns.")
    add_format(p, REPORT_FORMATS, report_help)
    return parser


# -- reading ----------------------------------------------------------------

def open_capture(path: str, salvage: bool = False, tz: int = 0) -> Capture:
    """The capture through the API, its faults as bad input."""
    _load_core()
    from .capture import open as open_api

    try:
        return open_api(path, tz, salvage=salvage)
    except IsADirectoryError:
        raise CliError("%s: is a directory" % path) from None
    except OSError as e:
        # As the system says it when opening the file failed; the native
        # reader's own message otherwise.
        raise CliError("%s: %s" % (path, e.strerror if e.filename is not None else e)) from None
    except (RuntimeError, ValueError) as e:
        raise CliError("%s: %s" % (path, e)) from None


TIME_OPTIONS = {"from_": "--from", "to": "--to"}


def select_events(capture: Capture, args: argparse.Namespace, columns: Sequence[str],
                  extra: Any = None, limit: Optional[int] = None) -> Events:
    """The events that the run's filters, --from, --to and --profiling select,
    scanned (a scan fault is bad input), the first `limit` of them when given;
    `extra`, a tree, narrows them."""
    from .events import AllOf, TimeOptionError

    try:
        with read_faults():  # a time of day or an offset reads the first event
            events = capture.events(AllOf(extra, *args.filter), columns,
                                    from_=args.time_from, to=args.time_to,
                                    profiling=args.profiling)
    except TimeOptionError as e:
        raise CliError("%s: %s" % (TIME_OPTIONS[e.option], e.reason)) from None
    except ValueError as e:
        text = getattr(e, "filter", None)
        if not isinstance(text, str):
            raise
        raise CliError("bad filter \"%s\": %s" % (_shortened(text), e)) from None
    try:
        # The first `limit` are found by scanning from the first event on, so
        # that a short export does not scan the whole capture.
        from .notes import warnings_as_notes

        with warnings_as_notes():
            return events.scan() if limit is None else events.first(limit)
    except (ValueError, RuntimeError, TypeError) as e:
        message = str(e)
        if message.startswith(CHANGED_FILE):
            raise CliError(message) from None  # the capture, not the filter
        raise CliError("bad filter: %s" % message) from None


def note_left_out(left_out: int) -> None:
    """Says on standard error that profiling events were left out."""
    if left_out:
        sys.stdout.flush()
        sys.stderr.write("%s: note: %d profiling event%s left out (--profiling keeps them)\n"
                         % (PROG, left_out, "" if left_out == 1 else "s"))


def _shortened(text: str, limit: int = 60) -> str:
    """A filter as named in a message: a long one by its start (the message
    gives a column where it matters)."""
    return text if len(text) <= limit else text[:limit - 3] + "..."


@contextlib.contextmanager
def read_faults() -> Iterator[None]:
    """A damaged event, read in the block, reported as bad input."""
    from .events import READ_FAULTS

    try:
        yield
    except READ_FAULTS as e:
        where = getattr(e, "event_range", None)
        if where is None:
            raise
        raise CliError("cannot read events %d to %d: %s" % (where[0], where[1], e)) from None


def read_processes(capture: Capture) -> List[Dict[str, Any]]:
    """The process table as the native reader gives it (times as texts)."""
    try:
        return capture.core.processes(capture.tz_offset)
    except UnicodeError as e:
        raise CliError("cannot read the process table: %s" % e) from None


# -- several captures -------------------------------------------------------



def capture_names(paths: Sequence[str]) -> List[str]:
    """The capture column's text for each capture: its file name, or the
    paths as given when two captures share a file name."""
    names = [os.path.basename(p) for p in paths]
    return names if len(set(names)) == len(names) else list(paths)


def open_sources(args: argparse.Namespace, columns: Sequence[str],
                 extra: Any = None) -> Tuple[List[Source], int]:
    """([(name, capture, events)], profiling events left out): each capture of
    the run with the events it selects, with `columns` (the capture column
    aside); at most --limit events in all, the first ones, when the run has
    that option (profiling events are then counted up to the last one read)."""
    read = [c for c in columns if c != CAPTURE]
    sources: List[Source] = []
    left_out = 0
    opened: List[Capture] = []
    limit: Optional[int] = getattr(args, "limit", None)
    try:
        for path, name in zip(args.captures, capture_names(args.captures)):
            opened.append(open_capture(path, args.salvage, args.tz))
            events = select_events(opened[-1], args, read, extra, limit)
            if limit is not None:
                limit -= len(events)
            sources.append((name, opened[-1], events))
            left_out += events.profiling_left_out()
    except BaseException:
        for capture in opened:
            capture.close()
        raise
    return sources, left_out


def close_sources(sources: Sequence[Source]) -> None:
    for _, capture, _ in sources:
        capture.close()


def source_pages(sources: Sequence[Source], columns: Sequence[str],
                 page_size: int) -> Generator[pa.RecordBatch, None, None]:
    """The selected events of every source, page by page, as the native
    reader's record batches with `columns`; the column CAPTURE, when named,
    holds the source's name. Gives at least one page, without rows when
    nothing is selected, so that the columns' types are known. The next page
    is read while the caller handles one (close the iterator before the
    captures)."""
    given = False
    with read_faults():
        for number, (name, _, events) in enumerate(sources):
            pages: Iterable[pa.RecordBatch] = events.iter_batches(page_size, typed=False)
            if not given and number == len(sources) - 1 and not len(events):
                pages = [events.empty_batch(typed=False)]
            for batch in read_ahead(pages):
                given = True
                yield with_capture(batch, name, columns)


def with_capture(batch: pa.RecordBatch, name: str, columns: Sequence[str]) -> pa.RecordBatch:
    """The batch's `columns`; CAPTURE, when one of them, holds `name`."""
    import pyarrow

    if CAPTURE not in columns:
        return batch
    names = pyarrow.DictionaryArray.from_arrays(
        pyarrow.nulls(batch.num_rows, pyarrow.int32()).fill_null(0), pyarrow.array([name]))
    arrays = [names if c == CAPTURE else batch.column(c) for c in columns]
    return pyarrow.RecordBatch.from_arrays(arrays, names=list(columns))


# -- commands ---------------------------------------------------------------

def cmd_info(args: argparse.Namespace) -> None:
    load_columns()
    with open_capture(args.capture, args.salvage, args.tz) as capture:
        try:
            with read_faults():
                info = capture.info
        except UnicodeError as e:
            raise CliError("cannot read the process table: %s" % e) from None
    if not info["Events"] and args.format != "json":
        info["First event"] = info["Last event"] = "-"
    print_pairs(list(info.items()), args.format)


PROCESS_COLUMNS = ("process_index", "pid", "parent_pid", "process_name", "session", "user",
                   "integrity", "start_time", "end_time", "command_line")
MODULE_COLUMNS = ("base_address", "size", "version", "path")


def _module_cells(m: Dict[str, Any]) -> List[Any]:
    return ["0x%x" % m["base_address"], "0x%x" % m["size"], m["version"], m["path"]]


def cmd_processes(args: argparse.Namespace) -> None:
    with open_capture(args.capture, args.salvage, args.tz) as capture:
        processes = read_processes(capture)
        modules = {p["process_index"]: capture.core.process_modules(p["process_index"])
                   for p in processes} if args.modules else {}
    if args.tree:
        print_tree(processes, args.format)
        return
    if args.format == "json":
        for p in processes:
            if args.modules:
                p["modules"] = modules[p["process_index"]]
        print_json(processes)
    elif args.format == "csv":
        if args.modules:
            print_csv([("process_index",) + MODULE_COLUMNS] + [
                [p["process_index"]] + _module_cells(m)
                for p in processes for m in modules[p["process_index"]]])
        else:
            print_csv([PROCESS_COLUMNS] + [[p[c] for c in PROCESS_COLUMNS] for p in processes])
    else:
        lines = aligned([list(PROCESS_COLUMNS)] + [[p[c] for c in PROCESS_COLUMNS]
                                                   for p in processes])
        out = [lines[0]]
        for p, line in zip(processes, lines[1:]):
            out.append(line)
            if modules.get(p["process_index"]):
                out += aligned([list(MODULE_COLUMNS)] + [
                    _module_cells(m) for m in modules[p["process_index"]]], indent="    ")
        print_lines(out)


def print_tree(processes: List[Dict[str, Any]], fmt: Optional[str]) -> None:
    if fmt == "json":
        print_json(views.tree_objects(processes))
    elif fmt == "csv":
        columns = ("depth", "parent_missing", "process_index") + views.TREE_COLUMNS
        rows: List[Sequence[Any]] = [columns]
        print_csv(rows + [
            [depth, "true" if missing else "false"] + [p[c] if p[c] is not None else ""
                                                       for c in columns[2:]]
            for depth, missing, p in views.tree_rows(processes)])
    else:
        print_lines(aligned(views.tree_table(processes)))


def resolve_format(args: argparse.Namespace) -> str:
    fmt: str = args.format or (format_for_path(args.output)
                               if args.output and args.output != "-" else "table")
    return fmt


def cmd_events(args: argparse.Namespace) -> None:
    _load_core()  # the column names come from the native field table
    load_columns()
    fmt = resolve_format(args)
    try:
        columns = parse_columns(args.columns)
    except ValueError as e:
        raise CliError("--columns: %s" % e) from None
    if len(args.captures) > 1 and CAPTURE not in columns:
        columns.insert(0, CAPTURE)
    to_file = args.output not in (None, "-")
    if fmt in BINARY_FORMATS and not to_file:
        raise CliError("the %s format is written to a file: give --output FILE" % fmt)
    for capture in args.captures:
        if to_file and os.path.exists(args.output) and os.path.samefile(args.output, capture):
            raise CliError("refusing to write the output over the capture '%s'" % capture)
    sources, left_out = open_sources(args, columns)
    total = sum(len(events) for _, _, events in sources)
    show_progress = args.progress
    if show_progress is None:
        show_progress = to_file and sys.stderr.isatty()

    out = OutputFile(args.output)
    progress: Optional[Progress] = None
    writer: Any = None
    pages = source_pages(sources, columns, args.page_size)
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
        note_left_out(left_out)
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
        pages.close()
        for _, capture, _ in sources:
            capture.close()


FIELD_COLUMNS = ("name", "type", "operators", "aliases", "description")


def cmd_fields(args: argparse.Namespace) -> None:
    fields = _load_core().fields()
    if args.format == "json":
        print_json(fields)
        return
    rows = [[f["name"], f["type"], " ".join(f["operators"]) or "-",
             ", ".join(f["aliases"]), f["description"]] for f in fields]
    if args.format == "csv":
        print_csv([list(FIELD_COLUMNS)] + rows)
    else:
        print_lines(aligned([list(FIELD_COLUMNS)] + rows))


def cmd_export_dataset(args: argparse.Namespace) -> None:
    _load_core()
    load_columns()
    from .capture_set import CaptureError
    from .datasets import export_dataset

    try:
        result = export_dataset(args.out_dir, args.captures, filter=args.filter,
                                columns=args.columns, tz=args.tz, overwrite=args.overwrite,
                                on_error="skip" if args.skip_damaged else "raise",
                                profiling=True)  # every event, as the events command
    except (ValueError, CaptureError) as e:
        raise CliError(str(e)) from None
    except OSError as e:
        raise CliError("cannot write the dataset: %s" % e) from None
    print_lines(["written  %s  %d events" % (name, rows) for name, rows in result.written]
                + ["present  %s" % name for name in result.present]
                + ["skipped  %s" % message for _, message in result.skipped])


def cmd_view(args: argparse.Namespace) -> None:
    try:
        from .viewer.server import run
    except ImportError as e:
        raise CliError("the viewer needs Starlette and uvicorn (pip install "
                       "'vantrel-reader-core[viewer]'): %s" % e) from None
    try:
        run(args.capture, args.port, not args.no_browser, args.tz, args.salvage)
    except ValueError as e:
        raise CliError(str(e)) from None


Command = Callable[[argparse.Namespace], None]


def _command_module(name: str) -> Command:
    """A command implemented in vantrel_reader/commands/NAME.py, imported when run."""
    def run(args: argparse.Namespace) -> None:
        import importlib

        importlib.import_module("%s.commands.%s" % (__package__, name)).run(args)
    return run


COMMANDS: Dict[str, Command] = {"info": cmd_info, "processes": cmd_processes, "stack": _command_module("stack"),
            "events": cmd_events, "stats": _command_module("stats"),
            "summary": _command_module("summary"), "fields": cmd_fields,
            "export-dataset": cmd_export_dataset, "view": cmd_view}


# -- entry point ------------------------------------------------------------

def _quiet_stdout() -> None:
    """After standard output failed (a closed pipe, a full disk): send what is
    still buffered for it to nowhere, so that the interpreter's final flush
    adds no second message."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command; returns the exit status."""
    # Text that no encoding can take (a lone surrogate from a bad UTF-16 name
    # in the capture) is printed as \uXXXX rather than ending the run.
    cast(io.TextIOWrapper, sys.stdout).reconfigure(errors="backslashreplace")
    args = None
    try:
        args = build_parser().parse_args(argv)
        COMMANDS[args.command](args)
        sys.stdout.flush()
        return 0
    except CliError as e:
        _error(str(e))
        return EXIT_BAD_INPUT
    except OutputError as e:
        _error(str(e))
        return EXIT_BAD_INPUT
    except BrokenPipeError:
        # The reader went away (e.g. "| head"): that ends the run, quietly.
        _quiet_stdout()
        return 0
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except MemoryError:
        # The same run may pass with fewer events read at a time.
        paged = getattr(args, "page_size", None) is not None
        _error("out of memory" + (" (a smaller --page-size needs less)" if paged else ""))
        return EXIT_BAD_INPUT
    except OSError as e:
        # Standard output failing for another reason than a closed pipe,
        # e.g. a full disk.
        _quiet_stdout()
        _error("cannot write the output: %s" % (e.strerror or e))
        return EXIT_FAILURE


def _error(message: str) -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        _quiet_stdout()
    sys.stderr.write("%s: error: %s\n" % (PROG, " ".join(message.splitlines())))
    sys.stderr.flush()
