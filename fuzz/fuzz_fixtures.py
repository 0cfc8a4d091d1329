"""The fixed captures the fuzz targets put their inputs into.

- The event target's input is one flag byte (bit 0: 64-bit pointers) and one
  event record. It is read inside a context capture of that pointer width:
  header, the record in first place, the offsets array naming it, and the
  process, string, host and port tables. `event_capture` builds that file;
  the target does the same from the context written by `write_include`.
- The filter target's trees are compiled against, and scanned over, a small
  capture of a few events of every class (`filter_capture`).

    python3 fuzz/fuzz_fixtures.py OUT.inc   # the C++ include the targets embed
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "capture_writer"))

import fs_details as fs  # noqa: E402
import pml_writer as w  # noqa: E402
import registry_details as rd  # noqa: E402

T0 = w.filetime(2024, 1, 17, 21, 20)

# The header fields that hold file offsets past the event records: a record
# of n bytes moves each of them by n.
MOVED_BY_RECORD = ("events_offsets_array_offset", "process_table_offset",
                   "strings_table_offset", "icon_table_offset",
                   "hosts_and_ports_tables_offset")


def context_capture(is_64bit):
    """A capture with the processes, host and port names events refer to."""
    c = w.Capture(is_64bit=is_64bit, computer_name="FUZZ", service_pack="Service Pack 1")
    c.add_process(1, pid=4242, parent_pid=612, authentication_id=0x3E7, session=1,
                  start_time=T0 - 10**7, virtualized=1, is_64bit=is_64bit, integrity="High",
                  user="NT AUTHORITY\\SYSTEM", process_name="svchost.exe",
                  image_path="C:\\Windows\\System32\\svchost.exe",
                  command_line="svchost.exe -k netsvcs", company="Microsoft Corporation",
                  version="10.0", description="Host",
                  modules=[w.Module(0x77A00000, 0x1000, "C:\\Windows\\System32\\ntdll.dll",
                                    "10.0", "Microsoft", "NT layer", 0x5F000000)])
    c.add_hostname(bytes([140, 82, 112, 3]), "github.com")
    c.add_port(443, True, "https")
    c.add_port(53, False, "domain")
    return c


def context_parts(is_64bit):
    """(header, tail) of the context: the capture is header + record + tail
    once the fields in MOVED_BY_RECORD have moved by the record's size."""
    data, _ = context_capture(is_64bit).build(offsets=lambda starts: [w.HEADER_SIZE])
    return bytes(data[:w.HEADER_SIZE]), bytes(data[w.HEADER_SIZE:])


def event_input(is_64bit, record):
    """The event target's input for one raw event record."""
    return bytes([1 if is_64bit else 0]) + record


def event_capture(data):
    """The capture the event target reads for input `data` (empty: none)."""
    if not data:
        return None
    header, tail = context_parts(bool(data[0] & 1))
    record = data[1:]
    header = bytearray(header)
    for name in MOVED_BY_RECORD:
        off, fmt = w.HDR[name]
        struct.pack_into(fmt, header, off, struct.unpack_from(fmt, header, off)[0] + len(record))
    return bytes(header) + record + tail


def filter_capture():
    """A few events of every class from two processes, one of them unknown."""
    c = context_capture(True)
    c.add_process(2, pid=5150, parent_pid=4242, session=1, start_time=T0, is_64bit=False,
                  integrity="Medium", user="PC\\ana", process_name="notepad.exe",
                  image_path="C:\\Windows\\notepad.exe", command_line="notepad.exe a.txt")
    doc = "C:\\Users\\ana\\notes.txt"
    key = "\\REGISTRY\\MACHINE\\SOFTWARE\\Vantrel"
    events = [
        (w.EC_PROCESS, 0, w.process_create_detail(5150, "C:\\Windows\\notepad.exe", "notepad"),
         None),
        (w.EC_PROCESS, 5, w.load_image_detail(0x77A00000, 0x1000, "C:\\Windows\\ntdll.dll", 8),
         None),
        (w.EC_REGISTRY, rd.OP["RegOpenKey"], rd.open_key(key, 0x20019), rd.open_extra(2, 0x20019)),
        (w.EC_REGISTRY, rd.OP["RegQueryValue"], rd.query_value(key + "\\V", 64, rd.VALUE_FULL),
         rd.full_value_extra(rd.REG_DWORD, "V", rd.dword(7))),
        (w.EC_FILE_SYSTEM, fs.OP["CreateFile"], fs.create_file(doc, 0x120089, 1, 0x60), None),
        (w.EC_FILE_SYSTEM, fs.OP["WriteFile"], fs.read_write(doc, 0, 4096), None),
        (w.EC_PROFILING, 0, w.profiling_detail(10**6, 2 * 10**6, 8 << 20, 4 << 20), None),
        (w.EC_NETWORK, 3, w.network_detail("192.168.1.20", 50000, "140.82.112.3", 443, True,
                                           1460), None),
    ]
    for i, (event_class, op, detail, extra) in enumerate(events):
        c.add_event(process_index=(1, 2, 9)[i % 3], tid=1000 + i, event_class=event_class,
                    operation=op, duration=1000 * i, timestamp=T0 + 5 * 10**6 * i,
                    result=(0, 0xC0000034, 0x103)[i % 3], stack=(0x77A01000,) * (i % 3),
                    detail=detail, extra=extra)
    return bytes(c.build()[0])


def _array(name, data):
    rows = [", ".join("0x%02x" % b for b in data[i:i + 16]) for i in range(0, len(data), 16)]
    return "constexpr unsigned char %s[] = {\n    %s\n};\n" % (name, ",\n    ".join(rows))


def write_include(path):
    parts = []
    for bits, is_64bit in (("32", False), ("64", True)):
        header, tail = context_parts(is_64bit)
        parts.append(_array("kContextHeader" + bits, header))
        parts.append(_array("kContextTail" + bits, tail))
    moved = ", ".join("{%d, %d}" % (w.HDR[n][0], struct.calcsize(w.HDR[n][1]))
                      for n in MOVED_BY_RECORD)
    parts.append("constexpr struct { unsigned offset, size; } kMovedByRecord[] = {%s};\n" % moved)
    parts.append(_array("kFilterCapture", filter_capture()))
    text = "// Written by fuzz/fuzz_fixtures.py.\n" + "\n".join(parts)
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: fuzz_fixtures.py OUT.inc")
    write_include(sys.argv[1])
