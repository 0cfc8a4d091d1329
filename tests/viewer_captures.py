"""Captures the viewer's tests look at: a small one with a process tree,
modules and stacks, and a large one streamed record by record."""

import struct

import pml_writer as w

T0 = w.filetime(2024, 1, 17, 21, 20, 0)
SEC = w.TICKS_PER_SECOND
APP_BASE = 0x7FF600000000
KERNEL = 0xFFFFF80002A00000
SMALL_EVENTS = 60


def small_capture():
    """60 events a second apart: explorer.exe (pid 600, started by
    services.exe) and notes.exe (pid 700, its child) open files; every event
    has a two-frame stack, one frame in the app's module and one in the kernel."""
    c = w.Capture()
    c.add_process(0, pid=4, process_name="System", modules=[
        w.Module(KERNEL, 0x100000, "\\SystemRoot\\system32\\ntoskrnl.exe")])
    c.add_process(1, pid=500, process_name="services.exe", start_time=T0 - 100 * SEC)
    c.add_process(2, pid=600, parent_pid=500, process_name="explorer.exe",
                  start_time=T0 - 50 * SEC, modules=[
                      w.Module(APP_BASE, 0x10000, "C:\\Windows\\explorer.exe")])
    c.add_process(3, pid=700, parent_pid=600, process_name="notes.exe",
                  start_time=T0 - 10 * SEC, command_line="notes.exe C:\\todo.txt")
    for i in range(SMALL_EVENTS):
        process = 2 if i % 3 else 3
        c.add_event(process_index=process, tid=100 + i, event_class=w.EC_FILE_SYSTEM,
                    operation=20, timestamp=T0 + i * SEC, duration=i,
                    result=0xC0000034 if i % 5 == 0 else 0,
                    stack=[APP_BASE + 0x10 + i, KERNEL + 0x1234],
                    detail=w.filesystem_path_detail("C:\\files\\file%d.txt" % i))
    return c


BIG_PROCESSES = 20


def write_big_capture(path, count):
    """`count` file-system events, 20 processes (pids 1000 to 1019, by turns),
    a microsecond apart, paths C:\\dir\\fileN.txt for N = event index % 1000."""
    c = w.Capture()
    for p in range(BIG_PROCESSES):
        c.add_process(p, pid=1000 + p, process_name="p%d.exe" % p)
    head = struct.Struct("<IIIH6xQQIH2xII")

    details = [w.filesystem_path_detail("C:\\dir\\file%d.txt" % i) for i in range(1000)]

    def records():
        pack = head.pack
        for i in range(count):
            detail = details[i % 1000]
            yield pack(i % BIG_PROCESSES, i, w.EC_FILE_SYSTEM, 20, 0, T0 + i * 10, 0, 0,
                       len(detail), 0) + detail

    c.write_records(str(path), records())
    return str(path)
