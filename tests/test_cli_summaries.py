"""Summaries, counts by several keys and time, profiling events left out, and
several captures at once. Every figure is checked against counts made here,
in plain Python, from what read_events_batch returns for the same capture."""

import csv
import io
import json
import os
import pathlib
from collections import Counter, defaultdict

import pytest

import _pml_core
import fs_details as fs
import pml_writer as w
from test_cli import T0, ok, run

MS = 10 ** 4  # ticks
REG = {"open": 0, "create": 1, "close": 2, "query_key": 3, "set": 4, "query": 5,
       "enum_value": 6, "delete_key": 9, "delete_value": 10, "flush": 11}
NET = {"send": 2, "receive": 3, "connect": 5}
CLASS_NAMES = {w.EC_PROCESS: "Process", w.EC_REGISTRY: "Registry",
               w.EC_FILE_SYSTEM: "File System", w.EC_NETWORK: "Network",
               w.EC_PROFILING: "Profiling"}


def build_activity(seed=0, start=T0):
    """Files in several letter cases, registry keys and values, network
    transfers, process events and profiling events of four processes, the
    events 37 ms apart (so that 100 ms buckets hold two to three)."""
    c = w.Capture()
    c.add_process(1, pid=4, process_name="System", start_time=start - 10 ** 8)
    c.add_process(2, pid=100, parent_pid=4, process_name="svc.exe", start_time=start - 10 ** 7)
    c.add_process(3, pid=200, parent_pid=100, process_name="app.exe", start_time=start)
    c.add_process(4, pid=300, parent_pid=100, process_name="tool.exe", start_time=start)
    c.add_hostname(bytes([10, 0, 0, 5]), "files.lan")
    events = []
    paths = ["C:\\Data\\Report.docx", "c:\\data\\REPORT.DOCX", "C:\\Data\\log.txt",
             "C:\\Windows\\win.ini", "C:\\Data"]
    keys = ["\\REGISTRY\\MACHINE\\Software\\Vantrel", "\\registry\\machine\\SOFTWARE\\vantrel",
            "\\REGISTRY\\USER\\S-1\\Console"]
    seen = Counter()
    for n in range(90 + seed):
        pi = (2, 3, 4)[n % 3]
        kind = (n + seed) % 6
        # i counts the events of this kind, so that each kind goes through
        # its operations, paths and processes.
        i = seen[kind]
        seen[kind] += 1
        if kind == 0:
            op = ("CreateFile", "ReadFile", "WriteFile", "CloseFile")[i % 4]
            path = paths[i % len(paths)]
            detail = fs.create_file(path) if op == "CreateFile" else fs.read_write(
                path, 0, 100 * i + 1) if op in ("ReadFile", "WriteFile") else \
                fs.fs_detail(path)
            events.append((pi, w.EC_FILE_SYSTEM, fs.OP[op], detail))
        elif kind == 1:
            op = list(REG)[i % len(REG)]
            key = keys[i % len(keys)]
            path = key + ("\\Value%d" % (i % 2) if op in ("set", "query", "delete_value")
                          else "")
            events.append((pi, w.EC_REGISTRY, REG[op], w.registry_path_detail(REG[op], path)))
        elif kind == 2:
            op = list(NET)[i % 3]
            events.append((pi, w.EC_NETWORK, NET[op], w.network_detail(
                "10.0.0.7", 50000 + i % 2, "10.0.0.5", 445, True, 1000 + i)))
        elif kind == 3:
            events.append((pi, w.EC_PROCESS, 3, w.thread_create_detail(i)))
        else:
            events.append((pi, w.EC_PROFILING, 0, w.profiling_detail(i)))
    for i, (pi, cls, op, detail) in enumerate(events):
        c.add_event(process_index=pi, tid=7, event_class=cls, operation=op, detail=detail,
                    duration=1000 * (i % 5), timestamp=start + i * 37 * MS)
    return c


@pytest.fixture(scope="module")
def activity(tmp_path_factory):
    folder = tmp_path_factory.mktemp("summaries")
    paths = []
    for seed, name in ((0, "first.pml"), (1, "second.pml")):
        paths.append(str(folder / name))
        build_activity(seed, T0 + seed * 3600 * 10 ** 7).write(paths[-1])
    return paths


def rows_of(path, columns):
    r = _pml_core.VantrelReaderCore(path)
    rows = r.read_events_batch(list(range(r.event_count)), columns, 0)
    r.close()
    return rows


def without_profiling(rows):
    return [r for r in rows if r["event_class"] != "Profiling"]


