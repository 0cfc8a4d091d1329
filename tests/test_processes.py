"""The process table with its modules, as Python lists of dicts."""

import struct

import pytest

import pml_writer as w

T = 133000000001234567  # 2022-06-18T04:26:40.1234567 UTC

PROCESS_KEYS = ["process_index", "pid", "parent_pid", "parent_process_index",
                "authentication_id", "session", "start_time", "end_time", "virtualized",
                "is_64_bit", "integrity", "user", "process_name", "image_path",
                "command_line", "company", "version", "description"]
MODULE_KEYS = ["base_address", "size", "path", "version", "company", "description", "timestamp"]


def capture_with(*processes, is_64bit=True):
    c = w.Capture(is_64bit=is_64bit)
    for p in processes:
        c.processes.append(p)
    return c


def test_process_dict_keys_values_and_order(open_capture):
    mods = [w.Module(0x7FF812340000, 0x1F000, "C:\\a.dll", "1.0", "Co", "A lib", 0x5F000000)]
    p = w.Process(7, pid=4242, parent_pid=612, parent_process_index=3,
                  authentication_id=0x1_0000_03E7, session=1, start_time=T, end_time=0,
                  virtualized=1, is_64bit=False, integrity="High", user="DOM\\ana",
                  process_name="app.exe", image_path="C:\\app.exe", command_line="app -x",
                  company="Co", version="2.0", description="App", modules=mods)
    r = open_capture(capture_with(p))
    (d,) = r.processes(3600)
    assert list(d) == PROCESS_KEYS
    assert d == {
        "process_index": 7, "pid": 4242, "parent_pid": 612, "parent_process_index": 3,
        "authentication_id": 0x1_0000_03E7, "session": 1,
        "start_time": "2022-06-18T05:26:40.1234567", "end_time": "0", "virtualized": 1,
        "is_64_bit": False, "integrity": "High", "user": "DOM\\ana", "process_name": "app.exe",
        "image_path": "C:\\app.exe", "command_line": "app -x", "company": "Co",
        "version": "2.0", "description": "App"}
    (m,) = r.process_modules(7)
    assert list(m) == MODULE_KEYS
    assert m == {"base_address": 0x7FF812340000, "size": 0x1F000, "path": "C:\\a.dll",
                 "version": "1.0", "company": "Co", "description": "A lib",
                 "timestamp": 0x5F000000}


@pytest.mark.parametrize("t, tz, text", [
    (0, 0, "0"),
    (w.EPOCH_AS_FILETIME, 0, "116444736000000000"),
    (w.EPOCH_AS_FILETIME + 1, 0, "1970-01-01T00:00:00.0000001"),
    (w.EPOCH_AS_FILETIME + 1, -1, "1969-12-31T23:59:59.0000001"),
    (T, 0, "2022-06-18T04:26:40.1234567"),
    (T, -7200, "2022-06-18T02:26:40.1234567"),
])
def test_time_texts(open_capture, t, tz, text):
    r = open_capture(capture_with(w.Process(1, start_time=t, end_time=t)))
    (d,) = r.processes(tz)
    assert (d["start_time"], d["end_time"]) == (text, text)


def test_processes_sorted_by_index_and_later_duplicate_wins(open_capture):
    procs = [w.Process(i, pid=i) for i in (10, 2, 4294967295, 7)]
    procs.append(w.Process(2, pid=99))
    r = open_capture(capture_with(*procs))
    assert [(p["process_index"], p["pid"]) for p in r.processes(0)] == [
        (2, 99), (7, 7), (10, 10), (4294967295, 4294967295)]


def test_white_space_rules(open_capture):
    p = w.Process(1, command_line="  cmd /c x \r\n", image_path="  C:\\app.exe \t",
                  process_name="app.exe  ",
                  modules=[w.Module(path="C:\\m.dll  ", description=" d ")])
    r = open_capture(capture_with(p))
    (d,) = r.processes(0)
    assert d["command_line"] == "cmd /c x"
    assert d["image_path"] == "  C:\\app.exe"
    assert d["process_name"] == "app.exe"
    (m,) = r.process_modules(1)
    assert (m["path"], m["description"]) == ("C:\\m.dll  ", " d ")


@pytest.mark.parametrize("is_64bit", [True, False])
def test_module_layout_in_both_pointer_widths(open_capture, is_64bit):
    base = 0x7FF812340000 if is_64bit else 0x77120000
    mods = [w.Module(base + i * 0x10000, 0x1000 * (i + 1), "C:\\m%d.dll" % i, timestamp=i)
            for i in range(3)]
    r = open_capture(capture_with(w.Process(1, modules=mods), w.Process(2), is_64bit=is_64bit))
    got = r.process_modules(1)
    assert [(m["base_address"], m["size"], m["path"], m["timestamp"]) for m in got] == [
        (base + i * 0x10000, 0x1000 * (i + 1), "C:\\m%d.dll" % i, i) for i in range(3)]
    assert r.process_modules(2) == []


