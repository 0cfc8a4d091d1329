"""Detail decoding of file-system events and the flag formatters behind it.

Every case is a capture built with the writer; the cases of one table
differ only in their bytes. Cases run for both pointer widths unless the
layout under test belongs to one of them.
"""

import json
import os
import random
import struct
import subprocess
import sys

import pytest

import _pml_core
import fs_details as fs
import pml_writer as w
from conftest import REAL_CAPTURE

OP = fs.OP
SUB = fs.SUB
WIDTHS = pytest.mark.parametrize("p", [8, 4], ids=["64bit", "32bit"])

# 2024-01-17 21:20:00 UTC.
T = 133500000000000000
T_TEXT = "1/17/2024 9:20:00 PM"
EPOCH_TEXT = "1/1/1601 12:00:00 AM"


@pytest.fixture
def fs_render(render_one):
    """fs_render(operation, detail, extra=None, p=8) -> detail dict."""

    def _render(operation, detail, extra=None, p=8):
        return render_one(w.EC_FILE_SYSTEM, operation, detail, extra, is_64bit=(p == 8))

    return _render


def items(d):
    return list(d.items())


# -- flag and enumeration formatters ------------------------------------------

def create_with(p=8, **fields):
    base = dict(path="C:\\f.txt", desired_access=0x120089, disposition=2, options=0,
                attributes=0, share_mode=0, allocation=0, pvoid_size=p)
    base.update(fields)
    return fs.create_file(**base)


@pytest.mark.parametrize("mask, text", [
    (0, "None 0x0"),
    (0x1F01FF, "All Access"),
    (0x1201DF, "Generic Read/Write, Delete Child"),
    (0x200, "None 0x200"),
    (0x201, "Read Data/List Directory"),
    (0xC0000000, "Generic Read/Write"),
    (0x12019F, "Generic Read/Write"),
    (0x1200A9, "Generic Read/Execute"),
    (0x120089, "Generic Read"),
    (0x10000000, "Generic All"),
    # Composite rows absorb their bits; the rest is named bit by bit.
    (0xC0100080, "Generic Read/Write, Read Attributes, Synchronize"),
    (0x3000000, "Maximum Allowed, Access System Security"),
    # Only the exact mask is "All Access"; in the walk row 0x12019F comes first.
    (0x1F01FF | 0x2000000, "Generic Read/Write, Maximum Allowed, Execute/Traverse, Delete Child, "
                           "Delete, Write DAC, Write Owner"),
    (0x100001, "Read Data/List Directory, Synchronize"),
    (0x1F0000, "Delete, Read Control, Write DAC, Write Owner, Synchronize"),
    (0x4, "Append Data/Add Subdirectory/Create Pipe Instance"),
])
def test_desired_access(fs_render, mask, text):
    d = fs_render(OP["CreateFile"], create_with(desired_access=mask))
    assert d["Desired Access"] == text


@pytest.mark.parametrize("opts, text", [
    (0, ""),
    (0x40000, "0x40000"),
    (0x10021, "Directory, Synchronous IO Non-Alert, Open Requiring Oplock"),
    # The two oplock bits come after the 0x100000-0x800000 rows.
    (0x830000, "Open For Free Space Query, Open Requiring Oplock, Disallow Exclusive"),
    (0x200040, "Non-Directory File, Open Reparse Point"),
    (0xFFFFFF, ", ".join([
        "Directory", "Write Through", "Sequential Access", "No Buffering",
        "Synchronous IO Alert", "Synchronous IO Non-Alert", "Non-Directory File",
        "Create Tree Connection", "Complete If Oplocked", "No EA Knowledge",
        "Open for Recovery", "Random Access", "Delete On Close", "Open By ID",
        "Open For Backup", "No Compression", "Reserve OpFilter", "Open Reparse Point",
        "Open No Recall", "Open For Free Space Query", "Open Requiring Oplock",
        "Disallow Exclusive"])),
])
def test_create_options(fs_render, opts, text):
    d = fs_render(OP["CreateFile"], create_with(options=opts))
    assert d["Options"] == text


@pytest.mark.parametrize("mode, text", [
    (0, "None"), (7, "Read, Write, Delete"), (8, "0x8"), (9, "Read"), (6, "Write, Delete"),
    (0xFFF0, "0xfff0"),
])
def test_share_mode(fs_render, mode, text):
    assert fs_render(OP["CreateFile"], create_with(share_mode=mode))["ShareMode"] == text


@pytest.mark.parametrize("attr, text", [
    (0, "n/a"), (0x80, "N"), (0x100, "0x100"), (0x8, "0x8"), (0x620, "ASFRP"),
    (0x2021, "RANCI"), (0x40, "T"), (0x7, "RHS"), (0x5810, "DCOE"), (0x8000, "0x8000"),
    (0xFFFF, "RHSDATCOENNCISFRP"),
])
def test_file_attributes(fs_render, attr, text):
    assert fs_render(OP["CreateFile"], create_with(attributes=attr))["Attributes"] == text


@pytest.mark.parametrize("prot, text", [
    (0x04, "PAGE_READWRITE"),
    (0x204, "PAGE_READWRITE|PAGE_NOCACHE"),
    (0x60, "PAGE_EXECUTE_READ"),
    (0x06, "0x006"),
    (0x300, "0x300"),
    (0x104, "PAGE_READWRITE"),
    (0x01, "PAGE_NOACCESS"),
    (0x08, "PAGE_WRITECOPY"),
    (0x80, "PAGE_EXECUTE_WRITECOPY"),
    (0x2F0, "PAGE_EXECUTE|PAGE_NOCACHE"),
    # Only the low ten bits are the protection.
    (0xFFFFFC02, "PAGE_READONLY"),
])
def test_page_protection(fs_render, prot, text):
    d = fs_render(OP["CreateFileMapping"], fs.create_file_mapping("C:\\f", 0, prot))
    assert d["PageProtection"] == text


@pytest.mark.parametrize("flags, text", [
    (0x1, "Non-cached"),
    (0x43, "Non-cached, Paging I/O, Synchronous Paging I/O"),
    (0x400000, "Write Through"),
    (0x400043, "Non-cached, Paging I/O, Synchronous Paging I/O, Write Through"),
    (0x4, None),  # set bits without a name add no key
])
def test_io_flags(fs_render, flags, text):
    d = fs_render(OP["ReadFile"], fs.read_write("C:\\f", 0, 1, io_flags=flags))
    assert d.get("I/O Flags") == text


