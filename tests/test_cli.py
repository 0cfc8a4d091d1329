"""The vantrel-reader command, run as a user runs it: a subprocess on captures
made with the writer. Output is checked against what the module itself
returns for the same capture."""

import csv
import datetime
import json
import os
import pty
import shutil
import subprocess
import sys
from collections import Counter

import pytest

import _pml_core
from vantrel_reader.process_tree import known_time
import pml_writer as w

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)  # the package's Python modules, for the checks run in-process
SAMPLE = os.path.join(ROOT, "samples", "sample.pml")
ALL_COLUMNS = ["event_index", "event_class", "operation", "duration", "timestamp", "result",
               "tid", "process_index", "process_name", "pid", "parent_pid", "image_path",
               "command_line", "user", "company", "version", "description", "integrity",
               "session", "authentication_id", "virtualized", "is_64_bit", "path", "category",
               "detail", "stacktrace", "stack_locations"]
T0 = w.filetime(2024, 1, 17, 21, 20, 0)
KERNEL_ADDRESS = 0xFFFFF80212345678  # above the signed 64-bit range


def cli_env(extra_path=None):
    """The environment of a run: this tree's package first on the path."""
    env = dict(os.environ)
    parts = ([extra_path] if extra_path else []) + [ROOT]
    if env.get("PYTHONPATH"):
        parts.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(parts)
    return env


def run(*args, extra_path=None, env=None, **kwargs):
    return subprocess.run([sys.executable, "-m", "vantrel_reader", *map(str, args)],
                          capture_output=True, text=True, encoding="utf-8",
                          env=env or cli_env(extra_path), timeout=120, **kwargs)


def ok(*args, **kwargs):
    p = run(*args, **kwargs)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    return p.stdout


def build_rich_capture():
    """Every kind of value the columns can hold: a pending result, a failed
    one, a stored virtualization value that is neither 0 nor 1, a kernel
    stack address, a process name with a blank, texts with quotes, "=" and
    backslashes."""
    c = w.Capture(computer_name="ANALYST-PC", processors=2, ram=8 << 30)
    c.add_process(4, pid=4, process_name="System", user="NT AUTHORITY\\SYSTEM",
                  start_time=T0 - 10 ** 8, modules=[
                      w.Module(base_address=0xFFFFF80000000000, size=0x1000,
                               path="C:\\Windows\\system32\\ntoskrnl.exe", version="10.0")])
    c.add_process(8, pid=800, parent_pid=4, process_name="svchost.exe",
                  command_line="svchost.exe -k=netsvcs", user="NT AUTHORITY\\SYSTEM",
                  authentication_id=0x3E7, modules=[
                      w.Module(base_address=0x7FF800000000, size=0x2000,
                               path="C:\\Windows\\System32\\svchost.exe", version="10.0.1"),
                      w.Module(base_address=0x7FF810000000, size=0x3000,
                               path="C:\\Windows\\System32\\ntdll.dll", version="10.0.2")])
    c.add_process(12, pid=1200, parent_pid=800, process_name="note pad.exe", virtualized=1,
                  command_line="\"C:\\Tools\\note pad.exe\" it's.txt", session=1,
                  user="DESKTOP\\ana", integrity="Medium", start_time=T0 - 5 * 10 ** 7,
                  end_time=T0 + 10 ** 8)
    c.add_process(16, pid=1600, parent_pid=800, process_name="odd.exe", virtualized=2,
                  is_64bit=False)
    c.add_hostname(bytes([10, 0, 0, 5]), "files.lan")
    c.add_port(445, True, "microsoft-ds")

    t = [T0]

    def ev(pi, cls, op, detail=b"", result=0, duration=1000, stack=()):
        t[0] += 7 * 10 ** 6  # 0.7 s apart, so that time filters split the events
        c.add_event(process_index=pi, tid=100 + pi, event_class=cls, operation=op,
                    duration=duration, timestamp=t[0], result=result, stack=stack,
                    detail=detail)

    ev(8, w.EC_PROCESS, 1, w.process_create_detail(1200, "C:\\Tools\\note pad.exe",
                                                   "note pad.exe it's.txt"))
    ev(12, w.EC_PROCESS, 3, w.thread_create_detail(4321), stack=[0x7FF800001000])
    for i in range(12):
        pi = (8, 12, 16, 4)[i % 4]
        ev(pi, w.EC_REGISTRY, i % 3, w.registry_path_detail(
            i % 3, "\\REGISTRY\\MACHINE\\Software\\Vantrel\\Key%d" % i),
            result=0xC0000034 if i % 5 == 0 else 0, duration=i * 40000,
            stack=[0x7FF800000000 + i, KERNEL_ADDRESS][: i % 3])
        ev(pi, w.EC_FILE_SYSTEM, 20, w.filesystem_path_detail(
            "C:\\Windows\\System32\\file%d.dll" % i), duration=2 ** i)
    ev(12, w.EC_NETWORK, 2, w.network_detail("10.0.0.7", 50000, "10.0.0.5", 445, True, 1460,
                                             [("seqnum", "3")]), stack=[KERNEL_ADDRESS])
    ev(16, w.EC_PROFILING, 0, w.profiling_detail(15625000, 0, 1 << 20, 2 << 20))
    ev(8, w.EC_REGISTRY, 0, w.registry_path_detail(0, "\\REGISTRY\\USER\\pending"),
       result=0x103)
    ev(12, w.EC_PROCESS, 2, w.process_exit_detail(0, 10, 20))
    return c


@pytest.fixture(scope="module")
def rich(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("cli") / "rich.pml")
    build_rich_capture().write(path)
    return path


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """Enough output to fill a pipe many times over."""
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe", modules=[
        w.Module(base_address=0x10000 * i, size=0x1000, path="C:\\m\\%05d.dll" % i)
        for i in range(3000)])
    for i in range(3000):
        c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=0, timestamp=T0 + i,
                    detail=w.registry_path_detail(0, "\\REGISTRY\\MACHINE\\K%05d" % i))
    path = str(tmp_path_factory.mktemp("cli") / "big.pml")
    c.write(path)
    return path


@pytest.fixture(scope="module")
def reader(rich):
    r = _pml_core.VantrelReaderCore(rich)
    yield r
    r.close()


def event_indices(capture, *args):
    out = ok("events", capture, "--profiling",
             "--format", "jsonl", "--columns", "event_index", *args)
    return [json.loads(line)["event_index"] for line in out.splitlines()]


# -- info and processes -------------------------------------------------------

def parse_pairs(text):
    return dict(line.split(":", 1) for line in text.splitlines())


@pytest.mark.parametrize("tz_args, offset, label", [
    ([], 0, "UTC"), (["--tz", "3600"], 3600, "UTC+01:00"),
    (["--tz=-05:30"], -19800, "UTC-05:30"), (["--tz", "local"], 7200, "UTC+02:00")])
def test_info(rich, reader, tz_args, offset, label):
    env = cli_env()
    env["TZ"] = "UTC-2"  # POSIX spelling of two hours east of UTC
    out = run("info", rich, *tz_args, env=env)
    assert out.returncode == 0 and out.stderr == ""
    info = {k: v.strip() for k, v in parse_pairs(out.stdout).items()}
    n = reader.event_count
    first, last = reader.read_events_batch([0, n - 1], ["timestamp"], offset)
    assert info["Computer Name"] == "ANALYST-PC"
    assert info["Logical Processors"] == "2"
    assert info["Events"] == str(n)
    assert info["Processes"] == "4"
    assert info["First event"] == first["timestamp"]
    assert info["Last event"] == last["timestamp"]
    assert info["Time zone"] == label
    # Every other system detail is there as the module gives it.
    for key, value in reader.system_details().items():
        assert info[key] == value


