"""Summaries and counts of events, computed by pyarrow over record batches.

Every function here takes events as pyarrow RecordBatches, as
read_events_arrow returns them, with at least the columns that COLUMNS[kind]
(or the keys of count_by) name, and returns a pyarrow.Table. Nothing loops
over rows in Python: each batch is grouped and aggregated on its own, and the
partial results (one row per distinct key) are grouped again at the end, so
that memory follows the number of distinct keys, not of events.

When the batches carry a "capture" column (the file each event came from),
it leads the keys of every summary, so that several captures read together
are summarized side by side.

  files      per path (letter case ignored, shown as first seen): opens,
             reads, writes, bytes read and written, other operations, total
             duration
  registry   per key (a value operation counts for the key that holds the
             value; letter case ignored, shown as first seen): RegOpenKey,
             RegCreateKey (and of those, the ones whose detail says
             REG_CREATED_NEW_KEY), queries, RegSetValue, RegSetInfoKey,
             RegDeleteKey, RegDeleteValue, other operations
  network    per endpoint pair (the path, "host:port -> host:port"): sends
             (TCP Send, UDP Send), receives (TCP Receive, UDP Receive), bytes
             sent and received (their Length), other operations
  processes  per process (its index in the process table): events by class,
             the times of its first and last event (in the order of the batches);
             children when the process table is given
"""

from typing import (Dict, Iterable, Iterator, List, Mapping, Optional, Protocol, Sequence,
                    Tuple, Type, Union, cast)

import pyarrow as pa
import pyarrow.compute as pc

from .columns import durations, plain
from .fields import CAPTURE
from .process_tree import Process

KINDS = ("files", "registry", "network", "processes")

# The event columns each summary reads.
COLUMNS = {
    "files": ["event_class", "operation", "path", "detail", "duration"],
    "registry": ["event_class", "operation", "path", "detail"],
    "network": ["event_class", "operation", "path", "detail"],
    "processes": ["event_class", "process_index", "pid", "process_name", "timestamp"],
}
# The operations whose detail a summary reads (for its Length); a caller may
# read the detail of those events only, and leave it null elsewhere.
NETWORK_SENDS = ("TCP Send", "UDP Send")
NETWORK_RECEIVES = ("TCP Receive", "UDP Receive")
DETAIL_OPERATIONS = {"files": ("ReadFile", "WriteFile"), "registry": ("RegCreateKey",),
                     "network": NETWORK_SENDS + NETWORK_RECEIVES}
# The one event class a summary counts; a caller may select it beforehand
# (filter_events) so that only those events are read.
EVENT_CLASS = {"files": "File System", "registry": "Registry", "network": "Network"}

CLASS_COLUMNS = (("process", "Process"), ("registry", "Registry"),
                 ("file_system", "File System"), ("network", "Network"),
                 ("profiling", "Profiling"))

# Registry columns, each counting the events of its operations; "other" counts
# the rest. keys_created is a part of create_key, not a column of its own.
REGISTRY_GROUPS = (
    ("opens", ("RegOpenKey",)),
    ("create_key", ("RegCreateKey",)),
    ("queries", ("RegQueryKey", "RegQueryValue", "RegEnumValue", "RegEnumKey",
                 "RegQueryMultipleValueKey", "RegQueryKeySecurity")),
    ("set_value", ("RegSetValue",)),
    ("set_info_key", ("RegSetInfoKey",)),
    ("delete_key", ("RegDeleteKey",)),
    ("delete_value", ("RegDeleteValue",)),
)
# The RegCreateKey events that created the key, as their detail says it.
KEY_CREATED = '"Disposition": "REG_CREATED_NEW_KEY"'
# Operations whose path ends with a value name rather than a key.
REGISTRY_VALUE_OPERATIONS = ("RegQueryValue", "RegSetValue", "RegDeleteValue")

# A member "Length" of the detail, as a text (files) or a number (network).
_LENGTH = r'"Length": "?(?P<length>\d+)'
_INT_COLUMNS = ("process_index", "pid", "event_index", "tid", "session", "parent_pid")
MAX_BUCKETS = 1_000_000
BUCKET_UNITS = {"ms": "millisecond", "s": "second", "min": "minute", "h": "hour"}


# -- the reduction ------------------------------------------------------------

