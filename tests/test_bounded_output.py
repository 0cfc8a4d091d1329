"""Output that stays bounded whatever the capture holds: a process's long
texts, which fan out into each of its rows, and a stack of 65,535 frames in
a module with a long name. Every writer, the viewer's routes and the
reader run in a child process that must stay under 1 GiB; the answers stay
whole (exports) or say what they leave out (display texts). Also: a read
from a closed reader, an export ended by SIGTERM and an output path through
another user's link in a shared directory."""

import csv
import io
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import _pml_core
import pml_writer as w

from vantrel_reader import columns as vc
from vantrel_reader.cli import main

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROCESS_TEXTS = ["process_name", "image_path", "command_line", "user", "company", "version",
                 "description", "integrity"]
TEXT = "A" * 32767  # the longest text a process may hold
FRAMES = 65535
MODULE = "M" * 251 + ".dll"
GIB_KIB = 1 << 20
# The sanitizer build's runtime keeps freed memory in quarantine and shadows
# every allocation: peaks measured under it say nothing of the reader's own.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def long_texts(events):
    """One process whose eight texts are each TEXT, and `events` events of it."""
    c = w.Capture()
    c.add_process(1, pid=4, **{name: TEXT for name in PROCESS_TEXTS})
    for _ in range(events):
        c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3, detail=b"B\0\0\0")
    return c


def huge_stacks(events=4):
    """A 32-bit capture whose events each carry FRAMES frames inside MODULE."""
    c = w.Capture(is_64bit=False)
    c.add_process(1, pid=4, process_name="p.exe", is_64bit=False,
                  modules=[w.Module(base_address=0x10000000, size=0x1000000,
                                    path="C:\\" + MODULE)])
    for _ in range(events):
        c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3, detail=b"B\0\0\0",
                    stack=[0x10000000 + k for k in range(FRAMES)])
    return c


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bounded")
    paths = {"texts": folder / "texts.pml", "stacks": folder / "stacks.pml",
             "few_texts": folder / "few_texts.pml"}
    # 6000 events: a page of them with the texts repeated per row is 1.5 GB.
    long_texts(6000).write(str(paths["texts"]))
    huge_stacks().write(str(paths["stacks"]))
    long_texts(100).write(str(paths["few_texts"]))
    return {k: str(v) for k, v in paths.items()}


CHILD = r"""
import json, sys, warnings
warnings.simplefilter("ignore")


def peak_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


kind, path, request = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
out = {}
if kind == "cli":
    from vantrel_reader.cli import main
    out["status"] = main(["events", path, "--no-progress"] + request)
elif kind == "viewer":
    from starlette.testclient import TestClient
    import vantrel_reader
    from vantrel_reader.viewer.app import create_app
    with vantrel_reader.open(path) as c, \
            TestClient(create_app(c, "t", 8123), base_url="http://127.0.0.1:8123") as client:
        r = client.get(request["route"], params=request["params"], headers={"X-Viewer-Token": "t"})
        body = r.json()
        out = {"status": r.status_code, "bytes": len(r.content), "more": body.get("more"),
               "rows": len(body.get("index") if "cells" in body else body.get("frames", []))}
elif kind == "dask":
    import dask
    import vantrel_reader.dask as vd
    dask.config.set(scheduler="synchronous")
    frame = vd.read_captures(path, columns=request)
    out["rows"] = len(frame.compute())
    out["groups"] = frame.groupby("command_line").size().compute().tolist()
out["peak_kib"] = peak_kib()
print(json.dumps(out))
"""


def in_child(kind, path, request):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", CHILD, kind, path, json.dumps(request)],
                          capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


# -- every writer and route within 1 GiB ---------------------------------------

@pytest.mark.parametrize("shape, args", [
    ("texts", ["--format", "table"]),
    ("texts", ["--columns", "all", "--format", "csv"]),
    ("texts", ["--columns", "all", "--format", "jsonl"]),
    ("texts", ["--columns", "all", "-o", "{tmp}/out.parquet"]),
    ("stacks", ["--columns", "stack_locations,stacktrace", "--format", "table"]),
    ("stacks", ["--columns", "all", "--format", "csv"]),
    ("stacks", ["--columns", "all", "--format", "jsonl"]),
    ("stacks", ["--columns", "all", "-o", "{tmp}/out.parquet"]),
])
def test_writers_stay_within_memory(captures, tmp_path, shape, args):
    args = [a.format(tmp=tmp_path) for a in args]
    if "-o" not in args:
        args += ["-o", os.devnull]
    got = in_child("cli", captures[shape], args)
    assert got["status"] == 0
    assert UNDER_ASAN or got["peak_kib"] < GIB_KIB


