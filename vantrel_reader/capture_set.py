"""Many captures read as one: the capture files of a list, a glob or a
directory, each cut into ranges of events, and the reading of one range,
through the Python API (vantrel_reader.open).

A range is read by whoever holds its `Part`: the part names the file, the
event range, the capture's filter tree and zone offset, so the reader opens
the file itself (on a worker of a cluster, say) and nothing else has to
travel. Ranges come from each capture's event count; planning them scans
nothing.

A capture that cannot be read is a `CaptureError` naming its file, or, with
on_error="skip", a warning in the log and no rows.
"""

import glob
import logging
import os
from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa

from .capture import Capture, PathLike
from .capture import open as open_capture
from .errors import READ_FAULTS, CaptureError
from .events import ColumnSpec, FilterSpec, resolve_columns
from .filters import MAX_TREE_DEPTH, check_tree, parse_filter, value_reader
from .columns import in_zone
from .timezones import TzSpec, parse_tz, zone_name

log = logging.getLogger(__name__)

CAPTURE_EXTENSION = ".pml"
ON_ERROR = ("raise", "skip")
_GLOB_CHARS = "*?["
# Times of a filter are checked against this first event before any capture
# is opened; each capture reads them against its own.
_CHECK_FIRST_EVENT = 125911584000000000  # 2000-01-01T00:00:00 UTC as a FILETIME
# What reading a damaged capture raises, and opening it besides (ValueError:
# an unknown field or filter value, the caller's fault, is not among them).
CAPTURE_FAULTS = (OSError,) + READ_FAULTS


class Part(NamedTuple):
    """One range of events of one capture, all a reader needs to read it."""

    path: str
    name: str
    event_count: int  # the capture's, when it was planned
    start: int
    stop: int
    tree: Any  # the capture's filter tree, None for every event
    tz: int  # the capture's offset, seconds east of UTC


# -- captures and options -------------------------------------------------------

def capture_files(paths: Union[PathLike, Iterable[PathLike]]) -> List[str]:
    """The capture files of `paths`: a path, a glob or a directory (its
    *.pml files), or a list of them; in the order given, each directory's and
    glob's files sorted, each file once. ValueError for a glob that matches
    nothing."""
    items: Iterable[PathLike] = [paths] if isinstance(paths, (str, os.PathLike)) else paths
    found: List[str] = []
    for given in items:
        item = os.fspath(given)
        if os.path.isdir(item):
            matches = sorted(glob.glob(os.path.join(glob.escape(item), "*" + CAPTURE_EXTENSION)))
        elif any(c in item for c in _GLOB_CHARS) and not os.path.exists(item):
            matches = sorted(p for p in glob.glob(item) if not os.path.isdir(p))
            if not matches:
                raise ValueError("no capture matches '%s'" % item)
        else:
            matches = [item]
        found += [p for p in matches if p not in found]
    return found


def capture_name(path: str) -> str:
    """A capture's name in results and datasets: its file name without .pml."""
    base = os.path.basename(path)
    if base.lower().endswith(CAPTURE_EXTENSION):
        base = base[:-len(CAPTURE_EXTENSION)]
    return base


def capture_names(paths: Sequence[str]) -> List[str]:
    """The capture column's text for each of `paths` as the command line
    shows it: capture_name, or the paths as given when two captures share a
    name."""
    names = [capture_name(p) for p in paths]
    return names if len(set(names)) == len(names) else list(paths)


def named_captures(paths: Union[PathLike, Iterable[PathLike]]) -> List[Tuple[str, str]]:
    """[(name, path)] of capture_files(paths); ValueError when two files
    share a name, since rows and datasets tell captures apart by it."""
    named: Dict[str, str] = {}
    for path in capture_files(paths):
        name = capture_name(path)
        if name in named:
            raise ValueError("captures '%s' and '%s' have the same name '%s'"
                             % (named[name], path, name))
        named[name] = path
    return list(named.items())


def result_columns(columns: ColumnSpec) -> List[str]:
    """The API's column names for `columns` (default the command line's),
    with event_index always among them."""
    names, _ = resolve_columns(columns)
    return ["event_index"] + [c for c in names if c != "event_index"]


