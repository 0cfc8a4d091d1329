"""Read Windows process-monitoring captures (PML version 9) from Python.

    import vantrel_reader

    with vantrel_reader.open("capture.pml", tz="Europe/Berlin") as capture:
        events = capture.events("process_name regex svchost and operation is RegSetValue")
        frame = events.to_pandas()

`open` returns a `Capture`; `Capture.events` a lazy `Events` selection that
reads into pyarrow, pandas, Polars, Parquet or DuckDB. The command line is
`vantrel-reader` (or `python -m vantrel_reader --help`). Errors: errors.py;
each is a VantrelReaderError and the built-in error it was before.
"""

from typing import TYPE_CHECKING, Any

from ._version import __version__
from .errors import (CaptureError, DamagedCaptureError, FieldError, FilterError,
                     FilterSyntaxError, FilterValueError, OperatorError, TimeOptionError,
                     VantrelReaderError)

if TYPE_CHECKING:
    from .capture import Capture, open
    from .events import Events

__all__ = ["__version__", "open", "Capture", "Events", "VantrelReaderError", "FilterError",
           "FilterSyntaxError", "FilterValueError", "FieldError", "OperatorError", "TimeOptionError",
           "DamagedCaptureError", "CaptureError"]


def __getattr__(name: str) -> Any:
    # The API needs pyarrow and the native module; the command line imports
    # this package too, and loads them only when it needs them.
    if name in ("open", "Capture"):
        from . import capture
        return getattr(capture, name)
    if name == "Events":
        from .events import Events
        return Events
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
