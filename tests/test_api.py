"""The Python API (vantrel_reader.open, Capture, Events) against what the
native module itself returns for the same capture: selections, typed
columns, time zones, pages, counts and the errors of a closed capture."""

import datetime
import json
import os
import time

import pytest

import _pml_core
import pml_writer as w
from conftest import REAL_CAPTURE, SAMPLE_CAPTURE
from test_cli import ALL_COLUMNS, T0, build_rich_capture

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")
import vantrel_reader  # noqa: E402
from vantrel_reader.events import AllOf, TimeOptionError  # noqa: E402
from vantrel_reader.filters import FilterSyntaxError, FilterValueError  # noqa: E402

CLOSED = "I/O operation on closed capture"


@pytest.fixture(scope="module")
def rich_path(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("api") / "rich.pml")
    build_rich_capture().write(path)
    return path


@pytest.fixture
def rich(rich_path):
    with vantrel_reader.open(rich_path) as capture:
        yield capture


@pytest.fixture(scope="module")
def core(rich_path):
    with _pml_core.VantrelReaderCore(rich_path) as reader:
        yield reader


def summer_capture(path):
    """Two events in July: a named zone takes its summer offset."""
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    for i in range(2):
        c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=0,
                    timestamp=w.filetime(2024, 7, 1, 12, 0, i),
                    detail=w.registry_path_detail(0, "\\REGISTRY\\MACHINE\\K%d" % i))
    c.write(path)
    return path


# -- opening and closing ----------------------------------------------------

def test_open_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        vantrel_reader.open(tmp_path / "missing.pml")
    with pytest.raises(IsADirectoryError):
        vantrel_reader.open(tmp_path)
    (tmp_path / "junk.pml").write_bytes(b"not a capture" * 100)
    with pytest.raises(RuntimeError):
        vantrel_reader.open(tmp_path / "junk.pml")


