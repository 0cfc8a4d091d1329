"""The field table of _pml_core.fields() against what the reader does: every
listed name and alias renders and nothing else does, each type matches the
values read, each field filters with exactly its listed operators, and the
command line's columns come from the table."""

import re

import pytest

import _pml_core
from conftest import SAMPLE_CAPTURE
from vantrel_reader import fields as cli_fields

TABLE = _pml_core.fields()
BY_NAME = {f["name"]: f for f in TABLE}
SPELLINGS = [(f["name"], f["name"]) for f in TABLE] + [
    (alias, f["name"]) for f in TABLE for alias in f["aliases"]]

# Every operator spelling filter_events knows, listed here independently of
# the module.
COMPARISONS = ["==", "is", "equals", "!=", "is_not", "not_equals", "<=", "le", "less_equal",
               ">=", "ge", "more_equal"]
LITERALS = ["contains", "begins_with", "ends_with"]
OPERATORS = COMPARISONS + LITERALS + ["regex"]
# Texts compare whole, in part or by pattern; the event class is a number
# shown as a name and takes both kinds.
TEXT_OPERATORS = COMPARISONS[:6] + LITERALS + ["regex"]

# A value each filterable field reads; a text field takes any pattern.
FILTER_VALUES = {"event_class": "Process", "timestamp": "2024-01-15T10:00:12",
                 "virtualized": True, "is_64_bit": True}

U64 = range(2 ** 64)
# Whether a value read_events_batch returns is of the field's type.
TYPE_CHECKS = {
    "int": lambda v: type(v) is int,
    "text": lambda v: type(v) is str,
    "duration": lambda v: type(v) is str and re.fullmatch(r"(\d+\.\d{7})?", v) is not None,
    "bool": lambda v: type(v) is bool,
    "bool_na": lambda v: type(v) is bool or v == "n/a",
    "detail": lambda v: type(v) is dict and all(
        type(k) is str and type(x) in (str, int) for k, x in v.items()),
    "stack": lambda v: type(v) is list and all(type(x) is int and x in U64 for x in v),
    "text_list": lambda v: type(v) is list and all(type(x) is str for x in v),
}


@pytest.fixture(scope="module")
def sample():
    r = _pml_core.VantrelReaderCore(SAMPLE_CAPTURE)
    yield r
    r.close()


def test_table_shape():
    assert TABLE, "no field listed"
    for f in TABLE:
        assert set(f) == {"name", "aliases", "type", "operators", "description"}, f
        assert f["type"] in TYPE_CHECKS, f
        assert f["description"] and isinstance(f["description"], str), f
        assert f["operators"] in ([], TEXT_OPERATORS, COMPARISONS, OPERATORS), f
    spellings = [s for s, _ in SPELLINGS]
    assert len(spellings) == len(set(spellings)), "a spelling names two fields"
    assert all(s == s.strip().lower() for s in spellings)


@pytest.mark.parametrize("spelling,name", SPELLINGS)
def test_every_listed_spelling_renders_its_field(sample, spelling, name):
    for variant in (spelling, spelling.upper(), " %s\t" % spelling):
        row = sample.read_events_batch([0], [variant], 0)[0]
        assert list(row)[-1] == name, variant


@pytest.mark.parametrize("unlisted", ["procname", "event index", "process-name", "stack",
                                      "stac\u212atrace", "thread  id", ""])
def test_unlisted_names_are_refused(sample, unlisted):
    assert cli_fields.canonical_name(unlisted) is None
    with pytest.raises(ValueError, match="^Unknown field: '%s'$" % re.escape(unlisted)):
        sample.read_events_batch([0], [unlisted], 0)


def test_types_match_the_values_read(sample):
    names = list(BY_NAME)
    rows = sample.read_events_batch(list(range(sample.event_count)), names, 0)
    for name in names:
        check = TYPE_CHECKS[BY_NAME[name]["type"]]
        bad = [row[name] for row in rows if not check(row[name])]
        assert not bad, (name, BY_NAME[name]["type"], bad[:3])


@pytest.mark.parametrize("name", list(BY_NAME))
def test_operators_are_what_filtering_accepts(sample, name):
    listed = BY_NAME[name]["operators"]
    value = FILTER_VALUES.get(name, "x" if listed == TEXT_OPERATORS else 0)
    for op in OPERATORS:
        leaf = [name, op, value]
        if not listed:
            with pytest.raises(ValueError, match="^Field '%s' is not filterable$" % name):
                sample.filter_events(leaf, 0)
        elif op in listed:
            assert isinstance(sample.filter_events(leaf, 0), list), leaf
        else:
            message = "Operator '%s' not supported for '%s'; it takes %s" % (
                op, name, ", ".join(listed))
            with pytest.raises(ValueError, match="^%s$" % re.escape(message)):
                sample.filter_events(leaf, 0)


def test_command_line_columns_follow_the_table():
    assert list(cli_fields.FIELDS) == list(BY_NAME)
    assert cli_fields.parse_columns("all") == list(BY_NAME)
    for f in TABLE:
        assert cli_fields.FIELDS[f["name"]] == (f["type"], tuple(f["aliases"]))
        assert cli_fields.kind_of(f["name"]) == f["type"]
    for spelling, name in SPELLINGS:
        assert cli_fields.parse_columns("event_index, %s" % spelling.upper()) == \
            list(dict.fromkeys(["event_index", name]))
    assert set(cli_fields.DEFAULT_COLUMNS) <= set(BY_NAME)
