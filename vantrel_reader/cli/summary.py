"""summary files|registry|network|processes CAPTURE...: what the selected
events did, per path, registry key, endpoint pair or process (computed in
summaries.py)."""

import argparse
import contextlib
from typing import TYPE_CHECKING, Any, Dict, Generator, Iterator, List, Optional, Sequence

import pyarrow as pa
import pyarrow.compute as pc

from ..columns import plain
from ..fields import CAPTURE
from ..summaries import COLUMNS, DETAIL_OPERATIONS, EVENT_CLASS, KINDS, Summary, with_children
from . import common
from .common import Source
from .output import load_columns
from .reports import aligned, print_csv, print_json, print_lines

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from ..capture import Capture

ROWS_NAMED = {"files": "paths", "registry": "keys", "network": "endpoint pairs",
              "processes": "processes"}


HELP = ("Per file, registry key, network endpoint pair or process: what the selected "
        "events did.")
EPILOG = common.FILTER_HELP


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("kind", help="files, registry, network or processes")
    common.add_capture(p, several=True)
    common.add_filter(p)
    p.add_argument("--top", type=common.count(0), default=20, metavar="N",
                   help="show the N most active rows, 0 for all (default %(default)s)")
    common.add_tz(p)
    common.add_format(p)
    common.add_page_size(p)


def run(args: argparse.Namespace) -> None:
    """Prints the summary args.kind of the selected events."""
    kind = args.kind.lower()
    if kind not in KINDS:
        raise common.CliError("unknown summary '%s' (summaries: %s)" % (args.kind, ", ".join(KINDS)))
    load_columns()
    event_class = EVENT_CLASS.get(kind)
    # Only the events the summary counts are read.
    only = ["event_class", "is", event_class] if event_class else None
    lead = [CAPTURE] if len(args.captures) > 1 else []
    sources, left_out = common.open_sources(args, lead + COLUMNS[kind], only)
    events = sum(len(selection) for _, _, selection in sources)
    try:
        summary = Summary(kind)
        with contextlib.closing(pages(sources, kind, lead, args.page_size)) as batches:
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
    table = table.slice(0, args.top or None)
    if args.format == "json":
        print_json(table.to_pylist())
    elif args.format == "csv":
        print_csv([table.column_names] + [list(r.values()) for r in table.to_pylist()])
    else:
        title = "%s: %d %s, from %d event%s" % (kind.capitalize(), rows, ROWS_NAMED[kind],
                                                events, "" if events == 1 else "s")
        if table.num_rows < rows:
            title += " (the %d most active shown)" % table.num_rows
        cells = [[_cell(v) for v in r.values()] for r in table.to_pylist()]
        print_lines([title, ""] + aligned([table.column_names] + cells))
    common.note_left_out(left_out)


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

    if isinstance(value, float):
        return "%.7f" % value
    return "" if value is None else str(value)
