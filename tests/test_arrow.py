"""Columnar batches: read_events_arrow against read_events_batch, its types,
index inputs, errors, the escaping of invalid UTF-8, and pyarrow missing."""

import array
import datetime
import json
import os
import subprocess
import sys
import threading

import pytest

import _pml_core
import fs_details
import pml_writer as w
import registry_details
from conftest import REAL_CAPTURE, SAMPLE_CAPTURE

pa = pytest.importorskip("pyarrow")

TEXT, INT, BOOL = pa.string(), pa.int64(), pa.bool_()
# Texts of the event's process: one dictionary entry per distinct text.
PROC = pa.dictionary(pa.int32(), pa.string())
COLUMN_TYPES = {
    "event_class": TEXT, "operation": TEXT, "duration": TEXT, "timestamp": TEXT,
    "result": TEXT, "tid": INT, "process_index": INT, "process_name": PROC, "pid": INT,
    "parent_pid": INT, "image_path": PROC, "command_line": PROC, "user": PROC,
    "company": PROC, "version": PROC, "description": PROC, "integrity": PROC, "session": INT,
    "authentication_id": TEXT, "virtualized": TEXT, "is_64_bit": BOOL, "path": TEXT,
    "category": TEXT, "detail": TEXT, "stacktrace": pa.list_(pa.uint64()),
}
ALL_COLUMNS = list(COLUMN_TYPES)
# The columns that typed batches (the default) type otherwise.
TYPED = {"duration": pa.float64(), "timestamp": pa.timestamp("ns", tz="UTC"), "virtualized": BOOL}


def schema_of(names, typed=True):
    types = dict(COLUMN_TYPES, **TYPED) if typed else COLUMN_TYPES
    return pa.schema([("event_index", INT)] + [(n, types[n]) for n in names])


# -- the escaping of texts that are not valid UTF-8 ---------------------------

def original_bytes(text):
    """Undoes the escaping: U+10FF80..U+10FFFF stand for the bytes 0x80..0xFF."""
    out = bytearray()
    for ch in text:
        cp = ord(ch)
        out += bytes([cp - 0x10FF00]) if 0x10FF80 <= cp <= 0x10FFFF else ch.encode("utf-8")
    return bytes(out)


def as_batch_text(raw):
    """Bytes decoded as read_events_batch decodes them: a lone surrogate in
    its three-byte form as that surrogate, any other bad byte as U+DC80+."""
    out, i = [], 0
    while i < len(raw):
        for n in (1, 2, 3, 4):
            try:
                ch = raw[i:i + n].decode("utf-8", "surrogatepass")
            except UnicodeDecodeError:
                continue
            if len(ch) == 1:
                break
        else:
            ch, n = chr(0xDC00 + raw[i]), 1
        out.append(ch)
        i += n
    return "".join(out)


def as_batch_row(row):
    """An Arrow row in read_events_batch's terms: texts unescaped, detail
    parsed as the dict path parses it, virtualized back to a bool."""
    out = {}
    for name, value in row.items():
        if isinstance(value, str):
            value = as_batch_text(original_bytes(value))
            if name == "detail" and value.startswith("{") and value.endswith("}"):
                value = json.loads(value)
            if name == "virtualized":
                value = {"True": True, "False": False}.get(value, value)
        out[name] = value
    return out


def assert_same_as_batch(reader, indices, columns, tz=0):
    """typed=False: the batch of read_events_batch's values, column by column."""
    batch = reader.read_events_arrow(indices, columns, tz, typed=False)
    batch.validate(full=True)
    rows = reader.read_events_batch(list(indices), columns, tz)
    if rows:
        assert batch.schema.names == list(rows[0])
    assert [as_batch_row(r) for r in batch.to_pylist()] == rows
    return batch


# -- captures ------------------------------------------------------------------

T0 = w.filetime(2024, 1, 17, 21, 20, 0, 1234567)


