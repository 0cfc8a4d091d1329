"""An open capture: `vantrel_reader.open(path)` and the `Capture` it returns.

A Capture holds the native reader and the capture's time zone (one offset in
seconds east of UTC, used for every time shown and every time in a filter).
Its tables are pyarrow Tables; its events are selected lazily as `Events`
(see events.py). Like a Python file, a closed capture refuses every use with
ValueError("I/O operation on closed capture").
"""

from __future__ import annotations

import datetime
import errno
import os
from typing import TYPE_CHECKING, Any, Dict, List, Literal, Mapping, Optional, Tuple, Union, cast

import numpy as np
import pyarrow as pa

import _pml_core

from . import columns as _columns
from .errors import READ_FAULTS, DamagedCaptureError
from .events import (READABLE, AllOf, ColumnSpec, Events, FilterSpec, TimeSpec, read_native,
                     read_typed)
from .process_tree import ProcessChoice, build_tree, process_filter, select_processes
from .timezones import TzSpec, parse_tz, tz_label, zone_name

if TYPE_CHECKING:
    from numpy.typing import ArrayLike

CLOSED_MESSAGE = "I/O operation on closed capture"
# The order of the machine's details in `info`, as the command line shows them.
SYSTEM_ORDER = ("Computer Name", "Operating System", "System Root", "Logical Processors",
                "Memory (RAM)", "System Type")
_PROCESS_TIMES = ("start_time", "end_time")

# Processes as the native reader gives them: times as texts (typed after).
_PROCESS_TEXT_SCHEMA = pa.schema([
    ("process_index", pa.int64()), ("pid", pa.int64()), ("parent_pid", pa.int64()),
    ("parent_process_index", pa.int64()), ("authentication_id", pa.string()),
    ("session", pa.int64()), ("start_time", pa.string()), ("end_time", pa.string()),
    ("virtualized", pa.bool_()), ("is_64_bit", pa.bool_()), ("integrity", pa.string()),
    ("user", pa.string()), ("process_name", pa.string()), ("image_path", pa.string()),
    ("command_line", pa.string()), ("company", pa.string()), ("version", pa.string()),
    ("description", pa.string())])
MODULE_SCHEMA = pa.schema([
    ("process_index", pa.int64()), ("pid", pa.int64()), ("base_address", pa.uint64()),
    ("size", pa.uint64()), ("path", pa.string()), ("version", pa.string()),
    ("company", pa.string()), ("description", pa.string()), ("timestamp", pa.int64())])
"""The columns of Capture.modules()."""

PathLike = Union[str, "os.PathLike[str]"]


def open(path: PathLike, tz: TzSpec = "UTC", *, salvage: bool = False) -> Capture:
    """Opens a capture file (PML version 9) for reading.

    `tz` is the zone of every time shown and filtered: seconds east of UTC,
    "[+-]HH:MM" (without a sign, east), "local" or an IANA zone name such as
    "Europe/Berlin"; a named zone ("local" too) takes its offset at the
    capture's first event. `salvage=True` opens a capture cut short: its
    events up to the first incomplete one.

    Raises FileNotFoundError (and other OSErrors) as Python's open does,
    DamagedCaptureError (a RuntimeError) for a file that is not a readable capture, and ValueError
    for an unknown zone. The Capture is a context manager that closes it.
    """
    text_path = os.fspath(path)
    if not isinstance(text_path, str):
        raise TypeError("path must be a text or an os.PathLike of a text")
    # FileNotFoundError, PermissionError, IsADirectoryError as the system says them.
    if os.path.isdir(text_path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), text_path)
    os.close(os.open(text_path, os.O_RDONLY))
    try:
        core = (_pml_core.VantrelReaderCore.salvage(text_path) if salvage
                else _pml_core.VantrelReaderCore(text_path))
    except RuntimeError as e:
        raise DamagedCaptureError(str(e)) from None
    try:
        # Only a zone given as a text may need the first event's moment.
        offset = parse_tz(tz, _first_event_utc(core) if isinstance(tz, str) else None)
    except BaseException:
        core.close()
        raise
    capture = Capture(core, text_path, offset)
    capture.zone = zone_name(tz)
    return capture