def test_salvage(tmp_path):
    data = open(SAMPLE_CAPTURE, "rb").read()
    cut = tmp_path / "cut.pml"
    cut.write_bytes(data[:len(data) // 2])
    with pytest.raises(RuntimeError, match="truncated"):
        vantrel_reader.open(cut)
    with vantrel_reader.open(cut, salvage=True) as capture, \
            vantrel_reader.open(SAMPLE_CAPTURE) as whole:
        n = capture.event_count
        assert 0 < n < whole.event_count
        # The process and host tables are lost with the tail, not the events' own values.
        columns = "event_index,timestamp,operation,duration,detail"
        assert capture.events(profiling=True, columns=columns).to_arrow().equals(
            whole.read(range(n), columns))


def test_context_manager_closes(rich_path):
    with vantrel_reader.open(rich_path) as capture:
        assert not capture.closed and capture.path == rich_path
        events = capture.events()
    assert capture.closed
    with pytest.raises(ValueError, match=CLOSED):
        events.count()
    capture.close()  # a second close does nothing
    with pytest.raises(ValueError, match=CLOSED):
        with capture:
            pass


def _pending_batches(events):
    return next(events.iter_batches())


CLOSED_USES = {
    "event_count": lambda c, e: c.event_count,
    "info": lambda c, e: c.info,
    "processes": lambda c, e: c.processes(),
    "modules": lambda c, e: c.modules(800),
    "process_tree": lambda c, e: c.process_tree(),
    "events": lambda c, e: c.events(),
    "read": lambda c, e: c.read([0]),
    "core": lambda c, e: c.core,
    "len": lambda c, e: len(e),
    "count": lambda c, e: e.count(),
    "indices": lambda c, e: e.indices(),
    "to_arrow": lambda c, e: e.to_arrow(),
    "iter_batches": lambda c, e: next(e.iter_batches()),
    "head": lambda c, e: e.head(),
    "stats": lambda c, e: e.stats("operation"),
}


@pytest.mark.parametrize("use", sorted(CLOSED_USES))
def test_every_use_after_close_raises(rich_path, use):
    capture = vantrel_reader.open(rich_path)
    filtered = capture.events("pid is 800")
    capture.close()
    with pytest.raises(ValueError, match="^%s$" % CLOSED):
        CLOSED_USES[use](capture, filtered)


def test_a_page_reader_stops_when_its_capture_closes(rich_path):
    capture = vantrel_reader.open(rich_path)
    pages = capture.events(profiling=True).iter_batches(rows=5)
    assert next(pages).num_rows == 5
    capture.close()
    with pytest.raises(ValueError, match=CLOSED):
        next(pages)


# -- time zones -------------------------------------------------------------

@pytest.mark.parametrize("tz, offset", [
    (0, 0), (3600, 3600), (-19800, -19800), ("7200", 7200), ("+05:30", 19800),
    ("05:30", 19800), ("-03:00", -10800), ("UTC", 0), ("Europe/Berlin", 3600),
    ("America/New_York", -18000), ("Australia/Adelaide", 37800)])
def test_tz_forms(rich_path, core, tz, offset):
    # The rich capture's first event is in January.
    with vantrel_reader.open(rich_path, tz=tz) as capture:
        assert capture.tz_offset == offset
        shown = capture.events(profiling=True,
                               columns="timestamp,timestamp_text").head(3).to_arrow()
    expected = core.read_events_arrow([0, 1, 2], ["timestamp"], offset,
                                      typed=False).column("timestamp")
    assert shown.column("timestamp_text").to_pylist() == expected.to_pylist()
    # The typed time is the same instant in every zone, labelled with the zone.
    first = shown.column("timestamp")[0].as_py()
    assert first.utcoffset() == datetime.timedelta(seconds=offset)
    assert first.astimezone(datetime.timezone.utc).replace(tzinfo=None) == \
        datetime.datetime(2024, 1, 17, 21, 20, 0, 700000)


@pytest.mark.parametrize("tz, offset", [("Europe/Berlin", 7200), ("America/New_York", -14400),
                                        ("Australia/Adelaide", 34200)])
def test_named_zones_take_the_offset_at_the_first_event(tmp_path, tz, offset):
    with vantrel_reader.open(summer_capture(str(tmp_path / "july.pml")), tz=tz) as capture:
        assert capture.tz_offset == offset


@pytest.fixture
def kathmandu(monkeypatch):
    """This machine's zone for the test: five hours and 45 minutes east."""
    monkeypatch.setenv("TZ", "Asia/Kathmandu")
    time.tzset()
    yield 20700
    monkeypatch.undo()
    time.tzset()


def test_local_zone(rich_path, kathmandu):
    with vantrel_reader.open(rich_path, tz="local") as capture:
        assert capture.tz_offset == kathmandu
        assert capture.info["Time zone"] == "UTC+05:45"


def test_local_zone_at_the_first_event(tmp_path, monkeypatch):
    monkeypatch.setenv("TZ", "Europe/Berlin")
    time.tzset()
    try:
        with vantrel_reader.open(summer_capture(str(tmp_path / "july.pml")),
                                 tz="local") as capture:
            assert capture.tz_offset == 7200
    finally:
        monkeypatch.undo()
        time.tzset()


@pytest.mark.parametrize("tz, error", [
    ("Mars/Olympus_Mons", ValueError), ("05:75", ValueError), (90000, ValueError),
    ("+25:00", ValueError), ("", ValueError), (1.5, TypeError), (True, TypeError)])
def test_bad_zones(rich_path, tz, error):
    with pytest.raises(error):
        vantrel_reader.open(rich_path, tz=tz)


# -- the capture ------------------------------------------------------------

def test_info(rich_path, core):
    with vantrel_reader.open(rich_path, tz=3600) as capture:
        info = capture.info
    n = core.event_count
    first, last = core.read_events_batch([0, n - 1], ["timestamp"], 3600)
    assert info["Capture"] == rich_path
    assert info["Computer Name"] == "ANALYST-PC"
    assert (info["Events"], info["Processes"]) == (n, 4)
    assert (info["First event"], info["Last event"]) == (first["timestamp"], last["timestamp"])
    assert info["Time zone"] == "UTC+01:00"
    for key, value in core.system_details().items():
        assert info[key] == value


def test_info_without_events(tmp_path):
    path = str(tmp_path / "empty.pml")
    w.Capture().write(path)
    with vantrel_reader.open(path, tz="Europe/Berlin") as capture:
        info = capture.info
        assert (info["Events"], info["First event"], info["Last event"]) == (0, None, None)
        events = capture.events()
        assert len(events) == 0 and events.to_arrow().num_rows == 0
        assert list(events.iter_batches()) == []


def test_processes_and_modules(rich, core):
    table = rich.processes()
    rows = core.processes(0)
    assert table.column("process_index").to_pylist() == [p["process_index"] for p in rows]
    assert table.column("command_line").to_pylist() == [p["command_line"] for p in rows]
    # Times are typed; an unknown one is null.
    starts = table.column("start_time")
    assert pa.types.is_timestamp(starts.type)
    assert starts[0].as_py() == datetime.datetime(2024, 1, 17, 21, 19, 50,
                                                  tzinfo=datetime.timezone.utc)
    assert table.column("end_time")[0].as_py() is None

    modules = rich.modules(800)
    expected = core.process_modules(8)
    assert modules.column("path").to_pylist() == [m["path"] for m in expected]
    assert set(modules.column("process_index").to_pylist()) == {8}
    assert rich.modules(8, by="index").equals(modules)
    assert rich.modules(rich.process_tree()[0]["children"][0]["process"]).equals(modules)
    assert rich.modules(1200).num_rows == 0
    # Kernel addresses lie above the signed 64-bit range.
    kernel = rich.modules(4)
    assert kernel.column("base_address").to_pylist() == [0xFFFFF80000000000]
    assert kernel.column("size").to_pylist() == [0x1000]
    with pytest.raises(ValueError, match="no process"):
        rich.modules(12345)


def test_process_tree(rich):
    (system,) = rich.process_tree()
    assert system["process"]["process_name"] == "System"
    (svchost,) = system["children"]
    assert sorted(n["process"]["process_name"] for n in svchost["children"]) == [
        "note pad.exe", "odd.exe"]


# -- selections -------------------------------------------------------------

@pytest.mark.parametrize("text, tree", [
    ("process_name regex svchost", ["process_name", "regex", "svchost"]),
    ("pid is 800 or (operation is CreateFile and not duration <= 1ms)",
     {"OR": [["pid", "==", "800"], {"AND": [["operation", "==", "CreateFile"],
                                            {"NOT": ["duration", "<=", "0.001"]}]}]}),
    ('path contains "Vantrel\\Key1"', ["path", "contains", "Vantrel\\Key1"]),
])
def test_filter_text_selects_as_its_tree(rich, core, text, tree):
    everything = {"NOT": ["event_class", "==", "Profiling"]}
    expected = core.filter_events({"AND": [everything, tree]}, 0)
    for given in (text, tree, json.dumps(tree)):
        events = rich.events(given)
        assert events.indices().tolist() == expected
        assert events.count() == len(events) == len(expected)


def test_profiling_and_time_range(rich, core):
    n = core.event_count
    profiling = set(core.filter_events(["event_class", "==", "Profiling"], 0))
    assert profiling
    assert rich.events(profiling=True).indices().tolist() == list(range(n))
    assert rich.events().indices().tolist() == [i for i in range(n) if i not in profiling]
    times = [row["timestamp"] for row in core.read_events_batch(list(range(n)), ["timestamp"], 0)]
    inside = [i for i, t in enumerate(times)
              if "2024-01-17T21:20:03" <= t <= "2024-01-17T21:20:08"]
    start = datetime.datetime(2024, 1, 17, 21, 20, 3)
    for from_, to in [("21:20:03", "21:20:08"), ("2024-01-17 22:20:03+01:00", "+7.3s"),
                      (start, start + datetime.timedelta(seconds=5)),
                      (start.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))
                       - datetime.timedelta(hours=5), "2024-01-17T21:20:08")]:
        assert rich.events(from_=from_, to=to, profiling=True).indices().tolist() == inside