@pytest.mark.parametrize("mask, text", [
    (0x80000000, "Read"),
    (0xC0000000, "Read/Write"),
    (0x10000000, "All Access"),
    (0x20000000, "Read"),
    (0x40000000, "Write"),
    (0x300, "WOW64_Res"),
    (0x100, "WOW64_64Key"),
    (0, "None 0x0"),
    (0x20019, "Read"),
    (0x2001F, "Read/Write"),
    (0x3, "Query Value, Set Value"),
    (0x2000000, "Maximum Allowed"),
    (0x80000000 | 0x100, "Read, WOW64_64Key"),
    (0x4000000, "None 0x4000000"),
])
def test_registry_access_mask(render_one, mask, text):
    # RegOpenKey keeps its desired access in the bytes before the key name.
    detail = w.registry_path_detail(0, "HKLM\\Software", between=b"\0\0" + struct.pack("<I", mask))
    assert render_one(w.EC_REGISTRY, 0, detail)["Desired Access"] == text


def sid(authority, *subs, count=None):
    return fs.sid_bytes(authority, subs, count=count)


@pytest.mark.parametrize("sid_bytes, text", [
    (sid(5, 18), "NT AUTHORITY\\SYSTEM"),
    (sid(5, 17), "S-1-5-17"),
    (sid(5, 32, 553), "S-1-5-32-553"),
    (sid(5, 32, 544), "BUILTIN\\Administrators"),
    (sid(5, 32, 556), "BUILTIN\\Network Configuration Operators"),
    (sid(5, 33, 544), "S-1-5-33-544"),
    (sid(5, 11), "NT AUTHORITY\\Authenticated Users"),
    (sid(5, 18, 0), "S-1-5-18-0"),
    (sid(16, 0x3000), "Mandatory Label\\Medium Mandatory Level"),
    (sid(16, 0x7000), "Mandatory Label\\Protected Process Mandatory Level"),
    (sid(16, 0x6000), "S-1-16-24576"),
    (sid(5, 21, 1000), "S-1-5-21-1000"),
    (sid(5, 21, 3623811015, 3361044348, 30300820, 1013),
     "S-1-5-21-3623811015-3361044348-30300820-1013"),
    (sid(0x010000000000, 1), "S-1-1099511627776-1"),
    (sid(1), "S-1-1"),
    # More than eight sub-authorities whose bytes are all there: all listed.
    (sid(5, *range(1, 11)), "S-1-5-1-2-3-4-5-6-7-8-9-10"),
    # Shorter than the header or than the declared sub-authorities: no name.
    (b"\x01\x01\0\0\0\0\0", None),
    (sid(5, 21, count=2), None),
    (sid(5, *range(1, 9), count=10), None),
    (sid(5, count=255), None),
])
def test_security_identifier(fs_render, sid_bytes, text):
    d = fs_render(OP["CreateFile"], create_with(impersonation=sid_bytes), fs.open_result_extra(1))
    assert d.get("Impersonating") == text
    # An impersonating create never reports how the file was opened.
    assert "OpenResult" not in d


@pytest.mark.parametrize("value, text", [
    (0, "Supersede"), (1, "Open"), (2, "Create"), (3, "OpenIf"), (4, "Overwrite"),
    (5, "OverwriteIf"), (6, "6"), (9, "9"), (255, "255"),
])
def test_create_disposition(fs_render, value, text):
    assert fs_render(OP["CreateFile"], create_with(disposition=value))["Disposition"] == text


@pytest.mark.parametrize("value, text", [
    (0, "Superseded"), (1, "Opened"), (2, "Created"), (3, "Overwritten"), (4, "Exists"),
    (5, "DoesNotExist"), (6, "<unknown>"), (0xC0000034, "<unknown>"),
])
def test_open_result(fs_render, value, text):
    d = fs_render(OP["CreateFile"], create_with(), fs.open_result_extra(value))
    assert d["OpenResult"] == text


@pytest.mark.parametrize("value, text", [
    (0, "SyncTypeOther"), (1, "SyncTypeCreateSection"), (2, "SyncTypeCloseSection"),
    (3, "SyncType3"), (4294967295, "SyncType4294967295"),
])
def test_sync_type(fs_render, value, text):
    d = fs_render(OP["CreateFileMapping"], fs.create_file_mapping("C:\\f", value, 0))
    assert items(d) == [("SyncType", text)]


# -- handlers: members and their order ------------------------------------------

PATH = "C:\\dir\\a.txt"


def case(name, op, build, extra=None, expected=()):
    """`build(p)` gives the detail bytes; `expected` is the list of members
    in order, or a function of p giving it."""
    return pytest.param(op, build, extra, expected, id=name)


def expected_for(expected, p):
    return expected(p) if callable(expected) else list(expected)


