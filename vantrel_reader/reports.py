"""The small reports (info, processes, stats, fields) as an aligned table,
JSON or CSV on standard output."""

import csv
import io
import json
import sys

from .display import one_line

REPORT_FORMATS = ("table", "json", "csv")


def aligned(rows, indent=""):
    """Lines of left-aligned columns; the last column is not padded. Cells
    are shown on one line (control characters escaped)."""
    rows = [[one_line(str(c)) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return [indent + "  ".join(c if i == len(r) - 1 else c.ljust(widths[i])
                               for i, c in enumerate(r)).rstrip()
            for r in rows]


def print_lines(lines):
    sys.stdout.write("".join(line + "\n" for line in lines))


def print_json(value):
    sys.stdout.write(json.dumps(value, ensure_ascii=False, indent=2) + "\n")


def print_csv(rows):
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    sys.stdout.write(out.getvalue())


def print_pairs(pairs, fmt):
    """Named values: "name: value" lines, one JSON object, or name,value rows."""
    if fmt == "json":
        print_json(dict(pairs))
    elif fmt == "csv":
        print_csv([("name", "value")] + [(k, v) for k, v in pairs])
    else:
        width = max(len(k) for k, _ in pairs) + 1
        print_lines(["%-*s %s" % (width, k + ":", one_line(str(v))) for k, v in pairs])
