"""info CAPTURE: system details, event and process counts, first and last time stamp."""

import argparse

from . import common
from .output import load_columns
from .reports import print_pairs

HELP = "System details, event and process counts, first and last time stamp."


def add_arguments(p: argparse.ArgumentParser) -> None:
    common.add_capture(p)
    common.add_tz(p)
    common.add_format(p)


def run(args: argparse.Namespace) -> None:
    load_columns()
    with common.open_capture(args.capture, args.salvage, args.tz) as capture:
        try:
            with common.read_faults():
                info = capture.info
        except UnicodeError as e:
            raise common.CliError("cannot read the process table: %s" % e) from None
    if not info["Events"] and args.format != "json":
        info["First event"] = info["Last event"] = "-"
    print_pairs(list(info.items()), args.format)
