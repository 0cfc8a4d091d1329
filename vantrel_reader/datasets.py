"""Captures as one Hive-partitioned Parquet dataset:

    OUT_DIR/capture=NAME/part-0.parquet, part-1.parquet, ...

NAME is the capture's file name without .pml (percent-encoded where a
character would not do in a directory name), the columns are typed as the
Parquet export types them (columns.py), `event_index` always among them,
row groups of about ROW_GROUP_BYTES of Arrow data, and at most
`events_per_file` events per file. A capture without a selected event still
gets one file without rows, so that it counts as done.

The export is incremental: a capture whose directory exists is left as it
is unless `overwrite`. Each capture is written into a directory under
OUT_DIR/_incomplete (a name that dataset readers skip) and renamed into place
when complete, so a capture interrupted halfway is never taken as present.
"""

import os
import shutil
import tempfile
import urllib.parse
from functools import partial
from typing import (TYPE_CHECKING, Callable, Iterable, List, NamedTuple, Optional, Sequence,
                    Tuple, Union, cast)

import pyarrow as pa

from . import capture_set as cs
from .capture import PathLike
from .columns import in_zone, parquet_statistics
from .errors import READ_FAULTS, CaptureError
from .events import ColumnSpec, FilterSpec
from .timezones import TzSpec

if TYPE_CHECKING:
    import pyarrow.parquet as pq

PARTITION_KEY = "capture"
INCOMPLETE_DIR = "_incomplete"
ROW_GROUP_BYTES = 128 << 20
DEFAULT_EVENTS_PER_FILE = 1_000_000


class ExportResult(NamedTuple):
    """What an export did: the captures written, left as they were, skipped."""

    written: List[Tuple[str, int]]  # [(name, events written)]
    present: List[str]  # [name] left as they were
    skipped: List[Tuple[str, str]]  # [(path, message)] with on_error="skip"


# What writing one capture gives: ("written", name, events), ("present",
# name, 0) or ("skipped", path, message).
JobResult = Tuple[str, str, Union[int, str]]
Job = Callable[[], JobResult]
# Runs the jobs, one per capture, and gives their results in their order.
Runner = Callable[[List[Job]], Iterable[JobResult]]


def partition_dir(name: str) -> str:
    """The directory of capture `name` in the dataset (capture=NAME)."""
    return "%s=%s" % (PARTITION_KEY, urllib.parse.quote(name, safe=""))


def export_dataset(out_dir: str, captures: Union[PathLike, Iterable[PathLike]],
                   filter: FilterSpec = None, columns: ColumnSpec = None, tz: TzSpec = "UTC",
                   overwrite: bool = False, on_error: str = "raise",
                   events_per_file: int = DEFAULT_EVENTS_PER_FILE, profiling: bool = False,
                   run: Optional[Runner] = None) -> ExportResult:
    """Writes each capture of `captures` (paths, globs or directories, as
    capture_set.capture_files takes them) that the dataset does not hold yet
    into OUT_DIR; filter, columns, tz and profiling as for Capture.events.
    `run(jobs)` runs the jobs (functions without arguments, one per capture)
    and returns their results; by default one after another."""
    cs.check_options(filter, tz, on_error)
    if events_per_file < 1:
        raise ValueError("events_per_file must be at least 1")
    read_columns = cs.result_columns(columns)
    named = cs.named_captures(captures)
    os.makedirs(out_dir, exist_ok=True)
    present: List[str] = []
    jobs: List[Job] = []
    for name, path in named:
        if not overwrite and os.path.isdir(os.path.join(out_dir, partition_dir(name))):
            present.append(name)
        else:
            jobs.append(partial(write_capture, out_dir, name, path, filter, read_columns, tz,
                                profiling, events_per_file, on_error, overwrite))
    try:
        results = (run or _one_after_another)(jobs)
    finally:
        # Also after an interruption (Ctrl+C, SIGTERM), once the job's own
        # directory is gone.
        try:
            os.rmdir(os.path.join(out_dir, INCOMPLETE_DIR))
        except OSError:
            pass  # absent, or another export is writing into it
    outcome = ExportResult([], present, [])
    for kind, key, value in results:
        if kind == "written":
            outcome.written.append((key, cast(int, value)))
        elif kind == "skipped":
            outcome.skipped.append((key, cast(str, value)))
        else:
            outcome.present.append(key)
    return outcome


def _one_after_another(jobs: List[Job]) -> List[JobResult]:
    return [job() for job in jobs]


