"""Crafted process tables: a chain far deeper than any recursion limit, many
entries of one pid that name themselves as their parent, a star of 100,000
children, a binary tree and a cycle of two. Every path that builds the tree
(the command line's tree in each format, the processes summary's children,
the viewer's process pane) finishes, without a traceback, and gives the
tree known by construction. The tables are large enough that a build
quadratic in the table would run past the command line's time limit.

A property test checks the tree builder against a plain reference on random
tables (random parents, reused pids, equal and unknown times, cycles)."""

import csv
import io
import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pml_writer as w
from test_cli import T0, run

import vantrel_reader
from vantrel_reader.process_tree import build_tree, descendants, known_time, walk

SECOND = 10 ** 7


def chain(count, first_parent=1):
    """Process i started by process i-1; the first's parent is absent."""
    table = [(1000 + i, 999 + i if i else first_parent, T0 + i * SECOND) for i in range(count)]
    return table, [(i, i) for i in range(count)]


def same_pid(count):
    """Every entry has pid 77 and names pid 77 as its parent: each one's
    parent is the one started just before it; the first has none."""
    table = [(77, 77, T0 + i * SECOND) for i in range(count)]
    return table, [(i, i) for i in range(count)]


def star(count):
    table = [(4, 0, T0)] + [(8 + 4 * i, 4, T0 + (i + 1) * SECOND) for i in range(count)]
    return table, [(0, 0)] + [(1, i) for i in range(1, count + 1)]