def varied_capture(is_64bit):
    """Every event class, processes with each virtualized value and pointer
    width, an event without a process, and texts that are not valid UTF-8."""
    p = 8 if is_64bit else 4
    c = w.Capture(is_64bit=is_64bit)
    c.add_process(1, pid=4242, parent_pid=612, authentication_id=0x3E7, session=1,
                  virtualized=0, is_64bit=True, integrity="High", user="DOM\\zoë",
                  process_name="app.exe", image_path="C:\\app.exe", command_line="app -x €",
                  company="Co\U0010FF80", version="1.0", description="lone \ud800 surrogate")
    c.add_process(2, pid=7, virtualized=1, is_64bit=False, process_name="old.exe")
    c.add_process(3, pid=8, virtualized=2, process_name="odd.exe")
    top = (1 << (8 * p)) - 16
    c.add_event(process_index=1, tid=77, event_class=w.EC_PROCESS, operation=1, timestamp=T0,
                detail=w.process_create_detail(5150, "C:\\n.exe", "n.exe C:\\a.txt"),
                stack=[top, 0x1000, top + 15])
    c.add_event(process_index=2, tid=78, event_class=w.EC_PROCESS, operation=3,
                timestamp=T0 + 1, detail=w.thread_create_detail(9))
    c.add_event(process_index=3, event_class=w.EC_PROCESS, operation=5, duration=12345,
                detail=w.load_image_detail(0x7FF0000, 4096, "C:\\x.dll", pvoid_size=p))
    c.add_event(process_index=99, event_class=w.EC_PROFILING, operation=0,
                detail=w.profiling_detail(1, 2, 3, 4))
    c.add_event(process_index=1, event_class=w.EC_NETWORK, operation=2,
                detail=w.network_detail("10.0.0.1", 1, "10.0.0.2", 443, tcp=True, length=9,
                                        pairs=[("k\ud800", "v\udc00x")]))
    c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20,
                detail=w.filesystem_path_detail(b"C:\\caf\xe9\xff\xc3", pvoid_size=p,
                                                ascii=True))
    c.add_event(process_index=2, event_class=9, operation=3, result=0xC000A2A0,
                timestamp=w.EPOCH_AS_FILETIME)
    fs_details.add_sample_events(c, 1, T0 + 100)
    registry_details.add_sample_events(c, 3, T0 + 200)
    return c


VARIED_EVENTS = len(varied_capture(True).events)


@pytest.fixture
def varied_reader(open_capture):
    return open_capture(varied_capture(True))


# -- every column, row for row ---------------------------------------------------

def test_every_column_of_the_sample_matches_the_batch():
    r = _pml_core.VantrelReaderCore(SAMPLE_CAPTURE)
    try:
        batch = assert_same_as_batch(r, list(range(r.event_count)), ALL_COLUMNS)
        assert batch.schema == schema_of(ALL_COLUMNS, typed=False)
        assert batch.num_rows == r.event_count
    finally:
        r.close()


@pytest.mark.parametrize("is_64bit", [True, False], ids=["64-bit", "32-bit"])
@pytest.mark.parametrize("tz", [0, 3600])
def test_every_column_of_a_written_capture_matches_the_batch(open_capture, is_64bit, tz):
    c = varied_capture(is_64bit)
    r = open_capture(c)
    batch = assert_same_as_batch(r, list(range(len(c.events))), ALL_COLUMNS, tz)
    assert batch.schema == schema_of(ALL_COLUMNS, typed=False)
    # Pointer-wide frames up to the top of the range, and every virtualized value.
    top = (1 << (64 if is_64bit else 32)) - 16
    assert batch.column("stacktrace")[0].as_py() == [top, 0x1000, top + 15]
    assert batch.column("virtualized").to_pylist()[:4] == ["False", "True", "n/a", "False"]


PROCESS_COLUMNS = ["process_name", "pid", "parent_pid", "image_path", "command_line", "user",
                   "company", "version", "description", "integrity", "session",
                   "authentication_id", "virtualized", "is_64_bit"]


@pytest.mark.parametrize("tz, zone", [(0, "UTC"), (3600, "+01:00"), (-19800, "-05:30"),
                                      (30, "UTC")])
