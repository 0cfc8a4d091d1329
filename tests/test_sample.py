"""The committed sample capture and the demo that shows it."""

import os
import subprocess
import sys

from conftest import ROOT, SAMPLE_CAPTURE
from test_corruption import make_sample


def test_sample_is_regenerated_byte_for_byte():
    data, _ = make_sample.build_sample().build()
    with open(SAMPLE_CAPTURE, "rb") as f:
        assert f.read() == bytes(data), "run samples/make_sample.py and commit the result"


def test_sample_has_every_event_class(open_capture):
    import _pml_core
    r = _pml_core.VantrelReaderCore(SAMPLE_CAPTURE)
    rows = r.read_events_batch(list(range(r.event_count)), ["event_class", "detail"], 0)
    assert {row["event_class"] for row in rows} == {
        "Process", "Registry", "File System", "Profiling", "Network"}
    assert 300 <= len(rows) <= 1000
    assert len(r.processes(0)) == 4


def test_demo_runs_on_the_sample():
    out = subprocess.run([sys.executable, os.path.join(ROOT, "demo", "demo.py")],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    assert "SAMPLE-PC" in out
    assert "Events: " in out
    assert "notepad.exe" in out
    assert "RegOpenKey" in out
