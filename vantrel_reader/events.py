"""A lazy selection of a capture's events: `Capture.events(...)` returns `Events`.

Nothing is scanned when a selection is made: its filter is parsed and
checked, and the scan runs the first time the selection's indices or count
are needed; its result is kept. Events are read page by page as Arrow
record batches from the native reader and typed as the Parquet export types
them (see columns.py): timestamps zone-aware, durations in seconds,
`virtualized` a nullable bool.
"""

from __future__ import annotations

import datetime
import json
import os
import warnings
from typing import (TYPE_CHECKING, Any, Dict, Iterator, List, Mapping, Optional, Sequence,
                    Tuple, Union, cast)

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from . import columns as _columns
from .errors import READ_FAULTS, DamagedCaptureError, TimeOptionError
from .fields import DEFAULT_COLUMNS, canonical_name, column_list, names as field_names
from .filters import Convert, MAX_TREE_DEPTH, check_tree, combine, parse_filter, value_reader
from . import filters as _filters
from .errors import FilterValueError

if TYPE_CHECKING:
    import _pml_core
    import duckdb
    import pandas
    import polars

    from .capture import Capture

FilterSpec = Union[None, str, Mapping[str, Any], Sequence[Any], "AllOf"]
"""A filter: readable text, JSON text, a filter tree (nested dicts and lists),
or AllOf several filters."""
ColumnSpec = Union[None, str, Sequence[str]]
"""Columns: names (a list, or a comma-separated text; "all" for every column)."""
TimeSpec = Union[None, str, datetime.datetime]
"""A time: text as the command line reads it, or a datetime (naive ones in the capture's zone)."""

DEFAULT_BATCH_ROWS = 100_000
# to_arrow reads in larger pages: fewer chunks, and it holds every row anyway.
_TABLE_BATCH_ROWS = 1 << 20
# The least number of events the first range scanned by first(n) spans.
FIRST_SCAN_EVENTS = 1 << 16
PROFILING_CLASS = "Profiling"
_PROFILING = ["event_class", "is", PROFILING_CLASS]
# A tree every event with a readable header matches.
READABLE = ["event_index", ">=", 0]
# The events whose details are read to name the members a detail shows.
MEMBER_SAMPLE = 200
# How the native reader refuses a regular expression of a filter.
BAD_REGEX = "Invalid regular expression"
# The columns the native reader counts by the value the rows show, with the
# type of that value in a batch (dictionaries decoded). Paths are left out:
# it counts them without regard to case, where the rows tell cases apart.
NATIVE_COUNT_TYPES = {"event_class": pa.string(), "operation": pa.string(),
                      "result": pa.string(), "process_name": pa.string(),
                      "pid": pa.int64(), "category": pa.string()}


class AllOf:
    """Several filters that must all hold, as the command line's repeated
    --filter: `Capture.events(AllOf(f1, f2))`. Each is parsed and checked on
    its own; the error of the one at fault has it as its `filter` attribute."""

    def __init__(self, *filters: FilterSpec) -> None:
        self.filters: List[FilterSpec] = [f for f in filters if f is not None]

    def __repr__(self) -> str:
        return "AllOf(%s)" % ", ".join(repr(f) for f in self.filters)


class DetailMemberWarning(UserWarning):
    """A filter names a detail member (detail.NAME) that no event it could
    select shows, so that the term matches nothing."""


def _member_fields(tree: Any) -> List[str]:
    """The detail.NAME fields of a tree's leaves, each once (names compared
    ignoring letter case, as the native reader compares them)."""
    seen: Dict[str, str] = {}
    for leaf in _leaves(tree):
        field = leaf[0]
        if isinstance(field, str) and field.lower().startswith("detail."):
            seen.setdefault(_member_name(field).lower(), field)
    return list(seen.values())


def _member_name(field: str) -> str:
    name = field[len("detail."):].rstrip(" \t")
    return name[1:-1] if len(name) >= 2 and name[0] == name[-1] == '"' else name


def _conjuncts(tree: Any) -> List[Any]:
    """The trees every match of `tree` must satisfy: the children of its
    top-level AND, or the tree itself."""
    if isinstance(tree, dict) and len(tree) == 1:
        (key, value), = tree.items()
        if str(key).upper() == "AND" and isinstance(value, list):
            return [c for child in value for c in _conjuncts(child)]
    return [tree]


