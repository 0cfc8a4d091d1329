"""Inputs kept by the fuzzer, replayed through the Python module: the crash
inputs in fuzz/crashes (each once made the reader fail) and the kept corpus
in fuzz/corpus (inputs that reach every part of the reader). Each capture
either fails to open with RuntimeError or opens, and then every event reads
with every column, every detail is a dict, and filters run.

The captures are opened in a child process, so that a crash shows as a
failure instead of ending the test run."""

import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

COLUMNS = ["event_class", "operation", "duration", "timestamp", "result", "tid",
           "process_index", "process_name", "pid", "parent_pid", "image_path", "command_line",
           "user", "company", "version", "description", "integrity", "session",
           "authentication_id", "virtualized", "is_64_bit", "path", "category", "detail",
           "stacktrace"]

FILTERS = [
    {"OR": [["event_class", "is", "Registry"], ["duration", ">=", 0.001]]},
    {"AND": [["pid", ">=", 1], {"NOT": ["result", "regex", "^SUCCESS$"]}]},
    ["operation", "regex", "^RegSetValue$"],
    {"OR": [["path", "regex", "windows"], ["category", "regex", "write"]]},
    ["detail", "regex", "\"[A-Z][a-z]+\": \\d"],
    {"AND": [["timestamp", ">=", "2024-01-17T21:20:00.5"], ["event_index", "<=", 40]]},
]

CHILD = r"""
import json, sys, _pml_core
columns, filters, paths = json.loads(sys.stdin.read())
opened = 0
for path in paths:
    try:
        r = _pml_core.VantrelReaderCore(path)
    except RuntimeError:
        continue
    opened += 1
    n = r.event_count
    for i in range(n):
        try:
            row, = r.read_events_batch([i], columns, 3600)
        except RuntimeError as e:
            assert str(e) == "event %d has invalid offset" % i, (path, str(e))
            continue
        assert isinstance(row["detail"], dict), (path, i, row["detail"])
    for f in filters:
        hits = r.filter_events(f, 0)
        assert hits == sorted(set(hits)) and all(0 <= i < n for i in hits), path
    for p in r.processes(0):
        r.process_modules(p["process_index"])
    r.system_details()
    r.close()
print(json.dumps({"files": len(paths), "opened": opened}))
"""


def kept(folder):
    path = os.path.join(ROOT, "fuzz", folder)
    if not os.path.isdir(path):
        return []
    return sorted(os.path.join(path, name) for name in os.listdir(path)
                  if not name.startswith("."))


def replay(paths):
    request = json.dumps([COLUMNS, FILTERS, paths])
    proc = subprocess.run([sys.executable, "-c", CHILD], input=request, capture_output=True,
                          text=True, timeout=900)
    assert proc.returncode == 0, "child failed (%d): %s" % (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout)


@pytest.mark.parametrize("folder", ["crashes", "corpus"])
def test_kept_fuzz_inputs_replay_cleanly(folder):
    paths = kept(folder)
    if not paths:
        pytest.skip("no inputs kept in fuzz/%s" % folder)
    result = replay(paths)
    assert result["files"] == len(paths)
    if folder == "corpus":
        # The corpus is worth replaying only while much of it still opens.
        assert result["opened"] >= len(paths) // 4, result
