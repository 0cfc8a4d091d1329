"""The command line's reading of filter values and time options, its reports
in table, JSON and CSV, and its table escaping: run as a user runs it, on a
capture whose times and durations fall on exact 100-ns ticks."""

import datetime
import json
from collections import Counter

import pytest

import _pml_core
import pml_writer as w
from test_cli import ok, run

T0 = w.filetime(2024, 1, 17, 21, 20, 0)
# Event k is at T0 + 0.25 s + k * 0.5 s + k ticks: every time has seven
# significant fraction digits.
EVENT_COUNT = 20
DURATIONS = [0, 1, 4, 5, 2047, 2048, 2049, 9999, 10000, 10001, 600000000, 600000001,
             3, 17, 123456, 7, 20480, 999, 1000, 100000]


def event_ticks(k):
    return T0 + 2500000 + k * 5000000 + k


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    c = w.Capture()
    c.add_process(1, pid=800, process_name="svchost.exe",
                  command_line="C:\\Tools\\a\x01b\x9bc.exe \\\\server\\share")
    c.add_process(2, pid=1200, process_name="note\tpad.exe", is_64bit=False)
    for k in range(EVENT_COUNT):
        c.add_event(process_index=1 + k % 2, event_class=w.EC_REGISTRY, operation=k % 3,
                    timestamp=event_ticks(k), duration=DURATIONS[k],
                    detail=w.registry_path_detail(k % 3, "\\REGISTRY\\MACHINE\\K%d" % k))
    path = str(tmp_path_factory.mktemp("values") / "ticks.pml")
    c.write(path)
    return path


def selected(capture, *args):
    out = ok("events", capture, "--format", "jsonl", "--columns", "event_index", *args)
    return [json.loads(line)["event_index"] for line in out.splitlines()]


def local_time(k, tz, fmt="%Y-%m-%dT%H:%M:%S"):
    """Event k's time written in the zone tz (seconds east of UTC)."""
    ticks = event_ticks(k) - w.EPOCH_AS_FILETIME + tz * 10 ** 7
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=ticks // 10 ** 7)
    return moment.strftime(fmt) + ".%07d" % (ticks % 10 ** 7)


def time_forms(k, tz):
    """Event k's time in every accepted form, read in the zone tz."""
    first = event_ticks(0)
    after_first_us = (event_ticks(k) - first) / 10
    return [
        local_time(k, tz),
        local_time(k, tz, "%Y-%m-%d %H:%M:%S"),
        local_time(k, 0) + "Z",
        local_time(k, 5 * 3600 + 30 * 60, "%Y-%m-%d %H:%M:%S") + "+05:30",
        local_time(k, -8 * 3600) + "-08:00",
        local_time(k, tz, "%H:%M:%S"),
        "+%sus" % after_first_us,
        "+%.4fms" % (after_first_us / 1000),
    ]


@pytest.mark.parametrize("tz", [0, 3600, -19800])
@pytest.mark.parametrize("k", [7, 12])
def test_every_time_form_names_the_same_tick(capture, tz, k):
    """Each form, as the lower and the upper bound at once, keeps event k
    alone: a form one tick off keeps nothing."""
    forms = time_forms(k, tz)
    exact = " and ".join("(timestamp >= '%s' and timestamp <= '%s')" % (f, f) for f in forms)
    got = selected(capture, "--tz", str(tz), "-f", exact)
    if got != [k]:  # name the form that is off
        for f in forms:
            assert selected(capture, "--tz", str(tz), "-f", "timestamp >= '%s' and "
                            "timestamp <= '%s'" % (f, f)) == [k], f
    assert got == [k]


def test_time_forms_with_minutes_only_and_the_canonical_form_agree_with_the_module(capture):
    r = _pml_core.VantrelReaderCore(capture)
    try:
        expected = r.filter_events(["timestamp", "<=", "2024-01-17T21:20:05"], 0)
    finally:
        r.close()
    assert expected == list(range(10))
    assert selected(capture, "-f", "date <= '2024-01-17 22:20:05+01:00'") == expected
    assert selected(capture, "-f", "time >= 2024-01-17T21:21") == []
    assert selected(capture, "-f", "time <= 21:21") == list(range(EVENT_COUNT))


