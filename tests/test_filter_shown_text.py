"""Filters test the texts the rows show: a leaf [column, "is", v] selects
exactly the rows that show v, for every text column; the literal text
operators, detail members, and time stamps written with a blank."""

import collections
import contextlib
import decimal
import os
import re

import pytest

import _pml_core
import fs_details as fs
import pml_writer as w
import registry_details as reg
from conftest import REAL_CAPTURE, SAMPLE_CAPTURE
from vantrel_reader.filters import parse_readable

TEXT_COLUMNS = [f["name"] for f in _pml_core.fields() if f["type"] == "text"]
# Only ASCII letters fold, as in the filters.
FOLD = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
T0 = w.filetime(2024, 1, 15, 10, 0)


def every_class_capture(is_64bit):
    """Events of every class, with the texts that tend to break filters:
    names the tables resolve, refined categories, non-ASCII and invalid
    text, regular-expression characters, a process the table lacks."""
    c = w.Capture(is_64bit=is_64bit)
    p = c.pvoid_size
    c.add_process(1, pid=4, process_name="System", user="NT AUTHORITY\\SYSTEM",
                  authentication_id=0x3E7, integrity="System", is_64bit=is_64bit)
    c.add_process(2, pid=600, process_name="Ünïcode (x86).exe", company="A+B [Corp.]",
                  image_path="C:\\Program Files (x86)\\a+b\\app.exe",
                  command_line='"C:\\app.exe" --x=1 \\\\?\\', user="DESK\\ana",
                  authentication_id=0x1_0000_0042, virtualized=1, version="1.2.3.4",
                  description="Ä tool", integrity="Medium")
    c.add_process(3, pid=700, process_name="bad\udc80name.exe", user="")
    c.add_hostname(w.ip_bytes("10.0.0.2")[0], "server.example")
    c.add_port(443, True, "https")
    fs.add_sample_events(c, 1, T0)
    reg.add_sample_events(c, 2, T0 + 10**8)
    more = [
        (1, w.EC_PROCESS, 1, w.process_create_detail(600, "C:\\app.exe", "app.exe -v")),
        (1, w.EC_PROCESS, 3, w.thread_create_detail(9)),
        (2, w.EC_PROCESS, 5, w.load_image_detail(0x7FF0_0000, 4096, "C:\\Windows\\ntdll.dll",
                                                  pvoid_size=p)),
        (2, w.EC_PROFILING, 0, w.profiling_detail(1, 2, 3, 4)),
        (2, w.EC_NETWORK, 2, w.network_detail("10.0.0.1", 5000, "10.0.0.2", 443, length=7)),
        (2, w.EC_NETWORK, 2, w.network_detail("10.0.0.1", 5000, "10.0.0.3", 53, tcp=False)),
        (2, w.EC_NETWORK, 2, w.network_detail("::1", 80, "fe80::1", 8080)),
        # A create that overwrites: its category is refined to Write.
        (2, w.EC_FILE_SYSTEM, fs.OP["CreateFile"],
         fs.create_file("C:\\t.txt", 0x40000000, 5, pvoid_size=p)),
        (2, w.EC_FILE_SYSTEM, fs.OP["CreateFile"],
         fs.create_file("C:\\a+b (1)\\[x].*?$^|{}.txt", 0x80000000, 1, pvoid_size=p)),
        (3, w.EC_FILE_SYSTEM, fs.OP["ReadFile"],
         fs.read_write("C:\\日本\\ünï.txt", 0, 10, pvoid_size=p)),
        # A lone surrogate, and a byte that is no UTF-8 in a single-byte text.
        (3, w.EC_FILE_SYSTEM, fs.OP["ReadFile"], fs.read_write("C:\\x\udc01y", pvoid_size=p)),
        (3, w.EC_FILE_SYSTEM, fs.OP["ReadFile"],
         w.filesystem_path_detail(b"C:\\caf\xe9", pvoid_size=p, ascii=True)),
        (9, w.EC_REGISTRY, reg.OP["RegCloseKey"], reg.open_key("HKLM\\orphan")),
        (1, w.EC_FILE_SYSTEM, 250, b""),
        (1, 9, 4, b""),
    ]
    for i, (proc, cls, op, detail) in enumerate(more):
        c.add_event(process_index=proc, event_class=cls, operation=op, detail=detail,
                    timestamp=T0 + 2 * 10**8 + i * 1234567, result=0xC0000022 if i % 3 else 0,
                    duration=i * 1000)
    return c


