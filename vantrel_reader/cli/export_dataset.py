"""export-dataset OUT_DIR CAPTURES...: captures as one Parquet dataset
partitioned by capture."""

import argparse
import sys
from typing import Any, Callable, List

from . import common
from .output import load_columns
from .reports import print_lines

HELP = ("Captures as one Parquet dataset partitioned by capture "
        "(OUT_DIR/capture=NAME/part-N.parquet).")
DESCRIPTION = ("Writes the selected events of each capture into OUT_DIR/capture=NAME/ (NAME: "
               "the file name without .pml), typed as the Parquet export; a capture already "
               "there is left as it is.")
EPILOG = common.FILTER_HELP
# The events command's columns with the event class, thread and duration,
# which an analysis of many captures groups and sums by.
DEFAULT_COLUMNS = ["event_index", "timestamp", "event_class", "process_name", "pid", "tid",
                   "operation", "path", "result", "duration", "detail"]


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("out_dir", metavar="OUT_DIR", help="the dataset's directory")
    p.add_argument("captures", metavar="CAPTURES", nargs="+",
                   help="capture files, globs or directories of .pml files")
    p.add_argument("--filter", "-f", action=common.Once, metavar="FILTER", help="select events")
    p.add_argument("--columns", "-c", default=",".join(DEFAULT_COLUMNS), metavar="LIST",
                   help="as for events; event_index is always written (default: "
                        "%(default)s)")
    common.add_tz(p)
    p.add_argument("--overwrite", action="store_true", help="write captures already there again")
    p.add_argument("--skip-damaged", action="store_true",
                   help="report a capture that cannot be read and go on with the others")
    p.add_argument("--no-progress", dest="progress", action="store_false",
                   help="never show the progress (shown by default when standard error is a "
                        "terminal)")


def with_progress(jobs: List[Callable[[], Any]]) -> List[Any]:
    """Runs the jobs (one per capture) one after another, the captures done
    so far on one line of standard error."""
    results = []
    total = len(jobs)

    def draw(done: int) -> None:
        sys.stderr.write("\rExporting: %d/%d capture%s" % (done, total, "" if total == 1 else "s"))
        sys.stderr.flush()

    draw(0)
    try:
        for job in jobs:
            results.append(job())
            draw(len(results))
    finally:
        sys.stderr.write("\n")
    return results


def run(args: argparse.Namespace) -> None:
    common.load_core()
    load_columns()
    from ..errors import CaptureError
    from ..datasets import export_dataset

    try:
        result = export_dataset(args.out_dir, args.captures, filter=args.filter,
                                columns=args.columns, tz=args.tz, overwrite=args.overwrite,
                                on_error="skip" if args.skip_damaged else "raise",
                                profiling=True,  # every event, as the events command
                                run=with_progress if args.progress and sys.stderr.isatty()
                                else None)
    except (ValueError, CaptureError) as e:
        raise common.CliError(str(e)) from None
    except OSError as e:
        raise common.CliError("cannot write the dataset: %s" % e) from None
    print_lines(["written  %s  %d events" % (name, rows) for name, rows in result.written]
                + ["present  %s" % name for name in result.present]
                + ["skipped  %s" % message for _, message in result.skipped])