def nested_not(levels):
    return {"NOT": nested_not(levels - 1)} if levels else ["pid", "is", 800]


@pytest.mark.parametrize("filter", [
    None, "pid is 800", "pid >= 0", AllOf("pid >= 0", "not pid is 4"),
    # At the native reader's depth limit: profiling events are left out
    # by a scan of their own.
    nested_not(500)])
def test_profiling_left_out_and_counted(rich, core, filter):
    every = rich.events(filter, profiling=True).indices().tolist()
    profiling = set(core.filter_events(["event_class", "==", "Profiling"], 0))
    kept = [i for i in every if i not in profiling]
    for events in (rich.events(filter), rich.events(filter)):
        # Counted first or scanned first, the same answers.
        assert events.count() == len(kept)
        assert events.profiling_left_out() == len(every) - len(kept)
        assert events.indices().tolist() == kept
    assert rich.events(filter, profiling=True).profiling_left_out() == 0
    first = rich.events(filter).first(3)
    assert first.indices().tolist() == kept[:3] == first.head(5).to_arrow()["event_index"].to_pylist()
    assert [i for page in rich.events(filter).iter_indices(4) for i in page.tolist()] == kept


@pytest.mark.parametrize("filter", [None, "pid is 800", nested_not(500)])
@pytest.mark.parametrize("profiling", [False, True])
def test_first_scans_from_the_start_as_far_as_needed(rich, core, monkeypatch, filter,
                                                     profiling):
    # Ranges of one event and up: first(n) grows its range over several scans.
    monkeypatch.setattr(vantrel_reader.events, "FIRST_SCAN_EVENTS", 1)
    every = rich.events(filter, profiling=True).indices().tolist()
    profiling_set = set(core.filter_events(["event_class", "==", "Profiling"], 0))
    kept = every if profiling else [i for i in every if i not in profiling_set]
    for n in (0, 1, 3, len(kept) - 1, len(kept), len(kept) + 5):
        first = rich.events(filter, profiling=profiling).first(n)
        assert first.indices().tolist() == kept[:n] == first.head(n).to_arrow()["event_index"].to_pylist()
        assert len(first) == len(kept[:n])
        # Profiling events left out: those passed over up to the last event kept.
        through = kept[n - 1] if 0 < n <= len(kept) else None
        passed = [i for i in every if i in profiling_set and (through is None or i < through)]
        assert first.profiling_left_out() == (0 if profiling or n == 0 else len(passed))


