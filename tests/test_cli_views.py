"""The analyst views of the command line: one event's stack and the process
tree, on captures made with the writer."""

import csv
import io
import json

import pytest

import pml_writer as w
from test_cli import T0, ok, run

KERNEL = 0xFFFFF80002A00000
MINUTE = 60 * 10 ** 7


@pytest.fixture(scope="module")
def stacks(tmp_path_factory):
    c = w.Capture()
    c.add_process(1, pid=4, process_name="System", modules=[
        w.Module(base_address=KERNEL, size=0x10000, path="\\SystemRoot\\system32\\ntoskrnl.exe")])
    c.add_process(2, pid=10, process_name="app.exe", modules=[
        w.Module(base_address=0x400000, size=0x1000, path="C:\\App\\App.EXE"),
        # Same file name, another base: the path follows the base.
        w.Module(base_address=0x500000, size=0x1000, path="C:\\Other\\app.exe")])
    c.add_event(process_index=2, event_class=w.EC_PROCESS, operation=3, stack=[
        KERNEL + 0x1234, 0x400FFF, 0x500000, 0x401000])
    c.add_event(process_index=2, event_class=w.EC_PROCESS, operation=3)
    path = str(tmp_path_factory.mktemp("views") / "stacks.pml")
    c.write(path)
    return path


STACK_ROWS = [
    ["0", "ntoskrnl.exe+0x1234", "0xfffff80002a01234", "\\SystemRoot\\system32\\ntoskrnl.exe"],
    ["1", "App.EXE+0xfff", "0x400fff", "C:\\App\\App.EXE"],
    ["2", "app.exe+0x0", "0x500000", "C:\\Other\\app.exe"],
    ["3", "0x401000", "0x401000", ""],
]


def test_stack_shows_each_frame_with_its_module(stacks):
    lines = ok("stack", stacks, 0).splitlines()
    assert lines[0] == "Event 0: app.exe (pid 10), Thread Create, 4 frames"
    assert lines[1].split() == ["frame", "location", "address", "module"]
    assert [line.split() for line in lines[2:]] == [r if r[3] else r[:3] for r in STACK_ROWS]
    rows = list(csv.reader(io.StringIO(ok("stack", stacks, 0, "--format", "csv"))))
    assert rows == [["frame", "location", "address", "module"]] + STACK_ROWS
    frames = json.loads(ok("stack", stacks, 0, "--format", "json"))["frames"]
    assert [[str(f["frame"]), f["location"], f["address"], f["module"]] for f in frames] == \
        STACK_ROWS


def test_stack_of_an_event_without_frames_and_of_no_event(stacks):
    assert ok("stack", stacks, 1).splitlines() == [
        "Event 1: app.exe (pid 10), Thread Create, 0 frames"]
    p = run("stack", stacks, 2)
    assert p.returncode == 2 and "event 2 does not exist: the capture holds 2 events" in p.stderr


@pytest.fixture(scope="module")
def family(tmp_path_factory):
    """pid 100 used twice; a child whose parent is not in the table."""
    c = w.Capture()
    t = lambda m: T0 + m * MINUTE  # noqa: E731
    c.add_process(1, pid=4, process_name="System", start_time=t(0))
    c.add_process(2, pid=100, parent_pid=4, process_name="first.exe", start_time=t(1),
                  end_time=t(5), user="U\\a", integrity="High", command_line="first -x")
    c.add_process(3, pid=200, parent_pid=100, process_name="child1.exe", start_time=t(3))
    c.add_process(4, pid=100, parent_pid=4, process_name="second.exe", start_time=t(10))
    c.add_process(5, pid=300, parent_pid=100, process_name="child2.exe", start_time=t(12))
    c.add_process(6, pid=500, parent_pid=999, process_name="orphan.exe", start_time=t(2))
    path = str(tmp_path_factory.mktemp("views") / "family.pml")
    c.write(path)
    return path


def test_process_tree_table(family):
    lines = ok("processes", family, "--tree").splitlines()
    name_col, user_col = lines[0].index("process_name"), lines[0].index("user")
    assert [line[name_col:user_col].rstrip() for line in lines[1:]] == [
        "System", "  first.exe", "    child1.exe", "  second.exe", "    child2.exe",
        "orphan.exe (parent 999 not in the table)"]
    end_col = lines[0].index("end_time")
    # Only the process that ended shows an end.
    assert [line[end_col:end_col + 4].strip() for line in lines[1:]] == [
        "", "2024", "", "", "", ""]


def test_process_tree_json_and_csv_give_depth_and_tree_parent(family):
    tree = json.loads(ok("processes", family, "--tree", "--format", "json"))
    assert [(o["depth"], o["process_name"], o["tree_parent"], o["parent_missing"],
             o["end_time"] is None) for o in tree] == [
        (0, "System", None, False, True), (1, "first.exe", 1, False, False),
        (2, "child1.exe", 2, False, True), (1, "second.exe", 1, False, True),
        (2, "child2.exe", 4, False, True), (0, "orphan.exe", None, True, True)]
    assert tree[1]["command_line"] == "first -x"
    assert tree[1]["user"] == "U\\a"
    rows = list(csv.DictReader(io.StringIO(ok("processes", family, "--tree", "--format", "csv"))))
    assert [(r["depth"], r["process_name"], r["tree_parent"], r["parent_missing"])
            for r in rows] == [
        ("0", "System", "", "false"), ("1", "first.exe", "1", "false"),
        ("2", "child1.exe", "2", "false"), ("1", "second.exe", "1", "false"),
        ("2", "child2.exe", "4", "false"), ("0", "orphan.exe", "", "true")]


def test_tree_and_modules_exclude_each_other(family):
    p = run("processes", family, "--tree", "--modules")
    assert p.returncode == 2 and "not allowed with argument" in p.stderr