_ROW = "row"
# "first" and "last" within a batch: the value at the group's lowest or
# highest row number.
_AT_ROW = {"first": "min", "last": "max"}

# (output name, input column or None for a row count, function, merge function)
Aggregate = Tuple[str, Optional[str], str, str]
# A time bucket: (multiple, unit), as floor_temporal takes them.
Bucket = Tuple[int, str]
# The process table of one capture, or {capture name: its table}.
ProcessTables = Union[Sequence[Process], Mapping[Optional[str], Sequence[Process]]]


class _Reduction:
    """Group-by over batches in two stages. `aggregates` are (output name,
    input column or None for a row count, function, merge function)."""

    def __init__(self, keys: Iterable[str], aggregates: Sequence[Aggregate]) -> None:
        self.keys = list(keys)
        self.aggregates = aggregates
        self.partials: List[pa.Table] = []

    def add(self, table: pa.Table) -> None:
        # A minimum or maximum of row numbers costs a third of hashing the
        # values in order.
        table = table.append_column(_ROW, pa.array(range(table.num_rows), pa.int64()))
        stage: List[Tuple[Union[str, List[str]], str]] = []
        for _, src, fn, _ in self.aggregates:
            step: Tuple[Union[str, List[str]], str] = (
                [] if src is None else (_ROW if fn in _AT_ROW else src), _AT_ROW.get(fn, fn))
            if step not in stage:
                stage.append(step)
        part = table.group_by(self.keys, use_threads=False).aggregate(stage)
        columns = []
        for _, src, fn, _ in self.aggregates:
            if src is None:
                columns.append(part.column("count_all"))
            elif fn in _AT_ROW:
                columns.append(pc.take(table.column(src), part.column(_ROW + "_" + _AT_ROW[fn])))
            else:
                columns.append(part.column("%s_%s" % (src, fn)))
        # Dictionaries differ between batches: keys and values are made plain
        # before the partials are joined.
        part = pa.table([plain(part.column(k).combine_chunks()) for k in self.keys]
                        + [plain(c.combine_chunks()) for c in columns],
                        names=self.keys + [name for name, _, _, _ in self.aggregates])
        self.partials.append(part)

    def result(self) -> pa.Table:
        merged = pa.concat_tables(self.partials)
        out = merged.group_by(self.keys, use_threads=False).aggregate(
            [(name, merge) for name, _, _, merge in self.aggregates])
        names = [name for name, _, _, _ in self.aggregates]
        return out.select(self.keys + ["%s_%s" % (n, m) for n, _, _, m in self.aggregates]
                          ).rename_columns(self.keys + names)


def _column(batch: pa.RecordBatch, name: str) -> pa.Array:
    return plain(batch.column(name))


def _equal(array: pa.Array, text: str) -> pa.Array:
    """array == text; for a dictionary array, tested once per distinct text."""
    if pa.types.is_dictionary(array.type):
        return pc.take(pc.equal(array.dictionary, text), array.indices)
    return pc.equal(array, text)


def _flag(condition: pa.Array) -> pa.Array:
    return condition.cast(pa.int64())


def _lengths(batch: pa.RecordBatch, mask: pa.Array) -> pa.Array:
    """The detail's Length where `mask` holds, else 0; the detail is searched
    only in those rows."""
    zeros = pa.nulls(batch.num_rows, pa.int64()).fill_null(0)
    if not pc.any(mask).as_py():
        return zeros
    found = pc.extract_regex(pc.filter(_column(batch, "detail"), mask), _LENGTH)
    lengths = pc.struct_field(found, "length").cast(pa.int64()).fill_null(0)
    return pc.replace_with_mask(zeros, mask, lengths)


def _of_class(batch: pa.RecordBatch, event_class: Optional[str]) -> pa.RecordBatch:
    if event_class is None:
        return batch
    return batch.filter(pc.equal(_column(batch, "event_class"), event_class))


def _keys(batch: pa.RecordBatch) -> List[str]:
    return [CAPTURE] if CAPTURE in batch.schema.names else []


def _with_capture(batch: pa.RecordBatch, columns: Dict[str, pa.Array]) -> pa.Table:
    """The batch's columns as a table, with its capture column when it has one."""
    names = _keys(batch) + list(columns)
    return pa.table([columns[n] if n in columns else batch.column(n) for n in names],
                    names=names)


