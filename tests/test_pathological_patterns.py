"""Catastrophic patterns against long path and detail texts: the search of a
text stops at the backtracking limit and counts as no match, so a filter
finishes in bounded time whatever the pattern."""

import json
import subprocess
import sys

import pytest

import pml_writer as w

RUN_OF_A = "a" * 20000 + "!"
# A match at the very end, behind a prefix on which the pattern backtracks
# exponentially: the search gives up before it gets there. The short one
# shows that the pattern does match such a text when it can finish.
BLOCKED = "x" * 40 + "!xxy"
SHORT_BLOCKED = "x" * 3 + "!xxy"


# Runs in a child process with a time limit, so that a search that never
# ends fails the test instead of hanging the run.
CHILD = """
import json, sys, _pml_core
path, field, pattern = sys.argv[1:]
r = _pml_core.VantrelReaderCore(path)
print(json.dumps([r.filter_events([field, "regex", pattern], 0),
                  r.filter_events({"NOT": [field, "regex", pattern]}, 0)]))
"""


@pytest.fixture
def capture_path(write_capture):
    # Each text as a file-system path (events 0, 2, 4) and as the command
    # line in the detail of a process create (events 1, 3, 5).
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    for text in (RUN_OF_A, BLOCKED, SHORT_BLOCKED):
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20,
                    detail=w.filesystem_path_detail(text))
        c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=1,
                    detail=w.process_create_detail(7, "C:\\x.exe", text))
    return write_capture(c)


@pytest.mark.parametrize("field, pattern, expected", [
    ("path", "(a+)+$", []),
    ("path", "(a|aa)+$", []),
    ("path", "(.*a){12}$", []),
    ("path", "^(\\w+\\s?)*$", []),
    ("path", "(x+x+)+y", [4]),
    ("detail", "(a+)+!}", []),
    ("detail", "(a|aa)+$", []),
    ("detail", "(.*a){12}!}", []),
    ("detail", "(x+x+)+y", [5]),
])
def test_catastrophic_pattern_counts_as_no_match(capture_path, field, pattern, expected):
    proc = subprocess.run([sys.executable, "-c", CHILD, capture_path, field, pattern],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    matched, negated = json.loads(proc.stdout)
    assert matched == expected
    # A text given up on is no match, so its negation holds.
    assert negated == [i for i in range(6) if i not in expected]


def _paths_capture(write_capture, text, count):
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    for _ in range(count):
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20,
                    detail=w.filesystem_path_detail(text))
    return write_capture(c)


BUDGET_CHILD = """
import sys, _pml_core
path, pattern = sys.argv[1:]
r = _pml_core.VantrelReaderCore(path)
try:
    r.filter_events(["path", "regex", pattern], 0, 1)
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("pattern, text, count", [
    # Every search hits the backtracking limit on texts far shorter than the
    # work it costs: the scan stops with an error naming the pattern instead
    # of paying the limit for each of the events.
    ("(a+)+$", "a" * 100 + "!", 3000),
    ("(a|aa)+$", "a" * 100 + "!", 3000),
    # Exponential work at each start position, below the limit at any one of
    # them: a quarter of a second a path if the search ran to its match.
    ("(a|a){18}b", "a" * 239 + "b", 4000),
    # Work below the limit at each start position but much in all over a
    # long text (a tenth of a second a search): the time each search takes
    # is charged.
    ("(a|a){11}b", "a" * 9000 + "b", 100),
])
def test_a_pattern_that_always_gives_up_stops_the_scan(write_capture, pattern, text, count):
    path = _paths_capture(write_capture, text, count)
    proc = subprocess.run([sys.executable, "-c", BUDGET_CHILD, path, pattern],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == ("Regular expression '%s' needs too much backtracking on "
                                   "this capture; the filter was stopped" % pattern)


@pytest.mark.parametrize("pattern, text, count", [
    # Each search takes a tenth of a second: the scan would run for seconds.
    ("(a|a){11}b", "a" * 9000 + "b", 100),
    # One search that would take half a minute: the cancel reaches it
    # between its windows of start positions.
    ("(a|a){18}b", "a" * 30000 + "b", 1),
])
def test_cancel_ends_a_running_scan(write_capture, pattern, text, count):
    import threading
    import time

    import _pml_core

    path = _paths_capture(write_capture, text, count)
    r = _pml_core.VantrelReaderCore(path)
    outcome = []

    def scan():
        try:
            outcome.append(r.filter_events(["path", "regex", pattern], 0, 1))
        except RuntimeError as e:
            outcome.append(str(e))

    worker = threading.Thread(target=scan)
    worker.start()
    time.sleep(0.2)
    while worker.is_alive():
        r.cancel()
        worker.join(0.05)
    assert outcome == ["filter cancelled"]
    # Only running scans end: the next one runs as usual.
    assert r.filter_events(["path", "regex", "^a{3}"], 0) == list(range(count))
