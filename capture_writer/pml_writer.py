"""Writes version-9 PML captures from a readable description.

Used by the tests, the demo and the benchmarks. A `Capture` holds the
header fields, processes (with modules), events, host and port names;
`Capture.build()` lays them out and returns the bytes together with a
`Layout` that says where each part landed, so that a test can damage any of
them on purpose (see `patch`). Fields meant for damage (counts, offsets,
sizes) can also be overridden before building.

File layout written: header (936 bytes) | event records | event offsets
array | process table | strings table | (empty icon table) | hostname and
port tables up to the end of the file.
"""

from __future__ import annotations

import datetime as _dt
import struct
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple

HEADER_SIZE = 936
EVENT_HEADER_SIZE = 52
EPOCH_AS_FILETIME = 116444736000000000
TICKS_PER_SECOND = 10_000_000

# Event classes.
EC_PROCESS = 1
EC_REGISTRY = 2
EC_FILE_SYSTEM = 3
EC_PROFILING = 4
EC_NETWORK = 5

# Header field offsets (file offsets).
HDR = {
    "signature": (0, "<I"),
    "version": (4, "<I"),
    "is_64bit": (8, "<I"),
    "number_of_events": (564, "<I"),
    "events_offset": (576, "<Q"),
    "events_offsets_array_offset": (584, "<Q"),
    "process_table_offset": (592, "<Q"),
    "strings_table_offset": (600, "<Q"),
    "icon_table_offset": (608, "<Q"),
    "windows_major_number": (628, "<I"),
    "windows_minor_number": (632, "<I"),
    "windows_build_number": (636, "<I"),
    "windows_build_number_after_decimal": (640, "<I"),
    "number_of_logical_processors": (908, "<I"),
    "ram_memory_size": (912, "<Q"),
    "header_size": (920, "<Q"),
    "hosts_and_ports_tables_offset": (928, "<Q"),
}
HDR_COMPUTER_NAME = (12, 32)
HDR_SYSTEM_ROOT = (44, 520)
HDR_SERVICE_PACK = (644, 50)


def filetime(year, month, day, hour=0, minute=0, second=0, ticks=0) -> int:
    """FILETIME of a UTC calendar time plus extra 100-ns ticks."""
    t = _dt.datetime(year, month, day, hour, minute, second, tzinfo=_dt.timezone.utc)
    return EPOCH_AS_FILETIME + int(t.timestamp()) * TICKS_PER_SECOND + ticks


def utf16(text: str) -> bytes:
    """UTF-16LE bytes; lone surrogates are kept as their own code units."""
    return text.encode("utf-16-le", "surrogatepass")


def counted(text, ascii: bool = False) -> Tuple[int, bytes]:
    """Info word and character bytes of a counted string.

    `text` may be str or raw bytes (taken as the characters as they are:
    single bytes when ascii, else UTF-16 code units)."""
    if isinstance(text, (bytes, bytearray)):
        data = bytes(text)
        count = len(data) if ascii else len(data) // 2
    elif ascii:
        data = text.encode("latin-1")
        count = len(data)
    else:
        data = utf16(text)
        count = len(data) // 2
    if count > 0x7FFF:
        raise ValueError("counted string too long")
    return (0x8000 if ascii else 0) | count, data


def patch(data: bytearray, offset: int, fmt: str, value) -> None:
    """Overwrites one packed value in a built capture."""
    struct.pack_into(fmt, data, offset, value)


@dataclass
class Module:
    base_address: int = 0
    size: int = 0
    path: str = ""
    version: str = ""
    company: str = ""
    description: str = ""
    timestamp: int = 0


@dataclass
class Process:
    process_index: int
    pid: int = 0
    parent_pid: int = 0
    parent_process_index: int = 0
    authentication_id: int = 0
    session: int = 0
    start_time: int = 0
    end_time: int = 0
    virtualized: int = 0
    is_64bit: bool = True
    integrity: str = ""
    user: str = ""
    process_name: str = ""
    image_path: str = ""
    command_line: str = ""
    company: str = ""
    version: str = ""
    description: str = ""
    modules: List[Module] = field(default_factory=list)
    # Damage: a module count to store instead of len(modules).
    module_count: Optional[int] = None


