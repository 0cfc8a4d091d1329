"""summary files|registry|network|processes|stacks CAPTURE...: what the
selected events did, per path, registry key, endpoint pair, process or stack
module and frame; and the views files --changed, registry --writes and
network --by host (computed in summaries.py)."""

import argparse
import contextlib
import ntpath
from typing import (TYPE_CHECKING, Any, Dict, Generator, Iterator, List, Optional, Sequence,
                    Tuple)

import pyarrow as pa
import pyarrow.compute as pc

from ..columns import plain
from ..fields import CAPTURE
from ..summaries import (COLUMNS, DETAIL_OPERATIONS, EVENT_CLASS, KINDS, Summary,
                         registry_writes, stack_counts, with_children)
from . import common
from .common import Source
from .output import load_columns
from .reports import aligned, print_csv, print_json, print_lines

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from ..capture import Capture

ROWS_NAMED = {"files": "paths", "registry": "keys", "network": "endpoint pairs",
              "processes": "processes", "file_changes": "paths",
              "registry_writes": "writes", "network_hosts": "hosts", "stacks": "rows"}
TITLES = {"file_changes": "Changed files", "registry_writes": "Registry writes",
          "network_hosts": "Network", "stacks": "Stacks"}
# The listings show every row unless --top is given; the summaries their most
# active rows.
LISTINGS = ("file_changes", "registry_writes")
DEFAULT_TOP = 20


def view(args: argparse.Namespace) -> str:
    """The summary or listing that the kind and its options ask for."""
    kind = args.kind.lower()
    if kind not in KINDS + ("stacks",):
        raise common.CliError("unknown summary '%s' (summaries: %s)"
                           % (args.kind, ", ".join(KINDS + ("stacks",))))
    options = (("changed", "--changed", "files", "file_changes"),
               ("writes", "--writes", "registry", "registry_writes"),
               ("by", "--by host", "network", "network_hosts"),
               ("user_frames", "--user-frames", "stacks", "stacks"))
    chosen: str = kind
    for dest, option, of, name in options:
        if getattr(args, dest, None):
            if kind != of:
                raise common.CliError("%s applies to summary %s" % (option, of))
            chosen = name
    return chosen


HELP = ("Per file, registry key, network endpoint pair, process or stack frame: what the "
        "selected events did.")
EPILOG = common.FILTER_HELP


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("kind", help="files, registry, network, processes or stacks")
    common.add_capture(p, several=True)
    common.add_filter(p)
    p.add_argument("--top", type=common.count(0), metavar="N",
                   help="show the N most active rows, 0 for all (default 20; every row of "
                        "--changed and --writes)")
    p.add_argument("--changed", action="store_true",
                   help="files: only the paths created, written, renamed or deleted, with "
                        "the first and last such time and the processes")
    p.add_argument("--writes", action="store_true",
                   help="registry: every value set or deleted and key created or deleted")
    p.add_argument("--by", choices=["host"],
                   help="network: per remote host rather than per endpoint pair")
    p.add_argument("--user-frames", action="store_true",
                   help="stacks: only each event's first frame outside the System "
                        "process's modules")
    common.add_tz(p)
    common.add_format(p)
    common.add_page_size(p)


