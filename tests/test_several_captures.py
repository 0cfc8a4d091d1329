"""Runs over several captures: --skip-damaged goes on past a capture that
cannot be read, and export-dataset shows its progress on a terminal."""

import json
import os
import pty
import subprocess
import sys

import pyarrow.parquet as pq
import pytest

from test_cli import cli_env, ok, run
from test_process_selection import build

EVENTS = 21  # the events of test_process_selection's capture: 1 + 2 + ... + 6


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """good.pml and other.pml, readable; bad.pml, not a capture; cut.pml, cut short."""
    d = tmp_path_factory.mktemp("several")
    build().write(str(d / "good.pml"))
    build().write(str(d / "other.pml"))
    (d / "bad.pml").write_bytes(b"not a capture")
    data = (d / "good.pml").read_bytes()
    (d / "cut.pml").write_bytes(data[:len(data) // 2])
    return d


def files(folder, *names):
    return [str(folder / n) for n in names]


@pytest.mark.parametrize("command, events_of", [
    (["stats"], lambda out: json.loads(out)["events"]),
    (["events", "-c", "event_index"], lambda out: len(out.splitlines())),
    (["summary", "processes", "--top", "0"],
     lambda out: sum(r["events"] for r in json.loads(out))),
])
def test_skip_damaged_goes_on_past_each_damaged_capture(folder, command, events_of):
    captures = files(folder, "good.pml", "bad.pml", "cut.pml", "other.pml")
    fmt = ["--format", "jsonl" if command[0] == "events" else "json"]
    result = run(*command, *captures, *fmt, "--skip-damaged")
    assert result.returncode == 0, result.stderr
    assert events_of(result.stdout) == 2 * EVENTS
    notes = [line for line in result.stderr.splitlines() if "skipped" in line]
    assert len(notes) == 2
    assert notes[0].startswith("vantrel-reader: note: skipped %s: " % captures[1])
    assert notes[1].startswith("vantrel-reader: note: skipped %s: " % captures[2])
    # Without the option the first damaged capture ends the run.
    failed = run(*command, *captures, *fmt)
    assert failed.returncode == 2 and captures[1] in failed.stderr
    assert "cut.pml" not in failed.stderr


def test_skip_damaged_with_nothing_readable_is_an_error(folder):
    result = run("stats", *files(folder, "bad.pml", "cut.pml"), "--skip-damaged")
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == "vantrel-reader: error: no capture could be read"


def test_skip_damaged_keeps_a_bad_filter_an_error(folder):
    result = run("stats", *files(folder, "good.pml", "other.pml"), "--skip-damaged",
                 "-f", "nosuchfield is 3")
    assert result.returncode == 2 and "bad filter" in result.stderr


def test_export_dataset_progress_on_a_terminal_and_default_columns(folder, tmp_path):
    out = tmp_path / "dataset"
    master, slave = pty.openpty()
    p = subprocess.Popen([sys.executable, "-m", "vantrel_reader", "export-dataset", str(out),
                          *files(folder, "good.pml", "bad.pml", "other.pml"), "--skip-damaged"],
                         stdout=subprocess.PIPE, stderr=slave, env=cli_env())
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert p.wait(timeout=120) == 0
    p.stdout.close()
    assert b"Exporting: 0/3 captures" in seen and b"Exporting: 3/3 captures" in seen
    schema = pq.read_schema(next((out / "capture=good").glob("*.parquet")))
    assert {"event_class", "tid", "duration"} <= set(schema.names)
    # Not on a terminal: no progress.
    again = run("export-dataset", str(tmp_path / "plain"), *files(folder, "good.pml"))
    assert again.returncode == 0 and "Exporting" not in again.stderr
    assert ok("export-dataset", str(tmp_path / "plain"), *files(folder, "good.pml")
              ).startswith("present  good")
