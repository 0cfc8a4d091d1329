"""Filter evaluation: every rule kind, NOT and OR, range narrowing, the
parallel scan and the faults it must not have."""

import os
import struct
import subprocess
import sys
import textwrap

import pytest

import pml_writer as w

T0 = w.filetime(2024, 1, 15, 10, 0)
SEC = w.TICKS_PER_SECOND


def fs(path, sub=0, **kw):
    return dict(event_class=w.EC_FILE_SYSTEM, detail=w.filesystem_path_detail(path, sub), **kw)


# One event per line: (process index, fields). Timestamps rise by a second.
EVENTS = [
    (1, dict(event_class=w.EC_REGISTRY, operation=0,
             detail=w.registry_path_detail(0, "HKLM\\Software\\Vendor"))),          # 0
    (1, dict(event_class=w.EC_PROCESS, operation=0,
             detail=w.process_create_detail(4, "C:\\Windows\\System32\\smss.exe"))),  # 1
    (2, dict(operation=0, **fs("C:\\"))),                                            # 2 VolumeDismount
    (2, dict(event_class=w.EC_PROFILING, operation=0, detail=w.profiling_detail())),  # 3
    (2, dict(operation=20, result=0xC0000034, **fs("C:\\Users\\Ana\\Notes.TXT"))),   # 4
    (3, dict(operation=25, **fs("C:\\data.bin", 5))),                               # 5
    (3, dict(operation=25, **fs("C:\\data.bin", 0))),                               # 6
    (3, dict(operation=47, **fs("C:\\dev", 0))),                                    # 7 PlugAndPlay
    (3, dict(event_class=w.EC_NETWORK, operation=2,
             detail=w.network_detail("10.0.0.1", 5000, "10.0.0.2", 443, tcp=True, length=7))),  # 8
    (3, dict(event_class=w.EC_NETWORK, operation=2,
             detail=w.network_detail("10.0.0.1", 5000, "10.0.0.2", 53, tcp=False))),  # 9
    (1, dict(operation=23, result=0xC00000BE, **fs("\\\\srv\\share\\a"))),          # 10
    (1, dict(operation=23, result=0xC00000C1, **fs("\\\\srv\\share\\b"))),          # 11
    (2, dict(operation=24, result=0xC0000999, duration=3 * SEC, **fs("D:\\log.txt"))),  # 12
    (4000000000, dict(event_class=w.EC_PROCESS, operation=3,
                      detail=w.thread_create_detail(9))),                           # 13
]


def make_capture(events=EVENTS, timestamps=None):
    c = w.Capture()
    c.add_process(1, pid=4, process_name="System", user="NT AUTHORITY\\SYSTEM")
    c.add_process(2, pid=600, process_name="explorer.exe", user="DESK\\ana")
    c.add_process(3, pid=4242, process_name="svchost.exe", user="NT AUTHORITY\\SYSTEM",
                  command_line="svchost.exe -k netsvcs")
    c.add_process(4000000000, pid=7, process_name="far.exe")
    for i, (pi, fields) in enumerate(events):
        ts = T0 + i * SEC if timestamps is None else timestamps[i]
        c.add_event(process_index=pi, tid=100 + i, timestamp=ts, **fields)
    return c


@pytest.fixture
def reader(open_capture):
    return open_capture(make_capture())


ALL = list(range(len(EVENTS)))


