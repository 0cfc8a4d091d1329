"""Analyst answers checked against one capture whose figures are known by
construction: each event below is written for what it should count, and the
expected figures are written out by hand, not computed by reading the capture."""

import json
import os
import re
import struct

import pytest

import fs_details as fs
import pml_writer as w
import registry_details as reg
from conftest import REAL_CAPTURE, ROOT
from test_cli import T0, ok, run

MS = 10 ** 4  # ticks
NET = {"send": 2, "receive": 3, "connect": 5}
KERNEL = 0xFFFFF80000000000
APP_BASE = 0x400000
K32_BASE = 0x7FF000000000
HKCU = "\\REGISTRY\\USER\\S-1\\Software\\Vantrel"


def build_answers():
    c = w.Capture()
    c.add_process(1, pid=4, process_name="System", modules=[
        w.Module(KERNEL, 0x100000, "C:\\Windows\\system32\\ntoskrnl.exe")])
    c.add_process(2, pid=200, parent_pid=4, process_name="app.exe", modules=[
        w.Module(APP_BASE, 0x10000, "C:\\app\\app.exe"),
        w.Module(K32_BASE, 0x10000, "C:\\Windows\\system32\\kernel32.dll")])
    c.add_process(3, pid=300, parent_pid=4, process_name="tool.exe")
    c.add_hostname(bytes([10, 0, 0, 5]), "files.lan")
    events = []

    def add(pi, cls, op, detail, extra=None, result=0, stack=()):
        events.append(dict(process_index=pi, event_class=cls, operation=op, detail=detail,
                           extra=extra, result=result, stack=list(stack)))

    # -- files ----------------------------------------------------------------
    def create(path, open_result=None, options=0, pi=2, result=0):
        add(pi, w.EC_FILE_SYSTEM, fs.OP["CreateFile"],
            fs.create_file(path, 0x12019F, 1, options),
            None if open_result is None else fs.open_result_extra(open_result), result)

    def set_info(path, sub, after, pi=2):
        add(pi, w.EC_FILE_SYSTEM, fs.OP["SetInformationFile"],
            fs.set_information(path, fs.SUB[sub], after))

    create("C:\\new.txt", 2)                                 # created
    add(2, w.EC_FILE_SYSTEM, fs.OP["WriteFile"], fs.read_write("C:\\new.txt", 0, 10))
    add(3, w.EC_FILE_SYSTEM, fs.OP["WriteFile"], fs.read_write("C:\\NEW.txt", 10, 20))
    create("C:\\old.txt", 1)                                 # opened: no change
    add(2, w.EC_FILE_SYSTEM, fs.OP["ReadFile"], fs.read_write("C:\\old.txt", 0, 5))
    create("C:\\over.txt", 3)                                # overwritten: created
    create("C:\\sup.txt", 0)                                 # superseded: created
    create("C:\\tmp.txt", 1, options=0x1000)                 # delete on close
    set_info("C:\\gone.txt", "SetDispositionInformationFile", b"\x01")
    set_info("C:\\kept.txt", "SetDispositionInformationFile", b"\x00")
    set_info("C:\\gone2.txt", "SetDispositionInformationEx", struct.pack("<I", 1))
    set_info("C:\\old.txt", "SetRenameInformationFile", fs.rename_info("renamed.txt"))
    create("C:\\fail.txt", None, result=0xC0000034)         # not found: nothing
    # -- registry -------------------------------------------------------------
    add(2, w.EC_REGISTRY, reg.OP["RegOpenKey"], reg.open_key(HKCU, 0x20019), reg.open_extra(2))
    add(2, w.EC_REGISTRY, reg.OP["RegCreateKey"], reg.open_key(HKCU + "\\New", 0xF003F, True),
        reg.open_extra(1))                                   # a key created
    add(2, w.EC_REGISTRY, reg.OP["RegCreateKey"], reg.open_key(HKCU, 0xF003F, True),
        reg.open_extra(2))                                   # an existing key opened
    add(2, w.EC_REGISTRY, reg.OP["RegSetValue"],
        reg.set_value(HKCU + "\\Name", reg.REG_SZ, 12, data=reg.sz("hello")))
    add(3, w.EC_REGISTRY, reg.OP["RegSetValue"],
        reg.set_value(HKCU + "\\Count", reg.REG_DWORD, 4, 4), reg.dword(12))
    add(2, w.EC_REGISTRY, reg.OP["RegSetInfoKey"], reg.set_info_key(HKCU, 0, 8),
        reg.set_info_extra(0, T0))
    add(2, w.EC_REGISTRY, reg.OP["RegDeleteValue"],
        w.registry_path_detail(reg.OP["RegDeleteValue"], HKCU + "\\Old"))
    add(2, w.EC_REGISTRY, reg.OP["RegDeleteKey"],
        w.registry_path_detail(reg.OP["RegDeleteKey"], HKCU + "\\Gone"))
    add(2, w.EC_REGISTRY, reg.OP["RegQueryValue"], reg.query_value(HKCU + "\\Name", 16),
        reg.partial_value_extra(reg.REG_SZ, reg.sz("hello")))
    # -- network --------------------------------------------------------------
    def net(op, local_port, remote, port, tcp, length):
        add(2, w.EC_NETWORK, NET[op], w.network_detail("10.0.0.7", local_port, remote, port,
                                                         tcp, length))

    net("connect", 50001, "10.0.0.5", 443, True, 0)
    net("send", 50001, "10.0.0.5", 443, True, 100)
    net("send", 50002, "10.0.0.5", 443, True, 200)
    net("receive", 50001, "10.0.0.5", 443, True, 1000)
    net("receive", 50002, "10.0.0.5", 8443, True, 1000)
    net("receive", 50003, "10.0.0.5", 443, True, 1000)
    net("send", 50004, "10.0.0.6", 53, False, 30)
    net("receive", 50004, "10.0.0.6", 53, False, 60)
    # -- stacks ---------------------------------------------------------------
    kernel = [KERNEL + 0x10, KERNEL + 0x20]
    for stack in (kernel + [APP_BASE + 0x100, K32_BASE + 0x5],
                  kernel[:1] + [APP_BASE + 0x100],
                  kernel[:1] + [0x1234]):
        add(2, w.EC_PROCESS, 3, w.thread_create_detail(1), stack=stack)
    for i, e in enumerate(events):
        c.add_event(tid=7, timestamp=T0 + i * MS, duration=100, **e)
    return c


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("answers") / "answers.pml")
    build_answers().write(path)
    return path


