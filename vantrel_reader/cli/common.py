"""What the commands share: their errors, the options most of them take,
opening captures and selecting events through the Python API
(vantrel_reader.open and Capture.events), and reading the selection page by
page. Filter parsing, times and the selection live in the API; this module
turns their faults into messages. Profiling events are left out unless
--profiling is given, with a note on standard error saying how many.
"""

from __future__ import annotations

import argparse
import contextlib
import sys
from types import ModuleType
from typing import (TYPE_CHECKING, Any, Callable, Dict, Generator, Iterable, Iterator, List,
                    Optional, Sequence, Tuple, Union)

from ..fields import CAPTURE
from ..timezones import offset_text_seconds, parse_tz
from .read_ahead import read_ahead
from .reports import REPORT_FORMATS

if TYPE_CHECKING:
    import pyarrow as pa

    from ..capture import Capture
    from ..events import Events

PROG = "vantrel-reader"
# How the native reader says that the capture was cut while it was read.
CHANGED_FILE = "capture file changed while reading"
DEFAULT_PAGE_SIZE = 10000
# Counts and summaries keep no page once it is counted: larger pages spend
# less on each group-by's fixed cost.
COUNTING_PAGE_SIZE = 100000
REPORT_HELP = "table (default), json or csv"

# One capture a command reads, as the command line opens it: its name, the
# capture and its selected events.
Source = Tuple[str, "Capture", "Events"]


class CliError(Exception):
    """Bad input: the message is printed as one line and the exit status is 2."""


class DamagedCapture(CliError):
    """A capture that cannot be opened or read; --skip-damaged goes on
    without it."""


def load_core() -> ModuleType:
    try:
        import _pml_core
    except ImportError as e:
        raise CliError("the native module _pml_core cannot be loaded: %s" % e) from None
    return _pml_core


# -- options ----------------------------------------------------------------

class Once(argparse.Action):
    """An option that may be given once: a second value is an error rather
    than silently replacing the first."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: Optional[str] = None) -> None:
        if getattr(namespace, self.dest, None) is not None:
            raise argparse.ArgumentError(self, "given more than once")
        setattr(namespace, self.dest, values)


def tz_offset(text: str) -> Union[int, str]:
    """The --tz zone as the API takes it: seconds east of UTC from a number
    of seconds or [+-]HH:MM; "local" or a zone name (Europe/Berlin) as the
    text, checked here and taken at the first capture's first event when it
    is opened (see open_sources)."""
    text = text.strip()
    try:
        value = offset_text_seconds(text)
        if value is None:
            parse_tz(text)  # an unknown name is refused now
            return text
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return value


def count(minimum: int) -> Callable[[str], int]:
    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected a whole number, got '%s'" % text) from None
        if value < minimum:
            raise argparse.ArgumentTypeError("must be at least %d, got %d" % (minimum, value))
        return value
    return convert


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
  Values are read by the field, alike in both forms: whole numbers (decimal
  or 0x...), durations with an optional unit (1.5ms; ns, us, ms, s, min;
  seconds without), times as 2024-01-17 21:20:00[.1234567] (a blank or T;
  Z or +01:00 at the end is honoured), 21:20:00 alone (the first event's
  day), or +30s / +2min after the first event; true or false.
  Quote a value that holds blanks or parentheses, with ' or "; a quote inside
  is written twice; backslashes are taken as they are. A filter that starts
  with { or [ is the JSON tree form, e.g. {"NOT": ["pid", "is", 4]}.
"""


def add_capture(p: argparse.ArgumentParser, several: bool = False) -> None:
    """The capture positional (one, or several with their names in a
    'capture' column) and --salvage."""
    if several:
        p.add_argument("captures", metavar="CAPTURE", nargs="+",
                       help="capture files (.pml), globs or directories of them; with "
                            "several, rows gain a 'capture' column (the file name "
                            "without .pml)")
    else:
        p.add_argument("capture", metavar="CAPTURE", help="the capture file (.pml)")
    p.add_argument("--salvage", action="store_true",
                   help="read a capture cut short (copied while it was recorded, or its "
                        "disk full): the events up to the first incomplete one, and the "
                        "process table if it is still whole")
    if several:
        p.add_argument("--skip-damaged", action="store_true",
                       help="go on without a capture that cannot be opened or scanned, "
                            "with a note on standard error naming it")