def test_info_of_a_capture_without_events(tmp_path):
    path = tmp_path / "empty.pml"
    w.Capture().write(str(path))
    info = {k: v.strip() for k, v in parse_pairs(ok("info", path)).items()}
    assert (info["Events"], info["Processes"], info["First event"]) == ("0", "0", "-")


def test_processes_table(rich, reader):
    lines = ok("processes", rich, "--tz", 3600).splitlines()
    header = lines[0].split()
    assert header[:4] == ["process_index", "pid", "parent_pid", "process_name"]
    processes = reader.processes(3600)
    assert len(lines) == 1 + len(processes)
    name_col = lines[0].index("process_name")
    start_col = lines[0].index("start_time")
    for p, line in zip(processes, lines[1:]):
        assert line.split()[:3] == [str(p["process_index"]), str(p["pid"]),
                                    str(p["parent_pid"])]
        # Aligned: each value starts under its heading, blanks and all.
        assert line[name_col:].startswith(p["process_name"] + "  ")
        # A time never set shows empty.
        start = known_time(p["start_time"]) or ""
        assert (line[start_col:] + " ").startswith(start + " ")
        assert line.endswith(p["command_line"])


def test_processes_with_modules(rich, reader):
    lines = ok("processes", rich, "--modules").splitlines()
    owner = {}
    current = None
    for line in lines[1:]:
        if line.startswith("    "):
            if line.split()[0] != "base_address":
                owner[line.split()[-1]] = current
        else:
            current = int(line.split()[0])
    expected = {m["path"]: p["process_index"] for p in reader.processes(0)
                for m in reader.process_modules(p["process_index"])}
    assert owner == expected
    assert "0xfffff80000000000" in "\n".join(lines)


# -- events -------------------------------------------------------------------

def test_events_table(rich, reader):
    lines = ok("events", rich, "--profiling",
               "--limit", 3, "--columns", "pid,Process Name,date").splitlines()
    assert lines[0].split() == ["pid", "process_name", "timestamp"]
    rows = reader.read_events_batch([0, 1, 2], ["pid", "process_name", "timestamp"], 0)
    assert len(lines) == 4
    for row, line in zip(rows, lines[1:]):
        assert line.split("  ")[0].strip() == str(row["pid"])
        assert row["process_name"] in line and line.endswith(row["timestamp"])


def test_events_table_of_an_empty_selection_is_its_heading(rich):
    assert ok("events", rich, "--profiling",
              "-f", "pid is 99999", "-c", "pid,path").split() == ["pid", "path"]


def test_table_keeps_each_event_on_one_line(rich, reader):
    # The Process Start environment and similar texts hold line breaks.
    out = ok("events", rich, "--profiling",
             "--columns", "event_index,command_line,detail,stacktrace")
    assert len(out.splitlines()) == 1 + reader.event_count


def test_default_columns(rich, reader):
    rows = [json.loads(line) for line in ok("events", rich, "--profiling",
                                            "--format", "jsonl").splitlines()]
    assert list(rows[0]) == ["event_index", "timestamp", "process_name", "pid", "operation",
                             "path", "result", "detail"]
    assert len(rows) == reader.event_count


@pytest.mark.parametrize("limit, page_size", [(0, 5000), (5, 2), (9, 9), (1000, 4)])
def test_limit_and_pages(rich, reader, limit, page_size):
    got = event_indices(rich, "--limit", limit, "--page-size", page_size)
    assert got == list(range(min(limit, reader.event_count)))


def test_limit_after_a_filter(rich, reader):
    tree = ["process_name", "regex", "svchost"]
    assert event_indices(rich, "-f", "process_name regex svchost", "-n", 4) == \
        reader.filter_events(tree, 0)[:4]


# -- readable filters ------------------------------------------------------------

FILTER_CASES = [
    ("process_name regex svchost", ["process_name", "regex", "svchost"]),
    ("pid is 800 or pid == 1200", {"OR": [["pid", "is", 800], ["pid", "==", 1200]]}),
    # "not" binds tighter than "and", "and" tighter than "or".
    ("not event_class is Registry and duration >= 0.0001",
     {"AND": [{"NOT": ["event_class", "is", "Registry"]}, ["duration", ">=", 0.0001]]}),
    ("pid is 4 or pid is 800 and operation regex ^Reg",
     {"OR": [["pid", "is", 4], {"AND": [["pid", "is", 800], ["operation", "regex", "^Reg"]]}]}),
    ("(pid is 4 or pid is 800) and operation regex ^Reg",
     {"AND": [{"OR": [["pid", "is", 4], ["pid", "is", 800]]}, ["operation", "regex", "^Reg"]]}),
    ("not (pid is 4 or result regex 'NAME NOT FOUND')",
     {"NOT": {"OR": [["pid", "is", 4], ["result", "regex", "NAME NOT FOUND"]]}}),
    ("NOT NOT pid is 4 AND Operation REGEX reg",
     {"AND": [["pid", "is", 4], ["operation", "regex", "reg"]]}),
    ('"process name" regex "note pad"', ["process name", "regex", "note pad"]),
    ("pid>=1200", ["pid", ">=", 1200]),
    ("pid<=800 and pid!=4", {"AND": [["pid", "<=", 800], ["pid", "!=", 4]]}),
    ("command_line regex -k=netsvcs", ["command_line", "regex", "-k=netsvcs"]),
    ("command_line regex 'it''s'", ["command_line", "regex", "it's"]),
    ('path regex "\\\\System32\\\\file1[0-9]?\\.dll$"',
     ["path", "regex", "\\\\System32\\\\file1[0-9]?\\.dll$"]),
    ('path regex "^\\\\REGISTRY\\\\MACHINE\\\\.*Key(3|4)$"',
     ["path", "regex", "^\\\\REGISTRY\\\\MACHINE\\\\.*Key(3|4)$"]),
    ("virtualized is true or is_64_bit is false",
     {"OR": [["virtualized", "is", True], ["is_64_bit", "is", False]]}),
    ("event_class is 'file system' and path regex 'file1[01]'",
     {"AND": [["event_class", "is", "FILE SYSTEM"], ["path", "regex", "file1[01]"]]}),
    ("result regex ^SUCCESS$ and category regex read", {"AND": [
        ["result", "regex", "^SUCCESS$"], ["category", "regex", "read"]]}),
    ("authentication_id is 00000000:000003e7", ["authentication_id", "is", 0x3E7]),
    ("event_index >= 10 and event_index <= 20 and tid is 108",
     {"AND": [["event_index", ">=", 10], ["event_index", "<=", 20], ["tid", "is", 108]]}),
    # The value "and" is a value here, not a keyword.
    ("process_name regex and or pid is 4",
     {"OR": [["process_name", "regex", "and"], ["pid", "is", 4]]}),
]


@pytest.mark.parametrize("text, tree", FILTER_CASES, ids=[c[0] for c in FILTER_CASES])
def test_readable_filter_selects_what_its_tree_selects(rich, reader, text, tree):
    expected = reader.filter_events(tree, 0)
    assert event_indices(rich, "--filter", text) == expected