# The first-level table: rows of the handler table with the members they
# produce. Operations without a handler and unrouted sub-operations give {}.
HANDLER_CASES = [
    # CreateFile
    case("create-open", OP["CreateFile"],
         lambda p: fs.create_file(PATH, 0x120089, 1, 0x60, 0x80, 3, allocation=4096, pvoid_size=p),
         fs.open_result_extra(1),
         [("Desired Access", "Generic Read"), ("Disposition", "Open"),
          ("Options", "Synchronous IO Non-Alert, Non-Directory File"), ("Attributes", "N"),
          ("ShareMode", "Read, Write"), ("AllocationSize", "n/a"), ("OpenResult", "Opened")]),
    case("create-new", OP["CreateFile"],
         lambda p: fs.create_file(PATH, 0x40000000, 2, 0x1000, 0x20, 0, allocation=4096,
                                  pvoid_size=p),
         fs.open_result_extra(2),
         [("Desired Access", "Generic Write"), ("Disposition", "Create"),
          ("Options", "Delete On Close"), ("Attributes", "A"), ("ShareMode", "None"),
          ("AllocationSize", 4096), ("OpenResult", "Created")]),
    case("create-no-extra", OP["CreateFile"],
         lambda p: fs.create_file(PATH, 0x1F01FF, 9, 0, 0, 7, allocation=0xFFFFFFFF, pvoid_size=p),
         None,
         [("Desired Access", "All Access"), ("Disposition", "9"), ("Options", ""),
          ("Attributes", "n/a"), ("ShareMode", "Read, Write, Delete"),
          ("AllocationSize", 4294967295)]),
    case("create-short-extra", OP["CreateFile"],
         lambda p: fs.create_file(PATH, 0x80, 1, 0, 0, 1, pvoid_size=p), b"\x01\0\0",
         [("Desired Access", "Read Attributes"), ("Disposition", "Open"), ("Options", ""),
          ("Attributes", "n/a"), ("ShareMode", "Read"), ("AllocationSize", "n/a")]),
    case("create-impersonating", OP["CreateFile"],
         lambda p: fs.create_file(PATH, 0x80, 3, 0, 0, 1, allocation=5,
                                  impersonation=fs.sid_bytes(5, [20]), pvoid_size=p),
         fs.open_result_extra(1),
         [("Desired Access", "Read Attributes"), ("Disposition", "OpenIf"), ("Options", ""),
          ("Attributes", "n/a"), ("ShareMode", "Read"), ("AllocationSize", 5),
          ("Impersonating", "NT AUTHORITY\\NETWORK SERVICE")]),
    case("create-identifier-past-detail", OP["CreateFile"],
         lambda p: fs.create_file(PATH, 0x80, 1, 0, 0, 1, impersonation=fs.sid_bytes(5, [18]),
                                  sid_len=13, pvoid_size=p),
         fs.open_result_extra(1),
         [("Desired Access", "Read Attributes"), ("Disposition", "Open"), ("Options", ""),
          ("Attributes", "n/a"), ("ShareMode", "Read"), ("AllocationSize", "n/a")]),
    case("create-ascii-path", OP["CreateFile"],
         lambda p: fs.create_file(PATH, 0x100080, 1, 0x200000, 0, 7, pvoid_size=p, ascii=True),
         fs.open_result_extra(4),
         [("Desired Access", "Read Attributes, Synchronize"), ("Disposition", "Open"),
          ("Options", "Open Reparse Point"), ("Attributes", "n/a"),
          ("ShareMode", "Read, Write, Delete"), ("AllocationSize", "n/a"),
          ("OpenResult", "Exists")]),
    # CreateFileMapping
    case("mapping", OP["CreateFileMapping"],
         lambda p: fs.create_file_mapping(PATH, 1, 0x20, p), None,
         [("SyncType", "SyncTypeCreateSection"), ("PageProtection", "PAGE_EXECUTE_READ")]),
    case("mapping-no-protection", OP["CreateFileMapping"],
         lambda p: fs.create_file_mapping(PATH, 2, 0x400, p), None,
         [("SyncType", "SyncTypeCloseSection")]),
    # Read / write
    case("read-requested-length", OP["ReadFile"],
         lambda p: fs.read_write(PATH, 1 << 40, 512, pvoid_size=p), None,
         [("Offset", "1099511627776"), ("Length", "512")]),
    case("read-completed-length", OP["ReadFile"],
         lambda p: fs.read_write(PATH, 4096, 512, pvoid_size=p), fs.length_extra(100),
         [("Offset", "4096"), ("Length", "100")]),
    case("read-short-extra", OP["ReadFile"],
         lambda p: fs.read_write(PATH, 0, 512, pvoid_size=p), b"\x64\0\0",
         [("Offset", "0"), ("Length", "512")]),
    case("write-negative-offset", OP["WriteFile"],
         lambda p: fs.read_write(PATH, -1, 7, 0x1, 3, pvoid_size=p), None,
         [("Offset", "-1"), ("Length", "7"), ("I/O Flags", "Non-cached"),
          ("Priority", "Normal")]),
    case("read2-priority-very-low", OP["ReadFile2"],
         lambda p: fs.read_write(PATH, 0, 1, priority=1, pvoid_size=p), None,
         [("Offset", "0"), ("Length", "1"), ("Priority", "Very Low")]),
    case("write2-priority-critical", OP["WriteFile2"],
         lambda p: fs.read_write(PATH, 0, 1, io_flags=0x400000, priority=5, pvoid_size=p), None,
         [("Offset", "0"), ("Length", "1"), ("I/O Flags", "Write Through"),
          ("Priority", "Critical")]),
    case("read-priority-6", OP["ReadFile"],
         lambda p: fs.read_write(PATH, 0, 1, priority=6, pvoid_size=p), None,
         [("Offset", "0"), ("Length", "1"), ("Priority", "0x6")]),
    case("read-priority-7", OP["ReadFile"],
         lambda p: fs.read_write(PATH, 0, 1, priority=7, pvoid_size=p), None,
         [("Offset", "0"), ("Length", "1"), ("Priority", "0x7")]),
    # Lock / unlock
    case("lock", OP["LockUnlockFile"],
         lambda p: fs.lock_unlock(PATH, 1, 100, 50, exclusive=True, pvoid_size=p), None,
         [("Exclusive", "True"), ("Offset", "100"), ("Length", "50"),
          ("Fail Immediately", "False")]),
    case("lock-fail-immediately", OP["LockUnlockFile"],
         lambda p: fs.lock_unlock(PATH, 1, -2, 1 << 33, fail_immediately=True, pvoid_size=p),
         None,
         [("Exclusive", "False"), ("Offset", "-2"), ("Length", "8589934592"),
          ("Fail Immediately", "True")]),
    case("unlock-single", OP["LockUnlockFile"],
         lambda p: fs.lock_unlock(PATH, 2, 100, 50, exclusive=True, pvoid_size=p), None,
         [("Offset", "100"), ("Length", "50")]),
    # File-system and device control
    case("fsctl-pipe-transceive", OP["FileSystemControl"],
         lambda p: fs.device_control(PATH, 0x11C017, 120, 4096, p), None,
         [("Control", "FSCTL_PIPE_TRANSCEIVE"), ("WriteLength", "120"), ("ReadLength", "4096")]),
    case("fsctl-named", OP["FileSystemControl"],
         lambda p: fs.device_control(PATH, 0x900A8, 1, 2, p), None,
         [("Control", "FSCTL_GET_REPARSE_POINT")]),
    case("fsctl-row-without-name", OP["FileSystemControl"],
         lambda p: fs.device_control(PATH, 0x90194, 1, 2, p), None,
         [("Control", "0x90194 (Device:0x9 Function:101 Method: 0)")]),
    case("ioctl-first-row-without-name", OP["DeviceIoControl"],
         lambda p: fs.device_control(PATH, 0x10003C, 0, 0, p), None,
         [("Control", "0x10003c (Device:0x10 Function:15 Method: 0)")]),
    case("ioctl-unknown", OP["DeviceIoControl"],
         lambda p: fs.device_control(PATH, 0x12345677, 0, 0, p), None,
         [("Control", "0x12345677 (Device:0x1234 Function:1437 Method: 3)")]),
    case("ioctl-mountdev", OP["DeviceIoControl"],
         lambda p: fs.device_control(PATH, 0x4D0014, 0, 0, p), None,
         [("Control", "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME")]),
    # QueryOpen and the fast-I/O requests
    case("query-open", OP["QueryOpen"], lambda p: fs.fs_detail(PATH, pvoid_size=p),
         fs.network_open_extra(T, 0, T, T, 8192, 5000, 0x20)[:52],
         [("CreationTime", T_TEXT), ("LastAccessTime", "n/a"), ("LastWriteTime", T_TEXT),
          ("ChangeTime", T_TEXT), ("AllocationSize", "8192"), ("EndOfFile", "5000"),
          ("FileAttributes", "A")]),
    case("query-open-51-bytes", OP["QueryOpen"], lambda p: fs.fs_detail(PATH, pvoid_size=p),
         fs.network_open_extra(T, T, T, T, 1, 1, 0x20)[:51], []),
    case("mdl-write-complete", OP["FASTIO_MDL_WRITE_COMPLETE"],
         lambda p: fs.mdl_complete(PATH, 0x1122334455667788 if p == 8 else 0x11223344, p), None,
         lambda p: [("MDL", "0x1122334455667788" if p == 8 else "0x11223344")]),
    case("mdl-read-complete", OP["FASTIO_MDL_READ_COMPLETE"],
         lambda p: fs.mdl_complete(PATH, 0xFFFF8000 if p == 4 else 0xFFFFFA8001234560, p), None,
         lambda p: [("MDL", "0xffff8000" if p == 4 else "0xfffffa8001234560")]),
    case("check-if-possible-read", OP["FASTIO_CHECK_IF_POSSIBLE"],
         lambda p: fs.check_if_possible(PATH, 4096, 512, True, p), None,
         [("Operation", "Read"), ("Offset", "4096"), ("Length", "512")]),
    case("check-if-possible-write", OP["FASTIO_CHECK_IF_POSSIBLE"],
         lambda p: fs.check_if_possible(PATH, -8, 1 << 35, False, p), None,
         [("Operation", "Write"), ("Offset", "-8"), ("Length", "34359738368")]),
    case("acquire-for-mod-write", OP["FASTIO_ACQUIRE_FOR_MOD_WRITE"],
         lambda p: fs.acquire_for_mod_write(PATH, 0xFFFFFFFF, p), None,
         [("EndingOffset", "4294967295")]),
    case("acquire-for-mod-write-absent", OP["FASTIO_ACQUIRE_FOR_MOD_WRITE"],
         lambda p: fs.fs_detail(PATH, after=b"\1\2\3", pvoid_size=p), None, []),
    # Query information
    case("query-basic", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryBasicInformationFile"], pvoid_size=p),
         fs.basic_info(T, 0, T, T, 0x21)[:36],
         [("CreationTime", T_TEXT), ("LastAccessTime", "n/a"), ("LastWriteTime", T_TEXT),
          ("ChangeTime", T_TEXT), ("FileAttributes", "RA")]),
    case("query-basic-35-bytes", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryBasicInformationFile"], pvoid_size=p),
         fs.basic_info(T, T, T, T, 0x21)[:35], []),
    case("query-all", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryAllInformationFile"], pvoid_size=p),
         fs.all_info_extra(T, T, 0, T, 0x10, 4096, 10),
         [("CreationTime", T_TEXT), ("LastAccessTime", T_TEXT), ("LastWriteTime", "n/a"),
          ("ChangeTime", T_TEXT), ("FileAttributes", "D"), ("AllocationSize", "4096"),
          ("EndOfFile", "10")]),
    case("query-all-55-bytes", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryAllInformationFile"], pvoid_size=p),
         fs.all_info_extra(T, T, T, T, 0x10, 4096, 10)[:55], []),
    case("query-network-open", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryNetworkOpenInformationFile"], pvoid_size=p),
         fs.network_open_extra(T, T, T, 0, 1 << 40, 12345, 0x80),
         [("CreationTime", T_TEXT), ("LastAccessTime", T_TEXT), ("LastWriteTime", T_TEXT),
          ("ChangeTime", "n/a"), ("AllocationSize", "1099511627776"), ("EndOfFile", "12345"),
          ("FileAttributes", "N")]),
    case("query-standard", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryStandardInformationFile"], pvoid_size=p),
         fs.standard_info_extra(8192, 5321, 2, True, False),
         [("AllocationSize", "8192"), ("EndOfFile", "5321"), ("NumberOfLinks", "2"),
          ("DeletePending", "True"), ("Directory", "False")]),
    # With 18 bytes the link count cannot be read, and the two flags come
    # from offsets 16 and 17.
    case("query-standard-18-bytes", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryStandardInformationFile"], pvoid_size=p),
         struct.pack("<QQBB", 1, 2, 0, 1),
         [("AllocationSize", "1"), ("EndOfFile", "2"), ("NumberOfLinks", "0"),
          ("DeletePending", "False"), ("Directory", "True")]),
    case("query-standard-17-bytes", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryStandardInformationFile"], pvoid_size=p),
         struct.pack("<QQB", 1, 2, 1), []),
    case("query-internal", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryFileInternalInformationFile"], pvoid_size=p),
         fs.internal_info_extra(0x1F000000000ABC), [("IndexNumber", "0x1f000000000abc")]),
    case("query-internal-7-bytes", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryFileInternalInformationFile"], pvoid_size=p),
         fs.internal_info_extra(5)[:7], []),
    case("query-attribute-tag", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryAttributeTagFile"], pvoid_size=p),
         fs.attribute_tag_extra(0x400, 0xA000000C),
         [("Attributes", "RP"), ("ReparseTag", "0xa000000c")]),
    case("query-name", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryNameInformationFile"], pvoid_size=p),
         fs.name_info_extra("\\dir\\a.txt"), [("Name", "\\dir\\a.txt")]),
    case("query-name-longer-than-present", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryNameInformationFile"], pvoid_size=p),
         fs.name_info_extra("\\dir\\a.txt", length=400), [("Name", "\\dir\\a.txt")]),
    case("query-name-odd-length", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryNameInformationFile"], pvoid_size=p),
         fs.name_info_extra("\\dir", length=5), [("Name", "\\d")]),
    case("query-name-zero-length", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryNameInformationFile"], pvoid_size=p),
         fs.name_info_extra("\\dir", length=0), []),
    case("query-name-one-byte", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryNameInformationFile"], pvoid_size=p),
         fs.name_info_extra("\\dir", length=1), []),
    case("query-name-length-only", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, SUB["QueryNameInformationFile"], pvoid_size=p),
         struct.pack("<I", 8), []),
    case("query-information-unrouted", OP["QueryInformationFile"],
         lambda p: fs.fs_detail(PATH, 7, pvoid_size=p), fs.internal_info_extra(5), []),
    # Set information
    case("set-basic", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetBasicInformationFile"],
                                      fs.basic_info(0, T, T, T, 0x1)[:36], p), None,
         [("CreationTime", EPOCH_TEXT), ("LastAccessTime", T_TEXT), ("LastWriteTime", T_TEXT),
          ("ChangeTime", T_TEXT), ("FileAttributes", "R")]),
    case("set-basic-35-bytes", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetBasicInformationFile"],
                                      fs.basic_info(T, T, T, T, 0x1)[:35], p), None, []),
    case("set-allocation", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetAllocationInformationFile"],
                                      struct.pack("<q", -4096), p), None,
         [("AllocationSize", "-4096")]),
    case("set-allocation-7-bytes", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetAllocationInformationFile"], bytes(7), p),
         None, []),
    case("set-end-of-file", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetEndOfFileInformationFile"],
                                      struct.pack("<q", 1 << 40), p), None,
         [("EndOfFile", "1099511627776")]),
    case("set-end-of-file-absent", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetEndOfFileInformationFile"], b"", p), None, []),
    case("set-disposition", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetDispositionInformationFile"], b"\x01", p),
         None, [("Delete", "True")]),
    case("set-disposition-absent", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetDispositionInformationFile"], b"", p),
         None, [("Delete", "False")]),
    case("set-disposition-ex", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetDispositionInformationEx"],
                                      struct.pack("<I", 0x13), p), None, [("Delete", "True")]),
    case("set-disposition-ex-other-bits", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetDispositionInformationEx"],
                                      struct.pack("<I", 0x12), p), None, [("Delete", "False")]),
    case("set-disposition-ex-absent", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, SUB["SetDispositionInformationEx"], b"\x01", p),
         None, [("Delete", "False")]),
    case("set-information-unrouted", OP["SetInformationFile"],
         lambda p: fs.set_information(PATH, 14, struct.pack("<q", 5), p), None, []),
    # Volume queries
    case("volume-info", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryInformationVolume"], pvoid_size=p),
         fs.volume_info_extra(T, 0x9C3A7E21, "System", True),
         [("VolumeCreationTime", T_TEXT), ("VolumeSerialNumber", "9C3A-7E21"),
          ("SupportsObjects", "True"), ("VolumeLabel", "System")]),
    case("volume-info-zero-time", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryInformationVolume"], pvoid_size=p),
         fs.volume_info_extra(0, 0x1000A, ""),
         [("VolumeCreationTime", EPOCH_TEXT), ("VolumeSerialNumber", "0001-000A"),
          ("SupportsObjects", "False"), ("VolumeLabel", "")]),
    # The label is cut to the bytes present, rounded down to whole units.
    case("volume-info-label-rounded", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryInformationVolume"], pvoid_size=p),
         fs.volume_info_extra(T, 1, "Sys", label_length=40) + b"X",
         [("VolumeCreationTime", T_TEXT), ("VolumeSerialNumber", "0000-0001"),
          ("SupportsObjects", "False"), ("VolumeLabel", "Sys")]),
    case("volume-info-17-bytes", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryInformationVolume"], pvoid_size=p),
         fs.volume_info_extra(T, 1, "", True, label_length=8)[:17],
         [("VolumeCreationTime", T_TEXT), ("VolumeSerialNumber", "0000-0001"),
          ("SupportsObjects", "True"), ("VolumeLabel", "")]),
    case("volume-info-16-bytes", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryInformationVolume"], pvoid_size=p),
         fs.volume_info_extra(T, 1, "")[:16], []),
    case("volume-attributes", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryAttributeInformationVolume"], pvoid_size=p),
         fs.attribute_volume_extra(0x3, 255, "NTFS"),
         [("FileSystemAttributes", "Case Preserved, Case Sensitive"),
          ("MaximumComponentNameLength", "255"), ("FileSystemName", "NTFS")]),
    case("volume-attributes-remainder", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryAttributeInformationVolume"], pvoid_size=p),
         fs.attribute_volume_extra(0x80000003, -1, "FAT32", name_length=400),
         [("FileSystemAttributes", "Case Preserved, Case Sensitive, 0x80000000"),
          ("MaximumComponentNameLength", "-1")]),
    case("volume-attributes-none", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryAttributeInformationVolume"], pvoid_size=p),
         fs.attribute_volume_extra(0, 12, ""),
         [("FileSystemAttributes", "n/a"), ("MaximumComponentNameLength", "12")]),
    case("volume-attributes-unnamed-only", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryAttributeInformationVolume"], pvoid_size=p),
         fs.attribute_volume_extra(0x100, 12, "X"),
         [("FileSystemAttributes", "0x100"), ("MaximumComponentNameLength", "12"),
          ("FileSystemName", "X")]),
    case("volume-attributes-table-order", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryAttributeInformationVolume"], pvoid_size=p),
         fs.attribute_volume_extra(0x2700FF, 255, ""),
         [("FileSystemAttributes", "Case Preserved, Case Sensitive, Unicode, ACLs, Compression, "
           "Named Streams, EFS, Object IDs, Reparse Points, Sparse Files, Quotas, "
           "Transactions"),
          ("MaximumComponentNameLength", "255")]),
    case("volume-device", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryDeviceInformationVolume"], pvoid_size=p),
         fs.device_info_extra(7, 0x11),
         [("DeviceType", "Disk"), ("Characteristics", "Removable, Remote")]),
    case("volume-device-unknown", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryDeviceInformationVolume"], pvoid_size=p),
         fs.device_info_extra(0x2E, 0x100), [("DeviceType", "0x2e")]),
    case("volume-device-last", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryDeviceInformationVolume"], pvoid_size=p),
         fs.device_info_extra(45, 0x80), [("DeviceType", "ACPI"),
                                          ("Characteristics", "Secure Open")]),
    case("volume-device-zero", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryDeviceInformationVolume"], pvoid_size=p),
         fs.device_info_extra(0, 0), [("DeviceType", "0x0")]),
    case("volume-size", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QuerySizeInformationVolume"], pvoid_size=p),
         fs.size_volume_extra(1 << 33, 12345, 8, 512),
         [("TotalAllocationUnits", "8589934592"), ("AvailableAllocationUnits", "12345"),
          ("SectorsPerAllocationUnit", "8"), ("BytesPerSector", "512")]),
    case("volume-size-23-bytes", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QuerySizeInformationVolume"], pvoid_size=p),
         fs.size_volume_extra(1, 2, 3, 4)[:23], []),
    case("volume-full-size", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryFullSizeInformationVolume"], pvoid_size=p),
         fs.full_size_volume_extra(1000, 400, 500, 8, 4096),
         [("TotalAllocationUnits", "1000"), ("CallerAvailableAllocationUnits", "400"),
          ("ActualAvailableAllocationUnits", "500"), ("SectorsPerAllocationUnit", "8"),
          ("BytesPerSector", "4096")]),
    case("volume-full-size-31-bytes", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", SUB["QueryFullSizeInformationVolume"], pvoid_size=p),
         fs.full_size_volume_extra(1, 2, 3, 4, 5)[:31], []),
    case("volume-unrouted", OP["QueryVolumeInformation"],
         lambda p: fs.fs_detail("C:\\", 2, pvoid_size=p), fs.device_info_extra(7, 1), []),
    # Change notification
    case("notify", OP["DirectoryControl"],
         lambda p: fs.notify_change_directory(PATH, 0x813, p), None,
         [("Filter", "FILE_NOTIFY_CHANGE_FILE_NAME, FILE_NOTIFY_CHANGE_DIR_NAME, "
                     "FILE_NOTIFY_CHANGE_LAST_WRITE, FILE_NOTIFY_CHANGE_STREAM_WRITE")]),
    case("notify-zero", OP["DirectoryControl"],
         lambda p: fs.notify_change_directory(PATH, 0, p), None, [("Filter", "0x0")]),
    case("notify-unnamed", OP["DirectoryControl"],
         lambda p: fs.notify_change_directory(PATH, 0x1080, p), None, [("Filter", "0x1080")]),
    case("directory-control-unrouted", OP["DirectoryControl"],
         lambda p: fs.fs_detail(PATH, 3, pvoid_size=p), None, []),
    # Security
    case("query-security", OP["QuerySecurityFile"], lambda p: fs.security(PATH, 0x7, p), None,
         [("Information", "Owner, Group, DACL")]),
    case("set-security", OP["SetSecurityFile"], lambda p: fs.security(PATH, 0x31000, p), None,
         [("Information", "Backup, Unprotected DACL, Unprotected SACL")]),
    case("security-unnamed", OP["QuerySecurityFile"], lambda p: fs.security(PATH, 0x200, p),
         None, []),
    # Operations without a handler
    case("close-file", OP["CloseFile"], lambda p: fs.read_write(PATH, 1, 2, pvoid_size=p),
         fs.length_extra(4), []),
    case("irp-close", OP["IRP_MJ_CLOSE"], lambda p: fs.fs_detail(PATH, pvoid_size=p), None, []),
]


