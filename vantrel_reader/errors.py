"""The errors the package raises, in one place.

Every error of the package is a `VantrelReaderError`, and also the built-in
error that callers caught before it had a name of its own: bad filters and
times are ValueErrors, captures that cannot be read RuntimeErrors. Files
that cannot be opened raise the system's OSErrors as Python's open does.
"""

from typing import Tuple


class VantrelReaderError(Exception):
    """The base of every error the package raises."""


class FilterError(VantrelReaderError, ValueError):
    """A filter that cannot be used: it does not parse, or names an unknown
    field or a value its field cannot take."""


class FilterSyntaxError(FilterError):
    """A readable filter that does not parse; `column` counts from 1."""

    def __init__(self, message: str, column: int) -> None:
        super().__init__("syntax error at column %d: %s" % (column, message))
        self.column = column


class FilterValueError(FilterError):
    """A term of a readable filter that cannot be used (its field, operator
    or value); `column` counts from 1."""

    def __init__(self, message: str, column: int) -> None:
        super().__init__("at column %d: %s" % (column, message))
        self.column = column


class FieldError(FilterError):
    """A filter field that does not exist or does not filter."""

    at_field = True  # the parser points at the field, not at the value


class OperatorError(FilterError):
    """An operator that does not exist or that the field does not take."""

    at_operator = True  # the parser points at the operator, not at the value


class TimeOptionError(VantrelReaderError, ValueError):
    """A from_ or to time that cannot be read: `option` names it ("from_" or
    "to"), `reason` says what is wrong."""

    def __init__(self, option: str, reason: str) -> None:
        super().__init__("%s: %s" % (option, reason))
        self.option = option
        self.reason = reason


class DamagedCaptureError(VantrelReaderError, RuntimeError):
    """A file that is not a readable capture, or an event in it that cannot
    be read. `event_range`, when set, holds the (first, last) indices of the
    events that were being read."""

    event_range: Tuple[int, int]


class CaptureError(VantrelReaderError, RuntimeError):
    """A capture of several that cannot be read; the message starts with its path."""

    def __init__(self, path: str, reason: object) -> None:
        super().__init__("%s: %s" % (path, reason))
        self.path = path
        self.reason = str(reason)

    # Raised on a worker, unpickled where it is shown.
    def __reduce__(self) -> Tuple[type, Tuple[str, str]]:
        return CaptureError, (self.path, self.reason)


# What the native reader raises for a damaged capture or event (the
# RuntimeErrors as DamagedCaptureError once they pass the API).
READ_FAULTS = (RuntimeError, IndexError, UnicodeError)

__all__ = ["VantrelReaderError", "FilterError", "FilterSyntaxError", "FilterValueError",
           "FieldError", "OperatorError", "TimeOptionError", "DamagedCaptureError", "CaptureError", "READ_FAULTS"]