def test_typed_columns_hold_the_values_that_the_texts_show(open_capture, tz, zone):
    c = varied_capture(True)
    c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20, result=0x103,
                duration=5, timestamp=w.EPOCH_AS_FILETIME + 1)  # pending, 1970 + 100 ns
    c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20,
                timestamp=w.EPOCH_AS_FILETIME + (1 << 63) // 100 + 1)  # past 2262
    r = open_capture(c)
    indices = list(range(len(c.events)))
    texts = ["timestamp_text", "duration_text", "virtualized_text"]
    batch = r.read_events_arrow(indices, ALL_COLUMNS + texts, tz)
    batch.validate(full=True)
    assert batch.schema == schema_of(ALL_COLUMNS).set(
        4, pa.field("timestamp", pa.timestamp("ns", tz=zone))).append(
        pa.field("timestamp_text", TEXT)).append(pa.field("duration_text", TEXT)).append(
        pa.field("virtualized_text", TEXT))
    rows = r.read_events_batch(indices, ["timestamp", "duration", "virtualized", "pid"], tz)
    # The texts beside are read_events_batch's values, unknown process included.
    assert batch.column("timestamp_text").to_pylist() == [row["timestamp"] for row in rows]
    assert batch.column("duration_text").to_pylist() == [row["duration"] for row in rows]
    assert batch.column("virtualized_text").to_pylist() == [str(row["virtualized"])
                                                            for row in rows]
    # The instant: the FILETIME since 1970 in whole nanoseconds, zone aside.
    ns = batch.column("timestamp").cast(pa.int64()).to_pylist()
    assert ns[0] == (T0 - w.EPOCH_AS_FILETIME) * 100
    assert ns[6] is None  # the FILETIME of 1970 itself shows as a number
    assert ns[-2:] == [100, None]
    shown = batch.column("timestamp")[0].as_py()
    local = shown.astimezone(datetime.timezone(datetime.timedelta(seconds=tz)))
    assert local.replace(tzinfo=None).isoformat(timespec="microseconds") == \
        rows[0]["timestamp"][:26]
    assert shown.utcoffset().total_seconds() == (0 if zone == "UTC" else tz)
    # Seconds, null while pending; virtualized true/false, null for n/a.
    durations = batch.column("duration").to_pylist()
    assert durations[2] == 0.0012345 and durations[-2] is None
    assert [d is None for d in durations] == [row["duration"] == "" for row in rows]
    assert batch.column("virtualized").to_pylist()[:3] == [False, True, None]
    # The event of process 99, which the table lacks: its process values are
    # null, its process_index kept; read_events_batch shows pid 0.
    unknown = batch.slice(3, 1).to_pylist()[0]
    assert rows[3]["pid"] == 0 and unknown["process_index"] == 99
    assert [unknown[n] for n in PROCESS_COLUMNS] == [None] * len(PROCESS_COLUMNS)
    assert unknown["virtualized_text"] == "False"
    assert all(batch.column(n).null_count == 1 for n in PROCESS_COLUMNS if n != "virtualized")


@pytest.mark.skipif(not os.path.exists(REAL_CAPTURE), reason="real capture not present")
def test_every_column_of_the_real_capture_matches_the_batch():
    r = _pml_core.VantrelReaderCore(REAL_CAPTURE)
    try:
        assert_same_as_batch(r, list(range(r.event_count)), ALL_COLUMNS)
    finally:
        r.close()


@pytest.mark.parametrize("columns, names", [
    (["Process Name", "date", " Thread ID ", "event_index", "DETAILS"],
     ["event_index", "process_name", "timestamp", "tid", "detail"]),
    (["date", "timestamp", "pid", "process_id"], ["event_index", "timestamp", "pid"]),
    ([], ["event_index"]),
])
def test_column_names_aliases_and_repeats(varied_reader, columns, names):
    batch = assert_same_as_batch(varied_reader, [5, 0, 5], columns)
    assert batch.schema.names == names
    assert batch.column("event_index").to_pylist() == [5, 0, 5]