@WIDTHS
@pytest.mark.parametrize("op, build, extra, expected", HANDLER_CASES)
def test_handler_members(fs_render, p, op, build, extra, expected):
    assert items(fs_render(op, build(p), extra, p)) == expected_for(expected, p)


RENAME_SUBS = pytest.mark.parametrize("sub", [
    SUB["SetRenameInformationFile"], SUB["SetRenameInformationEx"],
    SUB["SetRenameInformationExBypassAccessCheck"], SUB["SetLinkInformationFile"]])


@WIDTHS
@RENAME_SUBS
@pytest.mark.parametrize("path, ascii, after, expected", [
    ("C:\\dir\\a.txt", False, dict(target="b.txt", replace=True),
     [("ReplaceIfExists", "True"), ("FileName", "C:\\dir\\b.txt")]),
    ("C:\\dir\\a.txt", True, dict(target="sub\\b.txt"),
     [("ReplaceIfExists", "False"), ("FileName", "C:\\dir\\sub\\b.txt")]),
    ("C:\\dir\\a.txt", False, dict(target="\\??\\D:\\x\\b.txt"),
     [("ReplaceIfExists", "False"), ("FileName", "\\??\\D:\\x\\b.txt")]),
    ("a.txt", False, dict(target="b.txt"),
     [("ReplaceIfExists", "False"), ("FileName", "b.txt")]),
    ("", False, dict(target="b.txt"), [("ReplaceIfExists", "False"), ("FileName", "b.txt")]),
    # Name length 0, or a name that does not fit: only the flag.
    ("C:\\dir\\a.txt", False, dict(target="b.txt", replace=True, name_length=0),
     [("ReplaceIfExists", "True")]),
    ("C:\\dir\\a.txt", False, dict(target="b.txt", name_length=11),
     [("ReplaceIfExists", "False")]),
    ("C:\\dir\\a.txt", False, None, []),
])
def test_rename_and_link(fs_render, p, sub, path, ascii, after, expected):
    tail = fs.rename_info(pvoid_size=p, **after) if after is not None else b""
    detail = fs.fs_detail(path, sub, after=tail, pvoid_size=p, ascii=ascii)
    assert items(fs_render(OP["SetInformationFile"], detail, None, p)) == expected


