"""Analyst views built from what the reader returns: one event's stack with
the module of each frame, and the process tree as rows or nested objects.
The summaries and counts are computed in summaries.py; this module only
shapes small results for the reports."""

import ntpath
from typing import Any, Dict, Iterable, List, Sequence, Tuple, Union

from .process_tree import Process, build_tree, known_time, walk

SYSTEM_PID = 4
STACK_COLUMNS = ("frame", "location", "address", "module")
TREE_COLUMNS = ("pid", "process_name", "user", "integrity", "start_time", "end_time",
                "command_line")


# -- stack ------------------------------------------------------------------

def stack_frames(addresses: Iterable[int], locations: Iterable[str],
                 process_modules: Iterable[Dict[str, Any]],
                 system_modules: Iterable[Dict[str, Any]]) -> List[Dict[str, Union[int, str]]]:
    """One dict per frame: its number, its location as the reader resolved
    it (MODULE+0xOFFSET or 0xADDRESS), the address and the full path of the
    module. The module is found by the base the location implies and the
    name it shows, among the process's modules first, then the System
    process's, as the reader resolves them."""
    by_base: Dict[Tuple[int, str], str] = {}
    for m in list(process_modules) + list(system_modules):
        key = (m["base_address"], ntpath.basename(m["path"]).lower())
        by_base.setdefault(key, m["path"])
    frames: List[Dict[str, Union[int, str]]] = []
    for number, (address, location) in enumerate(zip(addresses, locations)):
        path = ""
        name, plus, offset = location.rpartition("+0x")
        if plus:
            base = (address - int(offset, 16)) % (1 << 64)
            path = by_base.get((base, name.lower()), "")
        frames.append({"frame": number, "location": location, "address": "0x%x" % address,
                       "module": path})
    return frames


# -- process tree -----------------------------------------------------------

def _shown(process: Process) -> Process:
    """The process as the tree shows it: times that were never set are None,
    so that a process still running has no end."""
    shown = dict(process)
    shown["start_time"] = known_time(process["start_time"])
    shown["end_time"] = known_time(process["end_time"])
    return shown


def tree_objects(processes: Sequence[Process]) -> List[Dict[str, Any]]:
    """The tree as nested dicts: each process's fields, "parent_missing" and
    "children". Built without recursion, since chains may be deep."""
    roots = build_tree(processes)
    out: Dict[int, Dict[str, Any]] = {}
    for _, node in walk(roots):
        obj = _shown(node["process"])
        obj["parent_missing"] = node["parent_missing"]
        obj["children"] = []
        out[id(node)] = obj
    for _, node in walk(roots):
        out[id(node)]["children"] = [out[id(c)] for c in node["children"]]
    return [out[id(r)] for r in roots]


def tree_rows(processes: Sequence[Process]) -> List[Tuple[int, bool, Process]]:
    """(depth, parent_missing, shown process) for every process, parents
    before their children."""
    return [(depth, node["parent_missing"], _shown(node["process"]))
            for depth, node in walk(build_tree(processes))]


def tree_table(processes: Sequence[Process]) -> List[List[Any]]:
    """Rows of the aligned tree: the name indented by depth; a process whose
    parent is not in the table says so."""
    rows: List[List[Any]] = [list(TREE_COLUMNS)]

    for depth, missing, p in tree_rows(processes):
        name = "  " * depth + p["process_name"]
        if missing:
            name += " (parent %d not in the table)" % p["parent_pid"]
        rows.append([p["pid"], name, p["user"], p["integrity"], p["start_time"] or "",
                     p["end_time"] or "", p["command_line"]])
    return rows
