"""Writes the seed corpus of every fuzz target into OUT_DIR/<target>.

- reader, open: the sample capture, one capture per event class and pointer
  width holding events of every operation of that class, and one
  single-event capture per (class, operation), so that the fuzzer starts
  from small inputs that already reach each detail decoder.
- event: the record of each of those events, as the event target takes it.
- filter: filter trees over every filterable field and operator, and
  OUT_DIR/filter.dict, the field and operator names as a libFuzzer
  dictionary.

    python3 fuzz/make_corpus.py OUT_DIR
"""

import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "capture_writer"))
sys.path.insert(0, os.path.join(ROOT, "samples"))

import fs_details as fs  # noqa: E402
import fuzz_fixtures  # noqa: E402
import make_sample  # noqa: E402
import pml_writer as w  # noqa: E402
import registry_details as rd  # noqa: E402

T0 = w.filetime(2024, 1, 17, 21, 20)
DOC = "C:\\Users\\ana\\notes.txt"
KEY = "\\REGISTRY\\MACHINE\\SOFTWARE\\Vantrel"

# Operation counts per class (codes run from 0).
PROCESS_OPS, REGISTRY_OPS, FS_OPS, PROFILING_OPS, NETWORK_OPS = 10, 21, 48, 3, 10


def process_events(p):
    """(operation, detail, extra) of every process operation."""
    create = w.process_create_detail(5150, "C:\\Windows\\notepad.exe", "notepad.exe a.txt")
    exit_ = w.process_exit_detail(0, 10**6, 2 * 10**6, 4 << 20, 6 << 20, 2 << 20, 3 << 20)
    return [
        (0, create, None),
        (1, w.process_create_detail(77, "cmd.exe", "cmd /c dir", 2, 3, ascii=True), None),
        (2, exit_, None),
        (3, w.thread_create_detail(7777), None),
        (4, w.thread_exit_detail(156250, 312500), None),
        (5, w.load_image_detail(0x77A00000, 0x1000, "C:\\Windows\\System32\\ntdll.dll", p),
         None),
        (6, w.thread_exit_detail(1, 2), None),
        (7, w.process_start_detail(612, "notepad.exe a.txt", "C:\\Users\\ana\\",
                                   ["USERNAME=ana", "PATH=C:\\Windows"]), None),
        (8, exit_, None),
        (9, exit_, None),
    ]


def registry_events():
    events = list(rd.sample_events())
    done = {op for op, _, _ in events}
    for op in range(REGISTRY_OPS):
        if op not in done:
            events.append((op, w.registry_path_detail(op, KEY + "\\Op%d" % op), None))
    events.append((rd.OP["RegOpenKey"], rd.open_key("HKLM\\Ascii", 0x20019, ascii=True), None))
    for cls in range(10):
        events.append((rd.OP["RegQueryKey"], rd.query_key(KEY, 64, cls),
                       rd.key_info_extra(cls, "Name", 2, 3, 1)))
    for reg_type, data in [(rd.REG_QWORD, rd.qword(2**40)), (rd.REG_NONE, b""),
                           (rd.REG_DWORD_BIG_ENDIAN, rd.dword(1)), (rd.REG_LINK, rd.sz("x")),
                           (rd.REG_RESOURCE_LIST, bytes(24))]:
        events.append((rd.OP["RegQueryValue"], rd.query_value(KEY, 64, rd.VALUE_FULL),
                       rd.full_value_extra(reg_type, "V", data)))
    return events