@WIDTHS
@pytest.mark.parametrize("short", [0, 1, 3], ids=["flag-only", "before-length", "part-length"])
def test_rename_length_field_cut(fs_render, p, short):
    """A request that ends before its name length is whole shows only the flag."""
    tail = fs.rename_info("b.txt", True, p)
    length_at = (8 if p == 8 else 4) + p
    keep = {0: 1, 1: length_at, 3: length_at + 3}[short]
    detail = fs.fs_detail(PATH, SUB["SetRenameInformationFile"], after=tail[:keep], pvoid_size=p)
    d = fs_render(OP["SetInformationFile"], detail, None, p)
    assert items(d) == [("ReplaceIfExists", "True")]


@WIDTHS
@pytest.mark.parametrize("info_class, pattern, names, expected", [
    # The filter takes key "Filter" and pushes the numbering to 2; trailing
    # NUL characters of the filter are dropped.
    (37, "*.txt\0\0", [".", "..", "a.txt"],
     [("FileInformationClass", "FileIdBothDirectoryInformation"), ("Filter", "*.txt"),
      ("2", "."), ("3", ".."), ("4", "a.txt")]),
    (1, "", ["a", "b"], [("FileInformationClass", "FileDirectoryInformation"),
                         ("1", "a"), ("2", "b")]),
    (2, "", ["a", "b"], [("FileInformationClass", "FileFullDirectoryInformation"),
                         ("1", "a"), ("2", "b")]),
    (3, "", ["a", "b"], [("FileInformationClass", "FileBothDirectoryInformation"),
                         ("1", "a"), ("2", "b")]),
    (12, "", ["a", "b"], [("FileInformationClass", "FileNamesInformation"),
                          ("1", "a"), ("2", "b")]),
    (38, "", ["a", "b"], [("FileInformationClass", "FileIdFullDirectoryInformation"),
                          ("1", "a"), ("2", "b")]),
    # Six names at most; the walk stops at the seventh.
    (3, "", ["n%d" % i for i in range(8)],
     [("FileInformationClass", "FileBothDirectoryInformation")]
     + [(str(i + 1), "n%d" % i) for i in range(6)]),
    # An empty name leaves a gap in the numbering and does not count.
    (1, "", ["a", "", "b", "c", "d", "e", "f", "g"],
     [("FileInformationClass", "FileDirectoryInformation"), ("1", "a"), ("3", "b"), ("4", "c"),
      ("5", "d"), ("6", "e"), ("7", "f")]),
    (12, "x*", ["", "", "z"],
     [("FileInformationClass", "FileNamesInformation"), ("Filter", "x*"), ("4", "z")]),
    # A filter that is only NUL characters is no filter.
    (1, "\0", ["a"], [("FileInformationClass", "FileDirectoryInformation"), ("1", "a")]),
    # Classes without a row show their number and list nothing.
    (4, "", ["a", "b"], [("FileInformationClass", 4)]),
    (50, "*", ["a"], [("FileInformationClass", 50), ("Filter", "*")]),
])
def test_query_directory(fs_render, p, info_class, pattern, names, expected):
    detail = fs.query_directory("C:\\dir", info_class, pattern, pvoid_size=p)
    extra = fs.directory_entries(info_class if info_class in fs.DIR_NAME_OFFSET else 1, names)
    assert items(fs_render(OP["DirectoryControl"], detail, extra, p)) == expected


