"""Event writers (aligned table, CSV, JSON lines, Parquet), the output file and
the progress bar.

Writers take events page by page, as the Arrow record batches that
read_events_arrow returns, and write every format from those columns (see
columns.py), so that an export never holds more than one page and never
builds a value per row in Python. Each page goes through two steps:
prepare(batch), which only converts, then write(prepared), in order. Where
PREPARE_AHEAD is true, converting costs as much as reading, and prepare runs
in a worker thread while the page before is written.
"""

import errno
import os
import stat
import sys
import tempfile
import time
from types import ModuleType
from typing import IO, TYPE_CHECKING, BinaryIO, Dict, List, Optional, Sequence, Type, Union

if TYPE_CHECKING:  # pyarrow is imported when an export starts (load_columns)
    import pyarrow as pa


class OutputError(Exception):
    """An output that cannot be written; the message is for the user."""


def load_columns() -> ModuleType:
    """The column conversions (they need pyarrow and NumPy), or OutputError
    saying how to get them."""
    try:
        import pyarrow.parquet  # noqa: F401  (the Parquet writer's module, checked at once)

        from .. import columns
    except ImportError as e:
        raise OutputError("the command line needs pyarrow and numpy (pip install pyarrow "
                          "numpy): %s" % e) from None
    return columns


# -- writers ----------------------------------------------------------------

class TableWriter:
    """Aligned columns. Widths come from the header and the first page (each
    at most MAX_WIDTH) so that rows stream out; a longer value pushes the rest
    of its row to the right instead of being cut."""

    PREPARE_AHEAD = False

    MAX_WIDTH = 60

    def __init__(self, stream: BinaryIO, columns: Sequence[str], tz: int) -> None:
        self.columns_module = load_columns()
        self.stream = stream
        self.columns = columns
        self.widths: Optional[List[int]] = None

    def prepare(self, batch: "pa.RecordBatch") -> "pa.RecordBatch":
        return batch

    def write(self, batch: "pa.RecordBatch") -> None:
        """Writes the rows of one page (the header before the first)."""
        convert = self.columns_module.table_cells
        cells = list(zip(*[convert(batch, c) for c in self.columns]))
        if self.widths is None:
            self.widths = [min(self.MAX_WIDTH, max([len(c)] + [len(r[i]) for r in cells]))
                           for i, c in enumerate(self.columns)]
            self._write([self._line(self.columns)])
        self._write([self._line(r) for r in cells])

    def _line(self, cells: Sequence[str]) -> str:
        if not cells:
            return "\n"
        assert self.widths is not None
        padded = [cell.ljust(width) for cell, width in zip(cells[:-1], self.widths)]
        padded.append(cells[-1])
        return "  ".join(padded) + "\n"

    def _write(self, lines: List[str]) -> None:
        self.stream.write("".join(lines).encode("utf-8"))

    def close(self) -> None:
        """Ends the export (the header alone when there was no page)."""
        if self.widths is None:
            self.widths = [len(c) for c in self.columns]
            self._write([self._line(self.columns)])


class _LinesWriter:
    """A text line per event, made from the page's columns (see columns.py).
    Making the lines costs about as much as reading the page, so that they
    are made ahead, in a worker thread."""

    PREPARE_AHEAD = True

    def __init__(self, stream: BinaryIO, columns: Sequence[str], tz: int) -> None:
        self.columns_module = load_columns()
        self.stream = stream
        self.columns = columns
        self.tz = tz

    def lines(self, batch: "pa.RecordBatch") -> "pa.Array":
        raise NotImplementedError

    def prepare(self, batch: "pa.RecordBatch") -> "Optional[pa.Array]":
        """The page's lines; None for a page without rows."""
        return self.lines(batch) if batch.num_rows else None

    def write(self, lines: "Optional[pa.Array]") -> None:
        """Writes the lines of one page."""
        if lines is not None:
            self.stream.write(self.columns_module.string_data(lines))

    def close(self) -> None:
        """Ends the export (nothing to add)."""


class CsvWriter(_LinesWriter):
    """A header row, then one row per event: texts quoted, numbers and
    true/false bare, as pyarrow's CSV writer writes them."""

    def __init__(self, stream: BinaryIO, columns: Sequence[str], tz: int) -> None:
        super().__init__(stream, columns, tz)
        # Column names are plain words: the header needs no quotes.
        stream.write((",".join(columns) + "\n").encode("utf-8"))

    def lines(self, batch: "pa.RecordBatch") -> "pa.Array":
        return self.columns_module.csv_lines(batch, self.columns)


