"""Path and category of events of every class."""

import struct

import pytest

import pml_writer as w

REG, FS, PROC, NET = w.EC_REGISTRY, w.EC_FILE_SYSTEM, w.EC_PROCESS, w.EC_NETWORK


def render(render_one, cls, op, detail, extra=None, is_64bit=True, columns=("path", "category")):
    return render_one(cls, op, detail, extra=extra, is_64bit=is_64bit, columns=columns)


def short_id(value):
    return "%d bytes" % len(value) if isinstance(value, (bytes, bytearray)) else None


@pytest.mark.parametrize("cls, op, detail, is_64bit, path", [
    # Registry: the characters follow the operation's skip bytes.
    (REG, 9, w.registry_path_detail(9, b"HKLM\\Soft\0", ascii=True), True, "HKLM\\Soft"),
    (REG, 0, w.registry_path_detail(0, "HKCU\\Software\\A"), True, "HKCU\\Software\\A"),
    (REG, 5, w.registry_path_detail(5, "HKLM\\X"), True, "HKLM\\X"),
    (REG, 25, w.registry_path_detail(25, "HKLM\\Y"), True, "HKLM\\Y"),
    (REG, 0, b"\x05", True, ""),
    (REG, 0, w.registry_path_detail(0, "")[:2], True, ""),
    # File system: info word at 5 * P + 24, characters at 5 * P + 28.
    (FS, 20, w.filesystem_path_detail("C:\\a.txt"), True, "C:\\a.txt"),
    (FS, 20, w.filesystem_path_detail("C:\\a.txt", pvoid_size=4), False, "C:\\a.txt"),
    (FS, 20, w.filesystem_path_detail("C:\\a.txt")[:68], True, ""),
    (FS, 20, w.filesystem_path_detail("C:\\a.txt")[:67], True, ""),
    (FS, 32, w.filesystem_path_detail("C:\\Windows", 1, after=w.directory_pattern("*.dll")),
     True, "C:\\Windows\\*.dll"),
    (FS, 32, w.filesystem_path_detail("C:\\", 1, after=w.directory_pattern("*.dll")),
     True, "C:\\*.dll"),
    (FS, 32, w.filesystem_path_detail("C:\\Windows", 2, after=w.directory_pattern("*.dll")),
     True, "C:\\Windows"),
    (FS, 32, w.filesystem_path_detail("C:\\Windows", 1, after=w.directory_pattern("*.dll")[:4]),
     True, "C:\\Windows"),
    # Process create: characters at 52 + byte 44 + byte 45.
    (PROC, 1, w.process_create_detail(1, "C:\\p.exe", "p -x", unk1=12, unk2=28), True,
     "C:\\p.exe"),
    (PROC, 0, w.process_create_detail(1, "C:\\q.exe"), True, "C:\\q.exe"),
    (PROC, 5, w.load_image_detail(0x10000, 0x1000, "C:\\l.dll", pvoid_size=4), False,
     "C:\\l.dll"),
    (PROC, 5, w.load_image_detail(0x10000, 0x1000, "C:\\l.dll"), True, "C:\\l.dll"),
    (PROC, 3, w.thread_create_detail(5), True, ""),
    (w.EC_PROFILING, 0, w.profiling_detail(1, 2, 3, 4), True, ""),
    (0, 0, b"\x01" * 80, True, ""),
], ids=short_id)
def test_paths(render_one, cls, op, detail, is_64bit, path):
    assert render(render_one, cls, op, detail, is_64bit=is_64bit)["path"] == path


@pytest.mark.parametrize("char", ["\u00e9", "\u20ac", "\U0001F600", "\x7f", "\0"])
@pytest.mark.parametrize("at", [0, 7, 8, 11, 16, 23])
def test_path_characters_wherever_they_fall(render_one, char, at):
    # A zero unit ends the text.
    path = "C:\\" + "d" * at + char + "\\file.txt"
    got = render(render_one, FS, 20, w.filesystem_path_detail(path))["path"]
    assert got == path.split("\0")[0]