def as_json(*args):
    return json.loads(ok(*args, "--format", "json"))


# -- network ------------------------------------------------------------------------

def test_network_summary_counts_tcp_and_udp_transfers(answers):
    rows = {r["endpoints"]: r for r in as_json("summary", "network", answers, "--top", 0)}
    got = {k: (r["sends"], r["receives"], r["bytes_sent"], r["bytes_received"], r["other"])
           for k, r in rows.items()}
    assert got == {
        "10.0.0.7:50001 -> files.lan:443": (1, 1, 100, 1000, 1),
        "10.0.0.7:50002 -> files.lan:443": (1, 0, 200, 0, 0),
        "10.0.0.7:50002 -> files.lan:8443": (0, 1, 0, 1000, 0),
        "10.0.0.7:50003 -> files.lan:443": (0, 1, 0, 1000, 0),
        "10.0.0.7:50004 -> 10.0.0.6:53": (1, 1, 30, 60, 0)}


# -- registry -----------------------------------------------------------------------

def test_registry_summary_counts_each_kind_of_write_apart(answers):
    columns = ["opens", "create_key", "keys_created", "queries", "set_value", "set_info_key",
               "delete_key", "delete_value", "other", "events"]
    rows = as_json("summary", "registry", answers, "--top", 0)
    assert {r["key"]: [r[c] for c in columns] for r in rows} == {
        # A value's operations count for the key that holds it.
        HKCU: [1, 1, 0, 1, 2, 1, 0, 1, 0, 7],
        HKCU + "\\New": [0, 1, 1, 0, 0, 0, 0, 0, 0, 1],
        HKCU + "\\Gone": [0, 0, 0, 0, 0, 0, 1, 0, 0, 1]}
    assert list(rows[0]) == ["key"] + columns


# -- stats by time and another key ----------------------------------------------------

