"""The vantrel-reader command: a look at a capture from the shell, and exports.

    vantrel-reader info CAPTURE [--format table|json|csv]
    vantrel-reader processes CAPTURE [--modules | --tree] [--format table|json|csv]
    vantrel-reader stack CAPTURE EVENT_INDEX [--format table|json|csv]
    vantrel-reader events CAPTURE... [--filter F]... [--from T] [--to T] [--columns C]
                                     [--limit N] [--tz TZ] [--profiling]
                                     [--format table|csv|jsonl|parquet] [--output FILE]
    vantrel-reader stats CAPTURE... [--filter F]... [--from T] [--to T] [--profiling]
                                    [--by KEY,...] [--bucket SIZE] [--top N] [--plot FILE.png]
                                    [--format table|json|csv]
    vantrel-reader summary files|registry|network|processes|stacks CAPTURE... [--filter F]...
                                    [--from T] [--to T] [--profiling] [--top N]
                                    [--changed] [--writes] [--by host] [--user-frames]
                                    [--format table|json|csv]
    vantrel-reader fields [--format table|json|csv]
    vantrel-reader export-dataset OUT_DIR CAPTURES... [--filter F] [--columns C] [--tz TZ]
                                  [--overwrite] [--skip-damaged]
    vantrel-reader view CAPTURE [--port N] [--no-browser] [--tz TZ]

CAPTURE... takes files, globs and directories of .pml files. main.py holds the
parser shell and the registry of commands, common.py what the commands share,
and each command is a module of its own.
"""

from .common import DEFAULT_PAGE_SIZE, CliError
from .main import build_parser, main
from .output import WRITERS

__all__ = ["CliError", "DEFAULT_PAGE_SIZE", "WRITERS", "build_parser", "main"]