def test_network_endpoints(render_one):
    detail = w.network_detail("10.0.0.1", 80, "::1", 5000, tcp=True)
    assert render(render_one, NET, 2, detail)["path"] == (
        "10.0.0.1:80 -> 0000:0000:0000:0000:0000:0000:0000:0001:5000")
    assert render(render_one, NET, 2, detail[:43])["path"] == ""
    v6 = w.network_detail("fe80::202:b3ff:fe1e:8329", 1, "192.0.2.10", 22, tcp=False)
    assert render(render_one, NET, 2, v6)["path"] == (
        "fe80:0000:0000:0000:0202:b3ff:fe1e:8329:1 -> 192.0.2.10:22")


@pytest.mark.parametrize("tcp, hosts, ports, path", [
    (True, {}, {(22, True): "ssh"}, "192.0.2.10:5000 -> 198.51.100.7:ssh"),
    (False, {}, {(22, True): "ssh"}, "192.0.2.10:5000 -> 198.51.100.7:22"),
    (True, {"192.0.2.10": "host-a", "198.51.100.7": "host-b"}, {(22, True): "ssh"},
     "host-a:5000 -> host-b:ssh"),
    (True, {"192.0.2.10": ""}, {(22, True): ""}, "192.0.2.10:5000 -> 198.51.100.7:"),
])
def test_network_names(open_capture, tcp, hosts, ports, path):
    c = w.Capture()
    for addr, name in hosts.items():
        c.add_hostname(w.ip_bytes(addr)[0], name)
    for (port, is_tcp), name in ports.items():
        c.add_port(port, is_tcp, name)
    c.add_event(event_class=NET, operation=2,
                detail=w.network_detail("192.0.2.10", 5000, "198.51.100.7", 22, tcp=tcp))
    r = open_capture(c)
    assert r.read_events_batch([0], ["path"], 0)[0]["path"] == path
    # The filter sees the endpoints as shown.
    assert r.filter_events(["path", "is", path], 0) == [0]
    assert r.filter_events(["path", "ends_with", path[-6:]], 0) == [0]


def test_host_and_port_tables_damage_leaves_the_capture_readable(open_capture):
    c = w.Capture()
    c.add_hostname(w.ip_bytes("10.0.0.1")[0], "one")
    c.add_hostname(w.ip_bytes("10.0.0.2")[0], "two")
    c.add_port(80, True, "http")
    c.add_event(event_class=NET, operation=2,
                detail=w.network_detail("10.0.0.1", 80, "10.0.0.2", 80))
    data, layout = c.build()
    ok = open_capture(bytes(data))
    assert ok.read_events_batch([0], ["path"], 0)[0]["path"] == "one:http -> two:http"
    # A port count of 1,000,001 drops the ports but keeps the host names.
    bad_ports = bytearray(data)
    struct.pack_into("<I", bad_ports, layout.ports_table, 1_000_001)
    r = open_capture(bad_ports)
    assert r.read_events_batch([0], ["path"], 0)[0]["path"] == "one:80 -> two:80"
    # A host count of 1,000,001 drops both tables.
    bad_hosts = bytearray(data)
    struct.pack_into("<I", bad_hosts, layout.hosts_table, 1_000_001)
    r = open_capture(bad_hosts)
    assert r.read_events_batch([0], ["path"], 0)[0]["path"] == "10.0.0.1:80 -> 10.0.0.2:80"
    # The second name running past the end of the file ends the host table.
    cut = bytearray(data[:layout.ports_table - 2])
    r = open_capture(cut)
    assert r.read_events_batch([0], ["path"], 0)[0]["path"] == "one:80 -> 10.0.0.2:80"
    # A table offset at or beyond the end of the file is no table at all.
    for offset in (layout.size, layout.size + 100):
        moved = bytearray(data)
        struct.pack_into("<Q", moved, 928, offset)
        r = open_capture(moved)
        assert r.read_events_batch([0], ["path"], 0)[0]["path"] == "10.0.0.1:80 -> 10.0.0.2:80"


CREATE = 20


def fs_params(disposition, pvoid_size=8):
    """Parameter bytes from offset 1 that put a create disposition in the
    high byte of the options word (offset 27, or 23 in a 32-bit capture)."""
    params = bytearray(5 * pvoid_size + 23)
    params[(27 if pvoid_size == 8 else 23) - 1] = disposition
    return bytes(params)