@dataclass
class Event:
    process_index: int = 0
    tid: int = 0
    event_class: int = 0
    operation: int = 0
    duration: int = 0
    timestamp: int = 0
    result: int = 0
    stack: Sequence[int] = ()
    detail: bytes = b""
    extra: Optional[bytes] = None
    # Damage: values stored instead of the ones derived from the content.
    details_size: Optional[int] = None
    stacktrace_depth: Optional[int] = None
    extra_det_off: Optional[int] = None
    extra_length: Optional[int] = None


@dataclass
class Layout:
    """Where each part of a built capture lies (absolute file offsets)."""

    size: int = 0
    event_offsets: List[int] = field(default_factory=list)
    offsets_array: int = 0
    process_table: int = 0
    process_entries: List[int] = field(default_factory=list)
    strings_table: int = 0
    icon_table: int = 0
    hosts_table: int = 0
    ports_table: int = 0


class Capture:
    """A capture under construction."""

    def __init__(
        self,
        is_64bit: bool = True,
        computer_name: str = "TESTPC",
        system_root: str = "C:\\Windows",
        windows: Tuple[int, int, int, int] = (10, 0, 19045, 3693),
        service_pack: str = "",
        processors: int = 4,
        ram: int = 17179869184,
    ):
        self.is_64bit = is_64bit
        self.computer_name = computer_name
        self.system_root = system_root
        self.windows = windows
        self.service_pack = service_pack
        self.processors = processors
        self.ram = ram
        self.processes: List[Process] = []
        self.events: List[Event] = []
        self.hostnames: Dict[bytes, str] = {}
        self.ports: Dict[Tuple[int, bool], str] = {}
        # Damage: header numbers written over the computed ones, e.g.
        # {"number_of_events": 7, "version": 8}.
        self.header_overrides: Dict[str, int] = {}
        # Damage: a string count to store instead of the real one.
        self.string_count: Optional[int] = None
        # Damage: a process count to store instead of the real one.
        self.process_count: Optional[int] = None

    @property
    def pvoid_size(self) -> int:
        return 8 if self.is_64bit else 4

    def add_process(self, process_index: int, **fields) -> Process:
        p = Process(process_index=process_index, **fields)
        self.processes.append(p)
        return p

    def add_event(self, **fields) -> Event:
        e = Event(**fields)
        self.events.append(e)
        return e

    def add_hostname(self, address: bytes, name: str) -> None:
        """Names a 16-byte address key (IPv4 addresses use the first four)."""
        self.hostnames[address.ljust(16, b"\0")] = name

    def add_port(self, port: int, tcp: bool, name: str) -> None:
        self.ports[(port, tcp)] = name

    # -- building -----------------------------------------------------------

    def build(self, offsets: Optional[Callable[[List[int]], List[int]]] = None
              ) -> Tuple[bytearray, Layout]:
        """The capture's bytes and layout. `offsets`, for damage, turns the
        list of the records' offsets into the entries the offsets array
        holds instead (any number of them: the event count follows)."""
        out = bytearray(HEADER_SIZE)
        starts = []
        for e in self.events:
            starts.append(len(out))
            out += self._event_record(e)
        entries = starts if offsets is None else list(offsets(starts))
        tail, layout = self._tail(len(out), entries)
        out += tail
        self._write_header(out, layout, len(entries))
        return out, layout

    def write(self, path) -> Layout:
        data, layout = self.build()
        with open(path, "wb") as f:
            f.write(data)
        return layout

    def write_records(self, path, records: Iterable[bytes]) -> Layout:
        """Writes the capture with `records`, raw event records (see
        `event_record`), in place of `self.events`, streaming them to the
        file: the fast path for large captures."""
        offsets = bytearray()
        pack = struct.Struct("<IB").pack
        with open(path, "wb") as f:
            f.write(bytes(HEADER_SIZE))
            pos = HEADER_SIZE
            count = 0
            chunk = []
            size = 0
            for rec in records:
                offsets += pack(pos & 0xFFFFFFFF, (pos >> 32) & 1)
                chunk.append(rec)
                pos += len(rec)
                size += len(rec)
                count += 1
                if size >= 1 << 24:
                    f.write(b"".join(chunk))
                    chunk, size = [], 0
            f.write(b"".join(chunk))
            if pos >= 1 << 33:
                raise ValueError("event records beyond 8 GiB cannot be addressed")
            tail, layout = self._tail(pos, None, bytes(offsets))
            f.write(tail)
            header = bytearray(HEADER_SIZE)
            self._write_header(header, layout, count)
            f.seek(0)
            f.write(header)
        return layout

    def event_record(self, e: Event) -> bytes:
        """The raw record of one event, as `write_records` takes them."""
        return self._event_record(e)

    def _tail(self, start: int, event_offsets: Optional[List[int]],
              offsets_blob: Optional[bytes] = None) -> Tuple[bytes, Layout]:
        """Offsets array, process table, strings table and the host and port
        tables, laid from file offset `start`."""
        layout = Layout()
        out = bytearray()
        layout.offsets_array = start
        if offsets_blob is None:
            layout.event_offsets = list(event_offsets)
            offsets_blob = b"".join(struct.pack("<IB", off & 0xFFFFFFFF, (off >> 32) & 1)
                                    for off in event_offsets)
        out += offsets_blob
        strings, string_index = self._strings()
        layout.process_table = start + len(out)
        table, entries = self._process_table(string_index)
        layout.process_entries = [layout.process_table + e for e in entries]
        out += table
        layout.strings_table = start + len(out)
        out += self._strings_table(strings)
        layout.icon_table = start + len(out)
        layout.hosts_table = start + len(out)
        hosts, ports_at = self._hosts_and_ports()
        layout.ports_table = layout.hosts_table + ports_at
        out += hosts
        layout.size = start + len(out)
        return bytes(out), layout

    def _event_record(self, e: Event) -> bytes:
        p = self.pvoid_size
        depth = len(e.stack) if e.stacktrace_depth is None else e.stacktrace_depth
        stack = b"".join(struct.pack("<Q" if p == 8 else "<I", a) for a in e.stack)
        details_size = len(e.detail) if e.details_size is None else e.details_size
        extra = b""
        extra_off = 0
        if e.extra is not None:
            extra_off = EVENT_HEADER_SIZE + len(stack) + len(e.detail)
            length = len(e.extra) if e.extra_length is None else e.extra_length
            extra = struct.pack("<H", length) + e.extra
        if e.extra_det_off is not None:
            extra_off = e.extra_det_off
        header = struct.pack(
            "<IIIH6xQQIH2xII",
            e.process_index,
            e.tid,
            e.event_class,
            e.operation,
            e.duration,
            e.timestamp,
            e.result,
            depth,
            details_size,
            extra_off,
        )
        assert len(header) == EVENT_HEADER_SIZE
        return header + stack + e.detail + extra

    def _strings(self):
        strings: List[str] = []
        index: Dict[str, int] = {}

        def intern(s: str) -> int:
            if s not in index:
                index[s] = len(strings)
                strings.append(s)
            return index[s]

        for p in self.processes:
            for s in (p.integrity, p.user, p.process_name, p.image_path, p.command_line,
                      p.company, p.version, p.description):
                intern(s)
            for m in p.modules:
                for s in (m.path, m.version, m.company, m.description):
                    intern(s)
        if not strings:
            intern("")
        return strings, index

    def _strings_table(self, strings: List[str]) -> bytes:
        count = len(strings) if self.string_count is None else self.string_count
        head = struct.pack("<I", count)
        body = bytearray()
        offsets = []
        base = 4 + 4 * len(strings)
        for s in strings:
            offsets.append(base + len(body))
            data = utf16(s)
            body += struct.pack("<I", len(data)) + data
        return head + b"".join(struct.pack("<I", o) for o in offsets) + bytes(body)

    def _process_table(self, string_index: Dict[str, int]):
        p = self.pvoid_size
        n = len(self.processes)
        count = n if self.process_count is None else self.process_count
        entries = []
        body = bytearray()
        base = 4 + 8 * n
        for proc in self.processes:
            entries.append(base + len(body))
            body += self._process_entry(proc, string_index, p)
        head = struct.pack("<I", count)
        head += b"".join(struct.pack("<I", proc.process_index) for proc in self.processes)
        head += b"".join(struct.pack("<I", e) for e in entries)
        # A region of four bytes or fewer is invalid even when it is empty.
        return (head + bytes(body)).ljust(8, b"\0"), entries

    def _process_entry(self, proc: Process, si: Dict[str, int], p: int) -> bytes:
        entry = struct.pack(
            "<IIIIQI4xQQII8I",
            proc.process_index,
            proc.pid,
            proc.parent_pid,
            proc.parent_process_index,
            proc.authentication_id,
            proc.session,
            proc.start_time,
            proc.end_time,
            proc.virtualized,
            1 if proc.is_64bit else 0,
            si[proc.integrity],
            si[proc.user],
            si[proc.process_name],
            si[proc.image_path],
            si[proc.command_line],
            si[proc.company],
            si[proc.version],
            si[proc.description],
        )
        assert len(entry) == 88
        entry += bytes(8 + p)
        count = len(proc.modules) if proc.module_count is None else proc.module_count
        entry += struct.pack("<I", count)
        ptr = "<Q" if p == 8 else "<I"
        for m in proc.modules:
            entry += bytes(p) + struct.pack(ptr, m.base_address)
            entry += struct.pack(
                "<IIIIII",
                m.size,
                si[m.path],
                si[m.version],
                si[m.company],
                si[m.description],
                m.timestamp,
            )
            entry += bytes(24)
        return entry

    def _hosts_and_ports(self):
        out = bytearray(struct.pack("<I", len(self.hostnames)))
        for addr, name in self.hostnames.items():
            data = utf16(name)
            out += addr + struct.pack("<I", len(data)) + data
        ports_at = len(out)
        out += struct.pack("<I", len(self.ports))
        for (port, tcp), name in self.ports.items():
            data = utf16(name)
            out += struct.pack("<HHI", port, 1 if tcp else 0, len(data)) + data
        return bytes(out), ports_at

    def _write_header(self, out: bytearray, layout: Layout, event_count: int) -> None:
        values = {
            "signature": 0x5F4C4D50,
            "version": 9,
            "is_64bit": 1 if self.is_64bit else 0,
            "number_of_events": event_count,
            "events_offset": HEADER_SIZE,
            "events_offsets_array_offset": layout.offsets_array,
            "process_table_offset": layout.process_table,
            "strings_table_offset": layout.strings_table,
            "icon_table_offset": layout.icon_table,
            "windows_major_number": self.windows[0],
            "windows_minor_number": self.windows[1],
            "windows_build_number": self.windows[2],
            "windows_build_number_after_decimal": self.windows[3],
            "number_of_logical_processors": self.processors,
            "ram_memory_size": self.ram,
            "header_size": HEADER_SIZE,
            "hosts_and_ports_tables_offset": layout.hosts_table,
        }
        values.update(self.header_overrides)
        for name, value in values.items():
            off, fmt = HDR[name]
            struct.pack_into(fmt, out, off, value)
        for (off, size), text in ((HDR_COMPUTER_NAME, self.computer_name),
                                  (HDR_SYSTEM_ROOT, self.system_root),
                                  (HDR_SERVICE_PACK, self.service_pack)):
            data = utf16(text)[:size]
            out[off:off + len(data)] = data


