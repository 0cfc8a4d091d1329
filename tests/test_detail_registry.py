"""Registry event details: every handler's members and their order, value
data of each type, and bounds on damaged records."""

import random
import struct

import pytest

import pml_writer as w
import registry_details as rd

OP = rd.OP
HKCU = "\\REGISTRY\\USER\\S-1-5-21-1\\Software\\App"
HKU_DEFAULT = "\\REGISTRY\\USER\\.DEFAULT\\Control Panel\\Desktop"


@pytest.fixture
def reg(render_one):
    """reg(operation, detail, extra=None, **event_fields) -> detail members
    as an ordered list of (key, value) pairs."""

    def _reg(operation, detail, extra=None, **kw):
        return list(render_one(w.EC_REGISTRY, operation, detail, extra, **kw).items())

    return _reg


def tail_extra_capture(operation, detail, extra):
    """A one-event capture whose extra detail area (length word and bytes)
    is the very end of the file, so nothing of the capture follows it."""
    tail = struct.pack("<H", len(extra)) + extra
    assert len(tail) % 2 == 0
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=operation, detail=detail)
    # The last port name is the last thing written; it carries the area.
    c.add_port(1, True, tail.decode("utf-16-le", "surrogatepass"))
    data, layout = c.build()
    assert data.endswith(tail)
    off = layout.event_offsets[0]
    w.patch(data, off + 48, "<I", layout.size - len(tail) - off)
    return data


def render_bytes(open_capture, data, index=0):
    return list(open_capture(data).read_events_batch([index], ["detail"], 0)[0]["detail"].items())


# -- dispatch ------------------------------------------------------------------

@pytest.mark.parametrize("operation", [2, 9, 10, 11, 13, 15, 16, 17, 18, 19, 20, 21, 0xFFFF])
def test_operations_without_handler_give_empty_object(reg, operation):
    detail = w.registry_path_detail(min(operation, 30), HKCU) + bytes(range(40))
    assert reg(operation, detail, rd.open_extra(1, 0x20019)) == []


# -- open / create key -----------------------------------------------------------

@pytest.mark.parametrize("desired,extra,expected", [
    (rd.MAXIMUM_ALLOWED, rd.open_extra(1, 0x20019),
     [("Desired Access", "Maximum Allowed"), ("Granted Access", "Read"),
      ("Disposition", "REG_CREATED_NEW_KEY")]),
    # Granted rights only answer a maximum-allowed request.
    (0x20019, rd.open_extra(1, 0x20019),
     [("Desired Access", "Read"), ("Disposition", "REG_CREATED_NEW_KEY")]),
    (0x20006, rd.open_extra(1, 0x20019),
     [("Desired Access", "Write"), ("Disposition", "REG_CREATED_NEW_KEY")]),
    (rd.MAXIMUM_ALLOWED, rd.open_extra(2, rd.MAXIMUM_ALLOWED),
     [("Desired Access", "Maximum Allowed"), ("Disposition", "REG_OPENED_EXISTING_KEY")]),
    (rd.MAXIMUM_ALLOWED, rd.open_extra(2, 0),
     [("Desired Access", "Maximum Allowed"), ("Granted Access", "None 0x0"),
      ("Disposition", "REG_OPENED_EXISTING_KEY")]),
    # Four to seven bytes hold the disposition alone.
    (0x20019, rd.open_extra(2), [("Desired Access", "Read"),
                                 ("Disposition", "REG_OPENED_EXISTING_KEY")]),
    (rd.MAXIMUM_ALLOWED, rd.open_extra(2) + b"\x19\x00\x02",
     [("Desired Access", "Maximum Allowed"), ("Disposition", "REG_OPENED_EXISTING_KEY")]),
    (0x20019, rd.open_extra(3), [("Desired Access", "Read")]),
    (0x20019, rd.open_extra(0x10001, 0x20019), [("Desired Access", "Read")]),
    (0x20019, b"\x02\x00\x00", [("Desired Access", "Read")]),
    (0xC0000000, None, [("Desired Access", "Read/Write")]),
])
@pytest.mark.parametrize("create", [False, True])
def test_open_create_key(reg, desired, extra, expected, create):
    op = OP["RegCreateKey"] if create else OP["RegOpenKey"]
    assert reg(op, rd.open_key(HKCU, desired, create), extra) == expected


@pytest.mark.parametrize("detail", [b"\x03", b"\x03\x00", b"\x03\x00\x00\x00\x19\x00"])
def test_open_key_short_detail_reads_zero_access(reg, detail):
    assert reg(OP["RegOpenKey"], detail, rd.open_extra(2)) == [
        ("Desired Access", "None 0x0"), ("Disposition", "REG_OPENED_EXISTING_KEY")]


# -- query / enumerate key ---------------------------------------------------------

