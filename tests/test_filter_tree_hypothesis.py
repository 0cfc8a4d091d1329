"""Randomised filter trees in their Python form.

Any nesting of dicts, lists, tuples, None and values of every type either
gives the sorted indices of matching events or raises ValueError,
RuntimeError or TypeError, never anything else and never a crash. Trees
that compile obey boolean algebra: NOT is the complement, AND and OR the
intersection and union of their children."""

import math

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _pml_core
from conftest import SAMPLE_CAPTURE

ALLOWED = (ValueError, RuntimeError, TypeError)

FIELDS = ["event_index", "event_class", "operation", "duration", "timestamp", "result", "tid",
          "process_index", "process_name", "pid", "parent_pid", "image_path", "command_line",
          "user", "company", "version", "description", "integrity", "session",
          "authentication_id", "virtualized", "is_64_bit", "path", "category", "detail",
          "stacktrace", "Process Name", " date ", "Thread ID", "details", "", "bogus"]
OPERATORS = ["==", "is", "equals", "!=", "is_not", "not_equals", "<=", "le", "less_equal", ">=",
             "ge", "more_equal", "regex", "REGEX", "<", "contains", ""]
TEXTS = ["", "0", "-1", "1.5", "True", "false", "Registry", "File System", "network",
         "2024-01-17T21:20:00", "2024-01-17T21:20:00.5+01:00", "1969-12-31T23:59:59",
         "9999-12-31T23:59:59", "00000000:000003e7", "0x3e7", "^RegSetValue$", "^SUCCESS$",
         "(a+)+$", "[", "\\", "(?<=x)", "\\x{110000}", "a\x00b", "\ud800", "\u00e9\u4e2d"]

scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(), st.sampled_from([2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from(TEXTS), st.text(max_size=12), st.binary(max_size=8),
    st.complex_numbers(max_magnitude=10), st.just(object()), st.just(math),
)
REGEX_FIELDS = ["operation", "result", "process_name", "image_path", "command_line", "user",
                "company", "version", "description", "integrity", "path", "category", "detail"]
COMPARED_FIELDS = ["event_index", "event_class", "duration", "timestamp", "tid", "pid",
                   "parent_pid", "session", "authentication_id", "virtualized", "is_64_bit"]
# Field and operator pairs that fit, so that most leaves get as far as their
# value; arbitrary pairs and junk in their place test the checks before it.
fitting_pairs = st.one_of(
    st.tuples(st.sampled_from(REGEX_FIELDS), st.just("regex")),
    st.tuples(st.sampled_from(COMPARED_FIELDS), st.sampled_from(OPERATORS[:12])))
any_pairs = st.tuples(st.one_of(st.sampled_from(FIELDS), scalars),
                      st.one_of(st.sampled_from(OPERATORS), scalars))
leaves = st.builds(
    lambda pair, v, as_tuple: (pair[0], pair[1], v) if as_tuple else [pair[0], pair[1], v],
    st.one_of(fitting_pairs, fitting_pairs, any_pairs),
    st.one_of(st.sampled_from(TEXTS), st.integers(-10**6, 10**6), st.floats(), st.booleans(),
              st.text(max_size=12), scalars),
    st.booleans())
keys = st.one_of(st.sampled_from(["AND", "OR", "NOT", "and", "Not", "XOR", ""]),
                 st.integers(), st.none(), st.booleans(), st.binary(max_size=4),
                 st.tuples(st.integers()))


def well_formed(children):
    operands = st.lists(children, min_size=2, max_size=3)
    return st.one_of(operands.map(lambda c: {"AND": c}), operands.map(lambda c: {"or": c}),
                     children.map(lambda c: {"NOT": c}))


def any_container(children):
    return st.one_of(
        well_formed(children),
        st.lists(children, max_size=4),
        st.lists(children, max_size=4).map(tuple),
        st.dictionaries(keys, st.one_of(children, st.lists(children, max_size=3)), max_size=2),
    )


# Trees of the right shape with arbitrary leaves reach compilation and the
# scan; trees of any shape test the checks of the shape.
any_tree = st.one_of(
    st.recursive(leaves, well_formed, max_leaves=6),
    st.recursive(st.one_of(leaves, scalars), any_container, max_leaves=8))
tz_values = st.one_of(st.integers(-50_000, 50_000), st.integers())
thread_counts = st.one_of(st.integers(-2, 4), st.integers())


@pytest.fixture(scope="module")
def sample():
    reader = _pml_core.VantrelReaderCore(SAMPLE_CAPTURE)
    yield reader
    reader.close()


def check_indices(got, n):
    assert type(got) is list
    assert all(type(i) is int for i in got)
    assert got == sorted(set(got))
    assert all(0 <= i < n for i in got)


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tree=any_tree, tz=tz_values, threads=thread_counts)
def test_any_tree_gives_indices_or_a_documented_error(sample, tree, tz, threads):
    try:
        got = sample.filter_events(tree, tz, threads)
    except ALLOWED as e:
        event(type(e).__name__)
        return
    event("indices")
    check_indices(got, sample.event_count)