# -- detail bytes ---------------------------------------------------------

def process_create_detail(pid: int, image_path="", command_line="", unk1: int = 0,
                          unk2: int = 0, ascii: bool = False) -> bytes:
    """Process Defined / Process Create: pid at 4, lengths at 44 and 45, info
    words at 46 and 48, image path at 52 + unk1 + unk2, command line after."""
    path_info, path = counted(image_path, ascii)
    cmd_info, cmd = counted(command_line, ascii)
    head = struct.pack("<4xI36xBBHH", pid, unk1, unk2, path_info, cmd_info)
    return head + bytes(unk1 + unk2 + 2) + path + cmd


def process_exit_detail(exit_status=0, kernel_ticks=0, user_ticks=0, working_set=0,
                        peak_working_set=0, private_bytes=0, peak_private_bytes=0) -> bytes:
    """Process Exit / Process Statistics."""
    return struct.pack("<I6Q", exit_status, kernel_ticks, user_ticks, working_set,
                       peak_working_set, private_bytes, peak_private_bytes)


def thread_create_detail(thread_id: int) -> bytes:
    return struct.pack("<I", thread_id)


def thread_exit_detail(kernel_ticks=0, user_ticks=0) -> bytes:
    return struct.pack("<4xQQ", kernel_ticks, user_ticks)