@pytest.mark.parametrize("tree, expected", [
    # Header compares.
    (["event_class", "is", "Registry"], [0]),
    (["event_class", "!=", "File System"], [0, 1, 3, 8, 9, 13]),
    (["tid", ">=", 112], [12, 13]),
    (["duration", ">=", 2], [12]),
    (["timestamp", ">=", "2024-01-15T10:00:12"], [12, 13]),
    (["result", "regex", "^SUCCESS$"], [0, 1, 2, 3, 5, 6, 7, 8, 9, 13]),
    (["result", "regex", "^name not found$"], [4]),
    # Exact operation names carry their event class.
    (["operation", "regex", "^RegOpenKey$"], [0]),
    (["operation", "regex", "^Process Defined$"], [1]),
    (["operation", "regex", "^Process_Defined$"], []),  # rows show a blank
    (["operation", "regex", "^volumedismount$"], [2]),
    (["operation", "regex", "^Thread Profiling$"], [3]),
    # A result name shared by several codes matches all of them.
    (["result", "regex", "^BAD NETWORK PATH$"], [10, 11]),
    (["result", "regex", "BAD NETWORK PATH"], [10, 11]),
    # Names the tables do not have are matched as text.
    (["result", "regex", "^0xC0000999$"], [12]),
    (["operation", "regex", "^QueryStandardInformationFile$"], [5]),
    (["operation", "regex", "^QueryInformationFile$"], [6]),
    (["operation", "regex", "QueryInformationFile"], [6]),
    (["operation", "regex", "^PlugAndPlay$"], []),  # sub-operation 0 shows StartDevice
    (["operation", "regex", "StartDevice"], [7]),
    (["operation", "regex", "^Start.evice$"], [7]),
    (["operation", "regex", "^TCP Send$"], [8]),
    (["operation", "regex", "^UDP Send"], [9]),
    (["operation", "regex", "^Send$"], []),  # rows show the protocol first
    (["operation", "regex", "Send$"], [8, 9]),
    # Process fields.
    (["pid", "is", 4], [0, 1, 10, 11]),
    (["pid", "<=", 600], [0, 1, 2, 3, 4, 10, 11, 12, 13]),
    (["process_name", "regex", "SVCHOST"], [5, 6, 7, 8, 9]),
    (["user", "regex", "^nt authority"], [0, 1, 5, 6, 7, 8, 9, 10, 11]),
    (["command_line", "regex", "-k\\s+net"], [5, 6, 7, 8, 9]),
    (["process_name", "regex", "^far"], [13]),
    # Path, category and detail texts: substring and regular expression.
    (["path", "regex", "notes.txt"], [4]),
    (["path", "regex", "\\\\users\\\\.*\\.txt$"], [4]),
    (["path", "regex", "^\\\\\\\\srv"], [10, 11]),
    (["path", "regex", "10.0.0.2:443"], [8]),
    (["category", "regex", "^Read$"], [0, 10, 11]),
    (["category", "regex", "metadata"], [5, 6]),
    (["category", "regex", "^$"], [1, 2, 3, 7, 8, 9, 13]),
    (["detail", "regex", "\"Length\": 7"], [8]),
    (["detail", "regex", ""], ALL),
    (["path", "regex", ""], ALL),
    # Combinations.
    ({"NOT": ["pid", "is", 4]}, [2, 3, 4, 5, 6, 7, 8, 9, 12, 13]),
    ({"OR": [["pid", "is", 600], ["event_class", "is", "Network"]]}, [2, 3, 4, 8, 9, 12]),
    ({"AND": [["pid", "is", 600], {"NOT": ["path", "regex", "\\.txt$"]}]}, [2, 3]),
    ({"and": [["event_class", "is", 3], ["operation", "regex", "File$"],
              ["timestamp", "<=", "2024-01-15T10:00:11"]]}, [4, 5, 6, 10, 11]),
])
def test_rules(reader, tree, expected):
    assert_results(reader, tree, expected)


def test_operation_text_operators_test_the_shown_name():
    """On the sample, regex, is and contains on operation select the rows
    whose operation column shows the name, as on every text column."""
    import re

    import _pml_core
    from conftest import SAMPLE_CAPTURE

    reader = _pml_core.VantrelReaderCore(SAMPLE_CAPTURE)
    try:
        shown = [r["operation"] for r in reader.read_events_batch(
            list(range(reader.event_count)), ["operation"], 0)]
        for name in sorted(set(shown)):
            rows = [i for i, s in enumerate(shown) if s == name]
            assert reader.filter_events(["operation", "is", name], 0) == rows, name
            assert reader.filter_events(["operation", "regex", "^%s$" % re.escape(name)],
                                        0) == rows, name
            part = name[1:-1]
            having = [i for i, s in enumerate(shown) if part.lower() in s.lower()]
            assert reader.filter_events(["operation", "regex", re.escape(part)], 0) == having
            assert reader.filter_events(["operation", "contains", part], 0) == having
    finally:
        reader.close()


