"""processes CAPTURE [--pid N] [--modules | --tree]: the process table."""

import argparse
from typing import Any, Dict, List, Optional, Sequence

from .. import views
from . import common
from .reports import aligned, print_csv, print_json, print_lines

HELP = "The process table."
PROCESS_COLUMNS = ("process_index", "pid", "parent_pid", "process_name", "session", "user",
                   "integrity", "start_time", "end_time", "command_line")
MODULE_COLUMNS = ("base_address", "size", "version", "path")


def add_arguments(p: argparse.ArgumentParser) -> None:
    common.add_capture(p)
    p.add_argument("--pid", action=common.Once, type=common.count(0), metavar="N",
                   help="only the processes with pid N (every one that had it: Windows "
                        "reuses pids)")
    shape = p.add_mutually_exclusive_group()
    shape.add_argument("--modules", action="store_true", help="list each process's modules")
    shape.add_argument("--tree", action="store_true",
                       help="children under their parent (by parent pid and start time); "
                            "json and csv give each process's depth and tree_parent")
    common.add_tz(p)
    common.add_format(p, help_text=common.REPORT_HELP + " (csv with --modules: one row per "
                                                        "module)")


def _module_cells(m: Dict[str, Any]) -> List[Any]:
    return ["0x%x" % m["base_address"], "0x%x" % m["size"], m["version"], m["path"]]


def _cell(value: Any) -> Any:
    """A value as the events' table and CSV show it: bools as true and
    false, unknown as empty."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return "" if value is None else value


def run(args: argparse.Namespace) -> None:
    with common.open_capture(args.capture, args.salvage, args.tz) as capture:
        processes = common.read_processes(capture)
        if args.pid is not None:
            if args.tree:
                raise common.CliError("--pid does not apply to --tree (the tree shows "
                                      "every process)")
            processes = [p for p in processes if p["pid"] == args.pid]
            if not processes:
                raise common.CliError("no process with pid %d" % args.pid)
        modules = {p["process_index"]: capture.core.process_modules(p["process_index"])
                   for p in processes} if args.modules else {}
    if args.tree:
        print_tree(processes, args.format)
        return
    # Unknown times as null, the logon id and virtualized flag as the events' columns.
    processes = [views.shown_process(p) for p in processes]
    if args.format == "json":
        for p in processes:
            if args.modules:
                p["modules"] = modules[p["process_index"]]
        print_json(processes)
    elif args.format == "csv":
        if args.modules:
            print_csv([("process_index",) + MODULE_COLUMNS] + [
                [p["process_index"]] + _module_cells(m)
                for p in processes for m in modules[p["process_index"]]])
        else:
            print_csv([PROCESS_COLUMNS] + [[_cell(p[c]) for c in PROCESS_COLUMNS]
                                           for p in processes])
    else:
        lines = aligned([list(PROCESS_COLUMNS)] + [[_cell(p[c]) for c in PROCESS_COLUMNS]
                                                   for p in processes])
        out = [lines[0]]
        for p, line in zip(processes, lines[1:]):
            out.append(line)
            if modules.get(p["process_index"]):
                out += aligned([list(MODULE_COLUMNS)] + [
                    _module_cells(m) for m in modules[p["process_index"]]], indent="    ")
        print_lines(out)


def print_tree(processes: List[Dict[str, Any]], fmt: Optional[str]) -> None:
    if fmt == "json":
        print_json(views.tree_objects(processes))
    elif fmt == "csv":
        columns = ("depth", "parent_missing", "tree_parent", "process_index") + views.TREE_COLUMNS
        rows: List[Sequence[Any]] = [columns]
        print_csv(rows + [
            [depth, "true" if missing else "false", "" if parent is None else parent]
            + [p[c] if p[c] is not None else "" for c in columns[3:]]
            for depth, missing, parent, p in views.tree_rows(processes)])
    else:
        print_lines(aligned(views.tree_table(processes)))
