"""Who started whom: the processes of a capture as a tree.

A process's parent is found by its parent pid and its start time, since
Windows reuses pids: among the processes with that pid, the one that started
last at or before the child and had not ended by then. A process whose
parent is not in the table is a root and says so.
"""

import re
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

Process = Dict[str, Any]
Node = Dict[str, Any]

# Times as the reader shows them; other texts (a time at or before 1970
# shows as its raw number, "0" when never set) are unknown.
_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}\Z")


def known_time(text: str) -> Optional[str]:
    """The time text, or None when the process table holds no time there."""
    return text if _TIME.match(text) else None


def _may_be_parent(parent: Process, child: Process) -> bool:
    if parent is child:
        return False
    start, child_start = known_time(parent["start_time"]), known_time(child["start_time"])
    if start and child_start and start > child_start:
        return False
    end = known_time(parent["end_time"])
    return not (end and child_start and end < child_start)


def build_tree(processes: Sequence[Process]) -> List[Node]:
    """The roots of the process tree, in table order. Each node is a dict:
    "process" (the process dict as given), "children" (nodes, by start time
    then table order) and "parent_missing" (True when a parent pid is set
    but no process in the table can be the parent)."""
    by_pid: Dict[int, List[Process]] = {}
    for p in processes:
        by_pid.setdefault(p["pid"], []).append(p)
    nodes: Dict[int, Node] = {id(p): {"process": p, "children": [], "parent_missing": False}
                              for p in processes}
    parent_of: Dict[int, Process] = {}
    for p in processes:
        candidates = [q for q in by_pid.get(p["parent_pid"], ()) if _may_be_parent(q, p)]
        if candidates:
            # The latest start wins; unknown starts count as earliest.
            parent_of[id(p)] = max(candidates, key=lambda q: known_time(q["start_time"]) or "")
        else:
            nodes[id(p)]["parent_missing"] = p["parent_pid"] != 0
    # A chain that comes back to itself (equal or unknown start times) is
    # cut where the walk meets it again: that process becomes a root.
    state: Dict[int, int] = {}  # 1 on the chain being walked, 2 done
    for p in processes:
        chain: List[Process] = []
        q: Optional[Process] = p
        while q is not None and id(q) not in state:
            state[id(q)] = 1
            chain.append(q)
            q = parent_of.get(id(q))
        if q is not None and state[id(q)] == 1:
            del parent_of[id(q)]
        for x in chain:
            state[id(x)] = 2
    roots: List[Node] = []
    for p in processes:
        parent = parent_of.get(id(p))
        (nodes[id(parent)]["children"] if parent is not None else roots).append(nodes[id(p)])
    for node in nodes.values():
        node["children"].sort(key=lambda n: known_time(n["process"]["start_time"]) or "")
    return roots


def walk(roots: Sequence[Node]) -> Iterator[Tuple[int, Node]]:
    """(depth, node) for every node, parents before their children."""
    stack = [(0, node) for node in reversed(roots)]
    while stack:
        depth, node = stack.pop()
        yield depth, node
        stack.extend((depth + 1, child) for child in reversed(node["children"]))
