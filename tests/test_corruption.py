"""Damaged captures: every open either succeeds or raises RuntimeError,
every event of a capture that opens can be read with every column, and
nothing crashes or claims memory out of proportion to the file.

The captures are opened in a child process, so that a crash shows as a
failure instead of ending the test run."""

import json
import os
import random
import struct
import subprocess
import sys

import pml_writer as w

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "samples"))

import make_sample  # noqa: E402

ALL_COLUMNS = ["event_class", "operation", "duration", "timestamp", "result", "tid",
               "process_index", "process_name", "pid", "parent_pid", "image_path",
               "command_line", "user", "company", "version", "description", "integrity",
               "session", "authentication_id", "virtualized", "is_64_bit", "path", "category",
               "detail", "stacktrace"]

FILTERS = [
    {"OR": [["event_class", "is", "Registry"], ["duration", ">=", 0.001]]},
    {"AND": [["pid", ">=", 1], {"NOT": ["result", "regex", "^SUCCESS$"]}]},
    ["operation", "regex", "^(Reg|Create|Query).*(Key|File)"],
    ["path", "regex", "windows"],
    ["detail", "regex", "\"[A-Z][a-z]+\": \\d"],
    ["category", "regex", "write"],
    {"OR": [["timestamp", ">=", "2024-01-17T21:20:00.5"], ["event_index", "<=", 3]]},
    {"NOT": ["process_name", "regex", "svchost"]},
]

CHILD = r"""
import json, resource, sys, _pml_core
columns, filters, paths = json.loads(sys.stdin.read())

def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

def exercise(path):
    try:
        r = _pml_core.VantrelReaderCore(path)
    except RuntimeError as e:
        return {"open": "error", "message": str(e)}
    n = r.event_count
    indices = list(range(min(n, 5000)))
    try:
        rows = r.read_events_batch(indices, columns, 3600)
    except RuntimeError:
        rows = []
        for i in indices:
            try:
                rows.extend(r.read_events_batch([i], columns, 3600))
            except RuntimeError as e:
                assert str(e) == "event %d has invalid offset" % i, str(e)
    bad = [row["event_index"] for row in rows if not isinstance(row["detail"], dict)]
    matched = [len(r.filter_events(f, 0, 2)) for f in filters]
    for p in r.processes(0):
        r.process_modules(p["process_index"])
    r.system_details()
    r.close()
    return {"open": "ok", "rows": len(rows), "bad_details": bad, "matched": matched}

exercise(paths[0])
baseline = peak_kib()
for path in paths:
    result = exercise(path)
    result["path"] = path
    print(json.dumps(result), flush=True)
print(json.dumps({"peak_growth_kib": peak_kib() - baseline}))
"""


