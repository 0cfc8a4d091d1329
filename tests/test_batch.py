"""Batch reading: every column's rendering and the batch errors."""

import datetime
import struct

import pytest

import pml_writer as w

T = w.filetime(2024, 1, 17, 21, 20, 0, 1234567)


def one(open_capture, columns, tz=0, is_64bit=True, process=True, **event):
    c = w.Capture(is_64bit=is_64bit)
    if process:
        c.add_process(3, pid=4242, parent_pid=612, authentication_id=0x3E7, session=1,
                      virtualized=event.pop("virtualized", 0), is_64bit=True,
                      integrity="High", user="DOM\\ana", process_name="app.exe",
                      image_path="C:\\app.exe", command_line="app -x", company="Co",
                      version="1.0", description="App")
    fields = dict(process_index=3, tid=77, event_class=w.EC_PROCESS, operation=3, timestamp=T)
    fields.update(event)
    c.add_event(**fields)
    r = open_capture(c)
    return r.read_events_batch([0], list(columns), tz)[0]


def test_process_and_header_columns(open_capture):
    row = one(open_capture, ["event_class", "tid", "process_index", "process_name", "pid",
                             "parent_pid", "image_path", "command_line", "user", "company",
                             "version", "description", "integrity", "session",
                             "authentication_id", "virtualized", "is_64_bit", "timestamp",
                             "duration", "result"], duration=12345)
    assert row == {
        "event_index": 0, "event_class": "Process", "tid": 77, "process_index": 3,
        "process_name": "app.exe", "pid": 4242, "parent_pid": 612, "image_path": "C:\\app.exe",
        "command_line": "app -x", "user": "DOM\\ana", "company": "Co", "version": "1.0",
        "description": "App", "integrity": "High", "session": 1,
        "authentication_id": "00000000:000003e7", "virtualized": False, "is_64_bit": True,
        "timestamp": "2024-01-17T21:20:00.1234567", "duration": "0.0012345",
        "result": "SUCCESS"}
    assert list(row) == ["event_index", "event_class", "tid", "process_index", "process_name",
                         "pid", "parent_pid", "image_path", "command_line", "user", "company",
                         "version", "description", "integrity", "session", "authentication_id",
                         "virtualized", "is_64_bit", "timestamp", "duration", "result"]


def test_event_without_a_process(open_capture):
    row = one(open_capture, ["process_name", "pid", "virtualized", "authentication_id",
                             "is_64_bit", "session", "process_index"], process=False)
    assert row == {"event_index": 0, "process_name": "", "pid": 0, "virtualized": False,
                   "authentication_id": "00000000:00000000", "is_64_bit": False, "session": 0,
                   "process_index": 3}


@pytest.mark.parametrize("logon", [0x3E7, 0x1_0000_03E7, 0xABCDEF01_23456789,
                                   0xFFFFFFFF_FFFFFFFF, 0x0A0B0C0D_00F000A0])
def test_authentication_id_texts(open_capture, logon):
    # Both halves, every digit and letter, leading zeros kept.
    c = w.Capture()
    c.add_process(0, pid=4, authentication_id=logon)
    c.add_event(process_index=0, event_class=w.EC_PROCESS, operation=3)
    r = open_capture(c)
    text = "%08x:%08x" % (logon >> 32, logon & 0xFFFFFFFF)
    assert r.read_events_batch([0], ["authentication_id"], 0)[0]["authentication_id"] == text
    assert r.read_events_arrow([0], ["authentication_id"], 0).column("authentication_id").to_pylist() == [text]


@pytest.mark.parametrize("stored, shown", [(0, False), (1, True), (2, "n/a")])
def test_virtualized(open_capture, stored, shown):
    assert one(open_capture, ["virtualized"], virtualized=stored)["virtualized"] == shown


@pytest.mark.parametrize("cls, text", [(0, "Unknown"), (1, "Process"), (2, "Registry"),
                                       (3, "File System"), (4, "Profiling"), (5, "Network"),
                                       (9, "9")])