@pytest.mark.parametrize("filters, at_fault, error", [
    (AllOf("pid is 800", "pid is"), "pid is", FilterSyntaxError),
    (AllOf("pid is x", "pid is 800"), "pid is x", FilterValueError),
    (AllOf("pid is 800", nested_not(500)), nested_not(500), ValueError)])
def test_several_filters_name_the_one_at_fault(rich, filters, at_fault, error):
    with pytest.raises(error) as info:
        rich.events(filters)
    assert info.value.filter == at_fault


@pytest.mark.parametrize("kwargs, option", [({"from_": "yesterday"}, "from_"),
                                            ({"to": "25:00"}, "to")])
def test_time_option_errors_name_the_option(rich, kwargs, option):
    with pytest.raises(TimeOptionError) as info:
        rich.events(**kwargs)
    assert info.value.option == option and str(info.value).startswith(option + ": ")


def test_indices_are_int64_and_read_only(rich):
    indices = rich.events("pid is 800").indices()
    assert indices.dtype == np.int64
    with pytest.raises(ValueError):
        indices[0] = 5


class CountingCore:
    """The native reader, counting the scans made through it."""

    def __init__(self, core):
        self.core, self.scans = core, 0

    def __getattr__(self, name):
        if name in ("filter_events", "filter_events_array", "count_events"):
            self.scans += 1
        return getattr(self.core, name)


def test_a_selection_is_scanned_once_and_only_when_asked(rich):
    counting = CountingCore(rich.core)
    rich._core = counting
    events = rich.events("pid is 800", columns=["event_index", "pid"])
    counting.scans = 0  # the selection's filter is checked over no event
    assert counting.scans == 0
    events.indices()
    assert counting.scans == 1
    events.count(), events.head(2).to_arrow(), events.to_arrow()
    list(events.iter_batches(batch_size=2))
    events.stats("pid")
    assert counting.scans == 1
    # A fault of a tree is found when the selection is made.
    with pytest.raises(ValueError, match="Unknown operator: 'near'"):
        rich.events(["pid", "near", 1])
    rich._core = counting.core


