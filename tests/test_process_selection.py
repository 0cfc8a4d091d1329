"""The events of a process and of what it started: --process and
--descendants on the command line, Capture.events(process=...) and the
viewer's process parameter, checked against a capture whose processes and
event counts are known by construction (a reused pid, a grandchild)."""

import json
import os

import pytest

import pml_writer as w
import vantrel_reader
from conftest import REAL_CAPTURE
from test_cli import T0, ok, run

SECOND = 10 ** 7  # ticks
REAL = REAL_CAPTURE if os.path.exists(REAL_CAPTURE) else "/work/shared/captures/win7-game.pml"

# (process index, pid, parent pid, name, start, end (0: running)); process
# index k has k events, so that every selection has its own count.
PROCESSES = [
    (1, 4, 0, "System", 0, 0),
    (2, 100, 4, "explorer.exe", 1, 0),
    (3, 200, 100, "app.exe", 2, 5),     # ends before pid 200 is used again
    (4, 300, 200, "helper.exe", 3, 0),  # a grandchild of explorer.exe
    (5, 200, 4, "App.exe", 10, 0),      # pid 200 reused, not explorer's child
    (6, 400, 200, "other.exe", 11, 0),  # started by the second pid 200
]


def build():
    c = w.Capture()
    for index, pid, parent, name, start, end in PROCESSES:
        # Each holder of pid 200 has its own module.
        modules = [w.Module(0x400000 * index, 0x1000, "C:\\app%d.dll" % index)] if pid == 200 else []
        c.add_process(index, pid=pid, parent_pid=parent, process_name=name, modules=modules,
                      start_time=T0 + start * SECOND, end_time=T0 + end * SECOND if end else 0)
    n = 0
    for index, *_ in PROCESSES:
        for _ in range(index):
            c.add_event(process_index=index, tid=1, event_class=w.EC_PROCESS, operation=3,
                        detail=w.thread_create_detail(1), timestamp=T0 + (20 + n) * SECOND)
            n += 1
    return c


@pytest.fixture(scope="module")
def tree_capture(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("process") / "tree.pml")
    build().write(path)
    return path


# (--process, --descendants, the process indices selected)
CASES = [
    ("200", False, [3, 5]),                 # every holder of the pid
    ("APP.EXE", False, [3, 5]),             # names ignoring case
    ("300,other.exe", False, [4, 6]),
    ("100", True, [2, 3, 4]),               # the first pid 200 and its child
    ("200", True, [3, 4, 5, 6]),            # each pid 200 with its own child
    ("helper.exe", True, [4]),
    ("System", True, [1, 2, 3, 4, 5, 6]),
    ("nosuch", True, []),
]


@pytest.mark.parametrize("process, descendants, indices", CASES)
def test_the_api_selects_the_events_of_the_processes(tree_capture, process, descendants,
                                                     indices):
    with vantrel_reader.open(tree_capture) as c:
        assert c.process_indices(process, descendants=descendants) == indices
        table = c.events(columns=["process_index"], process=process,
                         descendants=descendants).to_arrow()
        got = table.column("process_index").to_pylist()
    assert sorted(got) == [i for i in indices for _ in range(i)]


@pytest.mark.parametrize("process, descendants, indices", CASES[:-1])
def test_the_commands_select_the_events_of_the_processes(tree_capture, process, descendants,
                                                         indices):
    args = ["--process", process] + (["--descendants"] if descendants else [])
    rows = [json.loads(line) for line in ok(
        "events", tree_capture, "-c", "process_index", "--format", "jsonl", *args).splitlines()]
    assert sorted(r["process_index"] for r in rows) == [i for i in indices for _ in range(i)]
    stats = json.loads(ok("stats", tree_capture, "--format", "json", *args))
    assert stats["events"] == sum(indices)
    summary = json.loads(ok("summary", "processes", tree_capture, "--format", "json",
                            "--top", "0", *args))
    assert sum(r["events"] for r in summary) == sum(indices)


def test_process_options_combine_and_are_checked(tree_capture):
    # Repeated --process: any of them; with --filter: both hold.
    stats = json.loads(ok("stats", tree_capture, "--format", "json", "--process", "100",
                          "--process", "400", "--filter", "process_index >= 2"))
    assert stats["events"] == 2 + 6
    result = run("stats", tree_capture, "--process", "nosuch")
    assert result.returncode == 0 and "no process matches --process nosuch" in result.stderr
    result = run("stats", tree_capture, "--descendants")
    assert result.returncode == 2 and "--descendants applies to --process" in result.stderr
    result = run("stats", tree_capture, "--process", ",")
    assert result.returncode == 2 and "--process" in result.stderr
    with vantrel_reader.open(tree_capture) as c:
        with pytest.raises(ValueError):
            c.events(descendants=True)
        with pytest.raises(ValueError):
            c.events(process=" , ")


def test_the_viewer_selects_by_process(tree_capture):
    pytest.importorskip("starlette")
    pytest.importorskip("httpx")
    from starlette.testclient import TestClient

    from vantrel_reader.viewer.app import create_app

    with vantrel_reader.open(tree_capture) as c:
        with TestClient(create_app(c, "t", 8123), base_url="http://127.0.0.1:8123") as client:
            client.headers["X-Viewer-Token"] = "t"
            answer = client.get("/api/select", params={"process": "200", "descendants": "1"})
            assert answer.status_code == 200 and answer.json()["count"] == 3 + 4 + 5 + 6
            answer = client.get("/api/select", params={"process": "app.exe"})
            assert answer.json()["count"] == 3 + 5
            answer = client.get("/api/select", params={"descendants": "1"})
            assert answer.status_code == 400 and answer.json()["input"] == "process"