def shown(*args):
    """The output of a run that may leave profiling events out (and say so)."""
    p = run(*args)
    assert p.returncode == 0, p.stderr
    assert p.stderr == "" or p.stderr.startswith("vantrel-reader: note: "), p.stderr
    return p.stdout


def csv_rows(text):
    return list(csv.DictReader(io.StringIO(text)))


# -- summaries ----------------------------------------------------------------------

def expected_files(path):
    out, shown = defaultdict(Counter), {}
    for r in rows_of(path, ["event_class", "operation", "path", "detail", "duration",
                            "result"]):
        if r["event_class"] != "File System":
            continue
        key = r["path"].lower()
        shown.setdefault(key, r["path"])
        s = out[key]
        s["events"] += 1
        s["duration"] += float(r["duration"] or 0)
        op = r["operation"]
        if op == "CreateFile":
            s["opens"] += 1
        elif op == "ReadFile":
            s["reads"] += 1
            s["bytes_read"] += int(r["detail"]["Length"])
        elif op == "WriteFile":
            s["writes"] += 1
            s["written"] += r["result"] == "SUCCESS"
            s["bytes_written"] += int(r["detail"]["Length"])
        else:
            s["other"] += 1
        s["renamed_to"] = []  # the capture renames nothing (see test_cli_answers.py)
    return {shown[k]: v for k, v in out.items()}


REG_GROUPS = {"RegOpenKey": "opens", "RegCreateKey": "create_key", "RegQueryKey": "queries",
              "RegQueryValue": "queries", "RegEnumValue": "queries", "RegSetValue": "set_value",
              "RegSetInfoKey": "set_info_key", "RegDeleteKey": "delete_key",
              "RegDeleteValue": "delete_value"}


def expected_registry(path):
    out, shown = defaultdict(Counter), {}
    for r in rows_of(path, ["event_class", "operation", "path", "detail"]):
        if r["event_class"] != "Registry":
            continue
        key = r["path"]
        if r["operation"] in ("RegQueryValue", "RegSetValue", "RegDeleteValue"):
            key = key.rsplit("\\", 1)[0]
        shown.setdefault(key.lower(), key)
        out[key.lower()]["events"] += 1
        out[key.lower()][REG_GROUPS.get(r["operation"], "other")] += 1
        out[key.lower()]["keys_created"] += (
            r["operation"] == "RegCreateKey"
            and r["detail"].get("Disposition") == "REG_CREATED_NEW_KEY")
    return {shown[k]: v for k, v in out.items()}


def expected_network(path):
    out = defaultdict(Counter)
    for r in rows_of(path, ["event_class", "operation", "path", "detail"]):
        if r["event_class"] != "Network":
            continue
        s = out[r["path"]]
        s["events"] += 1
        if r["operation"] in ("TCP Send", "UDP Send"):
            s["sends"] += 1
            s["bytes_sent"] += int(r["detail"]["Length"])
        elif r["operation"] in ("TCP Receive", "UDP Receive"):
            s["receives"] += 1
            s["bytes_received"] += int(r["detail"]["Length"])
        else:
            s["other"] += 1
    return out


def expected_processes(path):
    out = {}
    for r in rows_of(path, ["event_class", "process_index", "pid", "timestamp"]):
        s = out.setdefault(r["process_index"], Counter(first_event=r["timestamp"]))
        s["events"] += 1
        s[r["event_class"].lower().replace(" ", "_")] += 1
        s["first_event"] = min(s["first_event"], r["timestamp"])
        s["last_event"] = max(s.get("last_event", ""), r["timestamp"])
    # svc.exe (index 2) started app.exe and tool.exe.
    for index, s in out.items():
        s["children"] = 2 if index == 2 else 0
    return out


SUMMARIES = {"files": ("path", expected_files), "registry": ("key", expected_registry),
             "network": ("endpoints", expected_network),
             "processes": ("process_index", expected_processes)}


@pytest.mark.parametrize("kind", list(SUMMARIES))
def test_summary_figures(activity, kind):
    name, expected_of = SUMMARIES[kind]
    expected = expected_of(activity[0])
    assert len(expected) >= 2
    got = json.loads(ok("summary", kind, activity[0], "--format", "json", "--top", 0,
                        "--profiling"))
    assert len(got) == len(expected)
    for row in got:
        want = expected[row[name]]
        for column, value in row.items():
            if column == "duration":
                assert value == pytest.approx(want["duration"])
            elif column not in (name, "pid", "process_name"):
                assert value == want[column], (row[name], column)
    # Sorted by activity.
    assert [r["events"] for r in got] == sorted((r["events"] for r in got), reverse=True)


