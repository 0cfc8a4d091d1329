"""Many captures as one Dask DataFrame, and as a Parquet dataset.

    import vantrel_reader.dask as vd
    events = vd.read_captures("/data/captures/", filter="operation is RegSetValue",
                              columns=["timestamp", "process_name", "path"])
    events.groupby("process_name").size().compute()

Each partition is one range of events of one capture (see capture_set.py),
read where the task runs: the task holds the file's path, the range and the
capture's filter tree, never events. Columns are typed as the Parquet export
types them (columns.py), with pyarrow-backed dtypes (the process texts as
categoricals), after a `capture` column (the file name without .pml) and
`event_index`.

Needs the [dask] extra (dask[dataframe] and distributed); `import
vantrel_reader` does not import this module.
"""

from typing import TYPE_CHECKING, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd
import pyarrow as pa

try:
    import dask
    import dask.dataframe as dd
except ImportError as e:
    raise ImportError("vantrel_reader.dask needs Dask: pip install 'vantrel-reader-core[dask]' "
                      "(%s)" % e) from None

from . import capture_set as cs
from . import datasets
from .capture import PathLike
from .columns import in_zone
from .events import ColumnSpec, FilterSpec
from .timezones import TzSpec

if TYPE_CHECKING:
    from .sigma import Detections

DEFAULT_EVENTS_PER_PARTITION = 1_000_000


def read_captures(paths: Union[PathLike, Iterable[PathLike]], filter: FilterSpec = None,
                  columns: ColumnSpec = None, tz: TzSpec = "UTC",
                  events_per_partition: int = DEFAULT_EVENTS_PER_PARTITION,
                  on_error: str = "raise", *, profiling: bool = False) -> dd.DataFrame:
    """The events of every capture of `paths` (a path, a glob, a directory of
    .pml files, or a list of them) that `filter` selects, as a Dask DataFrame.

    filter, columns, tz and profiling as for Capture.events and
    vantrel_reader.open: the filter is read per capture (times against each
    capture's first event); a named zone is the zone of the timestamp column.
    A capture that cannot be opened, here or on a worker, raises CaptureError
    naming its file, or with on_error="skip" is logged and left out. Opening
    each capture here plans the partitions; no event is scanned."""
    cs.check_options(filter, tz, on_error)
    read_columns = cs.result_columns(columns)
    captures = cs.named_captures(paths)
    parts, readable = cs.plan_parts(captures, filter, tz, profiling, events_per_partition,
                                    on_error)
    if readable is None:
        raise ValueError("no capture to read among %d path(s)" % len(captures))
    empty = cs.empty_table(readable, read_columns, tz)
    zone = cs.zone_of(tz, empty.schema)
    empty = in_zone(empty, zone)
    meta = _frame(empty, "")
    frame: dd.DataFrame
    if not parts:
        frame = dd.from_pandas(meta, npartitions=1)
    else:
        frame = dd.from_map(PartitionReader(empty.schema, zone, on_error), parts, meta=meta,
                            label="read-captures", enforce_metadata=False)
    return frame


class PartitionReader:
    """Reads one Part into a pandas DataFrame; takes the columns Dask asks
    for, so that a frame that uses few columns reads only those."""

    def __init__(self, schema: pa.Schema, zone: Optional[str], on_error: str) -> None:
        self.schema = schema  # the typed columns, as planned
        self.zone = zone
        self.on_error = on_error

    def __call__(self, part: cs.Part, columns: Optional[Sequence[str]] = None) -> pd.DataFrame:
        wanted = ["capture"] + self.schema.names if columns is None else list(columns)
        to_read = [c for c in self.schema.names if c in wanted] or ["event_index"]
        table = cs.read_part(part, to_read, self.on_error)
        if table is None:  # skipped
            table = self.schema.empty_table().select(to_read)
        return _frame(in_zone(table, self.zone), part.name)[wanted]


def _frame(table: pa.Table, name: str) -> pd.DataFrame:
    """A typed Arrow table as a pandas DataFrame with Arrow dtypes, the
    capture's name in front. Dictionary columns (the process texts) become
    pandas categoricals: decoded, a process's long texts would be copied
    into each of its rows."""
    columns = {"capture": _constant_text(name, table.num_rows)}
    for field, column in zip(table.schema, table.columns):
        columns[field.name] = column
    return pa.table(columns).to_pandas(types_mapper=_arrow_dtype)


def _arrow_dtype(arrow_type: pa.DataType) -> Optional[pd.ArrowDtype]:
    """pandas' Arrow dtype of a column; None (a categorical) for a dictionary."""
    return None if pa.types.is_dictionary(arrow_type) else pd.ArrowDtype(arrow_type)


def _constant_text(text: str, rows: int) -> pa.Array:
    codes = pa.array(np.zeros(rows, np.int32))
    return pa.DictionaryArray.from_arrays(codes, pa.array([text])).cast(pa.string())


def to_dataset(out_dir: str, captures: Union[PathLike, Iterable[PathLike]],
               filter: FilterSpec = None, columns: ColumnSpec = None, tz: TzSpec = "UTC",
               overwrite: bool = False, on_error: str = "raise",
               events_per_file: int = datasets.DEFAULT_EVENTS_PER_FILE, *,
               profiling: bool = False) -> datasets.ExportResult:
    """Writes the events of `captures` as a Hive-partitioned Parquet dataset
    (see datasets.py), one Dask task per capture, on the current scheduler
    (a distributed Client's cluster when one is active: OUT_DIR must then be
    a directory every worker sees). Returns the datasets.ExportResult."""

    def run_all(jobs: List[datasets.Job]) -> Tuple[datasets.JobResult, ...]:

        results: Tuple[datasets.JobResult, ...] = dask.compute(
            *[dask.delayed(job, pure=False)() for job in jobs])
        return results

    return datasets.export_dataset(out_dir, captures, filter=filter, columns=columns, tz=tz,
                                   overwrite=overwrite, on_error=on_error,
                                   events_per_file=events_per_file, profiling=profiling,
                                   run=run_all)


def sigma(paths: Union[PathLike, Iterable[PathLike]], rules: object, tz: TzSpec = "UTC"
          ) -> "Detections":
    """Runs detection rules over every capture of `paths` (as read_captures
    takes them), one Dask task per capture, on the current scheduler (a
    distributed Client's cluster when one is active: every worker must see
    the captures). `rules`: vantrel_reader.sigma.load_rules's RuleSet
    (compiled once, here; a task carries the compiled trees, not pysigma),
    or the rule paths to load. Returns the Detections of all captures, the
    capture column naming each match's capture. A capture that cannot be
    opened raises CaptureError naming its file. Needs the [sigma] extra."""
    from . import sigma as sigma_rules

    ruleset = rules if isinstance(rules, sigma_rules.RuleSet) else sigma_rules.load_rules(
        rules)  # type: ignore[arg-type]
    tasks = [dask.delayed(_sigma_task, pure=False)(name, path, ruleset, tz)
             for name, path in cs.named_captures(paths)]
    results = dask.compute(*tasks)
    found = sigma_rules.combine(list(results))
    found.other_sources = dict(ruleset.other_sources)
    return found


def _sigma_task(name: str, path: str, ruleset: object, tz: TzSpec) -> object:
    from . import sigma as sigma_rules
    from .capture import open as open_capture
    from .errors import CaptureError

    try:
        capture = open_capture(path, tz)
    except (OSError, RuntimeError, ValueError) as e:
        raise CaptureError(path, e) from None
    with capture:
        assert isinstance(ruleset, sigma_rules.RuleSet)
        return sigma_rules.run(capture, ruleset, name)
