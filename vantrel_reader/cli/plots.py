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


def plot_counts(sections: Sequence[Section], path: str, by_time: bool,
                bucket: "Bucket") -> None:
    """sections: (keys, rows of ({key: text}, count), distinct), as the stats
    command shows them. Counts by time are drawn as bars over time (one
    series per capture); other counts as horizontal bars, one chart per
    section."""
    import datetime

    plt = _pyplot()
    if by_time:
        fig, ax = plt.subplots(figsize=(11, 4.5))
        series: Dict[Optional[str], List[Tuple[Any, int]]] = {}

        for key_texts, n in sections[0][1]:
            series.setdefault(key_texts.get(CAPTURE), []).append(
                (datetime.datetime.fromisoformat(key_texts["time"]), n))
        seconds = bucket[0] * {"millisecond": 0.001, "second": 1, "minute": 60,
                               "hour": 3600}[bucket[1]]
        for capture, points in series.items():
            ax.bar([t for t, _ in points], [n for _, n in points],
                   width=datetime.timedelta(seconds=seconds), align="edge",
                   label=capture, alpha=0.7 if len(series) > 1 else 1.0)
        ax.set_ylabel("events per %g s" % seconds)
        ax.set_title("Events over time")
        if len(series) > 1:
            ax.legend()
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