@pytest.mark.parametrize("cls,extra,expected", [
    (10, None, []),
    (10, rd.key_info_extra(0, "Sub"), []),
    (0xFFFFFFFF, None, []),
    (8, None, [("Query", "Trust")]),
    (9, None, [("Query", "Layer")]),
    (2, None, [("Query", "Full"), ("Length", "300")]),
    (7, None, [("Query", "HandleTags"), ("Length", "300")]),
    (0, rd.key_info_extra(0, "Sub"), [("Query", "Basic"), ("Name", "Sub")]),
    (0, rd.key_info_extra(0, "Sub", name_length=0), [("Query", "Basic")]),
    (0, rd.key_info_extra(0, "Sub", name_length=7), [("Query", "Basic")]),
    (0, rd.key_info_extra(0, "Sub", name_length=0xFFFFFFFF), [("Query", "Basic")]),
    (0, rd.key_info_extra(0, "Sub", name_length=5), [("Query", "Basic"), ("Name", "Su")]),
    (1, rd.key_info_extra(1, "Node"), [("Query", "Node"), ("Name", "Node")]),
    (1, rd.key_info_extra(1, "Node", name_length=0xFFFFFFFE), [("Query", "Node")]),
    (1, rd.key_info_extra(0, "Node"), [("Query", "Node")]),
    (2, rd.key_info_extra(2, subkeys=4, values=9),
     [("Query", "Full"), ("SubKeys", 4), ("Values", 9)]),
    (2, rd.key_info_extra(2, subkeys=4, values=9)[:35],
     [("Query", "Full"), ("SubKeys", 4), ("Values", 0)]),
    (2, rd.key_info_extra(2, subkeys=4, values=9)[:28],
     [("Query", "Full"), ("SubKeys", 4), ("Values", 0)]),
    (2, rd.key_info_extra(2, subkeys=4, values=9)[:27], [("Query", "Full")]),
    (4, rd.key_info_extra(4, subkeys=2, values=3),
     [("Query", "Cached"), ("SubKeys", 2), ("Values", 3)]),
    (4, rd.key_info_extra(4, subkeys=2, values=3)[:23],
     [("Query", "Cached"), ("SubKeys", 2), ("Values", 0)]),
    (4, rd.key_info_extra(4, subkeys=2, values=3)[:19], [("Query", "Cached")]),
    (5, rd.key_info_extra(5, flags=1), [("Query", "Flags"), ("UserFlags", "0x1")]),
    (5, b"\x01\x00", [("Query", "Flags"), ("UserFlags", "0x0")]),
    (7, rd.key_info_extra(7, flags=0xAB00), [("Query", "HandleTags"), ("HandleTags", "0xab00")]),
    (3, rd.key_info_extra(3, "Name"), [("Query", "Name")]),
    (6, rd.key_info_extra(6), [("Query", "Virtualization")]),
])
def test_query_key(reg, cls, extra, expected):
    assert reg(OP["RegQueryKey"], rd.query_key(HKCU, 300, cls), extra) == expected


def test_query_key_class_missing_from_short_detail_is_basic(reg):
    detail = rd.query_key("", 300, 8)[:10]
    assert reg(OP["RegQueryKey"], detail, rd.key_info_extra(0, "Sub")) == [
        ("Query", "Basic"), ("Name", "Sub")]


@pytest.mark.parametrize("cls,extra,expected", [
    (0, None, [("Index", "7"), ("Length", "300")]),
    (0, rd.key_info_extra(0, "Sub"), [("Index", "7"), ("Name", "Sub")]),
    (1, rd.key_info_extra(1, "Node"), [("Index", "7"), ("Name", "Node")]),
    (3, rd.key_info_extra(3, "Named"), [("Index", "7"), ("Name", "Named")]),
    (3, rd.key_info_extra(3, "Named", name_length=0xFFFFFFFF), [("Index", "7")]),
    (0, rd.key_info_extra(0, "Sub", name_length=0), [("Index", "7")]),
    # Classes without a name show the requested length, with no class test.
    (2, rd.key_info_extra(2, subkeys=4, values=9), [("Index", "7"), ("Length", "300")]),
    (12, b"\x01", [("Index", "7"), ("Length", "300")]),
])
def test_enum_key(reg, cls, extra, expected):
    assert reg(OP["RegEnumKey"], rd.enum_key(HKCU, 300, 7, cls), extra) == expected


# -- query / enumerate value: partial records ------------------------------------

def _partial(rtype, data, dl=None, room=0):
    return rd.partial_value_extra(rtype, data + bytes(room), len(data) if dl is None else dl)


