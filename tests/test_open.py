"""Opening a capture: the header, the offsets array and the table regions."""

import os
import struct

import pytest

import _pml_core
import pml_writer as w


def small_capture(events=3, is_64bit=True):
    c = w.Capture(is_64bit=is_64bit)
    c.add_process(1, pid=10, process_name="a.exe")
    for i in range(events):
        c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3, timestamp=i + 1,
                    detail=w.thread_create_detail(i))
    return c


def built(overrides=None, **capture_fields):
    c = small_capture()
    for k, v in capture_fields.items():
        setattr(c, k, v)
    c.header_overrides.update(overrides or {})
    return c.build()


def open_bytes(write_capture, data):
    return _pml_core.VantrelReaderCore(write_capture(data))


def test_intact_capture_opens(open_capture):
    r = open_capture(small_capture(events=5))
    assert r.event_count == 5


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"signature": 0x5F4C4D58}, "Not a Process Monitor backing file (signature missing)."),
        ({"version": 8}, "PML version 8 is not supported (only v9)."),
        ({"version": 4294967295}, "PML version 4294967295 is not supported (only v9)."),
        # The version check comes before the clean-close checks.
        ({"version": 8, "icon_table_offset": 0}, "PML version 8 is not supported (only v9)."),
        ({"events_offset": 0}, "PML was not closed cleanly during capture and is corrupt."),
        ({"events_offsets_array_offset": 0},
         "PML was not closed cleanly during capture and is corrupt."),
        ({"process_table_offset": 0}, "PML was not closed cleanly during capture and is corrupt."),
        ({"strings_table_offset": 0}, "PML was not closed cleanly during capture and is corrupt."),
        ({"icon_table_offset": 0}, "PML was not closed cleanly during capture and is corrupt."),
        ({"hosts_and_ports_tables_offset": 0}, "PML is corrupt and cannot be opened."),
        ({"header_size": 937}, "PML is corrupt and cannot be opened."),
        ({"number_of_events": 4294967295}, "Event offsets array extends beyond file."),
        ({"events_offsets_array_offset": 2**64 - 1}, "Event offsets array extends beyond file."),
    ],
)
def test_header_errors(write_capture, overrides, message):
    data, _ = built(overrides)
    with pytest.raises(RuntimeError) as exc:
        open_bytes(write_capture, data)
    assert str(exc.value) == message


def test_file_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="^Cannot open file: missing.pml$"):
        _pml_core.VantrelReaderCore("missing.pml")
    (tmp_path / "empty.pml").write_bytes(b"")
    with pytest.raises(RuntimeError, match="^File is empty: empty.pml$"):
        _pml_core.VantrelReaderCore("empty.pml")
    # Too small wins over a missing signature.
    (tmp_path / "short.pml").write_bytes(b"XXXX" + bytes(931))
    with pytest.raises(RuntimeError) as exc:
        _pml_core.VantrelReaderCore("short.pml")
    assert str(exc.value) == "File too small to contain a valid PML header."
    with pytest.raises(RuntimeError, match="^Cannot mmap file: "):
        _pml_core.VantrelReaderCore(str(tmp_path))  # a directory opens but cannot be mapped


def test_offsets_array_may_end_exactly_at_end_of_file(write_capture):
    data, layout = built()
    n = 3
    data, _ = built({"events_offsets_array_offset": layout.size - 5 * n})
    assert open_bytes(write_capture, data).event_count == n
    data, _ = built({"events_offsets_array_offset": layout.size - 5 * n + 1})
    with pytest.raises(RuntimeError, match="^Event offsets array extends beyond file.$"):
        open_bytes(write_capture, data)


def test_offset_entry_high_byte_uses_bit_zero_only(open_capture, write_capture):
    data, layout = small_capture().build()
    # Event 0 moved beyond 4 GiB by a flags byte of 0xFF: only bit 32 counts,
    # so the event is unreadable but the capture opens.
    data[layout.offsets_array + 4] = 0xFF
    r = open_bytes(write_capture, data)
    with pytest.raises(RuntimeError, match="^event 0 has invalid offset$"):
        r.read_events_batch([0], [], 0)
    assert r.read_events_batch([1], [], 0) == [{"event_index": 1}]


def test_zero_events_is_valid(open_capture):
    r = open_capture(small_capture(events=0))
    assert r.event_count == 0
    assert r.filter_events(None, 0) == []


def region_faults():
    _, layout = built()
    s, i, p = layout.strings_table, layout.icon_table, layout.process_table
    strings = "Invalid strings table region."
    process = "Invalid process table region."
    return [
        ("strings starts after its end", {"strings_table_offset": i + 1}, strings),
        ("strings holds four bytes", {"strings_table_offset": i - 4}, strings),
        ("strings ends beyond the file", {"icon_table_offset": layout.size + 1}, strings),
        ("strings starts before the file", {"strings_table_offset": 2**63}, strings),
        ("process starts after its end", {"process_table_offset": s + 1}, process),
        ("process holds four bytes", {"process_table_offset": s - 4}, process),
        ("process starts before the file", {"process_table_offset": 2**64 - 8}, process),
    ]


@pytest.mark.parametrize("name, overrides, message", region_faults(), ids=lambda x: x if isinstance(x, str) else "")
def test_table_region_errors(write_capture, name, overrides, message):
    data, _ = built(overrides)
    with pytest.raises(RuntimeError) as exc:
        open_bytes(write_capture, data)
    assert str(exc.value) == message


@pytest.mark.parametrize("count, ok", [(1_000_000, True), (1_000_001, False)])
def test_process_count_limit(write_capture, count, ok):
    data, _ = built(process_count=count)
    if ok:
        # Accepted; its entry-offset slots would lie beyond the region, so
        # there are no processes to read.
        r = open_bytes(write_capture, data)
        assert r.processes(0) == []
    else:
        with pytest.raises(RuntimeError) as exc:
            open_bytes(write_capture, data)
        assert str(exc.value) == "Corrupt PML: process count too large"


def test_close_is_idempotent_and_leaves_an_empty_reader(open_capture):
    r = open_capture(small_capture())
    r.close()
    r.close()
    assert r.event_count == 0
    assert r.processes(0) == []
    assert r.system_details() == {}
    assert r.filter_events(None, 0) == []
    assert r.read_events_batch([0], ["nonsense"], 0) == []
    with pytest.raises(IndexError, match="^process_index 1 not found$"):
        r.process_modules(1)


@pytest.mark.parametrize("call", [
    lambda r: r.event_count,
    lambda r: r.system_details(),
    lambda r: r.processes(0),
    lambda r: r.filter_events(["path", "regex", "x"], 0),
    lambda r: r.read_events_batch([0], ["path"], 0),
    lambda r: r.read_events_arrow([0], ["path"], 0),
])
def test_a_file_cut_after_opening_is_refused(tmp_path, call):
    # A capture still being copied, or rotated away, loses its tail under
    # the mapping: reading there would end the process with a bus error.
    path = tmp_path / "cut.pml"
    small_capture().write(str(path))
    r = _pml_core.VantrelReaderCore(str(path))
    os.truncate(path, 1000)
    with pytest.raises(RuntimeError, match="^capture file changed while reading: .*cut.pml is "
                                           "now 1000 bytes, was [0-9]+$"):
        call(r)
    r.close()