def test_event_class_names(open_capture, cls, text):
    assert one(open_capture, ["event_class"], event_class=cls)["event_class"] == text


FS = w.EC_FILE_SYSTEM


@pytest.mark.parametrize("cls, op, detail, text", [
    (FS, 25, w.filesystem_path_detail("C:\\a", 5), "QueryStandardInformationFile"),
    (FS, 25, w.filesystem_path_detail("C:\\a", 0), "QueryInformationFile"),
    (FS, 25, w.filesystem_path_detail("C:\\a", 1), "<Unknown>"),
    (FS, 47, w.filesystem_path_detail("C:\\a", 0), "StartDevice"),
    (FS, 23, w.filesystem_path_detail("C:\\a", 4), "ReadFile"),
    (FS, 25, b"", "QueryInformationFile"),
    (w.EC_NETWORK, 2, w.network_detail("10.0.0.1", 1, "10.0.0.2", 2, tcp=True), "TCP Send"),
    (w.EC_NETWORK, 2, w.network_detail("10.0.0.1", 1, "10.0.0.2", 2, tcp=False), "UDP Send"),
    (w.EC_NETWORK, 2, b"\x04", "Send"),
    (w.EC_NETWORK, 12, b"\x00\x00", "UDP <Unknown: 12>"),
    (w.EC_REGISTRY, 19, b"", "RegRestorekey"),
    (w.EC_REGISTRY, 21, b"", "<Unknown: 21>"),
    (7, 3, b"", "<Unknown: 3>"),
])
def test_operation_names(open_capture, cls, op, detail, text):
    row = one(open_capture, ["operation"], event_class=cls, operation=op, detail=detail)
    assert row["operation"] == text


@pytest.mark.parametrize("code, result, duration", [
    (0x00000103, "", ""),
    (0xC0000034, "NAME NOT FOUND", "0.0000005"),
    (0xC000A2A0, "0xC000A2A0", "0.0000005"),
    (0x0000000A, "0xA", "0.0000005"),
])
def test_result_and_duration(open_capture, code, result, duration):
    row = one(open_capture, ["result", "duration"], result=code, duration=5)
    assert (row["result"], row["duration"]) == (result, duration)


@pytest.mark.parametrize("ticks, text", [
    (0, "0.0000000"),
    (99_999_999, "9.9999999"),
    (100_000_000, "10.0000000"),
    (1_234_567_890_123, "123456.7890123"),
    (3_999_999_999_999_999, "399999999.9999999"),
    (4_000_000_000_000_000, "%.7f" % (4_000_000_000_000_000 / 1e7)),
    (2 ** 64 - 1, "%.7f" % ((2 ** 64 - 1) / 1e7)),
])
def test_duration_text(open_capture, ticks, text):
    assert one(open_capture, ["duration"], duration=ticks)["duration"] == text


@pytest.mark.parametrize("ft, tz, text", [
    (0, 0, "0"),
    (w.EPOCH_AS_FILETIME, 0, "116444736000000000"),
    (w.EPOCH_AS_FILETIME + 1, 0, "1970-01-01T00:00:00.0000001"),
    (w.EPOCH_AS_FILETIME + 1800 * w.TICKS_PER_SECOND, -3600, "1969-12-31T23:30:00.0000000"),
    (T, 3600, "2024-01-17T22:20:00.1234567"),
])
def test_timestamp(open_capture, ft, tz, text):
    assert one(open_capture, ["timestamp"], tz=tz, timestamp=ft)["timestamp"] == text