def load_image_detail(image_base: int, image_size: int, path="", pvoid_size: int = 8,
                      ascii: bool = False) -> bytes:
    """Load Image: base (pointer), size, path info word at P + 4, characters
    at P + 8."""
    info, chars = counted(path, ascii)
    base = struct.pack("<Q" if pvoid_size == 8 else "<I", image_base)
    return base + struct.pack("<IH2x", image_size, info) + chars


def process_start_detail(parent_pid: int, command_line="", current_directory="",
                         environment: Sequence[str] = (), ascii: bool = False,
                         env_count: Optional[int] = None) -> bytes:
    """Process Start: parent pid, two info words, environment size in code
    units, then command line, directory and environment block."""
    cmd_info, cmd = counted(command_line, ascii)
    dir_info, directory = counted(current_directory, ascii)
    env = b"".join(utf16(e) + b"\0\0" for e in environment)
    if environment:
        env += b"\0\0"
    units = len(env) // 2 if env_count is None else env_count
    return struct.pack("<IHHI", parent_pid, cmd_info, dir_info, units) + cmd + directory + env


def ip_bytes(address: str) -> Tuple[bytes, bool]:
    """16 stored address bytes and whether the address is IPv4."""
    import ipaddress

    ip = ipaddress.ip_address(address)
    if ip.version == 4:
        return ip.packed.ljust(16, b"\0"), True
    return ip.packed, False


