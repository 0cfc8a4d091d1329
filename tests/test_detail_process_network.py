"""Detail members of process, thread, image, network and profiling events,
and the exact JSON text form they travel in."""

import struct

import pytest

import pml_writer as w

PROC, NET, PROF = w.EC_PROCESS, w.EC_NETWORK, w.EC_PROFILING


def short_id(value):
    return "%d bytes" % len(value) if isinstance(value, (bytes, bytearray)) else None


EXIT = w.process_exit_detail(3, 312500, 156250, 4096, 8192, 1024, 2048)
ZERO_TIMES = {"User Time": "0.0000000 seconds", "Kernel Time": "0.0000000 seconds"}


@pytest.mark.parametrize("op, detail, is_64bit, expected", [
    (1, w.process_create_detail(4711, "C:\\app.exe", "app.exe -x"), True,
     {"PID": 4711, "Command line": "app.exe -x"}),
    (0, w.process_create_detail(4711, "C:\\app.exe", "app.exe -x", unk1=12, unk2=28), True,
     {"PID": 4711, "Command line": "app.exe -x"}),
    (1, w.process_create_detail(9, "C:\\app.exe", ""), True, {"PID": 9}),
    (1, w.process_create_detail(9, "C:\\app.exe", "abcdef")[:-2], True, {"PID": 9}),
    (1, w.process_create_detail(9, b"C:\\a", b"x\0y\0\0", ascii=True), True,
     {"PID": 9, "Command line": "x\0y"}),
    (2, EXIT, True, {"Exit Status": 3, "User Time": "0.0156250 seconds",
                     "Kernel Time": "0.0312500 seconds", "Private Bytes": "1024",
                     "Peak Private Bytes": "2048", "Working Set": "4096",
                     "Peak Working Set": "8192"}),
    (8, EXIT[:3], True, {"Exit Status": 0, **ZERO_TIMES, "Private Bytes": "0",
                         "Peak Private Bytes": "0", "Working Set": "0",
                         "Peak Working Set": "0"}),
    (2, EXIT[:20], True, {"Exit Status": 3, "User Time": "0.0156250 seconds",
                          "Kernel Time": "0.0312500 seconds", "Private Bytes": "0",
                          "Peak Private Bytes": "0", "Working Set": "0",
                          "Peak Working Set": "0"}),
    (3, w.thread_create_detail(7777), True, {"Thread ID": 7777}),
    (3, b"\x01\x02", True, {"Thread ID": 0}),
    (4, w.thread_exit_detail(312500, 156250), True,
     {"Thread ID": 77, "User Time": "0.0156250", "Kernel Time": "0.0312500"}),
    (4, b"\x00" * 6, True, {"Thread ID": 77, "User Time": "0.0000000",
                            "Kernel Time": "0.0000000"}),
    (5, w.load_image_detail(0x7FF812340000, 0x1F000, "C:\\a.dll"), True,
     {"Image Base": "0x7ff812340000", "Image Size": "0x1f000"}),
    (5, w.load_image_detail(0x77120000, 0x1F000, "C:\\a.dll", pvoid_size=4), False,
     {"Image Base": "0x77120000", "Image Size": "0x1f000"}),
    (5, struct.pack("<I", 0x2000), True, {"Image Base": "0x0", "Image Size": "0x2000"}),
    (6, w.thread_create_detail(1), True, {}),
    (9, EXIT, True, {}),
    (10, EXIT, True, {}),
])
def test_process_and_thread_details(render_one, op, detail, is_64bit, expected):
    got = render_one(PROC, op, detail, is_64bit=is_64bit, columns=("detail", "tid"), tid=77)
    assert got["detail"] == expected
    assert list(got["detail"]) == list(expected)


@pytest.mark.parametrize("detail, expected", [
    (w.process_start_detail(612, "app -x", "C:\\work\\", ["A=1", "B=2"]),
     {"Parent PID": 612, "Command line": "app -x", "Current directory": "C:\\work\\",
      "Environment": "\n\n\tA=1\n\n\tB=2"}),
    (w.process_start_detail(612, "", "C:\\work\\"),
     {"Parent PID": 612, "Current directory": "C:\\work\\"}),
    (w.process_start_detail(612, "app", "", ["A=1"], env_count=0),
     {"Parent PID": 612, "Command line": "app"}),
    # The block claims more units than the area holds: no environment.
    (w.process_start_detail(612, "app", "", ["A=1"], env_count=99),
     {"Parent PID": 612, "Command line": "app"}),
    # A block that starts with a zero unit has no entries.
    (w.process_start_detail(612, "app", "", ["", "A=1"]),
     {"Parent PID": 612, "Command line": "app"}),
], ids=short_id)
def test_process_start(render_one, detail, expected):
    assert render_one(PROC, 7, detail) == expected