@pytest.mark.skipif(not os.path.exists(REAL), reason="real capture absent")
def test_real_capture_descendants_are_the_tree_below():
    from vantrel_reader.process_tree import walk

    with vantrel_reader.open(REAL) as c:
        roots = c.process_tree()
        # The process with the most descendants, found by walking the tree.
        below = {}
        for _, node in walk(roots):
            stack, n = list(node["children"]), 0
            while stack:
                child = stack.pop()
                n += 1
                stack.extend(child["children"])
            below[node["process"]["process_index"]] = n
        top = max(below, key=below.get)
        pid = next(p["pid"] for _, n in walk(roots) for p in [n["process"]]
                   if p["process_index"] == top)
        holders = c.process_indices(pid)
        chosen = c.process_indices(pid, descendants=True)
        assert top in holders and len(chosen) >= below[top] + 1
        counts = c.events(columns=["process_index"], process=pid, descendants=True,
                          profiling=True).to_arrow().column("process_index").to_pylist()
        every = c.events(columns=["process_index"], profiling=True).to_arrow()
        wanted = set(chosen)
        expected = sum(1 for i in every.column("process_index").to_pylist() if i in wanted)
        assert len(counts) == expected and set(counts) <= wanted


def test_processes_of_one_pid_with_their_modules(tree_capture):
    rows = json.loads(ok("processes", tree_capture, "--pid", "200", "--modules", "--format",
                         "json"))
    assert [(r["process_index"], [m["path"] for m in r["modules"]]) for r in rows] == [
        (3, ["C:\\app3.dll"]), (5, ["C:\\app5.dll"])]
    csv_rows = ok("processes", tree_capture, "--pid", "200", "--modules", "--format",
                  "csv").splitlines()
    assert [r.split(",")[0] for r in csv_rows[1:]] == ["3", "5"]
    table = ok("processes", tree_capture, "--pid", "400")
    assert "other.exe" in table and "app.exe" not in table.lower()
    for args, message in ((["--pid", "9"], "no process with pid 9"),
                          (["--pid", "200", "--tree"], "--pid does not apply to --tree")):
        result = run("processes", tree_capture, *args)
        assert result.returncode == 2 and message in result.stderr


# -- the process table's values in every output ------------------------------------

def test_process_values_have_one_form_everywhere(tmp_path):
    # (process index, logon id, virtualized as stored, shown, ended)
    table = [(1, 0x3E7, 0, False, False), (2, 0xABCDEF01_23456789, 1, True, True),
             (3, 0x1_0000_03E7, 2, None, False)]
    c = w.Capture()
    for index, logon, virtualized, _, ended in table:
        c.add_process(index, pid=10 * index, process_name="p%d.exe" % index,
                      authentication_id=logon, virtualized=virtualized, start_time=T0,
                      end_time=T0 + SECOND if ended else 0)
        c.add_event(process_index=index, tid=1, event_class=w.EC_PROCESS, operation=3,
                    detail=w.thread_create_detail(1), timestamp=T0 + index)
    path = str(tmp_path / "values.pml")
    c.write(path)
    expected = {index: {"authentication_id": "%08x:%08x" % (logon >> 32, logon & 0xFFFFFFFF),
                        "virtualized": shown,
                        "end_time": "2024-01-17T21:20:01.0000000" if ended else None}
                for index, logon, _, shown, ended in table}
    keys = ("authentication_id", "virtualized", "end_time")
    cli = {p["process_index"]: {k: p[k] for k in keys}
           for p in json.loads(ok("processes", path, "--format", "json"))}
    assert cli == expected
    with vantrel_reader.open(path) as capture:
        api = {p["process_index"]: {k: p[k] for k in keys}
               for p in capture.processes().to_pylist()}
        events = capture.events(columns=["process_index", "authentication_id", "virtualized"]
                                ).to_arrow().to_pylist()
    for index, values in api.items():
        end = values.pop("end_time")
        assert (end.isoformat() if end else None) == (
            "2024-01-17T21:20:01+00:00" if expected[index]["end_time"] else None)
    assert api == {i: {k: v for k, v in e.items() if k != "end_time"}
                   for i, e in expected.items()}
    assert {e.pop("process_index"): e for e in events} == api
    lines = [json.loads(line) for line in ok(
        "events", path, "-c", "process_index,authentication_id,virtualized", "--format",
        "jsonl").splitlines()]
    assert {e.pop("process_index"): e for e in lines} == api
    csv_rows = ok("processes", path, "--format", "csv").splitlines()
    assert csv_rows[1].split(",")[8] == "" and csv_rows[2].split(",")[8].startswith("2024")


@pytest.mark.parametrize("month, offset", [(1, "+01:00"), (7, "+02:00")])
def test_tz_takes_a_zone_name_at_the_first_event(tmp_path, month, offset):
    c = w.Capture()
    c.add_process(1, pid=4, process_name="System")
    c.add_event(process_index=1, tid=1, event_class=w.EC_PROCESS, operation=3,
                detail=w.thread_create_detail(1), timestamp=w.filetime(2024, month, 17, 21, 20, 0))
    path = str(tmp_path / "zone.pml")
    c.write(path)
    line = json.loads(ok("events", path, "-c", "timestamp", "--format", "jsonl",
                         "--tz", "Europe/Berlin"))
    hour = "22" if month == 1 else "23"
    assert line["timestamp"] == "2024-%02d-17T%s:20:00.0000000%s" % (month, hour, offset)
    with vantrel_reader.open(path, "Europe/Berlin") as capture:
        assert capture.tz_offset == int(offset[1:3]) * 3600
    # A filter's time of day is read in that zone too.
    stats = json.loads(ok("stats", path, "--format", "json", "--tz", "Europe/Berlin",
                          "--from", "%s:20:00" % hour))
    assert stats["events"] == 1
