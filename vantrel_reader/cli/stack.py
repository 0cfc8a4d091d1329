"""stack CAPTURE EVENT_INDEX: one event's stack, each frame with its module."""

import argparse
from typing import Any, Dict, List

from .. import views
from . import common
from .reports import aligned, print_csv, print_json, print_lines

HELP = "One event's stack: frame, location, address and module path."

EVENT_COLUMNS = ["process_index", "process_name", "pid", "operation", "stacktrace",
                 "stack_locations"]


def add_arguments(p: argparse.ArgumentParser) -> None:
    common.add_capture(p)
    p.add_argument("event_index", metavar="EVENT_INDEX", type=common.count(0),
                   help="the event's index (the event_index column)")
    common.add_format(p)


def run(args: argparse.Namespace) -> None:
    """Prints one event's stack in the format args.format asks for."""
    with common.open_capture(args.capture, args.salvage) as capture:
        count = capture.event_count
        if args.event_index >= count:
            raise common.CliError("event %d does not exist: the capture holds %d events (0 to %d)"
                               % (args.event_index, count, count - 1))
        with common.read_faults():
            row = capture.read([args.event_index], EVENT_COLUMNS, typed=False).to_pylist()[0]
        processes = common.read_processes(capture)
        known = {p["process_index"] for p in processes}

        def modules(process_index: int) -> List[Dict[str, Any]]:
            return capture.core.process_modules(process_index) if process_index in known else []
        system = [m for p in processes if p["pid"] == views.SYSTEM_PID
                  for m in modules(p["process_index"])]
        frames = views.stack_frames(row["stacktrace"], row["stack_locations"],
                                    modules(row["process_index"]), system)
    cells: List[List[Any]] = [[f[c] for c in views.STACK_COLUMNS] for f in frames]
    if args.format == "json":
        print_json({"event_index": args.event_index, "process_name": row["process_name"],
                    "pid": row["pid"], "operation": row["operation"], "frames": frames})
    elif args.format == "csv":
        print_csv([list(views.STACK_COLUMNS)] + cells)

    else:
        title = "Event %d: %s (pid %d), %s, %d frame%s" % (
            args.event_index, row["process_name"], row["pid"], row["operation"], len(frames),
            "" if len(frames) == 1 else "s")
        print_lines([title] + (aligned([list(views.STACK_COLUMNS)] + cells) if frames else []))