def test_module_count_above_limit_gives_no_modules(open_capture):
    p = w.Process(1, modules=[w.Module(path="a")], module_count=100_001)
    r = open_capture(capture_with(p, w.Process(2, process_name="next")))
    assert r.process_modules(1) == []
    assert [d["process_name"] for d in r.processes(0)] == ["", "next"]


def test_hostile_module_count_adds_only_entries_inside_the_region(open_capture):
    # 100,000 modules claimed by a process whose entry is near the region's
    # end: only the entries that start inside the region are added.
    p = w.Process(1, modules=[w.Module(path="C:\\real.dll")], module_count=100_000)
    r = open_capture(capture_with(w.Process(0), p))
    mods = r.process_modules(1)
    assert 1 <= len(mods) <= 2
    assert mods[0]["path"] == "C:\\real.dll"


def test_module_budget_bounds_overlapping_entries(open_capture):
    # Each process claims 100,000 modules, so its module entries run on over
    # the following processes: the total stays bounded by what the region
    # can hold (about 1,000 real module entries here).
    c = capture_with(*[w.Process(i, modules=[w.Module(path="m")] * 20, module_count=100_000)
                       for i in range(50)])
    r = open_capture(c)
    total = sum(len(r.process_modules(p["process_index"])) for p in r.processes(0))
    assert 1000 <= total <= 1100


def test_string_count_larger_than_region_is_not_allocated(open_capture):
    c = capture_with(w.Process(1, process_name="kept.exe", user="u"))
    c.string_count = 0xFFFFFFFF
    r = open_capture(c)
    (d,) = r.processes(0)
    assert (d["process_name"], d["user"]) == ("kept.exe", "u")


def test_string_index_past_the_end_is_empty(open_capture, write_capture):
    c = capture_with(w.Process(1, process_name="a.exe"))
    data, layout = c.build()
    # The process name index (entry offset 64) points one past the last string.
    strings = struct.unpack_from("<I", data, layout.strings_table)[0]
    struct.pack_into("<I", data, layout.process_entries[0] + 64, strings)
    r = open_capture(data)
    assert r.processes(0)[0]["process_name"] == ""


def test_entry_cut_off_by_region_end_keeps_the_fields_that_fit(open_capture, write_capture):
    c = capture_with(w.Process(1, pid=77, session=3, process_name="a.exe"))
    data, layout = c.build()
    # End the process region 30 bytes into the entry: pid (4) fits, the
    # session (24) fits, start time (32) and the string indices do not.
    struct.pack_into("<Q", data, 600, layout.process_entries[0] + 30)
    struct.pack_into("<Q", data, 608, layout.icon_table)
    # The strings table now starts inside the entry and reads garbage, which
    # must not matter for the numeric fields.
    r = open_capture(data)
    (d,) = r.processes(0)
    assert (d["pid"], d["session"], d["start_time"]) == (77, 3, "0")


def test_unusual_texts_come_back_losslessly(open_capture):
    # A lone UTF-16 surrogate (possible in Windows names) must not hide the
    # whole table; it comes back as the lone code point.
    p = w.Process(1, process_name="a\ud800b.exe", user="\udfffx", description="é€😀")
    r = open_capture(capture_with(p))
    (d,) = r.processes(0)
    assert d["process_name"] == "a\ud800b.exe"
    assert d["user"] == "\udfffx"
    assert d["description"] == "é€😀"


def test_process_modules_argument_errors(open_capture):
    r = open_capture(capture_with(w.Process(1)))
    with pytest.raises(IndexError, match="^process_index 5 not found$"):
        r.process_modules(5)
    with pytest.raises(TypeError):
        r.process_modules(-1)
    with pytest.raises(TypeError):
        r.process_modules(2**32)
    assert r.processes(tz_offset_seconds=0)[0]["process_index"] == 1
    assert r.process_modules(process_index=1) == []


def test_close_from_a_finalizer_while_lists_are_built(open_capture):
    # Python code runs while the process and module dicts are built (here a
    # finalizer the garbage collector calls, which closes the reader): the
    # lists must keep reading the tables they started with. Under the
    # sanitizer build a read of freed tables fails the run.
    import gc

    c = w.Capture()
    for k in range(1, 200):
        c.add_process(k, pid=k, process_name="p%d.exe" % k,
                      modules=[w.Module(base_address=0x1000 * m, size=0x100, path="m%d.dll" % m)
                               for m in range(5)])
    c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3)
    r = open_capture(c)

    class Closer:
        def __del__(self):
            r.close()

    def arm():
        closer = Closer()
        closer.cycle = closer  # freed only by the collector, at some allocation
        del closer

    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        arm()
        processes = r.processes(0)
        arm()
        try:
            modules = r.process_modules(5)
        except IndexError:  # closed before the call: no process is found
            modules = []
    finally:
        gc.set_threshold(*old)
    gc.collect()
    # A list begun before the close is whole; after it, the reader is empty.
    assert [p["process_name"] for p in processes] in ([], ["p%d.exe" % k for k in range(1, 200)])
    assert [m["path"] for m in modules] in ([], ["m%d.dll" % m for m in range(5)])
    assert r.event_count == 0