def test_files_summary_folds_letter_case_and_shows_the_first_spelling(activity):
    rows = csv_rows(shown("summary", "files", activity[0], "--format", "csv"))
    paths = [r["path"] for r in rows]
    assert "C:\\Data\\Report.docx" in paths and "c:\\data\\REPORT.DOCX" not in paths


def test_summary_table_top_and_filter(activity):
    lines = ok("summary", "registry", activity[0], "--top", 1, "-f", "pid is 200").splitlines()
    r = _pml_core.VantrelReaderCore(activity[0])
    selected = r.count_events({"AND": [["pid", "is", 200], ["event_class", "is", "Registry"]]}, 0)
    r.close()
    assert lines[0].startswith("Registry: ") and lines[0].endswith(
        "from %d events (the 1 most active shown)" % selected)
    assert lines[2].split() == ["key", "opens", "create_key", "keys_created", "queries",
                                "set_value", "set_info_key", "delete_key", "delete_value",
                                "other", "events"]
    assert len(lines) == 4


def test_unknown_summary(activity):
    p = run("summary", "disks", activity[0])
    assert p.returncode == 2 and "unknown summary 'disks' (summaries: files, registry" in p.stderr


# -- stats ----------------------------------------------------------------------------

def test_stats_by_two_keys(activity):
    rows = without_profiling(rows_of(activity[0], ["event_class", "process_name", "operation",
                                                   "pid"]))
    expected = Counter((r["process_name"], r["operation"]) for r in rows)
    got = json.loads(shown("stats", activity[0], "--by", "process_name,operation", "--top", 0,
                        "--format", "json"))
    entries = got["by"]["process_name,operation"]
    assert {(e["process_name"], e["operation"]): e["count"] for e in entries} == expected
    assert [e["count"] for e in entries] == sorted(expected.values(), reverse=True)
    table = shown("stats", activity[0], "--by", "pid", "--top", 2).splitlines()
    assert table[2] == "By pid (top 2 of 3 values):"
    pids = Counter(r["pid"] for r in rows)
    assert [int(line.split()[2]) for line in table[4:]] == [p for p, _ in pids.most_common(2)]


@pytest.mark.parametrize("bucket, ticks, width", [
    ("100ms", 10 ** 6, 23), ("1s", 10 ** 7, 19), ("1min", 60 * 10 ** 7, 19)])