def test_stats_by_time_and_a_key_labels_each_row(answers, tmp_path):
    # 13 file-system events, then 9 registry, 8 network and 3 process events, 1 ms apart.
    lines = ok("stats", answers, "--by", "time,event_class", "--bucket", "10ms").splitlines()
    assert lines[0] == "Events: 33 of 33, by time, event_class (buckets of 10 ms)"
    rows = [re.fullmatch(r"(\S+)  (.+?) +(\d+)  [#.]+", line).groups() for line in lines[1:]]
    assert [(t[-3:], key, int(n)) for t, key, n in rows] == [
        ("000", "File System", 10), ("010", "File System", 3), ("010", "Registry", 7),
        ("020", "Network", 8), ("020", "Registry", 2), ("030", "Process", 3)]
    got = json.loads(ok("stats", answers, "--by", "event_class,time", "--bucket", "10ms",
                        "--format", "json"))["by"]["event_class,time"]
    assert [(e["event_class"], e["time"][-3:], e["count"]) for e in got] == [
        ("File System", "000", 10), ("File System", "010", 3), ("Registry", "010", 7),
        ("Network", "020", 8), ("Registry", "020", 2), ("Process", "030", 3)]


def test_stats_plot_by_time_and_a_key_stacks_one_part_per_value(answers, tmp_path):
    pytest.importorskip("matplotlib")
    from vantrel_reader.cli import plots

    out = tmp_path / "by_class.png"
    ok("stats", answers, "--by", "time,event_class", "--bucket", "10ms", "--plot", out)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    rows = [({"time": "2024-01-17T21:20:00.000", "operation": "a"}, 2),
            ({"time": "2024-01-17T21:20:00.000", "operation": "b"}, 1),
            ({"time": "2024-01-17T21:20:00.010", "operation": None}, 0),
            ({"time": "2024-01-17T21:20:00.020", "operation": "a"}, 4)]
    series = plots._time_series(rows)
    assert {label: sorted(points.values()) for label, points in series.items()} == {
        "a": [2, 4], "b": [1]}
    many = [({"time": "2024-01-17T21:20:00.000", "path": str(i)}, i) for i in range(1, 13)]
    series = plots._time_series(many)
    assert len(series) == plots.MAX_SERIES
    assert sum(series[plots.OTHER_SERIES].values()) == 1 + 2 + 3


# -- filters checked when the selection is made ----------------------------------------

@pytest.mark.parametrize("filter, warned", [
    ("operation is WriteFile and detail.Lenght >= 1", "(WriteFile) show: Offset, Length"),
    ('detail."Lenght" >= 1 or pid is 300', "show: "),
    ("operation is WriteFile or detail.Lenght >= 1", "show: "),
    # A member the rest of the filter's events show, in any letter case: no warning.
    ("operation is WriteFile and detail.length >= 1", None),
    # Nothing selected without the member: not its fault.
    ("pid is 999 and detail.Lenght >= 1", None),
])
def test_a_detail_member_no_event_shows_is_warned_about(answers, filter, warned):
    import warnings

    import vantrel_reader
    from vantrel_reader.events import DetailMemberWarning

    p = run("events", answers, "-f", filter, "-c", "event_index")
    assert p.returncode == 0
    with vantrel_reader.open(answers) as capture, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        len(capture.events(filter))
    messages = [str(w.message) for w in caught if w.category is DetailMemberWarning]
    if warned is None:
        assert messages == [] and p.stderr == ""
        return
    assert len(messages) == 1 and "member 'Lenght'" in messages[0] and warned in messages[0]
    assert p.stderr == "vantrel-reader: note: %s\n" % messages[0]


def test_an_unknown_operator_is_refused_with_its_column_when_selected(answers):
    import vantrel_reader
    from vantrel_reader.filters import FilterValueError

    with vantrel_reader.open(answers) as capture:
        with pytest.raises(FilterValueError, match="Unknown operator: 'iss'") as info:
            capture.events("pid is 4 or pid iss 4")
    assert info.value.column == 17
    p = run("summary", "files", answers, "-f", "pid is 4 or pid iss 4")
    assert p.returncode == 2 and "at column 17: Unknown operator: 'iss'" in p.stderr


# -- what changed -----------------------------------------------------------------------

FILE_CHANGES = {  # path: created, written, renamed, renamed_to, deleted
    "C:\\new.txt": (1, 2, 0, [], 0),
    "C:\\old.txt": (0, 0, 1, ["C:\\renamed.txt"], 0),
    "C:\\over.txt": (1, 0, 0, [], 0),
    "C:\\sup.txt": (1, 0, 0, [], 0),
    "C:\\tmp.txt": (0, 0, 0, [], 1),
    "C:\\gone.txt": (0, 0, 0, [], 1),
    "C:\\gone2.txt": (0, 0, 0, [], 1),
}
CHANGE_COLUMNS = ("created", "written", "renamed", "renamed_to", "deleted")