@WIDTHS
def test_query_directory_ascii_filter(fs_render, p):
    detail = fs.query_directory("C:\\dir", 1, "*.log", pattern_ascii=True, pvoid_size=p)
    d = fs_render(OP["DirectoryControl"], detail, None, p)
    assert items(d) == [("FileInformationClass", "FileDirectoryInformation"), ("Filter", "*.log")]


@pytest.mark.parametrize("p, at, other", [(8, 28, 20), (4, 20, 28)])
def test_read_offset_position_by_width(fs_render, p, at, other):
    """The read offset follows an extra pointer slot on 64-bit captures."""
    params = {at: struct.pack("<q", 111), other: struct.pack("<q", 222)}
    d = fs_render(OP["ReadFile"], fs.fs_detail(PATH, 0, params, pvoid_size=p), None, p)
    assert d["Offset"] == "111"


@pytest.mark.parametrize("p, disp_at, attr_at, alloc_at", [(8, 20, 28, 52), (4, 16, 20, 36)])
def test_create_parameter_positions_by_width(fs_render, p, disp_at, attr_at, alloc_at):
    params = {disp_at: struct.pack("<I", (2 << 24) | 0x1), attr_at: struct.pack("<HH", 0x2, 0x4),
              alloc_at: struct.pack("<I", 77)}
    detail = fs.fs_detail(PATH, 0, params, struct.pack("<IB3x", 0x1, 0), pvoid_size=p)
    d = fs_render(OP["CreateFile"], detail, None, p)
    assert items(d)[1:] == [("Disposition", "Create"), ("Options", "Directory"),
                            ("Attributes", "H"), ("ShareMode", "Delete"), ("AllocationSize", 77)]