@pytest.mark.parametrize("command", ["events", "stats"])
def test_from_and_to_equal_the_time_filter(capture, command):
    args = ["--tz", "3600"]
    window = ["--from", local_time(3, 3600), "--to", "+%sms" % ((event_ticks(9) - event_ticks(0))
                                                                / 10 ** 4)]
    filtered = ["-f", "timestamp >= '%s' and timestamp <= '%s'" % (
        local_time(3, 3600), local_time(9, 3600))]
    if command == "events":
        assert selected(capture, *args, *window) == selected(capture, *args, *filtered) == \
            list(range(3, 10))
        assert selected(capture, *args, "--from", "+2s", "-f", "pid is 800") == \
            [k for k in range(4, EVENT_COUNT) if k % 2 == 0]
    else:
        out = ok("stats", capture, *args, *window)
        assert out == ok("stats", capture, *args, *filtered)
        assert out.startswith("Events: 7 of %d\n" % EVENT_COUNT)


@pytest.mark.parametrize("text, test", [
    ("duration >= 1ms", lambda d: d >= 10000),
    ("duration <= 400ns", lambda d: d <= 4),
    ("duration is 204.8us", lambda d: d == 2048),
    ("duration == 0.0002049", lambda d: d == 2049),
    ("duration >= 1min", lambda d: d >= 600000000),
    ("duration >= 60.0000001s", lambda d: d >= 600000001),
    ("duration != 0", lambda d: d != 0),
    ("duration <= .0000999", lambda d: d <= 999),
])
def test_durations_with_units_are_exact(capture, text, test):
    assert selected(capture, "-f", text) == [k for k, d in enumerate(DURATIONS) if test(d)]


@pytest.mark.parametrize("text, expected", [
    ("pid is 0x320", [k for k in range(EVENT_COUNT) if k % 2 == 0]),
    ("pid is +1200 and is_64_bit is FALSE", [k for k in range(EVENT_COUNT) if k % 2]),
    ("event_class is file_system or event_class is 'registry'", list(range(EVENT_COUNT))),
    ("authentication_id is 0:0 and event_index <= 0x1", [0, 1]),
])
def test_other_values_are_read_by_their_field(capture, text, expected):
    assert selected(capture, "-f", text) == expected


@pytest.mark.parametrize("text, column, message", [
    ("pid is 4x", 8, "'4x' is not a whole number"),
    ("pid is 4.0", 8, "'4.0' is not a whole number"),
    ("pid is 99999999999999999999", 8,
     "'99999999999999999999' is outside the signed 64-bit range"),
    ("duration >= '1 parsec'", 13, "unknown unit 'parsec' in '1 parsec' (units: ns, us, ms, s, min)"),
    ("duration >= 150ns", 13, "'150ns' is not a whole number of 100 ns steps"),
    ("duration >= -1", 13, "'-1' is not a duration"),
    ("timestamp >= 2021-13-45T99:99:99", 14, "'2021-13-45T99:99:99' is not a possible date"),
    ("timestamp >= '2024-02-30 10:00'", 14, "'2024-02-30 10:00' is not a possible date"),
    ("timestamp >= 2024-01-17T21:20:00.12345678", 14,
     "'2024-01-17T21:20:00.12345678' is not a whole number of 100 ns steps"),
    ("timestamp >= 2024-01-17T21:20+25:00", 14,
     "'2024-01-17T21:20+25:00' has no possible zone offset"),
    ("timestamp >= 1600-12-31T23:59:59", 14, "'1600-12-31T23:59:59' is before 1601"),
    ("timestamp >= 24:00", 14, "'24:00' is not a possible time of day"),
    ("timestamp >= '+3 fortnights'", 14, "unknown unit 'fortnights'"),
    ("timestamp >= -3s", 14, "'-3s' is not a time"),
    ("pid is 4 and is_64_bit is yes", 27, "'yes' is not true or false"),
    ("event_class is disk", 16, "'disk' is not an event class (classes: Unknown, Process"),
    ("authentication_id is 3e7:x", 22, "'3e7:x' is not a logon id"),
    ("pid is 4 or nosuch is 1", 13, "unknown field 'nosuch' (fields: event_index, "),
])
def test_rejected_values(capture, text, column, message):
    p = run("events", capture, "-f", text)
    assert p.returncode == 2 and p.stdout == ""
    assert p.stderr.startswith('vantrel-reader: error: bad filter "%s": at column %d: %s' % (
        text, column, message)), p.stderr
    assert p.stderr.count("\n") == 1


@pytest.mark.parametrize("args, message", [
    (["events", "--from", "someday"], "--from: 'someday' is not a time"),
    (["stats", "--to", "2024-01-17T25:00"], "--to: '2024-01-17T25:00' is not a possible date"),
    (["stats", "--by", "path", "--by", "result"], "argument --by: given more than once"),
    (["events", "--format", "csv", "--format", "jsonl"],
     "argument --format: given more than once"),
    (["info", "--format", "json", "--format", "json"], "argument --format: given more than once"),
    (["info", "--format", "jsonl"], "argument --format: invalid choice: 'jsonl'"),
    (["info", "--tz", "02:75"], "'02:75' has more than 59 minutes"),
])
def test_rejected_options(capture, args, message):
    p = run(args[0], capture, *args[1:])
    assert p.returncode == 2 and p.stdout == "" and p.stderr.count("\n") == 1
    assert message in p.stderr, p.stderr


