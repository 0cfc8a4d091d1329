"""Inputs kept by the fuzz targets, replayed through the Python module: the
crash inputs in fuzz/crashes/TARGET (each once made the reader fail) and
the kept corpus in fuzz/corpus/TARGET (inputs that reach every part of the
reader). Every input becomes a capture: the open and reader targets' inputs
are captures, an event target's input is put into its context capture, and
a filter target's input is a filter tree run over the fixed filter capture.
Each capture either fails to open with RuntimeError or opens, and then every
event reads with every column, every detail is a dict, and filters run.

The captures are opened in a child process, so that a crash shows as a
failure instead of ending the test run."""

import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "fuzz"))

import fuzz_fixtures  # noqa: E402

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
columns, filters, split, paths = json.loads(sys.stdin.read())
# A tree the reader refuses raises ValueError (a bad tree or value) or
# RuntimeError (a bad pattern, a spent regex budget); nothing else.
def scan(r, f):
    try:
        return r.filter_events(f, 0)
    except (ValueError, RuntimeError):
        return None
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
        hits = scan(r, f)
        if hits is not None:
            assert hits == sorted(set(hits)) and all(0 <= i < n for i in hits), (path, f)
        misses = scan(r, {"NOT": f}) if split and hits is not None else None
        if misses is not None:
            # A tree and its negation split the events between them.
            assert sorted(hits + misses) == list(range(n)), (path, f)
    for p in r.processes(0):
        r.process_modules(p["process_index"])
    r.system_details()
    r.close()
print(json.dumps({"files": len(paths), "opened": opened}))
"""


def kept(folder, target):
    path = os.path.join(ROOT, "fuzz", folder, target)
    if not os.path.isdir(path):
        return []
    return sorted(os.path.join(path, name) for name in os.listdir(path)
                  if not name.startswith("."))


def replay(paths, filters=FILTERS, split=False):
    request = json.dumps([COLUMNS, filters, split, paths])
    proc = subprocess.run([sys.executable, "-c", CHILD], input=request, capture_output=True,
                          text=True, timeout=900)
    assert proc.returncode == 0, "child failed (%d): %s" % (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def as_captures(target, inputs, tmp_path):
    """The capture files the inputs stand for, and the filters to run."""
    if target in ("open", "reader"):
        return inputs, FILTERS
    if target == "event":
        paths = []
        for k, path in enumerate(inputs):
            data = fuzz_fixtures.event_capture(read(path))
            if data is not None:
                paths.append(str(tmp_path / ("event%d.pml" % k)))
                with open(paths[-1], "wb") as f:
                    f.write(data)
        return paths, FILTERS
    trees = []
    for path in inputs:
        try:
            trees.append(json.loads(read(path).decode("utf-8")))
        except ValueError:
            pass  # not a JSON document: the target skips it too
    capture = tmp_path / "filter.pml"
    capture.write_bytes(fuzz_fixtures.filter_capture())
    return [str(capture)], trees


@pytest.mark.parametrize("folder", ["crashes", "corpus"])
@pytest.mark.parametrize("target", ["open", "event", "filter", "reader"])
def test_kept_fuzz_inputs_replay_cleanly(folder, target, tmp_path):
    inputs = kept(folder, target)
    if not inputs:
        pytest.skip("no inputs kept in fuzz/%s/%s" % (folder, target))
    paths, filters = as_captures(target, inputs, tmp_path)
    result = replay(paths, filters, split=target == "filter")
    assert result["files"] == len(paths)
    if folder == "corpus" and target != "filter":
        # The corpus is worth replaying only while much of it still opens.
        assert result["opened"] >= len(paths) // 4, result