def _by_activity(table: pa.Table, name_column: str) -> pa.Table:
    keys = [(CAPTURE, "ascending")] if CAPTURE in table.column_names else []
    order = pc.sort_indices(table, sort_keys=[("events", "descending")] + keys
                            + [(name_column, "ascending")])
    return table.take(order)


# -- summaries ----------------------------------------------------------------

def _folded_key_table(batch: pa.RecordBatch, key: pa.Array, shown: pa.Array,
                      counts: Dict[str, pa.Array]) -> pa.Table:
    """Rows keyed by `key` (the folded text), showing `shown` as first seen."""
    columns: Dict[str, pa.Array] = {"key": key, "shown": shown}
    columns.update(counts)
    return _with_capture(batch, columns)


class _Spec:
    """What one summary counts: its event class (None for all), its
    aggregates, the name of its key column, the columns each batch gives
    (rows) and the finishing of the merged table (finish)."""

    event_class: Optional[str] = None
    aggregates: List[Aggregate] = []
    name = ""

    def rows(self, batch: pa.RecordBatch) -> pa.Table:
        raise NotImplementedError

    def finish(self, table: pa.Table) -> Tuple[pa.Table, List[str]]:
        raise NotImplementedError


class _Files(_Spec):
    event_class = "File System"
    aggregates = [("shown", "shown", "first", "first"), ("events", None, "count_all", "sum"),
                  ("opens", "opens", "sum", "sum"), ("reads", "reads", "sum", "sum"),
                  ("writes", "writes", "sum", "sum"), ("bytes_read", "bytes_read", "sum", "sum"),
                  ("bytes_written", "bytes_written", "sum", "sum"),
                  ("duration", "duration", "sum", "sum")]
    name = "path"

    def rows(self, batch: pa.RecordBatch) -> pa.Table:
        op = _column(batch, "operation")
        path = _column(batch, "path")
        reads, writes = (pc.equal(op, name) for name in DETAIL_OPERATIONS["files"])
        lengths = _lengths(batch, pc.or_(reads, writes))
        zero = pa.scalar(0, pa.int64())
        return _folded_key_table(batch, pc.ascii_lower(path), path, {
            "opens": _flag(pc.equal(op, "CreateFile")), "reads": _flag(reads),
            "writes": _flag(writes), "bytes_read": pc.if_else(reads, lengths, zero),
            "bytes_written": pc.if_else(writes, lengths, zero),
            "duration": durations(batch.column("duration")).fill_null(0.0)})

    def finish(self, table: pa.Table) -> Tuple[pa.Table, List[str]]:
        other = pc.subtract(table["events"], pc.add(pc.add(table["opens"], table["reads"]),
                                                     table["writes"]))
        table = table.append_column("other", other)
        # Durations are whole 100 ns ticks: the sum, rounded to them.
        table = table.set_column(table.column_names.index("duration"), "duration",
                                 pc.round(table["duration"], 7))
        return table, ["path", "opens", "reads", "writes", "bytes_read", "bytes_written",
                       "other", "duration", "events"]


class _Registry(_Spec):
    event_class = "Registry"
    aggregates = ([("shown", "shown", "first", "first"), ("events", None, "count_all", "sum")]
                  + [(name, name, "sum", "sum") for name, _ in REGISTRY_GROUPS]
                  + [("keys_created", "keys_created", "sum", "sum")])
    name = "key"

    def rows(self, batch: pa.RecordBatch) -> pa.Table:
        op = _column(batch, "operation")
        path = _column(batch, "path")
        of_value = pc.is_in(op, pa.array(REGISTRY_VALUE_OPERATIONS))
        key = pc.if_else(of_value, pc.replace_substring_regex(path, r"\\[^\\]*$", ""), path)
        counts = {name: _flag(pc.is_in(op, pa.array(ops))) for name, ops in REGISTRY_GROUPS}
        created = pc.and_(pc.equal(op, "RegCreateKey"),
                          pc.match_substring(_column(batch, "detail"), KEY_CREATED))
        counts["keys_created"] = _flag(created.fill_null(False))
        return _folded_key_table(batch, pc.ascii_lower(key), key, counts)

    def finish(self, table: pa.Table) -> Tuple[pa.Table, List[str]]:
        counted = table["opens"]
        for name, _ in REGISTRY_GROUPS[1:]:
            counted = pc.add(counted, table[name])
        table = table.append_column("other", pc.subtract(table["events"], counted))
        names = [n for n, _ in REGISTRY_GROUPS]
        return table, (["key"] + names[:2] + ["keys_created"] + names[2:]
                       + ["other", "events"])