class JsonLinesWriter(_LinesWriter):
    """One JSON object per event; the detail is the module's object text."""

    def lines(self, batch: "pa.RecordBatch") -> "pa.Array":
        return self.columns_module.json_lines(batch, self.columns, self.tz)


class ParquetWriter:
    """Typed columns; one row group per page. The schema follows from the
    columns and the zone alone, so exports with the same columns read as one
    dataset."""

    PREPARE_AHEAD = False

    def __init__(self, stream: BinaryIO, columns: Sequence[str], tz: int) -> None:
        self.columns_module = load_columns()
        import pyarrow.parquet

        self.pq = pyarrow.parquet
        self.stream = stream
        self.columns = columns
        self.tz = tz
        self.writer: Optional[pyarrow.parquet.ParquetWriter] = None

    def prepare(self, batch: "pa.RecordBatch") -> "pa.RecordBatch":
        """The page's typed columns."""
        return self.columns_module.parquet_batch(batch, self.columns, self.tz)

    def write(self, table: "pa.RecordBatch") -> None:
        """Writes one page as a row group."""
        if self.writer is None:
            self.writer = self.pq.ParquetWriter(
                self.stream, table.schema,
                write_statistics=self.columns_module.parquet_statistics(table.schema))
        if table.num_rows:
            self.writer.write_batch(table)

    def close(self) -> None:
        """Ends the export: the file's footer."""
        if self.writer is None:
            raise OutputError("internal error: a Parquet export without its schema")
        self.writer.close()

    def discard(self) -> None:
        """Ends an export that failed: the writer lets go of its stream now,
        instead of writing its footer to a closed file when collected."""
        try:
            if self.writer is not None:
                self.writer.close()
        except Exception:  # the export is dropped whatever the writer says
            pass


Writer = Union[TableWriter, CsvWriter, JsonLinesWriter, ParquetWriter]
WRITERS: Dict[str, Type[Writer]] = {"table": TableWriter, "csv": CsvWriter,
                                    "jsonl": JsonLinesWriter, "parquet": ParquetWriter}
BINARY_FORMATS = ("parquet",)

EXTENSION_FORMATS = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet",
                     ".pq": "parquet", ".txt": "table"}