def test_time_histogram(activity, bucket, ticks, width):
    rows = without_profiling(rows_of(activity[0], ["event_class", "timestamp"]))
    start = w.filetime(2024, 1, 17)  # a day's start is a start of every bucket
    expected = Counter()
    for r in rows:
        t = w.filetime(*map(int, (r["timestamp"][:4], r["timestamp"][5:7], r["timestamp"][8:10],
                                  r["timestamp"][11:13], r["timestamp"][14:16],
                                  r["timestamp"][17:19])), ticks=int(r["timestamp"][20:27]))
        expected[(t - start) // ticks] += 1
    first, last = min(expected), max(expected)
    lines = shown("stats", activity[0], "--by", "time", "--bucket", bucket).splitlines()
    assert lines[0].startswith("Events: %d of " % len(rows))
    bars = [line.split() for line in lines[1:]]
    # Every bucket from the first event's to the last one's, empty ones too.
    assert [int(b[1]) for b in bars] == [expected[k] for k in range(first, last + 1)]
    assert len(bars[0][0]) == width
    peak = max(expected.values())
    assert all(len(b[2]) == round(50 * int(b[1]) / peak) for b in bars if len(b) > 2
               and b[2] != ".")


def test_time_histogram_plot(activity, tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "h.png"
    shown("stats", activity[0], "--by", "time", "--bucket", "100ms", "--plot", out)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib(activity, tmp_path):
    blocker = tmp_path / "blocker"
    blocker.mkdir()
    (blocker / "matplotlib.py").write_text("raise ImportError('no matplotlib here')\n")
    p = run("stats", activity[0], "--by", "time", "--plot", tmp_path / "h.png",
            extra_path=str(blocker))
    assert p.returncode == 2 and "--plot needs matplotlib" in p.stderr


@pytest.mark.parametrize("args, message", [
    (["--by", "pid,pid"], "each once"),
    (["--by", "colour"], "'colour' is not a key to count by"),
    (["--by", "time", "--bucket", "3 weeks"], "is not a time bucket"),
    (["--by", "time", "--top", "3"], "--top does not apply to counts by time"),
    (["--bucket", "1s"], "--bucket applies to counts by time"),
    (["--by", "time", "--bucket", "1ms"], "choose a larger bucket"),
])
def test_bad_stats_arguments(tmp_path, args, message):
    # Two events a day apart: a millisecond histogram would need 86 million bars.
    c = w.Capture()
    c.add_process(1, pid=10)
    for day in (0, 1):
        c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3,
                    timestamp=T0 + day * 86400 * 10 ** 7)
    c.write(str(tmp_path / "c.pml"))
    p = run("stats", tmp_path / "c.pml", *args)
    assert p.returncode == 2 and message in p.stderr, p.stderr


# -- profiling events -----------------------------------------------------------

def test_profiling_events_are_left_out_and_said_so(activity):
    rows = rows_of(activity[0], ["event_index", "event_class"])
    profiling = sum(r["event_class"] == "Profiling" for r in rows)
    assert 0 < profiling < len(rows)
    note = "vantrel-reader: note: %d profiling events left out (--profiling keeps them)\n" \
        % profiling
    p = run("events", activity[0], "--format", "jsonl", "-c", "event_index,event_class")
    assert p.returncode == 0 and p.stderr == note
    got = [json.loads(line) for line in p.stdout.splitlines()]
    assert got == [r for r in rows if r["event_class"] != "Profiling"]
    assert len(ok("events", activity[0], "--profiling", "--format", "jsonl").splitlines()) == \
        len(rows)
    p = run("stats", activity[0], "--format", "json")
    stats = json.loads(p.stdout)
    assert p.stderr == note and stats["events"] == len(rows) - profiling
    assert stats["profiling_left_out"] == profiling
    assert "Profiling" not in {e["value"] for e in stats["by"]["event_class"]}
    p = run("summary", "processes", activity[0], "--format", "json")
    assert p.stderr == note
    assert sum(r["events"] for r in json.loads(p.stdout)) == len(rows) - profiling
    # A filter that keeps no profiling event leaves nothing out: no note.
    assert run("events", activity[0], "-f", "event_class is Registry").stderr == ""


# -- several captures ---------------------------------------------------------------

def test_two_captures_export_with_the_capture_column(activity, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    names = [pathlib.Path(p).stem for p in activity]
    expected = [dict(r, capture=name) for path, name in zip(activity, names)
                for r in without_profiling(rows_of(path, ["event_index", "event_class", "path"]))]
    columns = ["capture", "event_index", "event_class", "path"]
    for fmt in ("csv", "jsonl", "parquet"):
        out = tmp_path / ("e." + fmt)
        p = run("events", *activity, "-c", "event_index,event_class,path", "-o", out)
        assert p.returncode == 0, p.stderr
        if fmt == "csv":
            got = csv_rows(out.read_text(encoding="utf-8"))
            got = [dict(r, event_index=int(r["event_index"])) for r in got]
        elif fmt == "jsonl":
            got = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
        else:
            table = pq.read_table(out)
            assert table.schema.names == columns
            got = table.to_pylist()
        assert got == [{c: r[c] for c in columns} for r in expected], fmt
    # --limit counts over every capture.
    limited = run("events", *activity, "-c", "event_index", "--format", "jsonl", "-n",
                  len(expected) - 3)
    assert [json.loads(line)["capture"] for line in limited.stdout.splitlines()].count(
        names[1]) == sum(r["capture"] == names[1] for r in expected) - 3


def test_two_captures_in_stats_and_summary(activity):
    got = json.loads(ok("stats", *activity, "--by", "event_class", "--format", "json",
                        "--top", 0, "--profiling"))["by"]["event_class"]
    expected = Counter((pathlib.Path(p).stem, r["event_class"]) for p in activity
                       for r in rows_of(p, ["event_class"]))
    assert {(e["capture"], e["event_class"]): e["count"] for e in got} == expected
    rows = json.loads(ok("summary", "network", *activity, "--format", "json", "--top", 0))
    for path in activity:
        mine = {r["endpoints"]: r for r in rows if r["capture"] == pathlib.Path(path).stem}
        expected = expected_network(path)
        assert {k: r["bytes_sent"] for k, r in mine.items()} == \
            {k: s["bytes_sent"] for k, s in expected.items()}
    processes = json.loads(shown("summary", "processes", *activity, "--format", "json"))
    assert {(r["capture"], r["process_index"]): r["children"] for r in processes} == {
        (pathlib.Path(p).stem, i): 2 if i == 2 else 0 for p in activity for i in (2, 3, 4)}
    lines = shown("stats", *activity, "--by", "time", "--bucket", "1min").splitlines()
    assert [line for line in lines if line.endswith(":")] == [
        pathlib.Path(p).stem + ":" for p in activity]
