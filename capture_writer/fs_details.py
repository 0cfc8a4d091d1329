"""File-system event detail bytes, for tests, the sample capture and the demo.

A file-system detail is laid out as (P = pointer size, 4 or 8):

    0            sub-operation byte, 3 bytes padding
    4            parameter area, 5 * P + 20 bytes
    5 * P + 24   path info word, 2 bytes padding
    5 * P + 28   path characters, then operation-specific fields ("after")

`fs_detail` builds that frame; the functions below it fill the parameter
area and the after-path fields of each request kind, and the `*_extra`
functions build the extra detail that a completed request carries. Every
builder takes `pvoid_size` so the same case can be written for 32-bit and
64-bit captures.
"""

from __future__ import annotations

import struct
from typing import Dict, Iterable, Optional, Sequence, Tuple, Union

import pml_writer as w

# Operation codes of the file-system event class.
OP = {
    "FASTIO_MDL_WRITE_COMPLETE": 2,
    "WriteFile2": 3,
    "FASTIO_MDL_READ_COMPLETE": 4,
    "ReadFile2": 5,
    "QueryOpen": 6,
    "FASTIO_CHECK_IF_POSSIBLE": 7,
    "FASTIO_ACQUIRE_FOR_MOD_WRITE": 17,
    "CreateFileMapping": 19,
    "CreateFile": 20,
    "IRP_MJ_CLOSE": 22,
    "ReadFile": 23,
    "WriteFile": 24,
    "QueryInformationFile": 25,
    "SetInformationFile": 26,
    "QueryVolumeInformation": 30,
    "DirectoryControl": 32,
    "FileSystemControl": 33,
    "DeviceIoControl": 34,
    "LockUnlockFile": 37,
    "CloseFile": 38,
    "QuerySecurityFile": 40,
    "SetSecurityFile": 41,
}

# Sub-operations (first detail byte) used by the builders below.
SUB = {
    # QueryVolumeInformation
    "QueryInformationVolume": 1,
    "QuerySizeInformationVolume": 3,
    "QueryDeviceInformationVolume": 4,
    "QueryAttributeInformationVolume": 5,
    "QueryFullSizeInformationVolume": 7,
    # DirectoryControl
    "QueryDirectory": 1,
    "NotifyChangeDirectory": 2,
    # SetInformationFile
    "SetBasicInformationFile": 4,
    "SetRenameInformationFile": 10,
    "SetLinkInformationFile": 11,
    "SetDispositionInformationFile": 13,
    "SetAllocationInformationFile": 19,
    "SetEndOfFileInformationFile": 20,
    "SetDispositionInformationEx": 64,
    "SetRenameInformationEx": 65,
    "SetRenameInformationExBypassAccessCheck": 66,
    # QueryInformationFile
    "QueryBasicInformationFile": 4,
    "QueryStandardInformationFile": 5,
    "QueryFileInternalInformationFile": 6,
    "QueryNameInformationFile": 9,
    "QueryAllInformationFile": 18,
    "QueryNetworkOpenInformationFile": 34,
    "QueryAttributeTagFile": 35,
    # LockUnlockFile
    "LockFile": 1,
    "UnlockFileSingle": 2,
}

Params = Union[bytes, Dict[int, bytes]]


def params_size(pvoid_size: int) -> int:
    """Nominal size of the parameter area."""
    return 5 * pvoid_size + 20


def fs_detail(path="", sub_op: int = 0, params: Params = b"", after: bytes = b"",
              pvoid_size: int = 8, ascii: bool = False) -> bytes:
    """The detail frame. `params` is either the leading bytes of the
    parameter area or a map from parameter-area offset to bytes."""
    area = bytearray(params_size(pvoid_size))
    pieces = params.items() if isinstance(params, dict) else [(0, params)]
    for off, data in pieces:
        if off < 0 or off + len(data) > len(area):
            raise ValueError("parameter bytes at %d overrun the parameter area" % off)
        area[off:off + len(data)] = data
    info, chars = w.counted(path, ascii)
    return struct.pack("<B3x", sub_op) + bytes(area) + struct.pack("<H2x", info) + chars + after


def _ptr(value: int, pvoid_size: int) -> bytes:
    return struct.pack("<Q" if pvoid_size == 8 else "<I", value)


def _wide(p: int, narrow: int, wide: int) -> int:
    """Parameter offset that differs between the pointer widths."""
    return wide if p == 8 else narrow


# -- requests ---------------------------------------------------------------