@pytest.mark.parametrize("shape, route, params, rows, more", [
    ("texts", "/api/rows", {"columns": ",".join(PROCESS_TEXTS), "start": "0", "count": "1000"},
     None, True),
    ("stacks", "/api/rows", {"columns": "stack_locations,stacktrace", "start": "0",
                             "count": "1000"}, 4, False),
    ("stacks", "/api/stack", {"index": "0"}, 2000, FRAMES - 2000),
    ("stacks", "/api/event", {"index": "0"}, None, None),
])
def test_viewer_answers_stay_small(captures, shape, route, params, rows, more):
    got = in_child("viewer", captures[shape], {"route": route, "params": params})
    assert got["status"] == 200
    assert got["bytes"] < 16 << 20
    assert UNDER_ASAN or got["peak_kib"] < GIB_KIB
    if rows is not None:
        assert got["rows"] == rows
    elif route == "/api/rows":  # fewer rows than asked for, at least one
        assert 0 < got["rows"] < 1000
    assert got["more"] == more


def test_dask_frame_keeps_process_texts_as_categoricals(captures):
    pytest.importorskip("dask.dataframe")
    got = in_child("dask", captures["texts"], PROCESS_TEXTS)
    assert got["rows"] == 6000 and got["groups"] == [6000]
    assert UNDER_ASAN or got["peak_kib"] < GIB_KIB


# -- what the answers hold ------------------------------------------------------

def test_pages_cut_by_size_keep_every_row_and_text(captures):
    proc = subprocess.run([sys.executable, "-m", "vantrel_reader", "events",
                           captures["few_texts"], "--columns", "event_index,command_line,user",
                           "--format", "csv"], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=ROOT))
    assert proc.returncode == 0, proc.stderr
    rows = list(csv.reader(io.StringIO(proc.stdout)))
    assert rows[0] == ["event_index", "command_line", "user"]
    assert [int(r[0]) for r in rows[1:]] == list(range(100))
    assert all(r[1] == TEXT and r[2] == TEXT for r in rows[1:])


@pytest.mark.parametrize("sizes, budget, counts", [
    ([5, 5, 5, 5], 10, [2, 2]),
    ([20, 1, 1], 10, [1, 2]),  # a row past the budget still makes a page
    ([1, 1, 1], 10, [3]),
    ([], 10, []),
])
def test_row_counts_per_page(sizes, budget, counts):
    import numpy as np
    assert vc.row_counts(np.array(sizes, np.int64), budget) == counts


def test_viewer_rows_that_are_cut_continue_where_they_stop(captures):
    pytest.importorskip("starlette")
    from starlette.testclient import TestClient

    import vantrel_reader
    from vantrel_reader.viewer.app import MAX_ROWS_BYTES, create_app

    names = ",".join(["event_index"] + PROCESS_TEXTS)
    with vantrel_reader.open(captures["few_texts"]) as c, \
            TestClient(create_app(c, "t", 8123), base_url="http://127.0.0.1:8123") as client:
        seen, start, answers = [], 0, 0
        while True:
            body = client.get("/api/rows", params={"columns": names, "start": start,
                                                   "count": 100 - start},
                              headers={"X-Viewer-Token": "t"}).json()
            answers += 1
            assert body["cells"][1] and all(t == TEXT for t in body["cells"][1])
            assert len(json.dumps(body)) < 2 * MAX_ROWS_BYTES
            seen += body["index"]
            start += len(body["index"])
            if not body["more"]:
                break
        assert seen == list(range(100))
        assert answers > 1


def test_display_texts_show_the_first_frames_and_count_the_rest(captures):
    proc = subprocess.run([sys.executable, "-m", "vantrel_reader", "events", captures["stacks"],
                           "--columns", "stack_locations,stacktrace", "--format", "table"],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=ROOT))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()[1:]
    assert len(lines) == 4
    rest = "(%d more)" % (FRAMES - vc.MAX_SHOWN_ITEMS)
    for line in lines:
        assert line.count(MODULE + "+0x") == vc.MAX_SHOWN_ITEMS
        assert line.count(rest) == 2
        assert line.endswith(",0x%x,%s" % (0x10000000 + vc.MAX_SHOWN_ITEMS - 1, rest))