def test_time_of_day_needs_an_event(tmp_path):
    path = tmp_path / "empty.pml"
    w.Capture().write(str(path))
    p = run("events", path, "--from", "12:00")
    assert p.returncode == 2 and "no events to count a time from" in p.stderr


# -- reports ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def reader(capture):
    r = _pml_core.VantrelReaderCore(capture)
    yield r
    r.close()


@pytest.mark.parametrize("tz, label", [("02:00", "UTC+02:00"), ("-01:30", "UTC-01:30")])
def test_info_as_json(capture, reader, tz, label):
    info = json.loads(ok("info", capture, "--format", "json", "--tz=" + tz))
    first, last = reader.read_events_arrow([0, EVENT_COUNT - 1], ["timestamp"],
                                           7200 if tz == "02:00" else -5400,
                                           typed=False).to_pylist()
    assert info["Events"] == EVENT_COUNT and info["Processes"] == 2
    assert (info["First event"], info["Last event"]) == (first["timestamp"], last["timestamp"])
    assert info["Time zone"] == label
    for key, value in reader.system_details().items():
        assert info[key] == value


def test_processes_as_json_and_csv(capture, reader):
    # The native reader's values in the events' forms (times never set are null).
    from vantrel_reader.views import shown_process

    assert json.loads(ok("processes", capture, "--format", "json", "--tz", "3600")) == \
        [shown_process(p) for p in reader.processes(3600)]
    with_modules = json.loads(ok("processes", capture, "--format", "json", "--modules"))
    assert [p["modules"] for p in with_modules] == [
        reader.process_modules(p["process_index"]) for p in reader.processes(0)]
    import csv
    rows = list(csv.DictReader(ok("processes", capture, "--format", "csv").splitlines(True)))
    assert [r["command_line"] for r in rows] == [p["command_line"] for p in reader.processes(0)]
    assert [int(r["pid"]) for r in rows] == [800, 1200]


@pytest.mark.parametrize("by", [None, "process_name", "path"])
def test_stats_as_json_and_csv(capture, reader, by):
    args = ["--by", by] if by else []
    stats = json.loads(ok("stats", capture, "--format", "json", "--top", "0",
                          "-f", "event_index >= 2", *args))
    fields = [by] if by else ["event_class", "operation", "process_name", "result"]
    rows = reader.read_events_arrow(list(range(2, EVENT_COUNT)), fields, 0).to_pylist()
    assert (stats["events"], stats["of"]) == (EVENT_COUNT - 2, EVENT_COUNT)
    assert list(stats["by"]) == fields
    for f in fields:
        counts = stats["by"][f]
        assert {c["value"]: c["count"] for c in counts} == Counter(r[f] for r in rows)
        assert [c["count"] for c in counts] == sorted([c["count"] for c in counts], reverse=True)
    lines = ok("stats", capture, "--format", "csv", "--top", "1", *args).splitlines()
    assert lines[0] == "field,value,count,share" and len(lines) == 1 + len(fields)


def test_fields(capture):
    listed = json.loads(ok("fields", "--format", "json"))
    assert listed == _pml_core.fields()
    table = ok("fields").splitlines()
    assert table[0].split() == ["name", "type", "operators", "aliases", "description"]
    assert [line.split()[0] for line in table[1:]] == [f["name"] for f in listed]
    assert "regex" in table[[f["name"] for f in listed].index("path") + 1]


def test_tables_escape_control_characters(capture, reader):
    """Control characters, C0 and C1, show as \\u00XX on the one line of their
    row; backslashes show as they are, so a path reads as written."""
    shown = "C:\\Tools\\a\\u0001b\\u009bc.exe \\\\server\\share"
    events = ok("events", capture, "-n", 2, "-c", "process_name,command_line").splitlines()
    assert len(events) == 3
    assert events[1].endswith(shown) and events[2].startswith("note\\u0009pad.exe")
    processes = ok("processes", capture).splitlines()
    assert len(processes) == 3 and processes[1].endswith(shown)
    stats = ok("stats", capture, "--by", "process_name")
    assert "note\\u0009pad.exe" in stats
    # JSON and CSV hold the text itself.
    assert json.loads(ok("processes", capture, "--format", "json"))[0]["command_line"] == \
        reader.processes(0)[0]["command_line"]