def filesystem_events(p):
    events = list(fs.sample_events(p))
    done = {op for op, _, _ in events}
    for op in range(FS_OPS):
        if op not in done:
            events.append((op, w.filesystem_path_detail("C:\\op%d.bin" % op, pvoid_size=p), None))
    op = fs.OP
    events += [
        (op["FASTIO_MDL_READ_COMPLETE"], fs.mdl_complete(DOC, 0xFFFF8000, p), None),
        (op["FASTIO_CHECK_IF_POSSIBLE"], fs.check_if_possible(DOC, 0, 4096, True, pvoid_size=p),
         None),
        (op["FASTIO_ACQUIRE_FOR_MOD_WRITE"], fs.acquire_for_mod_write(DOC, 8192, p), None),
        (op["DeviceIoControl"], fs.device_control("\\Device\\Afd", 0x12003, 16, 32, p), None),
        (op["SetInformationFile"],
         fs.set_information(DOC, fs.SUB["SetDispositionInformationFile"], b"\x01", p), None),
        (op["SetInformationFile"],
         fs.set_information(DOC, fs.SUB["SetLinkInformationFile"],
                            fs.rename_info("link.txt", False, p), p), None),
        (op["QueryInformationFile"], fs.fs_detail(DOC, fs.SUB["QueryNameInformationFile"],
                                                  pvoid_size=p), fs.name_info_extra("\\notes.txt")),
        (op["QueryInformationFile"], fs.fs_detail(DOC, fs.SUB["QueryAllInformationFile"],
                                                  pvoid_size=p), fs.all_info_extra(T0, T0, T0, T0)),
        (op["QueryInformationFile"], fs.fs_detail(DOC, fs.SUB["QueryFileInternalInformationFile"],
                                                  pvoid_size=p), fs.internal_info_extra(42)),
        (op["QueryInformationFile"], fs.fs_detail(DOC, fs.SUB["QueryAttributeTagFile"],
                                                  pvoid_size=p), fs.attribute_tag_extra(0x20, 0)),
        (op["QueryVolumeInformation"],
         fs.fs_detail("C:\\", fs.SUB["QueryDeviceInformationVolume"], pvoid_size=p),
         fs.device_info_extra(7, 0x20)),
        (op["QueryVolumeInformation"],
         fs.fs_detail("C:\\", fs.SUB["QuerySizeInformationVolume"], pvoid_size=p),
         fs.size_volume_extra(10**6, 10**5, 8, 512)),
        (op["QueryVolumeInformation"],
         fs.fs_detail("C:\\", fs.SUB["QueryFullSizeInformationVolume"], pvoid_size=p),
         fs.full_size_volume_extra(10**6, 10**5, 10**5, 8, 512)),
    ]
    for info_class in sorted(fs.DIR_NAME_OFFSET):
        events.append((op["DirectoryControl"],
                       fs.query_directory("C:\\dir", info_class, "*.log", pvoid_size=p),
                       fs.directory_entries(info_class, ["a.log", "b.log"])))
    return events


def network_events():
    events = []
    for op in range(NETWORK_OPS):
        events.append((op, w.network_detail("192.168.1.20", 50000 + op, "140.82.112.3", 443, True,
                                            1460, [("seqnum", str(op)), ("connid", "0")]), None))
    events.append((3, w.network_detail("fe80::1", 5353, "ff02::fb", 5353, False, 80), None))
    events.append((2, w.network_detail("192.168.1.20", 53000, "192.168.1.1", 53, False, 40),
                   None))
    return events


def profiling_events():
    return [(op, w.profiling_detail(10**6, 2 * 10**6, 8 << 20, 4 << 20), None)
            for op in range(PROFILING_OPS)]


new_capture = fuzz_fixtures.context_capture


def add(c, event_class, events, stack=()):
    for i, (op, detail, extra) in enumerate(events):
        c.add_event(process_index=1, tid=1000 + i, event_class=event_class, operation=op,
                    duration=1000 * i, timestamp=T0 + 5 * 10**6 * i, result=0xC0000034 * (i % 2),
                    stack=stack, detail=detail, extra=extra)


def classes(is_64bit):
    p = 8 if is_64bit else 4
    return [("process", w.EC_PROCESS, process_events(p)),
            ("registry", w.EC_REGISTRY, registry_events()),
            ("fs", w.EC_FILE_SYSTEM, filesystem_events(p)),
            ("profiling", w.EC_PROFILING, profiling_events()),
            ("network", w.EC_NETWORK, network_events())]