@pytest.mark.parametrize("tz", [0, 3600, -7200])
def test_time_filters_read_times_in_the_chosen_zone(rich, reader, tz):
    # The same instants written as wall-clock times of the zone.
    start = datetime.datetime(2024, 1, 17, 21, 20, 4) + datetime.timedelta(seconds=tz)
    end = start + datetime.timedelta(seconds=5.5)
    text = "timestamp >= %s and date <= '%s'" % (start.isoformat(), end.isoformat())
    tree = {"AND": [["timestamp", ">=", start.isoformat()],
                    ["timestamp", "<=", end.isoformat()]]}
    expected = reader.filter_events(tree, tz)
    assert expected == reader.filter_events({"AND": [
        ["timestamp", ">=", "2024-01-17T21:20:04"],
        ["timestamp", "<=", "2024-01-17T21:20:09.5"]]}, 0)
    assert 0 < len(expected) < reader.event_count
    assert event_indices(rich, "--tz", str(tz), "-f", text) == expected
    assert event_indices(rich, "--tz=%d" % tz, "-f", json.dumps(tree)) == expected


def test_filter_cases_are_selective(reader):
    """Each case above keeps some events and drops others, so that a
    translation fault cannot pass unseen."""
    for text, tree in FILTER_CASES:
        assert 0 < len(reader.filter_events(tree, 0)) < reader.event_count, text


def test_json_tree_and_repeated_filters(rich, reader):
    a = ["operation", "regex", "^Reg"]
    b = {"NOT": ["pid", "is", 800]}
    expected = reader.filter_events({"AND": [a, b]}, 0)
    assert event_indices(rich, "-f", json.dumps({"AND": [a, b]})) == expected
    assert event_indices(rich, "-f", "operation regex ^Reg", "-f", json.dumps(b)) == expected
    assert event_indices(rich, "-f", " " + json.dumps(a)) == reader.filter_events(a, 0)


@pytest.mark.skipif(not os.path.exists(SAMPLE), reason="sample capture not present")
@pytest.mark.parametrize("text, tree", [
    ("event_class is Network or operation regex ^Reg",
     {"OR": [["event_class", "is", "Network"], ["operation", "regex", "^Reg"]]}),
    ("process_name regex svchost and not (category regex Read or duration <= 0.0001)",
     {"AND": [["process_name", "regex", "svchost"],
              {"NOT": {"OR": [["category", "regex", "Read"], ["duration", "<=", 0.0001]]}}]}),
])
def test_readable_filter_on_the_sample(text, tree):
    r = _pml_core.VantrelReaderCore(SAMPLE)
    expected = r.filter_events(tree, 0)
    r.close()
    assert 0 < len(expected)
    assert event_indices(SAMPLE, "-f", text) == expected


def test_readable_translation_shapes():
    from vantrel_reader.filters import parse_filter, parse_readable

    assert parse_readable("a is 1 or b is 2 and not c is 3 or d is 4") == {"OR": [
        ["a", "is", "1"], {"AND": [["b", "is", "2"], {"NOT": ["c", "is", "3"]}]},
        ["d", "is", "4"]]}
    assert parse_readable("((a is 1))") == ["a", "is", "1"]
    assert parse_readable("'and' is \"or\"") == ["and", "is", "or"]
    assert parse_readable("a regex 'x\"y' and b regex \"p\"\"q\"") == {"AND": [
        ["a", "regex", 'x"y'], ["b", "regex", 'p"q']]}
    assert parse_readable("path regex C:\\Win\\\\x") == ["path", "regex", "C:\\Win\\\\x"]
    assert parse_readable("a!=1") == ["a", "!=", "1"]
    assert parse_filter('  {"NOT": ["pid", "is", 4]}') == {"NOT": ["pid", "is", 4]}


# -- exports ------------------------------------------------------------------------

EXPORT_TZ = 3600
TRISTATE = {"True": True, "False": False}


def plain_type(t):
    """A column type with dictionary encoding taken off: the module may give
    a text column either way."""
    return t.value_type if pa_types().is_dictionary(t) else t


def pa_types():
    return pytest.importorskip("pyarrow").types


def module_batch(reader, indices, tz):
    """The module's display values of the events, the process values of an
    event whose process is unknown null (as the typed batch has them)."""
    pa = pytest.importorskip("pyarrow")
    texts = reader.read_events_arrow(list(indices), ALL_COLUMNS, tz, typed=False)
    unknown = reader.read_events_arrow(list(indices), ["pid"], tz).column("pid").is_null()
    columns = [pa.compute.if_else(unknown, pa.scalar(None, plain_type(texts.column(n).type)),
                                  texts.column(n)) if n in PROCESS_VALUES else texts.column(n)
               for n in texts.schema.names]
    return pa.RecordBatch.from_arrays(columns, names=texts.schema.names)


PROCESS_VALUES = ("process_name", "pid", "parent_pid", "image_path", "command_line", "user",
                  "company", "version", "description", "integrity", "session",
                  "authentication_id", "virtualized", "is_64_bit")


def hexes(stack):
    return ["0x%x" % a for a in stack]


def epoch_ns(text, tz):
    """The instant of the module's local time text, in nanoseconds since 1970."""
    local = datetime.datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")
    seconds = (local - datetime.datetime(1970, 1, 1)).days * 86400 + \
        (local - datetime.datetime(1970, 1, 1)).seconds - tz
    return seconds * 10 ** 9 + int(text[20:27]) * 100


def as_jsonl(row):
    out = dict(row)
    out["timestamp"] = row["timestamp"] + "+01:00"
    out["duration"] = float(row["duration"]) if row["duration"] else None
    out["virtualized"] = TRISTATE.get(row["virtualized"])
    out["detail"] = json.loads(row["detail"])
    out["stacktrace"] = hexes(row["stacktrace"])
    return out


def as_csv(name, value):
    if value is None:
        return ""
    if name == "virtualized":
        return {"True": "true", "False": "false"}.get(value, "")
    if name == "stacktrace":
        return ",".join(hexes(value))
    if name == "stack_locations":
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


EXPORT_ARGS = [
    ([], None),
    (["-f", "process_name regex svchost or pid is 1600", "--page-size", "3"],
     {"OR": [["process_name", "regex", "svchost"], ["pid", "is", 1600]]}),
    (["--limit", "7", "--page-size", "2"], None),
]


def expected_indices(reader, args, tree):
    indices = reader.filter_events(tree, EXPORT_TZ)
    if "--limit" in args:
        indices = indices[:int(args[args.index("--limit") + 1])]
    return indices


def export(rich, tmp_path, name, args):
    out = tmp_path / name
    ok("events", rich, "--profiling", "--columns", "all", "--tz", EXPORT_TZ, "-o", out, *args)
    return out


@pytest.mark.parametrize("args, tree", EXPORT_ARGS)
def test_csv_export(rich, reader, tmp_path, args, tree):
    rows = read_csv(export(rich, tmp_path, "events.csv", args))
    expected = module_batch(reader, expected_indices(reader, args, tree), EXPORT_TZ).to_pylist()
    assert rows[0] == ALL_COLUMNS
    assert len(rows) == 1 + len(expected)
    for api, cells in zip(expected, rows[1:]):
        got = dict(zip(ALL_COLUMNS, cells))
        # A duration is a number of seconds; a pending event has none.
        duration = got.pop("duration")
        assert (float(duration) if duration else None) == \
            (float(api["duration"]) if api["duration"] else None)
        # The detail is the module's text itself, not a re-encoding of it.
        assert got == {c: as_csv(c, api[c]) for c in ALL_COLUMNS if c != "duration"}