# -- empty batches -------------------------------------------------------------

@pytest.mark.parametrize("indices", [[], array.array("q")], ids=["list", "buffer"])
def test_empty_index_list_gives_an_empty_batch_with_the_schema(indices):
    r = _pml_core.VantrelReaderCore(SAMPLE_CAPTURE)
    try:
        batch = r.read_events_arrow(indices, ALL_COLUMNS + ["Process Name"], 0)
    finally:
        r.close()
    batch.validate(full=True)
    assert batch.num_rows == 0
    assert batch.schema == schema_of(ALL_COLUMNS)


def test_a_closed_reader_refuses_named_events_in_arrow(varied_reader):
    varied_reader.close()
    assert varied_reader.read_events_batch([0], ["pid"], 0) == []
    # A page without rows would pass for events filtered out.
    with pytest.raises(ValueError, match="reader is closed"):
        varied_reader.read_events_arrow([0], ["pid"], 0)
    batch = varied_reader.read_events_arrow([], ["pid"], 0)
    assert batch.num_rows == 0 and batch.schema == schema_of(["pid"])


def test_empty_index_list_still_checks_the_column_names(varied_reader):
    # The batch of dicts has no columns to type and accepts any name here;
    # an Arrow batch needs each column's type, so an unknown name is refused.
    assert varied_reader.read_events_batch([], ["nonsense"], 0) == []
    with pytest.raises(ValueError, match="^Unknown field: 'nonsense'$"):
        varied_reader.read_events_arrow([], ["nonsense"], 0)


# -- index inputs ----------------------------------------------------------------

INDEX_INPUTS = {
    "list": list,
    "array.array": lambda ix: array.array("q", ix),
    "memoryview": lambda ix: memoryview(array.array("q", ix)),
    # Every other item of a buffer: strided, read by copying.
    "strided memoryview": lambda ix: memoryview(array.array("q", [v for i in ix
                                                                  for v in (i, -1)]))[::2],
}


@pytest.mark.parametrize("make", INDEX_INPUTS.values(), ids=INDEX_INPUTS.keys())
def test_indices_from_lists_and_buffers(varied_reader, make):
    indices = [6, 0, 2, 2, 40, 1]
    batch = varied_reader.read_events_arrow(make(indices), ["operation", "pid"], 0)
    assert [as_batch_row(r) for r in batch.to_pylist()] == \
        varied_reader.read_events_batch(indices, ["operation", "pid"], 0)


def test_indices_from_numpy_arrays(varied_reader):
    np = pytest.importorskip("numpy")
    expected = varied_reader.read_events_arrow([3, 1, 4, 1, 5], ["path", "detail"], 0)
    base = np.array([3, 1, 4, 1, 5], dtype=np.int64)
    unaligned = np.frombuffer(b"\0" + base.tobytes(), dtype=np.int64, offset=1)
    strided = np.array([[3, 0], [1, 0], [4, 0], [1, 0], [5, 0]], dtype=np.int64)[:, 0]
    reversed_ = np.array([5, 1, 4, 1, 3], dtype=np.int64)[::-1]
    for indices in (base, unaligned, strided, reversed_, base.astype("<i8"),
                    base.astype(np.longlong)):
        assert varied_reader.read_events_arrow(indices, ["path", "detail"], 0).equals(expected)


def test_filter_result_feeds_straight_in(varied_reader):
    indices = varied_reader.filter_events(["event_class", "is", "Registry"], 0)
    assert len(indices) > 5
    batch = assert_same_as_batch(varied_reader, indices, ["operation", "path", "detail"])
    assert set(batch.column("operation").to_pylist()) > {"RegOpenKey", "RegSetValue"}


# -- errors ------------------------------------------------------------------------

