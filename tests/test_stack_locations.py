"""stack_locations: each frame in the module that holds it."""

import os
import random

import pytest

import _pml_core
import pml_writer as w
from conftest import REAL_CAPTURE

KERNEL = 0xFFFFF80002A00000


def module(base, size, path):
    return w.Module(base_address=base, size=size, path=path)


def capture(is_64bit, stack):
    wide = 1 << 32 if is_64bit else 0
    c = w.Capture(is_64bit=is_64bit)
    c.add_process(0, pid=4, process_name="System", modules=[
        module(KERNEL if is_64bit else 0x82000000, 0x10000, "\\SystemRoot\\system32\\ntoskrnl.exe"),
        module(0x1000, 0x1000, "\\SystemRoot\\system32\\low.sys"),
    ])
    c.add_process(1, pid=10, process_name="app.exe", modules=[
        module(0x400000 + wide, 0x1000, "C:\\App\\App.EXE"),
        # Nested: the inner image holds its range, the outer the rest.
        module(0x500000, 0x10000, "C:\\App\\outer.dll"),
        module(0x504000, 0x1000, "C:\\App\\inner.dll"),
        module(0x600000, 0, "C:\\App\\empty.dll"),
        # Overlapping the low driver: the process's own module wins.
        module(0x1800, 0x100, "C:\\App\\mine.dll"),
    ])
    c.add_process(2, pid=11, process_name="bare.exe")
    for p in (1, 2):
        c.add_event(process_index=p, event_class=w.EC_PROCESS, operation=3, stack=stack)
    return c


STACK_64 = [
    (KERNEL + 0x1234, "ntoskrnl.exe+0x1234", "ntoskrnl.exe+0x1234"),   # through pid 4
    ((1 << 32) + 0x400000, "App.EXE+0x0", "0x100400000"),             # first byte
    ((1 << 32) + 0x400FFF, "App.EXE+0xfff", "0x100400fff"),           # last byte
    ((1 << 32) + 0x401000, "0x100401000", "0x100401000"),             # just past
    (0x500010, "outer.dll+0x10", "0x500010"),
    (0x504010, "inner.dll+0x10", "0x504010"),
    (0x505000, "outer.dll+0x5000", "0x505000"),                       # after the inner one
    (0x600000, "0x600000", "0x600000"),                               # size zero
    (0x1810, "mine.dll+0x10", "low.sys+0x810"),
    (0x1900, "low.sys+0x900", "low.sys+0x900"),
    (0, "0x0", "0x0"),
    (2**64 - 1, "0xffffffffffffffff", "0xffffffffffffffff"),
]


@pytest.mark.parametrize("is_64bit", [True, False], ids=["64-bit", "32-bit"])
def test_frames_resolve_in_the_process_then_the_system(open_capture, is_64bit):
    rows = [(a, app, bare) for a, app, bare in STACK_64 if is_64bit or a < 2**32]
    if not is_64bit:
        rows = [(0x400000, "App.EXE+0x0", "0x400000"), (0x82000010, "ntoskrnl.exe+0x10",
                                                          "ntoskrnl.exe+0x10")] + rows
    r = open_capture(capture(is_64bit, [a for a, _, _ in rows]))
    by_dict = [row["stack_locations"] for row in r.read_events_batch([0, 1], ["stack_locations"], 0)]
    assert by_dict == [[app for _, app, _ in rows], [bare for _, _, bare in rows]]
    batch = r.read_events_arrow([0, 1, 0], ["stack_locations", "stacktrace"], 0)
    assert str(batch.schema.field("stack_locations").type) == "list<item: string>"
    assert batch.column("stack_locations").to_pylist() == by_dict + by_dict[:1]


def test_events_without_stack_or_process(open_capture):
    c = capture(True, [])
    c.add_event(process_index=99, event_class=w.EC_PROCESS, operation=3, stack=[KERNEL + 1, 5])
    r = open_capture(c)
    assert [row["stack_locations"] for row in r.read_events_batch([0, 2], ["stack_locations"], 0)
            ] == [[], ["ntoskrnl.exe+0x1", "0x5"]]