@pytest.mark.parametrize("args, tree", EXPORT_ARGS)
def test_jsonl_export(rich, reader, tmp_path, args, tree):
    lines = export(rich, tmp_path, "events.jsonl", args).read_text(encoding="utf-8").splitlines()
    expected = module_batch(reader, expected_indices(reader, args, tree), EXPORT_TZ).to_pylist()
    assert [json.loads(line) for line in lines] == [as_jsonl(r) for r in expected]
    assert all(list(json.loads(line)) == ALL_COLUMNS for line in lines)
    for line, api in zip(lines, expected):
        assert '"detail":%s,' % api["detail"] in line


def test_jsonl_to_standard_output_keeps_requested_columns_only(rich, reader):
    out = ok("events", rich, "--profiling", "--format", "jsonl", "-c", "detail,pid,stacktrace")
    rows = [json.loads(line) for line in out.splitlines()]
    api = reader.read_events_arrow(list(range(reader.event_count)), ["pid"], 0).to_pylist()
    assert [r["pid"] for r in rows] == [r["pid"] for r in api]
    assert all(list(r) == ["detail", "pid", "stacktrace"] for r in rows)


def parquet_types(reader):
    pa = pytest.importorskip("pyarrow")
    types = {f.name: plain_type(f.type) for f in module_batch(reader, [], 0).schema}
    types.update(timestamp=pa.timestamp("ns", tz="+01:00"), duration=pa.float64(),
                 virtualized=pa.bool_())
    return types


@pytest.mark.parametrize("args, tree", EXPORT_ARGS)
def test_parquet_export(rich, reader, tmp_path, args, tree):
    pq = pytest.importorskip("pyarrow.parquet")
    pa = pytest.importorskip("pyarrow")
    table = pq.read_table(export(rich, tmp_path, "events.parquet", args))
    assert {f.name: plain_type(f.type) for f in table.schema} == parquet_types(reader)
    assert table.column_names == ALL_COLUMNS
    expected = module_batch(reader, expected_indices(reader, args, tree), EXPORT_TZ).to_pylist()
    assert table["timestamp"].cast(pa.int64()).to_pylist() == [
        epoch_ns(r["timestamp"], EXPORT_TZ) for r in expected]
    rows = table.drop(["timestamp"]).to_pylist()
    for r in expected:
        del r["timestamp"]
        r["duration"] = float(r["duration"]) if r["duration"] else None
        r["virtualized"] = TRISTATE.get(r["virtualized"])
    assert rows == expected


def test_typed_values_that_matter(rich, tmp_path):
    """The values that lose something in a careless export: a kernel address
    above 2^53, a pending event, a stored virtualization value of 2, and the
    instant of a time whatever the zone it was exported in."""
    pq = pytest.importorskip("pyarrow.parquet")
    pa = pytest.importorskip("pyarrow")
    columns = "timestamp,duration,virtualized,stacktrace"
    ok("events", rich, "--profiling", "-c", columns, "-o", tmp_path / "utc.parquet")
    ok("events", rich, "--profiling",
       "-c", columns, "--tz=-05:30", "-o", tmp_path / "west.parquet")
    utc, west = (pq.read_table(tmp_path / n) for n in ("utc.parquet", "west.parquet"))
    assert utc["timestamp"].cast(pa.int64()) == west["timestamp"].cast(pa.int64())
    assert west.schema.field("timestamp").type == pa.timestamp("ns", tz="-05:30")
    assert [KERNEL_ADDRESS] in utc["stacktrace"].to_pylist()
    assert None in utc["virtualized"].to_pylist() and None in utc["duration"].to_pylist()
    lines = ok("events", rich, "--profiling", "-c", columns, "--format", "jsonl", "--tz=-05:30")
    rows = [json.loads(line) for line in lines.splitlines()]
    assert ["0x%x" % KERNEL_ADDRESS] in [r["stacktrace"] for r in rows]
    assert None in [r["virtualized"] for r in rows] and None in [r["duration"] for r in rows]
    assert all(r["timestamp"].endswith("-05:30") for r in rows)
    instants = [datetime.datetime.fromisoformat(r["timestamp"][:26] + r["timestamp"][27:])
                for r in rows]
    assert [int(i.timestamp()) for i in instants] == \
        [v // 10 ** 9 for v in utc["timestamp"].cast(pa.int64()).to_pylist()]


def row_group_statistics(path):
    pq = pytest.importorskip("pyarrow.parquet")
    group = pq.ParquetFile(path).metadata.row_group(0)
    return {group.column(i).path_in_schema.split(".")[0]: group.column(i).is_stats_set
            for i in range(group.num_columns)}


def test_parquet_files_keep_statistics_but_for_stacks(rich, tmp_path):
    """Minimum and maximum select row groups by time or pid; a stack's would
    select nothing, so the files keep none for them."""
    import vantrel_reader
    from vantrel_reader import datasets
    columns = "timestamp,pid,path,stacktrace,stack_locations"
    expected = {"timestamp": True, "pid": True, "path": True, "stacktrace": False,
                "stack_locations": False}
    ok("events", rich, "--profiling", "-c", columns, "-o", tmp_path / "events.parquet")
    assert row_group_statistics(tmp_path / "events.parquet") == expected
    with vantrel_reader.open(rich) as capture:
        batch = capture.events(columns=columns.split(",")).to_arrow().to_batches()[0]
    datasets.write_files(str(tmp_path), batch.schema, [batch], 1000)
    assert row_group_statistics(tmp_path / "part-0.parquet") == expected


def test_parquet_exports_of_several_captures_read_as_one(rich, reader, tmp_path):
    ds = pytest.importorskip("pyarrow.dataset")
    other = tmp_path / "other.pml"
    c = w.Capture()
    c.add_process(1, pid=10, process_name="b.exe")
    c.add_event(process_index=1, event_class=w.EC_PROFILING, timestamp=T0,
                detail=w.profiling_detail(1, 2, 3, 4))
    c.write(str(other))
    parts = tmp_path / "parts"
    parts.mkdir()
    columns = "event_index,pid,duration,virtualized,stacktrace,detail,timestamp"
    ok("events", rich, "--profiling", "-c", columns, "-o", parts / "a.parquet")
    ok("events", other, "--profiling", "-c", columns, "-o", parts / "b.parquet")
    # No event selected: the schema still comes from the columns, not the data.
    ok("events", other, "--profiling", "-c", columns, "-f", "pid is 0",
       "-o", parts / "c.parquet")
    table = ds.dataset(str(parts), format="parquet").to_table()
    assert table.num_rows == reader.event_count + 1
    assert table.schema.names == columns.split(",")


def test_command_line_needs_pyarrow(rich, tmp_path):
    fake = tmp_path / "nopyarrow"
    (fake / "pyarrow").mkdir(parents=True)
    (fake / "pyarrow" / "__init__.py").write_text("raise ImportError('no pyarrow here')\n")
    for out in ("x.parquet", "x.csv"):
        p = run("events", rich, "--profiling", "-o", tmp_path / out, extra_path=str(fake))
        assert p.returncode == 2
        assert p.stderr.count("\n") == 1 and "pyarrow" in p.stderr and "Traceback" not in p.stderr
        assert not (tmp_path / out).exists()


@pytest.mark.parametrize("name, args, expected", [
    ("events.jsonl", [], "jsonl"),
    ("events.out", ["--format", "csv"], "csv"),
    # --format wins over the extension.
    ("events.parquet", ["--format", "csv"], "csv"),
    ("events.TXT", [], "table"),
])
def test_format_follows_the_option_then_the_extension(rich, tmp_path, name, args, expected):
    out = tmp_path / name
    ok("events", rich, "--profiling", "-c", "pid", "-n", 2, "-o", out, *args)
    text = out.read_text()
    assert text == {"jsonl": '{"pid":800}\n{"pid":1200}\n', "csv": "pid\n800\n1200\n",
                    "table": "pid\n800\n1200\n"}[expected]


@pytest.mark.parametrize("name", ["out.json", "out", "events.csv.gz"])
def test_unknown_output_extension(rich, tmp_path, name):
    p = run("events", rich, "--profiling", "-o", tmp_path / name)
    assert p.returncode == 2 and p.stderr.count("\n") == 1
    assert "cannot tell the format of" in p.stderr
    assert "--format (table, csv, jsonl, parquet)" in p.stderr and ".parquet" in p.stderr
    assert os.listdir(tmp_path) == []


def test_texts_that_are_not_valid_text_survive_every_format(tmp_path):
    """A lone surrogate in a UTF-16 name: each export holds the module's
    escaped text, which gives the original bytes back."""
    c = w.Capture()
    c.add_process(1, pid=10, process_name="bad\ud800name.exe")
    c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=0, timestamp=T0,
                detail=w.registry_path_detail(0, "\\REGISTRY\\k\udc00"))
    path = str(tmp_path / "surrogates.pml")
    c.write(path)
    r = _pml_core.VantrelReaderCore(path)
    expected = r.read_events_arrow([0], ["process_name", "path"], 0).to_pylist()[0]
    r.close()
    del expected["event_index"]
    assert expected["process_name"] != "bad\ud800name.exe"  # escaped, as the module does
    ok("events", path, "-c", "process_name,path", "-o", tmp_path / "out.jsonl")
    assert json.loads((tmp_path / "out.jsonl").read_text(encoding="utf-8")) == expected
    ok("events", path, "-c", "process_name,path", "-o", tmp_path / "out.csv")
    assert read_csv(tmp_path / "out.csv")[1] == list(expected.values())
    pq = pytest.importorskip("pyarrow.parquet")
    ok("events", path, "-c", "process_name,path", "-o", tmp_path / "out.parquet")
    assert pq.read_table(tmp_path / "out.parquet").to_pylist() == [expected]