def test_files_summary_counts_creations_writes_renames_and_deletions(answers):
    rows = {r["path"]: r for r in as_json("summary", "files", answers, "--top", 0)}
    assert set(rows) == set(FILE_CHANGES) | {"C:\\kept.txt", "C:\\fail.txt"}
    for path, row in rows.items():
        assert tuple(row[c] for c in CHANGE_COLUMNS) == FILE_CHANGES.get(
            path, (0, 0, 0, [], 0)), path
    assert rows["C:\\new.txt"]["writes"] == 2 and rows["C:\\new.txt"]["bytes_written"] == 30


def test_changed_files_list_only_what_changed_in_time_order(answers):
    rows = as_json("summary", "files", answers, "--changed")
    # In the order of each path's first change; old.txt changed by its rename only.
    assert [r["path"] for r in rows] == ["C:\\new.txt", "C:\\over.txt", "C:\\sup.txt",
                                         "C:\\tmp.txt", "C:\\gone.txt", "C:\\gone2.txt",
                                         "C:\\old.txt"]
    assert {r["path"]: tuple(r[c] for c in CHANGE_COLUMNS) for r in rows} == FILE_CHANGES
    new = rows[0]
    assert (new["first_change"], new["last_change"]) == ("2024-01-17T21:20:00.0000000",
                                                         "2024-01-17T21:20:00.0020000")
    assert new["processes"] == ["app.exe (200)", "tool.exe (300)"] and new["events"] == 3
    table = ok("summary", "files", answers, "--changed", "--top", 1).splitlines()
    assert table[0] == "Changed files: 7 paths, from 13 events (the 1 first shown)"
    assert table[3].endswith("app.exe (200); tool.exe (300)  3")


def test_registry_writes_list_values_set_and_deleted_and_keys_created_and_deleted(answers):
    rows = as_json("summary", "registry", answers, "--writes")
    assert [(r["operation"], r["key"], r["value"], r["type"], r["data"], r["pid"])
            for r in rows] == [
        ("RegCreateKey", HKCU + "\\New", None, None, None, 200),
        ("RegSetValue", HKCU, "Name", "REG_SZ", "hello", 200),
        ("RegSetValue", HKCU, "Count", "REG_DWORD", "12", 300),
        ("RegDeleteValue", HKCU, "Old", None, None, 200),
        ("RegDeleteKey", HKCU + "\\Gone", None, None, None, 200)]
    assert rows[1]["timestamp"] == "2024-01-17T21:20:00.0160000"
    assert rows[2]["process_name"] == "tool.exe"


# -- network by host --------------------------------------------------------------------

def test_network_by_host_folds_the_local_ports(answers):
    rows = as_json("summary", "network", answers, "--by", "host")
    assert rows == [
        {"host": "files.lan", "connections": 4, "ports": ["443", "8443"], "sends": 2,
         "receives": 3, "bytes_sent": 300, "bytes_received": 3000, "other": 1, "events": 6},
        {"host": "10.0.0.6", "connections": 1, "ports": ["53"], "sends": 1, "receives": 1,
         "bytes_sent": 30, "bytes_received": 60, "other": 0, "events": 2}]


# -- stacks -----------------------------------------------------------------------------

@pytest.mark.parametrize("options, expected", [
    ([], [("module", "ntoskrnl.exe", 4, 3), ("module", "app.exe", 2, 2),
          ("module", "kernel32.dll", 1, 1), ("module", None, 1, 1),
          ("frame", "ntoskrnl.exe+0x10", 3, 3), ("frame", "app.exe+0x100", 2, 2),
          ("frame", "0x1234", 1, 1), ("frame", "kernel32.dll+0x5", 1, 1),
          ("frame", "ntoskrnl.exe+0x20", 1, 1)]),
    # The first frame outside the System process's modules; an address in
    # no module is outside them.
    (["--user-frames"], [("module", "app.exe", 2, 2), ("module", None, 1, 1),
                         ("frame", "app.exe+0x100", 2, 2), ("frame", "0x1234", 1, 1)]),
])
def test_stack_summary_counts_modules_and_frames(answers, options, expected):
    rows = as_json("summary", "stacks", answers, "--top", 0, *options)
    assert [(r["kind"], r["location"], r["frames"], r["events"]) for r in rows] == expected


