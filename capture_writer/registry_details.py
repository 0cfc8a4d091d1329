"""Registry event detail bytes, for tests, the sample capture and the demo.

A registry detail starts with the key path's info word at 0; the
operation's fixed fields follow from offset 4, then the key path's
characters (at 8, 12 or 16, see `pml_writer.REGISTRY_SKIP`), then what the
operation keeps after the path:

    open/create key       4 desired access                          path at 8
    query key             4 length, 8 key information class         path at 12
    enum key              4 length, 8 index, 12 key info class      path at 16
    query value           4 length, 8 value information class       path at 12
    enum value            4 length, 8 index, 12 value info class    path at 16
    set value             4 type, 8 length, 12 data length (u16)    path at 16, data after
    set info key          4 class, 12 information length (u16)      path at 16, info after
    load / rename key     2 info word of a second string            path at 4, string after

The `*_extra` functions build the records that a completed request keeps in
its extra detail: dispositions and granted rights, key information, value
records (partial and full) and set information.
"""

from __future__ import annotations

import struct
from typing import Optional, Sequence, Tuple

import pml_writer as w

# Operation codes of the registry event class.
OP = {
    "RegOpenKey": 0,
    "RegCreateKey": 1,
    "RegCloseKey": 2,
    "RegQueryKey": 3,
    "RegSetValue": 4,
    "RegQueryValue": 5,
    "RegEnumValue": 6,
    "RegEnumKey": 7,
    "RegSetInfoKey": 8,
    "RegDeleteKey": 9,
    "RegDeleteValue": 10,
    "RegFlushKey": 11,
    "RegLoadKey": 12,
    "RegUnloadKey": 13,
    "RegRenameKey": 14,
}

# Value types.
REG_NONE = 0
REG_SZ = 1
REG_EXPAND_SZ = 2
REG_BINARY = 3
REG_DWORD = 4
REG_DWORD_BIG_ENDIAN = 5
REG_LINK = 6
REG_MULTI_SZ = 7
REG_RESOURCE_LIST = 8
REG_FULL_RESOURCE_DESCRIPTOR = 9
REG_RESOURCE_REQUIREMENTS_LIST = 10
REG_QWORD = 11

# Key information classes.
KEY_BASIC, KEY_NODE, KEY_FULL, KEY_NAME, KEY_CACHED, KEY_FLAGS = 0, 1, 2, 3, 4, 5
KEY_VIRTUALIZATION, KEY_HANDLE_TAGS, KEY_TRUST, KEY_LAYER = 6, 7, 8, 9

# Value information classes.
VALUE_BASIC, VALUE_FULL, VALUE_PARTIAL = 0, 1, 2

MAXIMUM_ALLOWED = 0x2000000


# -- detail area --------------------------------------------------------------

def _detail(operation: int, path, fields: bytes, ascii: bool = False,
            after: bytes = b"") -> bytes:
    """Info word, two unused bytes, the fixed `fields`, the path, `after`."""
    return w.registry_path_detail(operation, path, ascii, between=b"\0\0" + fields, after=after)


def open_key(path="", desired_access: int = 0, create: bool = False,
             ascii: bool = False) -> bytes:
    op = OP["RegCreateKey"] if create else OP["RegOpenKey"]
    return _detail(op, path, struct.pack("<I", desired_access), ascii)


def query_key(path="", length: int = 0, info_class: int = 0, ascii: bool = False) -> bytes:
    return _detail(OP["RegQueryKey"], path, struct.pack("<II", length, info_class), ascii)


def enum_key(path="", length: int = 0, index: int = 0, info_class: int = 0,
             ascii: bool = False) -> bytes:
    return _detail(OP["RegEnumKey"], path, struct.pack("<III", length, index, info_class), ascii)


def query_value(path="", length: int = 0, info_class: int = VALUE_PARTIAL,
                ascii: bool = False) -> bytes:
    return _detail(OP["RegQueryValue"], path, struct.pack("<II", length, info_class), ascii)


def enum_value(path="", length: int = 0, index: int = 0, info_class: int = VALUE_FULL,
               ascii: bool = False) -> bytes:
    return _detail(OP["RegEnumValue"], path, struct.pack("<III", length, index, info_class),
                   ascii)


