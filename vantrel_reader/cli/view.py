"""view CAPTURE: browse the capture in a web browser."""

import argparse

from . import common

HELP = "Browse the capture in a web browser (needs the [viewer] extra)."


def add_arguments(p: argparse.ArgumentParser) -> None:
    common.add_capture(p)
    p.add_argument("--port", type=common.count(0), default=0, metavar="N",
                   help="serve on 127.0.0.1:N (default: a free port)")
    p.add_argument("--no-browser", action="store_true",
                   help="only print the address to open")
    common.add_tz(p)


def run(args: argparse.Namespace) -> None:
    try:
        from ..viewer.server import run as serve
    except ImportError as e:
        raise common.CliError("the viewer needs Starlette and uvicorn (pip install "
                              "'vantrel-reader-core[viewer]'): %s" % e) from None
    try:
        serve(args.capture, args.port, not args.no_browser, args.tz, args.salvage)
    except ValueError as e:
        raise common.CliError(str(e)) from None