class _Network(_Spec):
    event_class = "Network"
    aggregates = [("events", None, "count_all", "sum"), ("sends", "sends", "sum", "sum"),
                  ("receives", "receives", "sum", "sum"),
                  ("bytes_sent", "bytes_sent", "sum", "sum"),
                  ("bytes_received", "bytes_received", "sum", "sum")]
    name = "endpoints"

    def rows(self, batch: pa.RecordBatch) -> pa.Table:
        op = _column(batch, "operation")
        sends, receives = (pc.is_in(op, pa.array(names))
                           for names in (NETWORK_SENDS, NETWORK_RECEIVES))
        lengths = _lengths(batch, pc.or_(sends, receives))
        zero = pa.scalar(0, pa.int64())
        return _with_capture(batch, {
            "key": _column(batch, "path"), "sends": _flag(sends), "receives": _flag(receives),
            "bytes_sent": pc.if_else(sends, lengths, zero),
            "bytes_received": pc.if_else(receives, lengths, zero)})

    def finish(self, table: pa.Table) -> Tuple[pa.Table, List[str]]:
        other = pc.subtract(table["events"], pc.add(table["sends"], table["receives"]))
        table = table.append_column("other", other).rename_columns(
            ["endpoints" if n == "key" else n for n in table.column_names] + ["other"])
        return table, ["endpoints", "sends", "receives", "bytes_sent", "bytes_received",
                       "other", "events"]


class _Processes(_Spec):
    event_class = None
    aggregates = ([("pid", "pid", "first", "first"),
                   ("process_name", "process_name", "first", "first"),
                   ("events", None, "count_all", "sum")]
                  + [(name, name, "sum", "sum") for name, _ in CLASS_COLUMNS]
                  + [("first_event", "timestamp", "first", "first"),
                     ("last_event", "timestamp", "last", "last")])
    name = "process_name"

    def rows(self, batch: pa.RecordBatch) -> pa.Table:
        columns = {"key": batch.column("process_index"), "pid": batch.column("pid"),
                   "process_name": batch.column("process_name"),
                   "timestamp": batch.column("timestamp")}
        columns.update({name: _flag(_equal(batch.column("event_class"), cls))
                        for name, cls in CLASS_COLUMNS})
        return _with_capture(batch, columns)

    def finish(self, table: pa.Table) -> Tuple[pa.Table, List[str]]:
        table = table.rename_columns(["process_index" if n == "key" else n
                                      for n in table.column_names])
        return table, (["process_index", "pid", "process_name", "events"]
                       + [n for n, _ in CLASS_COLUMNS] + ["first_event", "last_event"])


_SUMMARIES: Dict[str, Type[_Spec]] = {"files": _Files, "registry": _Registry, "network": _Network,
              "processes": _Processes}


class Summary:
    """One summary built batch by batch: add(batch) for each, then result()."""

    def __init__(self, kind: str) -> None:
        if kind not in _SUMMARIES:
            raise ValueError("unknown summary '%s' (summaries: %s)" % (kind, ", ".join(KINDS)))
        self.kind = kind
        self.definition = _SUMMARIES[kind]()
        self.reduction: Optional[_Reduction] = None

    def add(self, batch: pa.RecordBatch) -> None:
        """Counts the events of one batch."""
        batch = _of_class(batch, self.definition.event_class)
        rows = self.definition.rows(batch)
        if self.reduction is None:
            self.reduction = _Reduction(_keys(batch) + ["key"], self.definition.aggregates)
        self.reduction.add(rows)

    def result(self) -> pa.Table:
        """The summary of the batches added so far, most active first."""
        if self.reduction is None:
            self.add(empty_batch(COLUMNS[self.kind]))
        assert self.reduction is not None
        table = self.reduction.result()
        if "shown" in table.column_names:
            # The folded key gives way to the text as first seen.
            table = table.drop_columns(["key"])
            table = table.rename_columns(
                [self.definition.name if n == "shown" else n for n in table.column_names])
        table, order = self.definition.finish(table)
        table = table.select(_keys_of(table) + order)
        return _by_activity(table, self.definition.name)


