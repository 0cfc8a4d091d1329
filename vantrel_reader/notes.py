"""Warnings of the Python API shown as the command line's notes: one line on
standard error each, "vantrel-reader: note: ...", the run going on."""

import contextlib
import sys
import warnings
from typing import Iterator

from .events import DetailMemberWarning

PROG = "vantrel-reader"


@contextlib.contextmanager
def warnings_as_notes() -> Iterator[None]:
    """The DetailMemberWarnings raised in the block, written as notes."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", DetailMemberWarning)
        yield
    for warning in caught:
        if issubclass(warning.category, DetailMemberWarning):
            sys.stdout.flush()
            sys.stderr.write("%s: note: %s\n" % (PROG, warning.message))
        else:
            warnings.warn_explicit(warning.message, warning.category, warning.filename,
                                   warning.lineno)
