"""Analyst views built from what the reader returns: one event's stack with
the module of each frame, and the process tree as rows or nested objects.
The summaries and counts are computed in summaries.py; this module only
shapes small results for the reports."""

import ntpath
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from .process_tree import Process, known_time, tree_order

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

def authentication_text(value: int) -> str:
    """A logon id as the events' authentication_id column shows it: the high
    and low halves in hexadecimal, HHHHHHHH:LLLLLLLL."""
    return "%08x:%08x" % (value >> 32, value & 0xFFFFFFFF)


def virtualized_value(value: int) -> Optional[bool]:
    """The virtualized flag as the events' column gives it: 0 False, 1 True,
    any other value (not applicable) None."""
    return {0: False, 1: True}.get(value)


def shown_process(process: Process) -> Process:
    """A process of the native reader's table with its values in the form
    the events' columns give them: times that were never set are None (a
    process still running has no end), authentication_id is its text and
    virtualized a bool or None."""
    shown = dict(process)
    shown["start_time"] = known_time(process["start_time"])
    shown["end_time"] = known_time(process["end_time"])
    if isinstance(process.get("authentication_id"), int):
        shown["authentication_id"] = authentication_text(process["authentication_id"])
    if isinstance(process.get("virtualized"), int):
        shown["virtualized"] = virtualized_value(process["virtualized"])
    return shown


_shown = shown_process


def tree_objects(processes: Sequence[Process]) -> List[Dict[str, Any]]:
    """The tree as a flat list, parents before their children: each
    process's fields, "depth" (0 for a root), "tree_parent" (the process
    index of its parent in the tree, None for a root) and "parent_missing".
    Flat rather than nested, since a crafted table may chain thousands of
    processes, deeper than JSON readers take."""
    out: List[Dict[str, Any]] = []
    for depth, missing, parent, p in tree_rows(processes):
        p["depth"] = depth
        p["tree_parent"] = parent
        p["parent_missing"] = missing
        out.append(p)
    return out


def tree_rows(processes: Sequence[Process]) -> List[Tuple[int, bool, Optional[int], Process]]:
    """(depth, parent_missing, process index of the parent in the tree or
    None, shown process) for every process, parents before their children."""
    return [(depth, missing,
             processes[up]["process_index"] if up is not None else None,
             _shown(processes[i]))
            for depth, i, up, missing in tree_order(processes)]


# The deepest indentation the table shows; deeper processes show their depth
# as a number, so that a long chain's lines do not grow with its length.
MAX_INDENT = 32


def tree_name(depth: int, name: str) -> str:
    """A process's name as the tree table shows it at `depth`."""
    if depth <= MAX_INDENT:
        return "  " * depth + name
    return "  " * MAX_INDENT + "[depth %d] %s" % (depth, name)


def tree_table(processes: Sequence[Process]) -> List[List[Any]]:
    """Rows of the aligned tree: the name indented by depth (at most
    MAX_INDENT levels); a process whose parent is not in the table says so."""
    rows: List[List[Any]] = [list(TREE_COLUMNS)]
    for depth, missing, _, p in tree_rows(processes):
        name = tree_name(depth, p["process_name"])
        if missing:
            name += " (parent %d not in the table)" % p["parent_pid"]
        rows.append([p["pid"], name, p["user"], p["integrity"], p["start_time"] or "",
                     p["end_time"] or "", p["command_line"]])
    return rows