def assert_results(reader, tree, expected, num_threads=0):
    """filter_events, its array form and its count agree."""
    assert reader.filter_events(tree, 0, num_threads) == expected
    array = reader.filter_events_array(tree, 0, num_threads)
    assert array.dtype == "int64" and array.tolist() == expected
    assert reader.count_events(tree, 0, num_threads) == len(expected)


@pytest.mark.parametrize("tree, expected", [
    (["event_index", ">=", 12], [12, 13]),
    (["event_index", "<=", 2], [0, 1, 2]),
    (["event_index", "==", 5], [5]),
    (["event_index", "==", -1], []),
    (["event_index", ">=", 14], []),
    (["event_index", "!=", 5], [i for i in ALL if i != 5]),
    (["timestamp", "==", "2024-01-15T10:00:03"], [3]),
    ({"AND": [["event_index", ">=", 3], ["event_index", "<=", 5], ["pid", "is", 4242]]}, [5]),
    # Event-index leaves are tested per event wherever they stand.
    ({"OR": [["event_index", "==", 5], ["pid", "is", 4]]}, [0, 1, 5, 10, 11]),
    ({"NOT": ["event_index", "<=", 11]}, [12, 13]),
    # Leaves under OR do not narrow the range.
    ({"OR": [["timestamp", ">=", "2024-01-15T10:00:12"], ["pid", "is", 4]]}, [0, 1, 10, 11, 12, 13]),
])
def test_index_and_time_constraints(reader, tree, expected):
    assert_results(reader, tree, expected)


def test_narrowing_never_changes_the_result_on_unordered_times(open_capture):
    # Time stamps that go back in time defeat bisection: the scan must still
    # find every matching event.
    stamps = [T0 + s * SEC for s in (5, 1, 9, 2, 8, 3, 7, 4, 6, 0, 10, 11, 12, 13)]
    r = open_capture(make_capture(timestamps=stamps))
    after = [i for i, t in enumerate(stamps) if t >= T0 + 6 * SEC]
    assert r.filter_events(["timestamp", ">=", "2024-01-15T10:00:06"], 0) == after
    exact = [i for i, t in enumerate(stamps) if t == T0 + 2 * SEC]
    assert r.filter_events(["timestamp", "==", "2024-01-15T10:00:02"], 0) == exact


def test_unreadable_events_never_match(open_capture):
    c = make_capture()
    data, layout = c.build()
    # Event 3 points past the end of the file; event 6 at a negative-looking
    # spot is impossible (offsets are 33 bits), so use one byte short.
    struct.pack_into("<IB", data, layout.offsets_array + 5 * 3, len(data) - 10, 0)
    struct.pack_into("<IB", data, layout.offsets_array + 5 * 6, len(data) - 51, 0)
    r = open_capture(data)
    everything = r.filter_events({"NOT": ["pid", "is", 123456]}, 0)
    assert 3 not in everything and 6 not in everything
    assert r.filter_events({"NOT": {"NOT": ["event_index", ">=", 0]}}, 0) == [
        i for i in ALL if i not in (3, 6)]
    # Without a tree, the same events: the invalid ones are counted apart.
    assert r.filter_events(None, 0) == [i for i in ALL if i not in (3, 6)]
    assert r.count_events(None, 0) == len(ALL) - 2 and r.invalid_event_count == 2
    # Time narrowing still finds later events.
    assert r.filter_events(["timestamp", ">=", "2024-01-15T10:00:12"], 0) == [12, 13]


def test_sparse_process_indices_do_not_allocate_a_mask_per_index(open_capture):
    # Index 4,000,000,000 would need a 4 GB byte mask; the scan must still
    # test it by lookup.
    r = open_capture(make_capture())
    assert r.filter_events(["pid", "is", 7], 0) == [13]
    assert r.filter_events(["process_name", "regex", "^(far|System)"], 0) == [0, 1, 10, 11, 13]


