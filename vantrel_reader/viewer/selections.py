"""The viewer's selections: which events a filter and a time range select.

A selection is scanned once and kept (the last few, since the page asks for
rows, a histogram and positions of the same selection). The page asks for a
new selection first (`newest=True`): its scan cancels those still running
for others, since the page has moved on and an older scan would only hold
the machine. A late request for an older selection scans it again if needed
without cancelling anything.
"""

import threading
from collections import OrderedDict
from typing import Optional, Set, Tuple

import numpy as np
import numpy.typing as npt

from ..capture import Capture

# A selection's key: (filter, from, to, profiling, process, descendants).
Key = Tuple[str, str, str, bool, str, bool]

CANCELLED = "filter cancelled"


class Superseded(Exception):
    """The selection's scan was cancelled by a newer one."""


class Selection:
    """The events selected: `count`, and `indices` (ascending event indices),
    None when every event is selected (position and event index are then the
    same)."""

    def __init__(self, count: int, indices: Optional[npt.NDArray[np.int64]] = None) -> None:
        self.count = count
        self.indices = indices

    def event_indices(self, start: int, stop: int) -> npt.NDArray[np.int64]:
        """The event indices at positions start .. stop-1 of the selection."""
        if self.indices is None:
            return np.arange(start, stop, dtype=np.int64)
        return self.indices[start:stop]

    def position(self, event_index: int) -> Optional[int]:
        """The position of an event in the selection, or None."""
        if self.indices is None:
            return event_index if 0 <= event_index < self.count else None
        at = int(np.searchsorted(self.indices, event_index))
        return at if at < self.count and self.indices[at] == event_index else None


class _Pending:
    def __init__(self) -> None:
        self.done = threading.Event()
        self.result: Optional[Selection] = None
        self.error: Optional[Exception] = None

    def wait(self) -> Optional[Selection]:
        self.done.wait()
        if self.error is not None:
            raise self.error
        return self.result


class Selections:
    """Selections of one capture by key (filter, from, to, profiling), the
    last `keep` of them kept."""

    def __init__(self, capture: Capture, keep: int = 3) -> None:
        self.capture = capture
        self.keep = keep
        self._lock = threading.Lock()
        self._entries: "OrderedDict[Key, _Pending]" = OrderedDict()
        self._scanning: Set[Key] = set()

    def get(self, filter_text: str, time_from: str, time_to: str, profiling: bool,
            newest: bool = False, process: str = "", descendants: bool = False) -> Selection:
        """The Selection; the API's filter errors (ValueError, with `.column`
        for readable filters) as raised; Superseded when a newer selection
        cancelled this one's scan. `newest`: cancel the scans of others.
        `process`: only the events of these processes ("PID|NAME[,...]", as
        Capture.events takes it; empty for every process), with
        `descendants` those of the processes they started."""
        key: Key = (filter_text, time_from, time_to, profiling, process, descendants)
        with self._lock:
            entry = self._entries.get(key)
            owner = entry is None
            if entry is None:
                entry = self._entries[key] = _Pending()
                while len(self._entries) > self.keep:
                    self._entries.popitem(last=False)
                if newest and self._scanning:
                    # Scans that began before this call end; this one's does not.
                    self.capture.core.cancel()
                self._scanning.add(key)
            else:
                self._entries.move_to_end(key)
        if owner:
            try:
                entry.result = self._select(*key)
            except RuntimeError as e:
                entry.error = Superseded() if str(e).startswith(CANCELLED) else e
            except Exception as e:
                entry.error = e
            finally:
                with self._lock:
                    self._scanning.discard(key)
                    if entry.error is not None and self._entries.get(key) is entry:
                        del self._entries[key]  # asked again, it is scanned again
                entry.done.set()
        result = entry.wait()
        assert result is not None  # a scan without error has its selection
        return result

    def _select(self, filter_text: str, time_from: str, time_to: str,
                profiling: bool, process: str, descendants: bool) -> Selection:

        events = self.capture.events(filter_text or None, ["event_index"],
                                     from_=time_from or None, to=time_to or None,
                                     profiling=profiling, process=process or None,
                                     descendants=descendants)
        if events.filter_tree is None:
            return Selection(self.capture.event_count)
        indices = events.indices()
        return Selection(len(indices), indices)