def expected_timestamp(ft, tz):
    if ft <= w.EPOCH_AS_FILETIME:
        return str(ft)
    moment = datetime.datetime(1601, 1, 1) + datetime.timedelta(
        seconds=ft // w.TICKS_PER_SECOND + tz)
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + ".%07d" % (ft % w.TICKS_PER_SECOND)


@pytest.mark.parametrize("tz", [0, -7200, 19800])
def test_timestamps_of_neighbouring_rows_keep_their_own_day(open_capture, tz):
    # Rows go back and forth across midnight, years, the epoch and leap days:
    # a date kept from the row before must never leak into the next.
    day = 86400 * w.TICKS_PER_SECOND
    midnight = w.filetime(2024, 2, 29, 0, 0, 0, 0)
    stamps = [midnight - 1, midnight, midnight - 1, midnight + day - 1, midnight + day,
              w.filetime(2023, 12, 31, 23, 59, 59, 9999999), w.filetime(2024, 1, 1, 0, 0, 0, 0),
              w.EPOCH_AS_FILETIME, w.EPOCH_AS_FILETIME + 1, midnight + 123, 0,
              w.filetime(9999, 12, 31, 12, 0, 0, 1), midnight + 5 * day + 1]
    c = w.Capture()
    for ft in stamps:
        c.add_event(event_class=w.EC_PROCESS, operation=3, timestamp=ft)
    r = open_capture(c)
    rows = r.read_events_batch(list(range(len(stamps))), ["timestamp"], tz)
    assert [row["timestamp"] for row in rows] == [expected_timestamp(ft, tz) for ft in stamps]


@pytest.mark.parametrize("indices", [[1, 2, 3], [1, 2, 3, 0xFFFFFFF0]],
                         ids=["direct table", "sparse table"])
def test_process_columns_find_each_event_s_process(open_capture, indices):
    c = w.Capture()
    for k, index in enumerate(indices):
        c.add_process(index, pid=100 + k, process_name="p%d.exe" % k)
    # Events of each process, one of a missing index in between and past the end.
    wanted = indices + [len(indices) + 1, 0xFFFFFFFF]
    for index in wanted:
        c.add_event(process_index=index, event_class=w.EC_PROCESS, operation=3)
    r = open_capture(c)
    rows = r.read_events_batch(list(range(len(wanted))), ["process_name", "pid"], 0)
    named = {index: ("p%d.exe" % k, 100 + k) for k, index in enumerate(indices)}
    assert [(row["process_name"], row["pid"]) for row in rows] == \
        [named.get(index, ("", 0)) for index in wanted]


@pytest.mark.parametrize("is_64bit", [True, False])
def test_stacktrace_in_both_pointer_widths(open_capture, is_64bit):
    frames = [0x7FF812340000, 0x7FF812340010] if is_64bit else [0x77120000, 0x77120010]
    row = one(open_capture, ["stacktrace"], is_64bit=is_64bit, stack=frames)
    assert row["stacktrace"] == frames
    assert one(open_capture, ["stacktrace"], stack=[])["stacktrace"] == []


def test_stack_entries_past_the_end_are_left_out(open_capture, write_capture):
    c = w.Capture()
    c.add_event(event_class=1, operation=3, stack=[1, 2])
    data, layout = c.build()
    # Claim three frames and cut the file so the third ends past the end.
    start = layout.event_offsets[0]
    struct.pack_into("<H", data, start + 40, 3)
    # Move the event to the end of the file with its header and two frames.
    record = bytes(data[start:start + 52 + 16])
    data += record
    struct.pack_into("<I", data, layout.offsets_array, len(data) - len(record))
    r = open_capture(data)
    assert r.read_events_batch([0], ["stacktrace"], 0)[0]["stacktrace"] == [1, 2]


def test_column_names_resolve_through_aliases(open_capture):
    row = one(open_capture, ["Process Name", "date", " Thread ID ", "event_index", "DETAILS"])
    assert list(row) == ["event_index", "process_name", "timestamp", "tid", "detail"]


def test_same_canonical_column_twice_gives_one_key(open_capture):
    row = one(open_capture, ["date", "timestamp"])
    assert list(row) == ["event_index", "timestamp"]


@pytest.fixture
def ten_events(open_capture):
    c = w.Capture()
    c.add_process(1)
    for i in range(10):
        c.add_event(process_index=1, event_class=1, operation=3, timestamp=i + 1,
                    detail=w.thread_create_detail(i))
    return open_capture(c)


def test_batch_rows_follow_request_order(ten_events):
    rows = ten_events.read_events_batch([3, 0, 3], ["detail"], 0)
    assert rows == [{"event_index": 3, "detail": {"Thread ID": 3}},
                    {"event_index": 0, "detail": {"Thread ID": 0}},
                    {"event_index": 3, "detail": {"Thread ID": 3}}]


@pytest.mark.parametrize("indices, fields, exc, message", [
    ([10], [], IndexError, "event index 10 out of range [0, 10)"),
    ([-1], [], IndexError, "event index -1 out of range [0, 10)"),
    ([0], ["bogus"], ValueError, "Unknown field: 'bogus'"),
    ([10], ["bogus"], ValueError, "Unknown field: 'bogus'"),  # names are checked first
    ([1.0], [], RuntimeError, None),
    ([0], [5], RuntimeError, None),
    ([2**63], [], RuntimeError, None),
])
def test_batch_errors(ten_events, indices, fields, exc, message):
    with pytest.raises(exc) as info:
        ten_events.read_events_batch(indices, fields, 0)
    if message is not None:
        assert str(info.value) == message


def test_empty_index_list_ignores_column_names(ten_events):
    assert ten_events.read_events_batch([], ["nonsense"], 0) == []


def test_invalid_event_offset(open_capture, write_capture):
    c = w.Capture()
    c.add_event(event_class=1, operation=3)
    c.add_event(event_class=1, operation=3)
    data, layout = c.build()
    struct.pack_into("<IB", data, layout.offsets_array, len(data) - 51, 0)
    r = open_capture(data)
    with pytest.raises(RuntimeError) as info:
        r.read_events_batch([1, 0], [], 0)
    assert str(info.value) == "event 0 has invalid offset"
    # One byte earlier the header fits exactly.
    struct.pack_into("<IB", data, layout.offsets_array, len(data) - 52, 0)
    r = open_capture(data)
    assert r.read_events_batch([0], [], 0) == [{"event_index": 0}]


def test_texts_with_invalid_utf8_come_back_losslessly(open_capture):
    # Single-byte counted strings may hold any byte; a lone surrogate is kept.
    row = one(open_capture, ["path"], event_class=w.EC_FILE_SYSTEM, operation=20,
              detail=w.filesystem_path_detail(b"C:\\caf\xe9", ascii=True))
    assert row["path"] == "C:\\caf\udce9"
    row = one(open_capture, ["path"], event_class=w.EC_FILE_SYSTEM, operation=20,
              detail=w.filesystem_path_detail("C:\\a\ud800"))
    assert row["path"] == "C:\\a\ud800"


def test_detail_with_invalid_utf8_still_parses(open_capture):
    detail = w.network_detail("10.0.0.1", 1, "10.0.0.2", 2, pairs=[("k\ud800", "v\udc00x")])
    row = one(open_capture, ["detail"], event_class=w.EC_NETWORK, operation=2, detail=detail)
    assert row["detail"] == {"Length": 0, "k\ud800": "v\udc00x"}


def test_rows_of_one_process_share_its_texts(open_capture):
    # A page of rows holds each process text once, whatever the row count.
    c = w.Capture()
    c.add_process(1, process_name="a.exe", command_line="a-x " * 999 + "a-x")
    c.add_process(2, process_name="b.exe", command_line="b")
    for pi in (1, 2, 1, 7, 1, 7):  # process 7 is not in the table
        c.add_event(process_index=pi, event_class=w.EC_PROCESS, operation=3)
    r = open_capture(c)
    rows = r.read_events_batch(list(range(6)), ["process_name", "command_line", "user"], 0)
    for column in ("process_name", "command_line", "user"):
        values = [row[column] for row in rows]
        assert values[0] is values[2] is values[4]
        assert values[3] is values[5] and values[3] == ""
    assert [row["command_line"] for row in rows][:2] == ["a-x " * 999 + "a-x", "b"]