def sid_bytes(authority: int, subs: Sequence[int], revision: int = 1,
              count: Optional[int] = None) -> bytes:
    """A binary security identifier (`count` overrides the stored count)."""
    n = len(subs) if count is None else count
    return (struct.pack("<BB", revision, n) + authority.to_bytes(6, "big")
            + b"".join(struct.pack("<I", s) for s in subs))


def create_file(path="", desired_access: int = 0, disposition: int = 1, options: int = 0,
                attributes: int = 0, share_mode: int = 0, allocation: int = 0,
                impersonation: bytes = b"", pvoid_size: int = 8, ascii: bool = False,
                sid_len: Optional[int] = None) -> bytes:
    """CreateFile: access and impersonation identifier after the path;
    disposition (high byte) and options, attributes, share mode and the
    allocation size in the parameter area."""
    p = pvoid_size
    params = {
        _wide(p, 16, 20): struct.pack("<I", (disposition << 24) | (options & 0xFFFFFF)),
        _wide(p, 20, 28): struct.pack("<HH", attributes, share_mode),
        _wide(p, 36, 52): struct.pack("<I", allocation),
    }
    n = len(impersonation) if sid_len is None else sid_len
    after = struct.pack("<IB3x", desired_access, n) + impersonation
    return fs_detail(path, 0, params, after, p, ascii)


def create_file_mapping(path="", sync_type: int = 0, protection: int = 0,
                        pvoid_size: int = 8) -> bytes:
    return fs_detail(path, 0, {12: struct.pack("<I", sync_type), 20: struct.pack("<I", protection)},
                     pvoid_size=pvoid_size)


def read_write(path="", offset: int = 0, length: int = 0, io_flags: int = 0, priority: int = 0,
               pvoid_size: int = 8) -> bytes:
    """ReadFile / WriteFile: flags with the priority in bits 17-19, the
    requested length and the signed file offset."""
    word = (io_flags & 0xE000FF) | ((priority & 7) << 17)
    params = {4: struct.pack("<I", word), 12: struct.pack("<I", length),
              _wide(pvoid_size, 20, 28): struct.pack("<q", offset)}
    return fs_detail(path, 0, params, pvoid_size=pvoid_size)


def lock_unlock(path="", sub_op: int = 1, offset: int = 0, length: int = 0,
                exclusive: bool = False, fail_immediately: bool = False,
                pvoid_size: int = 8) -> bytes:
    p = pvoid_size
    params = {3 * p + 4: struct.pack("<q", offset),
              4 * p + 12: struct.pack("<BB", int(fail_immediately), int(exclusive))}
    return fs_detail(path, sub_op, params, struct.pack("<q", length), p)


def device_control(path="", code: int = 0, write_length: int = 0, read_length: int = 0,
                   pvoid_size: int = 8) -> bytes:
    """FileSystemControl / DeviceIoControl."""
    params = {8: struct.pack("<II", write_length, read_length),
              _wide(pvoid_size, 20, 28): struct.pack("<I", code)}
    return fs_detail(path, 0, params, pvoid_size=pvoid_size)


def mdl_complete(path="", mdl: int = 0, pvoid_size: int = 8) -> bytes:
    return fs_detail(path, 0, {12: _ptr(mdl, pvoid_size)}, pvoid_size=pvoid_size)


def check_if_possible(path="", offset: int = 0, length: int = 0, read: bool = True,
                      pvoid_size: int = 8) -> bytes:
    params = {12: struct.pack("<qq", offset, length), 36: struct.pack("<I", 1 if read else 0)}
    return fs_detail(path, 0, params, pvoid_size=pvoid_size)


def acquire_for_mod_write(path="", ending_offset: int = 0, pvoid_size: int = 8) -> bytes:
    return fs_detail(path, 0, b"", struct.pack("<I", ending_offset), pvoid_size)


def query_directory(path="", info_class: int = 1, pattern="", pattern_ascii: bool = False,
                    pvoid_size: int = 8) -> bytes:
    """DirectoryControl / QueryDirectory with its search pattern after the path."""
    params = {_wide(pvoid_size, 20, 28): struct.pack("<I", info_class)}
    after = w.directory_pattern(pattern, pattern_ascii) if pattern != "" else b""
    return fs_detail(path, SUB["QueryDirectory"], params, after, pvoid_size)


def notify_change_directory(path="", flags: int = 0, pvoid_size: int = 8) -> bytes:
    params = {_wide(pvoid_size, 16, 20): struct.pack("<I", flags)}
    return fs_detail(path, SUB["NotifyChangeDirectory"], params, pvoid_size=pvoid_size)


