"""Many captures read as one: the capture files of a list, a glob or a
directory, each cut into ranges of events, and the reading of one range.

A range is read by whoever holds its `Part`: the part names the file, the
event range and the capture's filter tree, so the reader opens the file
itself (on a worker of a cluster, say) and nothing else has to travel. The
ranges come from each capture's header (its event count); no event is read
to plan them.

A capture that cannot be read is a `CaptureError` naming its file, or, with
on_error="skip", a warning in the log and no rows.
"""

import glob
import logging
import os
from typing import Any, NamedTuple

import numpy as np
import pyarrow as pa

from .fields import DEFAULT_COLUMNS, parse_columns
from .filters import MAX_TREE_DEPTH, check_tree, parse_filter
from .values import TimeContext, convert_value

log = logging.getLogger(__name__)

CAPTURE_EXTENSION = ".pml"
ON_ERROR = ("raise", "skip")
PAGE_ROWS = 100_000
_GLOB_CHARS = "*?["
_CHECK_FIRST_EVENT = "2000-01-01T00:00:00.0000000"


class CaptureError(RuntimeError):
    """A capture that cannot be read; the message starts with its path."""

    def __init__(self, path, reason):
        super().__init__("%s: %s" % (path, reason))
        self.path = path
        self.reason = reason

    def __reduce__(self):  # raised on a worker, unpickled where it is shown
        return CaptureError, (self.path, self.reason)


class Part(NamedTuple):
    """One range of events of one capture, all a reader needs to read it."""

    path: str
    name: str
    event_count: int  # the capture's, when it was planned
    start: int
    stop: int
    tree: Any  # the capture's filter tree, None for every event


def capture_files(paths):
    """The capture files of `paths`: a path, a glob or a directory (its
    *.pml files), or a list of them; in the order given, each directory's and
    glob's files sorted, each file once. ValueError for a path that names
    nothing."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    found = []
    for item in paths:
        item = os.fspath(item)
        if os.path.isdir(item):
            matches = sorted(glob.glob(os.path.join(glob.escape(item), "*" + CAPTURE_EXTENSION)))
        elif any(c in item for c in _GLOB_CHARS) and not os.path.exists(item):
            matches = sorted(p for p in glob.glob(item) if not os.path.isdir(p))
            if not matches:
                raise ValueError("no capture matches '%s'" % item)
        else:
            matches = [item]
        for path in matches:
            if path not in found:
                found.append(path)
    return found


def capture_name(path):
    """A capture's name in results and datasets: its file name without .pml."""
    base = os.path.basename(path)
    if base.lower().endswith(CAPTURE_EXTENSION):
        base = base[:-len(CAPTURE_EXTENSION)]
    return base


def named_captures(paths):
    """[(name, path)] of capture_files(paths); ValueError when two files
    share a name, since rows and datasets tell captures apart by it."""
    named = {}
    for path in capture_files(paths):
        name = capture_name(path)
        if name in named:
            raise ValueError("captures '%s' and '%s' have the same name '%s'"
                             % (named[name], path, name))
        named[name] = path
    return list(named.items())


def result_columns(columns):
    """The columns read: `columns` (a list or comma-separated names, "all";
    default the command line's) with event_index always among them."""
    if columns is None:
        columns = DEFAULT_COLUMNS
    text = columns if isinstance(columns, str) else ",".join(columns)
    names = parse_columns(text)
    return ["event_index"] + [c for c in names if c != "event_index"]


def tz_seconds(tz):
    """Seconds east of UTC of a zone: a number of seconds, "UTC", or a text
    the command line's --tz takes."""
    if isinstance(tz, int):
        return tz
    if isinstance(tz, str) and tz.strip().upper() == "UTC":
        return 0
    from .cli import tz_offset

    try:
        return tz_offset(str(tz))
    except Exception as e:  # argparse's type error
        raise ValueError("tz: %s" % e) from None


def check_on_error(on_error):
    if on_error not in ON_ERROR:
        raise ValueError("on_error must be 'raise' or 'skip', not %r" % (on_error,))


def failed(path, reason, on_error):
    """Raises the CaptureError of `path`, or logs it for on_error="skip"."""
    error = reason if isinstance(reason, CaptureError) else CaptureError(path, reason)
    if on_error == "raise":
        raise error
    log.warning("skipping capture %s", error)


