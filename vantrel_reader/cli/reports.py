"""The small reports (info, processes, stats, fields) as an aligned table,
JSON or CSV on standard output."""

import csv
import io
import json
import sys
from typing import Any, Iterable, List, Sequence, Tuple

from ..display import one_line

REPORT_FORMATS = ("table", "json", "csv")


def aligned(rows: Iterable[Iterable[Any]], indent: str = "") -> List[str]:
    """Lines of left-aligned columns; the last column is not padded. Cells
    are shown on one line (control characters escaped)."""
    cells = [[one_line(str(c)) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(cells[0]))]
    return [indent + "  ".join(c if i == len(r) - 1 else c.ljust(widths[i])
                               for i, c in enumerate(r)).rstrip()
            for r in cells]


def print_lines(lines: Iterable[str]) -> None:
    """Writes the lines to standard output, each ended by a line break."""
    sys.stdout.write("".join(line + "\n" for line in lines))


def print_json(value: Any) -> None:
    """Writes the value as indented JSON to standard output."""
    sys.stdout.write(json.dumps(value, ensure_ascii=False, indent=2) + "\n")


def print_csv(rows: Iterable[Iterable[Any]]) -> None:
    """Writes the rows as CSV to standard output."""
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    sys.stdout.write(out.getvalue())


def print_pairs(pairs: Sequence[Tuple[str, Any]], fmt: str) -> None:

    """Named values: "name: value" lines, one JSON object, or name,value rows."""
    if fmt == "json":
        print_json(dict(pairs))
    elif fmt == "csv":
        print_csv([("name", "value")] + [(k, v) for k, v in pairs])
    else:
        width = max(len(k) for k, _ in pairs) + 1
        print_lines(["%-*s %s" % (width, k + ":", one_line(str(v))) for k, v in pairs])