def test_exports_write_every_frame(captures, tmp_path):
    out = tmp_path / "stacks.jsonl"
    assert main(["events", captures["stacks"], "--columns", "stack_locations,stacktrace",
                 "-o", str(out), "--no-progress"]) == 0
    rows = [json.loads(line) for line in out.read_text().splitlines()]
    assert len(rows) == 4
    for row in rows:
        assert len(row["stack_locations"]) == len(row["stacktrace"]) == FRAMES
        assert row["stack_locations"][-1] == "%s+0x%x" % (MODULE, FRAMES - 1)


# -- a closed reader, SIGTERM, a link in a shared directory ------------------------

def test_reading_named_events_from_a_closed_reader_raises(captures):
    r = _pml_core.VantrelReaderCore(captures["few_texts"])
    errors, full = [], []

    def read():
        while True:  # until the close
            try:
                batch = r.read_events_arrow(list(range(100)), ["event_index", "command_line"], 0)
            except ValueError as e:
                errors.append(str(e))
                return
            full.append(batch.num_rows)

    threads = [threading.Thread(target=read) for _ in range(3)]
    for t in threads:
        t.start()
    while len(full) < 6 and any(t.is_alive() for t in threads):
        time.sleep(0.001)
    r.close()
    for t in threads:
        t.join()
    assert errors == ["reader is closed"] * 3
    assert len(full) >= 6 and set(full) == {100}  # never a part of the page
    with pytest.raises(ValueError, match="reader is closed"):
        r.read_events_arrow([0], ["event_index"], 0)
    assert r.read_events_arrow([], ["event_index"], 0).num_rows == 0


def _partial_file(out):
    return [n for n in os.listdir(out) if n.endswith(".part")]


def _partial_dataset(out):
    return os.path.isdir(os.path.join(out, "_incomplete"))


@pytest.mark.parametrize("command, started", [
    (["events", "{capture}", "--columns", "all", "-o", "{out}/out.csv", "--no-progress"],
     _partial_file),
    (["export-dataset", "{out}/dataset", "{capture}", "--columns", "all"],
     lambda out: _partial_dataset(os.path.join(out, "dataset"))),
])
def test_sigterm_removes_the_partial_export(tmp_path, command, started):
    capture = tmp_path / "many.pml"
    c = w.Capture()
    c.add_process(1, pid=4, process_name="p.exe")
    for _ in range(150000):
        c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3, detail=b"B\0\0\0")
    c.write(str(capture))
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.Popen([sys.executable, "-m", "vantrel_reader"]
                            + [a.format(capture=capture, out=out) for a in command],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, PYTHONPATH=ROOT))
    while not started(out):
        if proc.poll() is not None:
            pytest.skip("the export ended before it could be stopped")
        time.sleep(0.01)
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    if proc.returncode == 0:
        pytest.skip("the export ended before the signal")
    assert proc.returncode == 128 + signal.SIGTERM, err
    assert [n for n in os.listdir(out) if n != "dataset"] == []
    assert not os.path.exists(out / "dataset") or os.listdir(out / "dataset") == []


@pytest.mark.skipif(os.geteuid() != 0, reason="needs to give a link to another user")
def test_output_through_another_users_link_in_a_shared_directory_is_refused(captures,
                                                                            tmp_path, capsys):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    victim = tmp_path / "victim.csv"
    victim.write_text("keep\n")
    link = shared / "out.csv"
    link.symlink_to(victim)
    os.lchown(link, 12345, 12345)
    assert main(["events", captures["few_texts"], "-o", str(link), "--no-progress"]) == 2
    assert "symbolic link that another user owns" in capsys.readouterr().err
    assert victim.read_text() == "keep\n"
    # The same link of the directory's owner (or of this user) is followed.
    os.lchown(link, os.geteuid(), os.getegid())
    assert main(["events", captures["few_texts"], "-o", str(link), "--no-progress"]) == 0
    assert victim.read_text().startswith("event_index")
