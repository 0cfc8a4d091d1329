"""Values of readable filters and time options, checked and converted before
they reach the native reader.

The native reader reads a number up to the first character it cannot use
("4x" is 4, "1ms" is 1 second), so every value is checked here by its field's
kind and passed on in the one form the reader reads exactly:

  integers       decimal or 0x hexadecimal             -> decimal text
  durations      a number with an optional unit        -> seconds as text
                 (ns, us, ms, s, min; seconds without)
  times          YYYY-MM-DD HH:MM[:SS[.fffffff]] with a blank or T and an
                 optional Z or +-HH:MM; HH:MM[:SS[.f]] alone, on the day of
                 the first event; +N[unit] after the first event
                                                       -> YYYY-MM-DDTHH:MM:SS.f
                                                          in the run's zone
  booleans       true, false, 1, 0                     -> "true" / "false"
  event classes  a class name or its number
  logon ids      HIGH:LOW in hexadecimal, or a whole number
  texts          as they are

Times and durations are counted in 100-nanosecond ticks, exactly.
"""

import datetime
import re
from fractions import Fraction
from typing import Callable, Dict, Optional

from .errors import FieldError
from .fields import canonical_name, kind_of, names

TICKS_PER_SECOND = 10 ** 7
_EPOCH = datetime.datetime(1601, 1, 1)
_LAST_TICK = (datetime.datetime(9999, 12, 31, 23, 59, 59) - _EPOCH) // datetime.timedelta(
    seconds=1) * TICKS_PER_SECOND + TICKS_PER_SECOND - 1

# Ticks per unit of a duration or a time offset.
UNITS = {"ns": Fraction(1, 100), "us": Fraction(10), "\u00b5s": Fraction(10),
         "ms": Fraction(10 ** 4), "s": Fraction(TICKS_PER_SECOND),
         "min": Fraction(60 * TICKS_PER_SECOND)}
EVENT_CLASSES = ("Unknown", "Process", "Registry", "File System", "Profiling", "Network")

_NUMBER = r"(\d+(?:\.\d*)?|\.\d+)"
_DURATION = re.compile(_NUMBER + r"\s*([a-z\u00b5]*)", re.IGNORECASE)
_OFFSET = re.compile(r"\+\s*" + _NUMBER + r"\s*([a-z\u00b5]*)", re.IGNORECASE)
_CLOCK = r"(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?"
_DATE_TIME = re.compile(r"(\d{4})-(\d{2})-(\d{2})(?:[Tt]|\s+)" + _CLOCK
                        + r"\s*(?:([Zz])|([+-])(\d{2}):(\d{2}))?")
_TIME_OF_DAY = re.compile(_CLOCK)
_INTEGER = re.compile(r"[+-]?\d+|0[xX][0-9a-fA-F]+")
_LOGON_ID = re.compile(r"[0-9a-fA-F]{1,8}:[0-9a-fA-F]{1,8}")
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1

TIME_FORMS = ("YYYY-MM-DD HH:MM[:SS[.fffffff]] (a blank or T between; optionally Z or "
              "+-HH:MM), HH:MM[:SS] on the first event's day, or +N[unit] after the "
              "first event (e.g. +30s, +2min)")


class TimeContext:
    """What times are read against: the run's zone (seconds east of UTC) and,
    read once when a form needs it, the first event's time in that zone."""

    def __init__(self, tz: int,
                 first_event_time: Optional[Callable[[], Optional[str]]] = None) -> None:
        self.tz = tz
        self._first_event_time = first_event_time  # a function giving the display text
        self._first: Optional[int] = None

    def first_ticks(self) -> int:
        """The first event's time in local ticks since 1601."""
        if self._first is None:
            text = self._first_event_time() if self._first_event_time else None
            if not text:
                raise ValueError("the capture has no events to count a time from")
            m = _DATE_TIME.fullmatch(text)
            if m is None:
                raise ValueError("the first event's time '%s' cannot be read" % text)
            self._first = _local_ticks(m)
        return self._first


def _ticks(number: str, unit: str, what: str) -> int:
    """Whole ticks of NUMBER UNIT; ValueError for an unknown unit or a part of a tick."""
    scale = UNITS.get(unit.lower()) if unit else UNITS["s"]
    if scale is None:
        raise ValueError("unknown unit '%s' in %s (units: %s)" % (unit, what, ", ".join(
            u for u in UNITS if u != "\u00b5s")))
    ticks = Fraction(number) * scale
    if ticks.denominator != 1:
        raise ValueError("%s is not a whole number of 100 ns steps" % what)
    return int(ticks)


def duration_seconds(text: str) -> str:
    """A duration as seconds text that the native reader turns into the same ticks."""
    m = _DURATION.fullmatch(text.strip())
    if not m:
        raise ValueError("'%s' is not a duration: expected a number of seconds or a number "
                         "with a unit (ns, us, ms, s, min), e.g. 1.5ms" % text)
    return _seconds_text(_ticks(m.group(1), m.group(2), "'%s'" % text))


def _seconds_text(ticks: int) -> str:
    # The reader multiplies the decimal seconds by 10^7 in floating point and
    # truncates; half a tick more gives exactly `ticks` whatever the rounding.
    return "%d.%07d5" % divmod(ticks, TICKS_PER_SECOND)