def shown_texts(reader, tz):
    """Each text column's values row by row, the detail as its JSON text."""
    indices = list(range(reader.event_count))
    rows = reader.read_events_batch(indices, TEXT_COLUMNS, tz)
    shown = {c: [row[c] for row in rows] for c in TEXT_COLUMNS}
    shown["detail"] = reader.read_events_arrow(indices, ["detail"], tz).column(
        "detail").to_pylist()
    return shown


def assert_is_selects_the_rows_showing_each_value(reader, tz=-18000):
    shown = shown_texts(reader, tz)
    for column, values in shown.items():
        rows = collections.defaultdict(list)
        for i, v in enumerate(values):
            rows[v.translate(FOLD)].append(i)
        for v, expected in rows.items():
            value = values[expected[0]]
            assert reader.filter_events([column, "is", value], tz) == expected, (column, value)


DECIMAL = re.compile(r"[+-]?[0-9]+(\.[0-9]+)?")


def member_equals(shown, value):
    """Whether a member showing `shown` equals `value` as "is" compares:
    by number when both are decimal numbers, else as folded text."""
    shown, value = str(shown), str(value)
    if DECIMAL.fullmatch(shown) and DECIMAL.fullmatch(value):
        return decimal.Decimal(shown) == decimal.Decimal(value)
    return shown.translate(FOLD) == value.translate(FOLD)


def assert_each_member_value_selects_its_rows(reader, tz=-18000):
    details = [row["detail"] for row in reader.read_events_batch(
        list(range(reader.event_count)), ["detail"], tz)]
    pairs = {(name, str(value)) for d in details for name, value in d.items()}
    for name, value in sorted(pairs):
        expected = [i for i, d in enumerate(details)
                    if name in d and member_equals(d[name], value)]
        leaf = ["detail." + name.upper(), "is", value]
        assert reader.filter_events(leaf, tz) == expected, leaf


@pytest.mark.parametrize("is_64bit", [True, False], ids=["64bit", "32bit"])
def test_is_selects_the_rows_showing_the_value_on_written_captures(open_capture, is_64bit):
    r = open_capture(every_class_capture(is_64bit))
    shown = shown_texts(r, 0)
    # The fixture holds what it is meant to: resolved names, a refined
    # category, invalid text.
    assert "10.0.0.1:5000 -> server.example:https" in shown["path"]
    assert "C:\\x\udc01y" in shown["path"] and "C:\\caf\udce9" in shown["path"]
    assert "bad\udc80name.exe" in shown["process_name"]
    assert shown["category"][shown["path"].index("C:\\t.txt")] == "Write"
    assert_is_selects_the_rows_showing_each_value(r)
    assert_each_member_value_selects_its_rows(r)


@pytest.mark.parametrize("path", [SAMPLE_CAPTURE, REAL_CAPTURE], ids=["sample", "real"])
def test_is_selects_the_rows_showing_the_value_on_recorded_captures(path):
    if not os.path.exists(path):
        pytest.skip("capture not present")
    r = _pml_core.VantrelReaderCore(path)
    try:
        assert_is_selects_the_rows_showing_each_value(r)
        assert_each_member_value_selects_its_rows(r)
    finally:
        r.close()


# -- each mend on a small fixture ---------------------------------------------------

@pytest.fixture
def mended(open_capture):
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    c.add_hostname(w.ip_bytes("10.0.0.2")[0], "server.example")
    c.add_port(443, True, "https")
    events = [
        (w.EC_FILE_SYSTEM, fs.OP["CreateFile"], fs.create_file("C:\\new.txt", 0x40000000, 2)),
        (w.EC_FILE_SYSTEM, fs.OP["CreateFile"], fs.create_file("C:\\old.txt", 0x80000000, 1)),
        (w.EC_NETWORK, 2, w.network_detail("10.0.0.1", 5000, "10.0.0.2", 443)),
    ]
    for i, (cls, op, detail) in enumerate(events):
        # 2021-08-30 at 03:00, 23:00 and 23:00:00.5.
        ts = w.filetime(2021, 8, 30, 3 if i == 0 else 23, ticks=5000000 if i == 2 else 0)
        c.add_event(process_index=1, event_class=cls, operation=op, detail=detail, timestamp=ts)
    return open_capture(c)


