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
    return row if len(columns) > 1 else row[columns[0]]


@pytest.fixture
def render_one(open_capture):
    """render_one(event_class, operation, detail, extra=None, is_64bit=True,
    columns=("detail",)) -> the detail dict (or the row for several columns)."""

    def _render(*args, **kwargs):
        return one_event_detail(open_capture, *args, **kwargs)

    return _render