def _keys_of(table: pa.Table) -> List[str]:
    return [CAPTURE] if CAPTURE in table.column_names else []


def summarize_batches(kind: str, batches: Iterable[pa.RecordBatch],
                      processes: Optional[ProcessTables] = None) -> pa.Table:
    """The summary `kind` of the events in `batches` (RecordBatches with the
    columns COLUMNS[kind]), sorted by activity (events, most first). For
    "processes", `processes` (the reader's process table, a list of dicts;
    or {capture name: list} when the batches carry a capture column) adds
    each process's number of children."""
    summary = Summary(kind)
    for batch in batches:
        summary.add(batch)
    table = summary.result()
    if kind == "processes" and processes is not None:
        table = with_children(table, processes)
    return table


class BatchSource(Protocol):
    """What summarize reads: events in batches of at most `rows` rows, with
    the given columns."""

    def iter_batches(self, rows: int, columns: List[str]) -> Iterator[pa.RecordBatch]:
        """The events, batch by batch."""
        ...


def summarize(kind: str, events: BatchSource, processes: Optional[ProcessTables] = None,
              rows: int = 100_000) -> pa.Table:
    """summarize_batches over an object that reads its events in batches:
    events.iter_batches(rows=..., columns=[...])."""
    return summarize_batches(kind, events.iter_batches(rows=rows, columns=COLUMNS[kind]),
                             processes)


def with_children(table: pa.Table, processes: ProcessTables) -> pa.Table:
    """The processes summary with a "children" column: how many processes of
    the table have that process as their parent (see process_tree.py)."""
    from .process_tree import build_tree, walk

    tables: Mapping[Optional[str], Sequence[Process]] = (
        processes if isinstance(processes, Mapping) else {None: processes})
    keys: List[int] = []
    counts: List[int] = []
    captures: List[Optional[str]] = []
    for capture, listed in tables.items():
        for _, node in walk(build_tree(listed)):
            keys.append(node["process"]["process_index"])
            counts.append(len(node["children"]))
            captures.append(capture)
    children = {"process_index": pa.array(keys, pa.int64()),
                "children": pa.array(counts, pa.int64())}
    join_keys = ["process_index"]
    if CAPTURE in table.column_names:
        children[CAPTURE] = pa.array(captures, pa.string())
        join_keys = [CAPTURE, "process_index"]
    joined = table.join(pa.table(children), join_keys, join_type="left outer",
                        use_threads=False)
    joined = joined.set_column(joined.column_names.index("children"), "children",
                               joined["children"].fill_null(0))
    return _by_activity(joined.select(table.column_names + ["children"]), "process_name")


def empty_batch(columns: Sequence[str]) -> pa.RecordBatch:
    """A batch without rows with the given event columns, typed as the
    reader types them (the ones summaries read)."""
    return pa.RecordBatch.from_arrays(
        [pa.array([], pa.int64() if c in _INT_COLUMNS else pa.string()) for c in columns],
        names=list(columns))


# -- counts -------------------------------------------------------------------

def parse_bucket(text: Optional[str]) -> Bucket:
    """A time bucket written as N followed by ms, s, min or h (e.g. 100ms, 1s,
    1min) as (N, unit) for floor_temporal; ValueError otherwise."""
    import re

    m = re.fullmatch(r"\s*(\d+)\s*(ms|s|min|h)\s*", text or "")
    if not m or int(m.group(1)) == 0:
        raise ValueError("'%s' is not a time bucket: expected a whole number and a unit "
                         "(ms, s, min, h), e.g. 100ms, 1s or 1min" % text)
    return int(m.group(1)), BUCKET_UNITS[m.group(2)]


def _bucket_ns(bucket: Bucket) -> int:
    multiple, unit = bucket
    return multiple * {"millisecond": 10 ** 6, "second": 10 ** 9, "minute": 60 * 10 ** 9,
                       "hour": 3600 * 10 ** 9}[unit]


def time_buckets(timestamps: pa.Array, bucket: Bucket) -> pa.Array:
    """The start of each event's bucket, as a wall-clock timestamp of the zone
    the texts are in (timestamp[ns] without a zone)."""
    from .columns import timestamps as parsed

    multiple, unit = bucket
    times = parsed(timestamps, 0).cast(pa.timestamp("ns"))
    return pc.floor_temporal(times, multiple=multiple, unit=unit)