@pytest.mark.parametrize("leaf, expected", [
    # The category column shows Write for a create that writes.
    (["category", "regex", "^Write$"], [0]),
    (["category", "is", "write"], [0]),
    (["category", "is", ""], [1, 2]),
    # Network paths as shown: host and port names.
    (["path", "is", "10.0.0.1:5000 -> server.example:https"], [2]),
    (["path", "regex", "server\\.example:https$"], [2]),
    (["path", "contains", "10.0.0.2:443"], []),
    # Times with a blank or "T" before the hour, read whole.
    (["timestamp", ">=", "2021-08-30 23:00:00"], [1, 2]),
    (["timestamp", "<=", "2021-08-30 03:00:00"], [0]),
    (["timestamp", "is", "2021-08-30T23:00:00"], [1]),
    (["timestamp", "is", "2021-08-30  23:00:00.5000000"], [2]),
    (["timestamp", ">=", "2021-08-30 23:00:00.25Z"], [2]),
    (["timestamp", ">=", "2021-08-30 23:00:00.25+02:00"], [1, 2]),  # 21:00:00.25 UTC
])
def test_mends(mended, leaf, expected):
    assert mended.filter_events(leaf, 0) == expected


@pytest.mark.parametrize("text, reason", [
    ("2021-08-30", "is not a time"), ("2021-08-30 ", "is not a time"),
    ("2021-08-3023:00:00", "is not a possible date and time"), ("x", "is not a time")])
def test_times_without_a_time_or_separator_are_refused(mended, text, reason):
    with pytest.raises(ValueError, match="^Invalid value for 'timestamp': '%s' %s" % (text, reason)):
        mended.filter_events(["timestamp", ">=", text], 0)


# -- literal text operators ---------------------------------------------------------

@contextlib.contextmanager
def opened(capture, folder):
    """The capture written into `folder` and opened; closed afterwards."""
    path = str(folder / "capture.pml")
    capture.write(path)
    with _pml_core.VantrelReaderCore(path) as reader:
        yield reader


@pytest.fixture(scope="module")
def texts(tmp_path_factory):
    """One event per path; the paths hold what literal compares must get
    right."""
    paths = ["C:\\Windows\\System32\\a.dll", "c:\\windows\\x.DLL", "C:\\日本\\Ünï.txt",
             "C:\\a+b (1)\\[x].*", b"C:\\caf\xe9", ""]
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    for p in paths:
        ascii = isinstance(p, bytes)
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=fs.OP["ReadFile"],
                    detail=w.filesystem_path_detail(p, ascii=ascii))
    with opened(c, tmp_path_factory.mktemp("texts")) as r:
        yield r


@pytest.mark.parametrize("op, value, expected", [
    ("is", "c:\\WINDOWS\\system32\\A.DLL", [0]),
    ("==", "C:\\Windows", []),
    ("!=", "C:\\Windows\\System32\\a.dll", [1, 2, 3, 4, 5]),
    ("is", "", [5]),
    ("contains", "", [0, 1, 2, 3, 4, 5]),
    ("begins_with", "", [0, 1, 2, 3, 4, 5]),
    ("ends_with", "", [0, 1, 2, 3, 4, 5]),
    ("contains", "WINDOWS\\", [0, 1]),
    ("begins_with", "c:\\windows\\", [0, 1]),
    ("ends_with", ".dll", [0, 1]),
    ("ends_with", "a.dll", [0]),
    ("begins_with", "C:\\Windows\\System32\\a.dll and more", []),
    ("ends_with", "longer than C:\\Windows\\System32\\a.dll", []),
    # Only ASCII letters fold.
    ("contains", "日本\\Ünï", [2]),
    ("contains", "ünï", []),
    ("ends_with", "ÜNÏ.TXT", []),
    ("ends_with", "Ünï.TXT", [2]),
    # Regular-expression characters are taken literally.
    ("is", "C:\\a+b (1)\\[x].*", [3]),
    ("contains", "(1)\\[x].", [3]),
    ("ends_with", ".*", [3]),
    ("contains", ".", [0, 1, 2, 3]),
    # A byte that is no UTF-8, as the row shows it.
    ("is", "C:\\caf\udce9", [4]),
    ("ends_with", "\udce9", [4]),
    ("contains", "é", []),
])
def test_literal_operators(texts, op, value, expected):
    assert texts.filter_events(["path", op, value], 0) == expected