@pytest.mark.parametrize("indices, fields", [
    ([VARIED_EVENTS], []),
    ([0, -1], ["pid"]),
    ([0], ["bogus"]),
    ([10**6], ["pid", "bogus"]),  # names are checked first
    ([1.0], []),
    (["1"], []),
    ([0], [5]),
    ([2**63], []),
    ([0] * 100 + [VARIED_EVENTS] + [0] * 30, ["pid", "detail"]),  # past the first rows
    ([1] * 70 + [-1], ["timestamp"]),
])
def test_errors_are_those_of_the_batch(varied_reader, indices, fields):
    with pytest.raises(Exception) as batch_error:
        varied_reader.read_events_batch(indices, fields, 0)
    with pytest.raises(Exception) as arrow_error:
        varied_reader.read_events_arrow(indices, fields, 0)
    assert type(arrow_error.value) is type(batch_error.value)
    assert str(arrow_error.value) == str(batch_error.value)


@pytest.mark.parametrize("indices", [[1, 0], [1] * 150 + [0, 1]], ids=["short", "long"])
def test_invalid_event_offset_mid_batch_raises_like_the_batch(open_capture, indices):
    c = w.Capture()
    c.add_event(event_class=1, operation=3)
    c.add_event(event_class=1, operation=3)
    data, layout = c.build()
    data[layout.offsets_array:layout.offsets_array + 5] = (len(data) - 51).to_bytes(5, "little")
    r = open_capture(data)
    for read in (r.read_events_batch, r.read_events_arrow):
        with pytest.raises(RuntimeError, match="^event 0 has invalid offset$"):
            read(indices, ["detail", "stacktrace"], 0)


@pytest.mark.parametrize("indices, message", [
    ((0, 1), "indices must be a list of int or a buffer of int64, not tuple"),
    (None, "indices must be a list of int or a buffer of int64, not NoneType"),
    (b"\0" * 8, "indices buffer must be one-dimensional int64, got format 'B'"),
    (array.array("i", [0]), "indices buffer must be one-dimensional int64, got format 'i'"),
    (array.array("Q", [0]), "indices buffer must be one-dimensional int64, got format 'Q'"),
    (memoryview(array.array("q", [0, 1])).cast("B").cast("q", (1, 2)),
     "indices buffer must be one-dimensional int64, got format 'q' with 2 dimension(s)"),
])
def test_indices_of_another_type_are_refused(varied_reader, indices, message):
    with pytest.raises(TypeError) as info:
        varied_reader.read_events_arrow(indices, ["pid"], 0)
    assert str(info.value).startswith(message)


def test_big_endian_numpy_indices_are_refused(varied_reader):
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError, match="format '>q'"):
        varied_reader.read_events_arrow(np.array([0], dtype=">i8"), ["pid"], 0)


# -- texts that are not valid UTF-8 --------------------------------------------

def esc(*raw):
    return "".join(chr(0x10FF00 + b) for b in raw)


@pytest.mark.parametrize("path, ascii, raw, shown", [
    ("C:\\zoë €😀", False, "C:\\zoë €😀".encode(), "C:\\zoë €😀"),
    (b"C:\\caf\xe9", True, b"C:\\caf\xe9", "C:\\caf" + esc(0xE9)),
    (b"\xc3", True, b"\xc3", esc(0xC3)),  # truncated at the end
    (b"\xff\xfe\x80", True, b"\xff\xfe\x80", esc(0xFF, 0xFE, 0x80)),
    # A lone surrogate, kept by the capture's UTF-16 decoding in its
    # three-byte form, is escaped byte by byte.
    ("a\ud800", False, b"a\xed\xa0\x80", "a" + esc(0xED, 0xA0, 0x80)),
    ("\udfff", False, b"\xed\xbf\xbf", esc(0xED, 0xBF, 0xBF)),
    # The escape code points themselves are escaped, so that nothing is ambiguous.
    ("\U0010FF80\U0010FFFF", False, "\U0010FF80\U0010FFFF".encode(),
     esc(0xF4, 0x8F, 0xBE, 0x80, 0xF4, 0x8F, 0xBF, 0xBF)),
    ("\U0010FF7F", False, "\U0010FF7F".encode(), "\U0010FF7F"),
])
def test_invalid_utf8_is_escaped_reversibly(open_capture, path, ascii, raw, shown):
    c = w.Capture()
    c.add_process(1, process_name="p")
    c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20,
                detail=w.filesystem_path_detail(path, ascii=ascii))
    r = open_capture(c)
    batch = r.read_events_arrow([0, 0], ["path"], 0)
    batch.validate(full=True)
    assert batch.column("path").to_pylist() == [shown, shown]
    assert original_bytes(shown) == raw
    assert as_batch_text(raw) == r.read_events_batch([0], ["path"], 0)[0]["path"]