def cut_short_note(path: str) -> str:
    """What to say of a capture whose looks_cut_short is true."""
    return ("%s looks cut short: its host and port tables, the last bytes of a capture, "
            "are incomplete (network addresses may lack their names)" % path)


def _first_event_utc(core: _pml_core.VantrelReaderCore) -> Optional[datetime.datetime]:
    """The first event's time as an aware UTC datetime; None without events or
    when its time cannot be one (then a named zone takes its offset now)."""
    if core.event_count == 0:
        return None
    text = core.read_events_arrow([0], ["timestamp"], 0, typed=False).column(
        "timestamp")[0].as_py()
    try:
        moment = datetime.datetime.strptime(str(text)[:19], "%Y-%m-%dT%H:%M:%S")
    except ValueError:
        return None
    return moment.replace(tzinfo=datetime.timezone.utc)


class Capture:
    """An open capture file. Create it with `vantrel_reader.open(path)`.

    Attributes: `path`, `tz_offset` (seconds east of UTC), `event_count`,
    `info`, and `core`, the native reader underneath for advanced use.
    """

    def __init__(self, core: _pml_core.VantrelReaderCore, path: str, tz_offset: int) -> None:
        """Wraps an open native reader; use `vantrel_reader.open` instead."""
        self._core: Optional[_pml_core.VantrelReaderCore] = core
        self.path: str = path
        """The capture file's path, as given to open()."""
        self.tz_offset: int = tz_offset
        """The zone of shown and filtered times, in seconds east of UTC."""
        self.zone: Optional[str] = None
        """The zone's name when open() was given one ("Europe/Berlin"): typed
        times carry it, so that local times stay right across a change of
        daylight-saving time inside the capture; None for a fixed offset."""
        self._first_event: Optional[Tuple[Optional[int]]] = None  # read once, when asked for
        self._info: Optional[Dict[str, Any]] = None

    # -- life cycle ---------------------------------------------------------

    @property
    def core(self) -> _pml_core.VantrelReaderCore:
        """The native reader; ValueError once the capture is closed."""
        if self._core is None:
            raise ValueError(CLOSED_MESSAGE)
        return self._core

    @property
    def looks_cut_short(self) -> bool:
        """True when the file ends before or inside its host or port table,
        its last bytes: a copy that lost its end. The events and processes
        were read; network addresses may then lack their host and port
        names."""
        return bool(self.core.looks_cut_short)

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._core is None

    def close(self) -> None:
        """Closes the capture and unmaps the file; closing again does nothing.
        Every later use raises ValueError, as for a closed file."""
        if self._core is not None:
            self._core.close()
            self._core = None

    def __enter__(self) -> Capture:
        """The capture itself; leaving the `with` block closes it."""
        self.core  # a closed capture cannot be entered again
        return self

    def __exit__(self, *exc_info: object) -> None:
        """Closes the capture."""
        self.close()

    def __repr__(self) -> str:
        if self._core is None:
            return "<vantrel_reader.Capture %r closed>" % self.path
        return "<vantrel_reader.Capture %r: %d events, %s>" % (
            self.path, self._core.event_count, tz_label(self.tz_offset))

    # -- the capture --------------------------------------------------------

    @property
    def event_count(self) -> int:
        """The number of events in the capture."""
        return self.core.event_count

    @property
    def info(self) -> Dict[str, Any]:
        """What the command's `info` shows, as a new dict: "Capture" (the
        path), the machine's details ("Computer Name", "Operating System",
        ...), "Events", "Events with an invalid offset" (when there are any:
        they are never read or selected), "Processes", "First event" and "Last
        event" (of the events that can be read: display texts in the capture's
        zone, None without events) and "Time zone"."""
        core = self.core
        if self._info is None:
            details = core.system_details()
            keys = [k for k in SYSTEM_ORDER if k in details]
            keys += [k for k in details if k not in keys]
            info: Dict[str, Any] = {"Capture": self.path}
            info.update((k, details[k]) for k in keys)
            count = core.event_count
            info["Events"] = count
            invalid = core.invalid_event_count
            if invalid:
                info["Events with an invalid offset"] = invalid
            info["Processes"] = len(core.processes(self.tz_offset))
            first = last = None
            readable = (core.filter_events_array(READABLE, 0) if invalid
                        else [0, count - 1] if count else [])
            if len(readable):
                first, last = read_native(core, [readable[0], readable[-1]], ["timestamp"],
                                          self.tz_offset).column("timestamp").to_pylist()
            info["First event"], info["Last event"] = first, last
            info["Time zone"] = tz_label(self.tz_offset)
            self._info = info
        return dict(self._info)

    def processes(self) -> pa.Table:
        """The process table, one row per process in table order: process_index,
        pid, parent_pid, parent_process_index, authentication_id (its text,
        HHHHHHHH:LLLLLLLL, as the events' column), session,
        start_time, end_time (zone-aware timestamps, null when unknown),
        virtualized (a bool, null when not applicable, as the events'
        column), is_64_bit and the process's texts (integrity, user,
        process_name, image_path, command_line, company, version, description)."""
        from .views import authentication_text, virtualized_value

        # authentication_id and virtualized as the events' columns give them.
        rows = [dict(p, authentication_id=authentication_text(p["authentication_id"]),
                     virtualized=virtualized_value(p["virtualized"]))
                for p in self.core.processes(self.tz_offset)]
        table = pa.Table.from_pylist(rows, schema=_PROCESS_TEXT_SCHEMA)
        for name in _PROCESS_TIMES:
            i = table.schema.get_field_index(name)
            table = table.set_column(i, name, _columns.timestamps(
                table.column(name).combine_chunks(), self.tz_offset))
        return cast(pa.Table, _columns.in_zone(table, self.zone))

    def modules(self, process: Union[int, Mapping[str, Any]], *,
                by: Literal["pid", "index"] = "pid") -> pa.Table:
        """The modules loaded in a process, one row each (columns of
        MODULE_SCHEMA: the process's `process_index` and `pid`, then the
        module's). `process` is a pid (by="pid", the default: every process
        that had the pid, since Windows reuses pids), a process index
        (by="index"), or a process as processes() and process_tree() give
        it (a dict with "process_index"). ValueError when no process matches."""
        core = self.core
        if isinstance(process, Mapping):
            process, by = process["process_index"], "index"
        if by not in ("pid", "index"):
            raise ValueError("by must be 'pid' or 'index', not %r" % (by,))
        key = "pid" if by == "pid" else "process_index"
        matches = [p for p in core.processes(self.tz_offset) if p[key] == process]
        if not matches:
            raise ValueError("no process with %s %r" % (by, process))
        rows: List[Dict[str, Any]] = []
        for p in matches:
            for m in core.process_modules(p["process_index"]):
                rows.append({"process_index": p["process_index"], "pid": p["pid"], **m})
        return pa.Table.from_pylist(rows, schema=MODULE_SCHEMA)

    def process_tree(self) -> List[Dict[str, Any]]:
        """The roots of the process tree. Each node is a dict: "process" (the
        process's row as a dict of the native reader's values), "children"
        (nodes) and "parent_missing" (a parent pid is set but no process in
        the table can be the parent). See process_tree.walk to visit it."""
        return build_tree(self.core.processes(self.tz_offset))

    # -- events -------------------------------------------------------------

    def process_indices(self, process: ProcessChoice, *, descendants: bool = False) -> List[int]:
        """The process indices, in table order, of the processes `process`
        names: a pid (every process that had it, since Windows reuses pids),
        a name (compared ignoring case), a text "PID|NAME[,...]" or a list of
        pids and names. descendants=True adds every process they started,
        however deep, as process_tree() links them. An empty list when none
        matches; ValueError when `process` names nothing."""
        return select_processes(self.core.processes(self.tz_offset), process, descendants)

    def events(self, filter: FilterSpec = None, columns: ColumnSpec = None, *,
               from_: TimeSpec = None, to: TimeSpec = None,
               profiling: bool = False, process: Optional[ProcessChoice] = None,
               descendants: bool = False) -> Events:
        """A lazy selection of events; nothing is read until it is asked for.

        `filter`: readable filter text (as the command line's --filter, e.g.
        "process_name regex svchost and not pid is 4") or a filter tree.
        `columns`: column names (a list, or a comma-separated text, "all"
        for every column); default the command line's default columns. A
        typed column X of times, durations or `virtualized` may be joined by
        X_text, the module's display text. `from_` and `to`: keep events at
        or after, at or before a time ("2024-01-17 21:20", "21:20:05",
        "+30s", or a datetime). `profiling=False` leaves profiling events out.
        `process`: only the events of these processes (as process_indices()
        takes them), with `descendants` those of every process they started.

        The whole filter is checked now (also what the native reader
        checks: fields, operators, regular expressions). Faults of a
        readable filter raise filters.FilterSyntaxError or FilterValueError
        (ValueErrors with `.column`), of a tree ValueError; an unknown
        column ValueError.
        """
        if process is not None:
            given = filter.filters if isinstance(filter, AllOf) else [filter]
            tree = process_filter(self.process_indices(process, descendants=descendants))
            filter = AllOf(*given, tree)
        elif descendants:
            raise ValueError("descendants applies to the events of a process: give process")
        return Events(self, filter, columns, from_=from_, to=to, profiling=profiling)

    def read(self, indices: ArrayLike, columns: ColumnSpec = None, *,
             typed: bool = True) -> pa.Table:
        """The typed columns of the events at `indices` (event indices, in the
        given order, repeats kept) as a pyarrow Table; typed=False: the native
        reader's columns as they are (see Events.iter_batches). IndexError for
        an index outside the capture."""
        from .events import resolve_columns

        names, native = resolve_columns(columns)
        array = np.ascontiguousarray(np.asarray(indices, dtype=np.int64).reshape(-1))
        if not typed:
            batch = read_native(self.core, array, native, self.tz_offset)
            return pa.Table.from_arrays([batch.column(n) for n in native], names=native)
        return pa.Table.from_batches([read_typed(self.core, array, names, native,
                                                 self.tz_offset, self.zone)])

    def sigma(self, rules: Any) -> Any:
        """Runs detection rules over the capture: `rules` as
        vantrel_reader.sigma.load_rules returns them (compiled once for many
        captures), or the rule files and directories to load. Returns
        vantrel_reader.sigma.Detections (its matches, summary and the rules
        that could not run). Needs the [sigma] extra."""
        from . import sigma

        return sigma.run(self, rules)

    # -- shared with Events -------------------------------------------------

    def first_event_ticks(self) -> Optional[int]:
        """The first event's time as a FILETIME (100 ns ticks since
        1601-01-01 UTC): what filter times written HH:MM or +N count from.
        None when the capture has no events or its first cannot be read."""
        if self._first_event is None:
            core = self.core
            ticks: Optional[int] = None
            if core.event_count:
                try:
                    batch = read_native(core, [0], ["timestamp"], self.tz_offset)
                    value = _pml_core.convert_value(
                        "timestamp", str(batch.column("timestamp")[0].as_py()), self.tz_offset)
                    assert isinstance(value, int)
                    ticks = value
                except READ_FAULTS + (ValueError,):
                    ticks = None
            self._first_event = (ticks,)
        return self._first_event[0]


__all__ = ["open", "Capture", "CLOSED_MESSAGE", "MODULE_SCHEMA"]
