"""The column conversions behind every export, in process: a text column
given as a dictionary array converts exactly as the same column given plain,
and stack addresses keep every bit."""

import json

import pytest

import _pml_core
from test_cli import ALL_COLUMNS, KERNEL_ADDRESS, build_rich_capture

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")
pytest.importorskip("numpy")
from vantrel_reader import columns as C  # noqa: E402

PROCESS_TEXTS = ["process_name", "image_path", "command_line", "user", "company", "version",
                 "description", "integrity"]


@pytest.fixture(scope="module")
def batches(tmp_path_factory):
    """The rich capture's events as the exports read them (typed, the
    display texts beside), and the same events with the process texts as
    dictionary arrays."""
    path = str(tmp_path_factory.mktemp("columns") / "rich.pml")
    build_rich_capture().write(path)
    reader = _pml_core.VantrelReaderCore(path)
    # A slice, so that offsets that do not start at zero are covered too.
    batch = reader.read_events_arrow(list(range(reader.event_count)),
                                     ALL_COLUMNS + C.text_column_names(ALL_COLUMNS), 3600)[1:]
    reader.close()
    plain = normalised(batch)
    arrays = [plain.column(c).dictionary_encode() if c in PROCESS_TEXTS else plain.column(c)
              for c in plain.schema.names]
    return plain, pa.RecordBatch.from_arrays(arrays, names=plain.schema.names)


def normalised(batch):
    return pa.RecordBatch.from_arrays([C.plain(a) for a in batch.columns],
                                      names=batch.schema.names)


def test_dictionary_columns_convert_as_plain_ones(batches):
    plain, coded = batches
    assert pa.types.is_dictionary(coded.column("user").type)
    assert C.string_data(C.json_lines(coded, ALL_COLUMNS, 3600)) == \
        C.string_data(C.json_lines(plain, ALL_COLUMNS, 3600))
    assert C.csv_batch(coded, ALL_COLUMNS).equals(C.csv_batch(plain, ALL_COLUMNS))
    assert normalised(C.parquet_batch(coded, ALL_COLUMNS, 3600)).equals(
        C.parquet_batch(plain, ALL_COLUMNS, 3600))
    for c in ALL_COLUMNS:
        assert C.table_cells(coded, c) == C.table_cells(plain, c), c


def test_json_lines_parse_and_keep_the_module_detail(batches):
    plain, _ = batches
    text = bytes(C.string_data(C.json_lines(plain, ALL_COLUMNS, -19800))).decode("utf-8")
    rows = [json.loads(line) for line in text.splitlines()]
    assert len(rows) == plain.num_rows
    for row, detail, line in zip(rows, plain.column("detail").to_pylist(), text.splitlines()):
        assert row["detail"] == json.loads(detail) and ('"detail":' + detail) in line
        assert row["timestamp"].endswith("-05:30")


LINES = {"csv": lambda batch: C.csv_lines(batch, ALL_COLUMNS),
         "jsonl": lambda batch: C.json_lines(batch, ALL_COLUMNS, 3600)}


def rows_alone(lines, batch):
    """The text of each row made from that row alone: no value shared with
    another row of its page."""
    return b"".join(bytes(C.string_data(lines(batch.slice(i, 1))))
                    for i in range(batch.num_rows))


def with_column(batch, name, values):
    return pa.RecordBatch.from_arrays(
        [pa.array(values, batch.column(name).type) if c == name else batch.column(c)
         for c in batch.schema.names], names=batch.schema.names)


@pytest.mark.parametrize("fmt", sorted(LINES))
@pytest.mark.parametrize("change", [
    None,
    # A process column that differs between rows of one process is written
    # row by row: a text, a number and a true/false/null.
    ("user", lambda n: ["user %d" % (i % 3) for i in range(n)]),
    ("pid", lambda n: [i % 2 for i in range(n)]),
    ("virtualized", lambda n: [(True, False, None)[i % 3] for i in range(n)]),
    # The values of an unknown process: null.
    ("pid", lambda n: [(None, 4)[i % 2] for i in range(n)]),
    ("user", lambda n: [(None, "u")[i % 2] for i in range(n)]),
    # Stacks that repeat, and paths and details that repeat (made once per
    # distinct value), with texts that need escapes and quotes doubled.
    ("stacktrace", lambda n: [[], [1, 2 ** 64 - 1], [0x7FF800000000]][:1 + n % 2] * n),
    ("path", lambda n: ['C:\\a "b"\tc', "plain"] * n),
    ("detail", lambda n: ['{"Index": "2"}', 'say "hi"'] * n),
])
def test_pages_convert_as_their_rows_alone(batches, fmt, change):
    plain, coded = batches
    for batch in (plain, coded):
        if change:
            name, values = change
            batch = with_column(batch, name, values(batch.num_rows)[:batch.num_rows])
        assert bytes(C.string_data(LINES[fmt](batch))) == rows_alone(LINES[fmt], batch)


