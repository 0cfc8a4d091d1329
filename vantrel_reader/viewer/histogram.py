"""Event counts over time, cheap on captures of tens of millions of events.

Events lie in the capture in time order (nearly: a late event may be
recorded a little after a later one). The capture's clock is sampled once at
evenly spaced event indices; the time of any bucket edge then becomes an
event index by interpolation, and the events of a selection in a bucket are
those whose indices lie between the bucket's edges: two binary searches per
bucket over the selection's ascending indices, whatever its size.
"""

from typing import List

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc

from ..capture import Capture
from .selections import Selection

TICKS_PER_SECOND = 10 ** 7
NS_PER_TICK = 100
# Events whose time is read to sample the capture's clock.
CLOCK_SAMPLES = 1 << 12


class Clock:
    """Event index -> time (100 ns ticks after the first event), sampled."""

    def __init__(self, capture: Capture) -> None:
        count = capture.event_count
        self.count = count
        if count == 0:
            self.positions: npt.NDArray[np.float64] = np.zeros(0, np.float64)
            self.ticks: npt.NDArray[np.float64] = np.zeros(0, np.float64)
            return
        samples = min(count, CLOCK_SAMPLES)
        positions = np.unique(np.linspace(0, count - 1, samples).astype(np.int64))
        if capture.core.invalid_event_count:
            # Sampled among the events that can be read.
            readable = capture.events(None, ["event_index"], profiling=True).indices()
            if not len(readable):
                self.count = 0
                self.positions = self.ticks = np.zeros(0, np.float64)
                return
            positions = readable[np.unique(np.linspace(0, len(readable) - 1, samples)
                                           .astype(np.int64))]
        times = capture.read(positions, ["timestamp"]).column("timestamp").combine_chunks()
        ns = pc.cast(pc.cast(times, pa.timestamp("ns")), pa.int64())
        # Unreadable times (null) take the time before them; then the clock
        # never runs back, so that an edge's index is well defined.
        ns = pc.cumulative_max(pc.fill_null_forward(ns)).fill_null(0)
        ticks = pc.divide(pc.subtract(ns, ns[0]), NS_PER_TICK)
        self.positions = positions.astype(np.float64)
        self.ticks = ticks.to_numpy(zero_copy_only=False).astype(np.float64)

    @property
    def span(self) -> int:
        """Ticks from the first event to the last."""
        return int(self.ticks[-1]) if len(self.ticks) else 0

    def edges(self, buckets: int) -> npt.NDArray[np.int64]:
        """The event index where each of `buckets` equal time buckets starts,
        and the count past the last: buckets + 1 ascending indices."""
        span = max(self.span, 1)
        times = np.linspace(0, span, buckets + 1)
        edges = np.ceil(np.interp(times, self.ticks, self.positions)).astype(np.int64)
        edges[0], edges[-1] = 0, self.count
        return np.maximum.accumulate(edges)


def counts(clock: Clock, selection: Selection, buckets: int) -> List[int]:

    """Events of the selection in each time bucket (a list of ints)."""
    if clock.count == 0:
        return [0] * buckets
    edges = clock.edges(buckets)
    if selection.indices is not None:
        edges = np.searchsorted(selection.indices, edges)
    per_bucket: List[int] = np.diff(edges).tolist()
    return per_bucket
