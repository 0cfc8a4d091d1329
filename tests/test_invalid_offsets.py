"""A capture whose offsets array holds an invalid entry: that event is left
out of every selection and counted in info; no command fails for it."""

import json

import pytest

import pml_writer as w
import vantrel_reader
from vantrel_reader.cli import main

GOOD_EVENTS = 1000


@pytest.fixture(scope="module")
def duplicated_last(tmp_path_factory):
    """1,000 good events, then an entry that repeats the one before it."""
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    for i in range(GOOD_EVENTS + 1):
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20,
                    timestamp=w.filetime(2024, 1, 17, 21, 20, 0) + i * 10_000_000)
    data, _ = c.build(offsets=lambda starts: starts[:-1] + [starts[-2]])
    path = tmp_path_factory.mktemp("invalid") / "dup.pml"
    path.write_bytes(bytes(data))
    return str(path)


def run_json(capsys, *args):
    assert main([*map(str, args), "--format", "json"]) == 0, capsys.readouterr().err
    return json.loads(capsys.readouterr().out)


def test_info_counts_the_invalid_event_and_times_the_readable_ones(duplicated_last, capsys):
    info = run_json(capsys, "info", duplicated_last)
    assert info["Events"] == GOOD_EVENTS + 1
    assert info["Events with an invalid offset"] == 1
    assert info["First event"].startswith("2024-01-17T21:20:00")
    assert info["Last event"].startswith("2024-01-17T21:36:39")  # event 999


@pytest.mark.parametrize("filters", [[], ["-f", "pid is 10"]])
def test_events_and_stats_leave_the_invalid_event_out(duplicated_last, tmp_path, capsys,
                                                      filters):
    out = tmp_path / "out.csv"
    assert main(["events", duplicated_last, "-c", "event_index", "-o", str(out),
                 "--no-progress", *filters]) == 0, capsys.readouterr().err
    assert out.read_text().split() == ["event_index"] + [str(i) for i in range(GOOD_EVENTS)]
    stats = run_json(capsys, "stats", duplicated_last, *filters)
    assert stats["events"] == GOOD_EVENTS


def test_api_selection_and_core_count(duplicated_last):
    with vantrel_reader.open(duplicated_last) as capture:
        assert capture.core.invalid_event_count == 1
        assert capture.core.count_events(None, 0) == GOOD_EVENTS
        assert list(capture.core.filter_events(None, 0)) == list(range(GOOD_EVENTS))
        events = capture.events(columns=["event_index"], profiling=True)
        assert len(events) == GOOD_EVENTS
        assert events.to_arrow().column("event_index").to_pylist() == list(range(GOOD_EVENTS))


def test_viewer_info_and_histogram(duplicated_last):
    pytest.importorskip("starlette")
    pytest.importorskip("httpx")
    from starlette.testclient import TestClient
    from vantrel_reader.viewer.app import create_app

    with vantrel_reader.open(duplicated_last) as capture, \
            TestClient(create_app(capture, "t", 8123), base_url="http://127.0.0.1:8123") as c:
        c.headers["X-Viewer-Token"] = "t"
        assert c.get("/api/info").status_code == 200
        histogram = c.get("/api/histogram", params={"buckets": 10})
        assert histogram.status_code == 200, histogram.text
        assert sum(histogram.json()["counts"]) == GOOD_EVENTS
