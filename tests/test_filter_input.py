"""The filter tree as Python gives it: shape errors, leaf errors and the
field, operator and value vocabulary."""

import pytest

import pml_writer as w

LEAF = ["pid", "is", 4]


@pytest.fixture
def reader(open_capture):
    c = w.Capture()
    c.add_process(1, pid=4, process_name="System", authentication_id=999, virtualized=1)
    c.add_process(2, pid=100, process_name="a.exe", authentication_id=3)
    for i, (pi, cls, op, tid, dur, ts) in enumerate([
        (1, w.EC_PROCESS, 3, 31, 5_000_000, w.filetime(2024, 1, 15, 10, 30)),
        (2, w.EC_FILE_SYSTEM, 23, 12, 4_999_999, w.filetime(2024, 1, 15, 9, 30)),
        (2, w.EC_PROFILING, 0, 0xFFFFFFFF, 0, w.filetime(2024, 1, 15, 10, 30, 0, 5_000_000)),
    ]):
        c.add_event(process_index=pi, event_class=cls, operation=op, tid=tid, duration=dur,
                    timestamp=ts)
    return open_capture(c)


@pytest.mark.parametrize("tree, message", [
    (None, None),
    ({"AND": [LEAF, None]}, "Unexpected None in filter tree node"),
    ({"NOT": None}, "Unexpected None in filter tree node"),
    (5, "Filter element must be a dict, list, or tuple"),
    ({"AND": [LEAF, "pid"]}, "Filter element must be a dict, list, or tuple"),
    ({}, "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
    ({"AND": [LEAF, LEAF], "OR": [LEAF, LEAF]},
     "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
    ({"XOR": [LEAF, LEAF]}, "Unknown filter key: 'XOR'. Expected 'AND', 'OR', or 'NOT'"),
    ({1: [LEAF, LEAF]}, "Unknown filter key: '1'. Expected 'AND', 'OR', or 'NOT'"),
    ({"OR": (LEAF, LEAF)}, "'OR' value must be a list"),
    ({"and": []}, "'AND' requires at least 1 child"),
    ({"OR": []}, "'OR' requires at least 1 child"),
    ({"NOT": [LEAF]}, "Leaf rule must be [field, op, value] (3 elements), got 1"),
    (["pid", "is"], "Leaf rule must be [field, op, value] (3 elements), got 2"),
    ({"AND": [LEAF, {"OR": [LEAF, ("pid", "is", 4, 5)]}]},
     "Leaf rule must be [field, op, value] (3 elements), got 4"),
])
def test_shape_errors(reader, tree, message):
    if message is None:
        assert reader.filter_events(tree, 0) == [0, 1, 2]
        return
    with pytest.raises(ValueError) as exc:
        reader.filter_events(tree, 0)
    assert str(exc.value) == message


def test_shape_errors_are_raised_on_a_closed_reader(reader):
    reader.close()
    with pytest.raises(ValueError):
        reader.filter_events({"XOR": [LEAF, LEAF]}, 0)
    # Leaf errors are found by compilation, which a closed reader skips.
    assert reader.filter_events(["foo", "is", 1], 0) == []


NUMBER_OPS = "==, is, equals, !=, is_not, not_equals, <=, le, less_equal, >=, ge, more_equal"
TEXT_OPS = "==, is, equals, !=, is_not, not_equals, contains, begins_with, ends_with, regex"


@pytest.mark.parametrize("leaf, exc, message", [
    (["foo", "is", 1], ValueError, "Unknown field: 'foo'"),
    (["", "is", 1], ValueError, "Unknown field: ''"),
    (["stacktrace", "is", 1], ValueError, "Field 'stacktrace' is not filterable"),
    ([" Stack_Locations ", "is", 1], ValueError, "Field ' Stack_Locations ' is not filterable"),
    (["pid", "lt", 1], ValueError, "Unknown operator: 'lt'; 'pid' takes " + NUMBER_OPS),
    (["pid", "<", 1], ValueError, "Unknown operator: '<'; 'pid' takes " + NUMBER_OPS),
    (["path", "starts", "C:"], ValueError, "Unknown operator: 'starts'; 'path' takes " + TEXT_OPS),
    (["pid", "contains", 1], ValueError,
     "Operator 'contains' not supported for 'pid'; it takes " + NUMBER_OPS),
    (["pid", "regex", "4"], ValueError,
     "Operator 'regex' not supported for 'pid'; it takes " + NUMBER_OPS),
    (["process_name", "<=", "x"], ValueError,
     "Operator '<=' not supported for 'process_name'; it takes " + TEXT_OPS),
    (["detail.Length", "~", "x"], ValueError,
     "Unknown operator: '~'; 'detail.Length' takes " + NUMBER_OPS + ", contains, begins_with, "
     "ends_with, regex"),
    (["detail.Length", ">=", "x"], ValueError, "Invalid number for 'detail.Length': 'x'"),
    (["detail.", "is", "x"], ValueError, "Unknown field: 'detail.'"),
    (["pid", "is", "4x"], ValueError, "Invalid value for 'pid': '4x' is not a whole number"),
    (["process_name", "regex", "("], RuntimeError, None),
    (["path", "regex", "[a-"], RuntimeError, None),
    (["pid", "is", 2**63], RuntimeError, None),
    ([5, "is", 1], RuntimeError, None),
    (["pid", "is", object()], RuntimeError, None),
])
def test_leaf_errors(reader, leaf, exc, message):
    with pytest.raises(exc) as info:
        reader.filter_events(leaf, 0)
    if message is not None:
        assert str(info.value) == message


def test_first_failing_leaf_in_depth_first_order_is_reported(reader):
    tree = {"AND": [{"NOT": ["foo", "is", 1]}, ["pid", "lt", 1]]}
    with pytest.raises(ValueError, match="^Unknown field: 'foo'$"):
        reader.filter_events(tree, 0)


@pytest.mark.parametrize("leaf, expected", [
    # Field names: aliases, case and blanks.
    (["  Thread ID ", "==", 31], [0]),
    (["THREAD_ID", "==", 31], [0]),
    (["PROCESS NAME", "regex", "^system$"], [0]),
    (["Event Class", "is", " file system "], [1]),
    (["eventclass", "is", "FILE_SYSTEM"], [1]),
    (["event_class", "is", "4"], [2]),
    (["event_class", "is", 9], []),
    # Operators.
    (["pid", " IS ", 4], [0]),
    (["pid", "not_equals", 4], [1, 2]),
    (["pid", "le", 4], [0]),
    (["pid", "more_equal", 100], [1, 2]),
    # Integers.
    (["tid", "==", "0x1F"], [0]),
    (["tid", "==", " 0x1f "], [0]),
    (["tid", "==", 31.0], [0]),
    (["tid", "==", "-1"], []),
    (["tid", "==", "4294967295"], [2]),
    # Authentication ids: high:low in hexadecimal, else an integer.
    (["authentication_id", "==", "00000000:000003E7"], [0]),
    (["authentication_id", "==", 999], [0]),
    # Booleans.
    (["virtualized", "is", " true "], [0]),
    (["virtualized", "is", True], [0]),
    (["virtualized", "is", 0], [1, 2]),
    (["architecture", "is", "TRUE"], [0, 1, 2]),
    (["is_process_64bit", "is", False], []),
    # Durations in seconds.
    (["duration", ">=", "0.5"], [0]),
    (["duration", ">=", 0.5], [0]),
    (["duration", "<=", " 4999999e-7"], [1, 2]),
    # Timestamps: local wall-clock times at the given offset.
    (["timestamp", "==", "2024-01-15T10:30:00"], [0]),
    (["date", "==", "2024-01-15T10:30:00.5Z"], [2]),
    (["time", "==", "2024-01-15T12:30:00+02:00"], [0]),
    (["datetime", "<=", "2024-01-15 09:30:00"], [1]),
])
def test_vocabulary(reader, leaf, expected):
    assert reader.filter_events(leaf, 0) == expected


@pytest.mark.parametrize("text, tz, expected", [
    ("2024-01-15T10:30:00", 0, [0]),
    ("2024-01-15T11:30:00", 3600, [0]),
    ("2024-01-15T10:30:00.5Z", 3600, [2]),  # a zone written wins
    ("2024-01-15T10:30:00", 3600, [1]),
])
def test_timestamp_offsets(reader, text, tz, expected):
    assert reader.filter_events(["timestamp", "==", text], tz) == expected


def test_deep_nesting_is_refused_not_crashed(reader):
    tree = LEAF
    for _ in range(100_000):
        tree = {"NOT": tree}
    with pytest.raises(ValueError):
        reader.filter_events(tree, 0)
    tree = LEAF
    for _ in range(100):
        tree = {"NOT": {"NOT": tree}}
    assert reader.filter_events(tree, 0) == [0]
