"""Time zones of shown and filtered times, as seconds east of UTC.

A zone is given as a number of seconds, as "[+-]HH:MM" (without a sign,
east), as "local" (this machine's zone) or as an IANA zone name such as
"Europe/Berlin" (through zoneinfo). A capture is read in one fixed offset:
a named zone gives its offset at one moment, the capture's first event, so
that every time of the capture, shown or filtered, is in the same offset.
"""

from __future__ import annotations

import datetime
import re
import zoneinfo
from typing import Optional, Union

# The native reader takes offsets up to a day either side of UTC.
MAX_TZ_SECONDS = 86400
_CLOCK_OFFSET = re.compile(r"([+-]?)(\d{1,2}):(\d{2})")
_UTC_NAMES = ("utc", "z", "gmt")

TzSpec = Union[int, str]
"""What a zone may be given as: seconds east of UTC, or a text (see parse_tz)."""


def _checked(value: int) -> int:
    if abs(value) > MAX_TZ_SECONDS:
        raise ValueError("offset %d is more than a day away from UTC" % value)
    return value


def offset_text_seconds(text: str) -> Optional[int]:
    """Seconds east of UTC of a number of seconds or "[+-]HH:MM" text; None
    for any other text. ValueError for more than 59 minutes or a day."""
    m = _CLOCK_OFFSET.fullmatch(text)
    if m:
        if int(m.group(3)) > 59:
            raise ValueError("'%s' has more than 59 minutes" % text)
        seconds = int(m.group(2)) * 3600 + int(m.group(3)) * 60
        return _checked(-seconds if m.group(1) == "-" else seconds)
    try:
        value = int(text)
    except ValueError:
        return None
    return _checked(value)


def zone_offset(zone: datetime.tzinfo, at: datetime.datetime) -> int:
    """Seconds east of UTC of `zone` at the moment `at` (an aware time)."""
    offset = at.astimezone(zone).utcoffset()
    assert offset is not None  # an aware time always has one
    return int(offset.total_seconds())


def parse_tz(tz: TzSpec, at: Optional[datetime.datetime] = None) -> int:
    """Seconds east of UTC for a zone given as seconds, "[+-]HH:MM", "local"
    or an IANA zone name; "local" and names take their offset at the aware
    moment `at` (now when None). ValueError for anything else."""
    if isinstance(tz, bool) or not isinstance(tz, (int, str)):
        raise TypeError("tz must be seconds east of UTC (int) or a text, not %s"
                        % type(tz).__name__)
    if isinstance(tz, int):
        return _checked(tz)
    text = tz.strip()
    moment = at if at is not None else datetime.datetime.now(datetime.timezone.utc)
    if text.lower() == "local":
        local = moment.astimezone().tzinfo
        assert local is not None
        return zone_offset(local, moment)
    if text.lower() in _UTC_NAMES:
        return 0
    seconds = offset_text_seconds(text)
    if seconds is not None:
        return seconds
    try:
        zone = zoneinfo.ZoneInfo(text)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        raise ValueError("unknown time zone '%s': expected seconds east of UTC, [+-]HH:MM, "
                         "'local' or a zone name such as 'Europe/Berlin'" % tz) from None
    return _checked(zone_offset(zone, moment))


def zone_name(tz: TzSpec) -> Optional[str]:
    """The IANA name of a zone given by name ("Europe/Berlin"), else None
    (seconds, offsets, "UTC" and "local" have no name to keep)."""
    if not isinstance(tz, str):
        return None
    text = tz.strip()
    if text.lower() in ("local",) + tuple(_UTC_NAMES) or offset_text_seconds(text) is not None:
        return None
    try:
        zoneinfo.ZoneInfo(text)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        return None
    return text


def tz_label(seconds: int) -> str:
    """An offset as "UTC", "UTC+01:00" or "UTC-03:30:15"."""
    if seconds == 0:
        return "UTC"
    sign = "-" if seconds < 0 else "+"
    h, rest = divmod(abs(seconds), 3600)
    m, s = divmod(rest, 60)
    return "UTC%s%02d:%02d" % (sign, h, m) + (":%02d" % s if s else "")