@pytest.mark.parametrize("filter, error, column", [
    ("pid is", FilterSyntaxError, 7), ("(pid is 4", FilterSyntaxError, 1),
    ("pid is 4x", FilterValueError, 8), ("nofield is 4", FilterValueError, 1),
    ("timestamp >= yesterday", FilterValueError, 14),
    # Faults the native reader finds, found when the selection is made.
    ("pid iss 4", FilterValueError, 5),
    ("pid is 4 or (path contains x and path regex '[')", FilterValueError, 45)])
def test_filter_errors(rich, filter, error, column):
    with pytest.raises(error) as info:
        rich.events(filter)
    assert info.value.column == column


@pytest.mark.parametrize("kwargs, message", [
    ({"columns": ["pid", "nonsense"]}, "Unknown field: 'nonsense'.*timestamp_text"),
    ({"columns": "process_name_text"}, "Unknown field"),
    ({"columns": []}, "no column"),
    ({"filter": '{"AND": [}'}, "not valid JSON"),
    ({"from_": "noon"}, "from_: 'noon' is not a time"),
    ({"filter": ["pid", "==", 1 << 70]}, "64-bit"),
    ({"filter": ["no_such_field", "==", "1"]}, "Unknown field.*fields: event_index"),
])
def test_selection_errors(rich, kwargs, message):
    with pytest.raises(ValueError, match=message):
        rich.events(**kwargs)


# -- typed columns ----------------------------------------------------------

def test_typed_columns_and_their_texts(rich, core):
    n = core.event_count
    texts = core.read_events_arrow(list(range(n)), ["timestamp", "duration", "virtualized"],
                                   3600, typed=False).to_pylist()
    with vantrel_reader.open(rich.path, tz=3600) as capture:
        table = capture.events(profiling=True, columns="all,Timestamp_Text,duration_text,"
                                                      "virtualized_text").to_arrow()
    assert table.column_names == ALL_COLUMNS + ["timestamp_text", "duration_text",
                                                "virtualized_text"]
    assert str(table.schema.field("timestamp").type) == "timestamp[ns, tz=+01:00]"
    assert table.schema.field("duration").type == pa.float64()
    assert table.schema.field("virtualized").type == pa.bool_()
    assert pa.types.is_dictionary(table.schema.field("process_name").type)
    for name in ("timestamp", "duration", "virtualized"):
        assert table.column(name + "_text").to_pylist() == [r[name] for r in texts]
    durations = table.column("duration").to_pylist()
    assert [d is None for d in durations] == [r["duration"] == "" for r in texts]
    assert any(d is None for d in durations)
    virtualized = table.column("virtualized").to_pylist()
    assert [{"True": True, "False": False}.get(r["virtualized"]) for r in texts] == virtualized
    assert None in virtualized and True in virtualized
    assert table.column("stacktrace").type == pa.list_(pa.uint64())


def test_pages_head_and_read(rich, core):
    events = rich.events("event_class is Registry", columns=["event_index", "operation", "path"])
    whole = events.to_arrow()
    batches = list(events.iter_batches(rows=5))
    assert [b.num_rows for b in batches[:-1]] == [5] * (len(batches) - 1)
    assert pa.Table.from_batches(batches).equals(whole)
    assert all(b.schema.equals(events.schema) for b in batches)
    assert events.head(3).to_arrow().equals(whole.slice(0, 3))
    assert events.head(1000).to_arrow().num_rows == whole.num_rows == len(events)
    assert rich.events(profiling=True).head(2).to_arrow().column("event_index").to_pylist() == [0, 1]
    picked = rich.read(np.array([7, 2, 7]), ["event_index", "pid"])
    assert picked.column("event_index").to_pylist() == [7, 2, 7]
    assert rich.read([], "pid").num_rows == 0
    with pytest.raises(IndexError):
        rich.read([core.event_count])
    for rows in (0, -1, 2.5):
        with pytest.raises(ValueError):
            next(events.iter_batches(rows=rows))