def capture_seeds():
    """(name, bytes) of every capture seed."""
    out = [("sample.pml", bytes(make_sample.build_sample().build()[0]))]
    for is_64bit in (True, False):
        bits = "64" if is_64bit else "32"
        for name, event_class, events in classes(is_64bit):
            c = new_capture(is_64bit)
            add(c, event_class, events, stack=(0x77A01000, 0x77A02000))
            out.append(("%s%s-all.pml" % (name, bits), bytes(c.build()[0])))
            for k, event in enumerate(events):
                c = new_capture(is_64bit)
                add(c, event_class, [event])
                out.append(("%s%s-%02d-op%d.pml" % (name, bits, k, event[0]),
                            bytes(c.build()[0])))
    return out


def event_seeds():
    """(name, bytes) of every event record seed, half of them with a stack."""
    out = []
    for is_64bit in (True, False):
        bits = "64" if is_64bit else "32"
        for name, event_class, events in classes(is_64bit):
            c = new_capture(is_64bit)
            add(c, event_class, events)
            for k, e in enumerate(c.events):
                e.stack = (0x77A01000, 0x77A02000)[:k % 3]
                out.append(("%s%s-%02d-op%d" % (name, bits, k, e.operation),
                            fuzz_fixtures.event_input(is_64bit, c.event_record(e))))
    return out


# Every filterable field with a value it reads, and the operators to try.
FIELD_VALUES = [
    ("event_class", "Registry"), ("operation", "RegOpenKey"), ("duration", 0.001),
    ("timestamp", "2024-01-17T21:20:00.5"), ("result", "SUCCESS"), ("tid", 1001),
    ("process_index", 1), ("process_name", "svchost.exe"), ("pid", 4242),
    ("parent_pid", 612), ("image_path", "system32"), ("command_line", "-k"),
    ("user", "SYSTEM"), ("company", "Micro"), ("version", "10.0"), ("description", "Host"),
    ("integrity", "High"), ("session", 1), ("authentication_id", "00000000:000003e7"),
    ("virtualized", True), ("is_64_bit", "true"), ("path", "\\Vantrel"),
    ("category", "Write"), ("detail", "Length"), ("event_index", 3),
]
OPERATORS = ["is", "==", "!=", "<", "<=", ">", ">=", "regex"]


def filter_seeds():
    """(name, bytes) of filter trees: one leaf per field and operator, and a
    few nested trees."""
    out = []
    for field, value in FIELD_VALUES:
        for op in OPERATORS:
            v = value if op != "regex" else "^%s" % value
            out.append(("%s-%s" % (field, op.encode().hex()), json.dumps([field, op, v])))
    out += [
        ("and-or", json.dumps({"AND": [["pid", ">=", 1], {"OR": [
            ["path", "regex", "(a+)+$"], ["detail", "regex", "\"[A-Z][a-z]+\": \\d"]]}]})),
        ("not-time", json.dumps({"NOT": {"AND": [
            ["timestamp", ">=", "2024-01-17T21:20:00.5"], ["event_index", "<=", 4]]}})),
        ("process-or", json.dumps({"OR": [["process_name", "regex", "svchost|notepad"],
                                          ["integrity", "regex", "^Medium$"],
                                          ["virtualized", "==", False]]})),
    ]
    return [(name, text.encode()) for name, text in out]


def filter_dictionary():
    words = sorted({f for f, _ in FIELD_VALUES} | set(OPERATORS) | {"AND", "OR", "NOT"})
    return "".join("%s\n" % json.dumps(json.dumps(word)) for word in words)


def write(folder, named):
    os.makedirs(folder, exist_ok=True)
    for name, data in named:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return len(named)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_corpus.py OUT_DIR")
    out = sys.argv[1]
    captures = capture_seeds()
    counts = {"reader": write(os.path.join(out, "reader"), captures),
              "open": write(os.path.join(out, "open"), captures),
              "event": write(os.path.join(out, "event"), event_seeds()),
              "filter": write(os.path.join(out, "filter"), filter_seeds())}
    with open(os.path.join(out, "filter.dict"), "w") as f:
        f.write(filter_dictionary())
    print("wrote seeds to %s: %s" % (out, ", ".join("%s %d" % kv for kv in counts.items())))


if __name__ == "__main__":
    main()