def damaged_variants(data, layout, rng):
    """(name, bytes) pairs: random flips and cuts, and huge or off-by-one
    counts and offsets in the header and in every table."""
    size = len(data)
    out = []

    def put(name, offset, fmt, value):
        d = bytearray(data)
        if 0 <= offset and offset + struct.calcsize(fmt) <= size:
            struct.pack_into(fmt, d, offset, value)
            out.append((name, d))

    for i in range(120):
        d = bytearray(data)
        for _ in range(rng.randint(1, 16)):
            d[rng.randrange(size)] ^= 1 << rng.randrange(8)
        out.append(("flips%d" % i, d))
    for i in range(30):
        out.append(("cut%d" % i, bytearray(data[:rng.randrange(w.HEADER_SIZE, size)])))
    for cut in (w.HEADER_SIZE, layout.offsets_array, layout.process_table, layout.strings_table,
                layout.hosts_table + 2, layout.ports_table, size - 1):
        out.append(("cut-at-%d" % cut, bytearray(data[:cut])))

    huge = [0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 1_000_000, 1_000_001, size, size + 1]
    for name, (off, fmt) in w.HDR.items():
        values = huge + ([2**63, 2**64 - 1] if fmt == "<Q" else [])
        for v in values:
            put("header-%s-%x" % (name, v), off, fmt, v)
    for v in huge:
        put("strings-count-%x" % v, layout.strings_table, "<I", v)
        put("string0-offset-%x" % v, layout.strings_table + 4, "<I", v)
        put("process-count-%x" % v, layout.process_table, "<I", v)
        put("hosts-count-%x" % v, layout.hosts_table, "<I", v)
        put("ports-count-%x" % v, layout.ports_table, "<I", v)
        put("host0-length-%x" % v, layout.hosts_table + 4 + 16, "<I", v)
        put("port0-length-%x" % v, layout.ports_table + 8, "<I", v)
    strings = struct.unpack_from("<I", data, layout.strings_table)[0]
    for k in range(strings):
        o = struct.unpack_from("<I", data, layout.strings_table + 4 + 4 * k)[0]
        for v in (0xFFFFFFFF, 0x7FFFFFFF, 0x80000000):
            put("string%d-length-%x" % (k, v), layout.strings_table + o, "<I", v)
    n = len(layout.process_entries)
    for k, entry in enumerate(layout.process_entries):
        put("process%d-offset-huge" % k, layout.process_table + 4 + 4 * n + 4 * k, "<I", 0xFFFFFFF0)
        put("process%d-offset-zero" % k, layout.process_table + 4 + 4 * n + 4 * k, "<I", 0)
        for v in (100_000, 100_001, 0xFFFFFFFF):
            put("process%d-modules-%x" % (k, v), entry + 104, "<I", v)
        for field in range(56, 88, 4):
            put("process%d-string%d" % (k, field), entry + field, "<I", 0xFFFFFFFF)
    for k in rng.sample(range(len(layout.event_offsets)), 40):
        e = layout.event_offsets[k]
        put("event%d-offset-end" % k, layout.offsets_array + 5 * k, "<I", size - 1)
        put("event%d-offset-high" % k, layout.offsets_array + 5 * k + 4, "<B", 0xFF)
        put("event%d-depth" % k, e + 40, "<H", 0xFFFF)
        put("event%d-details-size" % k, e + 44, "<I", 0xFFFFFFFF)
        put("event%d-details-size-past-end" % k, e + 44, "<I", size - e)
        put("event%d-extra-offset" % k, e + 48, "<I", 0xFFFFFFFF)
        put("event%d-extra-offset-end" % k, e + 48, "<I", size - e - 1)
        put("event%d-class" % k, e + 8, "<I", rng.choice([0, 1, 2, 3, 4, 5, 9, 0xFFFFFFFF]))
        put("event%d-operation" % k, e + 12, "<H", rng.randrange(0x10000))
    return out


def test_damaged_captures_never_crash(tmp_path):
    capture = make_sample.build_sample()
    data, layout = capture.build()
    variants = damaged_variants(data, layout, random.Random(1234))
    paths = []
    for i, (name, blob) in enumerate(variants):
        p = tmp_path / ("%04d-%s.pml" % (i, name))
        p.write_bytes(bytes(blob))
        paths.append(str(p))
    intact = tmp_path / "intact.pml"
    intact.write_bytes(bytes(data))
    request = json.dumps([ALL_COLUMNS, FILTERS, [str(intact)] + paths])
    proc = subprocess.run([sys.executable, "-c", CHILD], input=request, capture_output=True,
                          text=True, timeout=900)
    assert proc.returncode == 0, "child failed (%d): %s" % (proc.returncode, proc.stderr[-3000:])
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    results, summary = lines[:-1], lines[-1]
    assert len(results) == len(paths) + 1
    opened = [r for r in results if r["open"] == "ok"]
    assert opened and len(opened) < len(results)
    for r in results:
        if r["open"] == "ok":
            assert r["bad_details"] == [], r["path"]
    # One pass over every damaged capture may not claim more than a small
    # multiple of the file's size beyond what the intact capture needed.
    assert summary["peak_growth_kib"] * 1024 < 64 * len(data), summary