def write_capture(out_dir: str, name: str, path: str, filter: FilterSpec,
                  columns: Sequence[str], tz: TzSpec, profiling: bool, events_per_file: int,
                  on_error: str, overwrite: bool) -> JobResult:
    """Writes one capture's directory; ("written", name, events),
    ("present", name, 0) when another export wrote it meanwhile, or
    ("skipped", path, message)."""
    incomplete = os.path.join(out_dir, INCOMPLETE_DIR)
    os.makedirs(incomplete, exist_ok=True)
    temp = tempfile.mkdtemp(prefix=partition_dir(name) + ".", dir=incomplete)
    try:
        try:
            with cs.open_checked(path, tz) as capture:
                # A capture without events has no first event for "+30s".
                events = capture.events(filter if capture.event_count else None, columns,
                                        profiling=profiling)
                zone = cs.zone_of(tz, events.schema)
                pages = (in_zone(batch, zone) for batch in events.iter_batches())
                rows = write_files(temp, in_zone(events.schema.empty_table(), zone).schema,
                                   pages, events_per_file)
        except (CaptureError,) + READ_FAULTS as e:  # not the dataset's OSErrors
            error = e if isinstance(e, CaptureError) else CaptureError(path, e)
            cs.failed(path, error, on_error)
            return ("skipped", path, str(error))
        if not publish(temp, os.path.join(out_dir, partition_dir(name)), overwrite):
            return ("present", name, 0)
        return ("written", name, rows)
    finally:
        shutil.rmtree(temp, ignore_errors=True)


def publish(temp: str, final: str, overwrite: bool) -> bool:
    """Renames a complete capture directory into place; False when the place
    is taken and not to be overwritten."""
    if overwrite and os.path.isdir(final):
        old = temp + ".replaced"
        os.rename(final, old)
        os.rename(temp, final)
        shutil.rmtree(old, ignore_errors=True)
        return True
    try:
        os.rename(temp, final)
    except OSError:
        if os.path.isdir(final):
            return False  # written by another export meanwhile
        raise
    return True


def write_files(directory: str, schema: pa.Schema, pages: Iterable[pa.RecordBatch],
                events_per_file: int) -> int:
    """Writes typed pages as part-N.parquet files in `directory`; returns
    the number of rows."""
    files = _PartFiles(directory, schema, events_per_file)
    for batch in pages:
        files.add(batch)
    return files.finish()


class _PartFiles:
    """Row groups of about ROW_GROUP_BYTES, a new file every
    `events_per_file` rows."""

    def __init__(self, directory: str, schema: pa.Schema, events_per_file: int) -> None:
        import pyarrow.parquet as pq

        self.pq = pq
        self.directory = directory
        self.events_per_file = events_per_file
        self.schema = schema
        self.writer: Optional[pq.ParquetWriter] = None
        self.files = 0
        self.file_rows = 0
        self.rows = 0
        self.pending: List[pa.RecordBatch] = []
        self.pending_bytes = 0

    def add(self, batch: pa.RecordBatch) -> None:
        """Takes one page, writing row groups and files as they fill."""
        while batch.num_rows:
            head = batch.slice(0, self.events_per_file - self.file_rows)
            batch = batch.slice(head.num_rows)
            self.pending.append(head)
            self.pending_bytes += head.nbytes
            self.file_rows += head.num_rows
            if self.pending_bytes >= ROW_GROUP_BYTES or self.file_rows == self.events_per_file:
                self._write_row_group()
            if self.file_rows == self.events_per_file:
                self._close_file()

    def _write_row_group(self) -> None:
        if not self.pending:
            return
        table = pa.Table.from_batches(self.pending, self.schema)
        if self.writer is None:
            self.writer = self._new_file()
        self.writer.write_table(table, row_group_size=table.num_rows)
        self.rows += table.num_rows
        self.pending, self.pending_bytes = [], 0

    def _new_file(self) -> "pq.ParquetWriter":
        return self.pq.ParquetWriter(
            os.path.join(self.directory, "part-%d.parquet" % self.files), self.schema,
            write_statistics=parquet_statistics(self.schema))

    def _close_file(self) -> None:
        assert self.writer is not None
        self.writer.close()
        self.writer = None
        self.files += 1
        self.file_rows = 0

    def finish(self) -> int:
        """Writes what is pending and closes the last file; the number of rows."""

        self._write_row_group()
        if self.writer is None and self.files == 0:
            # No row: one file still holds the columns and marks the capture done.
            self.writer = self._new_file()
        if self.writer is not None:
            self._close_file()
        return self.rows