@pytest.mark.parametrize("cls, op, detail, extra, is_64bit, category", [
    (REG, 1, w.registry_path_detail(1, "HKLM\\A"), struct.pack("<II", 0, 1), True, "Write"),
    (REG, 1, w.registry_path_detail(1, "HKLM\\A"), struct.pack("<II", 0, 2), True, "Read"),
    (REG, 0, w.registry_path_detail(0, "HKLM\\A"), struct.pack("<I", 1), True, "Read"),
    (REG, 16, w.registry_path_detail(16, "HKLM\\A"), None, True, "Write Metadata"),
    (FS, CREATE, w.filesystem_path_detail("C:\\a", params=fs_params(1)), None, True, ""),
    (FS, CREATE, w.filesystem_path_detail("C:\\a", params=fs_params(2)), None, True, "Write"),
    (FS, CREATE, w.filesystem_path_detail("C:\\a", pvoid_size=4, params=fs_params(5, 4)),
     None, False, "Write"),
    (FS, CREATE, w.filesystem_path_detail("C:\\a", params=fs_params(6)), None, True, ""),
    (FS, CREATE, w.filesystem_path_detail("C:\\a"), struct.pack("<I", 2), True, "Write"),
    (FS, CREATE, w.filesystem_path_detail("C:\\a"), struct.pack("<I", 1), True, ""),
    (FS, 26, w.filesystem_path_detail("C:\\a", 13, after=b"\x01"), None, True, "Write"),
    (FS, 26, w.filesystem_path_detail("C:\\a", 13, after=b"\x00"), None, True, "Write Metadata"),
    (FS, 26, w.filesystem_path_detail("C:\\a", 64, after=struct.pack("<I", 1)), None, True,
     "Write"),
    (FS, 26, w.filesystem_path_detail("C:\\a", 64, after=struct.pack("<I", 2)), None, True,
     "Write Metadata"),
    (FS, 26, w.filesystem_path_detail("C:\\a", 10), None, True, "Write"),
    (FS, 26, w.filesystem_path_detail("C:\\a", 11), None, True, "Write"),
    (FS, 26, w.filesystem_path_detail("C:\\a", 65), None, True, "Write"),
    (FS, 26, w.filesystem_path_detail("C:\\a", 66), None, True, "Write"),
    (FS, 26, w.filesystem_path_detail("C:\\a", 4), None, True, "Write Metadata"),
    (FS, 26, w.filesystem_path_detail("C:\\a", 99), None, True, "Write Metadata"),
    (FS, 32, w.filesystem_path_detail("C:\\a", 1), None, True, "Read Metadata"),
    (FS, 32, w.filesystem_path_detail("C:\\a", 2), None, True, "Read Metadata"),
    (FS, 32, w.filesystem_path_detail("C:\\a", 3), None, True, ""),
    (FS, 25, w.filesystem_path_detail("C:\\a", 10), None, True, "Read Metadata"),
    (FS, 23, w.filesystem_path_detail("C:\\a"), None, True, "Read"),
    (FS, 33, struct.pack("<24xI12x", 0x000900A8), None, False, "Read"),
    (FS, 33, struct.pack("<24xI11x", 0x000900A8), None, False, ""),
    (FS, 33, struct.pack("<32xI4x", 0x0009C040), None, True, "Write Metadata"),
    (PROC, 1, w.process_create_detail(1), None, True, ""),
], ids=short_id)
def test_categories(render_one, cls, op, detail, extra, is_64bit, category):
    row = render(render_one, cls, op, detail, extra=extra, is_64bit=is_64bit,
                 columns=("category", "path"))
    assert row["category"] == category


def test_filter_category_is_the_shown_one(open_capture):
    c = w.Capture()
    c.add_event(event_class=FS, operation=CREATE,
                detail=w.filesystem_path_detail("C:\\a", params=fs_params(2)))
    c.add_event(event_class=REG, operation=4, detail=w.registry_path_detail(4, "HKLM\\A"))
    r = open_capture(c)
    assert [row["category"] for row in r.read_events_batch([0, 1], ["category"], 0)] == [
        "Write", "Write"]
    assert r.filter_events(["category", "regex", "^Write$"], 0) == [0, 1]