def security(path="", information: int = 0, pvoid_size: int = 8) -> bytes:
    """QuerySecurityFile / SetSecurityFile."""
    return fs_detail(path, 0, {12: struct.pack("<I", information)}, pvoid_size=pvoid_size)


def basic_info(creation=0, last_access=0, last_write=0, change=0, attributes=0) -> bytes:
    """A basic-information record (times and attributes, 40 bytes)."""
    return struct.pack("<4QI4x", creation, last_access, last_write, change, attributes)


def set_information(path="", sub_op: int = 0, after: bytes = b"", pvoid_size: int = 8) -> bytes:
    """SetInformationFile with the request's fields after the path."""
    return fs_detail(path, sub_op, b"", after, pvoid_size)


def rename_info(target="", replace: bool = False, pvoid_size: int = 8,
                name_length: Optional[int] = None) -> bytes:
    """Rename/link request fields: flag byte, padding, a pointer-sized
    root handle, the target name's byte length and the name."""
    name = w.utf16(target) if isinstance(target, str) else bytes(target)
    n = len(name) if name_length is None else name_length
    pad = 7 if pvoid_size == 8 else 3
    return struct.pack("<B", int(replace)) + bytes(pad) + bytes(pvoid_size) + \
        struct.pack("<I", n) + name


# -- extra detail (what the request returned) --------------------------------

def open_result_extra(result: int) -> bytes:
    """CreateFile: how the file was opened (1 Opened, 2 Created...)."""
    return struct.pack("<I", result)


def length_extra(length: int) -> bytes:
    """Read / write: the completed length."""
    return struct.pack("<I", length)


def network_open_extra(creation=0, last_access=0, last_write=0, change=0, allocation=0,
                       end_of_file=0, attributes=0) -> bytes:
    """QueryOpen / QueryNetworkOpenInformationFile (56 bytes)."""
    return struct.pack("<6QI4x", creation, last_access, last_write, change, allocation,
                       end_of_file, attributes)


def all_info_extra(creation=0, last_access=0, last_write=0, change=0, attributes=0,
                   allocation=0, end_of_file=0) -> bytes:
    """QueryAllInformationFile: basic then standard information."""
    return basic_info(creation, last_access, last_write, change, attributes) + \
        struct.pack("<QQ", allocation, end_of_file)


def standard_info_extra(allocation=0, end_of_file=0, links=0, delete_pending=False,
                        directory=False) -> bytes:
    return struct.pack("<QQIBB2x", allocation, end_of_file, links, int(delete_pending),
                       int(directory))


def internal_info_extra(index: int) -> bytes:
    return struct.pack("<Q", index)


def attribute_tag_extra(attributes: int, reparse_tag: int) -> bytes:
    return struct.pack("<II", attributes, reparse_tag)


def name_info_extra(name, length: Optional[int] = None) -> bytes:
    data = w.utf16(name)
    return struct.pack("<I", len(data) if length is None else length) + data


def volume_info_extra(creation=0, serial=0, label="", supports_objects=False,
                      label_length: Optional[int] = None) -> bytes:
    data = w.utf16(label)
    n = len(data) if label_length is None else label_length
    return struct.pack("<QIIBx", creation, serial, n, int(supports_objects)) + data


def attribute_volume_extra(attributes=0, max_component=255, fs_name="",
                           name_length: Optional[int] = None) -> bytes:
    data = w.utf16(fs_name)
    n = len(data) if name_length is None else name_length
    return struct.pack("<IiI", attributes, max_component, n) + data


def device_info_extra(device_type=0, characteristics=0) -> bytes:
    return struct.pack("<II", device_type, characteristics)


def size_volume_extra(total=0, available=0, sectors_per_unit=0, bytes_per_sector=0) -> bytes:
    return struct.pack("<QQII", total, available, sectors_per_unit, bytes_per_sector)


def full_size_volume_extra(total=0, caller_available=0, actual_available=0,
                           sectors_per_unit=0, bytes_per_sector=0) -> bytes:
    return struct.pack("<QQQII", total, caller_available, actual_available, sectors_per_unit,
                       bytes_per_sector)


# Offset of the file name inside one directory entry, by information class.
DIR_NAME_OFFSET = {1: 64, 2: 68, 3: 94, 12: 12, 37: 104, 38: 80}