def test_native_batches(rich, core):
    events = rich.events("pid is 800", columns="timestamp,timestamp_text,duration,detail")
    (batch,) = events.iter_batches(typed=False)
    assert batch.schema.names == ["timestamp", "duration", "detail"]
    expected = core.read_events_arrow(events.indices(), ["timestamp", "duration", "detail"], 0,
                                      typed=False)
    assert batch.equals(expected.select(["timestamp", "duration", "detail"]))


def test_nothing_selected(rich):
    events = rich.events("pid is 999999", columns="timestamp,pid")
    assert len(events) == 0 and list(events.iter_batches()) == []
    table = events.to_arrow()
    assert table.num_rows == 0 and table.schema.equals(events.schema)
    assert events.stats("pid").num_rows == 0


# -- counts -----------------------------------------------------------------

@pytest.mark.parametrize("field", ["operation", "process_name", "result", "path", "pid"])
def test_stats_equal_the_native_counts(rich, core, field):
    expected = core.count_by(field, {"NOT": ["event_class", "==", "Profiling"]}, 0)
    stats = rich.events().stats(field)
    assert stats.column_names == [field, "count"]
    if field != "path":  # the native count folds the letter case of paths
        assert dict(zip(*stats.to_pydict().values())) == expected
    counts = stats.column("count").to_pylist()
    assert counts == sorted(counts, reverse=True) and sum(counts) == sum(expected.values())


@pytest.mark.parametrize("field", ["event_class", "operation", "result", "process_name", "pid",
                                   "category"])
@pytest.mark.parametrize("selection", [
    {}, {"profiling": True}, {"filter": "operation is RegQueryValue or pid is 800"},
    {"filter": "pid is 999999"}, {"from_": "+2", "to": "+9"}])
def test_native_counts_equal_the_counts_of_the_rows(rich, field, selection):
    from vantrel_reader import summaries

    events = rich.events(**selection)
    assert events.native_counts(field) is not None
    rows = rich.events(columns=[field], **selection).iter_batches(typed=False)
    expected = summaries.count_by(rows, [field])
    assert events.stats(field).equals(expected)


def test_native_counts_take_aliases(rich):
    events = rich.events()
    assert events.native_counts("Process Name").equals(events.native_counts("process_name"))
    assert events.native_counts("Process Name").column_names == ["process_name", "count"]


@pytest.mark.parametrize("make", [
    lambda c, columns=None: c.events("pid >= 0", columns).first(7),
    # No level left for the leaf that leaves profiling events out.
    lambda c, columns=None: c.events(nested_not(500), columns),
])
def test_counts_of_selections_no_tree_describes(rich, make):
    from vantrel_reader import summaries

    events = make(rich)
    assert events.native_counts("operation") is None
    rows = make(rich, ["operation"]).iter_batches(typed=False)
    expected = summaries.count_by(rows, ["operation"])
    assert expected.column("count").to_pylist() and events.stats("operation").equals(expected)


def test_stats_by_several_columns(rich):
    events = rich.events(profiling=True, columns="event_class,process_name")
    stats = events.stats(["event_class", "Process Name"])
    assert stats.column_names == ["event_class", "process_name", "count"]
    pairs = events.to_arrow().select(["event_class", "process_name"]).to_pylist()
    seen = {}
    for p in pairs:
        key = (p["event_class"], p["process_name"])
        seen[key] = seen.get(key, 0) + 1
    assert {(r["event_class"], r["process_name"]): r["count"] for r in stats.to_pylist()} == seen
    ordered = [(-r["count"], r["event_class"], r["process_name"]) for r in stats.to_pylist()]
    assert ordered == sorted(ordered)


@pytest.mark.parametrize("kind", ["files", "registry", "network", "processes"])
def test_summaries_equal_the_command_line(rich, rich_path, capsys, kind):
    from vantrel_reader import cli

    assert cli.main(["summary", kind, rich_path, "--top", "0", "--format", "json"]) == 0
    shown = json.loads(capsys.readouterr().out)
    assert shown, "the capture has events of every summary"
    assert json.loads(json.dumps(rich.events().summary(kind).to_pylist())) == shown