# -- opening ------------------------------------------------------------------

def open_reader(path):
    import _pml_core

    try:
        return _pml_core.VantrelReaderCore(path)
    except (RuntimeError, ValueError, OSError) as e:
        raise CaptureError(path, e) from None


def filter_tree(filter, context):
    """The tree of `filter` (readable text, or a tree that is checked), its
    times read in `context`; None for None. Leaves room for the AND that adds
    an event range."""
    if filter is None:
        return None
    if isinstance(filter, str):
        return parse_filter(filter, MAX_TREE_DEPTH - 1,
                            lambda field, value: convert_value(field, value, context))
    check_tree(filter, MAX_TREE_DEPTH - 1)
    return filter


def capture_tree(reader, filter, tz):
    """The filter tree for one capture: times in the zone `tz`, those
    relative to the first event against this capture's first event."""
    return filter_tree(filter, TimeContext(tz, lambda: first_event_time(reader, tz)))


def check_filter(filter, tz):
    """Raises ValueError for a filter that no capture can take (its syntax,
    fields or values) before any capture is opened; each capture reads the
    filter's times against its own first event later."""
    filter_tree(filter, TimeContext(tz, lambda: _CHECK_FIRST_EVENT))


def first_event_time(reader, tz):
    if reader.event_count == 0:
        return None
    return reader.read_events_arrow([0], ["timestamp"], tz).column(0)[0].as_py()


def plan_parts(captures, filter, tz, events_per_partition, on_error):
    """(Parts, a readable path or None): the Parts of [(name, path)], each
    capture's events in ranges of `events_per_partition`, from its header.
    A capture that cannot be opened raises or is skipped; a filter that does
    not parse always raises."""
    if events_per_partition < 1:
        raise ValueError("events_per_partition must be at least 1")
    parts, readable = [], None
    for name, path in captures:
        try:
            with open_reader(path) as reader:
                count = reader.event_count
                tree = capture_tree(reader, filter, tz) if count else None
        except CaptureError as e:
            failed(path, e, on_error)
            continue
        readable = readable or path
        for start in range(0, count, events_per_partition):
            parts.append(Part(path, name, count, start, min(count, start + events_per_partition),
                              tree))
    return parts, readable


# -- reading one part ---------------------------------------------------------

def range_tree(start, stop, tree):
    """`tree` limited to the events start..stop-1: the range's leaves under
    one AND with it, which the native scan uses to scan the range alone."""
    return {"AND": [["event_index", ">=", start], ["event_index", "<=", stop - 1], tree]}


def part_indices(reader, part, tz):
    if part.tree is None:
        return np.arange(part.start, part.stop, dtype=np.int64)
    return reader.filter_events_array(range_tree(part.start, part.stop, part.tree), tz)


def typed_pages(reader, indices, columns, tz, page_rows=PAGE_ROWS):
    """The events of `indices` in pages of typed columns (see columns.py);
    one empty page when there is none, which still gives the types."""
    from . import columns as C

    if not len(indices):
        yield C.parquet_batch(reader.read_events_arrow([], columns, tz), columns, tz)
    for at in range(0, len(indices), page_rows):
        batch = reader.read_events_arrow(indices[at:at + page_rows], columns, tz)
        yield C.parquet_batch(batch, columns, tz)


def read_part(part, columns, tz, on_error="raise"):
    """The typed columns of the part's selected events as one Arrow table;
    None for a capture skipped (on_error="skip")."""
    try:
        with open_reader(part.path) as reader:
            if reader.event_count != part.event_count:
                raise CaptureError(part.path, "holds %d events, %d when it was listed"
                                   % (reader.event_count, part.event_count))
            indices = part_indices(reader, part, tz)
            return pa.Table.from_batches(list(typed_pages(reader, indices, columns, tz)))
    except CaptureError as e:
        failed(part.path, e, on_error)
    except (RuntimeError, IndexError, UnicodeError, ValueError) as e:
        failed(part.path, e, on_error)
    return None


def empty_table(path, columns, tz):
    """The typed columns without rows, from the capture's header alone."""
    with open_reader(path) as reader:
        return pa.Table.from_batches(list(typed_pages(reader, [], columns, tz)))