def run(args: argparse.Namespace) -> None:
    """Prints the summary args.kind of the selected events."""
    kind = view(args)
    load_columns()
    event_class = EVENT_CLASS.get(kind)
    # Only the events the summary counts are read.
    only = ["event_class", "is", event_class] if event_class else None
    lead = [CAPTURE] if len(args.captures) > 1 else []
    sources, left_out = common.open_sources(args, lead + COLUMNS[kind], only)
    events = sum(len(selection) for _, _, selection in sources)
    try:
        with contextlib.closing(pages(sources, kind, lead, args.page_size)) as batches:
            if kind == "registry_writes":
                table = registry_writes(batches)
            elif kind == "stacks":
                table = stack_counts(_with_system_modules(sources, batches, lead),
                                     args.user_frames)
            else:
                summary = Summary(kind)
                for batch in batches:
                    summary.add(batch)
                table = summary.result()
        if kind == "processes":
            tables: Dict[Optional[str], List[Dict[str, Any]]] = {
                name: common.read_processes(capture) for name, capture, _ in sources}
            table = with_children(table, tables if lead else tables[sources[0][0]])
    finally:
        common.close_sources(sources)
    rows = table.num_rows
    top = args.top if args.top is not None else 0 if kind in LISTINGS else DEFAULT_TOP
    if kind == "stacks":
        table = pa.concat_tables([table.filter(pc.equal(table["kind"], k)).slice(0, top or None)
                                  for k in ("module", "frame")])
    else:
        table = table.slice(0, top or None)
    if args.format == "json":
        print_json(table.to_pylist())
    elif args.format == "csv":
        print_csv([table.column_names] + [[_cell(v) for v in r.values()]
                                          for r in table.to_pylist()])
    else:
        title = "%s: %d %s, from %d event%s" % (
            TITLES.get(kind, kind.capitalize()), rows, ROWS_NAMED[kind], events,
            "" if events == 1 else "s")
        if table.num_rows < rows:
            title += (" (the %d first shown)" if kind in LISTINGS
                      else " (the %d most active shown)") % table.num_rows
        cells = [[_cell(v) for v in r.values()] for r in table.to_pylist()]
        print_lines([title, ""] + aligned([table.column_names] + cells))
    common.note_left_out(left_out)


def _with_system_modules(sources: Sequence[Source], batches: Iterator[pa.RecordBatch],
                         lead: List[str]) -> Iterator[Tuple[pa.RecordBatch, List[str]]]:
    """Each batch with the module names (file names) of its capture's System
    process."""
    from ..views import SYSTEM_PID

    names: Dict[str, List[str]] = {}
    for name, capture, _ in sources:
        names[name] = [ntpath.basename(m["path"]) for p in common.read_processes(capture)
                       if p["pid"] == SYSTEM_PID
                       for m in capture.core.process_modules(p["process_index"])]
    for batch in batches:
        source: str = (str(batch.column(CAPTURE)[0].as_py()) if lead and batch.num_rows
                       else sources[-1][0])
        yield batch, names[source]


def pages(sources: Sequence[Source], kind: str, lead: List[str],
          page_size: int) -> Generator[pa.RecordBatch, None, None]:
    """The summary's columns of the selected events, page by page. The
    detail, the costliest column to render, is read only for the operations
    whose detail the summary uses, and is null for the others."""
    columns = lead + COLUMNS[kind]
    if kind not in DETAIL_OPERATIONS:
        yield from common.source_pages(sources, columns, page_size)
        return
    base = [c for c in COLUMNS[kind] if c != "detail"]
    wanted = pa.array(DETAIL_OPERATIONS[kind])
    with common.read_faults():
        for name, capture, events in sources:
            for page in events.iter_indices(page_size):
                batch = _read(capture, page, base)
                mask = pc.is_in(plain(batch.column("operation")), wanted)
                chosen = page[mask.to_numpy(zero_copy_only=False)]
                details = pa.nulls(len(page), pa.string())
                if len(chosen):
                    details = pc.replace_with_mask(details, mask, _read(
                        capture, chosen, ["detail"]).column("detail"))
                batch = pa.RecordBatch.from_arrays(
                    [batch.column(c) for c in base] + [details],
                    names=base + ["detail"])
                yield common.with_capture(batch, name, columns)


def _read(capture: "Capture", indices: "npt.NDArray[np.int64]",
          columns: List[str]) -> pa.RecordBatch:
    """The native reader's columns of the events at `indices`, as one batch."""
    return capture.read(indices, columns, typed=False).combine_chunks().to_batches()[0]


def _cell(value: Any) -> str:
    if isinstance(value, list):
        return "; ".join(str(v) for v in value)
    if isinstance(value, float):
        return "%.7f" % value
    return "" if value is None else str(value)