@pytest.mark.parametrize("depth, ok", [(499, True), (500, True), (501, False), (100_000, False)])
def test_nesting_depth(sample, depth, ok):
    tree = ["pid", ">=", 0]
    for _ in range(depth):
        tree = {"NOT": tree}
    if ok:
        check_indices(sample.filter_events(tree, 0), sample.event_count)
    else:
        with pytest.raises(ValueError, match="nested more than 500 levels deep"):
            sample.filter_events(tree, 0)


# Leaves that compile, across every kind of rule: header compares, exact and
# pattern operation and result names, process masks, event index and time
# ranges (both narrow the scan), path, category and detail patterns.
CMP = st.sampled_from(["==", "!=", "<=", ">="])
EQ = st.sampled_from(["==", "!="])
TIMES = ["2024-01-17T21:20:00", "2024-01-17T21:20:00.0120", "2024-01-17T21:20:01",
         "2024-01-17T22:20:00.05+01:00", "2024-01-17T21:19:00", "2030-01-01T00:00:00"]
valid_leaves = st.one_of(
    st.tuples(st.just("event_class"), EQ,
              st.sampled_from(["Process", "Registry", "File System", "Profiling", "Network"])),
    st.tuples(st.just("operation"), st.just("regex"),
              st.sampled_from(["^RegQueryValue$", "^CreateFile$", "^Thread Create$", "^Send$",
                               "Reg", "File$", "^(Load|Process)", "^reg_set_value$"])),
    st.tuples(st.just("result"), st.just("regex"),
              st.sampled_from(["^SUCCESS$", "^NAME NOT FOUND$", "NOT", "^success$"])),
    st.tuples(st.sampled_from(["pid", "parent_pid", "tid", "session"]), CMP,
              st.integers(-1, 6000)),
    # Seconds in whole 100 ns ticks, as floats.
    st.tuples(st.just("duration"), CMP, st.integers(0, 60000).map(lambda t: t / 10**7)),
    st.tuples(st.just("timestamp"), CMP, st.sampled_from(TIMES)),
    st.tuples(st.just("event_index"), CMP, st.integers(-3, 600)),
    st.tuples(st.just("authentication_id"), CMP, st.sampled_from([0x3E7, 0x1A2B3C, 0])),
    st.tuples(st.sampled_from(["virtualized", "is_64_bit"]), EQ, st.booleans()),
    st.tuples(st.sampled_from(["process_name", "image_path", "command_line", "user",
                               "integrity", "company", "description"]), st.just("regex"),
              st.sampled_from(["svchost", "^notepad\\.exe$", "SYSTEM", "Medium", "-k",
                               "Microsoft", "xyz"])),
    st.tuples(st.sampled_from(["path", "category", "detail"]), st.just("regex"),
              st.sampled_from(["windows", "\\.txt$", "^C:\\\\", "Read", "Write", "github",
                               "\"Length\": \\d+", "Desired Access", "(a+)+$", "zzz"])),
).map(list)
valid_trees = st.recursive(
    valid_leaves,
    lambda children: st.one_of(
        st.lists(children, min_size=2, max_size=3).map(lambda c: {"AND": c}),
        st.lists(children, min_size=2, max_size=3).map(lambda c: {"OR": c}),
        children.map(lambda c: {"NOT": c})),
    max_leaves=6)


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(a=valid_trees, b=valid_trees, tz=st.sampled_from([0, 3600, -18000]))
def test_valid_trees_obey_boolean_algebra(sample, a, b, tz):
    everything = set(range(sample.event_count))
    got_a = sample.filter_events(a, tz)
    got_b = sample.filter_events(b, tz)
    check_indices(got_a, sample.event_count)
    assert set(sample.filter_events({"NOT": a}, tz)) == everything - set(got_a)
    assert set(sample.filter_events({"AND": [a, b]}, tz)) == set(got_a) & set(got_b)
    assert set(sample.filter_events({"OR": [a, b]}, tz)) == set(got_a) | set(got_b)
    assert sample.filter_events(a, tz, 2) == got_a
