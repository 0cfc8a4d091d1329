"""Each event owns its bytes: offsets that would make two events share a
record are invalid, and no event reads past its own record into the next."""

import struct

import pytest

import pml_writer as w


def three_events():
    c = w.Capture()
    c.add_process(1, process_name="a.exe")
    for i in range(3):
        c.add_event(process_index=1, tid=10 + i, event_class=w.EC_PROFILING, operation=0,
                    detail=struct.pack("<4Q", i, 0, 0, 0))
    return c


def with_offsets(c, change):
    """The capture's bytes with the offsets array change(record offsets)."""
    return c.build(offsets=change)[0]


@pytest.mark.parametrize("change, invalid", [
    (lambda o: [o[0], o[0], o[2]], [1]),            # the same record twice
    (lambda o: [o[0], o[0] + 20, o[2]], [1]),       # inside the header before it
    (lambda o: [o[1], o[0], o[2]], [1]),            # a step back
    (lambda o: [o[2], o[0], o[1]], [1, 2]),         # everything after the last record
    (lambda o: [o[0], o[0] + 52, o[2]], []),        # right after a bare header: allowed
    (lambda o: [o[0], o[1], o[2] + 2**32], [2]),    # the last header beyond the file
    (lambda o: [o[0] + 2**32, o[1], o[2]], [0]),    # the first one beyond it
    (lambda o: o, []),                              # as written
])
def test_shared_or_backward_records_are_invalid(open_capture, change, invalid):
    r = open_capture(with_offsets(three_events(), change))
    for i in range(3):
        if i in invalid:
            with pytest.raises(RuntimeError, match="event %d has invalid offset" % i):
                r.read_events_batch([i], ["tid"], 0)
        else:
            r.read_events_batch([i], ["tid"], 0)
    assert r.filter_events(["tid", ">=", 0], 0) == [i for i in range(3) if i not in invalid]


@pytest.mark.parametrize("damage, column, expected", [
    # A detail area that runs into the next record is absent.
    (dict(details_size=32 + 60), "detail", {}),
    # The stack stops at the record's end (frames 2 to 5 are the record's
    # own detail bytes): a depth cannot stand for frames the record lacks.
    (dict(stack=[7, 8], stacktrace_depth=40), "stacktrace", [7, 8, 1, 2, 3, 4]),
    (dict(detail=b"", stacktrace_depth=65535), "stacktrace", []),
])
def test_areas_end_at_the_record(open_capture, damage, expected, column):
    c = w.Capture()
    c.add_process(1, process_name="a.exe")
    first = dict(process_index=1, event_class=w.EC_PROFILING, operation=0,
                 detail=struct.pack("<4Q", 1, 2, 3, 4))
    first.update(damage)
    c.add_event(**first)
    # The next record, large enough to hold whatever the first one claims.
    c.add_event(process_index=1, event_class=w.EC_PROFILING, operation=0,
                detail=struct.pack("<4Q", 5, 6, 7, 8) + b"\x09" * 400)
    r = open_capture(c)
    assert r.read_events_batch([0], [column], 0)[0][column] == expected


def test_finding_a_record_end_does_not_walk_invalid_entries(tmp_path):
    # One record followed by 200,000 entries outside the file: reading the
    # record many times must not look through them all each time.
    import subprocess
    import sys

    data = three_events().build(offsets=lambda o: [o[0]] + [1 << 32] * 200000)[0]
    path = tmp_path / "sparse.pml"
    path.write_bytes(data)
    child = ("import _pml_core, sys; r = _pml_core.VantrelReaderCore(sys.argv[1]); "
             "print(len(r.read_events_batch([0] * 100000, ['detail'], 0)))")
    proc = subprocess.run([sys.executable, "-c", child, str(path)], capture_output=True,
                          text=True, timeout=60)
    assert proc.stdout.strip() == "100000", proc.stderr[-2000:]
