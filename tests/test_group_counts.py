"""count_by: events counted natively by the value a column shows."""

import collections
import os

import pytest

import _pml_core
import pml_writer as w
from conftest import REAL_CAPTURE, SAMPLE_CAPTURE

COUNTABLE = ["event_class", "operation", "result", "process_name", "pid", "category", "path"]


def counted_rows(reader, field, tree=None):
    """The counts read_events_batch's rows give: first-seen order, and paths
    folded in ASCII case under their first-seen display."""
    indices = reader.filter_events(tree, 0)
    counts, display = collections.Counter(), {}
    for row in reader.read_events_batch(indices, [field], 0):
        value = row[field]
        key = value.translate(ASCII_LOWER) if field == "path" else value
        display.setdefault(key, value)
        counts[key] += 1
    return {display[k]: counts[k] for k in display}


ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def mixed_capture(is_64bit=True):
    pvoid_size = 8 if is_64bit else 4
    c = w.Capture(is_64bit=is_64bit)
    c.add_process(1, pid=10, process_name="a.exe")
    c.add_process(2, pid=11, process_name="a.exe")  # same name, another process
    c.add_process(3, pid=12, process_name="Ünï.exe")
    paths = ["C:\\Dir\\File.TXT", "c:\\dir\\file.txt", "C:\\DÏR\\x", "C:\\dïr\\x", "C:\\odd\\\udc80"]
    for i, p in enumerate(paths * 3):
        c.add_event(process_index=1 + i % 3, event_class=w.EC_FILE_SYSTEM, operation=20 + i % 2,
                    result=0 if i % 4 else 0xC0000034, detail=w.filesystem_path_detail(p, pvoid_size=pvoid_size))
    c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=5,
                detail=w.registry_path_detail(5, "HKLM\\Software"))
    c.add_event(process_index=7, event_class=w.EC_PROCESS, operation=3)  # process unknown
    # Unknown too, past the process indices counted in a table.
    c.add_event(process_index=70000, event_class=w.EC_PROCESS, operation=3)
    return c


@pytest.fixture(params=["sample", "recorded", "written-64", "written-32"])
def reader(request, open_capture):
    if request.param == "sample":
        return _pml_core.VantrelReaderCore(SAMPLE_CAPTURE)
    if request.param == "recorded":
        if not os.path.exists(REAL_CAPTURE):
            pytest.skip("the recorded capture is not present")
        return _pml_core.VantrelReaderCore(REAL_CAPTURE)
    return open_capture(mixed_capture(request.param.endswith("64")))


@pytest.mark.parametrize("field", COUNTABLE)
def test_counts_equal_the_rows(reader, field):
    assert list(reader.count_by(field, None, 0).items()) == list(counted_rows(reader, field).items())
    tree = {"NOT": ["event_class", "is", "Registry"]}
    assert reader.count_by(field, tree, 0, 2) == counted_rows(reader, field, tree)


def test_paths_fold_ascii_case_only(open_capture):
    counts = open_capture(mixed_capture()).count_by("path", ["event_class", "is", 3], 0)
    assert counts["C:\\Dir\\File.TXT"] == 6
    assert counts["C:\\DÏR\\x"] == counts["C:\\dïr\\x"] == 3
    assert "c:\\dir\\file.txt" not in counts


def big_capture(path, n):
    c = w.Capture()
    for p in range(5):
        c.add_process(p, pid=100 + p, process_name="p%d.exe" % (p % 3))
    for i in range(n):
        c.add_event(process_index=i % 5, event_class=w.EC_FILE_SYSTEM, operation=20 + i % 3,
                    detail=w.filesystem_path_detail("C:\\f%d" % (i % 7)))
    c.write(str(path))
    return _pml_core.VantrelReaderCore(str(path))


def test_workers_merge_to_the_single_thread_counts(tmp_path):
    # Enough events for more pieces than workers; the merge keeps first-seen
    # order.
    r = big_capture(tmp_path / "big.pml", 360_000)
    for field in ("process_name", "pid", "path", "operation"):
        one = r.count_by(field, None, 0, 1)
        assert sum(one.values()) == 360_000
        for threads in (2, 3):
            assert list(r.count_by(field, None, 0, threads).items()) == list(one.items())
    assert list(r.count_by("process_name", None, 0)) == ["p0.exe", "p1.exe", "p2.exe"]


@pytest.mark.parametrize("field, message", [
    ("tid", "events cannot be counted by 'tid'; they can be counted by event_class, operation"),
    ("nope", "Unknown field: 'nope'; events can be counted by event_class"),
])
def test_fields_that_cannot_be_counted(open_capture, field, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", "\\(")):
        open_capture(mixed_capture()).count_by(field, None, 0)


def test_closed_or_empty_capture_counts_nothing(open_capture):
    r = open_capture(mixed_capture())
    assert r.count_by("pid", ["pid", "is", 999], 0) == {}
    r.close()
    assert r.count_by("pid", None, 0) == {}