@pytest.mark.parametrize("extra,expected", [
    (None, [("Length", "256")]),
    (bytes(11), []),
    # Room left after a long text: not shown.
    (_partial(rd.REG_SZ, rd.sz("x" * 149), room=100),
     [("Type", "REG_SZ"), ("Length", "300"), ("Data", "")]),
    # Exact fit shows it whatever its size.
    (_partial(rd.REG_SZ, rd.sz("x" * 149)),
     [("Type", "REG_SZ"), ("Length", "300"), ("Data", "x" * 149)]),
    (_partial(rd.REG_SZ, rd.sz("y" * 95), room=8),
     [("Type", "REG_SZ"), ("Length", "192"), ("Data", "y" * 95)]),
    (_partial(rd.REG_BINARY, bytes(193), room=8),
     [("Type", "REG_BINARY"), ("Length", "193"), ("Data", "")]),
    # Truncated: a text needs all of it, binary data shows what is there.
    (_partial(rd.REG_SZ, rd.sz("abc"), dl=300), [("Type", "REG_SZ"), ("Length", "300")]),
    (_partial(rd.REG_BINARY, b"\x01\xab", dl=300),
     [("Type", "REG_BINARY"), ("Length", "300"), ("Data", "01ab")]),
    (_partial(rd.REG_BINARY, b"\x01\xab", dl=0xFFFFFFFF),
     [("Type", "REG_BINARY"), ("Length", "4294967295")]),
    (_partial(rd.REG_MULTI_SZ, rd.multi_sz(["m" * 60, "n" * 60, "o" * 60]), room=20),
     [("Type", "REG_MULTI_SZ"), ("Length", "368"),
      ("Data", ", ".join(c * 60 for c in "mno"))]),
    (_partial(rd.REG_DWORD, rd.dword(7), room=4),
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", 7)]),
    (_partial(rd.REG_SZ, b""), [("Type", "REG_SZ"), ("Length", "0")]),
    (_partial(40, b"\x01\x02"), [("Type", "<Unknown: 40>"), ("Length", "2"), ("Data", "")]),
])
def test_query_value_partial_record(reg, extra, expected):
    assert reg(OP["RegQueryValue"], rd.query_value(HKCU, 256, rd.VALUE_PARTIAL), extra) == expected


@pytest.mark.parametrize("cls,extra,expected", [
    (2, None, [("Index", "3"), ("Length", "256")]),
    (2, bytes(11), [("Index", "3")]),
    (2, _partial(rd.REG_SZ, rd.sz("abc")),
     [("Index", "3"), ("Type", "REG_SZ"), ("Length", "8"), ("Data", "abc")]),
    # Basic records carry no data: type only.
    (0, _partial(rd.REG_SZ, rd.sz("abc")), [("Index", "3"), ("Type", "REG_SZ")]),
    (3, _partial(rd.REG_DWORD, rd.dword(1)), [("Index", "3"), ("Type", "REG_DWORD")]),
])
def test_enum_value_partial_record(reg, cls, extra, expected):
    assert reg(OP["RegEnumValue"], rd.enum_value(HKCU, 256, 3, cls), extra) == expected


# -- query / enumerate value: full records ---------------------------------------

def _full(rtype, data, name="Val", **kw):
    return rd.full_value_extra(rtype, name, data, **kw)


PAD = b"\xff\xff"


@pytest.mark.parametrize("extra,expected", [
    (_full(rd.REG_SZ, rd.sz("hello")), [("Type", "REG_SZ"), ("Length", "12"), ("Data", "hello")]),
    (_full(rd.REG_SZ, rd.sz("hello"), tail=bytes(30)),
     [("Type", "REG_SZ"), ("Length", "12"), ("Data", "hello")]),
    (_full(rd.REG_SZ, rd.sz("a" * 64), tail=bytes(4)),
     [("Type", "REG_SZ"), ("Length", "130"), ("Data", "")]),
    (_full(rd.REG_SZ, rd.sz("a" * 63), tail=bytes(4)),
     [("Type", "REG_SZ"), ("Length", "128"), ("Data", "a" * 63)]),
    # Data ending the record is shown whatever its size.
    (_full(rd.REG_SZ, rd.sz("b" * 99), name="LongName"),
     [("Type", "REG_SZ"), ("Length", "200"), ("Data", "b" * 99)]),
    # Padded, unfinished expandable text is hidden; plain text or zero pad is not.
    (_full(rd.REG_EXPAND_SZ, rd.sz("%a%", terminate=False) + b"zz", tail=PAD),
     [("Type", "REG_EXPAND_SZ"), ("Length", "8"), ("Data", "")]),
    (_full(rd.REG_EXPAND_SZ, rd.sz("%a%"), tail=b"\0\0"),
     [("Type", "REG_EXPAND_SZ"), ("Length", "8"), ("Data", "%a%")]),
    (_full(rd.REG_EXPAND_SZ, rd.sz("%a%"), tail=PAD + b"\0\0"),
     [("Type", "REG_EXPAND_SZ"), ("Length", "8"), ("Data", "%a%")]),
    (_full(rd.REG_SZ, rd.sz("%a%"), tail=PAD),
     [("Type", "REG_SZ"), ("Length", "8"), ("Data", "%a%")]),
    # No data, or data starting at or past the end of the record.
    (_full(rd.REG_SZ, b""), [("Type", "REG_SZ"), ("Length", "0"), ("Data", "")]),
    (_full(rd.REG_DWORD, rd.dword(5), data_offset=30)[:30],
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", "")]),
    (_full(rd.REG_DWORD, rd.dword(5), data_offset=0xFFFFFFFF)[:40],
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", "")]),
    (_full(rd.REG_DWORD, rd.dword(5), data_length=0xFFFFFFFF, tail=bytes(8)),
     [("Type", "REG_DWORD"), ("Length", "4294967295"), ("Data", "")]),
    (_full(rd.REG_QWORD, rd.qword(1 << 40)),
     [("Type", "REG_QWORD"), ("Length", "8"), ("Data", "")]),
    (_full(rd.REG_DWORD, rd.dword(0x12345678)),
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", 0x12345678)]),
    (bytes(19), []),
])
def test_query_value_full_record(reg, extra, expected):
    assert reg(OP["RegQueryValue"], rd.query_value(HKCU, 512, rd.VALUE_FULL), extra) == expected


def test_full_record_data_is_capped_at_record_size_minus_24(reg):
    # An unnamed value's data at 20 ending the 28-byte record: 4 bytes shown.
    extra = _full(rd.REG_BINARY, bytes(range(1, 9)), name="")
    assert reg(OP["RegQueryValue"], rd.query_value(HKCU, 512, rd.VALUE_FULL), extra) == [
        ("Type", "REG_BINARY"), ("Length", "8"), ("Data", "01020304")]


@pytest.mark.parametrize("path,ascii,exact,shown", [
    (HKCU, False, False, True),
    (HKU_DEFAULT, False, False, False),
    ("\\REGISTRY\\USER\\.dEfAuLt", True, False, False),
    # Data ending the record lowers the threshold to 80 bytes anywhere.
    (HKCU, False, True, False),
])
def test_enum_expandable_text_threshold(reg, path, ascii, exact, shown):
    text = "%SystemRoot%\\" + "p" * 36  # 49 units + terminator = 100 bytes
    extra = _full(rd.REG_EXPAND_SZ, rd.sz(text), name="Wallpaper",
                  tail=b"" if exact else bytes(8))
    detail = rd.enum_value(path, 512, 0, rd.VALUE_FULL, ascii=ascii)
    assert reg(OP["RegEnumValue"], detail, extra) == [
        ("Index", "0"), ("Name", "Wallpaper"), ("Type", "REG_EXPAND_SZ"), ("Length", "100"),
        ("Data", text if shown else "")]


@pytest.mark.parametrize("data_len,tail,shown", [
    (80, bytes(8), True),
    (82, bytes(8), False),
    (8, PAD, False),
    (8, b"\0\0", True),
])
def test_enum_expandable_text_under_default_key(reg, data_len, tail, shown):
    text = "e" * (data_len // 2 - 1)
    extra = _full(rd.REG_EXPAND_SZ, rd.sz(text), name="V", tail=tail)
    d = dict(reg(OP["RegEnumValue"], rd.enum_value(HKU_DEFAULT, 512, 0, rd.VALUE_FULL), extra))
    assert d["Data"] == (text if shown else "")


@pytest.mark.parametrize("op,entry_units,expected", [
    (OP["RegEnumValue"], 48, "a, " + "x" * 48 + ", b"),
    (OP["RegEnumValue"], 49, "a, , b"),
    (OP["RegQueryValue"], 49, "a, " + "x" * 49 + ", b"),
])
def test_full_record_multi_string_entry_limit(reg, op, entry_units, expected):
    extra = _full(rd.REG_MULTI_SZ, rd.multi_sz(["a", "x" * entry_units, "b"]), name="M",
                  tail=bytes(80))
    detail = (rd.enum_value if op == OP["RegEnumValue"] else rd.query_value)(
        HKCU, 512, info_class=rd.VALUE_FULL)
    assert dict(reg(op, detail, extra))["Data"] == expected


def test_partial_record_multi_string_has_no_entry_limit(reg):
    extra = _partial(rd.REG_MULTI_SZ, rd.multi_sz(["a", "x" * 49, "b"]))
    detail = rd.enum_value(HKCU, 512, 0, rd.VALUE_PARTIAL)
    assert dict(reg(OP["RegEnumValue"], detail, extra))["Data"] == "a, " + "x" * 49 + ", b"


def test_enum_full_record_member_order(reg):
    extra = _full(rd.REG_DWORD, rd.dword(9), name="Count")
    assert reg(OP["RegEnumValue"], rd.enum_value(HKCU, 512, 12, rd.VALUE_FULL), extra) == [
        ("Index", "12"), ("Name", "Count"), ("Type", "REG_DWORD"), ("Length", "4"), ("Data", 9)]


# Budget for the name of an enumerated REG_SZ value of 10 data bytes at
# index 0: 200 - (6 + 1 + 2 + 41 + 4) = 146 bytes.
@pytest.mark.parametrize("rtype,data,name_len,kept", [
    (rd.REG_SZ, rd.sz("abcd"), 146, True),
    (rd.REG_SZ, rd.sz("abcd"), 147, False),
    # Binary data counts three text bytes per data byte: 200 - (10+1+1+41+9).
    (rd.REG_BINARY, b"\x01\x02\x03", 138, True),
    (rd.REG_BINARY, b"\x01\x02\x03", 139, False),
    # Multi-strings keep names up to 80 bytes.
    (rd.REG_MULTI_SZ, rd.multi_sz(["v"]), 80, True),
    (rd.REG_MULTI_SZ, rd.multi_sz(["v"]), 81, False),
])
def test_enum_value_name_budget(reg, rtype, data, name_len, kept):
    name = "n" * name_len
    extra = _full(rtype, data, name=name)
    d = dict(reg(OP["RegEnumValue"], rd.enum_value(HKCU, 512, 0, rd.VALUE_FULL), extra))
    assert d["Name"] == (name if kept else "")


@pytest.mark.parametrize("name_length", [0, 400, 0xFFFFFFFF])
def test_enum_value_name_missing_is_empty(reg, name_length):
    extra = _full(rd.REG_DWORD, rd.dword(1), name="Abc", name_length=name_length)
    assert reg(OP["RegEnumValue"], rd.enum_value(HKCU, 512, 0, rd.VALUE_FULL), extra) == [
        ("Index", "0"), ("Name", ""), ("Type", "REG_DWORD"), ("Length", "4"), ("Data", 1)]


def test_full_record_data_may_run_past_the_extra_data(reg):
    # The record says 30 bytes of data at 50; the extra area is 60 bytes and
    # the rest lies in the capture right after it.
    data = bytes(range(1, 31))
    record = _full(rd.REG_BINARY, data, name="", data_offset=50)
    assert len(record) == 80
    got = reg(OP["RegQueryValue"], rd.query_value(HKCU, 512, rd.VALUE_FULL), record,
              extra_length=60)
    assert got == [("Type", "REG_BINARY"), ("Length", "30"), ("Data", data.hex())]


@pytest.mark.parametrize("rtype,data_length", [
    (rd.REG_BINARY, 30),
    # A multi-string is always shown when enumerated; the record's E - 24
    # cap and the end of the capture bound it.
    (rd.REG_MULTI_SZ, 0x7FFFFFFF),
    (rd.REG_MULTI_SZ, 0xFFFFFFFF),
])
def test_full_record_data_stops_at_the_end_of_the_capture(open_capture, rtype, data_length):
    # The extra area ends the file: of the data at 50 only 10 bytes exist.
    record = _full(rtype, bytes(range(0x41, 0x4B)), name="", data_offset=50,
                   data_length=data_length)
    detail = rd.enum_value(HKCU, 512, 0, rd.VALUE_FULL)
    got = dict(render_bytes(open_capture, tail_extra_capture(OP["RegEnumValue"], detail, record)))
    tail = bytes(range(0x41, 0x4B))
    assert got["Data"] == (tail.hex() if rtype == rd.REG_BINARY else tail.decode("utf-16-le"))


@pytest.mark.parametrize("data_length,expected", [
    (1000, "A"),
    # Without the cap, a length of 2^31 or more is not a size: nothing shown.
    (0x80000000, None),
])
def test_short_full_record_has_no_cap_but_the_capture_end(open_capture, data_length, expected):
    # 22-byte record (no E - 24 cap): a multi-string whose stated length runs
    # far past the record shows what is left in the file.
    record = _full(rd.REG_MULTI_SZ, b"A\0", name="", data_offset=20, data_length=data_length)
    assert len(record) == 22
    detail = rd.enum_value(HKCU, 512, 0, rd.VALUE_FULL)
    got = dict(render_bytes(open_capture, tail_extra_capture(OP["RegEnumValue"], detail, record)))
    assert got["Length"] == str(data_length)
    assert got.get("Data") == expected


def test_value_data_stays_inside_its_event_record(open_capture):
    # A 22-byte record whose multi-string claims 2 GiB, followed by 3 MiB of
    # one-character entries in the next event: the data shown ends with the
    # registry event's own record.
    record = _full(rd.REG_MULTI_SZ, b"A\0", name="", data_offset=20, data_length=0x7FFFFFFF)
    c = w.Capture()
    c.add_event(event_class=w.EC_REGISTRY, operation=OP["RegEnumValue"],
                detail=rd.enum_value(HKCU, 512, 0, rd.VALUE_FULL), extra=record)
    c.add_event(event_class=w.EC_PROCESS, operation=3, detail=b"B\0\0\0" * (3 << 18))
    assert dict(render_bytes(open_capture, c.build()[0]))["Data"] == "A"


# -- value data by type ------------------------------------------------------------

@pytest.mark.parametrize("rtype,data,expected", [
    (rd.REG_NONE, b"\x01\x02", None),
    (rd.REG_SZ, rd.sz("héllo"), "héllo"),
    (rd.REG_SZ, rd.sz("ab") + rd.sz("cd"), "ab"),
    (rd.REG_SZ, rd.sz("abc", terminate=False) + b"d", "abc"),
    (rd.REG_EXPAND_SZ, rd.sz("%PATH%"), "%PATH%"),
    (rd.REG_BINARY, b"\x01\xab\xff", "01abff"),
    (rd.REG_DWORD, rd.dword(0xFFFFFFFF), 0xFFFFFFFF),
    (rd.REG_DWORD, b"\x01\x00", None),
    (rd.REG_DWORD, rd.dword(3) + b"\x09", 3),
    (rd.REG_DWORD_BIG_ENDIAN, rd.dword(1), None),
    (rd.REG_LINK, rd.sz("\\REGISTRY\\X"), None),
    (rd.REG_MULTI_SZ, rd.multi_sz(["one", "two"]), "one, two"),
    (rd.REG_MULTI_SZ, rd.multi_sz(["a", "", "b"]), "a, , b"),
    (rd.REG_MULTI_SZ, rd.sz("a") + rd.sz("b", terminate=False), "a, b"),
    (rd.REG_MULTI_SZ, b"\0\0" + rd.multi_sz(["a"]), "a"),
    (rd.REG_MULTI_SZ, rd.multi_sz(["a", "", "", ""]), "a"),
    (rd.REG_MULTI_SZ, b"\0\0\0\0", ""),
    (rd.REG_RESOURCE_LIST, bytes(8), None),
    (rd.REG_FULL_RESOURCE_DESCRIPTOR, bytes(8), None),
    (rd.REG_RESOURCE_REQUIREMENTS_LIST, bytes(8), None),
    (rd.REG_QWORD, rd.qword(5), ""),
    (rd.REG_QWORD, rd.dword(5), None),
    (12, b"\x01", ""),
    (0xFFFFFFFF, bytes(300), ""),
])
def test_value_data_by_type(reg, rtype, data, expected):
    got = dict(reg(OP["RegQueryValue"], rd.query_value(HKCU, 512, rd.VALUE_PARTIAL),
                   _partial(rtype, data)))
    assert got.get("Data") == expected


# -- set value ------------------------------------------------------------------

@pytest.mark.parametrize("detail,extra,expected", [
    (rd.set_value(HKCU, 13, 4, 4, rd.dword(1)), rd.dword(1),
     [("Type", "<Unknown: 13>"), ("Length", "4")]),
    # Without extra detail the data follows the key path.
    (rd.set_value(HKCU, rd.REG_DWORD, 4, 4, rd.dword(77)), None,
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", 77)]),
    (rd.set_value("HKCU\\A", rd.REG_SZ, 6, 6, rd.sz("hi"), ascii=True), None,
     [("Type", "REG_SZ"), ("Length", "6"), ("Data", "hi")]),
    (rd.set_value(HKCU, rd.REG_DWORD, 4, 0, rd.dword(77)), None,
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", "")]),
    (rd.set_value(HKCU, rd.REG_DWORD, 4, 4), None,
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", "")]),
    (rd.set_value(HKCU, rd.REG_SZ, 0, 6, rd.sz("hi")), None, [("Type", "REG_SZ"), ("Length", "0")]),
    # With extra detail the data comes from it, never from after the path.
    (rd.set_value(HKCU, rd.REG_DWORD, 4, 4, rd.dword(77)), rd.dword(5),
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", 5)]),
    (rd.set_value(HKCU, rd.REG_DWORD, 4, 0, rd.dword(77)), rd.dword(5),
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", "")]),
    # The smaller of the two lengths is read.
    (rd.set_value(HKCU, rd.REG_BINARY, 2, 4), b"\x01\x02\x03\x04",
     [("Type", "REG_BINARY"), ("Length", "2"), ("Data", "0102")]),
    (rd.set_value(HKCU, rd.REG_BINARY, 0xFFFFFFFF, 0xFFFF), b"\x01\x02",
     [("Type", "REG_BINARY"), ("Length", "4294967295"), ("Data", "0102")]),
    # A text cut short shows no data at all.
    (rd.set_value(HKCU, rd.REG_SZ, 12, 12), rd.sz("ab"), [("Type", "REG_SZ"), ("Length", "12")]),
    (rd.set_value(HKCU, rd.REG_SZ, 12, 12, rd.sz("ab")), None,
     [("Type", "REG_SZ"), ("Length", "12")]),
    (rd.set_value(HKCU, rd.REG_MULTI_SZ, 12, 12), rd.multi_sz(["x", "yz"]),
     [("Type", "REG_MULTI_SZ"), ("Length", "12"), ("Data", "x, yz")]),
])
def test_set_value(reg, detail, extra, expected):
    assert reg(OP["RegSetValue"], detail, extra) == expected


def test_set_value_path_longer_than_detail(reg):
    # The key path claims more characters than the area holds: no data follows.
    detail = bytearray(rd.set_value("AB", rd.REG_DWORD, 4, 4, rd.dword(9), ascii=True))
    struct.pack_into("<H", detail, 0, 0x8000 | 200)
    assert reg(OP["RegSetValue"], bytes(detail)) == [
        ("Type", "REG_DWORD"), ("Length", "4"), ("Data", "")]


# -- set information key -------------------------------------------------------------

T = w.filetime(2024, 1, 16, 8, 30, 5)


@pytest.mark.parametrize("detail,extra,expected", [
    (rd.set_info_key(HKCU, 1, 4), rd.set_info_extra(1, 1),
     [("KeySetInformationClass", "KeyWow64FlagsInformation"), ("Length", 4),
      ("Wow64Flags", 1)]),
    (rd.set_info_key(HKCU, 3, 4), rd.set_info_extra(1, 1),
     [("KeySetInformationClass", "<Unknown>"), ("Length", 4)]),
    (rd.set_info_key(HKCU, 0, 8), rd.set_info_extra(0, T),
     [("KeySetInformationClass", "KeyWriteTimeInformation"), ("Length", 8),
      ("LastWriteTime", T)]),
    (rd.set_info_key(HKCU, 0, 8), rd.set_info_extra(1, 7),
     [("KeySetInformationClass", "KeyWriteTimeInformation"), ("Length", 8),
      ("LastWriteTime", 0)]),
    (rd.set_info_key(HKCU, 5, 4), rd.set_info_extra(5, 0x300),
     [("KeySetInformationClass", "KeySetHandleTagsInformation"), ("Length", 4),
      ("HandleTags", 0x300)]),
    (rd.set_info_key(HKCU, 1, 0), rd.set_info_extra(1, 1),
     [("KeySetInformationClass", "KeyWow64FlagsInformation"), ("Length", 0)]),
    # Without extra detail the information follows the key path.
    (rd.set_info_key(HKCU, 5, 4, rd.dword(0x42)), None,
     [("KeySetInformationClass", "KeySetHandleTagsInformation"), ("Length", 4),
      ("HandleTags", 0x42)]),
    (rd.set_info_key(HKCU, 1, 4, b"\x05\x00"), None,
     [("KeySetInformationClass", "KeyWow64FlagsInformation"), ("Length", 4),
      ("Wow64Flags", 0)]),
    (rd.set_info_key(HKCU, 1, 4), None,
     [("KeySetInformationClass", "KeyWow64FlagsInformation"), ("Length", 4)]),
])
def test_set_info_key(reg, detail, extra, expected):
    assert reg(OP["RegSetInfoKey"], detail, extra) == expected


# -- load / rename key ----------------------------------------------------------------

@pytest.mark.parametrize("op,detail,expected", [
    (OP["RegRenameKey"], rd.rename_key(HKCU, "NewKey"), [("New Name", "NewKey")]),
    (OP["RegRenameKey"], rd.rename_key("HKCU\\Old", "Nouvelle clé", ascii=True),
     [("New Name", "Nouvelle clé")]),
    (OP["RegRenameKey"], rd.rename_key(HKCU, ""), []),
    (OP["RegRenameKey"], rd.rename_key(HKCU, "NewKey")[:-1], []),
    (OP["RegRenameKey"], rd.rename_key(HKCU, "ab\0cd"), [("New Name", "ab")]),
    (OP["RegLoadKey"], rd.load_key(HKCU, "C:\\hive.dat", hive_ascii=True),
     [("Hive Path", "C:\\hive.dat")]),
    # Single-byte names are kept byte for byte, zero bytes included.
    (OP["RegLoadKey"], rd.load_key(HKCU, b"a\0b", hive_ascii=True), [("Hive Path", "a\0b")]),
    (OP["RegLoadKey"], rd.load_key("", "C:\\h"), [("Hive Path", "C:\\h")]),
    (OP["RegLoadKey"], b"\x00\x00\x02", []),
])
def test_load_and_rename_key(reg, op, detail, expected):
    assert reg(op, detail) == expected


def test_load_key_second_string_after_overlong_path(reg):
    detail = bytearray(rd.load_key("K", "h", ascii=True, hive_ascii=True))
    struct.pack_into("<H", detail, 0, 0x8000 | 0x7FFF)
    assert reg(OP["RegLoadKey"], bytes(detail)) == []


# -- damaged records ------------------------------------------------------------------

@pytest.mark.parametrize("op,detail,extra,expected", [
    (OP["RegQueryValue"], rd.query_value(HKCU, 0xFFFFFFFF, rd.VALUE_FULL),
     struct.pack("<5I", 0, 7, 0xFFFFFFF0, 0xFFFFFFFF, 0xFFFFFFFF) + PAD,
     [("Type", "REG_MULTI_SZ"), ("Length", "4294967295"), ("Data", "")]),
    # Capped at E - 24 = 4 bytes: the two zero units after the header.
    (OP["RegEnumValue"], rd.enum_value(HKCU, 0xFFFFFFFF, 0xFFFFFFFF, rd.VALUE_FULL),
     struct.pack("<5I", 0, 7, 24, 0xFFFFFFFF, 0x80000000) + bytes(8),
     [("Index", "4294967295"), ("Name", ""), ("Type", "REG_MULTI_SZ"),
      ("Length", "4294967295"), ("Data", "")]),
    (OP["RegEnumValue"], rd.enum_value(HKCU, 1, 2, rd.VALUE_FULL),
     struct.pack("<5I", 0, 3, 21, 0x80000000, 0xFFFFFFFE) + bytes(8),
     [("Index", "2"), ("Name", ""), ("Type", "REG_BINARY"), ("Length", "2147483648"),
      ("Data", "")]),
    (OP["RegQueryValue"], rd.query_value(HKCU, 1, rd.VALUE_PARTIAL),
     struct.pack("<3I", 0, 7, 0xFFFFFFFF) + b"a\0",
     [("Type", "REG_MULTI_SZ"), ("Length", "4294967295")]),
    (OP["RegSetValue"], rd.set_value(HKCU, rd.REG_MULTI_SZ, 0xFFFFFFFF, 0xFFFF), b"a\0",
     [("Type", "REG_MULTI_SZ"), ("Length", "4294967295")]),
    (OP["RegQueryKey"], rd.query_key(HKCU, 1, 1), struct.pack("<6I", 0, 0, 0, 0, 0, 0x80000000),
     [("Query", "Node")]),
])
def test_huge_lengths_fail_their_bounds(reg, op, detail, extra, expected):
    assert reg(op, detail, extra) == expected


def _damaged_capture(rng):
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    events = list(rd.sample_events())
    for op in (OP["RegQueryValue"], OP["RegEnumValue"]):
        for cls in (0, 1, 2):
            events.append((op, (rd.query_value if op == 5 else rd.enum_value)(
                HKU_DEFAULT, 64, info_class=cls),
                _full(rd.REG_MULTI_SZ, rd.multi_sz(["a", "bb"]), tail=PAD)))
    for op, detail, extra in events:
        for _ in range(6):
            d, x = bytearray(detail), bytearray(extra or b"")
            for _ in range(rng.randint(1, 6)):
                buf = x if x and rng.random() < 0.6 else d
                if buf:
                    i = rng.randrange(len(buf))
                    buf[i] ^= 1 << rng.randrange(8)
            c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=op,
                        detail=bytes(d), extra=bytes(x) if extra is not None else None)
        for cut in range(0, len(detail) + 1, max(1, len(detail) // 7)):
            c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=op,
                        detail=detail[:cut], extra=extra)
        if extra:
            for cut in range(0, len(extra) + 1, max(1, len(extra) // 7)):
                # The stated length keeps the full record: the reader must
                # honour the shorter area that the capture actually holds.
                c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=op,
                            detail=detail, extra=extra[:cut])
                c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=op,
                            detail=detail, extra=extra, extra_length=cut)
        # A detail size that overstates the area by a little and by a lot.
        c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=op, detail=detail,
                    extra=extra, details_size=len(detail) + 3)
        c.add_event(process_index=1, event_class=w.EC_REGISTRY, operation=op, detail=detail,
                    extra=extra, details_size=0xFFFFFFFF)
    return c


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_damaged_registry_events_decode_to_objects(open_capture, seed):
    c = _damaged_capture(random.Random(seed))
    data, _ = c.build()
    r = open_capture(data)
    rows = r.read_events_batch(list(range(r.event_count)), ["operation", "path", "detail"], 0)
    assert len(rows) == len(c.events)
    for row in rows:
        assert isinstance(row["detail"], dict)
        for value in row["detail"].values():
            assert isinstance(value, (str, int))


def test_sample_events_decode(open_capture):
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    rd.add_sample_events(c, 1, T)
    r = open_capture(c)
    rows = r.read_events_batch(list(range(r.event_count)), ["operation", "detail"], 0)
    by_op = {}
    for row in rows:
        by_op.setdefault(row["operation"], []).append(row["detail"])
    handled = {"RegOpenKey", "RegCreateKey", "RegQueryKey", "RegEnumKey", "RegQueryValue",
               "RegEnumValue", "RegSetValue", "RegSetInfoKey", "RegLoadKey", "RegRenameKey"}
    assert handled <= set(by_op)
    for op in handled:
        assert all(by_op[op]), op
    assert by_op["RegCloseKey"] == [{}]
