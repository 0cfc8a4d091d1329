"""fields: the fields of filters and columns, as the native field table lists them."""

import argparse

from . import common
from .reports import aligned, print_csv, print_json, print_lines

HELP = "The fields of filters and columns: names, aliases, value types and operators."
DESCRIPTION = "The fields of filters and columns."
FIELD_COLUMNS = ("name", "type", "operators", "aliases", "description")


def add_arguments(p: argparse.ArgumentParser) -> None:
    common.add_format(p)


def run(args: argparse.Namespace) -> None:
    fields = common.load_core().fields()
    if args.format == "json":
        print_json(fields)
        return
    rows = [[f["name"], f["type"], " ".join(f["operators"]) or "-",
             ", ".join(f["aliases"]), f["description"]] for f in fields]
    if args.format == "csv":
        print_csv([list(FIELD_COLUMNS)] + rows)
    else:
        print_lines(aligned([list(FIELD_COLUMNS)] + rows))