def directory_entries(info_class: int, names: Iterable[str],
                      next_offsets: Optional[Sequence[int]] = None) -> bytes:
    """A chain of directory entries of one class. Each entry is padded to a
    multiple of 8; the last one has a next-entry distance of 0 unless
    `next_offsets` gives the stored distances."""
    name_at = DIR_NAME_OFFSET[info_class]
    length_at = 8 if info_class == 12 else 60
    entries = []
    for name in names:
        data = w.utf16(name)
        entry = bytearray(name_at) + data
        entry += bytes(-len(entry) % 8)
        struct.pack_into("<I", entry, length_at, len(data))
        entries.append(entry)
    out = bytearray()
    for i, entry in enumerate(entries):
        if next_offsets is not None:
            nxt = next_offsets[i]
        else:
            nxt = len(entry) if i + 1 < len(entries) else 0
        struct.pack_into("<I", entry, 0, nxt & 0xFFFFFFFF)
        out += entry
    return bytes(out)


# -- sample events ----------------------------------------------------------

def sample_events(pvoid_size: int = 8) -> Sequence[Tuple[int, bytes, Optional[bytes]]]:
    """A representative set of file-system events as (operation, detail,
    extra) triples, in an order a program might issue them."""
    p = pvoid_size
    t = w.filetime(2024, 1, 16, 8, 30, 5)
    doc = "C:\\Users\\ana\\notes.txt"
    docs = "C:\\Users\\ana\\Documents"
    return [
        (OP["CreateFile"],
         create_file(doc, 0x12019F, 1, 0x60, 0x80, 3, pvoid_size=p), open_result_extra(1)),
        (OP["QueryInformationFile"],
         fs_detail(doc, SUB["QueryStandardInformationFile"], pvoid_size=p),
         standard_info_extra(8192, 5321, 1)),
        (OP["ReadFile"], read_write(doc, 0, 8192, 0x1, 3, pvoid_size=p), length_extra(5321)),
        (OP["WriteFile"], read_write(doc, 5321, 42, pvoid_size=p), length_extra(42)),
        (OP["LockUnlockFile"],
         lock_unlock(doc, SUB["LockFile"], 0, 4096, exclusive=True, pvoid_size=p), None),
        (OP["SetInformationFile"],
         set_information(doc, SUB["SetEndOfFileInformationFile"], struct.pack("<q", 5363), p),
         None),
        (OP["SetInformationFile"],
         set_information(doc, SUB["SetBasicInformationFile"],
                         basic_info(t, t, t + 10**7, t + 10**7, 0x20), p), None),
        (OP["SetInformationFile"],
         set_information(doc, SUB["SetRenameInformationFile"],
                         rename_info("notes.bak", True, p), p), None),
        (OP["CreateFileMapping"], create_file_mapping(doc, 1, 0x2, p), None),
        (OP["QueryOpen"], fs_detail("C:\\Windows\\System32\\kernel32.dll", pvoid_size=p),
         network_open_extra(t, t, t, t, 770048, 768424, 0x20)),
        (OP["CreateFile"],
         create_file(docs, 0x100001, 1, 0x4021, 0, 7, pvoid_size=p), open_result_extra(1)),
        (OP["DirectoryControl"], query_directory(docs, 37, "*.txt", pvoid_size=p),
         directory_entries(37, [".", "..", "a.txt", "b.txt"])),
        (OP["DirectoryControl"], notify_change_directory(docs, 0x13, p), None),
        (OP["QueryVolumeInformation"],
         fs_detail("C:\\", SUB["QueryAttributeInformationVolume"], pvoid_size=p),
         attribute_volume_extra(0x3E700FF, 255, "NTFS")),
        (OP["QueryVolumeInformation"],
         fs_detail("C:\\", SUB["QueryInformationVolume"], pvoid_size=p),
         volume_info_extra(t, 0x9C3A7E21, "System", True)),
        (OP["FileSystemControl"], device_control("\\Device\\NamedPipe\\demo", 0x11C017, 120, 4096,
                                                 p), None),
        (OP["QuerySecurityFile"], security(doc, 0x7, p), None),
        (OP["CreateFile"],
         create_file("C:\\Users\\ana\\missing.txt", 0x80000000, 1, 0x60, 0, 1, pvoid_size=p),
         None),
    ]


def add_sample_events(capture: w.Capture, process_index: int, timestamp: int) -> None:
    """Appends the sample file-system events to `capture`, one 100-ns tick
    apart from `timestamp`."""
    # NAME NOT FOUND for the last create, success otherwise.
    events = sample_events(capture.pvoid_size)
    for i, (op, detail, extra) in enumerate(events):
        result = 0xC0000034 if i == len(events) - 1 else 0
        capture.add_event(process_index=process_index, tid=1000 + process_index,
                          event_class=w.EC_FILE_SYSTEM, operation=op, duration=100 + i,
                          timestamp=timestamp + i, result=result, detail=detail, extra=extra)
