"""Checks against a capture recorded on Windows, when it is present."""

import os

import pytest

import _pml_core
from conftest import REAL_CAPTURE
from test_corruption import ALL_COLUMNS

pytestmark = pytest.mark.skipif(not os.path.exists(REAL_CAPTURE),
                                reason="the recorded capture is not present")


@pytest.fixture(scope="module")
def reader():
    r = _pml_core.VantrelReaderCore(REAL_CAPTURE)
    yield r
    r.close()


def test_machine_and_processes(reader):
    d = reader.system_details()
    assert d["Computer Name"] == "DESKTOP-PC"
    assert d["Operating System"].startswith("Windows 7, Service Pack 1 (build 7601.")
    assert d["System Type"] == "64-bit"
    assert reader.event_count == 1247
    procs = reader.processes(0)
    assert len(procs) == 2
    assert any(p["process_name"] == "System" and p["pid"] == 4 for p in procs)
    assert all(reader.process_modules(p["process_index"]) for p in procs)


def test_every_event_renders(reader):
    rows = reader.read_events_batch(list(range(reader.event_count)), ALL_COLUMNS, 0)
    assert len(rows) == 1247
    assert all(isinstance(r["detail"], dict) for r in rows)
    assert max(len(r["stacktrace"]) for r in rows) == 74
    ops = {r["operation"] for r in rows}
    assert {"CreateFile", "Load Image"} <= ops
    stamps = [r["timestamp"] for r in rows]
    assert stamps == sorted(stamps)
    for r in rows:
        if r["operation"] in ("Load Image", "CreateFile"):
            assert r["path"].startswith(("C:\\", "D:\\", "\\")), r
        if r["operation"] == "Load Image":
            assert set(r["detail"]) == {"Image Base", "Image Size"}


def test_filters_agree_with_rendered_rows(reader):
    rows = reader.read_events_batch(list(range(reader.event_count)), ["operation", "path"], 0)
    dlls = [r["event_index"] for r in rows if r["path"].lower().endswith(".dll")]
    assert reader.filter_events(["path", "regex", "\\.DLL$"], 0) == dlls
    loads = [r["event_index"] for r in rows if r["operation"] == "Load Image"]
    assert reader.filter_events(["operation", "regex", "^Load Image$"], 0) == loads
    for n in (1, 2, 0):
        assert reader.filter_events({"NOT": ["path", "regex", "system32"]}, 0, n) == [
            r["event_index"] for r in rows if "system32" not in r["path"].lower()]