def _listed(names: Sequence[str], limit: int) -> str:
    return ", ".join(names[:limit]) + (", ..." if len(names) > limit else "")


def read_native(core: _pml_core.VantrelReaderCore, indices: Any, native: Sequence[str],
                tz: int, typed: bool = False) -> pa.RecordBatch:
    """read_events_arrow (typed=False by default: the display values); a
    fault in a damaged event (a DamagedCaptureError, IndexError or
    UnicodeError) gains `event_range`, the (first, last) indices of the
    events asked for."""
    try:
        # The stub names a buffer; a NumPy array is one.
        return core.read_events_arrow(cast(Any, indices), list(native), tz, typed)
    except READ_FAULTS as e:
        error: BaseException = e
        if type(e) is RuntimeError:
            error = DamagedCaptureError(str(e))
        if len(indices):
            setattr(error, "event_range", (int(indices[0]), int(indices[-1])))
        if error is e:
            raise
        raise error from None


def resolve_columns(columns: ColumnSpec) -> Tuple[List[str], List[str]]:
    """(the output column names, the native columns to read for them).

    Names resolve as the native reader resolves them (aliases, ASCII case);
    NAME_text is the display text beside a typed column. ValueError naming
    the accepted names for an unknown one."""
    if columns is None:
        items: List[str] = list(DEFAULT_COLUMNS)
    elif isinstance(columns, str):
        items = columns.split(",")
    else:
        items = list(columns)
        for item in items:
            if not isinstance(item, str):
                raise TypeError("column names must be texts, not %s" % type(item).__name__)
    every = field_names()
    out = column_list(items, _column_name, every + _columns.text_column_names(every))
    native: List[str] = []
    for name in out:
        base = _text_base(name) or name
        if base not in native:
            native.append(base)
    return out, native


def _text_base(name: str) -> Optional[str]:
    """The typed column whose display text the output column `name` is, or None."""
    if name.endswith(_columns.TEXT_SUFFIX) and canonical_name(name) is None:
        return name[:-len(_columns.TEXT_SUFFIX)]
    return None


def _column_name(item: str) -> Optional[str]:
    """A column's canonical name, NAME_text for the display text of a typed
    column NAME (in any accepted spelling), or None."""
    name = canonical_name(item)
    text = item.strip()
    if name is None and text.lower().endswith(_columns.TEXT_SUFFIX):
        base = canonical_name(text[:-len(_columns.TEXT_SUFFIX)])
        if base is not None and _columns.text_column_names([base]):
            return base + _columns.TEXT_SUFFIX
    return name


def read_typed(core: _pml_core.VantrelReaderCore, indices: npt.NDArray[np.int64],
               names: Sequence[str], native: Sequence[str], tz: int,
               zone: Optional[str] = None) -> pa.RecordBatch:
    """The events at `indices` read natively and typed: a RecordBatch of the
    columns `names` (see resolve_columns), as the native reader types them;
    times in the zone named `zone` when given."""
    texts = [n for n in names if _text_base(n) is not None]
    batch = read_native(core, indices, list(native) + texts, tz, typed=True)
    typed = pa.RecordBatch.from_arrays([batch.column(n) for n in names], names=list(names))
    return cast(pa.RecordBatch, _columns.in_zone(typed, zone))


def _time_value(value: Union[str, datetime.datetime], tz: int) -> str:
    """A time as the text that filters read; an aware datetime
    converted to the capture's zone, a naive one taken as in it."""
    if isinstance(value, str):
        return value
    if not isinstance(value, datetime.datetime):
        raise TypeError("a time must be a text or a datetime, not %s" % type(value).__name__)
    if value.tzinfo is not None and value.utcoffset() is not None:
        zone = datetime.timezone(datetime.timedelta(seconds=tz))
        value = value.astimezone(zone).replace(tzinfo=None)
    # A pandas Timestamp keeps nanoseconds; whole 100 ns ticks are what a capture holds.
    ticks = value.microsecond * 10 + int(getattr(value, "nanosecond", 0)) // 100
    return value.strftime("%Y-%m-%dT%H:%M:%S") + ".%07d" % ticks


