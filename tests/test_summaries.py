"""summaries.py as a library: counts and summaries over record batches made
by hand, the way another caller (the Python API) hands them over."""

import sys

import pytest

from conftest import ROOT

pa = pytest.importorskip("pyarrow")
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)  # the package's Python modules
from vantrel_reader import summaries  # noqa: E402


def dictionary(values):
    return pa.array(values).dictionary_encode()


def file_batch(paths, operations, details, capture=None):
    columns = {"event_class": ["File System"] * len(paths), "operation": operations,
               "path": paths, "result": ["SUCCESS"] * len(paths), "detail": details,
               "duration": ["0.0000001"] * len(paths)}
    if capture is not None:
        columns["capture"] = dictionary([capture] * len(paths))
    return pa.RecordBatch.from_pydict(columns)


def test_counts_merge_batches_whose_dictionaries_differ():
    # The same name at another dictionary position in each batch.
    first = pa.RecordBatch.from_pydict({"process_name": dictionary(["a", "b", "a"]),
                                        "pid": [1, 2, 1]})
    second = pa.RecordBatch.from_pydict({"process_name": dictionary(["b", "a", "b", "c"]),
                                         "pid": [2, 1, 2, 3]})
    table = summaries.count_by([first, second], ["process_name", "pid"])
    assert table.to_pylist() == [{"process_name": "a", "pid": 1, "count": 3},
                                 {"process_name": "b", "pid": 2, "count": 3},
                                 {"process_name": "c", "pid": 3, "count": 1}]


def test_files_summary_keeps_the_first_spelling_across_batches_and_captures():
    batches = [
        file_batch(["C:\\A.txt", "c:\\a.TXT"], ["ReadFile", "WriteFile"],
                   ['{"Offset": "0", "Length": "10"}', '{"Offset": "0", "Length": "5"}'], "x"),
        file_batch(["C:\\a.txt", "C:\\b"], ["ReadFile", "CreateFile"],
                   ['{"Offset": "0", "Length": "7"}', None], "x"),
        file_batch(["c:\\A.TXT"], ["CloseFile"], [None], "y"),
    ]
    rows = summaries.summarize_batches("files", batches).to_pylist()
    assert [(r["capture"], r["path"], r["reads"], r["writes"], r["bytes_read"],
             r["bytes_written"], r["opens"], r["other"], r["events"]) for r in rows] == [
        ("x", "C:\\A.txt", 2, 1, 17, 5, 0, 0, 3),
        ("x", "C:\\b", 0, 0, 0, 0, 1, 0, 1),
        ("y", "c:\\A.TXT", 0, 0, 0, 0, 0, 1, 1)]
    assert rows[0]["duration"] == pytest.approx(3e-7)


def test_summarize_reads_the_columns_each_summary_names():
    class Events:
        def iter_batches(self, rows, columns):
            self.asked = columns
            yield file_batch(["C:\\x"], ["ReadFile"], ['{"Length": "3"}']).select(columns)
    events = Events()
    table = summaries.summarize("files", events)
    assert events.asked == summaries.COLUMNS["files"]
    assert table.column("bytes_read").to_pylist() == [3]
    assert summaries.summarize_batches("network", []).num_rows == 0


def test_time_counts_fill_the_empty_buckets_per_capture():
    def stamps(texts, capture):
        return pa.RecordBatch.from_pydict({"timestamp": texts,
                                           "capture": dictionary([capture] * len(texts))})
    batches = [stamps(["2024-01-17T10:00:00.1000000", "2024-01-17T10:00:02.9000000"], "a"),
               stamps(["2024-01-17T10:00:05.0000000"], "b")]
    counts = summaries.count_by(batches, ["capture", "time"], "1s")
    filled = summaries.with_empty_buckets(counts, "1s")
    assert [(r["capture"], r["time"].second, r["count"]) for r in filled.to_pylist()] == [
        ("a", 0, 1), ("a", 1, 0), ("a", 2, 1), ("b", 5, 1)]


@pytest.mark.parametrize("text", ["", "0s", "1 fortnight", "1.5s", "-1s"])
def test_bad_buckets(text):
    with pytest.raises(ValueError, match="is not a time bucket"):
        summaries.parse_bucket(text)