def shown_paths(reader):
    return [row["path"] for row in reader.read_events_batch(
        list(range(reader.event_count)), ["path"], 0)]


def expected_rows(reader, op, value):
    """The rows whose shown path passes the operator, folding ASCII case."""
    v = value.translate(FOLD)
    test = {"is": lambda t: t == v, "contains": lambda t: v in t,
            "begins_with": lambda t: t.startswith(v), "ends_with": lambda t: t.endswith(v),
            "regex": lambda t: re.search(value, t, re.IGNORECASE) is not None}[op]
    return [i for i, t in enumerate(shown_paths(reader)) if test(t.translate(FOLD))]


@pytest.fixture(scope="module", params=[True, False], ids=["64bit", "32bit"])
def stored_paths(tmp_path_factory, request):
    """File-system paths tested where they are stored: ASCII runs longer than
    a block of units with a non-ASCII or zero unit after them, one-byte texts
    with trailing zeros, a directory query whose row appends its pattern, a
    path cut by the end of its detail."""
    long_run = "C:\\Program Files\\Common Files\\"
    paths = [long_run + "x.dll", long_run + "ünï.dll", long_run + "ab\x00cd", "C:\\x\x00",
             b"C:\\pad\x00\x00", b"C:\\in\x00side", "C:\\cd\\" + long_run[3:] + "@`"]
    c = w.Capture(is_64bit=request.param)
    p = c.pvoid_size
    c.add_process(1, pid=10, process_name="a.exe")
    details = [w.filesystem_path_detail(path, pvoid_size=p, ascii=isinstance(path, bytes))
               for path in paths]
    details.append(w.filesystem_path_detail(long_run + "cut.txt", pvoid_size=p)[:-6])
    for detail in details:
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=fs.OP["ReadFile"],
                    detail=detail)
    c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM,
                operation=fs.OP["DirectoryControl"],
                detail=fs.query_directory(long_run, pattern="*.dll", pvoid_size=p))
    with opened(c, tmp_path_factory.mktemp("stored")) as r:
        yield r


@pytest.mark.parametrize("op, value", [
    ("is", "C:\\Program Files\\Common Files\\ab"),
    ("contains", "COMMON FILES\\"),
    ("contains", "iles\\ünï"),
    ("begins_with", "c:\\program files\\common files\\"),
    ("ends_with", "\\*.DLL"),
    ("ends_with", "files\\x.dll"),
    ("is", "C:\\pad"),
    ("is", "C:\\in\x00side"),
    ("is", ""),
    ("regex", "files\\\\(x|ab)"),
    # Tested on the stored UTF-16: after the zero unit nothing is found; a
    # needle longer than a block of units; a match ending the text after
    # non-ASCII units; '@' and '`' differ by the bit that folds letters.
    ("contains", "CD"),
    ("contains", "\\program files\\common files\\x.d"),
    ("contains", ".DLL"),
    ("contains", "S\\@"),
    ("ends_with", "@`"),
    ("begins_with", "C:\\CD\\"),
])
def test_literal_operators_on_stored_paths(stored_paths, op, value):
    shown = shown_paths(stored_paths)
    assert "C:\\pad" in shown and "C:\\x" in shown  # the zeros are not shown
    expected = expected_rows(stored_paths, op, value)
    assert expected, "each case selects some rows"
    assert stored_paths.filter_events(["path", op, value], 0) == expected