def test_an_event_with_an_invalid_offset_is_left_out_of_an_export(tmp_path):
    # (A failed export leaves the earlier file: test_failed_export_leaves_no_temporary_file.)
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    for i in range(10):
        c.add_event(process_index=1, event_class=w.EC_PROFILING, timestamp=T0 + i,
                    detail=w.profiling_detail())
    data, layout = c.build()
    w.patch(data, layout.offsets_array + 5 * 5, "<I", len(data) + 100)  # event 5
    path = tmp_path / "damaged.pml"
    path.write_bytes(bytes(data))
    out = tmp_path / "out.csv"
    out.write_text("earlier export\n")
    p = run("events", path, "-o", out, "--page-size", 2, "--profiling", "-c", "event_index")
    assert p.returncode == 0 and p.stderr == ""
    assert out.read_text().split() == ["event_index", "0", "1", "2", "3", "4", "6", "7", "8", "9"]
    assert sorted(os.listdir(tmp_path)) == ["damaged.pml", "out.csv"]


@pytest.mark.parametrize("earlier_mode, mode", [(None, 0o644), (0o600, 0o600), (0o664, 0o664)])
def test_output_file_permissions(rich, tmp_path, earlier_mode, mode):
    """A new file gets the mode that the umask gives, a replaced one keeps its own."""
    out = tmp_path / "events.csv"
    if earlier_mode is not None:
        out.write_text("earlier")
        out.chmod(earlier_mode)
    old = os.umask(0o022)
    try:
        ok("events", rich, "--profiling", "-o", out)
    finally:
        os.umask(old)
    assert out.stat().st_mode & 0o777 == mode
    assert out.read_text().startswith("event_index,")


def test_output_through_a_symbolic_link(rich, tmp_path):
    target = tmp_path / "real.csv"
    target.write_text("earlier")
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    ok("events", rich, "--profiling", "-c", "pid", "-n", 1, "-o", link)
    assert link.is_symlink() and target.read_text() == "pid\n800\n"


def test_output_never_replaces_the_capture(rich, tmp_path):
    copy = tmp_path / "copy.pml"
    shutil.copy(rich, copy)
    for out in (copy, tmp_path / "." / "copy.pml"):
        p = run("events", copy, "--format", "csv", "-o", out)
        assert p.returncode == 2 and "refusing to write the output over the capture" in p.stderr
    assert copy.read_bytes() == open(rich, "rb").read()


@pytest.mark.parametrize("earlier_mode", [0o4755, 0o2775, 0o1644, 0o6711])
def test_output_never_keeps_set_id_bits(rich, tmp_path, earlier_mode):
    out = tmp_path / "events.csv"
    out.write_text("earlier")
    out.chmod(earlier_mode)
    ok("events", rich, "--profiling", "-o", out)
    assert out.stat().st_mode & 0o7777 == earlier_mode & 0o777
    assert out.read_text().startswith("event_index,")


# Pages of one event; converting the third raises the exception that follows.
FAILS_AT_THIRD_PAGE = (
    "sys.argv += ['--page-size', '1']\n"
    "converted = []\n"
    "prepare = cli.WRITERS['csv'].prepare\n"
    "def third_fails(self, batch, error):\n"
    "    converted.append(batch)\n"
    "    if len(converted) == 3:\n"
    "        raise error\n"
    "    return prepare(self, batch)\n"
    "cli.WRITERS['csv'].prepare = lambda self, batch: third_fails(self, batch, ERROR)\n"
    "ERROR = ")


@pytest.mark.parametrize("patch, status, message", [
    ("cli.WRITERS['csv'].write = fail(KeyboardInterrupt())", 130, None),
    ("cli.WRITERS['csv'].write = fail(MemoryError())", 2,
     "out of memory (a smaller --page-size needs less)"),
    ("cli.WRITERS['csv'].write = fail(ValueError('unexpected'))", 1, None),
    # Pages are converted in a worker thread, while the page before is
    # written: its errors end the export alike.
    ("cli.WRITERS['csv'].prepare = fail(MemoryError())", 2,
     "out of memory (a smaller --page-size needs less)"),
    (FAILS_AT_THIRD_PAGE + "(KeyboardInterrupt())", 130, None),
    (FAILS_AT_THIRD_PAGE + "(ValueError('unexpected'))", 1, None),
    ("cli.WRITERS['csv'].close = fail(KeyboardInterrupt())", 130, None),
    ("os.chmod = fail(KeyboardInterrupt())", 130, None),
    ("os.replace = fail(KeyboardInterrupt())", 130, None),
    ("os.replace = fail(OSError(errno.EXDEV, 'Invalid cross-device link'))", 2,
     "cannot write '{out}': Invalid cross-device link"),
])
def test_failed_export_leaves_no_temporary_file(rich, tmp_path, patch, status, message):
    out = tmp_path / "out.csv"
    out.write_text("earlier export\n")
    p = run_patched(patch, "events", rich, "--profiling", "-o", out)
    assert p.returncode == status
    if message is not None:
        assert p.stderr == "vantrel-reader: error: %s\n" % message.format(out=out)
    assert os.listdir(tmp_path) == ["out.csv"]
    assert out.read_text() == "earlier export\n"


