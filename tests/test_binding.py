"""The Python surface: module, class, signatures and argument conversion."""

import pydoc

import pytest

import _pml_core
import pml_writer as w

SIGNATURES = [
    "__init__(self: _pml_core.VantrelReaderCore, file_path: str) -> None",
    "close(self: _pml_core.VantrelReaderCore) -> None",
    "system_details(self: _pml_core.VantrelReaderCore) -> dict",
    "processes(self: _pml_core.VantrelReaderCore, tz_offset_seconds: typing.SupportsInt | "
    "typing.SupportsIndex) -> list",
    "process_modules(self: _pml_core.VantrelReaderCore, process_index: typing.SupportsInt | "
    "typing.SupportsIndex) -> list",
    "filter_events(self: _pml_core.VantrelReaderCore, filter_tree: object, tz_offset_seconds: "
    "typing.SupportsInt | typing.SupportsIndex, num_threads: typing.SupportsInt | "
    "typing.SupportsIndex = 0) -> list",
    "read_events_batch(self: _pml_core.VantrelReaderCore, indices: object, select_fields: list, "
    "tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex) -> list",
    "filter_events_array(self: _pml_core.VantrelReaderCore, filter_tree: object, "
    "tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex, num_threads: "
    "typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.typing.NDArray[numpy.int64]",
    "count_events(self: _pml_core.VantrelReaderCore, filter_tree: object, tz_offset_seconds: "
    "typing.SupportsInt | typing.SupportsIndex, num_threads: typing.SupportsInt | "
    "typing.SupportsIndex = 0) -> int",
]


def test_module_surface():
    assert _pml_core.__doc__.endswith("\nProvides PML file reading, filtering, and formatted "
                                      "event output.\n")
    assert _pml_core.__doc__.count("\n") == 2
    public = [n for n in dir(_pml_core) if not n.startswith("_")]
    assert public == ["VantrelReaderCore", "convert_value", "fields"]


def test_help_shows_signatures():
    text = pydoc.render_doc(_pml_core.VantrelReaderCore, renderer=pydoc.plaintext)
    for sig in SIGNATURES:
        assert sig in text


@pytest.fixture
def reader(open_capture):
    c = w.Capture()
    c.add_process(1, pid=10)
    for i in range(3):
        c.add_event(process_index=1, event_class=w.EC_PROCESS, operation=3, timestamp=i + 1)
    return open_capture(c)


def test_keywords_and_defaults(reader):
    assert reader.filter_events(None, 0) == [0, 1, 2]
    assert reader.filter_events(filter_tree=None, tz_offset_seconds=0, num_threads=2) == [0, 1, 2]
    assert reader.read_events_batch(indices=[1], select_fields=[], tz_offset_seconds=0) == [
        {"event_index": 1}]


@pytest.mark.parametrize("call", [
    lambda r: r.processes(1.5),
    lambda r: r.processes(2**31),
    lambda r: r.filter_events(None, 0, 2**31),
    lambda r: r.read_events_batch((0,), [], 0),
    lambda r: r.read_events_batch([0], ("pid",), 0),
    lambda r: r.read_events_batch([0], [], "0"),
])
def test_refused_arguments_raise_type_error(reader, call):
    with pytest.raises(TypeError):
        call(reader)


def test_constructor_refuses_non_text(tmp_path):
    with pytest.raises(TypeError):
        _pml_core.VantrelReaderCore(42)


def test_constructor_accepts_bytes_path(write_capture):
    path = write_capture(w.Capture())
    assert _pml_core.VantrelReaderCore(path.encode()).event_count == 0


def test_event_count_is_read_only(reader):
    assert reader.event_count == 3
    with pytest.raises(AttributeError):
        reader.event_count = 5
