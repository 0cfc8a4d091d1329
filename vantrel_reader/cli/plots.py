"""Counts drawn as a chart into an image file, with matplotlib (the optional
extra [plot])."""

from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

from ..fields import CAPTURE

if TYPE_CHECKING:
    from ..summaries import Bucket

# One row of the stats report: ({key: its value as text}, count).
Row = Tuple[Dict[str, Any], int]
# One section of the stats report: its keys, its rows and its number of
# distinct values.
Section = Tuple[Sequence[str], Sequence[Row], int]


class PlotError(Exception):
    """A chart that cannot be drawn; the message is for the user."""


def _pyplot() -> Any:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise PlotError("--plot needs matplotlib: pip install 'vantrel-reader-core[plot]' "
                        "(or pip install matplotlib)") from None
    return plt


# Series drawn apart in a stacked chart; the rest are drawn as one.
MAX_SERIES = 10
OTHER_SERIES = "(other values)"


def _time_series(rows: Sequence[Row]) -> Dict[Optional[str], Dict[Any, int]]:
    """The counts by time per series: per capture, or per combination of the
    other keys' values (with the capture first) when there are any. Beyond
    MAX_SERIES - 1 series, the ones with the fewest events are drawn as one."""
    import datetime

    series: Dict[Optional[str], Dict[Any, int]] = {}
    for keys, n in rows:
        labels = [str(v) for k, v in keys.items() if k != "time"]
        if n == 0 and any(v is None for k, v in keys.items() if k not in ("time", CAPTURE)):
            continue  # an empty bucket
        label = " / ".join(labels) if labels else None
        at = datetime.datetime.fromisoformat(keys["time"])
        points = series.setdefault(label, {})
        points[at] = points.get(at, 0) + n
    if len(series) > MAX_SERIES:
        ranked = sorted(series, key=lambda name: -sum(series[name].values()))
        rest: Dict[Any, int] = {}
        for name in ranked[MAX_SERIES - 1:]:
            for at, n in series.pop(name).items():
                rest[at] = rest.get(at, 0) + n
        series[OTHER_SERIES] = rest
    return series


def plot_counts(sections: Sequence[Section], path: str, by_time: bool,
                bucket: "Bucket") -> None:
    """sections: (keys, rows of ({key: text}, count), distinct), as the stats
    command shows them. Counts by time are drawn as bars over time: one
    series per capture, or, with other keys beside the time, stacked bars,
    a part per combination of their values. Other counts as horizontal
    bars, one chart per section."""
    import datetime

    plt = _pyplot()
    if by_time:
        fig, ax = plt.subplots(figsize=(11, 4.5))
        seconds = bucket[0] * {"millisecond": 0.001, "second": 1, "minute": 60,
                               "hour": 3600}[bucket[1]]
        series = _time_series(sections[0][1])
        times = sorted({t for points in series.values() for t in points})
        stacked = any(k not in ("time", CAPTURE) for k in sections[0][1][0][0]) \
            if sections[0][1] else False
        bottom = [0] * len(times)
        for label, points in series.items():
            heights = [points.get(t, 0) for t in times]
            ax.bar(times, heights, width=datetime.timedelta(seconds=seconds), align="edge",
                   label=label, bottom=bottom if stacked else None,
                   alpha=0.7 if len(series) > 1 and not stacked else 1.0)
            if stacked:
                bottom = [b + h for b, h in zip(bottom, heights)]
        ax.set_ylabel("events per %g s" % seconds)
        others = [k for k in sections[0][0] if k not in ("time", CAPTURE)]
        ax.set_title("Events over time" + (" by " + ", ".join(others) if others else ""))
        if len(series) > 1:
            ax.legend(fontsize="small")
        fig.autofmt_xdate()
    else:
        fig, axes = plt.subplots(len(sections), 1, squeeze=False,
                                 figsize=(10, 1.5 + 0.3 * sum(len(r) for _, r, _ in sections)))
        for ax, (keys, rows, _) in zip(axes[:, 0], sections):
            labels = [" / ".join(str(v) for v in k.values()) for k, _ in rows]
            ax.barh(range(len(rows)), [n for _, n in rows])
            ax.set_yticks(range(len(rows)))
            ax.set_yticklabels(labels)
            ax.invert_yaxis()
            ax.set_title("Events by " + ", ".join(keys))
    fig.tight_layout()
    try:
        fig.savefig(path, dpi=100)
    except OSError as e:
        raise PlotError("cannot write '%s': %s" % (path, e.strerror or e)) from None
    finally:
        plt.close(fig)
