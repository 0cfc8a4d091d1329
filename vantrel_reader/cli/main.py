"""The parser shell, the command registry and the entry point.

A command is a module of this package with HELP (one line), optionally
DESCRIPTION and EPILOG, add_arguments(parser) and run(args); a new command is
that module and one line in COMMANDS.

Bad input ends with one line on standard error and exit status 2, as does
running out of memory (most often a capture that asks for more than the
machine has); a failure of the machine (standard output that cannot be
written) with one line and exit status 1.
"""

from __future__ import annotations

import argparse
import importlib
import io
import os
import signal
import sys
import threading
from types import ModuleType
from typing import Any, NoReturn, Optional, Sequence, cast

from .. import __version__
from .common import PROG, CliError, capture_paths
from .output import OutputError, load_columns

EXIT_FAILURE = 1
EXIT_BAD_INPUT = 2

# The command's name and its module, in the order --help lists them.
COMMANDS = {
    "info": "info",
    "processes": "processes",
    "stack": "stack",
    "events": "events",
    "stats": "stats",
    "summary": "summary",
    "export-dataset": "export_dataset",
    "view": "view",
    "fields": "fields",
    "sigma": "sigma",
}


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line, like every other bad input."""

    def error(self, message: str) -> NoReturn:
        raise CliError("%s (see %s --help)" % (message, self.prog))


def command_module(name: str) -> ModuleType:
    return importlib.import_module("%s.%s" % (__package__, COMMANDS[name]))


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Read process-monitoring captures (PML version 9).")
    parser.add_argument("--version", action="version", version="%s %s" % (PROG, __version__))
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    for name in COMMANDS:
        try:
            module = command_module(name)
        except ImportError as e:
            # A library the command needs is missing: the other commands
            # still run, and this one says what is missing when it is run.
            p = sub.add_parser(name, help="(cannot be loaded: %s)" % e)
            p.add_argument("arguments", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
            p.set_defaults(unavailable="the %s command cannot be loaded: %s" % (name, e))
            continue
        p = sub.add_parser(name, help=module.HELP,
                           description=getattr(module, "DESCRIPTION", module.HELP),
                           epilog=getattr(module, "EPILOG", None),
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        module.add_arguments(p)
    return parser


def _quiet_stdout() -> None:
    """After standard output failed (a closed pipe, a full disk): send what is
    still buffered for it to nowhere, so that the interpreter's final flush
    adds no second message."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


class Terminated(KeyboardInterrupt):
    """SIGTERM arrived: the run ends as on Ctrl+C, so that the cleanup of an
    interrupted export (its temporary file, a dataset's _incomplete
    directory) runs as well."""


def _terminate(signum: int, frame: Any) -> None:
    raise Terminated()


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command; returns the exit status."""
    # Only where SIGTERM still ends the process unhandled: a program that
    # calls main() with a handler of its own keeps it.
    handle_term = (threading.current_thread() is threading.main_thread()
                   and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL)
    if handle_term:
        signal.signal(signal.SIGTERM, _terminate)
    try:
        return _main(argv)
    finally:
        if handle_term:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _main(argv: Optional[Sequence[str]]) -> int:
    # Text that no encoding can take (a lone surrogate from a bad UTF-16 name
    # in the capture) is printed as \uXXXX rather than ending the run.
    cast(io.TextIOWrapper, sys.stdout).reconfigure(errors="backslashreplace")
    args = None
    try:
        args = build_parser().parse_args(argv)
        if getattr(args, "unavailable", None):
            raise CliError(args.unavailable)
        if getattr(args, "captures", None):
            # Globs and directories stand for the captures they hold.
            load_columns()
            args.captures = capture_paths(args.captures)
        command_module(args.command).run(args)
        sys.stdout.flush()
        return 0
    except CliError as e:
        _error(str(e))
        return EXIT_BAD_INPUT
    except OutputError as e:
        _error(str(e))
        return EXIT_BAD_INPUT
    except BrokenPipeError:
        # The reader went away (e.g. "| head"): that ends the run, quietly.
        _quiet_stdout()
        return 0
    except Terminated:
        return 128 + signal.SIGTERM
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except MemoryError:
        # The same run may pass with fewer events read at a time.
        paged = getattr(args, "page_size", None) is not None
        _error("out of memory" + (" (a smaller --page-size needs less)" if paged else ""))
        return EXIT_BAD_INPUT
    except OSError as e:
        # Standard output failing for another reason than a closed pipe,
        # e.g. a full disk.
        _quiet_stdout()
        _error("cannot write the output: %s" % (e.strerror or e))
        return EXIT_FAILURE


def _error(message: str) -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        _quiet_stdout()
    sys.stderr.write("%s: error: %s\n" % (PROG, " ".join(message.splitlines())))
    sys.stderr.flush()
