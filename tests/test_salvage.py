"""Captures cut short: the strict open refuses them and names salvage;
salvage reads the events whose records are whole, as the complete capture
shows them, and the process table where it survived."""

import os
import struct
import subprocess
import sys

import pytest

import _pml_core
from conftest import REAL_CAPTURE, ROOT, SAMPLE_CAPTURE

EVENT_COLUMNS = ["event_class", "operation", "duration", "timestamp", "result", "tid",
                 "process_index", "path", "category", "detail", "stacktrace"]
HINT = ("The file looks truncated (cut short while it was being written or copied); open it "
        "with salvage (--salvage) to read the events it still holds.")


def header_offsets(data):
    events, array, process, strings, icon = struct.unpack_from("<5Q", data, 576)
    return {"events": events, "array": array, "process": process, "strings": strings}


def record_ends(reader, data):
    """Where each event's record ends in the complete capture: header,
    stack, detail, and the extra area after the detail."""
    pointer = 8 if struct.unpack_from("<I", data, 8)[0] else 4
    ends = []
    for i in range(reader.event_count):
        off = struct.unpack_from("<I", data, header_offsets(data)["array"] + 5 * i)[0]
        depth = struct.unpack_from("<H", data, off + 40)[0]
        details, extra = struct.unpack_from("<II", data, off + 44)
        end = off + 52 + depth * pointer + details
        if extra:
            end += 2 + struct.unpack_from("<H", data, end)[0]
        ends.append(end)
    return ends


CAPTURES = [SAMPLE_CAPTURE] + ([REAL_CAPTURE] if os.path.exists(REAL_CAPTURE) else [])


@pytest.mark.parametrize("capture", CAPTURES, ids=os.path.basename)
@pytest.mark.parametrize("cut", ["a third", "two thirds", "one byte short", "offsets array",
                                 "process table", "whole"])
def test_salvage_reads_the_events_that_fit(tmp_path, capture, cut):
    data = open(capture, "rb").read()
    whole = _pml_core.VantrelReaderCore(capture)
    tables = header_offsets(data)
    size = {"a third": len(data) // 3, "two thirds": 2 * len(data) // 3,
            "one byte short": tables["array"] - 1, "offsets array": tables["array"] + 7,
            "process table": tables["strings"] - 3, "whole": len(data)}[cut]
    path = tmp_path / "cut.pml"
    path.write_bytes(data[:size])

    if cut != "whole":
        with pytest.raises(RuntimeError) as refused:
            _pml_core.VantrelReaderCore(str(path))
        assert str(refused.value).endswith(HINT)

    r = _pml_core.VantrelReaderCore.salvage(str(path))
    fit = sum(1 for end in record_ends(whole, data) if end <= size)
    assert r.event_count == fit
    got = r.read_events_batch(list(range(fit)), EVENT_COLUMNS, 0)
    expected = whole.read_events_batch(list(range(fit)), EVENT_COLUMNS, 0)
    if size < tables["strings"]:
        # Network endpoints lose their host and port names with the tables.
        for row in got + expected:
            if row["event_class"] == "Network":
                del row["path"]
    assert got == expected
    if cut == "whole":
        assert r.processes(0) == whole.processes(0)
    elif size < tables["strings"]:
        # The process table is lost: rows keep their process index only.
        assert r.processes(0) == []
        assert {row["process_name"] for row in r.read_events_batch([0], ["process_name"], 0)} \
            == {""}
    assert r.filter_events(["event_index", ">=", 0], 0) == list(range(fit))


@pytest.mark.parametrize("damage", [
    lambda d: d[:936],                                  # a header alone
    lambda d: d[:936] + b"\x07" * 500,                  # no plausible record
])
def test_salvage_of_nothing_readable_has_no_events(tmp_path, damage):
    path = tmp_path / "bare.pml"
    path.write_bytes(damage(open(SAMPLE_CAPTURE, "rb").read()))
    r = _pml_core.VantrelReaderCore.salvage(str(path))
    assert (r.event_count, r.processes(0), r.filter_events(None, 0)) == (0, [], [])


