import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "capture_writer"))

import _pml_core  # noqa: E402
import pml_writer  # noqa: E402

REAL_CAPTURE = os.path.join(ROOT, "..", "shared", "captures", "win7-game.pml")
SAMPLE_CAPTURE = os.path.join(ROOT, "samples", "sample.pml")


@pytest.fixture
def open_capture(tmp_path):
    """Writes a Capture (or raw bytes) to a file and opens it."""
    counter = [0]
    readers = []

    def _open(capture, name=None):
        counter[0] += 1
        path = tmp_path / (name or "capture%d.pml" % counter[0])
        if isinstance(capture, (bytes, bytearray)):
            path.write_bytes(bytes(capture))
        else:
            capture.write(str(path))
        reader = _pml_core.VantrelReaderCore(str(path))
        readers.append(reader)
        return reader

    yield _open
    for r in readers:
        r.close()


@pytest.fixture
def write_capture(tmp_path):
    """Writes a Capture or raw bytes to a file and returns its path."""
    counter = [0]

    def _write(capture):
        counter[0] += 1
        path = tmp_path / ("capture%d.pml" % counter[0])
        if isinstance(capture, (bytes, bytearray)):
            path.write_bytes(bytes(capture))
        else:
            capture.write(str(path))
        return str(path)

    return _write


def one_event_detail(open_capture, event_class, operation, detail, extra=None, is_64bit=True,
                     columns=("detail",), **event_fields):
    """Renders the given columns of a capture holding one event."""
    c = pml_writer.Capture(is_64bit=is_64bit)
    c.add_process(1, pid=10, process_name="a.exe")
    c.add_event(process_index=1, event_class=event_class, operation=operation, detail=detail,
                extra=extra, **event_fields)
    r = open_capture(c)
    row = r.read_events_batch([0], list(columns), 0)[0]
    # A member filter finds every member the detail shows: member filters
    # pass over the events whose operation they take to show no such member.
    for name in r.read_events_batch([0], ["detail"], 0)[0]["detail"]:
        assert r.filter_events(["detail." + name, "contains", ""], 0) == [0], name
    return row if len(columns) > 1 else row[columns[0]]


@pytest.fixture
def render_one(open_capture):
    """render_one(event_class, operation, detail, extra=None, is_64bit=True,
    columns=("detail",)) -> the detail dict (or the row for several columns)."""

    def _render(*args, **kwargs):
        return one_event_detail(open_capture, *args, **kwargs)

    return _render


LARGE_CAPTURE_EVENTS = 2_000_000


def write_large_capture(path, n=LARGE_CAPTURE_EVENTS):
    """A capture of `n` events from a pool of registry and file-system
    records (ASCII paths, 20 processes), their times ascending: each event
    costs one header pack, so that millions are written in seconds."""
    c = pml_writer.Capture()
    for i in range(1, 21):
        c.add_process(i, pid=100 * i, process_name="p%02d.exe" % i, user="HOST\\user%d" % (i % 3))
    pool = []
    for i in range(500):
        if i % 2:
            op, cls = i % 6, pml_writer.EC_REGISTRY
            detail = pml_writer.registry_path_detail(
                op, "HKLM\\Software\\Vantrel\\Key%03d\\Value" % i, ascii=True)
        else:
            op, cls = 0, pml_writer.EC_FILE_SYSTEM
            detail = pml_writer.filesystem_path_detail(
                "C:\\Users\\ana\\Documents\\file%03d.txt" % i, ascii=True)
        pool.append((cls, op, detail))
    head = __import__("struct").Struct("<IIIH6xQQIH2xII").pack
    t0 = pml_writer.filetime(2024, 3, 4, 9, 0)

    def records():
        for i in range(n):
            cls, op, detail = pool[i % 500]
            yield head(1 + i % 20, 1000 + i % 7, cls, op, i % 1000, t0 + 10 * i,
                       0xC0000034 if i % 11 == 0 else 0, 0, len(detail), 0) + detail

    c.write_records(path, records())
    return path


@pytest.fixture(scope="session")
def large_capture(tmp_path_factory):
    """The path of a capture of two million events (about 170 MB)."""
    return write_large_capture(str(tmp_path_factory.mktemp("large") / "large.pml"))