@pytest.fixture(scope="module", params=[True, False], ids=["64bit", "32bit"])
def directory_queries(tmp_path_factory, request):
    """Directory queries, whose rows show the folder, a separator unless
    the folder ends with one, and the search pattern: folders and patterns
    with zero units inside or after them, non-ASCII units, one-byte texts,
    an empty folder or pattern, and a pattern cut by the end of the detail."""
    p = 8 if request.param else 4
    queries = [("C:\\Dir", "*.dll"), ("C:\\Dir\\", "*.dll"), ("C:\\Dir", ""), ("", "*.dll"),
               ("C:\\D\x00ir", "*.dll"), ("C:\\Dir\x00\x00", "a*.DLL\x00x"), ("C:\\Dïr", "ü*.dll"),
               ("C:\\Dir\\ü", "*.dll"), (b"C:\\Dir", "*.dll"), ("C:\\Dir", b"*.dll"),
               (b"C:\\D\x00ir\x00", b"*.d\x00ll\x00"), ("C:\\Dir", "\x00*.dll")]
    c = w.Capture(is_64bit=request.param)
    c.add_process(1, pid=10, process_name="a.exe")
    details = [fs.fs_detail(folder, fs.SUB["QueryDirectory"], b"",
                            w.directory_pattern(pattern, isinstance(pattern, bytes)), p,
                            ascii=isinstance(folder, bytes))
               for folder, pattern in queries]
    details.append(fs.query_directory("C:\\Dir", pattern="*.dll", pvoid_size=p)[:-4])
    for detail in details:
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM,
                    operation=fs.OP["DirectoryControl"], detail=detail)
    with opened(c, tmp_path_factory.mktemp("queries")) as r:
        yield r


@pytest.mark.parametrize("op, value", [
    ("contains", "dir\\*.dll"),
    ("contains", "R\\*"),
    ("contains", "d\\*.d"),
    ("contains", "ïr\\ü*"),
    ("is", "c:\\dir\\*.dll"),
    ("is", "C:\\Dir"),
    ("is", ""),
    ("begins_with", "C:\\DIR\\"),
    ("ends_with", "\\*.DLL"),
    ("ends_with", "r\\a*.dll"),
    ("regex", "dir\\\\\\*"),
])
def test_directory_query_paths_are_tested_as_shown(directory_queries, op, value):
    shown = shown_paths(directory_queries)
    assert "C:\\D\\*.dll" in shown and "C:\\Dir\\a*.DLL" in shown  # zero units end a part
    expected = expected_rows(directory_queries, op, value)
    assert expected, "each case selects some rows"
    assert directory_queries.filter_events(["path", op, value], 0) == expected
    assert directory_queries.count_events(["path", op, value], 0) == len(expected)