def test_escaped_detail_is_still_json(varied_reader):
    text = varied_reader.read_events_arrow([4], ["detail"], 0).column("detail")[0].as_py()
    assert json.loads(text) == {"Length": 9, "k" + esc(0xED, 0xA0, 0x80): "v" + esc(0xED, 0xB0,
                                                                                    0x80) + "x"}


def test_text_column_past_2_gib_becomes_large_utf8(open_capture):
    # Rows of a path of 32,767 units: the offsets pass 2**31 - 1 during row
    # `cross`, and the whole column switches to 64-bit offsets.
    width = 32767
    line = "".join(chr(0x41 + i % 26) for i in range(width))
    cross = (2**31 - 1) // width
    c = w.Capture()
    c.add_process(1, process_name="big.exe", command_line=line)
    c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20,
                detail=w.filesystem_path_detail(line))
    r = open_capture(c)
    batch = r.read_events_arrow([0] * (cross + 1), ["path", "process_name"], 0)
    assert batch.schema == pa.schema([("event_index", INT), ("path", pa.large_string()),
                                      ("process_name", PROC)])
    column = batch.column("path")
    offsets = pa.Array.from_buffers(pa.int64(), cross + 2, [None, column.buffers()[1]])
    assert offsets[cross].as_py() == cross * width
    assert offsets[cross + 1].as_py() == (cross + 1) * width
    assert [column[i].as_py() == line for i in (0, cross - 1, cross)] == [True] * 3
    pc = pytest.importorskip("pyarrow.compute")
    assert pc.all(pc.equal(column, line)).as_py()
    assert batch.column("process_name").to_pylist() == ["big.exe"] * (cross + 1)


def test_process_texts_stop_at_the_longest_windows_allows(open_capture):
    c = w.Capture()
    c.add_process(1, process_name="p.exe", command_line="x" * 40000, image_path="y" * 32767)
    c.add_event(process_index=1, event_class=1, operation=3)
    r = open_capture(c)
    row = r.read_events_batch([0], ["command_line", "image_path"], 0)[0]
    assert (row["command_line"], row["image_path"]) == ("x" * 32767, "y" * 32767)
    assert r.processes(0)[0]["command_line"] == "x" * 32767


# -- threads and pyarrow ----------------------------------------------------------

def test_threads_get_the_single_thread_result():
    r = _pml_core.VantrelReaderCore(SAMPLE_CAPTURE)
    indices = list(range(r.event_count)) * 20
    expected = r.read_events_arrow(indices, ALL_COLUMNS, 0)
    results = [None] * 4

    def work(k):
        results[k] = r.read_events_arrow(indices, ALL_COLUMNS, 0)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    r.close()
    assert all(b is not None and b.equals(expected) for b in results)


def test_memory_of_released_batches_goes_only_to_later_batches():
    # Large columns of released batches are reused by the next ones: a batch
    # still held must keep its contents, also after the reader is closed.
    r = _pml_core.VantrelReaderCore(SAMPLE_CAPTURE)
    indices = list(range(r.event_count)) * 40
    kept = r.read_events_arrow(indices, ALL_COLUMNS, 0)
    snapshot = [kept.slice(k, 1).to_pylist() for k in range(0, kept.num_rows, 997)]
    for round_ in range(4):
        order = indices[::-1] if round_ % 2 else indices[100:]
        other = r.read_events_arrow(order, ALL_COLUMNS, 3600)
        assert other.column("event_index").to_pylist()[:3] == order[:3]
        del other
    again = r.read_events_arrow(indices, ALL_COLUMNS, 0)
    assert again.equals(kept)
    r.close()
    kept.validate(full=True)
    assert [kept.slice(k, 1).to_pylist() for k in range(0, kept.num_rows, 997)] == snapshot