def _local_ticks(m: "re.Match[str]") -> int:
    """Ticks since 1601 of a date-and-time match, as written (no zone applied)."""
    year, month, day, hour, minute = (int(m.group(i)) for i in range(1, 6))
    second = int(m.group(6) or 0)
    try:
        moment = datetime.datetime(year, month, day, hour, minute, second)
    except ValueError:
        raise ValueError("'%s' is not a possible date and time" % m.group(0)) from None
    if moment < _EPOCH:
        raise ValueError("'%s' is before 1601, the first time a capture can hold"
                         % m.group(0))
    whole = (moment - _EPOCH) // datetime.timedelta(seconds=1)
    return whole * TICKS_PER_SECOND + int((m.group(7) or "").ljust(7, "0"))


def time_ticks(text: str, context: TimeContext) -> int:
    """A time in the run's zone as ticks since 1601."""
    value = text.strip()
    m = _DATE_TIME.fullmatch(value)
    if m:
        ticks = _local_ticks(m)
        if m.group(8) or m.group(9):
            east = 0
            if m.group(9):
                hours, minutes = int(m.group(10)), int(m.group(11))
                if hours > 23 or minutes > 59:
                    raise ValueError("'%s' has no possible zone offset" % text)
                east = (hours * 3600 + minutes * 60) * (-1 if m.group(9) == "-" else 1)
            ticks += (context.tz - east) * TICKS_PER_SECOND
    else:
        m = _TIME_OF_DAY.fullmatch(value)
        if m:
            hour, minute, second = int(m.group(1)), int(m.group(2)), int(m.group(3) or 0)
            if hour > 23 or minute > 59 or second > 59:
                raise ValueError("'%s' is not a possible time of day" % text)
            day = context.first_ticks() // (86400 * TICKS_PER_SECOND) * 86400
            ticks = ((day + hour * 3600 + minute * 60 + second) * TICKS_PER_SECOND
                     + int((m.group(4) or "").ljust(7, "0")))
        else:
            m = _OFFSET.fullmatch(value)
            if not m:
                raise ValueError("'%s' is not a time: expected %s" % (text, TIME_FORMS))
            ticks = context.first_ticks() + _ticks(m.group(1), m.group(2), "'%s'" % text)
    if not 0 <= ticks <= _LAST_TICK:
        raise ValueError("'%s' is outside the years 1601 to 9999" % text)
    return ticks


def time_text(ticks: int) -> str:
    """Local ticks since 1601 in the form the native reader reads exactly."""
    seconds, fraction = divmod(ticks, TICKS_PER_SECOND)
    m = _EPOCH + datetime.timedelta(seconds=seconds)
    # The fraction is read as a decimal and truncated to ticks: see _seconds_text.
    return "%04d-%02d-%02dT%02d:%02d:%02d.%07d5" % (m.year, m.month, m.day, m.hour, m.minute,
                                                     m.second, fraction)


def _integer(text: str) -> str:
    value = text.strip()
    if not _INTEGER.fullmatch(value):
        raise ValueError("'%s' is not a whole number" % text)
    number = int(value, 16) if value[1:2] in ("x", "X") else int(value)
    if not INT64_MIN <= number <= INT64_MAX:
        raise ValueError("'%s' is outside the signed 64-bit range" % text)
    return str(number)


def _boolean(text: str) -> str:
    value = text.strip().lower()
    if value in ("true", "1"):
        return "true"
    if value in ("false", "0"):
        return "false"
    raise ValueError("'%s' is not true or false (or 1 or 0)" % text)


def _event_class(text: str) -> str:
    value = " ".join(text.replace("_", " ").split()).lower()
    for name in EVENT_CLASSES:
        if value == name.lower():
            return name
    if _INTEGER.fullmatch(text.strip()):
        return _integer(text)
    raise ValueError("'%s' is not an event class (classes: %s)" % (text, ", ".join(
        EVENT_CLASSES)))


def _logon_id(text: str) -> str:
    value = text.strip()
    if _LOGON_ID.fullmatch(value):
        return value
    try:
        return _integer(value)
    except ValueError:
        raise ValueError("'%s' is not a logon id: expected HIGH:LOW in hexadecimal, e.g. "
                         "00000000:000003e7" % text) from None


# Fields whose values are read otherwise than their column kind says.
_FIELD_VALUES = {"timestamp": "time", "event_class": "event_class",
                 "authentication_id": "logon_id"}
_KIND_VALUES = {"int": "integer", "duration": "duration", "bool": "bool", "bool_na": "bool"}


def value_kind(field: str) -> str:
    """How a field's values are read: "time", "duration", "integer", "bool",
    "event_class", "logon_id" or "text". FieldError for an unknown field;
    fields of detail members (detail.NAME) are texts."""
    name = canonical_name(field)
    if name is None:
        if field.strip().lower().startswith("detail."):
            return "text"
        raise FieldError("unknown field '%s' (fields: %s)" % (field, ", ".join(names())))
    return _FIELD_VALUES.get(name) or _KIND_VALUES.get(kind_of(name), "text")


def convert_value(field: str, text: str, context: TimeContext) -> str:
    """The leaf value for FIELD written as TEXT; ValueError saying what is wrong."""
    kind = value_kind(field)
    if kind == "text":
        return text
    if kind == "time":
        return time_text(time_ticks(text, context))
    if kind == "duration":
        return duration_seconds(text)
    converters: Dict[str, Callable[[str], str]] = {
        "integer": _integer, "bool": _boolean, "event_class": _event_class,
        "logon_id": _logon_id}
    return converters[kind](text)