def binary(levels):
    """Heap numbering: process k-1 has pid 4k and parent pid 4(k//2)."""
    count = 2 ** levels - 1
    table = [(4 * k, 4 * (k // 2), T0 + k * SECOND) for k in range(1, count + 1)]
    order, stack = [], [(0, 1)]
    while stack:
        depth, k = stack.pop()
        order.append((depth, k - 1))
        stack += [(depth + 1, c) for c in (2 * k + 1, 2 * k) if c <= count]
    return table, order


def cycle_of_two():
    """Two processes naming each other, started at the same time: the walk
    from the first meets it again, so the first is the root."""
    return [(10, 11, T0), (11, 10, T0)], [(0, 0), (1, 1)]


SHAPES = {
    "chain of 3,000": lambda: chain(3000),
    "chain of 50,000": lambda: chain(50000),
    "60,000 of one pid, each its own parent pid": lambda: same_pid(60000),
    "star of 100,000": lambda: star(100000),
    "binary tree of 32,767": lambda: binary(15),
    "cycle of two": cycle_of_two,
}


@pytest.fixture(scope="module", params=list(SHAPES))
def crafted(request, tmp_path_factory):
    """(path, expected (depth, process index) in tree order, {process index:
    its parent's}, number of children of each process index, pids)."""
    table, order = SHAPES[request.param]()
    c = w.Capture()
    for i, (pid, parent_pid, start) in enumerate(table):
        c.add_process(i, pid=pid, parent_pid=parent_pid, start_time=start, process_name="x.exe")
    # Events of the first and the last process, so that the processes
    # summary has their rows.
    for i in sorted({0, len(table) - 1}):
        c.add_event(process_index=i, event_class=w.EC_PROCESS, operation=3)
    path = str(tmp_path_factory.mktemp("crafted") / "tree.pml")
    c.write(path)
    children = [0] * len(table)
    parents = {}
    depth_at = {}
    for depth, i in order:
        depth_at[depth] = i
        if depth:
            parents[i] = depth_at[depth - 1]
            children[parents[i]] += 1
    return path, order, parents, children, [pid for pid, _, _ in table]


def succeeded(*args):
    p = run(*args)  # bounded by the helper's time limit
    assert p.returncode == 0 and p.stderr == "", p.stderr[-2000:]
    return p.stdout


def table_depths(text):
    """(depth, pid) of each line of the tree table."""
    lines = text.splitlines()
    start, stop = lines[0].index("process_name"), lines[0].index("user")
    out = []
    for line in lines[1:]:
        cell = line[start:stop].rstrip()
        shown = cell.lstrip(" ")
        depth = (len(cell) - len(shown)) // 2
        if shown.startswith("[depth "):
            depth = int(shown[len("[depth "):shown.index("]")])
        out.append((depth, int(line[:start])))
    return out


def test_the_tree_in_every_format(crafted):
    path, order, parents, _, pids = crafted
    objects = json.loads(succeeded("processes", path, "--tree", "--format", "json"))
    assert [(o["depth"], o["process_index"]) for o in objects] == order
    assert [o["tree_parent"] for o in objects] == [parents.get(i) for _, i in order]
    rows = list(csv.DictReader(io.StringIO(succeeded("processes", path, "--tree", "--format",
                                                      "csv"))))
    assert [(int(r["depth"]), int(r["process_index"]),
             int(r["tree_parent"]) if r["tree_parent"] else None) for r in rows] == [
        (d, i, parents.get(i)) for d, i in order]
    text = succeeded("processes", path, "--tree")
    assert table_depths(text) == [(d, pids[i]) for d, i in order]
    # The indentation is capped: a line's length does not grow with depth.
    assert max(len(line) for line in text.splitlines()) < 200


def test_the_processes_summary_counts_children(crafted):
    path, order, _, children, _ = crafted
    rows = json.loads(succeeded("summary", "processes", path, "--format", "json", "--top", 0,
                                "--profiling"))
    assert {r["process_index"]: r["children"] for r in rows} == {
        i: children[i] for i in {0, len(children) - 1}}


def test_the_viewers_process_pane(crafted):
    from starlette.testclient import TestClient

    from vantrel_reader.viewer.app import create_app

    path, order, _, _, _ = crafted
    with vantrel_reader.open(path) as capture, TestClient(
            create_app(capture, "t", 8123), base_url="http://127.0.0.1:8123") as client:
        response = client.get("/api/processes", headers={"X-Viewer-Token": "t"})
        assert response.status_code == 200
        assert [(p["depth"], p["index"]) for p in response.json()["processes"]] == order


def test_descendants_of_a_set_of_processes(crafted):
    path, order, parents, _, _ = crafted
    with vantrel_reader.open(path) as capture:
        table = capture.core.processes(0)
    some = {order[0][1], order[-1][1]}
    assert descendants(table, some) == below(order, parents, some)


def below(order, parents, chosen):
    """The processes of `order` that have an ancestor in `chosen`, in order."""
    inside = set()
    for _, i in order:
        if i in parents and (parents[i] in chosen or parents[i] in inside):
            inside.add(i)
    return [i for _, i in order if i in inside]


# -- against a plain reference ------------------------------------------------

def reference_tree(table):
    """[(depth, position, parent missing)] in tree order, found the plain
    way: for each process every other holder of its parent pid is looked at;
    recursion walks the tree (tables here are small)."""
    def start(p):
        return known_time(p["start_time"])

    parent = {}
    missing = set()
    for i, p in enumerate(table):
        best = None
        for j, q in enumerate(table):
            if j == i or q["pid"] != p["parent_pid"]:
                continue
            if start(q) and start(p) and start(q) > start(p):
                continue
            end = known_time(q["end_time"])
            if end and start(p) and end < start(p):
                continue
            # The latest start; unknown counts as earliest; ties: table order.
            if best is None or (start(q) or "") > (start(table[best]) or ""):
                best = j
        if best is None:
            if p["parent_pid"] != 0:
                missing.add(i)
        else:
            parent[i] = best
    # Cut each loop where the walk from the lowest position meets it again.
    done = set()
    for i in range(len(table)):
        path, q = [], i
        while q is not None and q not in done and q not in path:
            path.append(q)
            q = parent.get(q)
        if q is not None and q in path:
            del parent[q]
        done.update(path)
    kids = {i: [] for i in range(len(table))}
    for i in range(len(table)):
        if i in parent:
            kids[parent[i]].append(i)
    out = []

    def visit(i, depth):
        out.append((depth, i, i in missing))
        for c in sorted(kids[i], key=lambda c: start(table[c]) or ""):
            visit(c, depth + 1)
    for i in range(len(table)):
        if i not in parent:
            visit(i, 0)
    return out


def time_text(minute):
    return "0" if minute is None else "2024-01-17T10:%02d:00.0000000" % minute


entries = st.tuples(st.integers(0, 5), st.integers(0, 5), st.one_of(st.none(), st.integers(0, 6)),
                    st.one_of(st.none(), st.integers(0, 6)))


@settings(max_examples=400, deadline=None)
@given(st.lists(entries, max_size=14), st.sets(st.integers(0, 13)))
def test_the_tree_matches_a_plain_reference(rows, chosen):
    table = [{"process_index": i, "pid": pid, "parent_pid": parent, "start_time": time_text(s),
              "end_time": time_text(e)} for i, (pid, parent, s, e) in enumerate(rows)]
    roots = build_tree(table)
    got = [(d, n["process"]["process_index"], n["parent_missing"]) for d, n in walk(roots)]
    expected = reference_tree(table)
    assert got == expected
    # Descendants: the processes below a chosen one, in tree order.
    parents, above = {}, {}
    for depth, i, _ in expected:
        above[depth] = i
        if depth:
            parents[i] = above[depth - 1]
    assert descendants(table, chosen) == below([(d, i) for d, i, _ in expected], parents, chosen)