# The directory refuses the temporary file: by a patch, which works as root
# too, and by its permissions, which root bypasses.
REFUSED_BY_PATCH = ("tempfile.mkstemp = fail(PermissionError(errno.EACCES, "
                    "'Permission denied'))")


def refused_by_permissions(folder):
    if os.geteuid() == 0:
        pytest.skip("root creates files in a directory without write permission")
    folder.chmod(0o555)


@pytest.mark.parametrize("refusal", ["patch", "permissions"])
def test_existing_output_in_a_locked_directory_is_written_in_place(rich, tmp_path, refusal):
    folder = tmp_path / "locked"
    folder.mkdir()
    out = folder / "out.csv"
    out.write_text("earlier export, longer than the new one\n" * 100)
    out.chmod(0o640)
    inode = out.stat().st_ino
    patch = REFUSED_BY_PATCH
    if refusal == "permissions":
        refused_by_permissions(folder)
        patch = ""
    try:
        p = run_patched(patch, "events", rich, "--profiling", "-c", "pid", "-n", 1, "-o", out)
        assert p.returncode == 0 and p.stderr == ""
        assert out.read_text() == "pid\n800\n"
        assert out.stat().st_ino == inode and out.stat().st_mode & 0o777 == 0o640
        assert os.listdir(folder) == ["out.csv"]
        # A failed export in place leaves the file empty, not a part that
        # would pass for the whole.
        p = run_patched(patch + "\ncli.WRITERS['csv'].close = fail(KeyboardInterrupt())",
                        "events", rich, "--profiling", "-o", out)
        assert p.returncode == 130
        assert out.read_text() == "" and os.listdir(folder) == ["out.csv"]
    finally:
        folder.chmod(0o755)


@pytest.mark.parametrize("refusal, existing, message", [
    # No file to write in place.
    (REFUSED_BY_PATCH, False, "Permission denied"),
    # Not a refusal: the earlier file is kept rather than emptied.
    ("tempfile.mkstemp = fail(OSError(errno.ENOSPC, 'No space left on device'))", True,
     "No space left on device"),
])
def test_output_that_cannot_be_created(rich, tmp_path, refusal, existing, message):
    out = tmp_path / "out.csv"
    if existing:
        out.write_text("earlier export\n")
    p = run_patched(refusal, "events", rich, "--profiling", "-o", out)
    assert p.returncode == 2
    assert p.stderr == "vantrel-reader: error: cannot write '%s': %s\n" % (out, message)
    assert os.listdir(tmp_path) == (["out.csv"] if existing else [])
    if existing:
        assert out.read_text() == "earlier export\n"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("command", ["events", "info"])
def test_full_disk_on_standard_output(rich, command):
    with open("/dev/full", "w") as full:
        p = subprocess.run([sys.executable, "-m", "vantrel_reader", command, rich],
                           stdout=full, stderr=subprocess.PIPE, text=True, env=cli_env(),
                           timeout=60)
    assert p.returncode == 1
    assert p.stderr == "vantrel-reader: error: cannot write the output: No space left on device\n"


# -- progress bar and pipes ---------------------------------------------------------

def test_progress_bar_when_asked(rich, reader, tmp_path):
    p = subprocess.run([sys.executable, "-m", "vantrel_reader", "events", rich, "--profiling",
                        "-o", str(tmp_path / "e.csv"), "--progress", "--page-size", "4"],
                       capture_output=True, env=cli_env(), timeout=60)
    assert p.returncode == 0
    n = reader.event_count
    bar = p.stderr.decode()
    assert bar.startswith("\r") and bar.endswith("100%% %d/%d events\n" % (n, n))
    assert bar.count("\n") == 1


def test_no_progress_bar_on_a_pipe_or_on_standard_output(rich, tmp_path):
    assert run("events", rich, "--profiling", "-o", tmp_path / "e.csv").stderr == ""
    assert run("events", rich, "--profiling").stderr == ""


def test_progress_bar_on_a_terminal(rich, tmp_path):
    master, slave = pty.openpty()
    p = subprocess.Popen([sys.executable, "-m", "vantrel_reader", "events", rich, "--profiling",
                          "-o", str(tmp_path / "e.jsonl")], stdout=subprocess.PIPE, stderr=slave,
                         env=cli_env())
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
    assert p.wait(timeout=60) == 0
    assert b"100%" in seen and b"events" in seen
    p.stdout.close()


