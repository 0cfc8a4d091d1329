"""Captures of about a mebibyte crafted to make a reader do unbounded work
or claim unbounded memory: many offsets at one record, process texts far
past what Windows allows, stacks and value data claimed beyond their
record, overlapping directory entries. Each is exported with every column
by the command line and read in Arrow pages, in a child process that must
finish within its time limit and stay under 1 GiB."""

import json
import os
import subprocess
import sys

import pytest

import fs_details as fs
import pml_writer as w
import registry_details as rd

HUGE = "A" * 260000


def huge_process(c):
    c.add_process(1, pid=4, process_name=HUGE, image_path=HUGE, command_line=HUGE, user=HUGE,
                  company=HUGE, version=HUGE, description=HUGE, integrity=HUGE)


def one_record_many_times():
    # 105,000 offsets at one registry record whose value data claims 2 GiB
    # and whose stack claims 65,535 frames.
    c = w.Capture()
    huge_process(c)
    record = rd.full_value_extra(rd.REG_MULTI_SZ, "", b"A\0", data_offset=20,
                                 data_length=0x7FFFFFFF)
    c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=rd.OP["RegEnumValue"],
                detail=rd.enum_value("HKCU\\x", 512, 0, rd.VALUE_FULL), extra=record,
                stacktrace_depth=65535)
    return c.build(offsets=lambda starts: starts * 105000)[0]


def overlapping_directory_entries():
    # Directory listings whose 64 KiB of entries start 24 bytes apart, each
    # with an empty name (a zero first unit) that claims the rest of the area.
    c = w.Capture()
    huge_process(c)
    stride, size = 24, 65000
    area = bytearray(size)
    for at in range(0, size - stride, stride):
        area[at:at + 4] = stride.to_bytes(4, "little")
        name_len = (size - (at + 64)) & ~1
        if at + 60 + 4 <= size and name_len > 0:
            area[at + 60:at + 64] = name_len.to_bytes(4, "little")
    for _ in range(14):
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM,
                    operation=fs.OP["DirectoryControl"], detail=fs.query_directory("C:\\d", 1),
                    extra=bytes(area), stacktrace_depth=65535)
    return c.build(offsets=lambda starts: starts + [starts[0]] * 100000)[0]


def values_past_their_records():
    # Each registry record claims 2 GiB of value data; the records after it
    # hold a mebibyte of one-character entries it would read.
    c = w.Capture()
    huge_process(c)
    record = rd.full_value_extra(rd.REG_MULTI_SZ, "", b"A\0", data_offset=20,
                                 data_length=0x7FFFFFFF)
    for _ in range(200):
        c.add_event(process_index=1, event_class=w.EC_REGISTRY,
                    operation=rd.OP["RegEnumValue"],
                    detail=rd.enum_value("HKCU\\x", 512, 0, rd.VALUE_FULL), extra=record)
        c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3,
                    detail=b"B\0\0\0" * 1300)
    return c.build()[0]


CHILD = r"""
import json, sys, time
import _pml_core
from vantrel_reader import cli


def peak_kib():
    # The high-water mark of this process's own memory (getrusage would also
    # count the parent's, which a child started by fork inherits).
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


path, out = sys.argv[1:]
start = time.monotonic()
status = cli.main(["events", path, "--columns", "all", "-o", out, "--no-progress"])
r = _pml_core.VantrelReaderCore(path)
readable = r.filter_events(["event_index", ">=", 0], 0)
rows = 0
for k in range(0, len(readable), 5000):
    rows += r.read_events_arrow(readable[k:k + 5000], [f["name"] for f in _pml_core.fields()],
                                0).num_rows
print(json.dumps({"status": status, "rows": rows, "events": r.event_count,
                  "seconds": time.monotonic() - start,
                  "peak_kib": peak_kib()}))
"""


@pytest.mark.parametrize("make", [one_record_many_times, overlapping_directory_entries,
                                  values_past_their_records])
@pytest.mark.parametrize("suffix", [".csv", ".jsonl", ".parquet"])
def test_hostile_capture_costs_bounded_work(tmp_path, make, suffix):
    data = make()
    assert len(data) < 2 << 20
    path = tmp_path / "hostile.pml"
    path.write_bytes(data)
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path), str(tmp_path / ("out" + suffix))],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    # A damaged event ends the export with one line (status 2); anything
    # else is written whole.
    assert got["status"] in (0, 2), proc.stderr[-3000:]
    assert got["status"] == 0 or proc.stderr.count("\n") == 1
    assert got["peak_kib"] < 1 << 20
    assert 1 <= got["rows"] <= got["events"]
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".part")]