def test_events_without_process_match_the_empty_values_they_show(open_capture):
    c = w.Capture()
    c.add_event(event_class=1, operation=3)
    r = open_capture(c)
    row = r.read_events_batch([0], ["pid", "process_name"], 0)[0]
    assert (row["pid"], row["process_name"]) == (0, "")
    for leaf, expected in [(["pid", "is", 4], []), (["pid", "is", 0], [0]),
                           (["process_name", "is", ""], [0]),
                           (["process_name", "contains", "a"], [])]:
        assert r.filter_events(leaf, 0) == expected, leaf


def test_catastrophic_pattern_is_bounded(open_capture):
    import time
    c = w.Capture()
    for _ in range(20):
        c.add_event(event_class=w.EC_FILE_SYSTEM, operation=20,
                    detail=w.filesystem_path_detail("a" * 20000 + "!"))
    r = open_capture(c)
    start = time.monotonic()
    assert r.filter_events(["path", "regex", "(a+)+$"], 0) == []
    assert r.filter_events(["path", "regex", "(a|aa)+b"], 0) == []
    assert time.monotonic() - start < 30


def big_records(n):
    """n raw event records over 50 processes; packed directly, since an
    Event object per record would make this slow."""
    kinds = [
        (w.EC_FILE_SYSTEM, 20, None),
        (w.EC_REGISTRY, 5, w.registry_path_detail(5, "HKLM\\Key")),
        (w.EC_PROCESS, 3, w.thread_create_detail(1)),
    ]
    head = struct.Struct("<IIIH6xQQIH2xII")
    for i in range(n):
        cls, op, detail = kinds[i % 3]
        if detail is None:
            detail = w.filesystem_path_detail("C:\\dir\\file%d.txt" % i)
        yield head.pack(i % 50, i, cls, op, i % 7, T0 + i, 0 if i % 5 else 0xC0000034, 0,
                        len(detail), 0) + detail


@pytest.fixture(scope="module")
def big_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.pml"
    c = w.Capture()
    for p in range(50):
        c.add_process(p, pid=1000 + p, process_name="p%d.exe" % p)
    c.write_records(str(path), big_records(900_001))
    return str(path)


@pytest.mark.parametrize("tree", [
    ["result", "regex", "^NAME NOT FOUND$"],
    {"AND": [["pid", ">=", 1040], ["path", "regex", "file1\\d*7\\.txt$"]]},
    {"OR": [["tid", "<=", 10], {"NOT": ["event_class", "is", "Registry"]}]},
    {"AND": [["event_index", ">=", 123], ["duration", "<=", 3]]},
])
def test_thread_counts_give_identical_results(big_path, tree):
    import _pml_core
    r = _pml_core.VantrelReaderCore(big_path)
    results = [r.filter_events(tree, 0, n) for n in (1, 2, 3, 0)]
    assert results[0] and results[0] == sorted(results[0])
    assert all(res == results[0] for res in results[1:])
    for n in (1, 2):
        assert_results(r, tree, results[0], n)


def test_result_array_outlives_the_reader_and_reads_back(reader):
    tree = ["pid", "is", 4]
    with reader:
        array = reader.filter_events_array(tree, 0)
        rows = reader.read_events_batch(array, ["pid"], 0)
        batch = reader.read_events_arrow(array, ["pid"], 0)
    assert [r["pid"] for r in rows] == batch.column("pid").to_pylist() == [4] * 4
    # Closed by the with block: no rows, and the array keeps its values.
    assert reader.read_events_batch([0], ["pid"], 0) == []
    assert array.tolist() == [0, 1, 10, 11]


def test_close_during_scans_never_crashes(big_path):
    # In a child process, so that a crash shows as a failure.
    script = textwrap.dedent("""
        import sys, threading, _pml_core
        path = sys.argv[1]
        tree = {"OR": [["path", "regex", "file\\\\d+9\\\\.txt$"], ["detail", "regex", "zz"]]}
        for round in range(25):
            r = _pml_core.VantrelReaderCore(path)
            out = []
            ts = [threading.Thread(target=lambda: out.append(len(r.filter_events(tree, 0, 2))))
                  for _ in range(2)]
            for t in ts: t.start()
            r.close()
            for t in ts: t.join()
            assert r.event_count == 0 and r.filter_events(tree, 0) == []
        print("ok")
    """)
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", script, big_path], capture_output=True,
                          text=True, timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