def test_csv_rows_are_those_of_pyarrows_csv_writer(batches):
    csv = pytest.importorskip("pyarrow.csv")
    plain, coded = batches
    for batch in (plain, coded, plain[3:], plain[:1]):
        sink = pa.BufferOutputStream()
        csv.write_csv(C.csv_batch(batch, ALL_COLUMNS), sink,
                      csv.WriteOptions(include_header=False))
        assert bytes(C.string_data(C.csv_lines(batch, ALL_COLUMNS))) == \
            sink.getvalue().to_pybytes()


@pytest.mark.parametrize("values, texts", [
    ([0, 1, 0x10, 0xABC], ["0x0", "0x1", "0x10", "0xabc"]),
    ([KERNEL_ADDRESS, 2 ** 64 - 1, 2 ** 53 + 1],
     ["0xfffff80212345678", "0xffffffffffffffff", "0x20000000000001"]),
])
def test_stack_addresses_as_hexadecimal(values, texts):
    stacks = pa.array([[], values, [values[0]]], pa.list_(pa.uint64()))
    assert C.csv_column("stacktrace", stacks).to_pylist() == ["", ",".join(texts), texts[0]]
    assert [json.loads(t) for t in C.json_column("stacktrace", stacks, 0).to_pylist()] == \
        [[], texts, texts[:1]]
    assert C.json_column("stacktrace", stacks[1:2], 0).to_pylist() == [json.dumps(texts).replace(
        " ", "")]


@pytest.mark.parametrize("text, shown", [
    ("C:\\Temp\\a\tb", "C:\\Temp\\a\\u0009b"),
    ("x\x00y\x1f\x7f\x85\x9f\xa0z", "x\\u0000y\\u001f\\u007f\\u0085\\u009f\xa0z"),
])
def test_table_texts_escape_controls_only(text, shown):
    assert C.table_texts(pa.array([text, "plain"])).to_pylist() == [shown, "plain"]


@pytest.mark.parametrize("tz", [0, 3600, -19800, 45, 86400])
def test_timestamps_parsed_whole_equal_timestamps_read_by_parts(tz):
    texts = pa.array(["2024-01-17T21:20:00.0003672", "1970-01-01T00:00:00.0000000",
                      "2262-04-10T00:00:00.9999999", "1677-09-22T00:00:00.0000001"])
    fast = C.timestamps(texts, tz)
    assert fast.equals(C._timestamps_by_parts(texts, tz))
    # Nanoseconds since 1970 of the instant: the local time less the zone's offset.
    assert fast[0].value == 1705526400_000367200 - tz * 10 ** 9


def test_a_page_with_a_time_outside_nanoseconds_has_nulls_only_there():
    texts = pa.array(["1601-01-01T00:00:00.0000000", "2024-01-17T21:20:00.0000001",
                      "9999-12-31T23:59:59.9999999"])
    values = C.timestamps(texts, 3600)
    assert values.null_count == 2 and values[1].value == 1705522800000000100  # 20:20 UTC


TEXTS = ["", "C:\\Windows\\x.dll", 'say "hi"', "tab\tnew\nline\x01\x1f end", "ünï ☃", "plain"]


@pytest.mark.parametrize("texts", [TEXTS, TEXTS[-2:], TEXTS[:3], [None, "a\\b", None],
                                   TEXTS[1:4] * 3 + [None]])  # repeated texts
def test_texts_and_lists_of_texts_escaped_as_json(texts):
    # large_string: the module's type for a column past 2 GiB.
    for array in (pa.array(texts, pa.string()), pa.array(texts, pa.large_string())):
        for part, values in ((array, texts), (array[1:], texts[1:])):  # a slice too
            assert C.json_escaped(part).to_pylist() == [
                None if t is None else json.dumps(t, ensure_ascii=False)[1:-1] for t in values]
    items = [t for t in texts if t is not None]
    lists = pa.array([items, [], items[:1]], pa.list_(pa.string()))
    # With and without an empty list (its brackets are then in the line's literal parts).
    for part in (lists, lists[:1], lists[2:]):
        values = pc.binary_join_element_wise(*C.json_parts("stack_locations", part, 0), "")
        assert [json.loads(v) for v in values.to_pylist()] == part.to_pylist()
        assert [json.loads(v) for v in C.csv_column("stack_locations", part).to_pylist()] == \
            part.to_pylist()
