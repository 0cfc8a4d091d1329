"""Event writers (aligned table, CSV, JSON lines, Parquet), the output file and
the progress bar.

Writers take events page by page (lists of row dicts as read_events_batch
returns them, restricted to the requested columns) so that an export never
holds more than one page.
"""

import csv
import errno
import io
import json
import os
import sys
import tempfile
import time

from .fields import kind_of


class OutputError(Exception):
    """An output that cannot be written; the message is for the user."""


# -- value rendering --------------------------------------------------------

_CONTROL_ESCAPES = {c: "\\x%02x" % c for c in range(32)}
_CONTROL_ESCAPES.update({ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t"})

# One encoder for every value: json.dumps with options builds a new one per call.
_to_json = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode


def detail_text(value):
    """The detail as JSON text (a detail that is not an object stays as it is)."""
    return _to_json(value) if isinstance(value, dict) else value


def _bool_text(value):
    # virtualized may also be the text "n/a".
    if value is True:
        return "true"
    if value is False:
        return "false"
    return value


def _stack_hex(value):
    return ",".join(["0x%x" % a for a in value])


def _one_line(value):
    return value.translate(_CONTROL_ESCAPES)


def _one_line_detail(value):
    # JSON text already escapes every control character.
    return _to_json(value) if isinstance(value, dict) else value.translate(_CONTROL_ESCAPES)


# Per kind, how a value becomes CSV text and table text; None leaves it as it
# is (text already, or an int that the csv module and str() write alike).
_CSV_CELL = {"int": None, "text": None, "duration": None, "bool": _bool_text,
             "bool_na": _bool_text, "detail": detail_text, "stack": _to_json,
             "text_list": _to_json}
_TABLE_CELL = {"int": str, "text": _one_line, "duration": None, "bool": _bool_text,
               "bool_na": _bool_text, "detail": _one_line_detail, "stack": _stack_hex,
               "text_list": lambda v: _one_line(" ".join(v))}


def _cells(columns, converters):
    """A function from a row dict to its list of cells."""
    plan = [(c, converters[kind_of(c)]) for c in columns]

    def cells(row):
        return [row[c] if f is None else f(row[c]) for c, f in plan]
    return cells


# -- writers ----------------------------------------------------------------

class TableWriter:
    """Aligned columns. Widths come from the header and the first page (each
    at most MAX_WIDTH) so that rows stream out; a longer value pushes the rest
    of its row to the right instead of being cut."""

    MAX_WIDTH = 60

    def __init__(self, stream, columns):
        self.stream = stream
        self.columns = columns
        self.cells = _cells(columns, _TABLE_CELL)
        self.widths = None

    def write_page(self, rows):
        cells = [self.cells(row) for row in rows]
        if self.widths is None:
            self.widths = [min(self.MAX_WIDTH, max([len(c)] + [len(r[i]) for r in cells]))
                           for i, c in enumerate(self.columns)]
            self.stream.write(self._line(self.columns))
        self.stream.write("".join([self._line(r) for r in cells]))

    def _line(self, cells):
        padded = [cell.ljust(width) for cell, width in zip(cells[:-1], self.widths)]
        padded.append(cells[-1])
        return "  ".join(padded) + "\n"

    def close(self):
        if self.widths is None:
            self.widths = [len(c) for c in self.columns]
            self.stream.write(self._line(self.columns))


class CsvWriter:
    """A header row, then one row per event: booleans as true/false, the
    detail and the stack trace as JSON text, the rest as the reader renders
    it."""

    def __init__(self, stream, columns):
        self.cells = _cells(columns, _CSV_CELL)
        self.writer = csv.writer(stream, lineterminator="\n")
        self.writer.writerow(columns)

    def write_page(self, rows):
        cells = self.cells
        self.writer.writerows([cells(row) for row in rows])

    def close(self):
        pass


class JsonLinesWriter:
    """One JSON object per event; the detail stays an object."""

    def __init__(self, stream, columns):
        self.stream = stream
        self.columns = columns

    def write_page(self, rows):
        cols = self.columns
        self.stream.write("".join([_to_json({c: row[c] for c in cols}) + "\n" for row in rows]))

    def close(self):
        pass


def load_pyarrow():
    """pyarrow and pyarrow.parquet, or OutputError saying how to get them."""
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        raise OutputError("the parquet format needs pyarrow, which is not installed "
                          "(pip install pyarrow, or the package's [parquet] extra)") from None
    return pyarrow, pyarrow.parquet


def arrow_schema(pa, columns):
    """The schema of an export: fixed by the columns alone, never by the data,
    so that exports of different captures with the same columns read as one
    dataset."""
    types = {
        "int": pa.int64(),
        "text": pa.string(),
        "bool": pa.bool_(),
        "bool_na": pa.bool_(),
        "duration": pa.float64(),
        "detail": pa.string(),
        "stack": pa.list_(pa.uint64()),
        "text_list": pa.list_(pa.string()),
    }
    return pa.schema([pa.field(c, types[kind_of(c)]) for c in columns])


def _arrow_values(name, values):
    """A column's values converted to their Parquet types."""
    kind = kind_of(name)
    if kind == "duration":
        # "%.7f" seconds; a pending event has no duration.
        return [float(v) if v else None for v in values]
    if kind == "bool_na":
        # "n/a": the capture stores a value that is neither true nor false.
        return [v if isinstance(v, bool) else None for v in values]
    if kind == "detail":
        return [detail_text(v) for v in values]
    return values


def _clean_text(value):
    """Text with lone surrogates (from UTF-16 names that are not valid UTF-16)
    written as \\uXXXX, since Parquet strings must be valid UTF-8."""
    if isinstance(value, str):
        return value.encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(value, list):
        return [_clean_text(v) for v in value]
    return value


class ParquetWriter:
    """Typed columns; one row group per page."""

    def __init__(self, path_or_stream, columns):
        self.pa, pq = load_pyarrow()
        self.columns = columns
        self.schema = arrow_schema(self.pa, columns)
        self.writer = pq.ParquetWriter(path_or_stream, self.schema)

    def write_page(self, rows):
        if not rows:
            return
        arrays = {c: _arrow_values(c, [row[c] for row in rows]) for c in self.columns}
        try:
            table = self.pa.Table.from_pydict(arrays, schema=self.schema)
        except (UnicodeError, self.pa.ArrowException):
            arrays = {c: _clean_text(v) for c, v in arrays.items()}
            table = self.pa.Table.from_pydict(arrays, schema=self.schema)
        self.writer.write_table(table)

    def close(self):
        self.writer.close()

    def discard(self):
        """Ends an export that failed: the writer lets go of its stream now,
        instead of writing its footer to a closed file when collected."""
        try:
            self.writer.close()
        except Exception:  # the export is dropped whatever the writer says
            pass


WRITERS = {"table": TableWriter, "csv": CsvWriter, "jsonl": JsonLinesWriter,
           "parquet": ParquetWriter}
BINARY_FORMATS = ("parquet",)

EXTENSION_FORMATS = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet",
                     ".pq": "parquet", ".txt": "table"}


def format_for_path(path):
    """The format that a file name's extension asks for, or None."""
    return EXTENSION_FORMATS.get(os.path.splitext(path)[1].lower())


# -- output file ------------------------------------------------------------

def text_stream(binary):
    """UTF-8 text over a binary stream; a lone surrogate is written as \\uXXXX
    (JSON's own escape) instead of failing the export."""
    return io.TextIOWrapper(binary, encoding="utf-8", errors="backslashreplace", newline="",
                            write_through=False)


class OutputFile:
    """The destination of an export.

    A regular file is written under a temporary name beside it and renamed
    over FILE only when the export is complete, so that a failed or
    interrupted export leaves neither a partial file nor a damaged earlier
    one. An existing file whose directory takes no new file is written in
    place instead (and emptied again if the export fails). Other
    destinations (standard output as "-", a pipe, a device) are written
    directly."""

    def __init__(self, path, binary):
        self.path = path
        self.binary = binary
        self.target = None
        self.temp = None
        self.in_place = False
        self.handle = None

    def open(self):
        """The stream to write (binary or text, as asked)."""
        if self.path in (None, "-"):
            raw = sys.stdout.buffer
            sys.stdout.flush()
            self.handle = raw if self.binary else text_stream(raw)
            return self.handle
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
        try:
            self.handle = raw if self.binary else text_stream(raw)
        except BaseException:
            raw.close()
            self._remove_temp()
            raise
        return self.handle

    def _open_temp(self, target):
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

    def commit(self):
        """Finishes a complete export."""
        if self.path in (None, "-"):
            self.handle.flush()
            if not self.binary:
                self.handle.detach()
            return
        try:
            self.handle.close()
            if self.temp is not None:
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

    def _mode(self):
        """mkstemp creates the file readable by its owner only: give it the
        permissions of the file it replaces, or those a plain open() gives.
        Never its setuid, setgid or sticky bits: the export is data, and a
        set-id bit would let it run with its owner's rights."""
        try:
            return os.stat(self.target).st_mode & 0o777
        except FileNotFoundError:
            umask = os.umask(0)
            os.umask(umask)
            return 0o666 & ~umask

    def abandon(self):
        """Drops an incomplete export."""
        if self.handle is not None and self.path not in (None, "-"):
            try:
                self.handle.close()
            except (OSError, ValueError):
                pass
        self._remove_temp()
        if self.in_place:
            # What was written would pass for a complete export.
            self.in_place = False
            try:
                os.truncate(self.target, 0)
            except OSError:
                pass

    def _remove_temp(self):
        if self.temp is not None:
            temp, self.temp = self.temp, None
            try:
                os.unlink(temp)
            except OSError:
                pass


# -- progress bar -----------------------------------------------------------

class Progress:
    """A one-line progress bar on standard error, redrawn at most ten times
    a second and ended by a line break when done."""

    WIDTH = 30

    def __init__(self, total, label, stream=None):
        self.total = total
        self.label = label
        self.stream = stream or sys.stderr
        self.done = 0
        self.last_draw = 0.0
        self.drawn_done = None
        self._draw()

    def advance(self, count):
        self.done += count
        now = time.monotonic()
        if now - self.last_draw >= 0.1 or self.done >= self.total:
            self._draw()

    def _draw(self):
        self.last_draw = time.monotonic()
        share = self.done / self.total if self.total else 1.0
        filled = int(share * self.WIDTH)
        self.stream.write("\r%s [%s%s] %3d%% %d/%d events" % (
            self.label, "#" * filled, "-" * (self.WIDTH - filled), int(share * 100), self.done,
            self.total))
        self.stream.flush()
        self.drawn_done = self.done

    def finish(self):
        if self.drawn_done != self.done:
            self._draw()
        self.stream.write("\n")
        self.stream.flush()

    def interrupt(self):
        """Ends the bar's line so that a message after it starts on its own line."""
        self.stream.write("\n")
        self.stream.flush()