def set_value(path="", reg_type: int = REG_SZ, length: int = 0,
              data_length: Optional[int] = None, data: bytes = b"",
              ascii: bool = False) -> bytes:
    """`data` follows the path; it is read only when the event has no extra
    detail. `data_length` defaults to len(data)."""
    dl = len(data) if data_length is None else data_length
    return _detail(OP["RegSetValue"], path, struct.pack("<IIH2x", reg_type, length, dl), ascii,
                   after=data)


def set_info_key(path="", info_class: int = 0, info_length: int = 0, info: bytes = b"",
                 ascii: bool = False) -> bytes:
    """`info` follows the path; it is read only when the event has no extra
    detail."""
    return _detail(OP["RegSetInfoKey"], path, struct.pack("<I4xH2x", info_class, info_length),
                   ascii, after=info)


def _second_string(operation: int, path, second, ascii: bool, second_ascii: bool) -> bytes:
    info, chars = w.counted(second, second_ascii)
    return w.registry_path_detail(operation, path, ascii, between=struct.pack("<H", info),
                                  after=chars)


def load_key(path="", hive_path="", ascii: bool = False, hive_ascii: bool = False) -> bytes:
    return _second_string(OP["RegLoadKey"], path, hive_path, ascii, hive_ascii)


def rename_key(path="", new_name="", ascii: bool = False, new_ascii: bool = False) -> bytes:
    return _second_string(OP["RegRenameKey"], path, new_name, ascii, new_ascii)


# -- value data ---------------------------------------------------------------

def sz(text: str, terminate: bool = True) -> bytes:
    return w.utf16(text) + (b"\0\0" if terminate else b"")


def multi_sz(entries: Sequence[str]) -> bytes:
    """Entries each ended by a zero unit, then the closing zero unit."""
    return b"".join(sz(e) for e in entries) + b"\0\0"


def dword(value: int) -> bytes:
    return struct.pack("<I", value)


def qword(value: int) -> bytes:
    return struct.pack("<Q", value)


# -- extra detail -------------------------------------------------------------

def open_extra(disposition: int, granted: Optional[int] = None) -> bytes:
    """Granted rights and disposition (8 bytes), or the disposition alone."""
    if granted is None:
        return struct.pack("<I", disposition)
    return struct.pack("<II", granted, disposition)


def key_info_extra(info_class: int, name: str = "", subkeys: int = 0, values: int = 0,
                   flags: int = 0, name_length: Optional[int] = None) -> bytes:
    """The key information record of a class, laid out as the system writes
    it (only the fields the reader looks at are filled)."""
    data = w.utf16(name)
    n = len(data) if name_length is None else name_length
    if info_class == KEY_BASIC:
        return bytes(12) + struct.pack("<I", n) + data
    if info_class == KEY_NODE:
        return bytes(20) + struct.pack("<I", n) + data
    if info_class == KEY_NAME:
        return struct.pack("<I", n) + data
    if info_class == KEY_FULL:
        return bytes(20) + struct.pack("<I", subkeys) + bytes(8) + struct.pack("<I", values)
    if info_class == KEY_CACHED:
        return bytes(12) + struct.pack("<I4xI", subkeys, values) + bytes(8)
    if info_class in (KEY_FLAGS, KEY_HANDLE_TAGS):
        return struct.pack("<I", flags)
    return bytes(8)


def partial_value_extra(reg_type: int, data: bytes = b"",
                        data_length: Optional[int] = None) -> bytes:
    """Partial value record: title index, type, data length, data at 12."""
    dl = len(data) if data_length is None else data_length
    return struct.pack("<III", 0, reg_type, dl) + data


def full_value_extra(reg_type: int, name: str = "", data: bytes = b"",
                     data_offset: Optional[int] = None, data_length: Optional[int] = None,
                     name_length: Optional[int] = None, tail: bytes = b"") -> bytes:
    """Full value record: title index, type, data offset, data length, name
    length, name at 20, the data at `data_offset` (default: right after the
    name), then `tail` (bytes that follow the data inside the record)."""
    name_b = w.utf16(name)
    nl = len(name_b) if name_length is None else name_length
    head = bytearray(20 + len(name_b))
    off = len(head) if data_offset is None else data_offset
    dl = len(data) if data_length is None else data_length
    struct.pack_into("<IIIII", head, 0, 0, reg_type, off & 0xFFFFFFFF, dl & 0xFFFFFFFF, nl)
    head[20:20 + len(name_b)] = name_b
    if off >= len(head):
        out = bytes(head) + bytes(off - len(head)) + data
    else:
        out = bytes(head[:off]) + data
    return out + tail