@WIDTHS
@pytest.mark.parametrize("op, detail, expected", [
    # One detail byte: the sub-operation; everything else reads as 0.
    (OP["CreateFile"], b"\x00",
     [("Desired Access", "None 0x0"), ("Disposition", "Supersede"), ("Options", ""),
      ("Attributes", "n/a"), ("ShareMode", "None"), ("AllocationSize", 0)]),
    (OP["ReadFile"], b"\x05", [("Offset", "0"), ("Length", "0")]),
    (OP["LockUnlockFile"], b"\x01",
     [("Exclusive", "False"), ("Offset", "0"), ("Length", "0"), ("Fail Immediately", "False")]),
    (OP["LockUnlockFile"], b"\x02", [("Offset", "0"), ("Length", "0")]),
    (OP["DirectoryControl"], b"\x02", [("Filter", "0x0")]),
    (OP["DirectoryControl"], b"\x01", [("FileInformationClass", 0)]),
    (OP["FASTIO_MDL_READ_COMPLETE"], b"\x00", []),
    (OP["QuerySecurityFile"], b"\x00", []),
    (OP["SetInformationFile"], bytes([SUB["SetDispositionInformationFile"]]),
     [("Delete", "False")]),
    (OP["SetInformationFile"], bytes([SUB["SetRenameInformationFile"]]), []),
])
def test_tiny_detail(fs_render, p, op, detail, expected):
    assert items(fs_render(op, detail, None, p)) == expected


# -- bad input ---------------------------------------------------------------------

def handler_events(p):
    """(operation, detail, extra) of every handler case and sample event."""
    out = [(op, build(p), extra) for op, build, extra, _ in (c.values for c in HANDLER_CASES)]
    out += [(OP["DirectoryControl"], fs.query_directory("C:\\d", c, "*", pvoid_size=p),
             fs.directory_entries(c, ["a", "bb", "ccc"])) for c in fs.DIR_NAME_OFFSET]
    out += [(OP["SetInformationFile"], fs.fs_detail(PATH, SUB["SetRenameInformationFile"],
                                                    after=fs.rename_info("b", True, p),
                                                    pvoid_size=p), None)]
    out += [(OP["CreateFile"], create_with(p, impersonation=fs.sid_bytes(5, [21, 1, 2, 3])),
             fs.open_result_extra(1))]
    out += list(fs.sample_events(p))
    return out


def read_all_details(open_capture, capture):
    r = open_capture(capture)
    rows = r.read_events_batch(list(range(r.event_count)), ["detail"], 0)
    return [row["detail"] for row in rows]


def new_capture(p):
    c = w.Capture(is_64bit=(p == 8))
    c.add_process(1, pid=10, process_name="a.exe")
    return c


