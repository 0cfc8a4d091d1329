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
             duration; and the changes of events whose result is SUCCESS
             (see CREATED): created, written, renamed (and the new names),
             deleted
  file_changes  the paths changed only: those changes, the first and last
             time of one, the processes that made them
  registry   per key (a value operation counts for the key that holds the
             value; letter case ignored, shown as first seen): RegOpenKey,
             RegCreateKey (and of those, the ones whose detail says
             REG_CREATED_NEW_KEY), queries, RegSetValue, RegSetInfoKey,
             RegDeleteKey, RegDeleteValue, other operations
  network    per endpoint pair (the path, "host:port -> host:port"): sends
             (TCP Send, UDP Send), receives (TCP Receive, UDP Receive), bytes
             sent and received (their Length), other operations
  network_hosts  per remote host: connections (distinct protocol and
             endpoint pair), remote ports, sends, receives, bytes each way
  processes  per process (its index in the process table): events by class,
             the times of its first and last event (in the order of the batches);
             children when the process table is given

registry_writes lists the registry writes one by one, and stack_counts
counts the modules and frames of the events' stacks.
"""

from typing import (Any, Dict, Iterable, Iterator, List, Mapping, Optional, Protocol,
                    Sequence, Tuple, Type, Union, cast)

import pyarrow as pa
import pyarrow.compute as pc

from .columns import durations, plain
from .fields import CAPTURE
from .process_tree import Process

KINDS = ("files", "registry", "network", "processes")
# The other views of the summary command that Events.summary gives.
VIEWS = ("file_changes", "registry_writes", "network_hosts")

# The file-system changes the files summaries count, as the detail shows them:
# a CreateFile whose OpenResult is one of these created the file (anew, or
# in place of one), one whose Options hold "Delete On Close" deletes it when
# closed, as does a disposition whose Delete is True; a rename's FileName is
# the new name. Only events whose result is SUCCESS count.
CREATED = r'"OpenResult": "(?:Created|Overwritten|Superseded)"'
DELETE_ON_CLOSE = r'"Options": "[^"]*Delete On Close'
DELETE_TRUE = '"Delete": "True"'
DISPOSITION_OPERATIONS = ("SetDispositionInformationFile", "SetDispositionInformationEx")
RENAME_OPERATIONS = ("SetRenameInformationFile", "SetRenameInformationEx",
                     "SetRenameInformationExBypassAccessCheck")
_FILE_NAME = r'"FileName": "(?P<name>(?:[^"\\]|\\.)*)"'
SUCCESS = "SUCCESS"
# The registry writes that `registry --writes` lists.
REGISTRY_WRITES = ("RegSetValue", "RegDeleteValue", "RegDeleteKey")
_TYPE = r'"Type": "(?P<type>[^"]*)"'
_DATA = r'"Data": (?P<data>"(?:[^"\\]|\\.)*"|[^,}]*)'

# The event columns each summary reads.
COLUMNS = {
    "files": ["event_class", "operation", "path", "result", "detail", "duration"],
    "file_changes": ["event_class", "operation", "path", "result", "detail", "timestamp",
                     "process_name", "pid"],
    "registry_writes": ["event_class", "operation", "path", "result", "detail", "timestamp",
                        "process_name", "pid"],
    "network_hosts": ["event_class", "operation", "path", "detail"],
    "stacks": ["stack_locations"],
    "registry": ["event_class", "operation", "path", "detail"],
    "network": ["event_class", "operation", "path", "detail"],
    "processes": ["event_class", "process_index", "pid", "process_name", "timestamp"],
}
# The operations whose detail a summary reads (for its Length); a caller may
# read the detail of those events only, and leave it null elsewhere.
NETWORK_SENDS = ("TCP Send", "UDP Send")
NETWORK_RECEIVES = ("TCP Receive", "UDP Receive")
_FILE_CHANGE_DETAILS = ("CreateFile",) + DISPOSITION_OPERATIONS + RENAME_OPERATIONS
DETAIL_OPERATIONS = {"files": ("ReadFile", "WriteFile") + _FILE_CHANGE_DETAILS,
                     "file_changes": _FILE_CHANGE_DETAILS,
                     "registry": ("RegCreateKey",),
                     "registry_writes": ("RegCreateKey",) + REGISTRY_WRITES,
                     "network": NETWORK_SENDS + NETWORK_RECEIVES,
                     "network_hosts": NETWORK_SENDS + NETWORK_RECEIVES}
# The one event class a summary counts; a caller may select it beforehand
# (filter_events) so that only those events are read.
EVENT_CLASS = {"files": "File System", "registry": "Registry", "network": "Network",
               "file_changes": "File System", "registry_writes": "Registry",
               "network_hosts": "Network"}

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
    # Columns of the rows gathered as the list of their distinct values per
    # key (nulls left out), in the order first seen.
    lists: Tuple[str, ...] = ()

    def rows(self, batch: pa.RecordBatch) -> pa.Table:
        raise NotImplementedError

    def sort(self, table: pa.Table) -> pa.Table:
        return _by_activity(table, self.name)

    def finish(self, table: pa.Table) -> Tuple[pa.Table, List[str]]:
        raise NotImplementedError


def _file_changes(batch: pa.RecordBatch) -> Dict[str, pa.Array]:
    """Per event, whether it created, wrote, renamed or deleted its file
    (see CREATED), and the new name of a rename (else null), as the detail
    writes it (JSON escapes kept; see _decoded)."""
    op = _column(batch, "operation")
    detail = _column(batch, "detail").cast(pa.string())  # all null: of no type
    ok = pc.equal(_column(batch, "result"), SUCCESS).fill_null(False)
    create = pc.equal(op, "CreateFile")

    def shows(pattern: str) -> pa.Array:
        return pc.match_substring_regex(detail, pattern).fill_null(False)
    renamed = pc.and_(ok, pc.is_in(op, pa.array(RENAME_OPERATIONS)))
    names = pa.nulls(batch.num_rows, pa.string())
    if pc.any(renamed).as_py():
        found = pc.struct_field(pc.extract_regex(detail, _FILE_NAME), "name")
        names = pc.if_else(renamed, found, names)
    return {
        "created": pc.and_(ok, pc.and_(create, shows(CREATED))),
        "written": pc.and_(ok, pc.equal(op, "WriteFile")),
        "renamed": renamed,
        "deleted": pc.and_(ok, pc.or_(
            pc.and_(create, shows(DELETE_ON_CLOSE)),
            pc.and_(pc.is_in(op, pa.array(DISPOSITION_OPERATIONS)), shows(DELETE_TRUE)))),
        "renamed_to": names}


def _decoded(texts: List[Optional[str]]) -> List[Optional[str]]:
    """Texts as a JSON text writes them (between quotes), decoded."""
    import json

    return [None if t is None else json.loads('"%s"' % t) for t in texts]


_CHANGES = ("created", "written", "renamed", "deleted")


class _Files(_Spec):
    event_class = "File System"
    aggregates = ([("shown", "shown", "first", "first"), ("events", None, "count_all", "sum"),
                   ("opens", "opens", "sum", "sum"), ("reads", "reads", "sum", "sum"),
                   ("writes", "writes", "sum", "sum"),
                   ("bytes_read", "bytes_read", "sum", "sum"),
                   ("bytes_written", "bytes_written", "sum", "sum"),
                   ("duration", "duration", "sum", "sum")]
                  + [(name, name, "sum", "sum") for name in _CHANGES])
    name = "path"
    lists = ("renamed_to",)

    def rows(self, batch: pa.RecordBatch) -> pa.Table:
        op = _column(batch, "operation")
        path = _column(batch, "path")
        reads, writes = (pc.equal(op, name) for name in ("ReadFile", "WriteFile"))
        lengths = _lengths(batch, pc.or_(reads, writes))
        zero = pa.scalar(0, pa.int64())
        changes = _file_changes(batch)
        counts = {
            "opens": _flag(pc.equal(op, "CreateFile")), "reads": _flag(reads),
            "writes": _flag(writes), "bytes_read": pc.if_else(reads, lengths, zero),
            "bytes_written": pc.if_else(writes, lengths, zero),
            "duration": durations(batch.column("duration")).fill_null(0.0)}
        counts.update((name, _flag(changes[name])) for name in _CHANGES)
        counts["renamed_to"] = changes["renamed_to"]
        return _folded_key_table(batch, pc.ascii_lower(path), path, counts)

    def finish(self, table: pa.Table) -> Tuple[pa.Table, List[str]]:
        other = pc.subtract(table["events"], pc.add(pc.add(table["opens"], table["reads"]),
                                                     table["writes"]))
        table = table.append_column("other", other)
        # Durations are whole 100 ns ticks: the sum, rounded to them.
        table = table.set_column(table.column_names.index("duration"), "duration",
                                 pc.round(table["duration"], 7))
        return table, ["path", "opens", "reads", "writes", "bytes_read", "bytes_written",
                       "other", "duration", "events", "created", "written", "renamed",
                       "renamed_to", "deleted"]


class _FileChanges(_Spec):
    """Per path changed: what changed it, when first and last, and which
    processes ("name (pid)")."""

    event_class = "File System"
    aggregates = ([("shown", "shown", "first", "first"), ("events", None, "count_all", "sum")]
                  + [(name, name, "sum", "sum") for name in _CHANGES]
                  + [("first_change", "timestamp", "min", "min"),
                     ("last_change", "timestamp", "max", "max")])
    name = "path"
    lists = ("renamed_to", "processes")

    def rows(self, batch: pa.RecordBatch) -> pa.Table:
        changes = _file_changes(batch)
        changed = changes["created"]
        for name in _CHANGES[1:]:
            changed = pc.or_(changed, changes[name])
        batch = batch.filter(changed)
        path = _column(batch, "path")
        process = pc.binary_join_element_wise(
            _column(batch, "process_name"), " (", pc.cast(_column(batch, "pid"), pa.string()),
            ")", "")
        columns = {name: _flag(pc.filter(changes[name], changed)) for name in _CHANGES}
        columns.update(timestamp=_column(batch, "timestamp"), processes=process,
                       renamed_to=pc.filter(changes["renamed_to"], changed))
        return _folded_key_table(batch, pc.ascii_lower(path), path, columns)

    def finish(self, table: pa.Table) -> Tuple[pa.Table, List[str]]:
        return table, (["path"] + list(_CHANGES[:3]) + ["renamed_to", "deleted", "first_change",
                                                        "last_change", "processes", "events"])

    def sort(self, table: pa.Table) -> pa.Table:
        keys = [(CAPTURE, "ascending")] if CAPTURE in table.column_names else []
        return table.take(pc.sort_indices(table, sort_keys=keys + [
            ("first_change", "ascending"), ("path", "ascending")]))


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
                          pc.match_substring(_column(batch, "detail").cast(pa.string()),
                                             KEY_CREATED))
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


class _NetworkHosts(_Spec):
    """Per remote host (the right side of the path, as it shows it: its name
    where the capture names it, else its address)."""

    event_class = "Network"
    aggregates = [("events", None, "count_all", "sum"), ("sends", "sends", "sum", "sum"),
                  ("receives", "receives", "sum", "sum"),
                  ("bytes_sent", "bytes_sent", "sum", "sum"),
                  ("bytes_received", "bytes_received", "sum", "sum")]
    name = "host"
    lists = ("ports", "connections")

    def rows(self, batch: pa.RecordBatch) -> pa.Table:
        table = _Network().rows(batch)
        path = _column(batch, "path")
        remote = pc.extract_regex(path, r" -> (?P<host>.*):(?P<port>[^:]*)$")
        # A connection: the protocol (the operation's first word) and the
        # endpoint pair.
        protocol = pc.utf8_slice_codeunits(_column(batch, "operation"), 0, 3)
        connection = pc.binary_join_element_wise(protocol, path, " ")
        return table.set_column(table.column_names.index("key"), "key",
                                pc.struct_field(remote, "host")).append_column(
            "ports", pc.struct_field(remote, "port")).append_column("connections", connection)

    def finish(self, table: pa.Table) -> Tuple[pa.Table, List[str]]:
        other = pc.subtract(table["events"], pc.add(table["sends"], table["receives"]))
        table = table.append_column("other", other).rename_columns(
            ["host" if n == "key" else n for n in table.column_names] + ["other"])
        connections = pc.list_value_length(table["connections"])
        table = table.set_column(table.column_names.index("connections"), "connections",
                                 connections)
        return table, ["host", "connections", "ports", "sends", "receives", "bytes_sent",
                       "bytes_received", "other", "events"]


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


_SUMMARIES: Dict[str, Type[_Spec]] = {
    "files": _Files, "registry": _Registry, "network": _Network, "processes": _Processes,
    "file_changes": _FileChanges, "network_hosts": _NetworkHosts}


class Summary:
    """One summary built batch by batch: add(batch) for each, then result()."""

    def __init__(self, kind: str) -> None:
        if kind not in _SUMMARIES:
            raise ValueError("unknown summary '%s' (summaries: %s)" % (kind, ", ".join(KINDS)))
        self.kind = kind
        self.definition = _SUMMARIES[kind]()
        self.reduction: Optional[_Reduction] = None
        # The distinct (keys, value) pairs of each list column, per batch.
        self.values: Dict[str, List[pa.Table]] = {}

    def add(self, batch: pa.RecordBatch) -> None:
        """Counts the events of one batch."""
        batch = _of_class(batch, self.definition.event_class)
        rows = self.definition.rows(batch)
        keys = _keys(batch) + ["key"]
        if self.reduction is None:
            self.reduction = _Reduction(keys, self.definition.aggregates)
        for name in self.definition.lists:
            pairs = rows.select(keys + [name]).filter(pc.is_valid(rows[name]))
            # Each distinct pair once per batch, in the order first seen.
            pairs = pa.table([plain(pairs[c].combine_chunks()) for c in keys + [name]],
                             names=keys + [name])
            self.values.setdefault(name, []).append(
                pairs.group_by(keys + [name], use_threads=False).aggregate([]))
        self.reduction.add(rows.drop_columns(list(self.definition.lists)))

    def _with_lists(self, table: pa.Table) -> pa.Table:
        """The table with each list column: the distinct values per key (one
        row per key of the summary, not per event, is matched here)."""
        keys = [k for k in table.column_names if k in (CAPTURE, "key")]
        for name in self.definition.lists:
            found: Dict[Tuple[Any, ...], List[Any]] = {}
            parts = self.values.get(name, [])
            if parts:
                lists = pa.concat_tables(parts).group_by(keys, use_threads=False).aggregate(
                    [(name, "distinct")])
                for row in lists.to_pylist():
                    found[tuple(row[k] for k in keys)] = row[name + "_distinct"]
            values = [found.get(tuple(row[k] for k in keys), [])
                      for row in table.select(keys).to_pylist()]
            if name == "renamed_to":
                values = [_decoded(v) for v in values]
            table = table.append_column(name, pa.array(values, pa.list_(pa.string())))
        return table

    def result(self) -> pa.Table:
        """The summary of the batches added so far, most active first."""
        if self.reduction is None:
            self.add(empty_batch(COLUMNS[self.kind]))
        assert self.reduction is not None
        table = self._with_lists(self.reduction.result())
        if "shown" in table.column_names:
            # The folded key gives way to the text as first seen.
            table = table.drop_columns(["key"])
            table = table.rename_columns(
                [self.definition.name if n == "shown" else n for n in table.column_names])
        table, order = self.definition.finish(table)
        table = table.select(_keys_of(table) + order)
        return self.definition.sort(table)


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
    from .process_tree import parents

    tables: Mapping[Optional[str], Sequence[Process]] = (
        processes if isinstance(processes, Mapping) else {None: processes})
    keys: List[int] = []
    counts: List[int] = []
    captures: List[Optional[str]] = []
    for capture, listed in tables.items():
        up, _ = parents(listed)
        number = [0] * len(listed)
        for parent in up:
            if parent is not None:
                number[parent] += 1
        keys += [p["process_index"] for p in listed]
        counts += number
        captures += [capture] * len(listed)
    join_keys = ["process_index"]
    if CAPTURE in table.column_names:
        join_keys = [CAPTURE, "process_index"]
    # A crafted table may list one process index more than once: its entries'
    # children are added up, so that the join gives one row per process.
    grouped = pa.table({"process_index": pa.array(keys, pa.int64()),
                        "children": pa.array(counts, pa.int64()),
                        CAPTURE: pa.array(captures, pa.string())}).group_by(
        join_keys, use_threads=False).aggregate([("children", "sum")])
    children = pa.table([grouped[k] for k in join_keys] + [grouped["children_sum"]],
                        names=join_keys + ["children"])
    joined = table.join(children, join_keys, join_type="left outer",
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


# -- listings -----------------------------------------------------------------

REGISTRY_WRITE_COLUMNS = ["timestamp", "process_name", "pid", "operation", "key", "value",
                          "type", "data"]


def registry_writes(batches: Iterable[pa.RecordBatch]) -> pa.Table:
    """Every value set (RegSetValue) or deleted (RegDeleteValue) and every key
    created (RegCreateKey whose detail says REG_CREATED_NEW_KEY) or deleted
    (RegDeleteKey), of the events whose result is SUCCESS, in the order of
    the batches: the time, the process, the key, the value's name (null for a
    key), and the type and data written as the detail shows them (null where
    it shows none). Batches hold the columns COLUMNS["registry_writes"]."""
    parts = []
    for batch in batches:
        batch = _of_class(batch, "Registry")
        op = _column(batch, "operation")
        detail = _column(batch, "detail")
        created = pc.and_(pc.equal(op, "RegCreateKey"),
                          pc.match_substring(detail, KEY_CREATED).fill_null(False))
        chosen = pc.and_(pc.equal(_column(batch, "result"), SUCCESS).fill_null(False),
                         pc.or_(created, pc.is_in(op, pa.array(REGISTRY_WRITES))))
        batch = batch.filter(chosen)
        op = _column(batch, "operation")
        path = _column(batch, "path")
        of_value = pc.is_in(op, pa.array(REGISTRY_VALUE_OPERATIONS))
        split = pc.extract_regex(path, r"^(?P<key>.*)\\(?P<value>[^\\]*)$")
        empty = pa.nulls(batch.num_rows, pa.string())
        detail = _column(batch, "detail")
        lead = {CAPTURE: _column(batch, CAPTURE)} if CAPTURE in batch.schema.names else {}
        parts.append(pa.table(lead | {
            "timestamp": _column(batch, "timestamp"),
            "process_name": _column(batch, "process_name"), "pid": _column(batch, "pid"),
            "operation": op,
            "key": pc.if_else(of_value, pc.struct_field(split, "key"), path),
            "value": pc.if_else(of_value, pc.struct_field(split, "value"), empty),
            "type": pc.struct_field(pc.extract_regex(detail, _TYPE), "type"),
            "data": pc.struct_field(pc.extract_regex(detail, _DATA), "data")}))
    if not parts:
        return pa.table({c: pa.array([], pa.int64() if c == "pid" else pa.string())
                         for c in REGISTRY_WRITE_COLUMNS})
    table = pa.concat_tables(parts)
    # The data as the detail shows it: a text decoded, a number as written.
    data = [None if d is None else (json_text(d) if d.startswith('"') else d.strip())
            for d in table["data"].to_pylist()]
    return table.set_column(table.column_names.index("data"), "data",
                            pa.array(data, pa.string()))


def json_text(text: str) -> str:
    """A JSON string (with its quotes) decoded."""
    import json

    value: str = json.loads(text)
    return value


STACK_COLUMNS = ["kind", "location", "frames", "events"]


def stack_counts(batches: Iterable[Tuple[pa.RecordBatch, Sequence[str]]],
                 user_frames: bool = False) -> pa.Table:
    """Over the events' stacks (the stack_locations column, MODULE+0xOFFSET
    or 0xADDRESS per frame), each module ("module" rows; null for frames in
    no module) and each frame ("frame" rows): the frames in it and the events
    whose stack holds it, most frames first. `batches` pairs each batch with
    the names of its capture's System process's modules; with `user_frames`,
    only each event's first frame outside those modules counts."""
    counted: Dict[str, _Reduction] = {}
    aggregates: List[Aggregate] = [("frames", None, "count_all", "sum"),
                                   ("events", "event", "count_distinct", "sum")]
    lead: List[str] = []
    for batch, system in batches:
        if not counted:
            lead = _keys(batch)
            counted = {kind: _Reduction(lead + ["location"], aggregates)
                       for kind in ("module", "frame")}
        stacks = batch.column("stack_locations")
        frames = pc.list_flatten(stacks)
        events = pc.list_parent_indices(stacks)
        modules = pc.struct_field(pc.extract_regex(frames, r"^(?P<m>.*)\+0x[0-9a-fA-F]+$"), "m")
        if user_frames:
            outside = pc.invert(pc.is_in(pc.utf8_lower(modules), pa.array(
                [m.lower() for m in system], pa.string()))).fill_null(True)
            at = pa.table({"event": events, "at": pa.array(range(len(frames)), pa.int64())}
                          ).filter(outside).group_by("event", use_threads=False).aggregate(
                [("at", "min")])
            frames, modules, events = (pc.take(a, at["at_min"])
                                       for a in (frames, modules, events))
        captures = {c: pc.take(plain(batch.column(c)), events) for c in lead}
        for kind, names in (("module", modules), ("frame", frames)):
            counted[kind].add(pa.table(captures | {"location": names, "event": events}))
    parts = []
    for kind, reduction in counted.items():
        table = reduction.result()
        table = table.take(pc.sort_indices(table, sort_keys=[
            (k, "ascending") for k in lead] + [("frames", "descending"),
                                               ("location", "ascending")]))
        parts.append(table.add_column(len(lead), "kind", pa.array([kind] * table.num_rows,
                                                                   pa.string())))
    if not parts:
        return pa.table({"kind": pa.array([], pa.string()), "location": pa.array([], pa.string()),
                         "frames": pa.array([], pa.int64()), "events": pa.array([], pa.int64())})
    return pa.concat_tables(parts).select(lead + STACK_COLUMNS)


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