def test_without_pyarrow_the_method_names_the_package(tmp_path):
    stub = tmp_path / "pyarrow"
    stub.mkdir()
    (stub / "__init__.py").write_text("raise ImportError('simulated: no pyarrow here')\n")
    script = (
        "import sys, _pml_core\n"
        "r = _pml_core.VantrelReaderCore(sys.argv[1])\n"
        "assert r.read_events_batch([0], ['pid'], 0)[0]['event_index'] == 0\n"
        "assert 'pyarrow' not in sys.modules\n"
        "try:\n"
        "    r.read_events_arrow([0], ['pid'], 0)\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e, '|', e.__cause__)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(tmp_path), os.path.dirname(_pml_core.__file__)]))
    out = subprocess.run([sys.executable, "-c", script, SAMPLE_CAPTURE], env=env,
                         capture_output=True, text=True, check=True).stdout
    assert out == ("ImportError read_events_arrow needs the package pyarrow: pip install "
                   "pyarrow | simulated: no pyarrow here\n")


def test_process_texts_are_stored_once_per_distinct_text(open_capture):
    # 100,000 rows of processes with the longest command line: the column
    # holds each distinct text once, whatever the rows repeat.
    line = "x" * 32767
    c = w.Capture()
    c.add_process(1, pid=10, process_name="same.exe", command_line=line)
    c.add_process(2, pid=11, process_name="same.exe", command_line=line + "")
    c.add_process(3, pid=12, process_name="other.exe", command_line="other")
    for p in (1, 2, 3):
        c.add_event(process_index=p, event_class=1, operation=3)
    r = open_capture(c)
    rows = [0, 1, 2, 1, 0] * 20000
    batch = r.read_events_arrow(rows, ["process_name", "command_line", "pid"], 0)
    names, lines = batch.column("process_name"), batch.column("command_line")
    assert names.dictionary.to_pylist() == ["same.exe", "other.exe"]
    assert lines.dictionary.to_pylist() == [line, "other"]
    assert names.to_pylist()[:5] == ["same.exe", "same.exe", "other.exe", "same.exe", "same.exe"]
    assert lines.to_pylist()[:3] == [line, line, "other"]
    assert batch.nbytes < 4 * 1024 * 1024  # 24 bytes a row; 3.3 GB with a text per row
    # Events whose process is unknown: null typed, empty texts in display values.
    c.add_event(process_index=99, event_class=1, operation=3)
    r = open_capture(c)
    for typed, unknown in ((True, None), (False, "")):
        column = r.read_events_arrow([3, 0, 3], ["process_name"], 0, typed).column("process_name")
        column.validate(full=True)
        assert column.to_pylist() == [unknown, "same.exe", unknown]


@pytest.mark.parametrize("indices", [[1, 2, 3], [1, 2, 3, 20000, 0xFFFFFFF0]],
                         ids=["small indices", "small and large indices"])
def test_process_texts_follow_each_row_s_process_index(open_capture, indices):
    c = w.Capture()
    for k, index in enumerate(indices):
        c.add_process(index, pid=100 + k, process_name="p%d.exe" % k)
    # Rows go back and forth between processes, one missing index included.
    wanted = indices + [len(indices) + 1] + indices[::-1] + indices
    for index in wanted:
        c.add_event(process_index=index, event_class=w.EC_PROCESS, operation=3)
    r = open_capture(c)
    rows = list(range(len(wanted)))
    batch = r.read_events_arrow(rows, ["process_name", "pid"], 0)
    named = {index: ("p%d.exe" % k, 100 + k) for k, index in enumerate(indices)}
    assert list(zip(batch.column("process_name").to_pylist(), batch.column("pid").to_pylist())) \
        == [named.get(index, (None, None)) for index in wanted]
