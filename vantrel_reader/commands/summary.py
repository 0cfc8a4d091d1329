"""summary files|registry|network|processes CAPTURE...: what the selected
events did, per path, registry key, endpoint pair or process (computed in
summaries.py)."""

import argparse
from typing import Any, Iterator, List, Sequence

import pyarrow as pa
import pyarrow.compute as pc

from .. import cli
from . import Source
from ..columns import plain
from ..fields import CAPTURE
from ..reports import aligned, print_csv, print_json, print_lines
from ..summaries import COLUMNS, DETAIL_OPERATIONS, EVENT_CLASS, KINDS, Summary, with_children

ROWS_NAMED = {"files": "paths", "registry": "keys", "network": "endpoint pairs",
              "processes": "processes"}


def run(args: argparse.Namespace) -> None:
    """Prints the summary args.kind of the selected events."""
    kind = args.kind.lower()
    if kind not in KINDS:
        raise cli.CliError("unknown summary '%s' (summaries: %s)" % (args.kind, ", ".join(KINDS)))
    cli.load_columns()
    event_class = EVENT_CLASS.get(kind)
    # Only the events the summary counts are read.
    only = ["event_class", "is", event_class] if event_class else None
    sources, left_out = cli.open_sources(args, only)
    lead = [CAPTURE] if len(sources) > 1 else []
    summary = Summary(kind)
    for batch in pages(sources, kind, lead, args.tz, args.page_size):
        summary.add(batch)
    table = summary.result()
    if kind == "processes":
        tables = {name: cli.read_processes(reader, args.tz) for name, reader, _ in sources}
        table = with_children(table, tables if lead else tables[sources[0][0]])
    for _, reader, _ in sources:
        reader.close()
    events = sum(len(indices) for _, _, indices in sources)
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
    cli.note_left_out(left_out)


def pages(sources: Sequence[Source], kind: str, lead: List[str], tz: int,
          page_size: int) -> Iterator[pa.RecordBatch]:
    """The summary's columns of the selected events, page by page. The
    detail, the costliest column to render, is read only for the operations
    whose detail the summary uses, and is null for the others."""
    if kind not in DETAIL_OPERATIONS:
        yield from cli.source_pages(sources, lead + COLUMNS[kind], tz, page_size)
        return
    import numpy

    columns = lead + COLUMNS[kind]
    base = [c for c in COLUMNS[kind] if c != "detail"]
    wanted = pa.array(DETAIL_OPERATIONS[kind])
    for name, reader, indices in sources:
        indices = numpy.asarray(indices, dtype=numpy.int64)
        for start in range(0, len(indices), page_size):
            page = indices[start:start + page_size]
            batch = cli.read_columns(reader, page, base, tz)
            mask = pc.is_in(plain(batch.column("operation")), wanted)
            chosen = page[mask.to_numpy(zero_copy_only=False)]
            details = pa.nulls(len(page), pa.string())
            if len(chosen):
                details = pc.replace_with_mask(details, mask, cli.read_columns(
                    reader, chosen, ["detail"], tz).column("detail"))
            batch = pa.RecordBatch.from_arrays(
                [batch.column(c) for c in base] + [details], names=base + ["detail"])
            yield cli.with_capture(batch, name, columns)


def _cell(value: Any) -> str:

    if isinstance(value, float):
        return "%.7f" % value
    return "" if value is None else str(value)
