"""Who started whom: the processes of a capture as a tree.

A process's parent is found by its parent pid and its start time, since
Windows reuses pids: among the processes with that pid, the one that started
last at or before the child and had not ended by then (unknown starts count
as earliest, unknown ends as never; among equal starts the first in table
order). A process whose parent is not in the table is a root and says so.

A process table is read from the capture and may be crafted: the tree is
built and walked without recursion, in time near-linear in the table (per
pid, the candidates sorted by start time, found by a bisection and a search
in a tree of their latest ends), and a chain that comes back to itself is
cut where it closes, the process there shown as a root.
"""

import re
from bisect import bisect_right
from typing import (Any, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple,
                    Union)

Process = Dict[str, Any]
Node = Dict[str, Any]

# Times as the reader shows them; other texts (a time at or before 1970
# shows as its raw number, "0" when never set) are unknown.
_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}\Z")
# Sort keys of times: the texts compare as the times do; an unknown start
# sorts first, an unknown end last.
_EARLIEST = ""
_NEVER = "\uffff"


def known_time(text: str) -> Optional[str]:
    """The time text, or None when the process table holds no time there."""
    return text if _TIME.match(text) else None


class _Holders:
    """The processes that held one pid, sorted by start (then table order
    reversed, so that the rightmost of equal starts is the first in the
    table), with a tree of the latest end over each range of them."""

    def __init__(self, positions: List[int], starts: List[str], ends: List[str]) -> None:
        order = sorted(positions, key=lambda i: (starts[i], -i))
        self.positions = order
        self.starts = [starts[i] for i in order]
        size = 1
        while size < len(order):
            size *= 2
        self.size = size
        latest = [_EARLIEST] * (2 * size)
        for k, i in enumerate(order):
            latest[size + k] = ends[i]
        for k in range(size - 1, 0, -1):
            latest[k] = max(latest[2 * k], latest[2 * k + 1])
        self.latest = latest

    def last_alive(self, stop: int, at: str) -> int:
        """The last k < stop whose end is at or after `at`, or -1."""
        if stop <= 0:
            return -1
        latest, size = self.latest, self.size
        # Walk up from leaf stop-1, looking at it and at every whole range
        # left of the path; then down into the rightmost range that holds one.
        k = size + stop - 1
        if latest[k] >= at:
            return stop - 1
        while k > 1:
            if k & 1 and latest[k - 1] >= at:
                k -= 1
                while k < size:
                    k = 2 * k + 1 if latest[2 * k + 1] >= at else 2 * k
                return k - size
            k //= 2
        return -1

    def parent(self, child: int, start: Optional[str]) -> Optional[int]:
        """The table position of the parent of the process at `child` that
        started at `start` (None when unknown), or None."""
        if start is None:
            stop, at = len(self.positions), _EARLIEST
        else:
            stop, at = bisect_right(self.starts, start), start
        k = self.last_alive(stop, at)
        if k >= 0 and self.positions[k] == child:
            k = self.last_alive(k, at)  # a process is not its own parent
        return self.positions[k] if k >= 0 else None


def parents(processes: Sequence[Process]) -> Tuple[List[Optional[int]], List[bool]]:
    """(parent, missing): for each process, the table position of its parent
    in the tree (None for a root), and whether a parent pid is set but no
    process in the table can be the parent."""
    count = len(processes)
    known_starts = [known_time(p["start_time"]) for p in processes]
    starts = [s or _EARLIEST for s in known_starts]
    ends: List[str] = []
    by_pid: Dict[Any, List[int]] = {}
    for i, p in enumerate(processes):
        ends.append(known_time(p["end_time"]) or _NEVER)
        by_pid.setdefault(p["pid"], []).append(i)
    holders: Dict[Any, _Holders] = {}
    parent: List[Optional[int]] = [None] * count
    missing = [False] * count
    for i, p in enumerate(processes):
        pid = p["parent_pid"]
        found: Optional[int] = None
        if pid in by_pid:
            h = holders.get(pid)
            if h is None:
                h = holders[pid] = _Holders(by_pid[pid], starts, ends)
            found = h.parent(i, known_starts[i])
        if found is None:
            missing[i] = pid != 0
        parent[i] = found
    # A chain that comes back to itself (equal or unknown start times) is
    # cut where the walk meets it again: that process becomes a root.
    state = [0] * count  # 1 on the chain being walked, 2 done
    for i in range(count):
        chain: List[int] = []
        q: Optional[int] = i
        while q is not None and not state[q]:
            state[q] = 1
            chain.append(q)
            q = parent[q]
        if q is not None and state[q] == 1:
            parent[q] = None
        for x in chain:
            state[x] = 2
    return parent, missing