@pytest.mark.skipif(not os.path.exists(REAL_CAPTURE), reason="the recorded capture is not present")
def test_recorded_kernel_frames_resolve():
    r = _pml_core.VantrelReaderCore(REAL_CAPTURE)
    rows = r.read_events_arrow(list(range(r.event_count)), ["stack_locations", "stacktrace"], 0)
    locations = rows.column("stack_locations").to_pylist()
    frames = rows.column("stacktrace").to_pylist()
    assert [len(x) for x in locations] == [len(x) for x in frames]
    # Kernel addresses are resolved through the System process's modules.
    kernel = [loc for locs, addrs in zip(locations, frames) for loc, a in zip(locs, addrs)
              if a >= 0xFFFF800000000000]
    assert kernel and all(not loc.startswith("0x") for loc in kernel)
    assert {loc.split("+")[0] for loc in kernel} >= {"ntoskrnl.exe", "fltmgr.sys"}


def test_a_hostile_module_name_is_cut_at_255_characters(open_capture):
    c = w.Capture()
    c.add_process(1, pid=10, modules=[module(0x1000, 0x1000, "C:\\" + "é" * 32000)])
    c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3, stack=[0x1010] * 100)
    locations = open_capture(c).read_events_batch([0], ["stack_locations"], 0)[0]["stack_locations"]
    assert locations == ["é" * 255 + "+0x10"] * 100


def brute_force(modules, address):
    """The covering module with the highest base, the first listed of equals."""
    best = None
    for i, m in enumerate(modules):
        if m.size and m.base_address <= address <= min(m.base_address + m.size - 1, 2**64 - 1):
            if best is None or m.base_address > modules[best].base_address:
                best = i
    if best is None:
        return "0x%x" % address
    return "m%d+0x%x" % (best, address - modules[best].base_address)


@pytest.mark.parametrize("seed", range(6))
def test_overlapping_tables_resolve_as_the_innermost_module(open_capture, seed):
    rng = random.Random(seed)
    top = 2**64
    bases = [0, 0x1000, 0x1800, 0x2000, top - 0x1000, top - 1]
    sizes = [0, 1, 0x800, 0x1000, 0x3000, 2**32 - 1]
    modules = [w.Module(base_address=(rng.choice(bases) + rng.choice([0, 0x10])) % top,
                        size=rng.choice(sizes), path="C:\\m%d" % i) for i in range(8)]
    probes = sorted({(m.base_address + d) % top for m in modules
                     for d in (0, -1, 1, m.size - 1, m.size, 0x7FF)})
    c = w.Capture()
    c.add_process(1, pid=10, modules=modules)
    c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3, stack=probes)
    got = open_capture(c).read_events_batch([0], ["stack_locations"], 0)[0]["stack_locations"]
    assert got == [brute_force(modules, a) for a in probes]


@pytest.mark.parametrize("unique_first", [0, 9000], ids=["repeating", "unique-frames-first"])
def test_a_batch_locates_each_row_as_it_would_alone(open_capture, unique_first):
    # Processes that share addresses but not modules, a module whose
    # location texts are long, and frames repeated from row to row; with
    # `unique_first`, the batch opens with that many frames seen once.
    rng = random.Random(unique_first)
    long_name = "C:\\" + "x" * 60 + ".dll"
    c = w.Capture()
    c.add_process(0, pid=4, modules=[module(KERNEL, 0x10000, "\\SystemRoot\\ntoskrnl.exe")])
    c.add_process(1, pid=10, modules=[module(0x10000, 0x1000, "C:\\a.dll"),
                                      module(0x20000, 0x1000, long_name)])
    c.add_process(2, pid=11, modules=[module(0x10000, 0x800, "C:\\b.dll")])
    c.add_process(3, pid=12)
    unique = iter(range(0x7000_0000, 0x7000_0000 + unique_first))
    while unique_first:
        stack = [next(unique, None) for _ in range(40)]
        c.add_event(process_index=rng.choice([1, 2]), event_class=w.EC_PROCESS, operation=3,
                    stack=[a for a in stack if a is not None])
        if stack[-1] is None:
            break
    pool = [0x10000, 0x107FF, 0x10800, 0x10FFF, 0x20010, 0x20FF0, KERNEL + 8, 0x5]
    for _ in range(300):
        c.add_event(process_index=rng.choice([1, 2, 3]), event_class=w.EC_PROCESS, operation=3,
                    stack=[rng.choice(pool) for _ in range(rng.randrange(30))])
    r = open_capture(c)
    count = r.event_count
    batch = r.read_events_arrow(list(range(count)), ["stack_locations"], 0)
    alone = [r.read_events_arrow([i], ["stack_locations"], 0).column("stack_locations")[0]
             .as_py() for i in range(count)]
    assert batch.column("stack_locations").to_pylist() == alone
    assert any("x" * 60 + ".dll+0x10" in row for row in alone)
    assert {"a.dll+0x7ff", "b.dll+0x7ff", "0x107ff"} <= {loc for row in alone for loc in row}