@pytest.mark.parametrize("args, message", [
    (["files", "--writes"], "--writes applies to summary registry"),
    (["registry", "--changed"], "--changed applies to summary files"),
    (["files", "--by", "host"], "--by host applies to summary network"),
    (["network", "--by", "port"], "invalid choice: 'port'"),
    (["network", "--user-frames"], "--user-frames applies to summary stacks"),
])
def test_view_options_belong_to_their_summary(answers, args, message):
    p = run("summary", args[0], answers, *args[1:])
    assert p.returncode == 2 and message in p.stderr, p.stderr


# -- the real capture ---------------------------------------------------------------------

# The shared capture, beside the project or beside the folder of its worktrees.
REAL = next((p for p in (REAL_CAPTURE, os.path.join(ROOT, "..", "..", "shared", "captures",
                                                    "win7-game.pml")) if os.path.exists(p)),
            REAL_CAPTURE)
real = pytest.mark.skipif(not os.path.exists(REAL), reason="no real capture")


@pytest.fixture(scope="module")
def real_rows():
    import _pml_core

    r = _pml_core.VantrelReaderCore(REAL)
    rows = r.read_events_batch(list(range(r.event_count)), [
        "event_class", "operation", "path", "result", "detail", "stack_locations", "pid",
        "process_name"], 0)
    r.close()
    return [row for row in rows if row["event_class"] != "Profiling"]


@real
def test_real_capture_changed_files(real_rows):
    expected = {}
    for r in real_rows:
        if r["event_class"] != "File System" or r["result"] != "SUCCESS":
            continue
        d, op = r["detail"], r["operation"]
        change = [op == "CreateFile" and d.get("OpenResult") in ("Created", "Overwritten",
                                                                 "Superseded"),
                  op == "WriteFile", op.startswith("SetRenameInformation"),
                  (op == "CreateFile" and "Delete On Close" in d.get("Options", ""))
                  or (op.startswith("SetDisposition") and d.get("Delete") == "True")]
        if any(change):
            counts = expected.setdefault(r["path"].lower(), [0, 0, 0, 0])
            for i, c in enumerate(change):
                counts[i] += c
    assert expected  # the capture creates files
    rows = as_json("summary", "files", REAL, "--changed")
    assert {r["path"].lower(): [r["created"], r["written"], r["renamed"], r["deleted"]]
            for r in rows} == expected


@real
def test_real_capture_stacks(real_rows):
    frames = [f for r in real_rows for f in r["stack_locations"]]
    rows = as_json("summary", "stacks", REAL, "--top", 0)
    assert sum(r["frames"] for r in rows if r["kind"] == "module") == len(frames)
    top = rows[[r["kind"] for r in rows].index("frame")]
    assert top["frames"] == frames.count(top["location"])
    assert top["events"] == sum(top["location"] in r["stack_locations"] for r in real_rows)
    user = as_json("summary", "stacks", REAL, "--top", 0, "--user-frames")
    assert sum(r["events"] for r in user if r["kind"] == "module") <= sum(
        bool(r["stack_locations"]) for r in real_rows)


@real
@pytest.mark.parametrize("kind, option, event_class", [
    ("registry", "--writes", "Registry"), ("network", "--by", "Network")])
def test_real_capture_registry_writes_and_hosts(real_rows, kind, option, event_class):
    args = ["summary", kind, REAL, option] + (["host"] if option == "--by" else [])
    rows = as_json(*args)
    events = [r for r in real_rows if r["event_class"] == event_class]
    if kind == "registry":
        assert len(rows) == sum(r["result"] == "SUCCESS" and (
            r["operation"] in ("RegSetValue", "RegDeleteValue", "RegDeleteKey")
            or r["detail"].get("Disposition") == "REG_CREATED_NEW_KEY") for r in events)
    else:
        assert sum(r["events"] for r in rows) == len(events)


@pytest.mark.parametrize("kind, args", [
    ("file_changes", ["files", "--changed"]), ("registry_writes", ["registry", "--writes"]),
    ("network_hosts", ["network", "--by", "host"])])
def test_the_api_gives_the_same_views(answers, kind, args):
    import vantrel_reader

    with vantrel_reader.open(answers) as capture:
        table = capture.events().summary(kind)
    assert table.to_pylist() == as_json("summary", args[0], answers, *args[1:], "--top", 0)
