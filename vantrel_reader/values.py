"""Filter values as people read and write them: the forms a time may take,
for help texts, and times shown as text.

Values themselves are read by the native reader alone
(`_pml_core.convert_value`, the reading `filter_events` applies to a filter
tree), so that a filter tree, a readable filter, the from_/to options and
the viewer mean the same thing by the same text:

  integers       decimal with an optional sign, or 0x hexadecimal
  durations      a number with an optional unit (ns, us, µs, ms, s, min;
                 seconds without), in whole 100 ns steps
  times          YYYY-MM-DD HH:MM[:SS[.fffffff]] with a blank or T between
                 (or any one separator character, blanks around it) and an
                 optional Z or +-HH:MM; HH:MM[:SS[.f]] alone, on the day of
                 the first event; +N[unit] after the first event
  booleans       true, false, 1, 0
  event classes  a class name or its number
  logon ids      HIGH:LOW in hexadecimal, or a whole number
  texts          as they are
"""

import datetime

TICKS_PER_SECOND = 10 ** 7
# 100 ns ticks from 1601-01-01 to 1970-01-01: FILETIMEs count from 1601.
EPOCH_AS_FILETIME = 116444736000000000
UNIT_NAMES = ("ns", "us", "ms", "s", "min")
EVENT_CLASSES = ("Unknown", "Process", "Registry", "File System", "Profiling", "Network")

TIME_FORMS = ("YYYY-MM-DD HH:MM[:SS[.fffffff]] (a blank or T between; optionally Z or "
              "+-HH:MM), HH:MM[:SS] on the first event's day, or +N[unit] after the "
              "first event (e.g. +30s, +2min)")


def time_text(filetime: int, tz: int) -> str:
    """A FILETIME as the local time text the reader shows in the zone `tz`
    (seconds east of UTC), to the 100 ns tick: YYYY-MM-DDTHH:MM:SS.fffffff."""
    seconds, fraction = divmod(filetime - EPOCH_AS_FILETIME + tz * TICKS_PER_SECOND,
                               TICKS_PER_SECOND)
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + ".%07d" % fraction