def test_broken_pipe_ends_quietly(big):
    p = subprocess.Popen([sys.executable, "-m", "vantrel_reader", "events", big, "--page-size",
                          "50"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_env())
    assert p.stdout.readline().split()[0] == b"event_index"
    p.stdout.close()
    assert p.wait(timeout=60) == 0
    assert p.stderr.read() == b""
    p.stderr.close()


@pytest.mark.parametrize("command", ["events {} --format csv", "processes {} --modules",
                                     "stats {}"])
def test_shell_pipe_into_head(big, command):
    p = subprocess.run("%s -m vantrel_reader %s | head -n 1" % (
        sys.executable, command.format(big)), shell=True, capture_output=True, text=True,
        env=cli_env(), timeout=60)
    assert p.returncode == 0 and p.stderr == "" and len(p.stdout.splitlines()) == 1


# -- stats ------------------------------------------------------------------------

def parse_stats(text):
    """{field: [(value, count)]} and the total line."""
    lines = text.splitlines()
    sections, field = {}, None
    for line in lines[1:]:
        if line.startswith("By "):
            field = line.split()[1]
            sections[field] = []
        elif line.strip() and not line.split()[0] == "count":
            count, share, value = line.split(None, 2)
            sections[field].append((value, int(count), share))
    return lines[0], sections


def test_stats_overview(rich, reader):
    total, sections = parse_stats(ok("stats", rich, "--profiling", "--top", 0))
    n = reader.event_count
    assert total == "Events: %d of %d" % (n, n)
    rows = reader.read_events_batch(list(range(n)), ["event_class", "operation",
                                                     "process_name", "result"], 0)
    assert list(sections) == ["event_class", "operation", "process_name", "result"]
    for field, entries in sections.items():
        counts = Counter(r[field] or "(empty)" for r in rows)
        assert {v: c for v, c, _ in entries} == counts
        assert [c for _, c, _ in entries] == sorted(counts.values(), reverse=True)
        assert entries[0][2] == "%.1f%%" % (100.0 * entries[0][1] / n)


def test_stats_by_field_with_filter_and_top(rich, reader):
    tree = ["process_name", "regex", "svchost|note"]
    selected = reader.filter_events(tree, 0)
    total, sections = parse_stats(ok("stats", rich, "--profiling",
                                     "-f", "process_name regex 'svchost|note'",
                                     "--by", "path", "--top", 2))
    assert total == "Events: %d of %d" % (len(selected), reader.event_count)
    counts = Counter(r["path"] or "(empty)"
                     for r in reader.read_events_batch(selected, ["path"], 0))
    assert list(sections) == ["path"]
    assert [c for _, c, _ in sections["path"]] == sorted(counts.values(), reverse=True)[:2]
    assert all(counts[v] == c for v, c, _ in sections["path"])


def test_stats_of_an_empty_selection(rich, reader):
    assert ok("stats", rich, "--profiling", "-f", "pid is 99999").strip() == \
        "Events: 0 of %d" % reader.event_count


# -- bad input ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bad")
    data, _ = w.Capture().build()
    paths = {}
    for name, content in (("signature", b"XXXX" + bytes(data[4:])), ("empty", b""),
                          ("short", bytes(data[:100]))):
        paths[name] = folder / (name + ".pml")
        paths[name].write_bytes(content)
    paths["folder"] = folder
    paths["missing"] = folder / "missing.pml"
    return paths


@pytest.mark.parametrize("args, message", [
    (["info", "{missing}"], "missing.pml: No such file or directory"),
    (["info", "{folder}"], ": is a directory"),
    (["info", "{signature}"], "signature.pml: Not a "),
    (["processes", "{empty}"], "empty.pml: File is empty"),
    (["events", "{short}"], "short.pml: File too small"),
])
def test_bad_capture(damaged, args, message):
    p = run(*[a.format(**damaged) for a in args])
    assert p.returncode == 2 and p.stdout == ""
    assert p.stderr.startswith("vantrel-reader: error: ") and p.stderr.count("\n") == 1
    assert message in p.stderr


@pytest.mark.parametrize("args, message", [
    (["-f", "pid is 4 or foo is 4"],
     "at column 13: unknown field 'foo' (fields: event_index, event_class, operation"),
    (["-f", '["foo", "is", 4]'], "\": Unknown field: 'foo' (fields: event_index, "),
    (["-f", "pid lt 4"], "at column 5: Unknown operator: 'lt'"),
    (["-f", "pid > 4"], "Unknown operator: '>'"),
    (["-f", "pid regex 4"], "at column 5: Operator 'regex' not supported for 'pid'"),
    (["-f", "process_name <= x"], "Operator '<=' not supported for 'process_name'; it takes =="),
    (["-f", "pid is abc"], "at column 8: 'abc' is not a whole number"),
    (["-f", "event_class is disk"],
     "'disk' is not an event class (classes: Unknown, Process, Registry, File System"),
    (["-f", "timestamp >= yesterday"], "at column 14: 'yesterday' is not a time: expected"),
    (["-f", "stacktrace is 1"], "at column 1: Field 'stacktrace' is not filterable"),
    (["-f", "path regex '('"], "at column 12: Invalid regular expression '('"),
    (["-f", '["pid", "is"]'], "Leaf rule must be [field, op, value] (3 elements), got 2"),
    (["-f", '{"AND": []}'], "'AND' requires at least 1 child"),
    (["-f", '{"AND": [}'], "not valid JSON: Expecting value at column 10"),
    (["-f", "pid is"], "syntax error at column 7: expected a value after 'is'"),
    (["-f", "pid"], "syntax error at column 4: expected an operator after 'pid'"),
    (["-f", "pid is 4 and"], "syntax error at column 13: expected a field name"),
    (["-f", "pid is 4 pid is 5"], "syntax error at column 10: expected 'and', 'or'"),
    (["-f", "(pid is 4 or pid is 5"], "syntax error at column 1: '(' is not closed"),
    (["-f", "pid is 4)"], "syntax error at column 9: ')' without a matching '('"),
    (["-f", "path regex ^(a|b)$"], "syntax error at column 13: expected 'and', 'or'"),
    (["-f", "path regex 'C:\\x"], "syntax error at column 12: quoted text is not closed"),
    (["-f", ">= 4"], "syntax error at column 1: expected a field name, found '>='"),
    (["-f", ""], "syntax error at column 1: the filter is empty"),
    (["-c", "pid,bogus"], "--columns: Unknown field: 'bogus' (fields: event_index, "),
    (["--tz", "Mars/Base"], "argument --tz: unknown time zone 'Mars/Base'"),
    (["--tz", "100000"], "more than a day away from UTC"),
    (["--limit", "-2"], "argument --limit/-n: must be at least 0"),
    (["--format", "xml"], "argument --format: invalid choice: 'xml'"),
    (["--format", "parquet"], "the parquet format is written to a file"),
    (["-o", "/nonexistent-dir/out.csv"], "cannot write '/nonexistent-dir/out.csv'"),
])
def test_bad_events_arguments(rich, args, message):
    p = run("events", rich, "--profiling", *args)
    assert p.returncode == 2, p.stderr
    assert p.stdout == ""
    assert p.stderr.startswith("vantrel-reader: error: ") and p.stderr.count("\n") == 1, p.stderr
    assert message in p.stderr
    assert "Traceback" not in p.stderr


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: COMMAND"),
    (["events"], "the following arguments are required: CAPTURE"),
    (["nosuch", "x"], "invalid choice: 'nosuch'"),
    (["stats", "{rich}", "--by", "colour"], "'colour' is not a key to count by"),
    (["stats", "{rich}", "-f", "pid is x"], "at column 8: 'x' is not a whole number"),
    (["processes", "{rich}", "--bogus"], "unrecognized arguments: --bogus"),
])
def test_bad_command_line(rich, args, message):
    p = run(*[a.format(rich=rich) for a in args])
    assert p.returncode == 2 and p.stdout == ""
    assert p.stderr.count("\n") == 1 and message in p.stderr


def nested_not(levels):
    return '{"NOT": ' * levels + '["pid", "is", 800]' + "}" * levels


def nested_parentheses(levels, inner="pid is 800"):
    return "(" * levels + inner + ")" * levels


@pytest.mark.parametrize("filters, message", [
    # The readable form: parentheses and "not" count alike, and the message
    # gives the column of the first one past the limit.
    ([nested_parentheses(400)], "syntax error at column 201: parentheses and 'not' are "
                                "nested more than 200 levels deep"),
    (["not " * 150 + nested_parentheses(60)], "syntax error at column 651: parentheses"),
    # A JSON tree deeper than the native reader takes, one deeper than
    # json.loads can read, and one level less when an "and" joins two filters.
    ([nested_not(501)], "the filter tree is nested more than 500 levels deep"),
    ([nested_not(2000)], "the JSON is nested too deeply to be read"),
    (["pid is 800", nested_not(500)], "the filter tree is nested more than 499 levels deep"),
    # Leaves whose parts the native reader cannot take.
    (['["pid", "is", null]'],
     'the value of leaf ["pid", "is", null] must be a text, a number or true/false'),
    (['["pid", "is", [1]]'],
     'the value of leaf ["pid", "is", [1]] must be a text, a number or true/false'),
    (['{"NOT": ["pid", "is", {"a": 1}]}'],
     'the value of leaf ["pid", "is", {"a": 1}] must be a text, a number or true/false'),
    (['["pid", "is", %d]' % 10 ** 30],
     'the value of leaf ["pid", "is", %d] is outside the signed 64-bit integer range'
     % 10 ** 30),
    (['["pid", "is", %d]' % 2 ** 63], "is outside the signed 64-bit integer range"),
    (['["pid", "is", %d]' % (-2 ** 63 - 1)], "is outside the signed 64-bit integer range"),
    (['["pid", "is", 1e400]'], 'the value of leaf ["pid", "is", Infinity] must be a finite'),
    (['["pid", "is", NaN]'], "must be a finite number"),
    (['[1, "is", 4]'], 'the field of leaf [1, "is", 4] must be a text'),
    (['{"AND": [["pid", "is", 4], ["pid", null, 4]]}'],
     'the operator of leaf ["pid", null, 4] must be a text'),
    (['["pid", "is", %s]' % ("9" * 5000)], "not valid JSON: Exceeds the limit"),
])
def test_filters_past_the_limits(rich, filters, message):
    args = [a for f in filters for a in ("-f", f)]
    for command in ("events", "stats"):
        p = run(command, rich, *args)
        assert p.returncode == 2 and p.stdout == ""
        assert p.stderr.startswith('vantrel-reader: error: bad filter "'), p.stderr
        assert p.stderr.count("\n") == 1 and message in p.stderr, p.stderr
        # A long filter is named by its start.
        assert len(p.stderr) < 400


