"""Python binding of the PML capture reader.

Provides PML file reading, filtering, and formatted event output.
"""

import typing

import numpy
import numpy.typing

import pyarrow
import typing_extensions

class _pybind11_type(type):
    """The metaclass pybind11 gives the classes it binds."""

class VantrelReaderCore(metaclass=_pybind11_type):
    def __init__(self, file_path: str) -> None: ...
    @staticmethod
    def salvage(file_path: str) -> VantrelReaderCore:
        """Opens what a capture cut short still holds: its events up to the first record that does not fit, and the tables where they are whole."""
    def close(self) -> None: ...
    def __enter__(self) -> VantrelReaderCore: ...
    def __exit__(self, *args: typing.Any) -> bool: ...
    def system_details(self) -> dict[str, str]: ...
    def processes(self, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex) -> list[dict[str, typing.Any]]: ...
    def process_modules(self, process_index: typing.SupportsInt | typing.SupportsIndex) -> list[dict[str, typing.Any]]: ...
    @property
    def event_count(self) -> int: ...
    @property
    def invalid_event_count(self) -> int:
        """Events whose offset entry is invalid: no filter selects them, and a batch that names one fails."""
    @property
    def looks_cut_short(self) -> bool: ...
    def cancel(self) -> None: ...
    def filter_events(
        self,
        filter_tree: typing.Any,
        tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex,
        num_threads: typing.SupportsInt | typing.SupportsIndex = 0,
    ) -> list[int]: ...
    def filter_events_array(
        self,
        filter_tree: typing.Any,
        tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex,
        num_threads: typing.SupportsInt | typing.SupportsIndex = 0,
    ) -> numpy.typing.NDArray[numpy.int64]: ...
    def count_events(
        self,
        filter_tree: typing.Any,
        tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex,
        num_threads: typing.SupportsInt | typing.SupportsIndex = 0,
    ) -> int: ...
    def count_by(
        self,
        field: str,
        filter_tree: typing.Any,
        tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex,
        num_threads: typing.SupportsInt | typing.SupportsIndex = 0,
    ) -> dict[str | int, int]:
        """The events the filter matches (every event for None), counted by the value the field's column shows: {value: count}, in the order of each value's first event. Fields: event_class, operation, result, process_name, pid, category, path (paths without regard to ASCII case, as the first event shows them)."""
    def read_events_batch(
        self,
        indices: list[int] | typing_extensions.Buffer,
        select_fields: list[str],
        tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex,
    ) -> list[dict[str, typing.Any]]: ...
    def read_events_arrow(
        self,
        indices: list[int] | typing_extensions.Buffer,
        select_fields: list[str],
        tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex,
        typed: bool = True,
    ) -> pyarrow.RecordBatch:
        """The events at indices (a list or a buffer of int64) as a pyarrow.RecordBatch of event_index and the columns select_fields names. typed=True: timestamp is timestamp[ns] in the fixed zone tz_offset_seconds east of UTC (UTC for 0 or an offset that is not in whole minutes), null for a time at or before 1970 or past 2262; duration float64 seconds, null while pending; virtualized a bool, null when not applicable; the process columns of an event whose process the table lacks are null (process_index is kept); NAME_text names the display text of timestamp, duration or virtualized as read_events_batch gives it. typed=False: every column holds read_events_batch's values (texts for times, durations and virtualized)."""

def fields() -> list[dict[str, typing.Any]]: ...
def convert_value(
    field: str,
    text: str,
    tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex,
    first_event_ticks: typing.SupportsInt | typing.SupportsIndex | None = None,
    operator: str = "==",
) -> int | bool | str:
    """The value a filter leaf [field, operator, text] compares with, read as filter_events reads it: an int for numbers, event classes and logon ids, times (FILETIME: 100 ns ticks since 1601-01-01 UTC; written times are in the zone tz_offset_seconds east of UTC unless they name one) and durations (100 ns ticks); a bool for booleans; the text itself where the leaf compares texts. first_event_ticks is the first event's FILETIME, which HH:MM and +N[unit] times count from (None: the capture has none). ValueError names what is wrong: the field (a message starting 'Unknown field' or 'Field '), the operator ('Unknown operator' or 'Operator ') or the value."""