def children_of(processes: Sequence[Process],
                parent: Sequence[Optional[int]]) -> Tuple[List[int], List[List[int]]]:
    """(roots, children): table positions of the roots in table order, and
    of each process's children, by start time then table order."""
    roots: List[int] = []
    children: List[List[int]] = [[] for _ in processes]
    for i, up in enumerate(parent):
        (children[up] if up is not None else roots).append(i)
    for kids in children:
        if len(kids) > 1:
            kids.sort(key=lambda i: known_time(processes[i]["start_time"]) or _EARLIEST)
    return roots, children


def tree_order(processes: Sequence[Process]) -> List[Tuple[int, int, Optional[int], bool]]:
    """(depth, position, parent position, parent missing) for every process
    of the table, parents before their children, as walk() visits them."""
    parent, missing = parents(processes)
    roots, children = children_of(processes, parent)
    out: List[Tuple[int, int, Optional[int], bool]] = []
    stack = [(0, i) for i in reversed(roots)]
    while stack:
        depth, i = stack.pop()
        out.append((depth, i, parent[i], missing[i]))
        stack.extend((depth + 1, c) for c in reversed(children[i]))
    return out


def build_tree(processes: Sequence[Process]) -> List[Node]:
    """The roots of the process tree, in table order. Each node is a dict:
    "process" (the process dict as given), "children" (nodes, by start time
    then table order) and "parent_missing" (True when a parent pid is set
    but no process in the table can be the parent)."""
    parent, missing = parents(processes)
    roots, children = children_of(processes, parent)
    nodes: List[Node] = [{"process": p, "children": [], "parent_missing": m}
                         for p, m in zip(processes, missing)]
    for node, kids in zip(nodes, children):
        node["children"] = [nodes[c] for c in kids]
    return [nodes[r] for r in roots]


def walk(roots: Sequence[Node]) -> Iterator[Tuple[int, Node]]:
    """(depth, node) for every node, parents before their children."""
    stack = [(0, node) for node in reversed(roots)]
    while stack:
        depth, node = stack.pop()
        yield depth, node
        stack.extend((depth + 1, child) for child in reversed(node["children"]))


def descendants(processes: Sequence[Process], indices: Iterable[int]) -> List[int]:
    """The process indices of every descendant in the tree of the processes
    whose process index is in `indices` (those themselves only when they
    descend from another of them), parents before their children."""
    wanted: Set[int] = set(indices)
    below = [False] * len(processes)  # has an ancestor in `indices`
    out: List[int] = []
    for _, i, up, _ in tree_order(processes):
        if up is not None and (below[up] or processes[up]["process_index"] in wanted):
            below[i] = True
            out.append(processes[i]["process_index"])
    return out


ProcessChoice = Union[int, str, Sequence[Union[int, str]]]
"""Processes named by pid or name: an int pid, a text "PID|NAME[,...]", or a
sequence of pids and names."""


def process_items(wanted: ProcessChoice) -> List[Union[int, str]]:
    """The pids (ints) and names (texts) of the processes `wanted` names;
    ValueError when it names none. An item made of digits is a pid, any
    other a name."""
    raw: List[Any] = ([wanted] if isinstance(wanted, (int, str)) else list(wanted))
    items: List[Union[int, str]] = []
    for item in raw:
        if isinstance(item, bool) or not isinstance(item, (int, str)):
            raise TypeError("a process is a pid or a name, not %r" % (item,))
        parts = item.split(",") if isinstance(item, str) else [item]
        for part in parts:
            if isinstance(part, str):
                part = part.strip()
                if not part:
                    continue
                if part.isdigit():
                    part = int(part)
            items.append(part)
    if not items:
        raise ValueError("no process named: expected PID or NAME[,...]")
    return items


def select_processes(processes: Sequence[Process], wanted: ProcessChoice,
                     descendants_too: bool = False) -> List[int]:
    """The process indices, in table order, of every process whose pid is one
    of the pids `wanted` names (every holder of a reused pid) or whose name
    equals one of its names ignoring case; with `descendants_too`, also every
    process they started, however deep, as the tree links them."""
    items = process_items(wanted)
    pids = {i for i in items if isinstance(i, int)}
    names = {i.casefold() for i in items if isinstance(i, str)}
    chosen = [p["process_index"] for p in processes
              if p["pid"] in pids or (p["process_name"] or "").casefold() in names]
    if descendants_too:
        seen = set(chosen)
        chosen += [i for i in descendants(processes, chosen) if i not in seen]
        order = {p["process_index"]: k for k, p in enumerate(processes)}
        chosen.sort(key=order.__getitem__)
    return chosen


# A tree no event matches.
_NOTHING = {"NOT": ["event_index", ">=", 0]}


def process_filter(indices: Sequence[int]) -> Any:
    """A filter tree of the events of the processes at `indices`."""
    leaves = [["process_index", "is", int(i)] for i in sorted(set(indices))]
    if not leaves:
        return _NOTHING
    return leaves[0] if len(leaves) == 1 else {"OR": leaves}