def _filter_tree(filter: FilterSpec, max_depth: int, convert: Convert) -> Any:
    """The tree of one filter, text or tree, checked."""
    if isinstance(filter, str):
        return parse_filter(filter, max_depth, convert)
    if isinstance(filter, (Mapping, list, tuple)):
        check_tree(filter, max_depth)
        return filter
    raise TypeError("filter must be a text or a filter tree, not %s" % type(filter).__name__)


class _TermColumns(_filters._Parser):
    """The readable filter's parser, noting where each term's field, operator
    and value start (columns from 1), term by term in the order of the text,
    which is the order of the tree's leaves."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.terms: List[Tuple[int, int, int]] = []
        self._field = 0

    def take(self) -> Any:
        token = super().take()
        self._field = token.column
        return token

    def read(self, role: str) -> Any:
        token = super().read(role)
        if role == "op":
            self.terms.append((self._field, token.column, token.column))
        elif role == "value" and self.terms:
            self.terms[-1] = self.terms[-1][:2] + (token.column,)
        return token


def _leaves(tree: Any) -> List[Any]:
    """The leaves of a tree, left to right; without recursion."""
    found: List[Any] = []
    pending = [tree]
    while pending:
        node = pending.pop()
        if isinstance(node, dict) and len(node) == 1:
            (key, value), = node.items()
            children = value if isinstance(value, list) else [value]
            pending.extend(reversed(children))
        elif isinstance(node, (list, tuple)) and len(node) == 3:
            found.append(node)
    return found


def _check_with_core(core: _pml_core.VantrelReaderCore, tree: Any, tz: int) -> None:
    """Raises the native reader's ValueError for a fault in `tree` (an
    unknown field or operator, a bad regular expression, ...). The tree is
    checked under a range of no event, so that no event is read."""
    empty = combine([tree, ["event_index", "<=", -1]])
    try:
        check_tree(empty, MAX_TREE_DEPTH)
    except ValueError:
        return  # no level left for the range: the scan reports the fault
    try:
        core.count_events(empty, tz)
    except RuntimeError as e:
        if str(e).startswith(BAD_REGEX):
            raise ValueError(str(e)) from None
        raise
    except ValueError as e:
        if str(e).startswith("Unknown field"):
            raise ValueError("%s (fields: %s)" % (e, ", ".join(field_names()))) from None
        raise


def _checked(core: _pml_core.VantrelReaderCore, filter: Any, tree: Any, tz: int) -> None:
    """Checks the whole tree of one filter now, as the scan would; for a
    readable filter, a fault becomes FilterValueError at the column of the
    term at fault (its operator for an unknown operator, else its value)."""
    try:
        _check_with_core(core, tree, tz)
    except (ValueError, TypeError) as e:
        if not isinstance(filter, str) or filter.strip(_filters.BLANKS)[:1] in ("{", "["):
            raise
        message = str(e)
    else:
        return
    parser = _TermColumns(filter)
    parser.parse()
    for leaf, (field, op, value) in zip(_leaves(tree), parser.terms):
        try:
            _check_with_core(core, leaf, tz)
        except (ValueError, TypeError) as e:
            text = str(e)
            at = (op if text.startswith(("Unknown operator", "Operator "))
                  else field if text.startswith(("Unknown field", "Field ")) else value)
            raise FilterValueError(text, at) from None
    raise ValueError(message)


def _in_range(tree: Any, first: int, last: int) -> Any:
    """`tree` narrowed to the events first..last (the native scan reads only
    those); None when the tree leaves no level for the range."""
    narrowed = combine([tree, ["event_index", ">=", first], ["event_index", "<=", last]])
    try:
        check_tree(narrowed, MAX_TREE_DEPTH)
    except ValueError:
        return None
    return narrowed


class Events:
    """A lazy selection of events of a Capture (see Capture.events).

    `columns` lists its output columns. The selection is scanned once, when
    its indices or its count are first needed; every reading method reads
    the capture page by page.
    """

    def __init__(self, capture: Capture, filter: FilterSpec = None, columns: ColumnSpec = None,
                 *, from_: TimeSpec = None, to: TimeSpec = None,
                 profiling: bool = False) -> None:
        """Use Capture.events() to make a selection."""
        self._capture = capture
        capture.core  # ValueError when the capture is closed
        names, native = resolve_columns(columns)
        self.columns: List[str] = names
        """The output column names, in order."""
        self._native = native
        self._filter_arg = filter
        self._profiling = profiling
        self._time_leaves, self._parts = self._build_parts(filter, from_, to)
        # What the scan selects; profiling events are left out after it (see indices).
        self._tree = combine(self._time_leaves + self._parts)
        if self._tree is None and capture.core.invalid_event_count:
            # Events with an invalid offset cannot be read: every event is
            # then what a scan finds, as for any filter.
            self._tree = READABLE
        self._indices: Optional[npt.NDArray[np.int64]] = None
        self._count: Optional[int] = None
        self._left_out: Optional[int] = None
        # first(n) cut the selection short after this event index: profiling
        # events are counted up to it only.
        self._through: Optional[int] = None
        # Whether first(n) made the selection: no filter tree describes it.
        self._cut = False
        # Whether the detail members the filter names were looked for.
        self._members_checked = False

    def _build_parts(self, filter: FilterSpec, from_: TimeSpec,
                     to: TimeSpec) -> Tuple[List[Any], List[Any]]:
        """(the leaves of from_ and to, the trees of the filters)."""
        capture = self._capture
        convert = value_reader(capture.tz_offset, capture.first_event_ticks)
        leaves: List[Any] = []
        for option, op, value in (("from_", ">=", from_), ("to", "<=", to)):
            if value is None:
                continue
            try:
                text = _time_value(value, capture.tz_offset)
                leaves.append(["timestamp", op, convert("timestamp", op, text)])
            except ValueError as e:
                raise TimeOptionError(option, str(e)) from None
        given = filter.filters if isinstance(filter, AllOf) else [filter]
        filters = [f for f in given if f is not None]
        # Several parts are joined under one "and", which takes a level.
        max_depth = MAX_TREE_DEPTH - (1 if len(leaves) + len(filters) > 1 else 0)
        trees = []
        for one in filters:
            try:
                trees.append(_filter_tree(one, max_depth, convert))
                _checked(capture.core, one, trees[-1], capture.tz_offset)
            except ValueError as e:
                setattr(e, "filter", one)
                raise
        return leaves, trees

    def _core(self) -> _pml_core.VantrelReaderCore:
        return self._capture.core

    def _copy(self) -> Events:
        other = object.__new__(Events)
        other.__dict__.update(self.__dict__)
        return other

    def _with_columns(self, columns: ColumnSpec) -> Events:
        """The same selection (sharing its scan) with other columns."""
        other = self._copy()
        other.columns, other._native = resolve_columns(columns)
        if not self._selects_all():
            self.scan()  # scanned once, for both
            other.__dict__.update(_indices=self._indices, _count=self._count,
                                  _left_out=self._left_out)
        return other

    def __repr__(self) -> str:
        shown = self._filter_arg if self._filter_arg is not None else "all events"
        return "<vantrel_reader.Events of %r: %r, columns %s>" % (
            self._capture.path, shown, ", ".join(self.columns))

    # -- the selection ------------------------------------------------------

    @property
    def filter_tree(self) -> Any:
        """The whole selection as one filter tree (None: every event)."""
        if self._profiling:
            return self._tree
        return combine(self._time_leaves + [["event_class", "!=", PROFILING_CLASS]]
                       + self._parts)

    def _scan_error(self, e: Exception) -> Exception:
        message = str(e)
        if isinstance(e, ValueError) and message.startswith("Unknown field"):
            return ValueError("%s (fields: %s)" % (message, ", ".join(field_names())))
        return e

    def _scan(self, tree: Any) -> npt.NDArray[np.int64]:
        try:
            return self._core().filter_events_array(tree, self._capture.tz_offset)
        except (ValueError, TypeError) as e:
            raise self._scan_error(e) from None

    def filter(self, *filters: FilterSpec) -> Events:
        """A new selection: the events of this one that every filter of
        `filters` (readable filters or trees) also selects, with its columns.
        Of a selection cut by first(n), the events among those n."""
        if self._cut:
            narrowed = self._capture.events(AllOf(*filters), ["event_index"],
                                            profiling=True)
            other = self._copy()
            kept = np.intersect1d(self.indices(), narrowed.indices(), assume_unique=True)
            kept.flags.writeable = False
            other.__dict__.update(_indices=kept, _count=len(kept))
            return other
        return Events(self._capture, AllOf(*(self._time_leaves + self._parts + list(filters))),
                      self.columns, profiling=self._profiling)

    def select(self, columns: ColumnSpec) -> Events:
        """The same events with other columns (names as `columns` of
        Capture.events takes them); the scan, when it ran, is shared."""
        return self._with_columns(columns)

    def _selects_all(self) -> bool:
        """True when the selection is every event (no scan, no index array)."""
        return self._tree is None and self._profiling and self._indices is None

    def _one_scan_tree(self) -> Any:
        """The tree that selects without profiling events in one scan; None
        when the filter leaves no level for the leaf that leaves them out."""
        tree = self.filter_tree
        try:
            check_tree(tree, MAX_TREE_DEPTH)
        except ValueError:
            return None
        return tree

    def _check_members(self) -> None:
        """Warns (DetailMemberWarning) about each detail member the filter
        names that no event shows among those the rest of the filter's
        top-level "and" selects: such a term matches nothing. Each member is
        looked for by a scan that stops at the first event showing it; the
        warning names the members that the details of the first
        MEMBER_SAMPLE of those events show."""
        if self._members_checked:
            return
        self._members_checked = True
        fields = [f for part in self._parts for f in _member_fields(part)]
        if not fields:
            return
        context = self._time_leaves + [c for part in self._parts for c in _conjuncts(part)
                                       if not _member_fields(c)]

        def selection(extra: Any, columns: List[str]) -> Events:
            other = Events(self._capture, AllOf(*(context + [extra])), columns,
                           profiling=self._profiling)
            other._members_checked = True
            return other
        missing = [f for f in fields
                   if not len(selection([f, "contains", ""], ["event_index"]).first(1))]
        sample = selection(None, ["operation", "detail"]).first(MEMBER_SAMPLE)
        if not missing or not len(sample):
            return  # nothing selected without the members: not their fault
        batch = sample._read_native(sample.indices())
        members: Dict[str, None] = {}
        for text in batch.column("detail").to_pylist():
            members.update(dict.fromkeys(json.loads(text or "{}")))
        operations = sorted(set(str(o) for o in batch.column("operation").to_pylist()))
        shown = list(members)
        for field in missing:
            warnings.warn(DetailMemberWarning(
                "no event that the rest of the filter selects has a detail member '%s': %s "
                "matches nothing; the details of %d such event%s (%s) show: %s" % (
                    _member_name(field), field, len(sample), "" if len(sample) == 1 else "s",
                    _listed(operations, 10), _listed(shown, 40) or "no member")),
                stacklevel=4)

    def indices(self) -> npt.NDArray[np.int64]:
        """The selected events' indices, ascending, as a read-only NumPy int64 array."""
        core = self._core()
        self._check_members()
        if self._indices is None:
            one_scan = None if self._profiling or self._tree is None else self._one_scan_tree()
            if one_scan is not None:
                found = self._scan(one_scan)
            else:
                found = (np.arange(core.event_count, dtype=np.int64) if self._tree is None
                         else self._scan(self._tree))
                if not self._profiling:
                    # Profiling events found by a scan of their own: the filter
                    # keeps every level of depth the native reader allows.
                    profiling = self._scan(_PROFILING)
                    kept = found
                    if len(profiling):
                        at = np.searchsorted(profiling, found)
                        kept = found[profiling[np.minimum(at, len(profiling) - 1)] != found]
                    self._left_out = len(found) - len(kept)
                    found = kept
            found.flags.writeable = False
            self._indices = found
            self._count = len(found)
        return self._indices

    def scan(self) -> Events:
        """Runs the selection's scan now, unless it selects every event, and
        keeps its result for count(), indices() and reading. Returns itself."""
        if not self._selects_all():
            self.indices()
        return self

    def count(self) -> int:
        """The number of selected events (counted natively when no index
        array is needed for it)."""
        core = self._core()
        self._check_members()
        if self._count is None:
            tz = self._capture.tz_offset
            try:
                if self._profiling:
                    self._count = (core.event_count if self._tree is None
                                   else core.count_events(self._tree, tz))
                elif self._tree is None:
                    self._left_out = core.count_events(_PROFILING, tz)
                    self._count = core.event_count - self._left_out
                else:
                    one_scan = self._one_scan_tree()
                    self._count = (len(self.indices()) if one_scan is None
                                   else core.count_events(one_scan, tz))
            except (ValueError, TypeError) as e:
                raise self._scan_error(e) from None
        return self._count

    def profiling_left_out(self) -> int:
        """How many of the events the filter and the times select are
        profiling events, left out (0 with profiling=True); for a selection
        that first(n) cut short, those before its last event."""
        if self._profiling:
            return 0
        if self._left_out is None:
            count = self.count()
            if self._left_out is None:
                self._left_out = self._selected_with_profiling() - count
        return self._left_out

    def _selected_with_profiling(self) -> int:
        """How many events the filter and the times select, profiling events
        included; up to the last event kept by first(n) when it cut short."""
        tree, through = self._tree, self._through
        try:
            if through is None:
                return int(self._core().count_events(tree, self._capture.tz_offset))
            ranged = _in_range(tree, 0, through)
            if ranged is None:  # no level left for the range
                return int(np.searchsorted(self._scan(tree), through, side="right"))
            return int(self._core().count_events(ranged, self._capture.tz_offset))
        except (ValueError, TypeError) as e:
            raise self._scan_error(e) from None

    def first(self, n: int) -> Events:
        """The selection of the first `n` selected events: taken from the
        selection's scan when it ran, else found by scanning from the first
        event on only as far as needed."""
        if n < 0:
            raise ValueError("n must not be negative")
        self._check_members()
        other = self._copy()
        other._cut = True
        if self._selects_all():
            other._indices = np.arange(min(n, self._core().event_count), dtype=np.int64)
        elif self._indices is None:
            other._indices = self._first_found(n)
        else:
            other._indices = self.indices()[:n]
        other._count = len(other._indices)
        other._indices.flags.writeable = False
        if other._count == n and not self._profiling:
            other._left_out = None if n else 0
            other._through = int(other._indices[-1]) if n else None
        return other

    def _first_found(self, n: int) -> npt.NDArray[np.int64]:
        """The first `n` selected indices, found by scanning growing ranges of
        events from the first, so that a few wanted events cost no scan of
        the whole capture; the selection's own scan result stays unset."""
        tree = self.filter_tree
        if _in_range(tree, 0, 0) is None:
            return self.indices()[:n]  # no level left for the range: one whole scan
        total = self._core().event_count
        found: List[npt.NDArray[np.int64]] = []
        have, start, size = 0, 0, n + n // 4 + FIRST_SCAN_EVENTS
        while have < n and start < total:
            end = min(start + size, total)
            part = self._scan(_in_range(tree, start, end - 1))
            found.append(part[:n - have])
            have += len(found[-1])
            start, size = end, 2 * size
        return np.concatenate(found) if found else np.empty(0, dtype=np.int64)

    def __len__(self) -> int:
        """The number of selected events."""
        return self.count()

    # -- reading ------------------------------------------------------------

    @property
    def schema(self) -> pa.Schema:
        """The Arrow schema of the batches and tables this selection gives."""
        return self.empty_batch().schema

    def _read(self, indices: npt.NDArray[np.int64]) -> pa.RecordBatch:
        capture = self._capture
        return read_typed(capture.core, indices, self.columns, self._native, capture.tz_offset,
                          capture.zone)

    def iter_indices(self, rows: int = DEFAULT_BATCH_ROWS) -> Iterator[npt.NDArray[np.int64]]:
        """The selected indices in pages of at most `rows` (NumPy int64 arrays);
        a selection of every event builds no array of every index."""
        if self._selects_all():
            total = self._core().event_count
            for start in range(0, total, rows):
                yield np.arange(start, min(start + rows, total), dtype=np.int64)
            return
        indices = self.indices()
        for start in range(0, len(indices), rows):
            yield indices[start:start + rows]

    def iter_batches(self, batch_size: int = DEFAULT_BATCH_ROWS, *, typed: bool = True,
                     rows: Optional[int] = None) -> Iterator[pa.RecordBatch]:
        """The selected events as pyarrow RecordBatches of at most `batch_size`
        rows (none when nothing is selected); one batch is read at a time, so
        memory stays bounded however many events there are. `typed=False`
        gives the native reader's batches as they are (times, durations and
        `virtualized` as display texts; the columns without NAME_text ones),
        the input of the command line's exports. `rows` is the older name
        of `batch_size`."""
        rows = batch_size if rows is None else rows
        if isinstance(rows, bool) or not isinstance(rows, int) or rows < 1:
            raise ValueError("batch_size must be a whole number of at least 1, not %r"
                             % (rows,))
        self._core()  # ValueError now when the capture is closed
        if typed:
            return (self._read(page) for page in self.iter_indices(rows))
        return (self._read_native(page) for page in self.iter_indices(rows))

    def empty_batch(self, *, typed: bool = True) -> pa.RecordBatch:
        """A batch without rows, with the columns of iter_batches(typed=typed)."""
        empty = np.empty(0, dtype=np.int64)
        return self._read(empty) if typed else self._read_native(empty)

    def iter_shown(self, rows: int = DEFAULT_BATCH_ROWS) -> Iterator[pa.RecordBatch]:
        """The pages of the command line's exports: the native reader's typed
        columns, and beside each time, duration and `virtualized` column its
        display text NAME_text."""
        self._core()
        return (self._read_shown(page) for page in self.iter_indices(rows))

    def empty_shown(self) -> pa.RecordBatch:
        """A page of iter_shown without rows."""
        return self._read_shown(np.empty(0, dtype=np.int64))

    def _read_shown(self, indices: npt.NDArray[np.int64]) -> pa.RecordBatch:
        names = self._native + _columns.text_column_names(self._native)
        batch = read_native(self._core(), indices, names, self._capture.tz_offset, typed=True)
        return pa.RecordBatch.from_arrays([batch.column(n) for n in names], names=names)

    def _read_native(self, indices: npt.NDArray[np.int64]) -> pa.RecordBatch:
        batch = read_native(self._core(), indices, self._native, self._capture.tz_offset)
        return pa.RecordBatch.from_arrays([batch.column(n) for n in self._native],
                                          names=self._native)

    def to_batch_reader(self, batch_size: int = DEFAULT_BATCH_ROWS) -> pa.RecordBatchReader:
        """The selected events as a streaming pyarrow.RecordBatchReader (read
        once, page by page, as it is consumed)."""
        return pa.RecordBatchReader.from_batches(self.schema, self.iter_batches(batch_size))

    def to_arrow(self) -> pa.Table:
        """Every selected event as one pyarrow Table."""
        return pa.Table.from_batches(list(self.iter_batches(_TABLE_BATCH_ROWS)),
                                     schema=self.schema)

    def head(self, n: int = 10) -> Events:
        """The first `n` selected events, a lazy selection as first(n) gives:
        `.to_arrow()`, `.to_pandas()` and the rest read them."""
        return self.first(n)

    def to_pandas(self, **kwargs: Any) -> pandas.DataFrame:
        """Every selected event as a pandas DataFrame; keyword arguments go to
        pyarrow's Table.to_pandas (e.g. types_mapper=pandas.ArrowDtype).
        Text columns of the event's process become categoricals."""
        return self.to_arrow().to_pandas(**kwargs)

    def to_polars(self) -> polars.DataFrame:
        """Every selected event as a Polars DataFrame (needs Polars:
        pip install 'vantrel-reader-core[polars]')."""
        try:
            import polars
        except ImportError as e:
            raise ImportError("to_polars() needs Polars (pip install polars): %s" % e) from None
        frame = polars.from_arrow(self.to_arrow())
        assert isinstance(frame, polars.DataFrame)
        return frame

    def to_parquet(self, path: Union[str, "os.PathLike[str]"], **kwargs: Any) -> None:
        """Writes the selected events to a Parquet file, page by page; keyword
        arguments go to pyarrow.parquet.ParquetWriter (e.g. compression)."""
        import pyarrow.parquet as pq

        with pq.ParquetWriter(path, self.schema, **kwargs) as writer:
            for batch in self.iter_batches():
                writer.write_batch(batch)

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """The Arrow PyCapsule stream interface: each call streams the
        selected events afresh, page by page (see to_batch_reader). Libraries
        that take Arrow streams (DuckDB, Polars, pyarrow) read an Events
        directly."""
        return self.to_batch_reader().__arrow_c_stream__(requested_schema)

    def to_duckdb(self, con: Optional[duckdb.DuckDBPyConnection] = None,
                  name: str = "events") -> duckdb.DuckDBPyConnection:
        """Registers the selection on a DuckDB connection (a new in-memory one
        when None) as the view `name` and returns the connection. Each query
        of the view streams the capture through a pyarrow.RecordBatchReader,
        page by page, so that queries run over captures larger than memory."""
        try:
            import duckdb
        except ImportError as e:
            raise ImportError("to_duckdb() needs DuckDB (pip install duckdb): %s" % e) from None
        if con is None:
            con = duckdb.connect()
        try:
            con.register(name, self)  # a view that streams afresh for each query
        except duckdb.Error:
            # A DuckDB without the Arrow stream interface: one reader, read once.
            con.register(name, self.to_batch_reader())
        return con

    # -- counts -------------------------------------------------------------

    def native_counts(self, key: str) -> Optional[pa.Table]:
        """The selected events counted natively by the value the column `key`
        (a name or alias) shows, as a table of the column's name and "count"
        (int64) in the order of each value's first event; None where that
        does not apply: a column outside NATIVE_COUNT_TYPES, a selection made
        by first(n), or a filter that leaves no level for the leaf that
        leaves profiling events out."""
        key = canonical_name(key) or key
        value_type = NATIVE_COUNT_TYPES.get(key)
        if value_type is None or self._cut:
            return None
        tree = self._tree if self._profiling else self._one_scan_tree()
        if tree is None and not self._profiling:
            return None
        try:
            counts = self._core().count_by(key, tree, self._capture.tz_offset)
        except (ValueError, TypeError) as e:
            raise self._scan_error(e) from None
        return pa.table({key: pa.array(list(counts), value_type),
                         "count": pa.array(list(counts.values()), pa.int64())})

    def stats(self, by: Union[str, Sequence[str]] = "operation",
              bucket: Optional[str] = None) -> pa.Table:
        """The command line's stats of the selected events: their number per
        value (as the rows show it) of the column `by`, or per combination of
        several columns, as a pyarrow Table of the `by` columns and `count`,
        the most frequent first. The key "time" counts per time bucket of
        `bucket` ("100ms", "1s", "1min"; default "1s"), in time order, empty
        buckets between the first and the last counted 0."""
        from . import summaries

        keys = [by] if isinstance(by, str) else list(by)
        keys = [k if k == "time" else canonical_name(k) or k for k in keys]
        if "time" in keys and bucket is None:
            bucket = "1s"
        counts = summaries.Counts(keys, bucket)
        native = self.native_counts(keys[0]) if len(keys) == 1 else None
        if native is not None:
            counts.add_counts(native)
        else:
            for batch in self._with_columns(counts.columns()).iter_batches(typed=False):
                counts.add(batch)
        if "time" in keys:
            # Every bucket from the first event's to the last's, as charted.
            return summaries.with_empty_buckets(counts.result(), bucket or "1s")
        return counts.result()

    def summary(self, kind: str) -> pa.Table:
        """The command line's summary of the selected events: per path
        ("files"), registry key ("registry"), endpoint pair ("network") or
        process ("processes"), as a pyarrow Table sorted by activity; or one
        of its other views: "file_changes" (summary files --changed),
        "registry_writes" (summary registry --writes) and "network_hosts"
        (summary network --by host)."""
        from . import summaries

        kind = kind.lower()
        kinds = summaries.KINDS + summaries.VIEWS
        if kind not in kinds:
            raise ValueError("unknown summary '%s' (summaries: %s)" % (kind, ", ".join(kinds)))
        selection = self._with_columns(summaries.COLUMNS[kind])
        batches = selection.iter_batches(typed=False)
        if kind == "registry_writes":
            return summaries.registry_writes(batches)
        processes = None
        if kind == "processes":
            processes = self._core().processes(self._capture.tz_offset)
        return summaries.summarize_batches(kind, batches, processes)

__all__ = ["Events", "AllOf", "TimeOptionError", "DetailMemberWarning", "read_native", "FilterSpec", "ColumnSpec", "TimeSpec", "resolve_columns", "read_typed"]