def network_detail(src: str, src_port: int, dst: str, dst_port: int, tcp: bool = True,
                   length: int = 0, pairs: Sequence[Tuple[str, str]] = ()) -> bytes:
    """Network event: flags, transfer length, endpoints, then key/value
    strings ended by an empty key."""
    s, s4 = ip_bytes(src)
    d, d4 = ip_bytes(dst)
    flags = (1 if s4 else 0) | (2 if d4 else 0) | (4 if tcp else 0)
    out = struct.pack("<H2xI", flags, length) + s + d + struct.pack("<HH", src_port, dst_port)
    for key, value in pairs:
        out += utf16(key) + b"\0\0" + utf16(value) + b"\0\0"
    if pairs:
        out += b"\0\0"
    return out


def profiling_detail(user_ticks=0, kernel_ticks=0, working_set=0, private_bytes=0) -> bytes:
    return struct.pack("<4Q", user_ticks, kernel_ticks, working_set, private_bytes)


# Bytes between a registry path's info word and its characters, by operation.
REGISTRY_SKIP = [6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0, 0, 2, 0, 2, 0, 0, 0, 6, 6, 6]


def registry_path_detail(operation: int, path, ascii: bool = False,
                         between: Optional[bytes] = None, after: bytes = b"") -> bytes:
    """Registry event detail: the key path's info word at 0, the bytes that
    the operation keeps between it and the characters (zeros unless given),
    the characters, then `after`."""
    info, chars = counted(path, ascii)
    skip = REGISTRY_SKIP[operation] if operation < len(REGISTRY_SKIP) else 0
    gap = bytes(skip) if between is None else between
    if len(gap) != skip:
        raise ValueError("registry operation %d keeps %d bytes before the path" % (operation, skip))
    return struct.pack("<H", info) + gap + chars + after


def filesystem_path_detail(path, sub_operation: int = 0, pvoid_size: int = 8,
                           ascii: bool = False, params: Optional[bytes] = None,
                           after: bytes = b"") -> bytes:
    """File-system event detail: the sub-operation byte at 0, the parameter
    area up to 5 * P + 24 (zeros, or `params` laid from offset 1), the path's
    info word there, characters at 5 * P + 28, then `after`."""
    area = bytearray(5 * pvoid_size + 24)
    area[0] = sub_operation
    if params is not None:
        if len(params) > len(area) - 1:
            raise ValueError("parameters overrun the path info word")
        area[1:1 + len(params)] = params
    info, chars = counted(path, ascii)
    return bytes(area) + struct.pack("<H2x", info) + chars + after


def directory_pattern(pattern, ascii: bool = False) -> bytes:
    """The counted directory-listing pattern that follows a QueryDirectory path."""
    info, chars = counted(pattern, ascii)
    return struct.pack("<H", info) + chars