def add_format(p: argparse.ArgumentParser, formats: Iterable[str] = REPORT_FORMATS,
               help_text: str = REPORT_HELP) -> None:
    p.add_argument("--format", action=Once, choices=formats, help=help_text)


def add_tz(p: argparse.ArgumentParser) -> None:
    p.add_argument("--tz", type=tz_offset, default=0, metavar="TZ",
                   help="time zone of shown and filtered times: seconds east of UTC, "
                        "[+-]HH:MM (a negative one as --tz=-05:00; HH:MM is east), "
                        "'local' (this machine's zone) or a zone name such as "
                        "Europe/Berlin; a zone takes its offset at the (first) capture's "
                        "first event; default 0 (UTC)")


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
    p.add_argument("--process", action="append", type=process_option, metavar="PID|NAME[,...]",
                   help="only the events of these processes: a pid takes every process "
                        "that had it (Windows reuses pids), a name is compared ignoring "
                        "case; given more than once, any of them")
    p.add_argument("--descendants", action="store_true",
                   help="with --process: also every process they started, however deep, "
                        "as processes --tree links them")


def process_option(text: str) -> List[Any]:
    from ..process_tree import process_items

    try:
        return process_items(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_page_size(p: argparse.ArgumentParser, default: int = COUNTING_PAGE_SIZE) -> None:
    p.add_argument("--page-size", type=count(1), default=default, help=argparse.SUPPRESS)


# -- reading ----------------------------------------------------------------

def open_capture(path: str, salvage: bool = False, tz: Union[int, str] = 0) -> Capture:
    """The capture through the API, its faults as bad input."""
    load_core()
    from ..capture import cut_short_note, open as open_api

    try:
        capture = open_api(path, tz, salvage=salvage)
        if not salvage and capture.looks_cut_short:
            sys.stderr.write("%s: note: %s\n" % (PROG, cut_short_note(path)))
        return capture
    except IsADirectoryError:
        raise DamagedCapture("%s: is a directory" % path) from None
    except OSError as e:
        # As the system says it when opening the file failed; the native
        # reader's own message otherwise.
        raise DamagedCapture("%s: %s" % (path, e.strerror if e.filename is not None else e)
                             ) from None
    except (RuntimeError, ValueError) as e:
        raise DamagedCapture("%s: %s" % (path, e)) from None


TIME_OPTIONS = {"from_": "--from", "to": "--to"}


def select_events(capture: Capture, args: argparse.Namespace, columns: Sequence[str],
                  extra: Any = None, limit: Optional[int] = None) -> Events:
    """The events that the run's filters, --from, --to and --profiling select,
    scanned (a scan fault is bad input), the first `limit` of them when given;
    `extra`, a tree, narrows them."""
    from ..errors import TimeOptionError
    from ..events import AllOf

    process: Optional[List[Any]] = None
    if getattr(args, "process", None):
        process = [item for items in args.process for item in items]
    elif getattr(args, "descendants", False):
        raise CliError("--descendants applies to --process: give --process")
    try:
        if process is not None and not capture.process_indices(process):
            sys.stderr.write("%s: note: %s: no process matches --process %s\n"
                             % (PROG, capture.path, ",".join(str(p) for p in process)))
        with read_faults():  # a time of day or an offset reads the first event
            events = capture.events(AllOf(extra, *args.filter), columns,
                                    from_=args.time_from, to=args.time_to,
                                    profiling=args.profiling, process=process,
                                    descendants=getattr(args, "descendants", False))
    except TimeOptionError as e:
        raise CliError("%s: %s" % (TIME_OPTIONS[e.option], e.reason)) from None
    except UnicodeError as e:
        raise DamagedCapture("%s: cannot read the process table: %s" % (capture.path, e)
                             ) from None
    except ValueError as e:
        text = getattr(e, "filter", None)
        if not isinstance(text, str):
            raise
        raise CliError("bad filter \"%s\": %s" % (_shortened(text), e)) from None
    try:
        # The first `limit` are found by scanning from the first event on, so
        # that a short export does not scan the whole capture.
        from ..notes import warnings_as_notes

        with warnings_as_notes():
            return events.scan() if limit is None else events.first(limit)
    except (ValueError, RuntimeError, TypeError) as e:
        message = str(e)
        if message.startswith(CHANGED_FILE):
            raise DamagedCapture(message) from None  # the capture, not the filter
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
    from ..errors import READ_FAULTS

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

def capture_paths(given: Sequence[str]) -> List[str]:
    """The capture files of the command line's CAPTURE arguments: files,
    globs and directories of .pml files."""
    from ..capture_set import capture_files

    try:
        return capture_files(given)
    except ValueError as e:
        raise CliError(str(e)) from None


def open_sources(args: argparse.Namespace, columns: Sequence[str],
                 extra: Any = None) -> Tuple[List[Source], int]:
    """([(name, capture, events)], profiling events left out): each capture of
    the run with the events it selects, with `columns` (the capture column
    aside); at most --limit events in all, the first ones, when the run has
    that option (profiling events are then counted up to the last one read)."""
    from ..capture_set import capture_names

    read = [c for c in columns if c != CAPTURE]
    sources: List[Source] = []
    left_out = 0
    opened: List[Capture] = []
    limit: Optional[int] = getattr(args, "limit", None)
    skip = getattr(args, "skip_damaged", False)
    try:
        for path, name in zip(args.captures, capture_names(args.captures)):
            capture: Optional[Capture] = None
            try:
                capture = open_capture(path, args.salvage, args.tz)
                opened.append(capture)
                # One offset for the whole run: a zone's at the first capture read.
                args.tz = capture.tz_offset
                events = select_events(capture, args, read, extra, limit)
            except DamagedCapture as e:
                if not skip:
                    raise
                if capture is not None:
                    opened.pop().close()
                message = str(e)
                if not message.startswith(path + ": "):
                    message = "%s: %s" % (path, message)
                sys.stdout.flush()
                sys.stderr.write("%s: note: skipped %s\n" % (PROG, message))
                continue
            if limit is not None:
                limit -= len(events)
            sources.append((name, opened[-1], events))
            left_out += events.profiling_left_out()
        if not sources:
            raise CliError("no capture could be read")
    except BaseException:
        for capture in opened:
            capture.close()
        raise
    return sources, left_out


def close_sources(sources: Sequence[Source]) -> None:
    for _, capture, _ in sources:
        capture.close()


def source_pages(sources: Sequence[Source], columns: Sequence[str],
                 page_size: int, shown: bool = False) -> Generator[pa.RecordBatch, None, None]:
    """The selected events of every source, page by page, as the native
    reader's record batches with `columns` (shown: typed, with the display
    texts beside, see Events.iter_shown; otherwise the display values); the
    column CAPTURE, when named, holds the source's name. Gives at least one page, without rows when
    nothing is selected, so that the columns' types are known. The next page
    is read while the caller handles one (close the iterator before the
    captures)."""
    given = False
    with read_faults():
        for number, (name, _, events) in enumerate(sources):
            pages: Iterable[pa.RecordBatch] = (events.iter_shown(page_size) if shown else
                                               events.iter_batches(page_size, typed=False))
            if not given and number == len(sources) - 1 and not len(events):
                pages = [events.empty_shown() if shown else events.empty_batch(typed=False)]
            for batch in read_ahead(pages):
                given = True
                yield with_capture(batch, name, columns)


def with_capture(batch: pa.RecordBatch, name: str, columns: Sequence[str]) -> pa.RecordBatch:
    """The batch's `columns`, then its other columns; CAPTURE, when one of
    them, holds `name`."""
    import pyarrow

    if CAPTURE not in columns:
        return batch
    names = pyarrow.DictionaryArray.from_arrays(
        pyarrow.nulls(batch.num_rows, pyarrow.int32()).fill_null(0), pyarrow.array([name]))
    order = list(columns) + [c for c in batch.schema.names if c not in columns]
    arrays = [names if c == CAPTURE else batch.column(c) for c in order]
    return pyarrow.RecordBatch.from_arrays(arrays, names=order)