def test_command_line_salvage(tmp_path):
    data = open(SAMPLE_CAPTURE, "rb").read()
    path = tmp_path / "cut.pml"
    path.write_bytes(data[:len(data) // 2])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.environ.get("PYTHONPATH", "")]))

    def run(*args):
        return subprocess.run([sys.executable, "-m", "vantrel_reader", *args], env=env,
                              capture_output=True, text=True, timeout=120)

    refused = run("info", str(path))
    assert refused.returncode == 2 and refused.stderr.count("\n") == 1
    assert "--salvage" in refused.stderr
    for command in ("info", "processes", "events", "stats"):
        p = run(command, str(path), "--salvage")
        assert p.returncode == 0, p.stderr


def copy_that_lost_its_end(tmp_path):
    import pml_writer as w

    c = w.Capture()
    c.add_process(1, pid=4, process_name="System")
    c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3)
    c.add_hostname(bytes([10, 0, 0, 1]) + bytes(12), "fileserver")
    c.add_port(445, True, "microsoft-ds")
    c.add_port(80, True, "http")
    path = tmp_path / "whole.pml"
    return path, c.write(str(path))


@pytest.mark.parametrize("where", ["whole", "both tables", "host count", "host address",
                                   "port count", "port entry", "last byte"])
def test_a_copy_that_lost_its_host_or_port_table_opens_with_a_note(tmp_path, where):
    from test_cli import run

    path, layout = copy_that_lost_its_end(tmp_path)
    data = path.read_bytes()
    size = {"whole": len(data), "both tables": layout.hosts_table,
            "host count": layout.hosts_table + 2, "host address": layout.hosts_table + 4 + 9,
            "port count": layout.ports_table + 3, "port entry": layout.ports_table + 4 + 5,
            "last byte": len(data) - 1}[where]
    cut = tmp_path / "cut.pml"
    cut.write_bytes(data[:size])
    with _pml_core.VantrelReaderCore(str(cut)) as reader:
        assert reader.looks_cut_short == (where != "whole")
        assert reader.event_count == 1
        assert [p["process_name"] for p in reader.processes(0)] == ["System"]
    p = run("processes", cut)
    assert p.returncode == 0 and "System" in p.stdout
    note = "vantrel-reader: note: %s looks cut short" % cut
    assert (note in p.stderr) == (where != "whole"), p.stderr
    # Salvage expects a cut: no note.
    assert run("processes", cut, "--salvage").stderr == ""


@pytest.mark.parametrize("capture", CAPTURES, ids=os.path.basename)
def test_whole_captures_do_not_look_cut_short(capture):
    with _pml_core.VantrelReaderCore(capture) as reader:
        assert not reader.looks_cut_short


LOST_TABLE_COLUMNS = ["process_index", "pid", "process_name", "user", "virtualized", "duration"]


@pytest.fixture
def lost_process_table(tmp_path):
    """A capture cut where its process table starts: two events of process 1
    (pid 4242, app.exe), whose process the salvaged copy no longer knows."""
    import pml_writer as w

    c = w.Capture()
    c.add_process(1, pid=4242, process_name="app.exe", user="u")
    c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3, duration=5)
    c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3, duration=7)
    whole = tmp_path / "whole.pml"
    layout = c.write(str(whole))
    path = tmp_path / "lost.pml"
    path.write_bytes(whole.read_bytes()[:layout.process_table])
    return path


def test_a_lost_process_table_shows_unknown_processes_as_null(tmp_path, lost_process_table):
    pq = pytest.importorskip("pyarrow.parquet")

    import vantrel_reader
    from test_cli import ok

    with _pml_core.VantrelReaderCore.salvage(str(lost_process_table)) as reader:
        assert reader.event_count == 2 and reader.processes(0) == []
        # The texts of read_events_batch stay as they were.
        assert [(r["pid"], r["process_name"]) for r in reader.read_events_batch(
            [0, 1], ["pid", "process_name"], 0)] == [(0, ""), (0, "")]
        batch = reader.read_events_arrow([0, 1], LOST_TABLE_COLUMNS[:-1], 0)
    batch.validate(full=True)
    unknown = {"process_index": [1, 1], "pid": [None] * 2, "process_name": [None] * 2,
               "user": [None] * 2, "virtualized": [None] * 2}
    assert batch.drop_columns(["event_index"]).to_pydict() == unknown

    with vantrel_reader.open(lost_process_table, salvage=True) as capture:
        table = capture.events(columns=LOST_TABLE_COLUMNS).to_arrow()
        frame = capture.events(columns=LOST_TABLE_COLUMNS).to_arrow().to_pandas()
    assert table.drop_columns(["duration"]).to_pydict() == unknown
    assert table.column("duration").to_pylist() == [5e-7, 7e-7]
    assert frame["pid"].isna().all() and frame["process_name"].isna().all()
    assert frame["process_index"].tolist() == [1, 1]

    # The command line: null in Parquet and JSON, an empty cell in tables and CSV.
    columns = ",".join(LOST_TABLE_COLUMNS)
    parquet = tmp_path / "lost.parquet"
    ok("events", lost_process_table, "--salvage", "-c", columns, "--format", "parquet",
       "-o", parquet)
    assert pq.read_table(parquet).drop_columns(["duration"]).to_pydict() == unknown
    lines = ok("events", lost_process_table, "--salvage", "-c", columns, "--format", "jsonl")
    assert lines.splitlines()[0] == ('{"process_index":1,"pid":null,"process_name":null,'
                                     '"user":null,"virtualized":null,"duration":0.0000005}')
    assert ok("events", lost_process_table, "--salvage", "-c", columns, "--format",
              "csv").splitlines()[1] == "1,,,,,5e-7"
    table_lines = ok("events", lost_process_table, "--salvage", "-c", columns,
                     "--format", "table").splitlines()
    assert table_lines[1].split() == ["1", "0.0000005"]