def test_stats_by_time_equal_the_command_line(rich, rich_path, capsys):
    from vantrel_reader import cli

    assert cli.main(["stats", rich_path, "--by", "time", "--bucket", "100ms", "--format",
                     "json"]) == 0
    shown = json.loads(capsys.readouterr().out)
    counts = rich.events().stats("time", bucket="100ms")
    assert counts.column_names == ["time", "count"]
    assert counts.column("count").to_pylist() == [b["count"] for b in shown["by"]["time"]]
    assert 0 in counts.column("count").to_pylist()  # empty buckets are shown


# -- captures beyond the writer's ------------------------------------------

@pytest.mark.parametrize("path", [
    SAMPLE_CAPTURE,
    pytest.param(REAL_CAPTURE, marks=pytest.mark.skipif(
        not os.path.exists(REAL_CAPTURE), reason="recorded capture not present"))])
def test_recorded_and_sample_captures(path):
    with _pml_core.VantrelReaderCore(path) as reader, \
            vantrel_reader.open(path, tz="Europe/Berlin") as capture:
        n = reader.event_count
        assert capture.event_count == n
        everything = capture.events(profiling=True, columns="all")
        table = everything.to_arrow()
        assert table.num_rows == n
        assert table.column("event_index").to_pylist() == list(range(n))
        assert table.column("timestamp").null_count == 0
        expected = reader.count_by("operation", ["event_class", "!=", "Profiling"], 3600)
        stats = capture.events().stats("operation")
        assert dict(zip(*stats.to_pydict().values())) == expected
        assert len(capture.processes()) == len(reader.processes(0))
        assert capture.process_tree()
        created = capture.events("operation is CreateFile")
        assert created.count() == reader.count_events(
            {"AND": [["event_class", "!=", "Profiling"], ["operation", "==", "CreateFile"]]}, 0)
        assert created.count() > 0
        process = capture.processes().to_pylist()[0]
        assert capture.modules(process).column("path").to_pylist() == [
            m["path"] for m in reader.process_modules(process["process_index"])]


def test_public_names_have_docstrings():
    public = [vantrel_reader.open, vantrel_reader.Capture, vantrel_reader.Events]
    for cls in (vantrel_reader.Capture, vantrel_reader.Events):
        public += [getattr(cls, name) for name in vars(cls)
                   if not name.startswith("_") or name in ("__enter__", "__exit__", "__len__")]
    missing = [getattr(obj, "__qualname__", repr(obj)) for obj in public
               if not (getattr(obj, "__doc__", None) or "").strip()]
    assert missing == []


def test_filter_and_select_make_new_selections(rich):
    events = rich.events("pid is 800", columns=["event_index", "pid"])
    registry = rich.events("event_class is Registry", columns=["event_index"]).indices().tolist()
    both = rich.events("pid is 800 and event_class is Registry").indices().tolist()
    assert both and events.filter("event_class is Registry").indices().tolist() == both
    assert events.filter(["event_class", "is", "Registry"]).columns == ["event_index", "pid"]
    # Of a selection cut by first(n): those of its n events the filter keeps.
    first = events.first(5)
    kept = [i for i in first.indices().tolist() if i in registry]
    assert first.filter("event_class is Registry").indices().tolist() == kept
    chosen = events.select(["operation"])
    assert chosen.columns == ["operation"] and events.columns == ["event_index", "pid"]
    assert len(chosen.to_arrow()) == len(events)


def test_a_named_zone_is_kept_by_name_across_a_daylight_saving_change(write_capture):
    # Europe/Berlin moves from +01:00 to +02:00 at 01:00 UTC on 2024-03-31.
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    for hour in (0, 2):
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20,
                    timestamp=w.filetime(2024, 3, 31, hour, 30, 0))
    with vantrel_reader.open(write_capture(c), tz="Europe/Berlin") as capture:
        table = capture.events(columns="timestamp,timestamp_text", profiling=True).to_arrow()
        assert table.schema.field("timestamp").type.tz == "Europe/Berlin"
        local = [t.strftime("%H:%M%z") for t in table.column("timestamp").to_pandas()]
        assert local == ["01:30+0100", "04:30+0200"]
        # The display texts keep the one offset of the capture's first event.
        assert [t[11:16] for t in table.column("timestamp_text").to_pylist()] == ["01:30", "03:30"]
        assert capture.processes().schema.field("start_time").type.tz == "Europe/Berlin"