def check_options(filter: FilterSpec, tz: TzSpec, on_error: str) -> None:
    """Raises ValueError for options that no capture can take (the zone, the
    filter's syntax, fields and values) before any capture is opened."""
    if on_error not in ON_ERROR:
        raise ValueError("on_error must be 'raise' or 'skip', not %r" % (on_error,))
    offset = parse_tz(tz)
    if isinstance(filter, str):
        parse_filter(filter, MAX_TREE_DEPTH - 1,
                     value_reader(offset, lambda: _CHECK_FIRST_EVENT))
    elif filter is not None:
        check_tree(filter, MAX_TREE_DEPTH - 1)


def failed(path: str, reason: object, on_error: str) -> None:
    """Raises the CaptureError of `path`, or logs it for on_error="skip"."""
    error = reason if isinstance(reason, CaptureError) else CaptureError(path, reason)
    if on_error == "raise":
        raise error from None
    log.warning("skipping capture %s", error)


def open_checked(path: str, tz: TzSpec) -> Capture:
    """vantrel_reader.open, with the faults of the file as CaptureError."""
    try:
        return open_capture(path, tz)
    except CAPTURE_FAULTS as e:
        raise CaptureError(path, e) from None


# -- timestamps of many captures --------------------------------------------------

def zone_of(tz: TzSpec, first_schema: pa.Schema) -> Optional[str]:
    """The zone of the timestamp column over all captures: a zone name as
    given (its captures' offsets may differ, summer and winter), otherwise
    the first capture's fixed offset."""
    name = zone_name(tz)
    if name is not None:
        return name
    for field in first_schema:
        if pa.types.is_timestamp(field.type):
            zone: Optional[str] = field.type.tz
            return zone
    return None


# -- planning -----------------------------------------------------------------------

def plan_parts(captures: Iterable[Tuple[str, str]], filter: FilterSpec, tz: TzSpec,
               profiling: bool, events_per_partition: int,
               on_error: str) -> Tuple[List[Part], Optional[str]]:
    """(Parts, the first readable path or None): each capture of
    [(name, path)] in ranges of `events_per_partition` events, from its event
    count. A capture that cannot be opened raises or is skipped."""
    if events_per_partition < 1:
        raise ValueError("events_per_partition must be at least 1")
    parts: List[Part] = []
    readable: Optional[str] = None
    for name, path in captures:
        try:
            with open_checked(path, tz) as capture:
                count = capture.event_count
                # Parsed here, against this capture's first event (a capture
                # without events has none to read "+30s" against); no scan.
                tree = capture.events(filter, profiling=profiling).filter_tree if count else None
                offset = capture.tz_offset
        except CaptureError as e:
            failed(path, e, on_error)
            continue
        readable = readable or path
        for start in range(0, count, events_per_partition):
            parts.append(Part(path, name, count, start, min(count, start + events_per_partition),
                              tree, offset))
    return parts, readable


def empty_table(path: str, columns: ColumnSpec, tz: TzSpec) -> pa.Table:
    """The typed columns without rows (read from no event)."""
    with open_checked(path, tz) as capture:
        return capture.read([], columns)


# -- reading one part ---------------------------------------------------------------

def range_tree(start: int, stop: int, tree: Any) -> Dict[str, List[Any]]:
    """`tree` limited to the events start..stop-1: the range's leaves in the
    tree's top AND (or in a new one), where the native scan takes them to
    scan the range alone."""
    leaves = [["event_index", ">=", start], ["event_index", "<=", stop - 1]]
    if isinstance(tree, dict) and len(tree) == 1 and str(next(iter(tree))).upper() == "AND":
        return {"AND": leaves + list(next(iter(tree.values())))}
    return {"AND": leaves + [tree]}


def read_part(part: Part, columns: ColumnSpec, on_error: str = "raise") -> Optional[pa.Table]:

    """The typed columns of the part's selected events as one Arrow table;
    None for a capture skipped (on_error="skip")."""
    try:
        with open_checked(part.path, part.tz) as capture:
            if capture.event_count != part.event_count:
                raise CaptureError(part.path, "holds %d events, %d when it was listed"
                                   % (capture.event_count, part.event_count))
            if part.tree is None:
                return capture.read(np.arange(part.start, part.stop, dtype=np.int64), columns)
            tree = range_tree(part.start, part.stop, part.tree)
            return capture.events(tree, columns, profiling=True).to_arrow()
    except (CaptureError,) + CAPTURE_FAULTS as e:
        failed(part.path, e, on_error)
    return None