class Counts:
    """Event counts by one or more keys, built batch by batch: add(batch),
    then result(). The key "time" counts by time bucket (see parse_bucket),
    read from the batch's timestamp column."""

    def __init__(self, keys: Iterable[str], bucket: Union[str, Bucket, None] = None) -> None:
        self.keys = list(keys)
        self.bucket: Optional[Bucket] = parse_bucket(bucket) if isinstance(bucket, str) else bucket
        if "time" in self.keys and self.bucket is None:
            raise ValueError("counting by time needs a bucket")
        self.reduction = _Reduction(self.keys, [("count", None, "count_all", "sum")])

    def columns(self) -> List[str]:
        """The event columns the counts read."""
        return ["timestamp" if k == "time" else k for k in self.keys if k != CAPTURE]

    def add(self, batch: pa.RecordBatch) -> None:
        """Counts the events of one batch."""
        # The constructor ensures a bucket whenever "time" is a key.
        arrays = [time_buckets(batch.column("timestamp"), cast(Bucket, self.bucket))
                  if k == "time"
                  else batch.column(k) for k in self.keys]
        self.reduction.add(pa.table(arrays, names=self.keys))

    def add_counts(self, table: pa.Table) -> None:
        """Adds events counted elsewhere: a table of the keys (plain arrays,
        typed as the batches' decoded columns) and "count" (int64)."""
        self.reduction.partials.append(table.select(self.keys + ["count"]))

    def result(self) -> pa.Table:
        """The counts of the batches added so far, in the order count_by gives."""
        if not self.reduction.partials:
            self.add(empty_batch(self.columns()))
        table = self.reduction.result()
        if "time" in self.keys:
            order = [(k, "ascending") for k in self.keys]
        else:
            order = [("count", "descending")] + [(k, "ascending") for k in self.keys]
        return table.take(pc.sort_indices(table, sort_keys=order))


def count_by(batches: Iterable[pa.RecordBatch], keys: Iterable[str],
             bucket: Union[str, Bucket, None] = None) -> pa.Table:
    """The number of events per distinct value of `keys` (event column names;
    "time" for time buckets of `bucket`, e.g. "1s"), as a table of the keys
    and "count": most frequent first, or in time order when counting by time."""
    counts = Counts(keys, bucket)
    for batch in batches:
        counts.add(batch)
    return counts.result()


def with_empty_buckets(table: pa.Table, bucket: Union[str, Bucket]) -> pa.Table:
    """A count by time (and capture) with the buckets that hold no event
    between the first and the last, counted 0. ValueError past MAX_BUCKETS."""
    bucket = parse_bucket(bucket) if isinstance(bucket, str) else bucket
    step = _bucket_ns(bucket)
    if table.num_rows == 0:
        return table
    import numpy as np

    keys = _keys_of(table)
    spans = pa.table({k: table[k] for k in keys} | {"ns": table["time"].cast(pa.int64())})
    spans = spans.group_by(keys, use_threads=False).aggregate([("ns", "min"), ("ns", "max")])
    parts: List[pa.Table] = []
    total = 0
    for row in spans.to_pylist():
        low, high = row["ns_min"], row["ns_max"]
        if low is None:
            continue
        total += (high - low) // step + 1
        if total > MAX_BUCKETS:
            raise ValueError("the events span more than %d buckets of %d %s: choose a larger "
                             "bucket" % (MAX_BUCKETS, bucket[0], bucket[1]))
        times = pa.array(np.arange(low, high + 1, step, dtype=np.int64)).cast(
            pa.timestamp("ns"))
        columns: Dict[str, pa.Array] = {"time": times}

        if CAPTURE in row:
            columns = {CAPTURE: pa.array([row[CAPTURE]] * len(times), pa.string()),
                       "time": times}
        parts.append(pa.table(columns))
    full = pa.concat_tables(parts)
    joined = full.join(table, _keys_of(table) + ["time"], join_type="left outer",
                       use_threads=False)
    joined = joined.set_column(joined.column_names.index("count"), "count",
                               joined["count"].fill_null(0))
    others = [k for k in table.column_names if k not in (CAPTURE, "time", "count")]
    order = [(k, "ascending") for k in _keys_of(table) + ["time"] + others]
    return joined.take(pc.sort_indices(joined, sort_keys=order)).select(table.column_names)
