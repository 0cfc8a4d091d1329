"""Filter values have one reading: a filter tree, a readable filter, the
API's filters and time options, capture sets and the viewer's endpoint all
read a value's text as _pml_core.convert_value does, select the same events
with it and refuse the same texts with the same message."""

import re

import pytest

import _pml_core
import pml_writer as w

import vantrel_reader
from conftest import SAMPLE_CAPTURE
from vantrel_reader import capture_set, values
from vantrel_reader.filters import FilterValueError

TZ = 3600  # the capture is read one hour east of UTC
T0 = w.filetime(2024, 1, 15, 10, 30)  # the first event: 11:30 in that zone
SEC = 10 ** 7
DAY = 86400 * SEC

# (process index, event class, tid, duration, time after T0) per event.
EVENTS = [
    (1, w.EC_REGISTRY, 31, 0, 0),
    (2, w.EC_FILE_SYSTEM, 12, 1, 1),
    (1, w.EC_FILE_SYSTEM, 800, 100, 5 * SEC // 10),
    (2, w.EC_PROCESS, 0xFFFFFFFF, 10000, 5 * SEC // 10 + 1),
    (1, w.EC_NETWORK, 7, 10001, SEC),
    (2, w.EC_REGISTRY, 8, 15000, 2 * SEC),
    (1, w.EC_PROFILING, 9, 4999999, 60 * SEC),
    (2, w.EC_FILE_SYSTEM, 10, SEC, 120 * SEC),
    (1, w.EC_FILE_SYSTEM, 11, 16 * SEC, 121 * SEC),
    (2, w.EC_REGISTRY, 12, 1200 * SEC, DAY),
]
PROCESSES = {1: dict(pid=4, is_64bit=True, authentication_id=0x3E7),
             2: dict(pid=800, is_64bit=False, authentication_id=0x1_0000_0042)}


def known(i, field):
    """Event i's value of `field`, as the capture holds it."""
    proc, cls, tid, duration, after = EVENTS[i]
    p = PROCESSES[proc]
    return {"event_index": i, "event_class": cls, "tid": tid, "duration": duration,
            "timestamp": T0 + after, "pid": p["pid"], "is_64_bit": p["is_64bit"],
            "authentication_id": p["authentication_id"]}[field]


# Numbers and times are tested with >=, the others with ==.
ORDERED = {"event_index", "tid", "pid", "duration", "timestamp"}


def operator(field):
    return ">=" if field in ORDERED else "=="


def expected_events(field, value):
    if field in ORDERED:
        return [i for i in range(len(EVENTS)) if known(i, field) >= value]
    return [i for i in range(len(EVENTS)) if known(i, field) == value]


# (field, text, the value it reads as, or the message that refuses it).
# Times are read at TZ, against the first event at T0.
CASES = [
    # Integers: decimal with a sign, or 0x.
    ("pid", "800", 800),
    ("pid", " +800 ", 800),
    ("pid", "0x320", 800),
    ("tid", "0XFFFFFFFF", 0xFFFFFFFF),
    ("event_index", "-1", -1),
    ("pid", "4x", "'4x' is not a whole number"),           # once read as 4
    ("tid", "12abc", "'12abc' is not a whole number"),     # once read as 12
    ("pid", "4.0", "'4.0' is not a whole number"),
    ("pid", "0x", "'0x' is not a whole number"),
    ("pid", "", "'' is not a whole number"),
    ("pid", "99999999999999999999", "is outside the signed 64-bit range"),
    ("pid", "0xFFFFFFFFFFFFFFFF", "is outside the signed 64-bit range"),
    # Durations: seconds, or a number with a unit, in whole 100 ns steps.
    ("duration", "1ms", 10000),                            # once read as 1 s
    ("duration", "1.5 ms", 15000),
    ("duration", "1MS", 10000),
    ("duration", "0.001", 10000),
    ("duration", "1e-3", 10000),
    ("duration", " 4999999e-7", 4999999),
    ("duration", "+1", SEC),
    ("duration", ".5", 5 * SEC // 10),
    ("duration", "100ns", 1),
    ("duration", "0.1us", 1),
    ("duration", "10\u00b5s", 100),
    ("duration", "2min", 120 * SEC),
    ("duration", "0x10", 16 * SEC),
    ("duration", "1 parsec", "unknown unit 'parsec' in '1 parsec' (units: ns, us, ms, s, min)"),
    ("duration", "150ns", "'150ns' is not a whole number of 100 ns steps"),
    ("duration", "0.00000001", "'0.00000001' is not a whole number of 100 ns steps"),
    ("duration", "-1", "'-1' is not a duration: expected a number of seconds"),
    ("duration", "x", "'x' is not a duration"),
    ("duration", "nan", "'nan' is not a duration"),
    ("duration", "1e400", "'1e400' is too long a duration"),
    # Times: date and time in the reader's zone unless a zone is written.
    ("timestamp", "2024-01-15T11:30:00", T0),
    ("timestamp", "2024-01-15 11:30:00.5", T0 + 5 * SEC // 10),
    ("timestamp", "2024-01-15t11:30:00.0000001", T0 + 1),
    ("timestamp", "2024-01-15 T 11:30:00", T0),            # once refused
    ("timestamp", "2024-01-15_11:30:00.5", T0 + 5 * SEC // 10),  # once refused
    ("timestamp", " 2024 - 01 - 15 T 11 : 30 : 01 ", T0 + SEC),
    ("timestamp", "2024/1/15 11.30.02", T0 + 2 * SEC),
    ("timestamp", "2024-01-15 11:31", T0 + 60 * SEC),
    ("timestamp", "2024-01-15T10:30:00.0000001Z", T0 + 1),
    ("timestamp", "2024-01-15T12:30:00+02:00", T0),       # the zone once ignored
    ("timestamp", "2024-01-15 05:00:01 -05:30", T0 + SEC),
    ("timestamp", "2024-01-15T11:30:00.50000000", T0 + 5 * SEC // 10),
    ("timestamp", "11:30", T0),
    ("timestamp", "11:30:00.5", T0 + 5 * SEC // 10),
    ("timestamp", "+0.5s", T0 + 5 * SEC // 10),
    ("timestamp", "+ 2 min", T0 + 120 * SEC),
    ("timestamp", "+1", T0 + SEC),
    ("timestamp", "2024-01-15", "'2024-01-15' is not a time: expected " + values.TIME_FORMS),
    ("timestamp", "1705314600", "'1705314600' is not a time: expected"),
    ("timestamp", "yesterday", "'yesterday' is not a time: expected"),
    ("timestamp", "-3s", "'-3s' is not a time"),
    ("timestamp", "2024-01-15T11:30:00 local", "is not a time"),
    ("timestamp", "2021-13-45T99:99:99", "'2021-13-45T99:99:99' is not a possible date and time"),
    ("timestamp", "2024-02-30 10:00", "'2024-02-30 10:00' is not a possible date and time"),
    ("timestamp", "2024-01-15T-1:00:00", "is not a time"),
    # Members at the ends of the int range (once a signed overflow).
    ("timestamp", "-2147483648-01-01T00:00:00", "is not a time"),
    ("timestamp", "2024--2147483648-01T00:00:00", "is not a time"),
    ("timestamp", "99999999999-01-01T00:00:00", "is not a possible date and time"),
    # A year far out of range is refused before its ticks could overflow.
    ("timestamp", "999999999-01-01T00:00:00", "is not a possible date and time"),
    ("timestamp", "10000-01-01 00:00", "is not a possible date and time"),
    ("timestamp", "2024-01-15T11:30+25:00", "has no possible zone offset"),
    ("timestamp", "1600-12-31T23:59:59", "is before 1601, the first time a capture can hold"),
    ("timestamp", "9999-12-31T23:59:59-01:00", "is outside the years 1601 to 9999"),
    ("timestamp", "2024-01-15T11:30:00.12345678",
     "'2024-01-15T11:30:00.12345678' is not a whole number of 100 ns steps"),
    ("timestamp", "24:00", "'24:00' is not a possible time of day"),
    ("timestamp", "+3 fortnights", "unknown unit 'fortnights' in '+3 fortnights'"),
    # Booleans.
    ("is_64_bit", "true", True),
    ("is_64_bit", " FALSE ", False),
    ("is_64_bit", "1", True),
    ("is_64_bit", "yes", "'yes' is not true or false (or 1 or 0)"),
    ("is_64_bit", "2", "'2' is not true or false"),
    # Event classes: a name (case, blanks and "_" aside) or a number.
    ("event_class", "File System", w.EC_FILE_SYSTEM),
    ("event_class", " file__system ", w.EC_FILE_SYSTEM),
    ("event_class", "REGISTRY", w.EC_REGISTRY),
    ("event_class", "5", w.EC_NETWORK),
    ("event_class", "0x1", w.EC_PROCESS),                   # once read as 0
    ("event_class", "disk", "'disk' is not an event class (classes: Unknown, Process, Registry"),
    ("event_class", "-1", "'-1' is not an event class"),
    # Logon ids: HIGH:LOW in hexadecimal, or a whole number.
    ("authentication_id", "0:3e7", 0x3E7),
    ("authentication_id", "00000001:00000042", 0x1_0000_0042),
    ("authentication_id", "0x3E7", 0x3E7),
    ("authentication_id", "999", 0x3E7),
    ("authentication_id", "3e7:x", "'3e7:x' is not a logon id: expected HIGH:LOW"),
    ("authentication_id", "0:123456789", "is not a logon id"),
    ("authentication_id", "zz", "'zz' is not a logon id"),
    ("authentication_id", "3e7", "'3e7' is not a logon id"),  # once read as 3
]


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    c = w.Capture()
    for index, fields in PROCESSES.items():
        c.add_process(index, **fields)
    for proc, cls, tid, duration, after in EVENTS:
        c.add_event(process_index=proc, event_class=cls, tid=tid, duration=duration,
                    timestamp=T0 + after)
    path = str(tmp_path_factory.mktemp("grammar") / "values.pml")
    c.write(path)
    with vantrel_reader.open(path, tz=TZ) as opened:
        yield opened


@pytest.fixture(scope="module")
def viewer(capture):
    pytest.importorskip("starlette")
    pytest.importorskip("httpx")
    from starlette.testclient import TestClient

    from vantrel_reader.viewer.app import create_app

    with TestClient(create_app(capture, "token", 8123), base_url="http://127.0.0.1:8123") as c:
        c.headers["X-Viewer-Token"] = "token"
        yield c


def readable(field, text):
    """The readable filter FIELD OP 'TEXT' and the column of its value."""
    prefix = "%s %s " % (field, operator(field))
    return prefix + "'%s'" % text.replace("'", "''"), len(prefix) + 1


@pytest.mark.parametrize("field, text, expected", CASES)
def test_every_path_reads_a_value_alike(capture, viewer, field, text, expected):
    leaf = [field, operator(field), text]
    filter_text, column = readable(field, text)
    select = viewer.get("/api/select", params={"filter": filter_text, "profiling": "1"})
    if isinstance(expected, str):  # refused everywhere, with the same words
        with pytest.raises(ValueError) as bare:
            _pml_core.convert_value(field, text, TZ, T0, operator(field))
        assert expected in str(bare.value)
        with pytest.raises(ValueError) as tree:
            capture.core.filter_events(leaf, TZ)
        assert str(tree.value) == "Invalid value for '%s': %s" % (field, bare.value)
        with pytest.raises(FilterValueError) as typed:
            capture.events(filter_text)
        assert (typed.value.column, str(typed.value)) == (
            column, "at column %d: %s" % (column, bare.value))
        with pytest.raises(ValueError, match="Invalid value for"):
            capture.events(leaf).count()
        if field == "timestamp":
            with pytest.raises(ValueError) as option:
                capture.events(from_=text)
            assert str(option.value) == "from_: %s" % bare.value
        # Capture sets check values before they open any capture.
        with pytest.raises(ValueError, match="at column %d: " % column):
            capture_set.check_options(filter_text, TZ, "raise")
        assert select.status_code == 400
        body = select.json()
        assert (body["input"], body["column"]) == ("filter", column)
        assert str(bare.value) in body["error"]
        return
    value = _pml_core.convert_value(field, text, TZ, T0, operator(field))
    assert value == expected and type(value) is type(expected)
    selected = expected_events(field, expected)
    assert capture.core.filter_events(leaf, TZ) == selected
    assert capture.events(filter_text, profiling=True).indices().tolist() == selected
    assert capture.events(leaf, profiling=True).indices().tolist() == selected
    if field == "timestamp":
        assert capture.events(from_=text, profiling=True).indices().tolist() == selected
    assert select.status_code == 200 and select.json()["count"] == len(selected)


@pytest.mark.parametrize("leaf, expected", [
    # Numbers of a tree are read as the shortest text that is the number.
    (["duration", ">=", 0.001], expected_events("duration", 10000)),
    (["duration", ">=", 1e-7], expected_events("duration", 1)),
    (["duration", ">=", 2], expected_events("duration", 2 * SEC)),
    (["pid", ">=", 800.0], expected_events("pid", 800)),
    (["is_64_bit", "==", True], expected_events("is_64_bit", True)),
    (["is_64_bit", "==", 0], expected_events("is_64_bit", False)),
    (["pid", ">=", 4.5], "'4.5' is not a whole number"),
    (["duration", ">=", 1e-8], "'0.00000001' is not a whole number of 100 ns steps"),
    (["duration", ">=", -0.5], "'-0.5' is not a duration"),
    (["is_64_bit", "==", 2], "'2' is not true or false"),
    (["timestamp", ">=", T0], "is not a time"),
])
def test_numbers_in_a_tree(capture, leaf, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match="^Invalid value for '%s': .*%s" % (
                leaf[0], re.escape(expected))):
            capture.core.filter_events(leaf, TZ)
    else:
        assert capture.core.filter_events(leaf, TZ) == expected


@pytest.mark.parametrize("field, op, text, expected", [
    ("process_name", "regex", "^svc", "^svc"),
    ("event_class", "contains", "Fil", "Fil"),   # a text operator compares the class's name
    ("detail.Length", ">=", "x", "x"),            # members are read when scanned
    ("nosuch", "==", "1", "Unknown field: 'nosuch'"),
    ("stacktrace", "==", "1", "Field 'stacktrace' is not filterable"),
    ("pid", "lt", "1", "Unknown operator: 'lt'"),
    ("pid", "regex", "1", "Operator 'regex' not supported for 'pid'"),
])
def test_fields_and_operators(field, op, text, expected):
    if expected == text:
        assert _pml_core.convert_value(field, text, TZ, None, op) == text
    else:
        with pytest.raises(ValueError, match="^" + expected):
            _pml_core.convert_value(field, text, TZ, None, op)


@pytest.mark.parametrize("filter_text, column, words", [
    ("pid is 4 or nosuch is 1", 13, "unknown field 'nosuch' (fields: event_index, "),
    ("stacktrace is 1", 1, "Field 'stacktrace' is not filterable"),
    ("pid is 4 and pid lt 4", 18, "Unknown operator: 'lt'"),
])
def test_readable_faults_point_at_their_term(capture, filter_text, column, words):
    with pytest.raises(FilterValueError) as info:
        capture.events(filter_text)
    assert info.value.column == column and words in str(info.value)


def test_times_counted_from_the_first_event_need_one(tmp_path):
    path = tmp_path / "empty.pml"
    w.Capture().write(str(path))
    with vantrel_reader.open(str(path)) as empty:
        assert empty.first_event_ticks() is None
        for text in ("12:00", "+1s"):
            with pytest.raises(ValueError, match="no events to count a time from"):
                empty.events("timestamp >= '%s'" % text)
            with pytest.raises(ValueError, match="no events to count a time from"):
                _pml_core.convert_value("timestamp", text, 0, None)
        assert empty.events("timestamp >= 2024-01-01T00:00").count() == 0


def test_the_first_event_is_what_times_count_from(capture):
    assert capture.first_event_ticks() == T0
    assert values.time_text(T0, TZ) == "2024-01-15T11:30:00.0000000"


def test_durations_of_the_sample():
    """A duration with a unit selects the events whose duration column says so."""
    reader = _pml_core.VantrelReaderCore(SAMPLE_CAPTURE)
    try:
        rows = reader.read_events_batch(list(range(reader.event_count)), ["duration"], 0)
        longer = [i for i, r in enumerate(rows) if r["duration"] and float(r["duration"]) >= 0.001]
        assert len(longer) == 40
        for text in ("1ms", "1000us", "0.001", "1e-3 s"):
            assert reader.filter_events(["duration", ">=", text], 0) == longer
    finally:
        reader.close()