PID_800 = ["pid", "is", 800]


@pytest.mark.parametrize("filters, tree", [
    ([nested_parentheses(200)], PID_800),
    (["not " * 100 + nested_parentheses(100)], PID_800),
    # Every level of parentheses adds an "or" and an "and" to the tree: at the
    # readable limit, and joined with another filter, the native reader still
    # takes the tree.
    (["pid >= 0", "(pid is 1 or pid is 800 and " * 200 + "pid is 800" + ")" * 200], PID_800),
    ([nested_not(500)], PID_800),
    (["pid >= 0", nested_not(499)], {"NOT": PID_800}),
])
def test_filters_at_the_limits(rich, reader, filters, tree):
    args = [a for f in filters for a in ("-f", f)]
    assert event_indices(rich, *args) == reader.filter_events(tree, 0)


@pytest.mark.parametrize("value, tree_value", [
    (2 ** 63 - 1, None), (-2 ** 63, None), (800, 800), ("800", 800), (800.0, 800),
    (True, True)])
def test_leaf_values_within_range(rich, reader, value, tree_value):
    field = "is_64_bit" if isinstance(value, bool) else "pid"
    expected = reader.filter_events([field, "is", value], 0)
    assert event_indices(rich, "-f", json.dumps([field, "is", value])) == expected
    if tree_value is not None:
        assert expected == reader.filter_events([field, "is", tree_value], 0) != []


def run_patched(patch, *args):
    """The command run with `patch` (Python source) applied first; `fail(exc)`
    makes a function that raises exc."""
    code = ("import errno, os, sys, tempfile\n"
            "import vantrel_reader.cli as cli\n"
            "def fail(exc):\n"
            "    def raiser(*args, **kwargs):\n"
            "        raise exc\n"
            "    return raiser\n"
            "%s\n"
            "sys.exit(cli.main(sys.argv[1:]))\n" % patch)
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, encoding="utf-8", env=cli_env(), timeout=120)


@pytest.mark.parametrize("patch, args", [
    ("import vantrel_reader.events as events\nevents.parse_filter = fail(MemoryError())",
     ["events", "{rich}", "-f", "pid is 4"]),
    ("import vantrel_reader.events as events\nevents.read_native = fail(MemoryError())",
     ["stats", "{rich}", "--by", "time"]),
    ("import vantrel_reader.events as events\n"
     "events.Events.native_counts = fail(MemoryError())", ["stats", "{rich}"]),
    ("cli.WRITERS['csv'].write = fail(MemoryError())",
     ["events", "{rich}", "-o", "{out}"]),
    ("import vantrel_reader.capture as capture\n"
     "capture.Capture.info = property(fail(MemoryError()))", ["info", "{rich}"]),
])
def test_out_of_memory(rich, tmp_path, patch, args):
    out = tmp_path / "out.csv"
    p = run_patched(patch, *[a.format(rich=rich, out=out) for a in args])
    assert p.returncode == 2
    assert p.stderr.startswith("vantrel-reader: error: out of memory")
    assert p.stderr.count("\n") == 1
    assert os.listdir(tmp_path) == []


# -- packaging ----------------------------------------------------------------------

# Every spelling the module takes for a column besides the canonical names.
MODULE_ALIASES = {
    "event class": "event_class", "eventclass": "event_class", "date_filetime": "timestamp",
    "date": "timestamp", "time": "timestamp", "datetime": "timestamp",
    "date and time": "timestamp", "date_and_time": "timestamp", "thread_id": "tid",
    "thread id": "tid", "processname": "process_name", "process name": "process_name",
    "process_id": "pid", "parent pid": "parent_pid", "parentpid": "parent_pid",
    "imagepath": "image_path", "image path": "image_path", "commandline": "command_line",
    "command line": "command_line", "authenticationid": "authentication_id",
    "authentication id": "authentication_id", "is_process_64bit": "is_64_bit",
    "architecture": "is_64_bit", "details": "detail", "stack trace": "stacktrace",
    "stack locations": "stack_locations"}


def test_column_names_resolve_as_in_the_module(reader):
    from vantrel_reader.fields import FIELDS, canonical_name

    assert list(FIELDS) == ALL_COLUMNS
    spellings = dict(MODULE_ALIASES, **{c: c for c in ALL_COLUMNS})
    assert {a: n for n, (_, aliases) in FIELDS.items() for a in aliases} == MODULE_ALIASES
    for spelling, name in spellings.items():
        for variant in (spelling, spelling.upper(), " %s\t" % spelling.title()):
            row = reader.read_events_batch([0], [variant], 0)[0]
            assert canonical_name(variant) == name == list(row)[-1], variant
    for unknown in ("procname", "stac\u212atrace", "thread  id"):
        assert canonical_name(unknown) is None
        with pytest.raises(ValueError):
            reader.read_events_batch([0], [unknown], 0)


def test_installed_command():
    exe = shutil.which("vantrel-reader", path=os.path.dirname(sys.executable))
    if exe is None:
        pytest.skip("vantrel-reader is not installed next to this interpreter")
    p = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0 and p.stdout.startswith("vantrel-reader ")


REAL_CAPTURE = os.path.join(ROOT, "..", "shared", "captures", "win7-game.pml")


@pytest.mark.skipif(not os.path.exists(REAL_CAPTURE), reason="recorded capture not present")
def test_exports_of_the_recorded_capture(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    r = _pml_core.VantrelReaderCore(REAL_CAPTURE)
    expected = module_batch(r, range(r.event_count), EXPORT_TZ).to_pylist()
    r.close()
    for name in ("e.jsonl", "e.csv", "e.parquet"):
        ok("events", REAL_CAPTURE, "--profiling",
           "--columns", "all", "--tz", EXPORT_TZ, "-o", tmp_path / name)
    lines = (tmp_path / "e.jsonl").read_text(encoding="utf-8").splitlines()
    assert [json.loads(line) for line in lines] == [as_jsonl(row) for row in expected]
    cells = read_csv(tmp_path / "e.csv")[1:]
    assert [c[ALL_COLUMNS.index("detail")] for c in cells] == [e["detail"] for e in expected]
    assert [c[ALL_COLUMNS.index("stacktrace")] for c in cells] == \
        [as_csv("stacktrace", e["stacktrace"]) for e in expected]
    table = pq.read_table(tmp_path / "e.parquet")
    assert table["stacktrace"].to_pylist() == [e["stacktrace"] for e in expected]
    assert table["detail"].to_pylist() == [e["detail"] for e in expected]