def set_info_extra(info_class: int, value: int) -> bytes:
    """Last-write time (class 0) or a 32-bit word (classes 1 and 5)."""
    return struct.pack("<Q" if info_class == 0 else "<I", value)


# -- sample events ------------------------------------------------------------

def sample_events() -> Sequence[Tuple[int, bytes, Optional[bytes]]]:
    """A representative set of registry events as (operation, detail, extra)
    triples: a program opening its settings key, reading and writing values."""
    hkcu = "\\REGISTRY\\USER\\S-1-5-21-1000\\Software\\Vantrel\\Editor"
    run = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"
    t = w.filetime(2024, 1, 16, 8, 30, 5)
    return [
        (OP["RegOpenKey"], open_key(hkcu, MAXIMUM_ALLOWED), open_extra(2, 0x20019)),
        (OP["RegCreateKey"], open_key(hkcu + "\\Recent", 0xF003F, create=True), open_extra(1)),
        (OP["RegQueryKey"], query_key(hkcu, 64, KEY_BASIC), key_info_extra(KEY_BASIC, "Editor")),
        (OP["RegQueryKey"], query_key(hkcu, 48, KEY_CACHED),
         key_info_extra(KEY_CACHED, subkeys=3, values=5)),
        (OP["RegEnumKey"], enum_key(hkcu, 256, 0, KEY_NAME), key_info_extra(KEY_NAME, "Recent")),
        (OP["RegQueryValue"], query_value(hkcu, 144, VALUE_PARTIAL),
         partial_value_extra(REG_SZ, sz("Consolas"))),
        (OP["RegQueryValue"], query_value(hkcu, 16, VALUE_PARTIAL),
         partial_value_extra(REG_DWORD, dword(11))),
        (OP["RegQueryValue"], query_value(run, 512, VALUE_FULL),
         full_value_extra(REG_EXPAND_SZ, "Editor", sz("%ProgramFiles%\\Vantrel\\editor.exe"))),
        (OP["RegEnumValue"], enum_value(hkcu, 512, 0, VALUE_FULL),
         full_value_extra(REG_MULTI_SZ, "History", multi_sz(["notes.txt", "todo.txt"]))),
        (OP["RegEnumValue"], enum_value(hkcu, 512, 1, VALUE_FULL),
         full_value_extra(REG_BINARY, "WindowPos", bytes([0x10, 0x00, 0x20, 0x00, 0xFF]))),
        (OP["RegSetValue"], set_value(hkcu, REG_DWORD, 4, 4), dword(12)),
        (OP["RegSetValue"], set_value(hkcu, REG_SZ, 24, data=sz("Consolas 12")), None),
        (OP["RegSetInfoKey"], set_info_key(hkcu, 0, 8), set_info_extra(0, t)),
        (OP["RegRenameKey"], rename_key(hkcu + "\\Recent", "RecentFiles"), None),
        (OP["RegLoadKey"], load_key("\\REGISTRY\\USER\\Vantrel",
                                    "C:\\Users\\ana\\NTUSER.DAT"), None),
        (OP["RegCloseKey"], w.registry_path_detail(OP["RegCloseKey"], hkcu), None),
        (OP["RegOpenKey"], open_key(hkcu + "\\Missing", 0x20019), None),
    ]


def add_sample_events(capture: w.Capture, process_index: int, timestamp: int) -> None:
    """Appends the sample registry events to `capture`, one 100-ns tick apart
    from `timestamp`."""
    # NAME NOT FOUND for the last open, success otherwise.
    events = sample_events()
    for i, (op, detail, extra) in enumerate(events):
        result = 0xC0000034 if i == len(events) - 1 else 0
        capture.add_event(process_index=process_index, tid=1000 + process_index,
                          event_class=w.EC_REGISTRY, operation=op, duration=100 + i,
                          timestamp=timestamp + i, result=result, detail=detail, extra=extra)