def format_for_path(path: str) -> str:
    """The format that a file name's extension asks for; OutputError naming
    the known extensions when it asks for none."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in EXTENSION_FORMATS:
        raise OutputError("cannot tell the format of '%s' from its extension: give --format "
                          "(%s), or name the file with one of %s" % (
                              path, ", ".join(WRITERS), ", ".join(EXTENSION_FORMATS)))
    return EXTENSION_FORMATS[extension]


# -- output file ------------------------------------------------------------

class OutputFile:
    """The destination of an export.

    A regular file is written under a temporary name beside it and renamed
    over FILE only when the export is complete, so that a failed or
    interrupted export leaves neither a partial file nor a damaged earlier
    one. An existing file whose directory takes no new file is written in
    place instead (and emptied again if the export fails). Other
    destinations (standard output as "-", a pipe, a device) are written
    directly."""

    def __init__(self, path: Optional[str]) -> None:
        self.path = path
        self.target: Optional[str] = None
        self.temp: Optional[str] = None
        self.in_place = False
        self.handle: Optional[BinaryIO] = None

    def open(self) -> BinaryIO:
        """The binary stream to write."""
        if self.path is None or self.path == "-":
            raw: BinaryIO = sys.stdout.buffer
            sys.stdout.flush()
            self.handle = raw
            return self.handle
        _check_link(self.path)
        # Through a symbolic link, the file it names is the one replaced.
        target = os.path.realpath(self.path)
        direct = os.path.exists(target) and not os.path.isfile(target)
        try:
            if direct:
                raw = open(target, "wb")
            else:
                raw = self._open_temp(target)
        except OSError as e:
            raise OutputError("cannot write '%s': %s" % (self.path, e.strerror)) from None
        self.handle = raw
        return self.handle

    def _open_temp(self, target: str) -> BinaryIO:
        """The temporary file beside `target`, or `target` itself when it
        exists and its directory refuses the temporary file."""
        try:
            fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".",
                                        suffix=".part", dir=os.path.dirname(target))
        except OSError as e:
            # Only a refusal: after e.g. a full disk, emptying the earlier file
            # would lose it for nothing.
            if e.errno not in (errno.EACCES, errno.EPERM) or not os.path.isfile(target):
                raise
            raw = open(target, "wb")
            self.target, self.in_place = target, True
            return raw
        self.target, self.temp = target, temp
        try:
            return os.fdopen(fd, "wb")
        except BaseException:
            os.close(fd)
            self._remove_temp()
            raise

    def commit(self) -> None:
        """Finishes a complete export."""
        assert self.handle is not None, "commit() before open()"
        if self.path in (None, "-"):
            self.handle.flush()
            return
        try:
            self.handle.close()
            if self.temp is not None and self.target is not None:
                try:
                    os.chmod(self.temp, self._mode())
                    os.replace(self.temp, self.target)
                    self.temp = None
                except OSError as e:
                    raise OutputError("cannot write '%s': %s"
                                      % (self.path, e.strerror)) from None
        finally:
            self._remove_temp()
        self.in_place = False

    def _mode(self) -> int:
        """mkstemp creates the file readable by its owner only: give it the
        permissions of the file it replaces, or those a plain open() gives.
        Never its setuid, setgid or sticky bits: the export is data, and a
        set-id bit would let it run with its owner's rights."""
        assert self.target is not None
        try:
            return os.stat(self.target).st_mode & 0o777
        except FileNotFoundError:
            umask = os.umask(0)
            os.umask(umask)
            return 0o666 & ~umask

    def abandon(self) -> None:
        """Drops an incomplete export."""
        if self.handle is not None and self.path not in (None, "-"):
            try:
                self.handle.close()
            except (OSError, ValueError):
                pass
        self._remove_temp()
        if self.in_place and self.target is not None:
            # What was written would pass for a complete export.
            self.in_place = False
            try:
                os.truncate(self.target, 0)
            except OSError:
                pass

    def _remove_temp(self) -> None:
        if self.temp is not None:
            temp, self.temp = self.temp, None
            try:
                os.unlink(temp)
            except OSError:
                pass


def _check_link(path: str) -> None:
    """OutputError for a symbolic link that the kernel would not follow for
    this user in a shared directory: one in a sticky, world-writable
    directory (such as /tmp) owned neither by this user nor by the
    directory's owner. Writing beside its target and renaming over it would
    get round that protection."""
    try:
        link = os.lstat(path)
    except OSError:
        return
    if not stat.S_ISLNK(link.st_mode):
        return
    try:
        folder = os.stat(os.path.dirname(os.path.abspath(path)))
    except OSError:
        return
    shared = folder.st_mode & stat.S_ISVTX and folder.st_mode & stat.S_IWOTH
    if shared and link.st_uid not in (os.geteuid(), folder.st_uid):
        raise OutputError("refusing to write '%s': a symbolic link that another user owns, "
                          "in a shared directory" % path)


# -- progress bar -----------------------------------------------------------

class Progress:
    """A one-line progress bar on standard error, redrawn at most ten times
    a second and ended by a line break when done."""

    WIDTH = 30

    def __init__(self, total: int, label: str, stream: Optional[IO[str]] = None) -> None:
        self.total = total
        self.label = label
        self.stream = stream or sys.stderr
        self.done = 0
        self.last_draw = 0.0
        self.drawn_done: Optional[int] = None
        self._draw()

    def advance(self, count: int) -> None:
        """Counts `count` more events done; redraws when due."""
        self.done += count
        now = time.monotonic()
        if now - self.last_draw >= 0.1 or self.done >= self.total:
            self._draw()

    def _draw(self) -> None:
        self.last_draw = time.monotonic()
        share = self.done / self.total if self.total else 1.0
        filled = int(share * self.WIDTH)
        self.stream.write("\r%s [%s%s] %3d%% %d/%d events" % (
            self.label, "#" * filled, "-" * (self.WIDTH - filled), int(share * 100), self.done,
            self.total))
        self.stream.flush()
        self.drawn_done = self.done

    def finish(self) -> None:
        """Draws the final state and ends the line."""
        if self.drawn_done != self.done:
            self._draw()
        self.stream.write("\n")
        self.stream.flush()

    def interrupt(self) -> None:

        """Ends the bar's line so that a message after it starts on its own line."""
        self.stream.write("\n")
        self.stream.flush()