@WIDTHS
def test_reads_stay_inside_the_detail(open_capture, p):
    """A detail declared shorter than the bytes that follow it decodes the
    same whatever those bytes are: nothing past the declared size is read,
    also inside the nominal parameter area."""
    c = new_capture(p)
    for op, detail, extra in handler_events(p):
        for n in range(1, len(detail)):
            for tail in (detail[n:], b"\xff" * (len(detail) - n)):
                c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=op,
                            detail=detail[:n] + tail, details_size=n, extra=extra)
    details = read_all_details(open_capture, c)
    assert all(isinstance(d, dict) for d in details)
    assert details[0::2] == details[1::2]


@WIDTHS
def test_reads_stay_inside_the_extra_detail(open_capture, p):
    """Likewise for an extra detail whose stored length is below its bytes."""
    c = new_capture(p)
    for op, detail, extra in handler_events(p):
        if not extra:
            continue
        for m in range(1, len(extra)):
            for tail in (extra[m:], b"\xff" * (len(extra) - m)):
                c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=op,
                            detail=detail, extra=extra[:m] + tail, extra_length=m)
    details = read_all_details(open_capture, c)
    assert details[0::2] == details[1::2]


@WIDTHS
def test_truncated_and_bit_flipped_events(open_capture, p):
    """Every truncation of detail and extra detail, and random bit flips,
    decode to an object."""
    rng = random.Random(5 + p)
    c = new_capture(p)

    def add(op, detail, extra):
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=op, detail=detail,
                    extra=extra)

    for op, detail, extra in handler_events(p):
        for n in range(len(detail)):
            add(op, detail[:n], extra)
        for m in range(len(extra or b"")):
            add(op, detail, extra[:m])
        for _ in range(12):
            d = bytearray(detail)
            x = bytearray(extra or b"")
            for _ in range(rng.randint(1, 6)):
                d[rng.randrange(len(d))] ^= 1 << rng.randrange(8)
                if x:
                    x[rng.randrange(len(x))] ^= 1 << rng.randrange(8)
            add(op, bytes(d), bytes(x) if extra else None)
            # Large lengths and counts: every byte set.
            add(op, bytes(d[:1]) + b"\xff" * (len(d) - 1), b"\xff" * len(x) if extra else None)
    details = read_all_details(open_capture, c)
    assert len(details) == len(c.events)
    assert all(isinstance(d, dict) for d in details)


WALK_SCRIPT = r"""
import json, sys
import _pml_core
r = _pml_core.VantrelReaderCore(sys.argv[1])
rows = r.read_events_batch(list(range(r.event_count)), ["detail"], 0)
print(json.dumps([row["detail"] for row in rows]))
"""


def details_in_child(path):
    """Decodes in a child process so that a walk that never ends fails the
    test instead of hanging the run."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(_pml_core.__file__)] + [x for x in sys.path if x])
    out = subprocess.run([sys.executable, "-c", WALK_SCRIPT, path], capture_output=True,
                         timeout=60, env=env, check=True)
    return json.loads(out.stdout)


@WIDTHS
@pytest.mark.parametrize("distances, shown", [
    # Backwards (as a signed value), in place after a step, far outside, one
    # byte short of the end and exactly at the end: the walk ends there.
    ([72, 0xFFFFFFB8, 72], ["a", "b"]),
    ([72, 0x80000000, 72], ["a", "b"]),
    ([72, 0xFFFFFFFF, 72], ["a", "b"]),
    ([0xFFFFFFFF, 72, 72], ["a"]),
    ([72, 72, 71], ["a", "b", "c"]),
    ([72, 144, 0], ["a", "b"]),
    ([0, 72, 72], ["a"]),
    # A distance into the middle of the next entry still only reads inside.
    ([72, 40, 0], ["a", "b"]),
])
def test_directory_walk_ends_on_bad_distances(write_capture, p, distances, shown):
    c = new_capture(p)
    extra = fs.directory_entries(1, ["a", "b", "c"], distances)
    assert len(extra) == 3 * 72
    c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=OP["DirectoryControl"],
                detail=fs.query_directory("C:\\d", 1, pvoid_size=p), extra=extra)
    (d,) = details_in_child(write_capture(c))
    assert items(d) == [("FileInformationClass", "FileDirectoryInformation")] + \
        [(str(i + 1), name) for i, name in enumerate(shown)]


@pytest.mark.parametrize("name_length", [0xFFFFFFFF, 0x80000000, 81])
def test_directory_name_length_outside_extra(fs_render, name_length):
    extra = bytearray(fs.directory_entries(1, ["a", "b"]))
    struct.pack_into("<I", extra, 60, name_length)
    d = fs_render(OP["DirectoryControl"], fs.query_directory("C:\\d", 1), bytes(extra))
    assert items(d) == [("FileInformationClass", "FileDirectoryInformation"), ("2", "b")]


# -- sample events and the real capture ----------------------------------------------

@WIDTHS
def test_sample_events_all_decode(open_capture, p):
    c = new_capture(p)
    fs.add_sample_events(c, 1, w.filetime(2024, 1, 17))
    r = open_capture(c)
    rows = r.read_events_batch(list(range(r.event_count)), ["operation", "path", "detail"], 0)
    assert len(rows) == len(fs.sample_events(p))
    assert all(row["detail"] and row["path"] for row in rows)


CREATE_KEYS = ["Desired Access", "Disposition", "Options", "Attributes", "ShareMode",
               "AllocationSize"]


@pytest.mark.skipif(not os.path.exists(REAL_CAPTURE), reason="real capture not present")
def test_real_capture_create_file_details():
    r = _pml_core.VantrelReaderCore(REAL_CAPTURE)
    try:
        rows = r.read_events_batch(list(range(r.event_count)), ["operation", "result", "detail"],
                                   0)
    finally:
        r.close()
    creates = [row for row in rows if row["operation"] == "CreateFile"]
    assert len(creates) > 1000
    dispositions = {"Supersede", "Open", "Create", "OpenIf", "Overwrite", "OverwriteIf"}
    for row in creates:
        d = row["detail"]
        assert list(d)[:6] == CREATE_KEYS
        assert set(d) - set(CREATE_KEYS) <= {"OpenResult"}
        assert d["Disposition"] in dispositions
        assert (d["AllocationSize"] == "n/a") == (d["Disposition"] == "Open")
        assert not d["Desired Access"].startswith("None")
        if row["result"] == "SUCCESS":
            assert d["OpenResult"] in {"Opened", "Created", "Overwritten", "Superseded"}