def test_process_start_unterminated_last_entry(render_one):
    env = w.utf16("A=1") + b"\0\0" + w.utf16("B=22")
    detail = struct.pack("<IHHI", 5, 0, 0, len(env) // 2) + env
    assert render_one(PROC, 7, detail) == {"Parent PID": 5, "Environment": "\n\n\tA=1\n\n\tB=22"}


def net(op, pairs=(), tcp=True, length=1460):
    return w.network_detail("10.0.0.1", 1, "10.0.0.2", 2, tcp=tcp, length=length, pairs=pairs)


@pytest.mark.parametrize("op, detail, expected", [
    (2, struct.pack("<4xI", 1460), {"Length": 1460}),
    (2, struct.pack("<4xI", 1460)[:7], {}),
    (2, net(2)[:45], {"Length": 1460}),
    (2, net(2, [("count", "12"), ("note", "abc")]), {"Length": 1460, "count": 12, "note": "abc"}),
    (5, net(5, [("count", "12"), ("seqnum", "0"), ("connid", "3"), ("sndwinscale", "8")]),
     {"Length": 1460, "count": 12}),
    (3, net(3, [("seqnum", "0")]), {"Length": 1460, "seqnum": 0}),
    (2, net(2, [("a", "1.5"), ("b", "-3"), ("c", "007"), ("d", "")]),
     {"Length": 1460, "a": "1.5", "b": "-3", "c": 7, "d": ""}),
    (2, net(2, [("big", "99999999999999999999")]),
     {"Length": 1460, "big": 99999999999999999999 % 2**64}),
    # An empty key ends the list even if bytes remain.
    (2, net(2, [("a", "1")]) + w.utf16("b") + b"\0\0" + w.utf16("2") + b"\0\0",
     {"Length": 1460, "a": 1}),
    # A key at the very end without a value is dropped.
    (2, net(2)[:44] + w.utf16("k"), {"Length": 1460}),
    # A value without terminator runs to the end of the area.
    (2, net(2)[:44] + w.utf16("k") + b"\0\0" + w.utf16("vv"), {"Length": 1460, "k": "vv"}),
    # Keys come from the capture and are escaped like values.
    (2, net(2, [('q"\\\n', 'x"y')]), {"Length": 1460, 'q"\\\n': 'x"y'}),
], ids=short_id)
def test_network_details(render_one, op, detail, expected):
    got = render_one(NET, op, detail)
    assert got == expected
    assert list(got) == list(expected)


@pytest.mark.parametrize("detail, expected", [
    (w.profiling_detail(15625000, 0, 4096, 8192),
     {"User Time": "1.5625000 seconds", "Kernel Time": "0.0000000 seconds",
      "Private Bytes": "8192", "Working Set": "4096"}),
    (w.profiling_detail(1, 2, 3, 4)[:31], {}),
])
def test_profiling_details(render_one, detail, expected):
    for op in (0, 1, 2):
        got = render_one(PROF, op, detail)
        assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize("special", ['"', "\\", "\x01", "\x1f", "\t", " ", "#", "]", "\x7f"])
def test_texts_escaped_wherever_the_byte_falls(render_one, special):
    # At either end, on both sides of each eight-byte step and twice in a row.
    text = "".join(special if k in (0, 7, 8, 15, 16, 17, 31, 40) else "abcdefgh"[k % 8]
                   for k in range(41))
    got = render_one(PROC, 1, w.process_create_detail(5, "C:\\a", text.encode(), ascii=True))
    assert got["Command line"] == text


def test_detail_text_form_and_escaping(open_capture):
    """The detail text is an exact flat JSON object; the filter sees it."""
    c = w.Capture()
    c.add_event(event_class=PROC, operation=1,
                detail=w.process_create_detail(5, "C:\\a", b'a"b\x01\\\t\x7f\xff', ascii=True))
    c.add_event(event_class=NET, operation=2, detail=net(2, [("k", "18446744073709551615")]))
    c.add_event(event_class=PROC, operation=5,
                detail=w.load_image_detail(0, 0, "C:\\a"))
    c.add_event(event_class=PROC, operation=3, detail=b"")
    c.add_event(event_class=9, operation=0, detail=b"\x01" * 40)
    r = open_capture(c)
    exact = [
        ([0], r'\{"PID": 5, "Command line": "a\\"b\\u0001\\\\\\t'),
        ([1], r'^\{"Length": 1460, "k": 18446744073709551615\}$'),
        ([2], r'^\{"Image Base": "0x0", "Image Size": "0x0"\}$'),
        ([3, 4], r'^\{\}$'),
    ]
    for indices, pattern in exact:
        assert r.filter_events(["detail", "regex", pattern], 0) == indices, pattern
    rows = r.read_events_batch([0], ["detail"], 0)
    assert rows[0]["detail"]["Command line"] == 'a"b\x01\\\t\x7f\udcff'