@pytest.fixture(scope="module")
def placed_needles(tmp_path_factory):
    """Stored UTF-16 paths of every length up to 80 units with "Desktop.ini"
    at the start, the middle or the end; also a near miss, the needle after a
    zero unit, split by a non-ASCII unit, or just after one: starts are tried
    one, 16 and 32 at a time, the last block overlapping the one before."""
    needle = "Desktop.ini"
    paths = []
    for length in range(len(needle), 81):
        room = length - len(needle)
        for at in sorted({0, room // 2, room}):
            filler = "x" * room
            placed = filler[:at] + needle + filler[at:]
            paths.append(placed)
            paths.append(placed[:at + len(needle) - 1] + "j" + placed[at + len(needle):])
            if at > 0:
                paths.append(placed[:at - 1] + "\x00" + placed[at:])
                paths.append(placed[:at - 1] + "é" + placed[at:])
            paths.append(placed[:at + 3] + "ü" + placed[at + 4:])
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    for path in paths:
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=fs.OP["ReadFile"],
                    detail=w.filesystem_path_detail(path))
    with opened(c, tmp_path_factory.mktemp("placed")) as r:
        yield r


@pytest.mark.parametrize("value", ["desktop.INI", "d", "i", "p.i", "Desktop.inix", "xD"])
def test_contains_finds_the_literal_wherever_it_lies(placed_needles, value):
    expected = expected_rows(placed_needles, "contains", value)
    assert expected, "each case selects some rows"
    assert placed_needles.filter_events(["path", "contains", value], 0) == expected
    assert placed_needles.count_events(["path", "contains", value], 0) == len(expected)


@pytest.fixture(scope="module")
def network_paths(tmp_path_factory):
    """Network events whose paths are built from their endpoints: endpoints
    that differ only in the protocol or the address family, the same
    endpoints with other lengths, and more distinct endpoints than a scan
    keeps paths for, each met twice."""
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    c.add_hostname(w.ip_bytes("10.0.0.2")[0], "server.example")
    c.add_port(443, True, "https")
    details = []
    for tcp in (True, False):
        for length in (1, 2):
            details.append(w.network_detail("10.0.0.1", 50000, "10.0.0.2", 443, tcp=tcp,
                                            length=length))
    many = []
    for k in range(600):
        detail = w.network_detail("10.0.0.1", 49152 + k, "10.0.0.%d" % (2 + k % 2),
                                  443 if k % 3 else 80)
        flags = int.from_bytes(detail[:2], "little")
        # UDP, the source or the destination read as IPv6: other paths.
        many += [(flags ^ bit).to_bytes(2, "little") + detail[2:] for bit in (0, 4, 1, 2)]
    details += many + many
    for detail in details:
        c.add_event(process_index=1, event_class=w.EC_NETWORK, operation=2, detail=detail)
    with opened(c, tmp_path_factory.mktemp("network")) as r:
        yield r


@pytest.mark.parametrize("op, value", [
    ("contains", ":https"),
    ("contains", "server.example:443"),
    ("contains", ":49359 ->"),
    ("contains", "-> 0a00:0003"),
    ("contains", "0a00:"),
    ("contains", ":443"),
    ("is", "10.0.0.1:49750 -> server.example:https"),
])
def test_built_network_paths_are_tested_as_shown(network_paths, op, value):
    expected = expected_rows(network_paths, op, value)
    assert expected, "each case selects some rows"
    assert network_paths.filter_events(["path", op, value], 0) == expected


@pytest.mark.parametrize("leaf, expected", [
    (["process_name", "begins_with", "A."], [0, 1, 2, 3, 4, 5]),
    (["process_name", "ends_with", ".ex"], []),
    (["process_name", "!=", "a.exe"], []),
    (["operation", "is", "readfile"], [0, 1, 2, 3, 4, 5]),
    (["operation", "contains", "Write"], []),
    (["event_class", "contains", "SYSTEM"], [0, 1, 2, 3, 4, 5]),
    (["event_class", "regex", "^file"], [0, 1, 2, 3, 4, 5]),
    (["event_class", "begins_with", "Reg"], []),
    (["result", "is", "success"], [0, 1, 2, 3, 4, 5]),
    (["result", "!=", "SUCCESS"], []),
    (["detail", "contains", '"Length": "0"'], [0, 1, 2, 3, 4, 5]),
])
def test_literal_operators_on_other_fields(texts, leaf, expected):
    assert texts.filter_events(leaf, 0) == expected


def test_operations_that_show_another_name_are_compared_as_shown(open_capture):
    """File-system operations may show a sub-operation's name and network
    ones their protocol: "is" follows the row, not the operation table."""
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    for cls, op, detail in [
            (w.EC_FILE_SYSTEM, fs.OP["QueryInformationFile"],
             fs.fs_detail("C:\\f", fs.SUB["QueryStandardInformationFile"])),
            (w.EC_FILE_SYSTEM, fs.OP["QueryInformationFile"], fs.fs_detail("C:\\f", 0)),
            (w.EC_NETWORK, 2, w.network_detail("10.0.0.1", 1, "10.0.0.2", 2))]:
        c.add_event(process_index=1, event_class=cls, operation=op, detail=detail)
    r = open_capture(c)
    shown = [row["operation"] for row in r.read_events_batch([0, 1, 2], ["operation"], 0)]
    assert shown == ["QueryStandardInformationFile", "QueryInformationFile", "TCP Send"]
    assert r.filter_events(["operation", "is", "QueryInformationFile"], 0) == [1]
    assert r.filter_events(["operation", "!=", "QueryInformationFile"], 0) == [0, 2]
    assert r.filter_events(["operation", "is", "Send"], 0) == []
    assert r.filter_events(["operation", "is", "TCP send"], 0) == [2]


# -- detail members -----------------------------------------------------------------

@pytest.fixture(scope="module")
def members(tmp_path_factory):
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    events = [
        (w.EC_FILE_SYSTEM, fs.OP["CreateFile"], fs.create_file("C:\\a", 0x120089, 2), None),
        (w.EC_FILE_SYSTEM, fs.OP["CreateFile"], fs.create_file("C:\\b", 0x40000000, 1), None),
        (w.EC_FILE_SYSTEM, fs.OP["ReadFile"], fs.read_write("C:\\a", 4096, 512), None),
        (w.EC_FILE_SYSTEM, fs.OP["ReadFile"], fs.read_write("C:\\a", -8, 70000), None),
        (w.EC_NETWORK, 2, w.network_detail("10.0.0.1", 1, "10.0.0.2", 2, length=1500), None),
        (w.EC_PROFILING, 0, w.profiling_detail(), None),
    ]
    for cls, op, detail, extra in events:
        c.add_event(process_index=1, event_class=cls, operation=op, detail=detail, extra=extra)
    path = str(tmp_path_factory.mktemp("members") / "members.pml")
    c.write(path)
    r = _pml_core.VantrelReaderCore(path)
    yield r
    r.close()


def test_member_fixture_shows_what_the_cases_assume(members):
    details = [row["detail"] for row in members.read_events_batch(list(range(6)), ["detail"], 0)]
    assert [d.get("Disposition") for d in details[:2]] == ["Create", "Open"]
    assert details[2]["Offset"] == "4096" and details[3]["Offset"] == "-8"
    assert details[4]["Length"] == 1500
    assert "Length" not in details[5] and "Disposition" not in details[2]


@pytest.mark.parametrize("leaf, expected", [
    # Present and absent, the name in any letter case.
    (["detail.Disposition", "is", "Create"], [0]),
    (["DETAIL.disposition", "is", "CREATE"], [0]),
    (["details.Disposition", "==", "open"], [1]),
    (["detail.Disposition", "!=", "Create"], [1]),
    (["detail.Disposition", "contains", ""], [0, 1]),
    (["detail.Disposition", "regex", "^(open|create)$"], [0, 1]),
    (["detail.NoSuchMember", "!=", "x"], []),
    (["detail.Desired Access", "contains", "generic write"], [1]),
    (['detail."Desired Access"', "begins_with", "Generic Read"], [0]),
    ([' detail."Desired Access" ', "ends_with", "write"], [1]),
    # Numbers: JSON numbers and decimal texts; a text never compares by number.
    (["detail.Length", ">=", 1000], [3, 4]),
    (["detail.Length", "<=", "512"], [2]),
    (["detail.Length", "is", 1500], [4]),
    (["detail.Length", "is", "1500.0"], [4]),
    (["detail.Length", "!=", 512], [3, 4]),
    (["detail.Offset", "<=", -1], [3]),
    (["detail.Offset", ">=", 0.5], [2]),
    (["detail.Disposition", ">=", 0], []),
    (["detail.Length", "begins_with", "15"], [4]),
    # NOT: an event without the member matches its negation.
    ({"NOT": ["detail.Length", ">=", 1000]}, [0, 1, 2, 5]),
    ({"NOT": ["detail.Disposition", "is", "Create"]}, [1, 2, 3, 4, 5]),
    ({"AND": [["detail.Disposition", "is", "Open"], ["path", "is", "C:\\b"]]}, [1]),
])
def test_detail_members(members, leaf, expected):
    assert members.filter_events(leaf, 0) == expected


# -- tree shape and readable form ---------------------------------------------------

@pytest.mark.parametrize("key", ["AND", "OR", "and"])
def test_a_single_child_is_that_child(members, key):
    leaf = ["detail.Disposition", "is", "Create"]
    assert members.filter_events({key: [leaf]}, 0) == [0]
    assert members.filter_events({"NOT": {key: [{key: [leaf]}]}}, 0) == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("text, tree", [
    ('detail."Desired Access" contains write',
     ["detail.Desired Access", "contains", "write"]),
    ("detail.'Desired Access'>=1 or detail.Disposition is Create",
     {"OR": [["detail.Desired Access", ">=", "1"], ["detail.Disposition", "is", "Create"]]}),
    ('not path begins_with "C:\\Program Files (x86)\\"',
     {"NOT": ["path", "begins_with", "C:\\Program Files (x86)\\"]}),
    ("path ends_with .dll and category is Write",
     {"AND": [["path", "ends_with", ".dll"], ["category", "is", "Write"]]}),
])
def test_readable_form_names_members_and_new_operators(text, tree):
    assert parse_readable(text) == tree
